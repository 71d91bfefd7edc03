// The on-demand scan end to end: a Lua script run by pvbload creates Commander by programmatic
// identifier, starts the real service on a temporary device, scans, reads the list, searches,
// disconnects and stops the service. The test reads what the script wrote.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/objects.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "script_connect.h"

namespace {

namespace fs = std::filesystem;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

const std::string kScript = std::string(qvtest::kScriptPrelude) +
                            R"(local c = CreateObject("QVCommander.Commander")
put("defaults", c.CommPort .. "|" .. c.InstallPath .. "|" .. c.IsConnected)
c.InstallPath = "\\Storage\\Suite"
c.QuarantinePath = "\\Storage\\Suite\\_quarantine_"
c.CommPort = tonumber(arg[2])
)" + kLuaConnect + R"(put("connected", c.IsConnected)

local function finish(name)
  put(name .. ".counters", scanEnded(3000))
  local n = 0
  while n < 100 do
    if nextInfected() then
      put(name .. ".end", c.InfectedFileIndex)
      break
    end
    put(name .. "." .. n, c.InfectedFileIndex .. "|" .. c.InfectedFilePath .. "|" ..
        c.InfectedFileName .. "|" .. c.InfectedFileVirusName .. "|" .. c.InfectedFileVirusID ..
        "|" .. c.TotalFileMatches)
    n = n + 1
  end
end

c:ScanFileOrPath("\\Storage", "*.*", 1)
finish("virus")
c:ScanFileOrPathByString("\\Storage\\Data", "*.*", 1, "needle", 0, 1, 1)
finish("text8")
c:ScanFileOrPathByString("\\Storage\\Data", "*.*", 1, "needle", 0, 0, 2)
finish("text16")
c:ScanFileOrPathByString("\\Storage\\Data", "*.*", 1, "4D 5A 90", 1, 0, 1)
finish("hex")
c:Disconnect()
put("after.disconnect", c.IsConnected)
c:StopProcess()
out:close()
)";

class CommanderScript : public ::testing::Test {
protected:
    void SetUp() override {
        InstallService(dev, "\\Storage\\Suite");
        if (HasFatalFailure()) return;
        dev.WriteFile("\\Storage\\Data\\clean.txt", "Needle in a haystack: NEEDLE, needle.");
        dev.WriteFile("\\Storage\\Data\\photo.gif", "GIF89a plain picture");
        dev.WriteFile("\\Storage\\Data\\Tools\\eicar.com", kEicar);
        dev.WriteFile("\\Storage\\Data\\Tools\\setup.exe", std::string("MZ\x90\0\3", 5));
        const std::u16string wide = u"wide needle, Needle";
        dev.WriteFile("\\Storage\\Data\\wide.txt",
                      std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2));
        dev.WriteFile("\\Storage\\Suite\\_quarantine_\\00000001.qvq", kEicar);
        port = qvtest::FreePort();
    }

    std::map<std::string, std::string> Run() {
        return qvtest::RunScript(dev, "scan.lua", kScript, {std::to_string(port)});
    }

    qvtest::TempDevice dev;
    int port = 0;
};

TEST_F(CommanderScript, VirusScanAndSearchScansEndToEnd) {
    auto v = Run();
    EXPECT_EQ(v["defaults"], "3333|\\Quorvantis|0");
    EXPECT_EQ(v["connected"], "1");
    // Files: Data (clean.txt, photo.gif, wide.txt), Tools (eicar.com, setup.exe) and the two of
    // the suite folder; folders: Storage, Data, Tools, Suite. The quarantine folder is neither
    // counted nor searched.
    EXPECT_EQ(v["virus.counters"], "7|4|1|0");
    EXPECT_EQ(v["virus.0"], "0|\\Storage\\Data\\Tools|eicar.com|EICAR-Test-File|1|0");
    EXPECT_EQ(v["virus.end"], "-1");
    EXPECT_EQ(v.count("virus.1"), 0u);

    EXPECT_EQ(v["text8.counters"], "5|2|1|0");
    EXPECT_EQ(v["text8.0"], "0|\\Storage\\Data|clean.txt||-1|3");  // ignoring case
    EXPECT_EQ(v["text8.end"], "-1");

    EXPECT_EQ(v["text16.counters"], "5|2|1|0");
    EXPECT_EQ(v["text16.0"], "0|\\Storage\\Data|wide.txt||-1|1");  // case kept

    EXPECT_EQ(v["hex.counters"], "5|2|1|0");
    EXPECT_EQ(v["hex.0"], "0|\\Storage\\Data\\Tools|setup.exe||-1|1");

    EXPECT_EQ(v["after.disconnect"], "0");
    // The service held its stop event; once it has ended, the event is gone.
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return !qv::objects::Event::Open(qv::text::Format("QVFS_%d", port)).ok(); }, 20000));
}

