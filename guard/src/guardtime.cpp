/*
 * Formats a timestamp as month name, day and year, then two-digit hours, minutes and seconds. The
 * input is either separate fields or a file time that is first converted to a system time. The
 * UTF-16 forms convert the 8-bit text.
 */
#include "guard/guardtime.h"

#include "platform/text.h"
#include "platform/time.h"

namespace qv::guard {

std::string GuardTimeTextA(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                           int32_t second) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* name = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
    return text::FormatA("%s %d, %d - %02dh:%02dm:%02ds", name, day, year, hour, minute, second);
}

std::u16string GuardTimeText(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                             int32_t second) {
    return text::Utf8ToUtf16(GuardTimeTextA(year, month, day, hour, minute, second));
}

std::string GuardTimeTextA(uint64_t fileTime) {
    const time::SystemTime st = time::ToSystemTime(fileTime);
    return GuardTimeTextA(st.year, st.month, st.day, st.hour, st.minute, st.second);
}

std::u16string GuardTimeText(uint64_t fileTime) {
    return text::Utf8ToUtf16(GuardTimeTextA(fileTime));
}

}  // namespace qv::guard
