// The pure pieces of the updater: the information file, the update file's name, the progress
// figures and the texts.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "update_info.h"

namespace {

using namespace qv::commander;

// One parser case: the input text, the number of lines the parser should count, and the ID and
// EXEC values it should find, empty when the key must not be found.
struct InfoCase {
    const char* name;
    std::string text;
    size_t lines;
    std::optional<std::string> id;
    std::optional<std::string> exec;
};

// Gives `count` copies of `line`, each ended by carriage return and line feed, so a key can be
// pushed to a chosen line number; Lines(2, "a") is "a\r\na\r\n".
std::string Lines(int count, const std::string& line) {
    std::string s;
    for (int i = 0; i < count; ++i) s += line + "\r\n";
    return s;
}

TEST(UpdateInfo, SplitsLinesAndTakesTheKeys) {
    // 213 characters, well past the cut. Of the 127 characters kept, "ID=" takes 3, so the
    // expected value is characters 3 to 126, 124 in all.
    const std::string longLine = "ID=QVUPD-2.7-" + std::string(200, '7');
    const InfoCase cases[] = {
        {"crlf read exactly", "ID=QVUPD-2.7-0001\r\nEXEC=upd27.exe\r\n", 2, "QVUPD-2.7-0001",
         "upd27.exe"},
        {"bare lf loses the last character", "ID=QVUPD-2.7-0001\nEXEC=upd27.exe\n", 2,
         "QVUPD-2.7-000", "upd27.ex"},
        {"last line without line feed kept whole", "ID=QVUPD-2.7-1\r\nEXEC=u.exe", 2, "QVUPD-2.7-1",
         "u.exe"},
        {"tail of two characters is no line", "ID=QVUPD-2.7-1\r\nab", 1, "QVUPD-2.7-1",
         std::nullopt},
        {"comment ignored even with a key", "# ID=QVUPD-2.7-9\r\nEXEC=a.exe\r\n", 2, std::nullopt,
         "a.exe"},
        {"short lines ignored", "ID\r\nI=\r\n\r\nEXEC=b.exe\r\n", 4, std::nullopt, "b.exe"},
        {"key anywhere, blanks trimmed", "update ID=  QVUPD-2.7-5 \t\r\nrun EXEC= c.exe \r\n", 2,
         "QVUPD-2.7-5", "c.exe"},
        {"last one wins", "ID=QVUPD-2.7-1\r\nID=QVUPD-2.7-2\r\n", 2, "QVUPD-2.7-2", std::nullopt},
        {"empty text has no line", "", 0, std::nullopt, std::nullopt},
        {"a zero byte ends the text", std::string("ID=QVUPD-2.7-1\r\n\0EXEC=x.exe\r\n", 30), 1,
         "QVUPD-2.7-1", std::nullopt},
        {"26th line not read", Lines(25, "junk line") + "ID=QVUPD-2.7-26\r\n", 26, std::nullopt,
         std::nullopt},
        {"25th line read", Lines(24, "junk line") + "ID=QVUPD-2.7-25\r\n", 25, "QVUPD-2.7-25",
         std::nullopt},
        {"long line cut at 127", longLine + "\r\n", 1, longLine.substr(3, 124), std::nullopt},
        {"past 2048 bytes not read", Lines(1, std::string(2100, 'x')) + "ID=QVUPD-2.7-1\r\n", 1,
         std::nullopt, std::nullopt},
    };
    // Each case is parsed on its own, and its name goes with every failure so the failing case
    // shows.
    for (const auto& c : cases) {
        const UpdateInfo info = ParseUpdateInfo(c.text);
        EXPECT_EQ(info.lines, c.lines) << c.name;
        EXPECT_EQ(info.id, c.id) << c.name;
        EXPECT_EQ(info.exec, c.exec) << c.name;
    }
}

// The marker may sit anywhere in the text, as "x QVUPD-2.7" shows; a different version number or
// an empty identifier offers nothing.
TEST(UpdateInfo, OffersOnlyMarkedUpdates) {
    EXPECT_TRUE(OffersUpdate("QVUPD-2.7-0001"));
    EXPECT_TRUE(OffersUpdate("x QVUPD-2.7"));
    EXPECT_FALSE(OffersUpdate("NONE"));
    EXPECT_FALSE(OffersUpdate("QVUPD-2.6-0001"));
    EXPECT_FALSE(OffersUpdate(""));
}

// Accepted names have no separator, drive colon or tab and are not "." or ".."; "a..b.exe" shows
// that two dots inside a name are allowed.
TEST(UpdateInfo, UpdateFileNamesStayInTheFolder) {
    for (const char16_t* good : {u"upd27.exe", u"a..b.exe", u"Update v2.exe"})
        EXPECT_TRUE(IsPlainFileName(good)) << qv::text::Utf16ToUtf8(good);
    for (const char16_t* bad : {u"", u".", u"..", u"..\\x.exe", u"../x.exe", u"sub\\x.exe",
                                u"sub/x.exe", u"C:x.exe", u"\\x.exe", u"a\tb.exe"})
        EXPECT_FALSE(IsPlainFileName(bad)) << qv::text::Utf16ToUtf8(bad);
}

TEST(UpdateInfo, ProgressFigures) {
    // 5000 bytes in blocks of 2048, 2048 and 904, the first taking 200 ms.
    EXPECT_EQ(TimeLeft(200, 5000, 1), 200);
    // Integer division gives 5000 / 2048 = 2 blocks, so the estimate is 200 × (2 − blocks read):
    // 200 after one block, 0 after two, and −200 after three, which is clamped to 0.
    EXPECT_EQ(TimeLeft(200, 5000, 2), 0);
    EXPECT_EQ(TimeLeft(200, 5000, 3), 0);  // negative becomes 0
    // 2048 × 100 / 5000 = 40.96 and 4096 × 100 / 5000 = 81.92, and both are truncated, not
    // rounded.
    EXPECT_EQ(PercentOf(2048, 5000), 40);
    EXPECT_EQ(PercentOf(4096, 5000), 81);
    EXPECT_EQ(PercentOf(5000, 5000), 100);
    // No announced length: nothing is divided by it.
    EXPECT_EQ(TimeLeft(200, 0, 1), 0);
    EXPECT_EQ(PercentOf(4096, 0), 0);
    // Large files do not overflow.
    EXPECT_EQ(PercentOf(INT32_MAX, INT32_MAX), 100);
    // Here the estimate is far beyond the int32 range, and the expected result is INT32_MAX, so it
    // is capped rather than wrapped.
    EXPECT_EQ(TimeLeft(UINT32_MAX, INT32_MAX, 1), INT32_MAX);
}

// 1000 ms still shows zero seconds while 1001 ms shows one. Hours keep as many digits as they
// need: 360,000,000 ms gives 100h.
TEST(UpdateInfo, Texts) {
    const std::pair<int32_t, const char16_t*> times[] = {
        {0, u"00h:00m:00s"},
        {200, u"00h:00m:00s"},
        {1000, u"00h:00m:00s"},
        {1001, u"00h:00m:01s"},
        {3'725'000, u"01h:02m:05s"},
        {59'999, u"00h:00m:59s"},
        {360'000'000, u"100h:00m:00s"},
    };
    for (const auto& [ms, text] : times) EXPECT_EQ(LeftTimeText(ms), text) << ms;
    // 5000 / 1024 = 4.8828, shown with two decimals, with or without the unit.
    EXPECT_EQ(KilobyteText(5000), u"4.88 KB");
    EXPECT_EQ(KilobyteText(0), u"0.00 KB");
    EXPECT_EQ(KilobyteNumber(5000), u"4.88");
    qv::time::SystemTime st;
    st.year = 2003;
    st.month = 3;
    st.day = 7;
    st.hour = 14;
    st.minute = 5;
    // The month is abbreviated, the day has no leading zero, and the hour and minute are padded to
    // two digits, so midnight reads 00h.
    EXPECT_EQ(UpdateTimeText(st), u"Mar 7, 2003 - 14h:05m");
    st.month = 12;
    st.day = 31;
    st.hour = 0;
    EXPECT_EQ(UpdateTimeText(st), u"Dec 31, 2003 - 00h:05m");
}

// Each UTF-16 character takes two bytes, low byte first. "upd.exe" fills bytes 0 to 13 and byte 14
// is its terminator. 64 bytes hold at most 32 characters, and byte 62, the 32nd character, is
// still 'n', so a full string leaves no room for a terminator.
TEST(UpdateInfo, RecordedStringsAreSixtyFourBytes) {
    const auto shortData = FixedStringData(u"upd.exe", 64);
    ASSERT_EQ(shortData.size(), 64u);
    EXPECT_EQ(shortData[0], 'u');
    EXPECT_EQ(shortData[1], 0);
    EXPECT_EQ(shortData[14], 0);  // terminated, zero after
    const auto longData = FixedStringData(std::u16string(40, u'n'), 64);
    ASSERT_EQ(longData.size(), 64u);
    EXPECT_EQ(longData[62], 'n');  // 32 characters kept, the rest cut
}

}  // namespace