// Faults a user met: ten scans of different folders one after another from a polling script,
// each with its own counters (a counters request queued before each scan); the empty root; a
// folder with a named pipe and a link to /dev/zero; a root that is a link out of the device;
// names that are not UTF-8 and long extensions, which still hold the test virus.
const std::string kFaultsScript = std::string(qvtest::kScriptPrelude) +
                                  R"(local c = CreateObject("QVCommander.Commander")
c.InstallPath = "\\Storage\\Suite"
c.QuarantinePath = "\\Storage\\Suite\\_quarantine_"
c.CommPort = tonumber(arg[2])
)" + kLuaConnect + R"(local function scan(name, root)
  c:GetScanCounters()
  c:ScanFileOrPath(root, "*.*", 1)
  put(name .. ".counters", scanEnded(1500))
  for n = 0, 20 do
    if nextInfected() then break end
    put(name .. "." .. n, c.InfectedFilePath .. "|" .. c.InfectedFileName)
  end
end
for i = 1, 10 do scan("job" .. i, "\\Jobs\\F" .. i) end
scan("special", "\\Special")
scan("after", "\\Jobs\\F3")
scan("linked", "\\Linked")
scan("names", "\\Names")
scan("root", "\\")
scan("empty", "")
c:Disconnect()
c:StopProcess()
out:close()
)";

TEST_F(CommanderScript, BackToBackScansSpecialFilesLinksNamesAndTheEmptyRoot) {
    // Folder Fi holds i files, the last of them infected.
    for (int i = 1; i <= 10; ++i)
        for (int k = 1; k <= i; ++k)
            dev.WriteFile("\\Jobs\\F" + std::to_string(i) + "\\f" + std::to_string(k) + ".bin",
                          k == i ? kEicar : "clean");
    dev.WriteFile("\\Special\\a.com", kEicar);
    ASSERT_EQ(mkfifo(dev.Host("\\Special\\pipe.com").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dev.Host("\\Special\\zero.com"));
    dev.WriteFile("\\Special\\z.com", kEicar);
    const fs::path outside = dev.Root() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "host.com") << kEicar;
    fs::create_symlink(outside, dev.Host("\\Linked"));
    fs::create_symlink(outside / "host.com", dev.Host("\\Special\\host.com"));
    fs::create_directories(dev.Fs() / "Names");
    std::ofstream(dev.Fs() / "Names" / "caf\xE9.com") << kEicar;
    dev.WriteFile("\\Names\\dist.readme-android.html", kEicar);
    dev.WriteFile("\\Names\\setup.for.windows.exe", kEicar);
    auto v = qvtest::RunScript(dev, "faults.lua", kFaultsScript, {std::to_string(port)});
    ASSERT_FALSE(HasFailure());

    for (int i = 1; i <= 10; ++i) {
        const std::string job = "job" + std::to_string(i);
        EXPECT_EQ(v[job + ".counters"], std::to_string(i) + "|1|1|0") << job;
        EXPECT_EQ(v[job + ".0"],
                  "\\Jobs\\F" + std::to_string(i) + "|f" + std::to_string(i) + ".bin")
            << job;
        EXPECT_EQ(v.count(job + ".1"), 0u) << job;
    }
    // The pipe and the links are counted and passed over; the job ends and the next is served.
    EXPECT_EQ(v["special.counters"], "5|1|2|0");
    EXPECT_EQ(v["special.0"], "\\Special|a.com");
    EXPECT_EQ(v["special.1"], "\\Special|z.com");
    EXPECT_EQ(v["after.counters"], "3|1|1|0");
    EXPECT_EQ(v["linked.counters"], "0|1|0|0");
    // A name that is not UTF-8 comes back as its bytes; long extensions do not hide a file.
    EXPECT_EQ(v["names.counters"], "3|1|3|0");
    EXPECT_EQ(v["names.0"], "\\Names|caf\xE9.com");
    EXPECT_EQ(v["names.1"], "\\Names|dist.readme-android.html");
    EXPECT_EQ(v["names.2"], "\\Names|setup.for.windows.exe");
    // "" is the root "\": the same folders, files and finds.
    EXPECT_EQ(v["empty.counters"], v["root.counters"]);
    for (int n = 0; n < 20; ++n)
        EXPECT_EQ(v["empty." + std::to_string(n)], v["root." + std::to_string(n)]) << n;
    EXPECT_NE(v["root.counters"].find("|18|"), std::string::npos) << v["root.counters"];
}

}  // namespace
