/*
 * Converts between timespec values, counts of 100 ns ticks from the file-time epoch, local time
 * and calendar fields, and supplies a monotonic millisecond counter and a cached pacing switch.
 * Times pass through UnixSeconds, which drops the sub-second ticks, before the C library's
 * gmtime_r, localtime_r or timegm. Zone shifts saturate instead of wrapping. PacingEnabled reads
 * its setting once, from the reader given to SetPacingReader or else from the registry, and keeps
 * it until a new reader is set.
 */
#include "platform/time.h"

#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/registry.h"

namespace qv::time {

namespace {

constexpr int64_t kEpochDiff = static_cast<int64_t>(kEpochDifferenceSeconds);
constexpr int64_t kTicks = static_cast<int64_t>(kTicksPerSecond);

int64_t UnixSeconds(uint64_t fileTime) {
    // Sub-second ticks are dropped, and the result is negative for instants before the Unix epoch.
    return static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochDiff;
}

// A damaged record may hold any time: the shift saturates at the ends of the range rather than
// wrap.
uint64_t ShiftFileTime(uint64_t fileTime, int64_t offsetSeconds) {
    const uint64_t delta =
        static_cast<uint64_t>(offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) *
        static_cast<uint64_t>(kTicks);
    if (offsetSeconds >= 0) return fileTime > UINT64_MAX - delta ? UINT64_MAX : fileTime + delta;
    // Example: a time 5 ticks after zero, shifted back one second, gives 0 rather than a wrapped
    // value.
    return fileTime < delta ? 0 : fileTime - delta;
}

long ZoneOffsetSeconds(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    // tm_gmtoff is in seconds east of UTC, so a zone two hours ahead gives 7200.
    return local.tm_gmtoff;
}

}  // namespace

uint64_t FileTimeFromTimespec(const timespec& ts) {
    const int64_t secs = static_cast<int64_t>(ts.tv_sec) + kEpochDiff;
    // Instants before the file-time epoch clamp to 0.
    if (secs < 0) return 0;
    return static_cast<uint64_t>(secs * kTicks + ts.tv_nsec / 100);
}

timespec TimespecFromFileTime(uint64_t fileTime) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(UnixSeconds(fileTime));
    ts.tv_nsec = static_cast<long>((fileTime % kTicksPerSecond) * 100);
    return ts;
}

uint64_t FileTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeFromTimespec(ts);
}

uint64_t UtcToLocal(uint64_t utcFileTime) {
    const int64_t offset = ZoneOffsetSeconds(static_cast<time_t>(UnixSeconds(utcFileTime)));
    return ShiftFileTime(utcFileTime, offset);
}

uint64_t LocalToUtc(uint64_t localFileTime) {
    // The offset in force at the UTC instant that this local time names; a second look settles
    // times close to a change of offset.
    const time_t guess = static_cast<time_t>(UnixSeconds(localFileTime));
    // Example, in a zone two hours ahead: local 12:00 is first read as 12:00 UTC with offset 7200,
    // then the offset at 10:00 UTC is looked up, and 10:00 UTC is returned.
    long offset = ZoneOffsetSeconds(guess);
    offset = ZoneOffsetSeconds(guess - offset);
    return ShiftFileTime(localFileTime, -static_cast<int64_t>(offset));
}

SystemTime ToSystemTime(uint64_t fileTime) {
    const time_t t = static_cast<time_t>(UnixSeconds(fileTime));
    tm fields{};
    gmtime_r(&t, &fields);
    SystemTime st;
    st.year = static_cast<uint16_t>(fields.tm_year + 1900);
    st.month = static_cast<uint16_t>(fields.tm_mon + 1);
    st.dayOfWeek = static_cast<uint16_t>(fields.tm_wday);
    st.day = static_cast<uint16_t>(fields.tm_mday);
    st.hour = static_cast<uint16_t>(fields.tm_hour);
    st.minute = static_cast<uint16_t>(fields.tm_min);
    st.second = static_cast<uint16_t>(fields.tm_sec);
    // 10,000 ticks of 100 ns make one millisecond.
    st.milliseconds = static_cast<uint16_t>((fileTime % kTicksPerSecond) / 10'000);
    return st;
}

std::optional<uint64_t> FromSystemTime(const SystemTime& st) {
    if (st.month < 1 || st.month > 12 || st.day < 1 || st.day > 31 || st.hour > 23 ||
        st.minute > 59 || st.second > 59 || st.milliseconds > 999 || st.year < 1601)
        return std::nullopt;
    tm fields{};
    fields.tm_year = st.year - 1900;
    fields.tm_mon = st.month - 1;
    fields.tm_mday = st.day;
    fields.tm_hour = st.hour;
    fields.tm_min = st.minute;
    fields.tm_sec = st.second;
    // timegm normalises out-of-range fields, so 31 April comes back as 1 May and the changed day
    // rejects it; dayOfWeek is never read.
    const time_t t = timegm(&fields);
    if (fields.tm_mday != st.day) return std::nullopt;  // 31 April and the like
    return static_cast<uint64_t>((static_cast<int64_t>(t) + kEpochDiff) * kTicks +
                                 st.milliseconds * 10'000LL);
}

SystemTime LocalNow() {
    return ToSystemTime(UtcToLocal(FileTimeNow()));
}

uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
    // Only the low 32 bits are kept, so the count wraps after 2^32 ms, about 49.7 days;
    // CLOCK_MONOTONIC does not jump when the wall clock is set.
    return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

std::mutex g_pacingMutex;
PacingReader g_pacingReader;
int g_pacing = -1;  // -1 = not read yet

}  // namespace

void SetPacingReader(PacingReader reader) {
    std::lock_guard lock(g_pacingMutex);
    g_pacingReader = std::move(reader);
    // Resetting the cache makes the next PacingEnabled call ask the new reader.
    g_pacing = -1;
}

bool PacingEnabled() {
    std::lock_guard lock(g_pacingMutex);
    if (g_pacing < 0) {
        const std::optional<uint32_t> value =
            g_pacingReader
                ? g_pacingReader()
                : registry::GetDword(registry::Hive::LocalMachine, u"System\\Platform", u"Pacing");
        // Only the value 1 turns pacing on; a missing value or any other number leaves it off, and
        // the answer is kept for later calls.
        g_pacing = (value && *value == 1) ? 1 : 0;
    }
    return g_pacing == 1;
}

void PacingYield() {
    if (PacingEnabled()) Sleep(kPacingMilliseconds);
}

}  // namespace qv::time
