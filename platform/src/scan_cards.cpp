/*
 * Keeps the set of scan cards as value names under one registry key in the local-machine hive.
 * ScanCardNames lists those names, IsScanCard matches a name against such a list without regard to
 * case, and MarkScanCard adds or removes one name, so a list can be read once and tested many
 * times.
 */
#include "platform/scan_cards.h"

#include <filesystem>

#include "platform/device.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qv::cards {

std::vector<std::u16string> ScanCardNames() {
    std::vector<std::u16string> names;
    // No registry yet means no cards; asking would create one.
    std::error_code ec;
    // An error from exists counts as absent; a failure to open or list the key also yields an
    // empty list rather than an error.
    if (!std::filesystem::exists(device::Root() / "registry.db", ec)) return names;
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::LocalMachine), kScanCardsKey, key)
             .ok())
        return names;
    std::vector<registry::ValueEntry> values;
    if (!registry::ListValues(key, values).ok()) return names;
    // Only value names are kept; the stored data is ignored, so a name counts as a card whatever
    // it holds.
    for (registry::ValueEntry& v : values) names.push_back(std::move(v.name));
    return names;
}

bool IsScanCard(const std::vector<std::u16string>& scanCards, std::u16string_view name) {
    for (const std::u16string& c : scanCards)
        if (text::EqualsNoCase(c, name)) return true;
    return false;
}

Status MarkScanCard(std::u16string_view name, bool mark) {
    Status s;
    if (mark) {
        // Marking stores the value 1 under the card's name, given the hive and key path rather
        // than an opened key.
        s = registry::SetDword(registry::Hive::LocalMachine, kScanCardsKey, name, 1);
    } else {
        registry::Key key;
        s = registry::OpenKey(registry::Key::Root(registry::Hive::LocalMachine), kScanCardsKey,
                              key);
        if (s.ok()) s = registry::DeleteValue(key, name);
        // A not-found status from opening the key or deleting the value is cleared, so unmarking a
        // card that was never marked succeeds.
        if (s.kind() == Status::Kind::kNotFound) s = Status();
    }
    // The caller names the card, escaped as it shows names.
    return s.Within("mark as a scan's card");
}

}  // namespace qv::cards
