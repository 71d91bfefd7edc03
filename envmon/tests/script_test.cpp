// QVConfig as the user-interface script meets it: the library registered with qvregsvr, the object
// created by its programmatic identifier in pvbload, members called by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
using qv::text::Utf16ToUtf8;

// The script reads all four paths once before Initialize (the test expects "|||", so each must be
// empty). It then reads each path and the startup flag after Initialize, under the keys that Run
// returns in its map.
const std::string kScript =
    std::string(qvtest::kScriptPrelude) + R"(local c = CreateObject("QVEnvMon.QVConfig")
put("before", c.InstallPath .. "|" .. c.ImagesPath .. "|" .. c.QuarantinePath .. "|" ..
    c.OnLineUpdatePath)
c:Initialize()
put("install", c.InstallPath)
put("images", c.ImagesPath)
put("quarantine", c.QuarantinePath)
put("updates", c.OnLineUpdatePath)
put("normal", c.IsNormalStartUp)
out:close()
)";

// With the default empty name this reads the key's own default value under the classes root. A
// missing value becomes "(none)", so a failed lookup shows up as a readable mismatch instead of an
// empty optional.
std::string Value(const std::u16string& key, const std::u16string& name = u"") {
    return Utf16ToUtf8(
        qv::registry::GetString(qv::registry::Hive::ClassesRoot, key, name).value_or(u"(none)"));
}

class ConfigScript : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts on a fresh temporary device with the library registered; a nonzero
        // status stops the test and prints the tool's error text.
        const qvtest::Outcome r = qvtest::RegisterLibrary(dev, "QVEnvMon.so");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::map<std::string, std::string> Run() {
        return qvtest::RunScript(dev, "config.lua", kScript);
    }
    qvtest::TempDevice dev;
};

TEST_F(ConfigScript, RegisteredUnderItsIdentifiers) {
    EXPECT_EQ(Value(u"QVEnvMon.QVConfig.1"), "QVConfig Class");
    EXPECT_EQ(Value(u"QVEnvMon.QVConfig"), "QVConfig Class");
    EXPECT_EQ(Value(u"QVEnvMon.QVConfig\\CurVer"), "QVEnvMon.QVConfig.1");
    // The class and type library identifiers are read from the registry, not fixed here. The test
    // follows the chain from the ProgID to its CLSID, back to both ProgIDs, then to the TypeLib
    // entry under version 1.0.
    const std::string clsid = Value(u"QVEnvMon.QVConfig.1\\CLSID");
    const std::u16string key = u"CLSID\\" + qv::text::Utf8ToUtf16(clsid);
    EXPECT_EQ(Value(key), "QVConfig Class");
    EXPECT_EQ(Value(key + u"\\ProgID"), "QVEnvMon.QVConfig.1");
    EXPECT_EQ(Value(key + u"\\VersionIndependentProgID"), "QVEnvMon.QVConfig");
    const std::string libid = Value(key + u"\\TypeLib");
    EXPECT_EQ(Value(u"TypeLib\\" + qv::text::Utf8ToUtf16(libid) + u"\\1.0"),
              "QVEnvMon 1.0 Type Library");
}

TEST_F(ConfigScript, TheScriptReadsThePathsAfterInitialize) {
    // Only the install directory is set, and it is made on the host at 68. The three other paths
    // are expected to be it plus a suffix, e.g. "\Storage Card\QV" + "\_qvpics_".
    EXPECT_TRUE(qv::registry::SetString(qv::registry::Hive::CurrentUser,
                                        u"Software\\Quorvantis Corp.\\Mobile Antivirus",
                                        u"InstallDir", u"\\Storage Card\\QV")
                    .ok());
    fs::create_directories(dev.Host("\\Storage Card\\QV"));
    auto v = Run();
    EXPECT_EQ(v["before"], "|||");
    EXPECT_EQ(v["install"], "\\Storage Card\\QV");
    EXPECT_EQ(v["images"], "\\Storage Card\\QV\\_qvpics_");
    EXPECT_EQ(v["quarantine"], "\\Storage Card\\QV\\_quarantine_");
    EXPECT_EQ(v["updates"], "\\Storage Card\\QV\\_updates_");
    EXPECT_EQ(v["normal"], "0");
    // Initialize is also expected to place the logo bitmap inside the images folder it reports.
    EXPECT_TRUE(fs::is_regular_file(dev.Host("\\Storage Card\\QV\\_qvpics_\\qv_logo.bmp")));
}

}  // namespace
