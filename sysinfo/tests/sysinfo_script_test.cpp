// The library registered on a temporary device and driven by a Lua script through pvbload, as the
// user interface drives it; its figures are those of the running machine, compared with what
// `free -b`, `df -B1` and `uname` say of it.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "automation/com.h"
#include "identifiers.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
namespace reg = qv::registry;

// Writes one key=value line per figure into the file named by arg[1]. Floats go out with %.17g, so
// the C++ side reads back the exact value. The "before" keys are read before any Refresh, and the
// brackets around General.before make an empty text visible. Battery is created by its versioned
// ProgID and the others by the plain one.
const char* kScript = R"(local out = assert(io.open(arg[1], "w"))
local function put(k, v)
  if math.type(v) == "float" then v = string.format("%.17g", v) end
  out:write(k, "=", tostring(v), "\n")
end
for _, class in ipairs({"PhysicalMemory", "MemoryStorage"}) do
  local m = CreateObject("QVSysInfo." .. class)
  put(class .. ".before", m.Total)
  m:Refresh()
  for _, p in ipairs({"Loaded", "InUse", "Total", "Available", "TotalMB", "InUseMB",
                      "AvailableMB", "TotalKB", "InUseKB", "AvailableKB"}) do
    put(class .. "." .. p, m[p])
  end
end
local b = CreateObject("QVSysInfo.Battery.1")
b:Refresh()
put("Battery.BatteryLifeTimePercent", b.BatteryLifeTimePercent)
put("Battery.LifeTime", b.LifeTime)
local g = CreateObject("QVSysInfo.General")
put("General.before", "[" .. g.ProcessorType .. "]")
g:Refresh()
put("General.ProcessorType", g.ProcessorType)
put("General.OSVersion", g.OSVersion)
put("General.ScreenDimensions", g.ScreenDimensions)
out:close()
)";

// Runs a command through the shell and returns everything it printed. A command that cannot start
// gives an empty string, and the exit status is ignored.
std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// The numbers of the line that starts with `label` (or the last line when empty).
std::vector<double> Numbers(const std::string& text, const std::string& label) {
    std::istringstream lines(text);
    std::string line, found;
    // Keeps the last matching line, so for df, with an empty label, the data line after the header
    // is used.
    while (std::getline(lines, line))
        if (label.empty() ? !line.empty() : line.rfind(label, 0) == 0) found = line;
    std::istringstream words(found);
    std::vector<double> numbers;
    // Only words that parse whole count. In "/dev/sda1 1000 400 600 40% /" the numbers are 1000,
    // 400 and 600, since strtod stops "40%" at the '%'.
    for (std::string word; words >> word;) {
        char* end = nullptr;
        const double value = std::strtod(word.c_str(), &end);
        if (end != word.c_str() && *end == '\0') numbers.push_back(value);
    }
    return numbers;
}

class SysInfoScript : public ::testing::Test {
protected:
    // Registration must succeed before a test body runs, and the ASSERT ends the test at once
    // otherwise.
    void SetUp() override {
        const qvtest::Outcome r = qvtest::RegisterLibrary(dev, "QVSysInfo.so");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::map<std::string, std::string> Run() {
        return qvtest::RunScript(dev, "sysinfo.lua", kScript);
    }

    qvtest::TempDevice dev;
};

}  // namespace

TEST_F(SysInfoScript, ClassesAreRegisteredUnderTheirIdentifiers) {
    using qv::com::GuidToString;
    const struct {
        std::u16string name;
        qv::com::CLSID clsid;
    } classes[] = {
        {u"PhysicalMemory", qv::sysinfo::CLSID_PhysicalMemory},
        {u"MemoryStorage", qv::sysinfo::CLSID_MemoryStorage},
        {u"Battery", qv::sysinfo::CLSID_Battery},
        {u"General", qv::sysinfo::CLSID_General},
    };
    // For each class, the versioned ProgID (".1") carries the description and the CLSID, and the
    // plain ProgID points to it through CurVer. The CLSID key points back to both ProgIDs and to
    // the type library.
    for (const auto& c : classes) {
        const std::u16string progId = u"QVSysInfo." + c.name;
        const std::u16string description = c.name + u" Class";
        const std::u16string clsid = GuidToString(c.clsid);
        const auto hkcr = reg::Hive::ClassesRoot;
        EXPECT_EQ(reg::GetString(hkcr, progId + u".1", u""), description);
        EXPECT_EQ(reg::GetString(hkcr, progId + u".1\\CLSID", u""), clsid);
        EXPECT_EQ(reg::GetString(hkcr, progId, u""), description);
        EXPECT_EQ(reg::GetString(hkcr, progId + u"\\CurVer", u""), progId + u".1");
        EXPECT_EQ(reg::GetString(hkcr, u"CLSID\\" + clsid + u"\\ProgID", u""), progId + u".1");
        EXPECT_EQ(reg::GetString(hkcr, u"CLSID\\" + clsid + u"\\VersionIndependentProgID", u""),
                  progId);
        EXPECT_EQ(reg::GetString(hkcr, u"CLSID\\" + clsid + u"\\TypeLib", u""),
                  GuidToString(qv::sysinfo::LIBID_QVSysInfo));
    }
    // The type library itself is registered under version 1.0 with its description.
    EXPECT_EQ(
        reg::GetString(reg::Hive::ClassesRoot,
                       u"TypeLib\\" + GuidToString(qv::sysinfo::LIBID_QVSysInfo) + u"\\1.0", u""),
        u"QVSysInfo 1.0 Type Library");
}

