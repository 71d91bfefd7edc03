/*
 * Checks the host-query helpers against fixed text and fake folders. Memory figures come from
 * meminfo text, processor codes and versions come from uname strings, and battery status comes
 * from a power_supply tree that the tests build file by file inside a temporary device.
 * MakeHostQueries ties these readers to configurable source paths and reads them again on each
 * query. The last test runs the live HostQueries on the running machine and checks only loose
 * bounds.
 */
#include "platform/system.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>

#include "qvtest/device.h"

using namespace qv::system;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first. The temporary stream is flushed and closed at the end of
// the statement, so the file is complete when Write returns.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One power_supply entry with its attribute files.
void Supply(const fs::path& folder, const std::string& name,
            const std::map<std::string, std::string>& attributes) {
    // Each attribute becomes its own file under folder/name, ending in a newline as sysfs values
    // do.
    for (const auto& [file, value] : attributes) Write(folder / name / file, value + "\n");
}

}  // namespace

TEST(MemInfo, TotalAndAvailable) {
    struct Case {
        const char* text;
        std::optional<MemoryStatus> expected;
    } cases[] = {
        {"MemTotal:       16384 kB\nMemFree:  100 kB\nMemAvailable:    4096 kB\n",
         MemoryStatus{75, 16384ull * 1024, 4096ull * 1024}},
        // 2047 of 4096 in use: truncated, not rounded.
        {"MemTotal: 4096 kB\nMemAvailable: 2049 kB\n",
         MemoryStatus{49, 4096ull * 1024, 2049ull * 1024}},
        // Above 4 GiB the figures stay whole.
        {"MemTotal: 24683608 kB\nMemAvailable: 23724524 kB\n",
         MemoryStatus{3, 24683608ull * 1024, 23724524ull * 1024}},
        {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", MemoryStatus{0, 102400, 102400}},
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", MemoryStatus{0, 0, 0}},
        {"MemTotal: 100 kB\nMemFree: 50 kB\n", std::nullopt},
        {"MemAvailable: 50 kB\n", std::nullopt},
        {"MemTotal: lots\nMemAvailable: 50 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    // loadPercent is (total - available) * 100 / total, truncated. 16384 - 4096 = 12288 kB in use
    // gives 75, and 959084 of 24683608 kB gives 3.88, so 3. Available above total counts as none
    // in use and is clamped to total (102400). A total of 0 gives 0 rather than a division by
    // zero. A missing MemAvailable gives no result, with MemFree not used in its place; so does a
    // missing MemTotal, a non-numeric value or empty text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseMemInfo(c.text);
        // Presence must match before any field is compared, so an unexpected empty result is never
        // dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->loadPercent, c.expected->loadPercent);
        EXPECT_EQ(got->totalBytes, c.expected->totalBytes);
        EXPECT_EQ(got->availableBytes, c.expected->availableBytes);
    }
}

TEST(Processor, MachineNames) {
    struct Case {
        const char* machine;
        uint32_t code;
    } cases[] = {
        {"i386", PROCESSOR_INTEL_386},
        {"i486", PROCESSOR_INTEL_486},
        {"i586", PROCESSOR_INTEL_PENTIUM},
        {"i686", PROCESSOR_INTEL_PENTIUM},
        {"x86_64", PROCESSOR_INTEL_PENTIUM},
        {"armv4l", PROCESSOR_STRONGARM},
        {"sh3", PROCESSOR_HITACHI_SH3},
        {"sh4", PROCESSOR_HITACHI_SH4},
        {"aarch64", 0},
        {"riscv64", 0},
        {"X86_64", 0},
        {"", 0},
    };
    // Matching is exact and case-sensitive. "X86_64" and unknown or empty names give 0, while
    // x86_64 maps to the Pentium code just as i586 and i686 do.
    for (const Case& c : cases) EXPECT_EQ(ProcessorTypeOfMachine(c.machine), c.code) << c.machine;
}

TEST(Version, KernelReleases) {
    struct Case {
        const char* release;
        uint32_t major, minor, build;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"6.18.44-fc-v1607", 6, 18, 44},
        {"5.10", 5, 10, 0},
        {"4.19.0", 4, 19, 0},
        {"7", 7, 0, 0},
        {"6.x", 6, 0, 0},
        {"weird", 0, 0, 0},
        {"", 0, 0, 0},
        {"99999999999.1.2", 0, 0, 0},
    };
    // Only the leading numbers separated by dots count. "-18-amd64" is ignored, missing parts are
    // 0 and "6.x" keeps only 6. Text that is not a number, or a major too large to hold, gives
    // 0.0.0 throughout.
    for (const Case& c : cases) {
        const VersionInfo v = ParseRelease("Linux", c.release);
        EXPECT_EQ(v.systemName, "Linux");
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.build, c.build) << c.release;
    }
}

