// The quarantine end to end: a Lua script run by pvbload scans a temporary device with Commander,
// moves each infected file into the quarantine folder, records it with QVUtilPkg, lists the
// quarantine, restores one file, deletes another and picks a folder. The test reads the script's
// report and checks the files and the database on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "platform/text.h"
#include "quarantine_record.h"
#include "qvtest/device.h"
#include "script_connect.h"

namespace {

namespace fs = std::filesystem;
namespace qdb = qv::commander::qdb;

// The three infected files below carry this text with different trailing bytes (none, a newline,
// two blanks), and the scan must still report all three; the record pattern further down expects
// the virus name EICAR-Test-File for each.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The script hands back its results as put(name, value) pairs, which Run returns as a map. It
// moves each infected file into the quarantine folder itself before AddRecordToQDB records it, and
// both loops stop at 100 so they end even if a list never reports its end.
const std::string kScript = std::string(qvtest::kScriptPrelude) +
                            R"(local fsroot = os.getenv("QV_DEVICE") .. "/fs"
local function host(p) return fsroot .. (p:gsub("\\", "/")) end

local c = CreateObject("QVCommander.Commander")
c.InstallPath = "\\Suite"
c.QuarantinePath = "\\Suite\\_quarantine_"
c.CommPort = tonumber(arg[2])
)" + kLuaConnect + R"(c:ScanFileOrPath("\\", "*.*", 1)
scanEnded(3000)
local infected = {}
while #infected < 100 do
  if nextInfected() then break end
  infected[#infected + 1] = {c.InfectedFilePath, c.InfectedFileName, c.InfectedFileVirusName}
end
c:Disconnect()
c:StopProcess()
put("infected", #infected)

local u = CreateObject("QVCommander.QVUtilPkg")
u.InstallPath = "\\Suite"
u.QuarantinePath = "\\Suite\\_quarantine_"
for _, f in ipairs(infected) do
  local full = (f[1] == "\\" and "" or f[1]) .. "\\" .. f[2]
  assert(os.rename(host(full), host(u.QuarantinePath .. "\\" .. f[2])))
  u:AddRecordToQDB(full, f[3])
end

local function list(tag)
  local n = 0
  u:GetAllFilesIDFromQDB(0)
  while u.QRTN_FileID ~= -1 and n < 100 do
    local id = u.QRTN_FileID
    u:GetRecordFromQDB(id)
    put(tag .. "." .. id, u.QRTN_OriginalLocation .. "|" .. u.QRTN_OriginalName .. "|" ..
        u.QRTN_QuarantineName .. "|" .. u.QRTN_VirusName .. "|" .. u.QRTN_DateTime)
    u:GetAllFilesIDFromQDB(id)
    n = n + 1
  end
  put(tag .. ".count", n)
end
list("listed")
put("restored", u:RestoreFileFromQDB(1))
u:DeleteFileFromQDB(2)
list("after")
put("folder", u:SelectFolder(0))
out:close()
)";

class QuarantineScript : public ::testing::Test {
protected:
    void SetUp() override {
        // Returning after a fatal failure keeps SetUp from writing files onto a device where the
        // service could not be installed.
        InstallService(dev, "\\Suite");
        if (HasFatalFailure()) return;
        fs::create_directories(dev.Host("\\Suite\\_quarantine_"));
        dev.WriteFile("\\Data\\a.com", kEicar);
        dev.WriteFile("\\Data\\Sub\\b.com", kEicar + "\n");
        dev.WriteFile("\\c.com", kEicar + "  ");
        dev.WriteFile("\\Data\\clean.txt", "nothing here");
        // The folder that the script's closing SelectFolder(0) call is expected to return, checked
        // as the "folder" value.
        setenv("QV_UI_ANSWERS", "\\Data\\Sub", 1);
    }

    std::map<std::string, std::string> Run() {
        // The free port reaches the script as arg[2], which becomes the Commander's CommPort.
        return qvtest::RunScript(dev, "quarantine.lua", kScript,
                                 {std::to_string(qvtest::FreePort())});
    }

    qvtest::TempDevice dev;
};

TEST_F(QuarantineScript, ScanQuarantineListRestoreDelete) {
    auto v = Run();
    ASSERT_EQ(v["infected"], "3");
    ASSERT_EQ(v["listed.count"], "3");
    // Identifiers follow the order of the infected list; find which file each one holds.
    const std::regex record(
        R"((.*)\|(.*)\|(\d{8}\.qvq)\|EICAR-Test-File\|(\d\d/\d\d/\d{4}  \d\d:\d\d:\d\d))");
    // Each identifier's original full path is rebuilt the way the script builds it, so a root
    // location "\" gives "\c.com" rather than a doubled separator.
    std::map<int, std::string> original;
    for (int id = 1; id <= 3; ++id) {
        std::smatch m;
        const std::string line = v["listed." + std::to_string(id)];
        // The captures are location, name, quarantine name and date-time; the name must follow the
        // eight-digit .qvq form, as in 00000003.qvq.
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        EXPECT_EQ(m[3], qv::text::Utf16ToUtf8(qdb::QuarantineFileName(id)));
        original[id] = (m[1] == "\\" ? "" : m[1].str()) + "\\" + m[2].str();
    }
    // Which identifier holds which file depends on the scan's order, so the paths are compared as
    // a set.
    EXPECT_EQ((std::set<std::string>{original[1], original[2], original[3]}),
              (std::set<std::string>{"\\Data\\a.com", "\\Data\\Sub\\b.com", "\\c.com"}));

    // Record 1 went back where it came from; record 2 and its file are gone; record 3 stays.
    EXPECT_EQ(v["restored"], "1");
    // Once record 1 is restored and record 2 deleted, only record 3 is listed, unchanged from the
    // first listing.
    EXPECT_EQ(v["after.count"], "1");
    EXPECT_EQ(v["after.3"], v["listed.3"]);
    EXPECT_TRUE(fs::exists(dev.Host(original[1])));
    // The deleted record's file is gone for good, and record 3's file is still quarantined, so
    // neither original path exists.
    EXPECT_FALSE(fs::exists(dev.Host(original[2])));
    EXPECT_FALSE(fs::exists(dev.Host(original[3])));
    std::vector<std::string> folder;
    for (const auto& e : fs::directory_iterator(dev.Host("\\Suite\\_quarantine_")))
        folder.push_back(e.path().filename().string());
    // The restore and the delete each took a file out of the folder, leaving exactly one
    // quarantine file.
    EXPECT_EQ(folder, std::vector<std::string>{"00000003.qvq"});
    EXPECT_FALSE(fs::exists(dev.Host("\\Suite\\QVQrtnDB.tmp")));

    const std::string db = dev.ReadFile("\\Suite\\QVQrtnDB.dat");
    // A 4-byte count followed by one 1228-byte record: 4 + 1228 = 1232 bytes for the single record
    // left.
    ASSERT_EQ(db.size(), 4u + 1228u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(db.data());
    EXPECT_EQ(qdb::DecodeCount(bytes), 1);
    const qdb::QuarantineRecord r = qdb::DecodeRecord(bytes + 4);
    EXPECT_EQ(r.fileId, 3);
    EXPECT_EQ(r.quarantineName, u"00000003.qvq");
    // The path the record would restore to must be where the third file was found.
    EXPECT_EQ(qv::text::Utf16ToUtf8(qdb::RestoreTarget(r)), original[3]);

    EXPECT_EQ(v["folder"], "\\Data\\Sub");
}

}  // namespace
