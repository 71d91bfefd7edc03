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
    if (!std::filesystem::exists(device::Root() / "registry.db", ec)) return names;
    registry::Key key;
    if (registry::OpenKey(registry::Key::Root(registry::Hive::LocalMachine), kScanCardsKey, key) !=
        registry::ERROR_SUCCESS)
        return names;
    std::vector<registry::ValueEntry> values;
    if (registry::ListValues(key, values) != registry::ERROR_SUCCESS) return names;
    for (registry::ValueEntry& v : values) names.push_back(std::move(v.name));
    return names;
}

bool IsScanCard(const std::vector<std::u16string>& scanCards, std::u16string_view name) {
    for (const std::u16string& c : scanCards)
        if (text::EqualsNoCase(c, name)) return true;
    return false;
}

Status MarkScanCard(std::u16string_view name, bool mark) {
    registry::Status s = registry::ERROR_SUCCESS;
    if (mark) {
        s = registry::SetDword(registry::Hive::LocalMachine, kScanCardsKey, name, 1);
    } else {
        registry::Key key;
        s = registry::OpenKey(registry::Key::Root(registry::Hive::LocalMachine), kScanCardsKey,
                              key);
        if (s == registry::ERROR_SUCCESS) s = registry::DeleteValue(key, name);
        if (s == registry::ERROR_FILE_NOT_FOUND) s = registry::ERROR_SUCCESS;
    }
    if (s == registry::ERROR_SUCCESS) return Status();
    // The caller names the card, escaped as it shows names.
    return Status(static_cast<int>(s), "mark as a scan's card: " + registry::LastErrorText());
}

}  // namespace qv::cards
