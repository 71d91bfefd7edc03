/*
 * Answers system queries for memory, storage, power, processor, version and screen from host
 * sources: a meminfo text file, statvfs, a folder of power supplies with one attribute per file,
 * uname and the UI layer. HostSystem reads from the paths in HostSources, so MakeHostQueries can
 * point it at other files while HostQueries shares one instance with default sources.
 * ParseMemInfo, ProcessorTypeOfMachine, ParseRelease and ReadPowerSupplies are free functions over
 * text or a folder and hold no state.
 */
#include "platform/system.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/device.h"
#include "platform/ui.h"

namespace qv::system {

namespace {

// Reads through the stream buffer to the end, so files reporting size 0 are read whole; a missing
// file gives nullopt.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Trailing newlines, blanks and tabs and leading blanks and tabs are removed; a leading newline is
// kept.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::optional<uint64_t> ParseNumber(std::string_view s) {
    s = Trim(s);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Only a leading number is needed, so text after it is ignored.
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    return value;
}

// A power_supply attribute: one number per file, as the kernel writes it.
std::optional<uint64_t> Attribute(const std::filesystem::path& supply, const char* name) {
    const auto text = ReadSmallFile(supply / name);
    if (!text) return std::nullopt;
    // Drivers report "not known" as a negative number; that is no reading.
    if (!Trim(*text).empty() && Trim(*text).front() == '-') return std::nullopt;
    return ParseNumber(*text);
}

std::string TextAttribute(const std::filesystem::path& supply, const char* name) {
    return std::string(Trim(ReadSmallFile(supply / name).value_or("")));
}

// Seconds that `amount` lasts at `rate` (µWh at µW, or µAh at µA); unknown without a rate.
uint32_t Seconds(std::optional<uint64_t> amount, std::optional<uint64_t> rate) {
    if (!amount || !rate || *rate == 0) return kUnknownLifeTime;
    // For 20000000 µWh at 10000000 µW this gives 20000000 * 3600 / 10000000 = 7200 seconds; the
    // cap keeps a real reading from equalling kUnknownLifeTime.
    const uint64_t seconds = *amount * 3600 / *rate;
    return static_cast<uint32_t>(std::min<uint64_t>(seconds, kUnknownLifeTime - 1));
}

PowerStatus ReadBattery(const std::filesystem::path& supply) {
    PowerStatus status;
    if (const auto capacity = Attribute(supply, "capacity")) {
        // Capacity is read as a percent and capped at 100.
        status.batteryLifePercent = static_cast<uint8_t>(std::min<uint64_t>(*capacity, 100));
    } else {
        auto now = Attribute(supply, "energy_now"), full = Attribute(supply, "energy_full");
        // The energy pair is used only when both exist; otherwise both are replaced by the charge
        // pair.
        if (!now || !full)
            now = Attribute(supply, "charge_now"), full = Attribute(supply, "charge_full");
        // For now 30 and full 40, 30 * 100 / 40 gives 75 percent.
        if (now && full && *full > 0)
            status.batteryLifePercent =
                static_cast<uint8_t>(std::min<uint64_t>(*now * 100 / *full, 100));
    }
    // Life times are known only while the battery feeds the machine, as on the handheld, where
    // they are unknown on external power.
    if (TextAttribute(supply, "status") != "Discharging") return status;
    // time_to_empty_now is taken in seconds and wins over a computed time.
    if (const auto toEmpty = Attribute(supply, "time_to_empty_now")) {
        status.batteryLifeTime =
            static_cast<uint32_t>(std::min<uint64_t>(*toEmpty, kUnknownLifeTime - 1));
    }
    // Power pairs with energy values and current with charge values, so the units cancel; power is
    // tried first.
    if (const auto power = Attribute(supply, "power_now"); power && *power > 0) {
        if (status.batteryLifeTime == kUnknownLifeTime)
            status.batteryLifeTime = Seconds(Attribute(supply, "energy_now"), power);
        status.batteryFullLifeTime = Seconds(Attribute(supply, "energy_full"), power);
    } else if (const auto current = Attribute(supply, "current_now"); current && *current > 0) {
        if (status.batteryLifeTime == kUnknownLifeTime)
            status.batteryLifeTime = Seconds(Attribute(supply, "charge_now"), current);
        status.batteryFullLifeTime = Seconds(Attribute(supply, "charge_full"), current);
    }
    return status;
}

class HostSystem : public ISystemQueries {
public:
    explicit HostSystem(HostSources sources) : sources_(std::move(sources)) {}

    std::optional<MemoryStatus> GlobalMemoryStatus() override {
        const auto text = ReadSmallFile(sources_.memInfo);
        if (!text) return std::nullopt;
        return ParseMemInfo(*text);
    }

