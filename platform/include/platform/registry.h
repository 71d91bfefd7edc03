// The device registry: three hives of keys and values in one SQLite database per device, shared
// safely by every process of the device. Calls keep the platform's semantics; its status codes are
// made at the automation edge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv::registry {

// Every fallible call answers a qv::Status. Its kind is what callers branch on: kNotFound (a key
// or value missing), kAccessDenied, kInvalidHandle, kInvalidArgument, kMoreData (the caller's
// buffer is too small; the size says what is needed), kNoMoreItems (an enumeration past the end),
// kCorruption (the registry file is not a usable database), kIOError (the registry file could not
// be read or written) and kKeyDeleted (the open key was deleted meanwhile). Where SQLite answered,
// the code is its result code; the context names the file and says what SQLite said.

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
[[nodiscard]] Status OpenKey(const Key& parent, std::u16string_view subKey, Key& out);
// Creates every missing level; `created` says whether the last level was created or opened.
[[nodiscard]] Status CreateKey(const Key& parent, std::u16string_view subKey, Key& out,
                               bool* created = nullptr);
// `size` holds the buffer's size in bytes and receives the value's size. data == nullptr asks for
// the size alone. A short buffer gives kMoreData and writes nothing. `type` (optional) is
// filled whenever the value exists; `size` may be null only when `data` is.
[[nodiscard]] Status QueryValue(const Key& key, std::u16string_view name, uint32_t* type,
                                uint8_t* data, uint32_t* size);
[[nodiscard]] Status SetValue(const Key& key, std::u16string_view name, uint32_t type,
                              const uint8_t* data, uint32_t size);
// Sub-keys in case-insensitive name order, values in the order they were first set (setting an
// existing value again keeps its place and the spelling of its name). Past the end:
// kNoMoreItems.
[[nodiscard]] Status EnumKey(const Key& key, uint32_t index, std::u16string& name);
[[nodiscard]] Status EnumValue(const Key& key, uint32_t index, std::u16string& name, uint32_t* type,
                               std::vector<uint8_t>* data);
// Every sub-key name, or every value, of a key in one read, in the orders of EnumKey and
// EnumValue: walking a key of n entries by index costs n reads of the whole key.
struct ValueEntry {
    std::u16string name;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};
[[nodiscard]] Status ListKeys(const Key& key, std::vector<std::u16string>& names);
[[nodiscard]] Status ListValues(const Key& key, std::vector<ValueEntry>& values);
[[nodiscard]] Status DeleteValue(const Key& key, std::u16string_view name);
// Deletes the key and everything beneath it; empty sub-key = the key itself. A hive's root cannot
// be deleted (kAccessDenied).
[[nodiscard]] Status DeleteKey(const Key& parent, std::u16string_view subKey);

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
[[nodiscard]] Status SetString(Hive hive, std::u16string_view key, std::u16string_view name,
                               std::u16string_view value);
[[nodiscard]] Status SetDword(Hive hive, std::u16string_view key, std::u16string_view name,
                              uint32_t value);

}  // namespace qv::registry
