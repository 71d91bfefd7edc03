/*
 * Checks conversions between Unix time and file-time ticks, calendar fields, and local-time shifts
 * that follow the TZ variable. ZoneGuard sets TZ for one scope and puts the old value back, so
 * each zone test runs under a fixed POSIX rule and needs no zone database. The pacing test swaps
 * in a setting reader that counts how often the setting is read.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qv::time;

namespace {

// One hour in file-time ticks.
constexpr uint64_t kHour = 3600ULL * kTicksPerSecond;

// A POSIX zone rule needs no zone database: Central European time with its summer time.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // tzset makes the C library read TZ again at once; without it the change could go unseen.
        tzset();
    }
    ~ZoneGuard() {
        // Restores the saved value, or removes TZ if there was none, and then reads it again.
        had_ ? setenv("TZ", saved_.c_str(), 1) : unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

}  // namespace

TEST(Time, FileTimeOfKnownInstants) {
    struct Case {
        time_t unix;
        uint64_t fileTime;
    } cases[] = {
        {0, 116444736000000000ULL}, {1577934245, 132224078450000000ULL},  // 2020-01-02 03:04:05 UTC
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileTimeFromTimespec({c.unix, 0}), c.fileTime);
        EXPECT_EQ(TimespecFromFileTime(c.fileTime).tv_sec, c.unix);
    }
    // 1234567 ns is 12345.67 ticks of 100 ns, which is truncated to 12345.
    EXPECT_EQ(FileTimeFromTimespec({0, 1234567}), 116444736000012345ULL);
    const uint64_t now = FileTimeNow();
    EXPECT_GT(now, 132224078450000000ULL);
}

TEST(Time, CalendarFields) {
    const SystemTime st = ToSystemTime(132224078450000000ULL + 7'890'000);  // +789 ms
    EXPECT_EQ(st.year, 2020);
    EXPECT_EQ(st.month, 1);
    EXPECT_EQ(st.day, 2);
    EXPECT_EQ(st.dayOfWeek, 4);  // Thursday
    EXPECT_EQ(st.hour, 3);
    EXPECT_EQ(st.minute, 4);
    EXPECT_EQ(st.second, 5);
    EXPECT_EQ(st.milliseconds, 789);
    EXPECT_EQ(FromSystemTime(st), 132224078450000000ULL + 7'890'000);
    // April has no 31st day and there is no 13th month, so neither gives a time.
    EXPECT_EQ(FromSystemTime({2021, 4, 0, 31, 0, 0, 0, 0}), std::nullopt);
    EXPECT_EQ(FromSystemTime({2021, 13, 0, 1, 0, 0, 0, 0}), std::nullopt);
}

TEST(Time, UtcToLocalFollowsTheHostZoneAndItsSummerTime) {
    // This is UTC+1 in winter and UTC+2 from the last Sunday of March to the last Sunday of
    // October.
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const uint64_t winter = 132224078450000000ULL;  // 2 January
    const uint64_t summer = *FromSystemTime({2020, 7, 0, 1, 12, 0, 0, 0});
    EXPECT_EQ(UtcToLocal(winter), winter + kHour);
    EXPECT_EQ(UtcToLocal(summer), summer + 2 * kHour);
    // 12:00 UTC on 1 July plus two hours is 14:00 local.
    EXPECT_EQ(ToSystemTime(UtcToLocal(summer)).hour, 14);
    EXPECT_EQ(LocalToUtc(UtcToLocal(winter)), winter);
    EXPECT_EQ(LocalToUtc(UtcToLocal(summer)), summer);
}

TEST(Time, ZoneShiftOfADamagedTimeSaturatesInsteadOfOverflowing) {
    ZoneGuard east("XST-1");
    const uint64_t top = UINT64_MAX;
    const uint64_t signedTop = static_cast<uint64_t>(INT64_MAX);
    // INT64_MAX plus an hour still fits in 64 unsigned bits, so the shift applies in full.
    EXPECT_EQ(UtcToLocal(signedTop), signedTop + kHour);
    // top - 1 plus an hour would pass UINT64_MAX, so the result stops there.
    EXPECT_EQ(UtcToLocal(top - 1), top);
    // An hour back from 0 would fall below zero, so the result stays 0.
    EXPECT_EQ(LocalToUtc(0), 0u);
    // This guard is destroyed first, so TZ goes back to XST-1 and then to the value saved before
    // the test.
    ZoneGuard west("EST5");
    EXPECT_EQ(UtcToLocal(0), 0u);
    EXPECT_EQ(LocalToUtc(top), top);
}

TEST(Time, UtcZoneChangesNothing) {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(UtcToLocal(132224078450000000ULL), 132224078450000000ULL);
}

TEST(Time, TickCountAdvancesWithSleep) {
    const uint32_t start = TickCount();
    Sleep(20);
    // Unsigned subtraction gives the elapsed count even if the counter wraps between the two
    // reads.
    EXPECT_GE(TickCount() - start, 20u);
}

TEST(Pacing, OnOnlyWhenTheSettingIsOneAndReadOnce) {
    struct Case {
        std::optional<uint32_t> stored;
        bool enabled;
    } cases[] = {{std::nullopt, false}, {0u, false}, {1u, true}, {7u, false}};
    for (const auto& c : cases) {
        int reads = 0;
        // Each new reader also drops the cached result, since every case expects exactly one read
        // of its own value.
        SetPacingReader([&] {
            ++reads;
            return c.stored;
        });
        EXPECT_EQ(PacingEnabled(), c.enabled);
        EXPECT_EQ(PacingEnabled(), c.enabled);
        // The second call uses the cached answer and does not read again.
        EXPECT_EQ(reads, 1);
    }
    // Clearing the reader keeps the counting lambda, which refers to this loop's locals, from
    // being called after the test.
    SetPacingReader(nullptr);
}
