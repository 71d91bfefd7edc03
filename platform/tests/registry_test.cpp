/*
 * Exercises the device registry through its public calls: key and value names, hive roots, typed
 * byte forms, query buffers, enumeration order, deletion, stale handles, damaged files, per-device
 * files, and threads and processes writing at once. The helpers Create, Set, Get, SubKeys and
 * ValueNames wrap the Status-returning calls so each test reads as plain steps while still failing
 * on an unexpected status. Each RegistryTest gets a fresh TempDevice, and the registry file is
 * registry.db in that device's root. The final test needs no device and checks only the mapping
 * between hive names and Hive values.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"

using namespace qv::registry;
using Kind = qv::Status::Kind;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Creates the path under the hive's root. A failure is recorded with EXPECT rather than ASSERT
// because gtest's ASSERT needs a void function; the caller then gets the default Key, which the
// API answers with kInvalidHandle.
Key Create(Hive hive, std::u16string_view path, bool* created = nullptr) {
    Key key;
    const qv::Status s = CreateKey(Key::Root(hive), path, key, created);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return key;
}

// ASSERT here returns only from this helper, not from the calling test, so later steps still run
// after a failed Set.
void Set(const Key& key, std::u16string_view name, uint32_t type, const Bytes& data) {
    const qv::Status s = SetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(s.ok()) << s.ToString();
}

// Two reads: the first, with no buffer, learns the size; the second fills a buffer of exactly that
// size. If either read fails, the test fails, and the bytes returned are zeros or empty.
Bytes Get(const Key& key, std::u16string_view name, uint32_t* type = nullptr) {
    uint32_t size = 0;
    EXPECT_TRUE(QueryValue(key, name, nullptr, nullptr, &size).ok());
    Bytes data(size);
    EXPECT_TRUE(QueryValue(key, name, type, data.data(), &size).ok());
    return data;
}

// Every entry by index until the first failure, which must be the end.
std::vector<std::u16string> SubKeys(const Key& key) {
    std::vector<std::u16string> names;
    std::u16string name;
    qv::Status s;
    // The index asked for equals the count collected so far. A non-ok status ends the loop, and
    // the check below turns any error other than kNoMoreItems into a failure instead of a silently
    // short list.
    while ((s = EnumKey(key, static_cast<uint32_t>(names.size()), name)).ok())
        names.push_back(name);
    EXPECT_EQ(s.kind(), Kind::kNoMoreItems);
    return names;
}

// Same loop as SubKeys over values; null type and data pointers ask for names only.
std::vector<std::u16string> ValueNames(const Key& key) {
    std::vector<std::u16string> names;
    std::u16string name;
    qv::Status s;
    while ((s = EnumValue(key, static_cast<uint32_t>(names.size()), name, nullptr, nullptr)).ok())
        names.push_back(name);
    EXPECT_EQ(s.kind(), Kind::kNoMoreItems);
    return names;
}

// Builds UTF-16 bytes low byte first, independently of StringData, so expected forms are not
// produced by the code under test: u"ab" becomes {'a', 0, 'b', 0}.
Bytes U16Bytes(std::u16string_view s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xff));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The registry follows the current device, so each test starts with an empty one.
class RegistryTest : public ::testing::Test {
protected:
    fs::path DbFile() const { return dev.Root() / "registry.db"; }
    qvtest::TempDevice dev;
};

}  // namespace

// The second Create spells the path differently yet reports no creation and gets the same Id.
// Listing the root still gives "Software", the first spelling.
TEST_F(RegistryTest, KeyNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    bool created = false;
    const Key product =
        Create(Hive::CurrentUser, u"Software\\Quorvantis Corp.\\Mobile Antivirus", &created);
    EXPECT_TRUE(created);
    const Key again =
        Create(Hive::CurrentUser, u"SOFTWARE\\quorvantis corp.\\MOBILE ANTIVIRUS", &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(again.Id(), product.Id());

    Key opened;
    ASSERT_TRUE(OpenKey(Key::Root(Hive::CurrentUser),
                        u"software\\QUORVANTIS CORP.\\mobile antivirus", opened)
                    .ok());
    EXPECT_EQ(opened.Id(), product.Id());
    EXPECT_EQ(SubKeys(Key::Root(Hive::CurrentUser)), std::vector<std::u16string>{u"Software"});

    // An application key found by its lowered name, as the install-folder lookup does.
    Create(Hive::LocalMachine, u"SOFTWARE\\Apps\\Quorvantis Mobile AntiVirus");
    EXPECT_TRUE(OpenKey(Key::Root(Hive::LocalMachine),
                        u"SOFTWARE\\Apps\\quorvantis mobile antivirus", opened)
                    .ok());
}

// A key under one hive is not found under another, and another hive's root lists nothing.
TEST_F(RegistryTest, HivesAreSeparate) {
    Create(Hive::CurrentUser, u"Software\\Only");
    Key k;
    EXPECT_EQ(OpenKey(Key::Root(Hive::LocalMachine), u"Software\\Only", k).kind(), Kind::kNotFound);
    EXPECT_EQ(OpenKey(Key::Root(Hive::ClassesRoot), u"Software", k).kind(), Kind::kNotFound);
    EXPECT_TRUE(SubKeys(Key::Root(Hive::LocalMachine)).empty());
}

// Each flag starts as the opposite of the expected answer, so a Create that never writes it fails.
// "\\A\\\\B\\" has leading, doubled and trailing separators yet resolves to the existing A\B; the
// empty path names the root itself, so nothing is new.
TEST_F(RegistryTest, CreateSaysWhetherTheLastLevelIsNew) {
    struct Case {
        const char16_t* path;
        bool created;
    } cases[] = {{u"A\\B", true}, {u"a\\b", false},       {u"A\\B\\C", true},
                 {u"A", false},   {u"\\A\\\\B\\", false}, {u"", false}};
    for (const auto& c : cases) {
        bool created = !c.created;
        Create(Hive::CurrentUser, c.path, &created);
        EXPECT_EQ(created, c.created) << qv::text::Utf16ToUtf8(c.path);
    }
}

// Names of 256 characters or with an embedded NUL are rejected, not looked up.
TEST_F(RegistryTest, OpenFailsOnMissingKeysAndBadNames) {
    Create(Hive::CurrentUser, u"Present");
    struct Case {
        std::u16string path;
        Kind kind;
    } cases[] = {
        {u"Absent", Kind::kNotFound},
        {u"Present\\Absent", Kind::kNotFound},
        {std::u16string(256, u'k'), Kind::kInvalidArgument},
        {std::u16string(u"Pre\0sent", 8), Kind::kInvalidArgument},
    };
    for (const auto& c : cases) {
        // The out key starts as a valid root handle, so the Valid check proves OpenKey clears it
        // on failure.
        Key k = Key::Root(Hive::CurrentUser);
        EXPECT_EQ(OpenKey(Key::Root(Hive::CurrentUser), c.path, k).kind(), c.kind);
        EXPECT_FALSE(k.Valid());
    }
    Key longest;
    // 255 characters is the longest name accepted, one less than the failing case above.
    EXPECT_TRUE(CreateKey(Key::Root(Hive::CurrentUser), std::u16string(255, u'k'), longest).ok());
    Key none;
    // A default Key is no handle: both opening through it and setting a value on it report
    // kInvalidHandle.
    EXPECT_EQ(OpenKey(none, u"Present", none).kind(), Kind::kInvalidHandle);
    EXPECT_EQ(SetValue(none, u"x", REG_DWORD, nullptr, 0).kind(), Kind::kInvalidHandle);
}

// The empty name is a value like any other. Setting "alpha" replaces Alpha's type and data but
// keeps the spelling "Alpha" and its first place.
TEST_F(RegistryTest, ValueNamesIgnoreCaseAndASecondSetKeepsNameAndPlace) {
    const Key k = Create(Hive::CurrentUser, u"Software\\Values");
    Set(k, u"Alpha", REG_DWORD, DwordData(1));
    Set(k, u"Beta", REG_DWORD, DwordData(2));
    Set(k, u"", REG_SZ, StringData(u"default"));
    Set(k, u"alpha", REG_SZ, StringData(u"changed"));

    EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"Alpha", u"Beta", u""}));
    uint32_t type = 0;
    EXPECT_EQ(Get(k, u"ALPHA", &type), StringData(u"changed"));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(Get(k, u"beta"), DwordData(2));

    // A deleted value that is set again comes last; the others keep their order.
    ASSERT_TRUE(DeleteValue(k, u"BETA").ok());
    // The value is gone after the first delete, so the second finds nothing.
    EXPECT_EQ(DeleteValue(k, u"Beta").kind(), Kind::kNotFound);
    Set(k, u"beta", REG_DWORD, DwordData(3));
    EXPECT_EQ(ValueNames(k), (std::vector<std::u16string>{u"Alpha", u"", u"beta"}));
}

// DWORDs are four bytes, least significant first. A shorter input is read the same way: {0xff,
// 0x01} gives 0xff + 0x01 * 256 = 0x1ff. Strings end with one NUL character; reading stops at the
// first NUL, and a trailing odd byte is dropped, so {'a', 0, 'b'} gives "a".
TEST_F(RegistryTest, TypedDataHasThePlatformsByteForms) {
    EXPECT_EQ(DwordData(0x01020304), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(DwordFromData(Bytes{0x04, 0x03, 0x02, 0x01}.data(), 4), 0x01020304u);
    EXPECT_EQ(DwordFromData(Bytes{0xff, 0x01}.data(), 2), 0x1ffu);
    EXPECT_EQ(StringData(u"ab"), (Bytes{'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(StringFromData(Bytes{'a', 0, 'b', 0, 0, 0, 'c', 0}.data(), 8), u"ab");
    EXPECT_EQ(StringFromData(Bytes{'a', 0, 'b'}.data(), 3), u"a");

    // A multi-string is each string with its NUL plus one more NUL; the empty list is just that
    // closing NUL. Empty or NUL-containing elements would end the list early, so they are refused.
    EXPECT_EQ(MultiStringData({u"one", u"tw"}), U16Bytes(std::u16string(u"one\0tw\0\0", 8)));
    EXPECT_EQ(MultiStringData({}), (Bytes{0, 0}));
    EXPECT_EQ(MultiStringData({u"a", u""}), std::nullopt);
    EXPECT_EQ(MultiStringData({std::u16string(u"a\0b", 3)}), std::nullopt);
    // Reading stops at the double NUL, so "junk" is ignored; data without any terminator still
    // yields its last string.
    const Bytes multi = U16Bytes(std::u16string(u"one\0tw\0\0junk\0", 13));
    EXPECT_EQ(MultiStringFromData(multi.data(), multi.size()),
              (std::vector<std::u16string>{u"one", u"tw"}));
    const Bytes unterminated = U16Bytes(u"one");
    EXPECT_EQ(MultiStringFromData(unterminated.data(), unterminated.size()),
              std::vector<std::u16string>{u"one"});
}

TEST_F(RegistryTest, TypedValuesAreStoredInThoseForms) {
    // SetDword and SetString create the key path as needed on a fresh device.
    ASSERT_TRUE(SetDword(Hive::CurrentUser, u"Software\\Typed", u"Number", 0x01020304).ok());
    ASSERT_TRUE(
        SetString(Hive::CurrentUser, u"Software\\Typed", u"Text", u"\\Program Files\\QV").ok());
    Key k;
    ASSERT_TRUE(OpenKey(Key::Root(Hive::CurrentUser), u"Software\\Typed", k).ok());
    uint32_t type = 0;
    EXPECT_EQ(Get(k, u"Number", &type), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(Get(k, u"Text", &type), StringData(u"\\Program Files\\QV"));
    EXPECT_EQ(type, REG_SZ);

    // The typed getters match key and value names without case, like OpenKey and QueryValue.
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"software\\typed", u"number"), 0x01020304u);
    EXPECT_EQ(GetString(Hive::CurrentUser, u"Software\\Typed", u"TEXT"), u"\\Program Files\\QV");
    // Wrong type, wrong size or missing: no answer.
    Set(k, u"Short", REG_DWORD, Bytes{1, 2});
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software\\Typed", u"Short"), std::nullopt);
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software\\Typed", u"Text"), std::nullopt);
    EXPECT_EQ(GetString(Hive::CurrentUser, u"Software\\Typed", u"Number"), std::nullopt);
    EXPECT_EQ(GetString(Hive::CurrentUser, u"Software\\Missing", u"Text"), std::nullopt);

    const Bytes multi = *MultiStringData({u"x", u"yz"});
    Set(k, u"Multi", REG_MULTI_SZ, multi);
    EXPECT_EQ(Get(k, u"Multi", &type), multi);
    EXPECT_EQ(type, REG_MULTI_SZ);
    const Bytes opaque = {9, 8, 7};
    // An unknown type number is stored and returned with its bytes unchanged.
    Set(k, u"Other", 42, opaque);
    EXPECT_EQ(Get(k, u"Other", &type), opaque);
    EXPECT_EQ(type, 42u);
}

// The size argument carries the buffer's capacity in and the value's size out. Too small a buffer
// gives kMoreData with the needed size and copies nothing; a missing value leaves the size as it
// was.
TEST_F(RegistryTest, QueryHonoursTheCallersBufferSize) {
    const Key k = Create(Hive::CurrentUser, u"Buffers");
    const Bytes value = {1, 2, 3, 4, 5, 6};
    Set(k, u"Six", REG_BINARY, value);
    Set(k, u"Empty", REG_BINARY, {});

    struct Case {
        const char16_t* name;
        uint32_t capacity;
        Kind kind;
        uint32_t sizeAfter;
        bool copied;
    } cases[] = {
        {u"Six", 6, Kind::kOk, 6, true},        {u"Six", 64, Kind::kOk, 6, true},
        {u"Six", 5, Kind::kMoreData, 6, false}, {u"Six", 0, Kind::kMoreData, 6, false},
        {u"Empty", 0, Kind::kOk, 0, false},     {u"Missing", 64, Kind::kNotFound, 64, false},
    };
    for (const auto& c : cases) {
        // Filled with 0xcc so any byte written outside the value shows up below.
        Bytes buffer(64, 0xcc);
        uint32_t size = c.capacity;
        uint32_t type = 0;
        EXPECT_EQ(QueryValue(k, c.name, &type, buffer.data(), &size).kind(), c.kind)
            << qv::text::Utf16ToUtf8(c.name) << " into " << c.capacity;
        EXPECT_EQ(size, c.sizeAfter);
        // A missing value has no type to report.
        if (c.kind != Kind::kNotFound) {
            EXPECT_EQ(type, REG_BINARY);
        }
        const Bytes expected = c.copied ? value : Bytes{};
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(expected.size()), buffer.end(),
                                [](uint8_t b) { return b == 0xcc; }))
            << "written past the value or into a short buffer";
    }
    uint32_t size = 0;
    EXPECT_TRUE(QueryValue(k, u"Six", nullptr, nullptr, &size).ok());
    EXPECT_EQ(size, 6u);
    uint8_t byte = 0;
    // A buffer without a size argument has no known capacity and is refused.
    EXPECT_EQ(QueryValue(k, u"Six", nullptr, &byte, nullptr).kind(), Kind::kInvalidArgument);
}

// Keys are listed sorted without case, using CompareNoCase; values are listed in the order they
// were set. Sixty more keys make the lists long enough that order cannot come from a handful of
// entries.
TEST_F(RegistryTest, EnumerationVisitsEachEntryOnceInItsOrder) {
    // Byte order would put "A" < "C" < "_x" < "b"; without case it is "_x" < "A" < "b" < "C".
    std::vector<std::u16string> names = {u"b", u"A", u"C", u"_x", u"\u00c4pfel", u"zebra"};
    for (int i = 0; i < 60; ++i) names.push_back(qv::text::Format("Key%02d", i));
    std::vector<std::u16string> shuffled = names;
    // A fixed seed keeps the shuffled order, and so any failure, repeatable.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const Key parent = Create(Hive::LocalMachine, u"Many");
    for (const auto& n : shuffled) {
        Key child;
        ASSERT_TRUE(CreateKey(parent, n, child).ok());
        Set(child, u"v", REG_DWORD, DwordData(1));  // values must not count as keys
        Set(parent, n, REG_SZ, StringData(n));
    }
    std::vector<std::u16string> sorted = names;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return qv::text::CompareNoCase(a, b) < 0; });
    EXPECT_EQ(SubKeys(parent), sorted);
    // Pins what CompareNoCase does to the names from the comment above, so a change in that helper
    // shows here and not as a puzzling list mismatch.
    EXPECT_EQ(std::vector<std::u16string>(sorted.begin(), sorted.begin() + 4),
              (std::vector<std::u16string>{u"_x", u"A", u"b", u"C"}));
    EXPECT_EQ(ValueNames(parent), shuffled);

    std::u16string name;
    uint32_t type = 0;
    Bytes data;
    // Index 1 returns the second value set, with its type and data.
    ASSERT_TRUE(EnumValue(parent, 1, name, &type, &data).ok());
    EXPECT_EQ(name, shuffled[1]);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, StringData(shuffled[1]));
    // Any index past the end reports kNoMoreItems rather than an error.
    EXPECT_EQ(EnumKey(parent, 1000, name).kind(), Kind::kNoMoreItems);

    // The whole key in one read gives the same entries in the same orders.
    std::vector<std::u16string> listed;
    ASSERT_TRUE(ListKeys(parent, listed).ok());
    EXPECT_EQ(listed, sorted);
    std::vector<ValueEntry> values;
    ASSERT_TRUE(ListValues(parent, values).ok());
    ASSERT_EQ(values.size(), shuffled.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].name, shuffled[i]);
        EXPECT_EQ(values[i].type, REG_SZ);
        EXPECT_EQ(values[i].data, StringData(shuffled[i]));
    }
    Key leaf;
    ASSERT_TRUE(OpenKey(parent, u"zebra", leaf).ok());
    // listed still holds the earlier names, so an empty result proves ListKeys replaces its output
    // instead of appending.
    ASSERT_TRUE(ListKeys(leaf, listed).ok());
    EXPECT_TRUE(listed.empty());
}

// DeleteKey matches the name without case and removes values and subkeys at every depth. The
// sibling "AB" shares the prefix "A" and must survive, so deletion cannot be matching by prefix
// alone.
TEST_F(RegistryTest, DeletingAKeyTakesEverythingBeneathIt) {
    const Key a = Create(Hive::CurrentUser, u"Tree\\A");
    const Key deep = Create(Hive::CurrentUser, u"Tree\\A\\B\\C");
    const Key sibling = Create(Hive::CurrentUser, u"Tree\\AB");
    Set(a, u"va", REG_DWORD, DwordData(1));
    Set(deep, u"vc", REG_DWORD, DwordData(2));
    Set(sibling, u"vs", REG_DWORD, DwordData(3));

    Key tree;
    ASSERT_TRUE(OpenKey(Key::Root(Hive::CurrentUser), u"Tree", tree).ok());
    EXPECT_TRUE(DeleteKey(tree, u"a").ok());
    EXPECT_EQ(SubKeys(tree), std::vector<std::u16string>{u"AB"});
    EXPECT_EQ(Get(sibling, u"vs"), DwordData(3));
    Key k;
    EXPECT_EQ(OpenKey(tree, u"A\\B\\C", k).kind(), Kind::kNotFound);

    // Made again, the key starts empty.
    bool created = false;
    const Key fresh = Create(Hive::CurrentUser, u"Tree\\A", &created);
    EXPECT_TRUE(created);
    EXPECT_TRUE(SubKeys(fresh).empty());
    EXPECT_TRUE(ValueNames(fresh).empty());

    // An empty name deletes the key itself. A hive root refuses this with kAccessDenied; Tree is
    // removed, leaving CurrentUser empty.
    EXPECT_EQ(DeleteKey(tree, u"Absent").kind(), Kind::kNotFound);
    EXPECT_EQ(DeleteKey(Key::Root(Hive::CurrentUser), u"").kind(), Kind::kAccessDenied);
    EXPECT_TRUE(DeleteKey(tree, u"").ok());
    EXPECT_TRUE(SubKeys(Key::Root(Hive::CurrentUser)).empty());
}

// The old handle refers to the deleted key, not to its path. Every call through it reports
// kKeyDeleted even though a new "Gone" exists.
TEST_F(RegistryTest, AHandleToADeletedKeyStaysDeleted) {
    const Key old = Create(Hive::CurrentUser, u"Gone");
    ASSERT_TRUE(DeleteKey(Key::Root(Hive::CurrentUser), u"Gone").ok());
    Create(Hive::CurrentUser, u"Gone");  // a new key of the same name is another key
    const Bytes one = DwordData(1);
    EXPECT_EQ(SetValue(old, u"v", REG_DWORD, one.data(), 4).kind(), Kind::kKeyDeleted);
    uint32_t size = 0;
    EXPECT_EQ(QueryValue(old, u"v", nullptr, nullptr, &size).kind(), Kind::kKeyDeleted);
    std::u16string name;
    EXPECT_EQ(EnumValue(old, 0, name, nullptr, nullptr).kind(), Kind::kKeyDeleted);
    EXPECT_EQ(EnumKey(old, 0, name).kind(), Kind::kKeyDeleted);
    // Both outputs start non-empty, so the checks below prove the list calls clear them on
    // failure.
    std::vector<std::u16string> names{u"stale"};
    std::vector<ValueEntry> values(1);
    EXPECT_EQ(ListKeys(old, names).kind(), Kind::kKeyDeleted);
    EXPECT_EQ(ListValues(old, values).kind(), Kind::kKeyDeleted);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(values.empty());
    Key k;
    EXPECT_EQ(CreateKey(old, u"Child", k).kind(), Kind::kKeyDeleted);
    EXPECT_EQ(OpenKey(old, u"", k).kind(), Kind::kKeyDeleted);
    // The path lookup reaches the new "Gone", which never got "v".
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Gone", u"v"), std::nullopt);
}

// A hive's root takes values directly, and they stay in that hive.
TEST_F(RegistryTest, AHivesRootHoldsValuesToo) {
    const Key root = Key::Root(Hive::LocalMachine);
    Set(root, u"Top", REG_DWORD, DwordData(5));
    EXPECT_EQ(Get(root, u"top"), DwordData(5));
    EXPECT_EQ(ValueNames(Key::Root(Hive::CurrentUser)), std::vector<std::u16string>{});
}

// For each kind of foreign file, every call fails with kCorruption, and the error names both the
// problem and the file. The file's size stays the same, so the registry neither rewrote nor set it
// up.
TEST_F(RegistryTest, AFileThatIsNoRegistryGivesAClearErrorAndIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* message;
    } cases[] = {
        {"text", [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); },
         "not a database"},
        {"foreign database",
         [](const fs::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr,
                          nullptr);
             sqlite3_close(db);
         },
         "not a device registry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before each case so each starts from its own file.
        fs::remove(DbFile());
        c.make(DbFile());
        const auto before = fs::file_size(DbFile());
        const qv::Status s = SetDword(Hive::CurrentUser, u"Software", u"x", 1);
        EXPECT_EQ(s.kind(), Kind::kCorruption);
        EXPECT_NE(s.ToString().find(c.message), std::string::npos) << s.ToString();
        EXPECT_NE(s.ToString().find(DbFile().string()), std::string::npos) << s.ToString();
        // SQLite's code is no errno: its words are SQLite's alone, wherever the failure travels.
        EXPECT_EQ(s.Within("mark").ToString(), "mark: " + s.context());
        Key k;
        // Reads fail in the same way as writes, not with an empty answer.
        EXPECT_EQ(OpenKey(Key::Root(Hive::CurrentUser), u"", k).kind(), Kind::kCorruption);
        EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software", u"x"), std::nullopt);
        EXPECT_EQ(fs::file_size(DbFile()), before);
    }
    // Once the file is taken away, the registry works again in the same process.
    fs::remove(DbFile());
    EXPECT_TRUE(SetDword(Hive::CurrentUser, u"Software", u"x", 1).ok());
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software", u"x"), 1u);
}

// Creating another TempDevice moves the registry to that device's file; when it goes out of scope,
// the first device's value is visible again.
TEST_F(RegistryTest, EachDeviceHasItsOwnRegistryAndSwitchingFollows) {
    ASSERT_TRUE(SetDword(Hive::CurrentUser, u"Dev", u"Which", 1).ok());
    {
        qvtest::TempDevice other;
        EXPECT_EQ(GetDword(Hive::CurrentUser, u"Dev", u"Which"), std::nullopt);
        ASSERT_TRUE(SetDword(Hive::CurrentUser, u"Dev", u"Which", 2).ok());
        EXPECT_TRUE(fs::exists(other.Root() / "registry.db"));
    }
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Dev", u"Which"), 1u);

    // A registry file removed under a running process is not written to as a ghost.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(DbFile().string() + suffix);
    // Nothing from the deleted file is read, and the next write creates the file again.
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Dev", u"Which"), std::nullopt);
    ASSERT_TRUE(SetDword(Hive::CurrentUser, u"Dev", u"Which", 3).ok());
    EXPECT_TRUE(fs::exists(DbFile()));
}

// Four threads each write 150 distinct names, 600 in all, and read index 0 between writes so reads
// and writes interleave. The counter is atomic because every thread adds to it.
TEST_F(RegistryTest, ThreadsShareTheConnection) {
    constexpr int kThreads = 4, kEach = 150;
    const Key k = Create(Hive::CurrentUser, u"Threads");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const Bytes v = DwordData(static_cast<uint32_t>(i));
                if (!SetValue(k, qv::text::Format("t%d-%d", t, i), REG_DWORD, v.data(), 4).ok())
                    ++failures;
                std::u16string name;
                if (!EnumValue(k, 0, name, nullptr, nullptr).ok()) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ValueNames(k).size(), static_cast<size_t>(kThreads * kEach));
}

// Two writer processes wait until both have made their ready files, then start together when the
// test writes "go". Every name A0 to A999 and B0 to B999 must exist with its own index as value,
// 2000 in all.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kEach = 1000;
    const fs::path writer = qvtest::TestProgramDir() / "qvtest_regwriter";
    auto a = qvtest::StartHostProgram(writer.string(), u"A 1000");
    auto b = qvtest::StartHostProgram(writer.string(), u"B 1000");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return fs::exists(dev.Root() / "ready-A") && fs::exists(dev.Root() / "ready-B"); },
        60000));
    std::ofstream(dev.Root() / "go").put('1');
    EXPECT_EQ(a->Wait(240000), 0);
    EXPECT_EQ(b->Wait(240000), 0);

    Key k;
    ASSERT_TRUE(OpenKey(Key::Root(Hive::CurrentUser), u"Race", k).ok());
    const auto names = ValueNames(k);
    EXPECT_EQ(names.size(), 2u * kEach);
    for (const char* tag : {"A", "B"})
        for (int i = 0; i < kEach; ++i) {
            const std::u16string name = qv::text::Format("%s%d", tag, i);
            // Four bytes fit the DWORD exactly; the raw bytes are decoded with DwordFromData so
            // host byte order does not matter.
            uint32_t value = 0, size = 4;
            ASSERT_TRUE(
                QueryValue(k, name, nullptr, reinterpret_cast<uint8_t*>(&value), &size).ok())
                << qv::text::Utf16ToUtf8(name);
            EXPECT_EQ(DwordFromData(reinterpret_cast<uint8_t*>(&value), 4),
                      static_cast<uint32_t>(i));
        }
}

// Another process holds the registry's write lock past the busy time-out, then dies holding it:
// a writer gets a clear error, readers go on, and nothing written before or after is lost.
TEST_F(RegistryTest, LockedByAnotherProcessPastItsBusyTimeOut) {
    ASSERT_TRUE(SetDword(Hive::CurrentUser, u"Software\\Kept", u"before", 1).ok());
    // The pipe tells the parent when the child holds the lock, so SetDword runs only while it is
    // held.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child opens the database file directly, takes the lock and deletes every row of vals
    // without committing. pause keeps it there until it is killed, and _exit leaves without
    // running the parent's copied exit handlers.
    if (holder == 0) {
        sqlite3* db = nullptr;
        // Written but never committed: the holder's change must vanish with it.
        if (sqlite3_open(DbFile().c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN EXCLUSIVE; DELETE FROM vals", nullptr, nullptr, nullptr) !=
                SQLITE_OK)
            _exit(1);
        const char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    // The writer gives up with kIOError, mentioning "locked" and the file, while a read of the
    // earlier value still succeeds.
    const qv::Status locked = SetDword(Hive::CurrentUser, u"Software\\Kept", u"during", 2);
    EXPECT_EQ(locked.kind(), Kind::kIOError);
    EXPECT_NE(locked.ToString().find("locked"), std::string::npos) << locked.ToString();
    EXPECT_NE(locked.ToString().find(DbFile().string()), std::string::npos) << locked.ToString();
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software\\Kept", u"before"), 1u);

    // SIGKILL ends the holder without a commit or rollback; waitpid reaps it before the registry
    // is used again.
    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(SetDword(Hive::CurrentUser, u"Software\\Kept", u"after", 3).ok());
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software\\Kept", u"before"), 1u);
    // "during" failed and "before" survived the uncommitted DELETE.
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software\\Kept", u"during"), std::nullopt);
    EXPECT_EQ(GetDword(Hive::CurrentUser, u"Software\\Kept", u"after"), 3u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbFile().c_str(), &db), SQLITE_OK);
    std::string check;
    // integrity_check reports one row "ok" for a sound file; the callback joins all rows, so any
    // problem row makes the text differ.
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        },
        &check, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(check, "ok");
}

// Only a DWORD of 1 enables pacing. No value, 0, 7 or the string "1" leave it off.
TEST_F(RegistryTest, PacingFollowsTheDeviceSetting) {
    struct Case {
        std::function<void()> store;
        bool enabled;
    } cases[] = {
        {[] {}, false},
        {[] { EXPECT_TRUE(SetDword(Hive::LocalMachine, u"System\\Platform", u"Pacing", 0).ok()); },
         false},
        {[] { EXPECT_TRUE(SetDword(Hive::LocalMachine, u"System\\Platform", u"Pacing", 1).ok()); },
         true},
        {[] { EXPECT_TRUE(SetDword(Hive::LocalMachine, u"System\\Platform", u"Pacing", 7).ok()); },
         false},
        {[] {
             EXPECT_TRUE(SetString(Hive::LocalMachine, u"System\\Platform", u"Pacing", u"1").ok());
         },
         false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        (void)DeleteKey(Key::Root(Hive::LocalMachine), u"System");  // absent before the first case
        cases[i].store();
        qv::time::SetPacingReader(nullptr);  // read the registry afresh
        EXPECT_EQ(qv::time::PacingEnabled(), cases[i].enabled) << "case " << i;
    }
    // Read once: a later change waits for the next start.
    EXPECT_TRUE(SetDword(Hive::LocalMachine, u"System\\Platform", u"Pacing", 1).ok());
    qv::time::SetPacingReader(nullptr);
    EXPECT_TRUE(qv::time::PacingEnabled());
    EXPECT_TRUE(SetDword(Hive::LocalMachine, u"System\\Platform", u"Pacing", 0).ok());
    EXPECT_TRUE(qv::time::PacingEnabled());
    qv::time::SetPacingReader(nullptr);
}

// Hive names match without case, in both short and full forms. "HKU" and the empty name match no
// hive, and HiveName gives the full upper-case form.
TEST(RegistryNames, HivesByNameAndShortName) {
    struct Case {
        const char16_t* name;
        std::optional<Hive> hive;
    } cases[] = {{u"HKCU", Hive::CurrentUser},  {u"hkey_current_user", Hive::CurrentUser},
                 {u"HKCR", Hive::ClassesRoot},  {u"HKEY_CLASSES_ROOT", Hive::ClassesRoot},
                 {u"hklm", Hive::LocalMachine}, {u"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
                 {u"HKU", std::nullopt},        {u"", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(HiveFromName(c.name), c.hive) << qv::text::Utf16ToUtf8(c.name);
    EXPECT_EQ(HiveName(Hive::LocalMachine), u"HKEY_LOCAL_MACHINE");
}
