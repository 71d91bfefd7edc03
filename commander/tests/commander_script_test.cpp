// The on-demand scan end to end: a Lua script run by pvbload creates Commander by programmatic
// identifier, starts the real service on a temporary device, scans, reads the list, searches,
// disconnects and stops the service. The test reads what the script wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/objects.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

const char* kScript = R"(local out = assert(io.open(arg[1], "w"))
local function put(k, v) out:write(k, "=", tostring(v), "\n") end
local c = CreateObject("QVCommander.Commander")
put("defaults", c.CommPort .. "|" .. c.InstallPath .. "|" .. c.IsConnected)
c.InstallPath = "\\Storage\\Suite"
c.QuarantinePath = "\\Storage\\Suite\\_quarantine_"
c.CommPort = tonumber(arg[2])
c:StartProcess()
for i = 1, 400 do
  c:Connect()
  if c.IsConnected == 1 then break end
  Sleep(25)
end
put("connected", c.IsConnected)

local function finish(name)
  local polls = 0
  repeat
    c:GetScanCounters()
    Sleep(20)
    polls = polls + 1
  until c.ScanInProgress == 0 or polls > 3000
  put(name .. ".counters", c.TotalFilesScanned .. "|" .. c.TotalFoldersScanned .. "|" ..
      c.TotalFilesInfected .. "|" .. c.ScanInProgress)
  local n = 0
  while n < 100 do
    c:GetNextInfectedFile()
    local waits = 0
    repeat Sleep(5) waits = waits + 1 until c.NewInfectedFileInBuffer == 1 or waits > 4000
    if c.EndOfInfectedList == 1 then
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
        const auto lib = qvtest::BinDir().parent_path() / "lib" / "QVCommander.so";
        const qvtest::Outcome r = qvtest::RunProgram("qvregsvr", {lib.string()}, dev.Root());
        ASSERT_EQ(r.status, 0) << r.err;
        dev.InstallProgram("QVFileScanner.exe", "\\Storage\\Suite\\QVFileScanner.exe");
        fs::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                      dev.Host("\\Storage\\Suite\\QVVirusDB.dat"));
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
        const auto script = dev.Root() / "scan.lua";
        std::ofstream(script) << kScript;
        const auto result = dev.Root() / "result.txt";
        const qvtest::Outcome r = qvtest::RunProgram(
            "pvbload", {script.string(), result.string(), std::to_string(port)}, dev.Root());
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> values;
        std::ifstream in(result);
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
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
        [&] { return !qv::objects::Event::Open(qv::text::Format("QVFS_%d", port)).Valid(); },
        20000));
}

}  // namespace
