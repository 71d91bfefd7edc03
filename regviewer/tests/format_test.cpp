// Value formatting as the value list and the search show it, by type, with the edge cases of
// empty data, short numbers and types that are not listed.
#include "regviewer/format.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "regviewer/browse.h"

namespace {

namespace reg = qv::registry;
using namespace qv::regviewer;
using Bytes = std::vector<uint8_t>;

// Each case checks FormatData and IsListedType together, so a type is listed exactly when
// FormatData gives text. A short DWORD {0x01, 0x01} is read little-endian as 0x0101 = 257. Empty
// data gives "(value not set)" for string, binary and multi-string, but "0" for a number. A
// multi-string shows only its first string, and a string with no terminator still reads whole,
// giving "ab". Types REG_NONE and 2 give no text.
TEST(Format, DataByType) {
    struct Case {
        const char* what;
        uint32_t type;
        Bytes data;
        std::optional<std::u16string> text;
    };
    const Case cases[] = {
        {"string", reg::REG_SZ, reg::StringData(u"C:\\Run.exe"), u"C:\\Run.exe"},
        {"string without terminator", reg::REG_SZ, {'a', 0, 'b', 0}, u"ab"},
        {"binary", reg::REG_BINARY, {0x0A, 0xFF, 0x10}, u"0A FF 10 "},
        {"binary small bytes", reg::REG_BINARY, {0x00, 0x0F}, u"00 0F "},
        {"largest number", reg::REG_DWORD, reg::DwordData(4294967295u), u"4294967295"},
        {"short number", reg::REG_DWORD, {0x01, 0x01}, u"257"},
        {"multi-string", reg::REG_MULTI_SZ, *reg::MultiStringData({u"first", u"second"}), u"first"},
        {"empty string", reg::REG_SZ, {}, u"(value not set)"},
        {"empty binary", reg::REG_BINARY, {}, u"(value not set)"},
        {"empty multi-string", reg::REG_MULTI_SZ, {}, u"(value not set)"},
        {"empty number", reg::REG_DWORD, {}, u"0"},
        {"not listed", reg::REG_NONE, {1, 2}, std::nullopt},
        {"not listed either", 2, reg::StringData(u"%PATH%"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FormatData(c.type, c.data.data(), c.data.size()), c.text);
        EXPECT_EQ(IsListedType(c.type), c.text.has_value());
    }
}

// DisplayName maps only the empty name to "(Default)". ValueImage gives type 11, which is not
// listed, the string image.
TEST(Format, NamesAndImages) {
    EXPECT_EQ(DisplayName(u""), u"(Default)");
    EXPECT_EQ(DisplayName(u"Path"), u"Path");
    EXPECT_EQ(ValueImage(reg::REG_SZ), kImageString);
    EXPECT_EQ(ValueImage(reg::REG_BINARY), 4);
    EXPECT_EQ(ValueImage(reg::REG_DWORD), 3);
    EXPECT_EQ(ValueImage(reg::REG_MULTI_SZ), 5);
    EXPECT_EQ(ValueImage(11), kImageString);
}

// The two sub-keys are created "b" first, then "A". Five values are written, including type 11,
// which ReadKey should leave out.
TEST(Browse, ReadKeyListsSubKeysAndListedValuesInOrder) {
    qvtest::TempDevice dev;
    reg::Key key;
    ASSERT_TRUE(reg::CreateKey(reg::Key::Root(reg::Hive::LocalMachine), u"Soft\\App", key).ok());
    reg::Key sub;
    EXPECT_TRUE(reg::CreateKey(key, u"b", sub).ok());
    EXPECT_TRUE(reg::CreateKey(key, u"A", sub).ok());
    auto set = [&](std::u16string_view name, uint32_t type, const Bytes& d) {
        ASSERT_TRUE(reg::SetValue(key, name, type, d.data(), static_cast<uint32_t>(d.size())).ok());
    };
    set(u"", reg::REG_SZ, reg::StringData(u"default"));
    set(u"Opaque", 11, {1, 2, 3, 4, 5, 6, 7, 8});
    set(u"Max", reg::REG_DWORD, reg::DwordData(4294967295u));
    set(u"Bin", reg::REG_BINARY, {0x0A, 0xFF, 0x10});
    // Larger than the handheld's 4096-byte read: read whole all the same.
    set(u"Big", reg::REG_SZ, reg::StringData(std::u16string(3000, u'x')));

    // The key path is given as a list of parts under the hive.
    const auto contents = ReadKey(reg::Hive::LocalMachine, {u"Soft", u"App"});
    ASSERT_TRUE(contents);
    // "A" comes before "b" although it was created after it.
    EXPECT_EQ(contents->subKeys, (std::vector<std::u16string>{u"A", u"b"}));
    // Type 11 is dropped, and the other four keep the order they were written in.
    ASSERT_EQ(contents->values.size(), 4u);
    EXPECT_EQ(contents->values[0].name, u"(Default)");
    EXPECT_EQ(contents->values[0].data, u"default");
    EXPECT_EQ(contents->values[1].name, u"Max");
    EXPECT_EQ(contents->values[1].image, kImageNumber);
    EXPECT_EQ(contents->values[1].data, u"4294967295");
    EXPECT_EQ(contents->values[2].data, u"0A FF 10 ");
    EXPECT_EQ(contents->values[3].data.size(), 3000u);

    // A missing key gives no contents. An empty part list reads the hive's root, whose only
    // sub-key here is Soft.
    EXPECT_FALSE(ReadKey(reg::Hive::LocalMachine, {u"Soft", u"Missing"}));
    const auto root = ReadKey(reg::Hive::LocalMachine, {});
    ASSERT_TRUE(root);
    EXPECT_EQ(root->subKeys, std::vector<std::u16string>{u"Soft"});
}

TEST(Browse, AKeyIsExpandedOnceAndOnlyNewSubKeysAreAdded) {
    // NewChildren returns the names of the second list that the first lacks, in the second list's
    // order. An unchanged list gives nothing.
    EXPECT_EQ(NewChildren({}, {u"A", u"b"}), (std::vector<std::u16string>{u"A", u"b"}));
    EXPECT_EQ(NewChildren({u"A", u"b"}, {u"A", u"b"}), std::vector<std::u16string>{});
    EXPECT_EQ(NewChildren({u"A", u"b"}, {u"A", u"a2", u"b"}), std::vector<std::u16string>{u"a2"});
    // Exact comparison: a child spelled otherwise is another text.
    EXPECT_EQ(NewChildren({u"a"}, {u"A"}), std::vector<std::u16string>{u"A"});
    // KeyPath joins the parts with backslashes, and no parts give "".
    EXPECT_EQ(KeyPath({u"Software", u"Run"}), u"Software\\Run");
    EXPECT_EQ(KeyPath({}), u"");
}

}  // namespace
