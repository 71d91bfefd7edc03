// Browsing: the three roots of the root list, and what filling a key of the tree reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "regviewer/format.h"

namespace qv::regviewer {

// The root list's entries in order: the text shown (with its leading blank) and the code kept.
struct RootEntry {
    const char16_t* text;
    int32_t code;
    registry::Hive hive;
};
inline constexpr std::array<RootEntry, 3> kRoots = {{
    {u" HKEY_CLASSES_ROOT", -1, registry::Hive::ClassesRoot},
    {u" HKEY_CURRENT_USER", -2, registry::Hive::CurrentUser},
    {u" HKEY_LOCAL_MACHINE", -3, registry::Hive::LocalMachine},
}};
constexpr size_t kFirstRoot = 1;  // " HKEY_CURRENT_USER" is selected at start

struct ValueRow {
    std::u16string name;  // "(Default)" for the unnamed value
    Image image = kImageString;
    std::u16string data;
};

struct KeyContents {
    std::vector<std::u16string> subKeys;  // in the registry's order
    std::vector<ValueRow> values;         // listed types only, in the registry's order
};

// The key an item names: the texts of its ancestors from the top down, then its own (`chain`);
// empty for the hive's root. Every level is followed, however deep.
std::u16string KeyPath(const std::vector<std::u16string>& chain);
// Reads the key; nullopt when it cannot be opened. Values are read whole.
std::optional<KeyContents> ReadKey(registry::Hive hive, const std::vector<std::u16string>& chain);
// The sub-keys that are not children yet (exact text comparison), in their order: a key is
// expanded once and later fills add only new sub-keys.
std::vector<std::u16string> NewChildren(const std::vector<std::u16string>& children,
                                        const std::vector<std::u16string>& subKeys);

}  // namespace qv::regviewer
