// Storage cards that a one-shot scan inserts for its run and ejects afterwards. They belong to
// that scan: the guard neither watches nor records them. Each is a 32-bit value (1) named as the
// card under a sub-key of the cards' key; readers that know only the cards enumerate the key's
// values and never see it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv::cards {

inline constexpr char16_t kScanCardsKey[] = u"System\\StorageCards\\OneShotScan";

// The names of the cards marked as a scan's own; none when the device has no registry yet.
std::vector<std::u16string> ScanCardNames();
// Whether `name` is among `scanCards`, compared as the registry compares value names.
bool IsScanCard(const std::vector<std::u16string>& scanCards, std::u16string_view name);
// Marks (before the card goes in) or unmarks (after it came out) a card as a scan's own.
[[nodiscard]] Status MarkScanCard(std::u16string_view name, bool mark);

}  // namespace qv::cards
