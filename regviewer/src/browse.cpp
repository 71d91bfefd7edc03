/*
 * Builds key paths from chains of names, reads one key's subkeys and listed values into display
 * rows, and finds which subkeys a tree node does not yet show.
 */
#include "regviewer/browse.h"

#include <unordered_set>

namespace qv::regviewer {

namespace reg = qv::registry;

// Puts a backslash only between names, so {"Software", "Classes"} gives "Software\Classes" and an
// empty chain gives the empty path, which opens the hive's root itself.
std::u16string KeyPath(const std::vector<std::u16string>& chain) {
    std::u16string path;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i) path += u'\\';
        path += chain[i];
    }
    return path;
}

std::optional<KeyContents> ReadKey(reg::Hive hive, const std::vector<std::u16string>& chain) {
    reg::Key key;
    // A key that cannot be opened gives nullopt, which sets it apart from a key that opens with
    // nothing in it.
    if (!reg::OpenKey(reg::Key::Root(hive), KeyPath(chain), key).ok()) return std::nullopt;
    KeyContents out;
    // A key deleted since it was opened shows empty until the view is refreshed.
    (void)reg::ListKeys(key, out.subKeys);
    std::vector<reg::ValueEntry> values;
    (void)reg::ListValues(key, values);
    out.values.reserve(values.size());
    for (const auto& v : values) {
        auto text = FormatData(v.type, v.data.data(), v.data.size());
        // Values of a type FormatData does not list get no row at all.
        if (!text) continue;
        out.values.push_back({DisplayName(v.name), ValueImage(v.type), std::move(*text)});
    }
    return out;
}

std::vector<std::u16string> NewChildren(const std::vector<std::u16string>& children,
                                        const std::vector<std::u16string>& subKeys) {
    // Keeps the order of subKeys. Any name in subKeys that is missing from children is returned,
    // and a name repeated in subKeys is returned as often as it appears.
    const std::unordered_set<std::u16string> present(children.begin(), children.end());
    std::vector<std::u16string> out;
    for (const auto& s : subKeys)
        if (!present.count(s)) out.push_back(s);
    return out;
}

}  // namespace qv::regviewer
