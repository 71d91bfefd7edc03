// qvregsvr registering and unregistering the tests' library in a temporary device's registry,
// read back key by key.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "automation/com.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "testlib_path.h"

using namespace qv::registry;
using qv::text::Utf16ToUtf8;
using qv::text::Utf8ToUtf16;

namespace {

// The type library identifier expected under each class key, each interface key and the TypeLib
// key.
constexpr char16_t kLibId[] = u"{1ACF1CBE-CD8E-4916-BBC8-31D2B25A8A6C}";

// One row for each class the library registers: its short name, its class and interface
// identifiers, and its interface name. The expected keys are built from these.
struct ClassKeys {
    const char16_t* name;
    const char16_t* clsid;
    const char16_t* iid;
    const char16_t* iface;
};
const ClassKeys kClasses[] = {
    {u"Sample", u"{BC7D55F8-480F-41F5-96E9-8A7638A2D34E}",
     u"{3EBCECCF-D29A-4166-A8AB-BDACCD96BB5A}", u"ISample"},
    {u"Items", u"{3183360B-5E37-4741-8D51-C4A9B7635D43}", u"{DC1DA156-D3CE-4F9B-B4C3-B656282AF141}",
     u"IItems"},
    {u"Entry", u"{8F191DD2-86A3-4D25-9BD9-442FBEB834D6}", u"{E5758895-424B-496D-9B4E-039E1DB41546}",
     u"IEntry"},
};

// Reads a string value under the temporary device's classes root. The default name reads the key's
// default value.
std::optional<std::u16string> Value(const std::u16string& key, const std::u16string& name = u"") {
    return GetString(Hive::ClassesRoot, key, name);
}

// Existence is tested by opening the key, and any failure to open counts as absent.
bool Exists(const std::u16string& key) {
    Key k;
    return OpenKey(Key::Root(Hive::ClassesRoot), key, k).ok();
}

// Enumerates subkey names by increasing index until EnumKey fails, which also covers an empty or
// absent key. Collecting them in a set makes the enumeration order irrelevant.
std::set<std::u16string> SubKeys(const std::u16string& key) {
    std::set<std::u16string> names;
    Key k;
    if (!OpenKey(Key::Root(Hive::ClassesRoot), key, k).ok()) return names;
    std::u16string name;
    for (uint32_t i = 0; EnumKey(k, i, name).ok(); ++i) names.insert(name);
    return names;
}

// Counts values the same way, passing null for the outputs it does not need.
size_t ValueCount(const std::u16string& key) {
    Key k;
    if (!OpenKey(Key::Root(Hive::ClassesRoot), key, k).ok()) return 0;
    std::u16string name;
    size_t n = 0;
    while (EnumValue(k, static_cast<uint32_t>(n), name, nullptr, nullptr).ok()) ++n;
    return n;
}

// Each test runs qvregsvr as a separate process against a fresh device's root, so registrations do
// not carry over between tests. library is made absolute and normalised because the expected
// InprocServer32 and HELPDIR values are compared with it character for character.
class Registration : public ::testing::Test {
protected:
    qvtest::Outcome Qvregsvr(std::vector<std::string> args) {
        return qvtest::RunProgram("qvregsvr", args, dev.Root());
    }
    // With its write-ahead log, whose pages would otherwise still be read as the registry's.
    void RemoveRegistryFile() const {
        for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
            std::filesystem::remove(dev.Root() / name);
    }
    qvtest::TempDevice dev;
    const std::string library =
        std::filesystem::absolute(qvautotest::LibraryPath()).lexically_normal().string();
    const std::u16string module = Utf8ToUtf16(library);
};

}  // namespace

