#include "platform/text.h"

#include <gtest/gtest.h>

using namespace qv::text;

TEST(Text, Utf8RoundTripKeepsEveryPlane) {
    const std::string samples[] = {"", "plain", "Käse ß", "日本語", "emoji \xF0\x9F\x98\x80 end"};
    for (const auto& s : samples) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s) << s;
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Text, BytesOutsideValidUtf8TravelAsLoneSurrogatesAndComeBack) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"caf\xE9.exe", u"caf\xDCE9.exe"},  // Latin-1 byte in a host name
        {"a\xFF"
         "b",
         u"a\xDCFF"
         u"b"},
        {"\xC3", u"\xDCC3"},                                // truncated sequence
        {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // overlong
        {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // encoded surrogate
        {"\xED\xB3\xA9", u"\xDCED\xDCB3\xDCA9"},            // encoded U+DCE9 is not the byte 0xE9
        {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // beyond U+10FFFF
        {"\x80\xF0\x9F\x98\x80", std::u16string{0xDC80, 0xD83D, 0xDE00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
        EXPECT_EQ(Utf16ToUtf8(c.out), c.in) << c.in;
    }
    // Every two-byte string maps back to itself.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::string s{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s) << a << " " << b;
        }
    // Lone surrogates that no byte string gives have no byte of their own.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xD800}), "x\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC7F}), "\xEF\xBF\xBD");
}

TEST(Text, ReservedCharactersOfHostNamesTravelAsPrivateUseCharacters) {
    struct Case {
        std::string host;
        std::u16string device;
    } cases[] = {
        {"evil\\x.com", u"evil\xF05Cx.com"},
        {"..\\..\\outside", u"..\xF05C..\xF05Coutside"},
        {"a*b?c:d\"e<f>g|h",
         u"a\xF02A"
         u"b\xF03F"
         u"c\xF03A"
         u"d\xF022"
         u"e\xF03C"
         u"f\xF03E"
         u"g\xF07C"
         u"h"},
        {"x\n\r\x1B\x01\x1F", u"x\xF00A\xF00D\xF01B\xF001\xF01F"},
        {"plain \x7F.txt", u"plain \x7F.txt"},  // DEL and the space are allowed
        // The host's own stand-in characters go as escaped bytes, others stay as they are.
        {"\xEF\x81\x9C", u"\xDCEF\xDC81\xDC9C"},
        {"\xEF\x80\x8A", u"\xDCEF\xDC80\xDC8A"},
        {"\xEF\x81\x81", u"\xF041"},
        {"caf\xE9\\", u"caf\xDCE9\xF05C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostNameToDevice(c.host), c.device) << c.host;
        EXPECT_EQ(DeviceNameToHost(c.device), c.host) << c.host;
        for (const char16_t u : c.device) EXPECT_FALSE(IsReservedInDeviceName(u)) << c.host;
    }
    // Every name of one or two bytes has one device name that leads back to it.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::string s{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(DeviceNameToHost(HostNameToDevice(s)), s) << a << " " << b;
        }
    // A reserved character typed raw into a device name stays itself on the host.
    EXPECT_EQ(DeviceNameToHost(u"a:b*"), "a:b*");
}

TEST(Text, Latin1WideningIsBytewise) {
    EXPECT_EQ(WidenLatin1("A\xE9\xFF"), (std::u16string{u'A', 0xE9, 0xFF}));
}

TEST(Text, Lowering) {
    EXPECT_EQ(LowerAscii("ABC xyz \xC4"), "abc xyz \xC4");  // 8-bit lowering is ASCII only
    EXPECT_EQ(LowerUtf16(u"ÄÖÜ ΣΑΣ ПРИВЕТ Abc"), u"äöü σασ привет abc");
    EXPECT_EQ(LowerUtf16(char16_t{0xD83D}), char16_t{0xD83D});
}

TEST(Text, CaseInsensitiveComparison) {
    struct Case {
        std::u16string a, b;
        int sign;
    } cases[] = {
        {u"Software", u"SOFTWARE", 0},
        {u"Äpfel", u"äPFEL", 0},
        {u"a", u"B", -1},
        {u"b", u"A", 1},
        {u"ab", u"AB c", -1},
        {u"", u"", 0},
        // '_' (0x5F) sorts after letters only once they are lowered.
        {u"_x", u"Ax", -1},
    };
    for (const auto& c : cases) {
        const int r = CompareNoCase(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << Utf16ToUtf8(c.a) << " vs " << Utf16ToUtf8(c.b);
    }
    EXPECT_TRUE(EqualsNoCase(u"QVGuard", u"qvguard"));
}

TEST(Text, FormatsLikePrintf) {
    EXPECT_EQ(Format("%-15s > %s%d", "QVFileScanner", "port ", 3333),
              u"QVFileScanner   > port 3333");
    EXPECT_EQ(Format("%s %d, %d - %02dh:%02dm:%02ds", "Jan", 5, 2026, 7, 3, 9),
              u"Jan 5, 2026 - 07h:03m:09s");
    EXPECT_EQ(Format("%.2f%%", 12.345), u"12.35%");  // the C library's rounding
    EXPECT_EQ(Format("%s", "K\xC3\xA4se"), u"Käse");
    const std::string longText(1000, 'x');
    EXPECT_EQ(FormatA("[%s]", longText.c_str()).size(), 1002u);
}

TEST(Text, FixedFields) {
    char16_t field[5];
    EXPECT_TRUE(CopyToField(field, 5, u"abcd"));
    EXPECT_EQ(FieldLength(field, 5), 4u);
    EXPECT_FALSE(CopyToField(field, 5, u"abcdef"));
    EXPECT_EQ(std::u16string(field), u"abcd");
    const char16_t full[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(FieldLength(full, 3), 3u);
}

TEST(TextShown, NamesAreEscapedAsLsShowsThem) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\nb\rc\td\x1b[2K", "a\\nb\\rc\\td\\e[2K"},
        {"back\\slash", "back\\\\slash"},
        {"bell\a del\x7f nul-ish\x01", "bell\\a del\\177 nul-ish\\001"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},   // UTF-8 stays
        {"caf\xE9.com", "caf\\351.com"},  // a byte that is not UTF-8 in octal
        {"\xE2\x82", "\\342\\202"},       // a cut sequence
        {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::text::Escaped(c.in), c.out) << c.in;
}

TEST(TextShown, HtmlWordsDropTagsAndDecodeEntities) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"<p>Virus <b>EICAR</b> in</p><p>\\My Documents\\e.com</p>",
         "Virus EICAR in \\My Documents\\e.com"},
        {"a &lt;b&gt; &amp; &quot;c&quot;&nbsp;&#39;d&#39;", "a <b> & \"c\" 'd'"},
        {"  spaced   out  ", "spaced out"},
        {"<unclosed", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::text::HtmlWords(c.in), c.out) << c.in;
}