class PowerSupplies : public ::testing::Test {
protected:
    qvtest::TempDevice dev;
    // The folder is not created up front, since Supply makes it. A test that adds no supply reads
    // a folder that does not exist.
    fs::path folder = dev.Root() / "power_supply";
};

TEST_F(PowerSupplies, NoBatteryIsUnknown) {
    // The first pass reads the missing folder and the second reads the same folder holding only a
    // mains supply; neither gives battery figures.
    for (bool withAc : {false, true}) {
        if (withAc) Supply(folder, "AC", {{"type", "Mains"}, {"online", "1"}});
        const PowerStatus s = ReadPowerSupplies(folder);
        EXPECT_EQ(s.batteryLifePercent, kUnknownPercent);
        EXPECT_EQ(s.batteryLifeTime, kUnknownLifeTime);
        EXPECT_EQ(s.batteryFullLifeTime, kUnknownLifeTime);
    }
}

TEST_F(PowerSupplies, DischargingBatteryFromEnergy) {
    // 30 Wh left of 40 Wh at 10 W: three hours left, four from full.
    Supply(folder, "BAT0",
           {{"type", "Battery"},
            {"status", "Discharging"},
            {"capacity", "75"},
            {"energy_now", "30000000"},
            {"energy_full", "40000000"},
            {"power_now", "10000000"}});
    const PowerStatus s = ReadPowerSupplies(folder);
    EXPECT_EQ(s.batteryLifePercent, 75);
    EXPECT_EQ(s.batteryLifeTime, 3u * 3600);
    EXPECT_EQ(s.batteryFullLifeTime, 4u * 3600);
}

TEST_F(PowerSupplies, DischargingBatteryFromChargeWithoutCapacity) {
    Supply(folder, "BAT1",
           {{"type", "Battery"},
            {"status", "Discharging"},
            {"charge_now", "1000000"},
            {"charge_full", "4000000"},
            {"current_now", "2000000"},
            {"time_to_empty_now", "1234"}});
    const PowerStatus s = ReadPowerSupplies(folder);
    // With no capacity file, the percent comes from charge_now / charge_full = 1000000 / 4000000 =
    // 25.
    EXPECT_EQ(s.batteryLifePercent, 25);
    EXPECT_EQ(s.batteryLifeTime, 1234u);  // the driver's own estimate wins
    // charge_full / current_now = 4000000 / 2000000 gives 2 hours from full. charge_now would give
    // half an hour left, but the 1234 s of time_to_empty_now is taken instead.
    EXPECT_EQ(s.batteryFullLifeTime, 2u * 3600);
}

TEST_F(PowerSupplies, ChargingBatteryHasNoLifeTimes) {
    Supply(folder, "BAT0",
           {{"type", "Battery"},
            {"status", "Charging"},
            {"capacity", "100"},
            {"energy_now", "30000000"},
            {"power_now", "10000000"}});
    const PowerStatus s = ReadPowerSupplies(folder);
    EXPECT_EQ(s.batteryLifePercent, 100);
    // While charging, both life times stay unknown even though a rate is present.
    EXPECT_EQ(s.batteryLifeTime, kUnknownLifeTime);
    EXPECT_EQ(s.batteryFullLifeTime, kUnknownLifeTime);
}

