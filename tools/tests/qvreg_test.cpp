// Runs the built qvreg on temporary devices and checks what it printed and stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

using namespace qv::registry;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A missing file gives an empty string.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class QvregTest : public ::testing::Test {
protected:
    using Bytes = std::vector<uint8_t>;

    // qvreg with these arguments, its output and errors caught in files of the device folder.
    qvtest::Outcome Qvreg(std::vector<std::string> args) {
        // The device folder is the root, so `qvreg` reads and writes the same registry as the
        // library calls in these tests.
        return qvtest::RunProgram("qvreg", args, dev.Root());
    }

    // Runs and expects success with nothing on standard error.
    std::string Ok(std::vector<std::string> args) {
        const qvtest::Outcome r = Qvreg(std::move(args));
        // The error text is streamed with the status check, so a failure shows why.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // Reads a value straight through the library, not through `qvreg`. `size` starts as the
    // buffer's 4096 bytes and is trimmed to the stored length the query reports. Failures are
    // recorded but not fatal, and `type` receives the stored type code.
    Bytes Stored(Hive hive, std::u16string_view key, std::u16string_view name, uint32_t* type) {
        Key k;
        EXPECT_TRUE(OpenKey(Key::Root(hive), key, k).ok());
        uint32_t size = 4096;
        Bytes data(size);
        EXPECT_TRUE(QueryValue(k, name, type, data.data(), &size).ok());
        data.resize(size);
        return data;
    }

    qvtest::TempDevice dev;
};

}  // namespace