// For each class, the version-dependent identifier (the name plus .1) and the independent one both
// carry the description and the CLSID, and CurVer under the independent one names the dependent
// one. The class key links back to both, to the server and to the type library. Subkey sets are
// compared exactly, so any extra key fails, and Programmable must be an empty marker.
TEST_F(Registration, WritesEveryKeyOfEveryClassAndTheTypeLibrary) {
    const qvtest::Outcome r = Qvregsvr({library});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DllRegisterServer in " + library + " succeeded.\n");

    for (const ClassKeys& c : kClasses) {
        const std::u16string independent = std::u16string(u"QVAutoTest.") + c.name;
        const std::u16string progId = independent + u".1";
        const std::u16string description = std::u16string(c.name) + u" Class";
        const std::u16string clsidKey = std::u16string(u"CLSID\\") + c.clsid;
        const struct {
            std::u16string key;
            std::u16string name;
            std::u16string value;
        } expected[] = {
            {progId, u"", description},
            {progId + u"\\CLSID", u"", c.clsid},
            {independent, u"", description},
            {independent + u"\\CLSID", u"", c.clsid},
            {independent + u"\\CurVer", u"", progId},
            {clsidKey, u"", description},
            {clsidKey + u"\\ProgID", u"", progId},
            {clsidKey + u"\\VersionIndependentProgID", u"", independent},
            {clsidKey + u"\\InprocServer32", u"", module},
            {clsidKey + u"\\TypeLib", u"", kLibId},
            {std::u16string(u"Interface\\") + c.iid, u"", std::u16string(c.iface) + u" Interface"},
            {std::u16string(u"Interface\\") + c.iid + u"\\TypeLib", u"", kLibId},
            {std::u16string(u"Interface\\") + c.iid + u"\\TypeLib", u"Version", u"1.0"},
        };
        for (const auto& e : expected)
            EXPECT_EQ(Value(e.key, e.name), e.value)
                << Utf16ToUtf8(e.key) << " " << Utf16ToUtf8(e.name);
        EXPECT_EQ(SubKeys(clsidKey),
                  (std::set<std::u16string>{u"InprocServer32", u"ProgID", u"Programmable",
                                            u"TypeLib", u"VersionIndependentProgID"}));
        EXPECT_TRUE(SubKeys(clsidKey + u"\\Programmable").empty());
        EXPECT_EQ(ValueCount(clsidKey + u"\\Programmable"), 0u);
        EXPECT_EQ(SubKeys(progId), std::set<std::u16string>{u"CLSID"});
        EXPECT_EQ(SubKeys(independent), (std::set<std::u16string>{u"CLSID", u"CurVer"}));
    }
    // The type library's version key holds its name, its path under locale 0 and win32, flags of
    // 0, and the library's directory as HELPDIR.
    const std::u16string version = std::u16string(u"TypeLib\\") + kLibId + u"\\1.0";
    EXPECT_EQ(Value(version), u"QVAutoTest 1.0 Type Library");
    EXPECT_EQ(Value(version + u"\\0\\win32"), module);
    EXPECT_EQ(Value(version + u"\\FLAGS"), u"0");
    EXPECT_EQ(Value(version + u"\\HELPDIR"),
              Utf8ToUtf16(std::filesystem::path(library).parent_path().string()));
}

// A LocalServer32 subkey and a value under Programmable are placed in the class key before
// registration, and both are gone afterwards. This shows that registration replaces the class key
// rather than adding to it.
TEST_F(Registration, TheClassKeyIsReplacedWhole) {
    const std::u16string clsidKey = std::u16string(u"CLSID\\") + kClasses[0].clsid;
    ASSERT_TRUE(
        SetString(Hive::ClassesRoot, clsidKey + u"\\LocalServer32", u"", u"\\old.exe").ok());
    ASSERT_TRUE(SetString(Hive::ClassesRoot, clsidKey + u"\\Programmable", u"stale", u"x").ok());
    ASSERT_EQ(Qvregsvr({library}).status, 0);
    ASSERT_EQ(Qvregsvr({library}).status, 0);  // registering again is harmless
    EXPECT_FALSE(Exists(clsidKey + u"\\LocalServer32"));
    EXPECT_EQ(ValueCount(clsidKey + u"\\Programmable"), 0u);
    EXPECT_EQ(Value(clsidKey + u"\\InprocServer32"), module);
}

// The foreign class is registered first, and after registration QVAutoTest.Entry is pointed at it.
// Unregistration removes QVAutoTest.Entry.1, but it leaves QVAutoTest.Entry because that
// identifier now names another class; the independent identifiers of the other two classes are
// removed.
TEST_F(Registration, UnregistrationRemovesWhatRegistrationCreatedAndNoMore) {
    // Another library's class and a name that now belongs to another class stay.
    const std::u16string foreign = u"{00000000-1111-2222-3333-444444444444}";
    ASSERT_TRUE(
        SetString(Hive::ClassesRoot, u"CLSID\\" + foreign + u"\\InprocServer32", u"", u"/other.so")
            .ok());
    ASSERT_EQ(Qvregsvr({library}).status, 0);
    ASSERT_TRUE(SetString(Hive::ClassesRoot, u"QVAutoTest.Entry\\CLSID", u"", foreign).ok());

    const qvtest::Outcome r = Qvregsvr({"-u", library});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DllUnregisterServer in " + library + " succeeded.\n");
    for (const ClassKeys& c : kClasses) {
        const std::u16string independent = std::u16string(u"QVAutoTest.") + c.name;
        EXPECT_FALSE(Exists(independent + u".1")) << Utf16ToUtf8(c.name);
        EXPECT_EQ(Exists(independent), independent == u"QVAutoTest.Entry") << Utf16ToUtf8(c.name);
        EXPECT_FALSE(Exists(std::u16string(u"CLSID\\") + c.clsid)) << Utf16ToUtf8(c.name);
        EXPECT_FALSE(Exists(std::u16string(u"Interface\\") + c.iid)) << Utf16ToUtf8(c.name);
    }
    EXPECT_FALSE(Exists(std::u16string(u"TypeLib\\") + kLibId));
    // The shared CLSID root remains; only this library's class keys go.
    EXPECT_TRUE(Exists(u"CLSID"));
    EXPECT_EQ(Value(u"CLSID\\" + foreign + u"\\InprocServer32"), u"/other.so");

    EXPECT_EQ(Qvregsvr({"-u", library}).status, 0);  // nothing left to remove is no failure
}

