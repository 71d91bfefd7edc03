// File times (100 ns since 1601-01-01), local time by the host's time zone, the tick count,
// sleeping, and the pacing yield of long work.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

namespace qv::time {

constexpr uint64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDifferenceSeconds = 11'644'473'600ULL;

struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;      // 1..12
    uint16_t dayOfWeek = 0;  // 0 = Sunday
    uint16_t day = 0;        // 1..31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

uint64_t FileTimeFromTimespec(const timespec& ts);
timespec TimespecFromFileTime(uint64_t fileTime);
uint64_t FileTimeNow();  // UTC

// Shift by the host time zone's offset at that instant.
uint64_t UtcToLocal(uint64_t utcFileTime);
uint64_t LocalToUtc(uint64_t localFileTime);

// Calendar fields of a file time as it stands (no zone conversion).
SystemTime ToSystemTime(uint64_t fileTime);
std::optional<uint64_t> FromSystemTime(const SystemTime& st);
SystemTime LocalNow();

// Milliseconds since an arbitrary start, wrapping at 2^32 as the platform's tick count does.
uint32_t TickCount();
void Sleep(uint32_t milliseconds);

// The pacing setting: where it is read from. Returns the stored number, or nullopt when absent.
using PacingReader = std::function<std::optional<uint32_t>()>;
// Replaces where the setting comes from (tests); without a reader (nullptr) it is the number
// "Pacing" under HKEY_LOCAL_MACHINE\System\Platform in the device registry. The setting is read
// again at the next PacingEnabled().
void SetPacingReader(PacingReader reader);
// On only when the setting holds 1. Read once, then kept for the life of the process.
bool PacingEnabled();
// The 15 ms yield at the fixed points of long work; nothing when pacing is off.
void PacingYield();
constexpr uint32_t kPacingMilliseconds = 15;

}  // namespace qv::time