    std::optional<StoreInfo> ObjectStoreInformation() override {
        const std::filesystem::path root =
            sources_.store.empty() ? device::FsRoot() : sources_.store;
        struct statvfs fs {};
        if (statvfs(root.c_str(), &fs) != 0) return std::nullopt;
        // f_frsize is the unit of the block counts; f_bsize serves when it is 0.
        const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        // Free space is what an ordinary user may still write, as `df` shows it.
        return StoreInfo{uint64_t(fs.f_blocks) * unit, uint64_t(fs.f_bavail) * unit};
    }

    PowerStatus ExtendedPowerStatus() override { return ReadPowerSupplies(sources_.powerSupplies); }

    uint32_t ProcessorType() override {
        struct utsname name {};
        if (uname(&name) != 0) return 0;
        return ProcessorTypeOfMachine(name.machine);
    }

    std::optional<VersionInfo> Version() override {
        struct utsname name {};
        if (uname(&name) != 0) return std::nullopt;
        return ParseRelease(name.sysname, name.release);
    }

    ScreenSize ScreenMetrics() override {
        const ui::ScreenSize screen = ui::Get().Screen();
        return {screen.width, screen.height};
    }

private:
    HostSources sources_;
};

}  // namespace

ISystemQueries& HostQueries() {
    // Built on first use with default sources and shared by every caller.
    static HostSystem host{HostSources{}};
    return host;
}

std::unique_ptr<ISystemQueries> MakeHostQueries(HostSources sources) {
    return std::make_unique<HostSystem>(std::move(sources));
}

std::optional<MemoryStatus> ParseMemInfo(std::string_view text) {
    std::optional<uint64_t> totalKb, freeKb;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line with no newline is still parsed.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view value = Trim(line.substr(colon + 1));
        // Values are in kB, so "MemTotal: 2048 kB" gives totalKb 2048 and totalBytes 2097152.
        if (value.ends_with(" kB")) value.remove_suffix(3);
        if (key == "MemTotal") totalKb = ParseNumber(value);
        if (key == "MemAvailable") freeKb = ParseNumber(value);
    }
    if (!totalKb || !freeKb) return std::nullopt;
    // Available memory is capped at the total, keeping the load within 0 to 100: total 2000 and
    // available 500 give 75.
    const uint64_t availableKb = std::min(*freeKb, *totalKb);
    MemoryStatus status;
    status.totalBytes = *totalKb * 1024;
    status.availableBytes = availableKb * 1024;
    // With a total of 0 the load keeps its default.
    if (*totalKb > 0) status.loadPercent = uint32_t((*totalKb - availableKb) * 100 / *totalKb);
    return status;
}

// The machine name tells the architecture, not the core; only names that pin down one code are
// mapped. x86 from the Pentium on (i586, i686, x86_64) is the platform's "Pentium" class;
// armv4l is the ARMv4 core without Thumb of the code list, the StrongARM.
uint32_t ProcessorTypeOfMachine(std::string_view machine) {
    struct Entry {
        std::string_view machine;
        uint32_t code;
    };
    static constexpr Entry kMachines[] = {
        {"i386", PROCESSOR_INTEL_386},       {"i486", PROCESSOR_INTEL_486},
        {"i586", PROCESSOR_INTEL_PENTIUM},   {"i686", PROCESSOR_INTEL_PENTIUM},
        {"x86_64", PROCESSOR_INTEL_PENTIUM}, {"armv4l", PROCESSOR_STRONGARM},
        {"sh3", PROCESSOR_HITACHI_SH3},      {"sh4", PROCESSOR_HITACHI_SH4},
    };
    // Matching is exact, so names such as "armv7l" or "aarch64" give 0.
    for (const Entry& e : kMachines)
        if (e.machine == machine) return e.code;
    return 0;
}

VersionInfo ParseRelease(std::string_view systemName, std::string_view release) {
    VersionInfo version;
    version.systemName = std::string(systemName);
    uint32_t* const parts[] = {&version.major, &version.minor, &version.build};
    const char* p = release.data();
    const char* const end = release.data() + release.size();
    for (uint32_t* part : parts) {
        // For "6.1.0-18" this gives 6, 1 and 0; parsing stops at the first character after a
        // number that is not a dot, and a part that fails to parse is set to 0 while later parts
        // keep their defaults.
        const auto [next, ec] = std::from_chars(p, end, *part);
        if (ec != std::errc()) {
            *part = 0;
            break;
        }
        p = next;
        if (p == end || *p != '.') break;
        ++p;
    }
    return version;
}

PowerStatus ReadPowerSupplies(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> supplies;
    // A missing folder sets ec and leaves the loop empty, so no battery is found.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        supplies.push_back(entry.path());
    // Sorting by path makes the choice among several batteries stable.
    std::sort(supplies.begin(), supplies.end());
    for (const auto& supply : supplies) {
        if (TextAttribute(supply, "type") != "Battery") continue;
        // A mouse's or a headset's battery is not the machine's.
        if (TextAttribute(supply, "scope") == "Device") continue;
        return ReadBattery(supply);
    }
    // With no battery of the machine an empty PowerStatus is returned.
    return {};
}

}  // namespace qv::system
