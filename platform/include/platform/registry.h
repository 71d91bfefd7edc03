// The device registry: three hives of keys and values in one SQLite database per device, shared
// safely by every process of the device. Calls keep the platform's semantics and status codes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::registry {

using Status = long;
constexpr Status ERROR_SUCCESS = 0;
constexpr Status ERROR_FILE_NOT_FOUND = 2;  // key or value missing
constexpr Status ERROR_ACCESS_DENIED = 5;
constexpr Status ERROR_INVALID_HANDLE = 6;
constexpr Status ERROR_INVALID_PARAMETER = 87;
constexpr Status ERROR_MORE_DATA = 234;      // caller's buffer too small; size says what is needed
constexpr Status ERROR_NO_MORE_ITEMS = 259;  // enumeration past the end
constexpr Status ERROR_BADDB = 1009;         // the registry file is not a usable database
constexpr Status ERROR_REGISTRY_IO_FAILED = 1016;  // the registry file could not be read or written
constexpr Status ERROR_KEY_DELETED = 1018;         // the open key was deleted meanwhile

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

enum class Hive { ClassesRoot, CurrentUser, LocalMachine };

// "HKEY_CURRENT_USER" and so on; HiveFromName also takes "HKCU", "HKCR", "HKLM", in any case.
std::u16string HiveName(Hive hive);
std::optional<Hive> HiveFromName(std::u16string_view name);

// An open key; a hive's root is a key too. Cheap to copy; closing is releasing the last copy.
// A key belongs to the device that was current when it was opened.
class Key {
public:
    Key() = default;
    static Key Root(Hive hive);
    bool Valid() const { return hive_.has_value(); }
    Hive GetHive() const { return *hive_; }
    int64_t Id() const { return id_; }  // the key's row; 0 for a hive's root

private:
    friend class Access;
    std::optional<Hive> hive_;
    int64_t id_ = 0;
};

// Names: a key's name is at most 255 characters and holds no backslash, a value's at most 16383;
// neither holds a NUL. Sub-key paths are backslash-separated; empty components are skipped.

// "Software\Quorvantis Corp.\Mobile Antivirus" under a key; empty sub-key = the key itself.
Status OpenKey(const Key& parent, std::u16string_view subKey, Key& out);
// Creates every missing level; `created` says whether the last level was created or opened.
Status CreateKey(const Key& parent, std::u16string_view subKey, Key& out, bool* created = nullptr);
// `size` holds the buffer's size in bytes and receives the value's size. data == nullptr asks for
// the size alone. A short buffer gives ERROR_MORE_DATA and writes nothing. `type` (optional) is
// filled whenever the value exists; `size` may be null only when `data` is.
Status QueryValue(const Key& key, std::u16string_view name, uint32_t* type, uint8_t* data,
                  uint32_t* size);
Status SetValue(const Key& key, std::u16string_view name, uint32_t type, const uint8_t* data,
                uint32_t size);
// Sub-keys in case-insensitive name order, values in the order they were first set (setting an
// existing value again keeps its place and the spelling of its name). Past the end:
// ERROR_NO_MORE_ITEMS.
Status EnumKey(const Key& key, uint32_t index, std::u16string& name);
Status EnumValue(const Key& key, uint32_t index, std::u16string& name, uint32_t* type,
                 std::vector<uint8_t>* data);
// Every sub-key name, or every value, of a key in one read, in the orders of EnumKey and
// EnumValue: walking a key of n entries by index costs n reads of the whole key.
struct ValueEntry {
    std::u16string name;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};
Status ListKeys(const Key& key, std::vector<std::u16string>& names);
Status ListValues(const Key& key, std::vector<ValueEntry>& values);
Status DeleteValue(const Key& key, std::u16string_view name);
// Deletes the key and everything beneath it; empty sub-key = the key itself. A hive's root cannot
// be deleted (ERROR_ACCESS_DENIED).
Status DeleteKey(const Key& parent, std::u16string_view subKey);

// The byte forms of typed data, little-endian as the platform stores them. A string carries its
// terminator; a multi-string is each string terminated, then a final empty one, so its strings
// must be non-empty and hold no NUL (nullopt otherwise). Decoding stops at the first terminator
// (the first empty string), or at the end of the data when there is none; a number shorter than
// 4 bytes is zero-extended.
std::vector<uint8_t> StringData(std::u16string_view value);
std::u16string StringFromData(const uint8_t* data, size_t size);
std::vector<uint8_t> DwordData(uint32_t value);
uint32_t DwordFromData(const uint8_t* data, size_t size);
std::optional<std::vector<uint8_t>> MultiStringData(const std::vector<std::u16string>& strings);
std::vector<std::u16string> MultiStringFromData(const uint8_t* data, size_t size);

// Typed conveniences over the calls above. The getters answer nullopt unless the value exists
// with the expected type (REG_SZ; REG_DWORD of 4 bytes); the setters create the key.
std::optional<std::u16string> GetString(Hive hive, std::u16string_view key,
                                        std::u16string_view name);
std::optional<uint32_t> GetDword(Hive hive, std::u16string_view key, std::u16string_view name);
Status SetString(Hive hive, std::u16string_view key, std::u16string_view name,
                 std::u16string_view value);
Status SetDword(Hive hive, std::u16string_view key, std::u16string_view name, uint32_t value);

// The last failure of this thread in words (which file, what SQLite said), for tools that print
// one line.
std::string LastErrorText();

}  // namespace qv::registry