// Each case overwrites the same value. "0x01020304" is stored little-endian as 04 03 02 01 and
// read back in decimal as 1·16777216 + 2·65536 + 3·256 + 4 = 16909060. Hex may be split by spaces
// or across arguments. An empty multi_sz is two zero bytes that print nothing.
TEST_F(QvregTest, SetStoresEachTypeInItsByteFormAndGetPrintsIt) {
    struct Case {
        std::vector<std::string> data;
        const char* type;
        uint32_t regType;
        std::vector<uint8_t> bytes;
        const char* printed;
    } cases[] = {
        {{"\\Program Files\\QV"},
         "sz",
         REG_SZ,
         StringData(u"\\Program Files\\QV"),
         "\\Program Files\\QV\n"},
        {{"4294967295"}, "dword", REG_DWORD, {0xff, 0xff, 0xff, 0xff}, "4294967295\n"},
        {{"0x01020304"}, "dword", REG_DWORD, {4, 3, 2, 1}, "16909060\n"},
        {{"0aFF10"}, "binary", REG_BINARY, {0x0a, 0xff, 0x10}, "0aff10\n"},
        {{"0a ff", "10"}, "binary", REG_BINARY, {0x0a, 0xff, 0x10}, "0aff10\n"},
        {{}, "binary", REG_BINARY, {}, "\n"},
        {{"one", "two words"},
         "multi_sz",
         REG_MULTI_SZ,
         *MultiStringData({u"one", u"two words"}),
         "one\ntwo words\n"},
        {{}, "multi_sz", REG_MULTI_SZ, {0, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::string(c.printed));
        std::vector<std::string> args = {"set", "HKCU\\Software\\Quorvantis Corp.\\Test", "Value",
                                         c.type};
        args.insert(args.end(), c.data.begin(), c.data.end());
        Ok(args);
        uint32_t type = 0;
        EXPECT_EQ(Stored(Hive::CurrentUser, u"Software\\Quorvantis Corp.\\Test", u"Value", &type),
                  c.bytes);
        EXPECT_EQ(type, c.regType);
        // The root's long name, a lowercase key and an uppercase value name still find the value,
        // so `get` matches names without regard to case.
        EXPECT_EQ(Ok({"get", "HKEY_CURRENT_USER\\software\\quorvantis corp.\\test", "VALUE"}),
                  c.printed);
    }
}

TEST_F(QvregTest, RootsDefaultValueAndWhatOthersWrote) {
    Ok({"set", "HKLM\\System\\Platform", "Pacing", "dword", "0"});
    EXPECT_EQ(GetDword(Hive::LocalMachine, u"System\\Platform", u"Pacing"), 0u);
    // "@" names the default value, stored under the empty name that the library query below uses.
    // A null type and data only ask whether it exists and its size.
    Ok({"set", "hkcr\\QVCommander.Commander", "@", "sz", "Commander Class"});
    Key k;
    ASSERT_TRUE(OpenKey(Key::Root(Hive::ClassesRoot), u"QVCommander.Commander", k).ok());
    uint32_t size = 0;
    EXPECT_TRUE(QueryValue(k, u"", nullptr, nullptr, &size).ok());
    EXPECT_EQ(Ok({"get", "HKEY_CLASSES_ROOT\\QVCommander.Commander", "@"}), "Commander Class\n");

    ASSERT_TRUE(
        SetString(Hive::CurrentUser, u"Software\\X", u"InstallDir", u"\\Storage Card\\QV").ok());
    EXPECT_EQ(Ok({"get", "HKCU\\Software\\X", "installdir"}), "\\Storage Card\\QV\n");
    const std::vector<uint8_t> other = {1, 2};
    // A value written by the library with a type code no case here sets is printed by `get` as the
    // hex of its bytes.
    ASSERT_TRUE(SetValue(k, u"Odd", 2, other.data(), 2).ok());
    EXPECT_EQ(Ok({"get", "HKCR\\QVCommander.Commander", "Odd"}), "0102\n");
}

// Subkeys print first, each ending in a backslash. "apps" before "Updates" is not their creation
// order and not plain byte order, but fits an order that ignores case. Values keep the order they
// were set in, and multi_sz parts are tab-separated.
TEST_F(QvregTest, ListShowsSubKeysThenValuesInTheirOrder) {
    Ok({"set", "HKCU\\Software\\Q\\Updates", "UpdateExec", "sz", "upd.exe"});
    Ok({"set", "HKCU\\Software\\Q\\apps", "x", "dword", "1"});
    Ok({"set", "HKCU\\Software\\Q", "Version", "dword", "27"});
    Ok({"set", "HKCU\\Software\\Q", "@", "sz", "default"});
    Ok({"set", "HKCU\\Software\\Q", "Blob", "binary", "0a0b"});
    Ok({"set", "HKCU\\Software\\Q", "Multi", "multi_sz", "a", "b"});
    EXPECT_EQ(Ok({"list", "HKCU\\Software\\Q"}),
              "apps\\\nUpdates\\\n"
              "Version\tdword\t27\n@\tsz\tdefault\nBlob\tbinary\t0a0b\nMulti\tmulti_sz\ta\tb\n");
    EXPECT_EQ(Ok({"list", "HKCU"}), "Software\\\n");
}

TEST_F(QvregTest, DeleteRemovesAValueOrAWholeKey) {
    Ok({"set", "HKCU\\Software\\Q\\Sub", "v", "dword", "1"});
    Ok({"set", "HKCU\\Software\\Q", "a", "dword", "1"});
    Ok({"set", "HKCU\\Software\\Q", "b", "dword", "2"});
    // Deleting "A" removes "a", and deleting "q" removes Q with its subkey Sub: names match
    // without regard to case. The parent key Software stays.
    Ok({"delete", "HKCU\\Software\\Q", "A"});
    EXPECT_EQ(Ok({"list", "HKCU\\Software\\Q"}), "Sub\\\nb\tdword\t2\n");
    Ok({"delete", "HKCU\\Software\\q"});
    Key k;
    EXPECT_EQ(OpenKey(Key::Root(Hive::CurrentUser), u"Software\\Q", k).kind(),
              qv::Status::Kind::kNotFound);
    EXPECT_TRUE(OpenKey(Key::Root(Hive::CurrentUser), u"Software", k).ok());
}

// Usage mistakes exit 2, and keys or values that are missing exit 1. 4294967296 is 2^32, one past
// the dword range, and "abc" has an odd number of digits.
TEST_F(QvregTest, MistakesGiveOneLineAndANonZeroExit) {
    Ok({"set", "HKCU\\Software\\Q", "v", "dword", "1"});
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } cases[] = {
        {{}, 2, "usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"get", "HKCU\\Software\\Nope", "v"}, 1, "key not found: HKCU\\Software\\Nope"},
        {{"get", "HKCU\\Software\\Q", "w"}, 1, "value not found: 'w'"},
        {{"get", "HKXX\\Software", "v"}, 2, "unknown root key"},
        {{"get", "HKCU\\Software\\Q"}, 2, "get needs KEY NAME"},
        {{"set", "HKCU\\Software\\Q", "v", "qword", "1"}, 2, "unknown type 'qword'"},
        {{"set", "HKCU\\Software\\Q", "v", "binary", "0g"}, 2, "bad hex data '0g'"},
        {{"set", "HKCU\\Software\\Q", "v", "binary", "abc"}, 2, "bad hex data 'abc'"},
        {{"set", "HKCU\\Software\\Q", "v", "dword", "4294967296"}, 2, "bad dword"},
        {{"set", "HKCU\\Software\\Q", "v", "dword", "-1"}, 2, "bad dword"},
        {{"set", "HKCU\\Software\\Q", "v", "dword", "12x"}, 2, "bad dword"},
        {{"set", "HKCU\\Software\\Q", "v", "sz"}, 2, "exactly one"},
        {{"set", "HKCU\\Software\\Q", "v", "multi_sz", "a", ""}, 2, "cannot be empty"},
        {{"set", "HKCU\\Software\\Q", "v", "sz", "two\nlines", "extra"}, 2, "exactly one"},
        {{"delete", "HKCU\\Software\\Q", "w"}, 1, "value not found"},
        {{"delete", "HKCU\\Software\\Nope"}, 1, "key not found"},
        {{"delete", "HKCU"}, 2, "root key cannot be deleted"},
        {{"list", "HKCU\\Software\\Nope"}, 1, "key not found"},
    };
    for (const auto& c : cases) {
        const qvtest::Outcome r = Qvreg(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(r.status, c.exit);
        // Every error is exactly one line starting "qvreg: ", and standard output stays empty.
        EXPECT_EQ(r.err.rfind("qvreg: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The final read shows no failed command changed "v".
    EXPECT_EQ(Ok({"get", "HKCU\\Software\\Q", "v"}), "1\n");  // nothing was changed by a mistake
}

TEST_F(QvregTest, ARegistryFileThatIsNoDatabaseIsReportedNotTouched) {
    const std::string junk(2048, 'j');
    // 2048 bytes of 'j' stand where the database file is expected.
    std::ofstream(dev.Root() / "registry.db") << junk;
    for (std::vector<std::string> args : {std::vector<std::string>{"get", "HKCU\\Software", "v"},
                                          {"set", "HKCU\\Software", "v", "dword", "1"},
                                          {"list", "HKLM"}}) {
        const qvtest::Outcome r = Qvreg(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("not a database"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find((dev.Root() / "registry.db").string()), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Even after the `set`, the file holds the same bytes as before.
    EXPECT_EQ(Slurp(dev.Root() / "registry.db"), junk);
}

TEST_F(QvregTest, HelpGoesToStandardOutput) {
    // `Ok` also requires exit 0 and an empty standard error, so help is not treated as an error.
    const std::string help = Ok({"--help"});
    EXPECT_NE(help.find("qvreg set KEY NAME TYPE DATA"), std::string::npos);
}
