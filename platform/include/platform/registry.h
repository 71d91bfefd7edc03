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
constexpr Status ERROR_FILE_NOT_FOUND = 2;      // key or value missing
constexpr Status ERROR_ACCESS_DENIED = 5;
constexpr Status ERROR_INVALID_HANDLE = 6;
constexpr Status ERROR_INVALID_PARAMETER = 87;
constexpr Status ERROR_MORE_DATA = 234;          // caller's buffer too small; size says what is needed
constexpr Status ERROR_NO_MORE_ITEMS = 259;      // enumeration past the end
constexpr Status ERROR_BADDB = 1009;             // the registry file is not a usable database

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

enum class Hive { ClassesRoot, CurrentUser, LocalMachine };

// An open key; a hive's root is a key too. Cheap to copy; closing is releasing the last copy.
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

// "Software\Quorvantis Corp.\Mobile Antivirus" under a key; empty sub-key = the key itself.
Status OpenKey(const Key& parent, std::u16string_view subKey, Key& out);
// Creates every missing level; `created` says whether the last level was created or opened.
Status CreateKey(const Key& parent, std::u16string_view subKey, Key& out, bool* created = nullptr);
// `size` holds the buffer's size in bytes and receives the value's size. data == nullptr asks for
// the size alone. A short buffer gives ERROR_MORE_DATA and writes nothing.
Status QueryValue(const Key& key, std::u16string_view name, uint32_t* type, uint8_t* data,
                  uint32_t* size);
Status SetValue(const Key& key, std::u16string_view name, uint32_t type, const uint8_t* data,
                uint32_t size);
// Sub-keys in case-insensitive name order, values in the order they were first set.
Status EnumKey(const Key& key, uint32_t index, std::u16string& name);
Status EnumValue(const Key& key, uint32_t index, std::u16string& name, uint32_t* type,
                 std::vector<uint8_t>* data);
Status DeleteValue(const Key& key, std::u16string_view name);
// Deletes the key and everything beneath it.
Status DeleteKey(const Key& parent, std::u16string_view subKey);

// Typed conveniences over the calls above.
std::optional<std::u16string> GetString(Hive hive, std::u16string_view key, std::u16string_view name);
std::optional<uint32_t> GetDword(Hive hive, std::u16string_view key, std::u16string_view name);
Status SetString(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string_view value);
Status SetDword(Hive hive, std::u16string_view key, std::u16string_view name, uint32_t value);

// The last SQLite or file error in words, for tools that print one line.
std::string LastErrorText();

}  // namespace qv::registry
