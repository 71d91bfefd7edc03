// The guard's date-time text, shared by its notifications, dialogs and the I/O log export.
#pragma once

#include <cstdint>
#include <string>

namespace qv::guard {

// "Mar 5, 2004 - 09h:07m:03s". A month outside 1..12 (a damaged log record) prints "???".
std::string GuardTimeTextA(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                           int32_t second);
std::u16string GuardTimeText(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                             int32_t second);
// The calendar fields of a file time as it stands: no zone conversion.
std::string GuardTimeTextA(uint64_t fileTime);
std::u16string GuardTimeText(uint64_t fileTime);

}  // namespace qv::guard