TEST_F(PowerSupplies, MainBatteryIsTheFirstOfTheMachine) {
    Supply(folder, "hidpp_battery_0",
           {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}});
    Supply(folder, "BAT1", {{"type", "Battery"}, {"capacity", "20"}});
    Supply(folder, "BAT0", {{"type", "Battery"}, {"capacity", "60"}, {"status", "Discharging"}});
    const PowerStatus s = ReadPowerSupplies(folder);
    // The Device-scope battery is passed over, and BAT0 wins over BAT1 although it was written
    // last, so creation order does not decide.
    EXPECT_EQ(s.batteryLifePercent, 60);
    EXPECT_EQ(s.batteryLifeTime, kUnknownLifeTime);  // no rate to reckon with
}

TEST_F(PowerSupplies, OddReadingsStayInRange) {
    Supply(folder, "BAT0",
           {{"type", "Battery"},
            {"status", "Discharging"},
            {"capacity", "140"},
            {"energy_now", "99999999999999"},
            {"power_now", "1"},
            {"energy_full", "-1"}});
    const PowerStatus s = ReadPowerSupplies(folder);
    // A capacity of 140 is clamped to 100.
    EXPECT_EQ(s.batteryLifePercent, 100);
    // 99999999999999 at a rate of 1 is far more seconds than fit, so the life time stops one below
    // kUnknownLifeTime instead of wrapping or reading as unknown.
    EXPECT_EQ(s.batteryLifeTime, kUnknownLifeTime - 1);
    // An energy_full of -1 gives no usable full charge, so the full life time is unknown.
    EXPECT_EQ(s.batteryFullLifeTime, kUnknownLifeTime);
}

TEST(HostQueries, ReadsItsSources) {
    qvtest::TempDevice dev;
    HostSources sources;
    sources.memInfo = dev.Root() / "meminfo";
    // This folder is never created, so the power status comes out unknown.
    sources.powerSupplies = dev.Root() / "none";
    Write(sources.memInfo, "MemTotal: 8192 kB\nMemAvailable: 2048 kB\n");
    auto host = MakeHostQueries(sources);

    const auto memory = host->GlobalMemoryStatus();
    ASSERT_TRUE(memory);
    // 8192 - 2048 = 6144 of 8192 kB in use gives 75.
    EXPECT_EQ(memory->loadPercent, 75u);
    EXPECT_EQ(memory->totalBytes, 8192u * 1024);

    // The store is the current device's file system.
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dev.Fs().c_str(), &fs), 0);
    const auto store = host->ObjectStoreInformation();
    ASSERT_TRUE(store);
    // The size must equal f_blocks * f_frsize of the device's file system exactly; free space only
    // has to fit within it.
    EXPECT_EQ(store->sizeBytes, uint64_t(fs.f_blocks) * fs.f_frsize);
    EXPECT_LE(store->freeBytes, store->sizeBytes);

    EXPECT_EQ(host->ExtendedPowerStatus().batteryLifePercent, kUnknownPercent);
    EXPECT_EQ(host->ScreenMetrics().width, 0);
    EXPECT_EQ(host->ScreenMetrics().height, 0);

    fs::remove(sources.memInfo);
    // The same host object fails once the file is gone, so the memory status is read again on each
    // call rather than kept.
    EXPECT_FALSE(host->GlobalMemoryStatus());
    sources.store = dev.Root() / "missing";
    // A store path that does not exist gives no store information.
    EXPECT_FALSE(MakeHostQueries(sources)->ObjectStoreInformation());
}

TEST(HostQueries, RunningMachine) {
    // This reads the live machine, so only bounds that hold on any Linux host are checked.
    ISystemQueries& host = HostQueries();
    const auto memory = host.GlobalMemoryStatus();
    ASSERT_TRUE(memory);
    EXPECT_GT(memory->totalBytes, 0u);
    EXPECT_LE(memory->availableBytes, memory->totalBytes);
    const auto version = host.Version();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->systemName, "Linux");
    EXPECT_GT(version->major, 0u);
}