TEST_F(SysInfoScript, FiguresOfTheRunningMachine) {
    // Runs the script in the device and gets its key=value output as a map.
    auto v = Run();
    const auto number = [&](const std::string& key) {
        EXPECT_TRUE(v.count(key)) << key;
        return std::strtod(v[key].c_str(), nullptr);
    };
    // Before the first Refresh the script sees zero and an empty text, just as the object tests
    // do.
    EXPECT_EQ(v["PhysicalMemory.before"], "0");
    EXPECT_EQ(v["MemoryStorage.before"], "0");
    EXPECT_EQ(v["General.before"], "[]");

    // free -b: the total is exact, what is available moves while the suite's tests run.
    const std::vector<double> mem = Numbers(Shell("LC_ALL=C free -b"), "Mem:");
    ASSERT_GE(mem.size(), 6u);
    // In the Mem: line of free -b the numbers are total, used, free, shared, buff/cache and
    // available, so index 5 is the available figure.
    const double memTotal = mem[0], memAvailable = mem[5];
    // TotalKB must match exactly. The library converts the byte count to float and scales by
    // 2^-10, and dividing by 1024 before the float conversion rounds the same way.
    EXPECT_DOUBLE_EQ(number("PhysicalMemory.TotalKB"), static_cast<float>(memTotal / 1024));
    EXPECT_NEAR(number("PhysicalMemory.TotalMB"), memTotal / 1048576, memTotal / 1048576 * 1e-6);
    EXPECT_NEAR(number("PhysicalMemory.AvailableMB"), memAvailable / 1048576,
                memTotal / 1048576 * 0.05);
    EXPECT_NEAR(number("PhysicalMemory.InUseKB") + number("PhysicalMemory.AvailableKB"),
                number("PhysicalMemory.TotalKB"), number("PhysicalMemory.TotalKB") * 1e-6);
    // The platform's load and free's numbers are read at different moments, so five points of
    // slack are allowed.
    EXPECT_NEAR(number("PhysicalMemory.Loaded"), (memTotal - memAvailable) * 100 / memTotal, 5);
    // Total is the byte count saturated at the largest I4.
    EXPECT_EQ(number("PhysicalMemory.Total"), std::min(memTotal, 2147483647.0));

    // df -B1 of the device's file system: size, used, available.
    const std::vector<double> df =
        Numbers(Shell("LC_ALL=C df -B1 -P '" + dev.Fs().string() + "'"), "");
    // -P keeps each file system on one line. Numbers takes that last line, whose first three
    // numbers are size, used and available.
    ASSERT_GE(df.size(), 3u);
    const double storeSize = df[0], storeAvailable = df[2];
    EXPECT_NEAR(number("MemoryStorage.TotalMB"), storeSize / 1048576, storeSize / 1048576 * 1e-6);
    EXPECT_NEAR(number("MemoryStorage.AvailableMB"), storeAvailable / 1048576,
                storeSize / 1048576 * 0.02);
    EXPECT_NEAR(number("MemoryStorage.Loaded"), (storeSize - storeAvailable) * 100 / storeSize, 2);
    EXPECT_EQ(number("MemoryStorage.Total"), std::min(storeSize, 2147483647.0));

    // uname -r: "6.1.0-18-amd64" shows as "Linux 6.1 (Build 0)".
    std::string release = Shell("uname -r");
    while (!release.empty() && release.back() == '\n') release.pop_back();
    unsigned major = 0, minor = 0, build = 0;
    // Fields that sscanf cannot read stay 0, so a release with no third number expects Build 0.
    std::sscanf(release.c_str(), "%u.%u.%u", &major, &minor, &build);
    EXPECT_EQ(v["General.OSVersion"],
              qv::text::FormatA("Linux %u.%u (Build %u)", major, minor, build))
        << release;

    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    const std::string machine = name.machine;
    // On x86 machines the expected text is INTEL PENTIUM; elsewhere only a non-empty text is
    // required.
    if (machine == "x86_64" || machine == "i686")
        EXPECT_EQ(v["General.ProcessorType"], "INTEL PENTIUM");
    else
        EXPECT_FALSE(v["General.ProcessorType"].empty());
    EXPECT_EQ(v["General.ScreenDimensions"], "0 x 0 pixels");  // no desktop back end in pvbload

    // A machine without a battery: unknown percentage and life time.
    const std::string batteries =
        Shell("cat /sys/class/power_supply/*/type 2>/dev/null | grep -c '^Battery$'");
    // With no power supply of type Battery, the percentage must read 255 and the life time -1, the
    // unknown values.
    if (std::atoi(batteries.c_str()) == 0) {
        EXPECT_EQ(v["Battery.BatteryLifeTimePercent"], "255");
        EXPECT_EQ(v["Battery.LifeTime"], "-1");
    } else {
        const int percent = std::atoi(v["Battery.BatteryLifeTimePercent"].c_str());
        EXPECT_TRUE(percent >= 0 && percent <= 100) << percent;
        EXPECT_FALSE(v["Battery.LifeTime"].empty());
    }
}
