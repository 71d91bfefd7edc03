// The system queries: main memory, the object store, the battery, the processor, the system's
// version and the screen. Readings keep the platform's meanings (percent 255 and life time
// 0xFFFFFFFF for "not known"), but byte counts are 64-bit: a Linux machine's memory does not fit
// the handheld's 32-bit fields, and callers decide how to narrow them.
//
// Callers take an ISystemQueries& (HostQueries() in the programs, a qvtest::FakeSystem in tests),
// so that every figure they derive can be checked against readings chosen by the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::system {

constexpr uint8_t kUnknownPercent = 255;
constexpr uint32_t kUnknownLifeTime = 0xFFFFFFFF;

// Processor type codes of the platform's system information.
constexpr uint32_t PROCESSOR_INTEL_386 = 386;
constexpr uint32_t PROCESSOR_PPC_403 = 403;
constexpr uint32_t PROCESSOR_INTEL_486 = 486;
constexpr uint32_t PROCESSOR_INTEL_PENTIUM = 586;
constexpr uint32_t PROCESSOR_ARM720 = 1824;
constexpr uint32_t PROCESSOR_ARM820 = 2080;
constexpr uint32_t PROCESSOR_ARM920 = 2336;
constexpr uint32_t PROCESSOR_STRONGARM = 2577;
constexpr uint32_t PROCESSOR_MIPS_R4000 = 4000;
constexpr uint32_t PROCESSOR_HITACHI_SH3 = 10003;
constexpr uint32_t PROCESSOR_HITACHI_SH4 = 10005;
constexpr uint32_t PROCESSOR_ARM_7TDMI = 70001;

// Global memory status: physical memory.
struct MemoryStatus {
    uint32_t loadPercent = 0;  // in use of total, truncated
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;
};

// Object-store information: the device's own file storage.
struct StoreInfo {
    uint64_t sizeBytes = 0;
    uint64_t freeBytes = 0;
};

// Extended power status of the main battery; life times in seconds.
struct PowerStatus {
    uint8_t batteryLifePercent = kUnknownPercent;
    uint32_t batteryLifeTime = kUnknownLifeTime;      // remaining
    uint32_t batteryFullLifeTime = kUnknownLifeTime;  // from a full charge
};

struct VersionInfo {
    std::string systemName = "Linux";  // also when the query failed
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

struct ScreenSize {
    int32_t width = 0;
    int32_t height = 0;
};

class ISystemQueries {
public:
    virtual ~ISystemQueries() = default;
    // nullopt when the query failed.
    virtual std::optional<MemoryStatus> GlobalMemoryStatus() = 0;
    virtual std::optional<StoreInfo> ObjectStoreInformation() = 0;
    // Always a fresh reading; a machine without a battery reports the unknown values.
    virtual PowerStatus ExtendedPowerStatus() = 0;
    // One of the PROCESSOR_ codes, 0 when the machine has none.
    virtual uint32_t ProcessorType() = 0;
    virtual std::optional<VersionInfo> Version() = 0;
    // The screen of the user interface back end (ui::Get()): 0 x 0 headless.
    virtual ScreenSize ScreenMetrics() = 0;
};

// Where the host implementation reads; tests point it at a fixture tree.
struct HostSources {
    std::filesystem::path memInfo = "/proc/meminfo";
    std::filesystem::path powerSupplies = "/sys/class/power_supply";
    // The object store; empty for the current device's file system (device::FsRoot()).
    std::filesystem::path store;
};

// The running machine, read anew on every call.
ISystemQueries& HostQueries();
std::unique_ptr<ISystemQueries> MakeHostQueries(HostSources sources);

// The pure parts of the host implementation.
// /proc/meminfo text: MemTotal and MemAvailable (kB); nullopt when either is missing.
std::optional<MemoryStatus> ParseMemInfo(std::string_view text);
// The code of a machine name (uname -m); 0 for a machine the codes do not name.
uint32_t ProcessorTypeOfMachine(std::string_view machine);
// "6.1.0-18-amd64" gives 6, 1 and build 0: the numbers of the release before anything else.
VersionInfo ParseRelease(std::string_view systemName, std::string_view release);
// The first battery (in name order) of a power_supply folder; unknown values when there is none.
PowerStatus ReadPowerSupplies(const std::filesystem::path& folder);

}  // namespace qv::system