// Exit status 2 marks a usage error: no library, only -u, an unknown option, or two libraries.
// Status 3 marks a library that cannot be found or loaded, and a file that exists but is not a
// library gives the load message.
TEST_F(Registration, BadCallsAreRefused) {
    const std::string bogus = (dev.Root() / "QVBogus.so").string();
    std::ofstream(bogus) << "not a library\n";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* error;
    } cases[] = {
        {{}, 2, "usage: qvregsvr [-u] LIBRARY"},
        {{"-u"}, 2, "usage: qvregsvr [-u] LIBRARY"},
        {{"-x", library}, 2, "usage: qvregsvr [-u] LIBRARY"},
        {{library, library}, 2, "usage: qvregsvr [-u] LIBRARY"},
        {{"/nonexistent/QVNothing.so"}, 3, "no such library"},
        {{bogus}, 3, "cannot load"},
    };
    for (const auto& c : cases) {
        const qvtest::Outcome r = Qvregsvr(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

// Each way a registry call fails keeps the number the handheld's registry answers, and a failed
// registration reports it folded into its status.
TEST_F(Registration, RegistryFailuresKeepTheHandheldsNumbers) {
    const Key root = Key::Root(Hive::CurrentUser);
    // This sets up the failing situations: Made holds a DWORD value, and Gone is created and then
    // deleted while its handle is still open.
    ASSERT_TRUE(SetDword(Hive::CurrentUser, u"Made", u"Four", 4).ok());
    Key made, gone, k;
    ASSERT_TRUE(OpenKey(root, u"Made", made).ok());
    ASSERT_TRUE(CreateKey(root, u"Gone", gone).ok());
    ASSERT_TRUE(DeleteKey(root, u"Gone").ok());
    std::u16string name;
    uint8_t byte = 0;
    // A size of one byte is smaller than the DWORD, which triggers the short-buffer case.
    uint32_t size = 1;
    // The lambdas run in table order. The last two replace the registry file, so they must stay
    // last, and the registry they leave broken is the one the qvregsvr run below meets.
    const struct {
        const char* what;
        std::function<qv::Status()> call;
        long number;
    } cases[] = {
        {"success", [&] { return OpenKey(root, u"Made", k); }, 0},
        {"no such key", [&] { return OpenKey(root, u"Absent", k); }, 2},
        {"no such value", [&] { return DeleteValue(made, u"Absent"); }, 2},
        {"a hive's root", [&] { return DeleteKey(root, u""); }, 5},
        {"not an open key", [&] { return OpenKey(Key(), u"Made", k); }, 6},
        {"a bad key name", [&] { return OpenKey(root, std::u16string(256, u'k'), k); }, 87},
        {"a short buffer", [&] { return QueryValue(made, u"Four", nullptr, &byte, &size); }, 234},
        {"past the end", [&] { return EnumKey(made, 0, name); }, 259},
        {"a deleted key", [&] { return SetValue(gone, u"x", REG_NONE, nullptr, 0); }, 1018},
        {"not a database",
         [&] {
             // The file is filled with bytes that are not a database.
             RemoveRegistryFile();
             std::ofstream(dev.Root() / "registry.db") << std::string(4096, 'x');
             return OpenKey(root, u"Made", k);
         },
         1009},
        {"a file that cannot be opened",
         [&] {
             // A directory in the file's place cannot be opened as a file.
             RemoveRegistryFile();
             std::filesystem::create_directory(dev.Root() / "registry.db");
             return OpenKey(root, u"Made", k);
         },
         1016},
    };
    for (const auto& c : cases) {
        const qv::Status s = c.call();
        // Win32FromRegistryStatus maps each status back to the number the case names.
        EXPECT_EQ(qv::com::Win32FromRegistryStatus(s), c.number) << c.what << ": " << s.ToString();
    }
    // The last case left a directory where the registry file should be, so qvregsvr cannot
    // register and exits with status 5.
    const qvtest::Outcome r = Qvregsvr({library});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("0x800703F8"), std::string::npos) << r.err;  // 1016, folded
}
