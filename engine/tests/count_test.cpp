/*
 * Tests the engine's CountStringMatches, which counts non-overlapping occurrences of a byte
 * pattern in a device file that it reads in blocks of kServiceBlockSize. Each check writes its
 * content to \f.bin on the fixture's device and asks the engine for the count. The cases cover
 * matches across block boundaries, case folding for 8-bit and UTF-16 text, limits on pattern
 * length, pacing hooks and stopping a job. A randomized test compares the engine with a reference
 * that searches the whole buffer at once, so any answer that depends on where blocks end shows up.
 */
#include <random>

#include "engine/scan_job.h"
#include "engine_fixture.h"

using namespace qv::engine;
using namespace enginetest;

namespace {

// Each code unit is written low byte first: u"A" (0x0041) becomes "\x41\x00". Contents and
// patterns therefore share the byte order that the UTF-16 cases feed the engine.
std::string Utf16Bytes(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Non-overlapping occurrences, left to right, over the whole file at once.
int32_t ReferenceCount(const std::string& bytes, const std::string& pattern) {
    int32_t count = 0;
    // Each search resumes after the end of the previous match. For "aa" in "aaaa" it finds offsets
    // 0 and 2, giving 2; in "aaa" it finds only 0, giving 1.
    for (size_t at = bytes.find(pattern); at != std::string::npos;
         at = bytes.find(pattern, at + pattern.size()))
        ++count;
    return count;
}

}  // namespace

class CountTest : public EngineTest {
protected:
    int32_t Count(const std::string& content, const std::string& pattern, bool ignoreCase = false,
                  int16_t textType = 1) {
        // Every call overwrites the same file, so one test can call Count several times in turn.
        dev.WriteFile("\\f.bin", content);
        return engine.CountStringMatches(
            u"\\f.bin", reinterpret_cast<const uint8_t*>(pattern.data()),
            static_cast<int32_t>(pattern.size()), ignoreCase, textType);
    }
    CScanEngine engine;
};

TEST_F(CountTest, CountsNonOverlappingOccurrences) {
    // Content of n - 1 'x' bytes followed by "aaaa" puts the first 'a' at the last byte of block
    // one, so the first match straddles the boundary.
    const size_t n = kServiceBlockSize;
    struct Case {
        const char* what;
        std::string content, pattern;
        bool ignoreCase;
        int16_t textType;
        int32_t expected;
    } cases[] = {
        {"aa in aaaa", "aaaa", "aa", false, 1, 2},
        {"aa in aaa", "aaa", "aa", false, 1, 1},
        {"aa in aaaa across the block boundary", std::string(n - 1, 'x') + "aaaa", "aa", false, 1,
         2},
        {"aa in aaa across the block boundary", std::string(n - 2, 'x') + "aaa", "aa", false, 1, 1},
        {"pattern longer than the file", "abc", "abcd", false, 1, 0},
        {"empty file", "", "a", false, 1, 0},
        {"case kept", "ABC abc AbC", "abc", false, 1, 1},
        {"8-bit case folded", "ABC abc AbC", "aBc", true, 1, 3},
        {"UTF-16 case folded", Utf16Bytes(u"HELLO hello Ĥello"), Utf16Bytes(u"hello"), true, 0, 2},
        {"UTF-16 non-ASCII folded", Utf16Bytes(u"ÄRGER ärger"), Utf16Bytes(u"ärger"), true, 2, 2},
        {"UTF-16 case kept", Utf16Bytes(u"HELLO hello"), Utf16Bytes(u"hello"), false, 0, 1},
        {"8-bit folding leaves other bytes", "\xC4\xE4", "\xE4", true, 1, 1},
        {"odd pattern, UTF-16 folding", Utf16Bytes(u"ABC"), Utf16Bytes(u"aB") + "c", true, 0, 1},
        {"UTF-16 folding leaves 8-bit text", "ABAB", "abab", true, 0, 0},
        {"zero bytes are data, never padding", std::string("ab\0\0", 4), std::string("\0\0", 2),
         false, 1, 1},
        {"no padding match in a short file", "ab", std::string("b\0", 2), false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Count(c.content, c.pattern, c.ignoreCase, c.textType), c.expected);
    }
}

TEST_F(CountTest, RefusesPatternLengthsOutsideTheField) {
    dev.WriteFile("\\f.bin", std::string(1000, 'a'));
    const std::string pattern(300, 'a');
    const auto* p = reinterpret_cast<const uint8_t*>(pattern.data());
    // A length of 0 or 257 yields 0 and 256 is accepted: 1000 'a' bytes hold 1000 / 256 = 3
    // non-overlapping matches of 256 bytes.
    EXPECT_EQ(engine.CountStringMatches(u"\\f.bin", p, 0, false, 1), 0);
    EXPECT_EQ(engine.CountStringMatches(u"\\f.bin", p, 257, false, 1), 0);
    EXPECT_EQ(engine.CountStringMatches(u"\\f.bin", p, 256, false, 1), 3);
    EXPECT_EQ(engine.CountStringMatches(u"\\missing.bin", p, 1, false, 1), 0);
}

TEST_F(CountTest, ShortFileIsNotReadAndEveryBlockYields) {
    uint32_t blocks = 0, yields = 0;
    engine.Matcher().SetPacingHooks({[&](uint32_t) { ++blocks; }, [&] { ++yields; }});
    // A pattern longer than the 3-byte file gives 0 without a single block hook, so the file is
    // never read.
    EXPECT_EQ(Count("abc", "abcd"), 0);
    EXPECT_EQ(blocks, 0u);
    // Three full blocks plus one byte make 4 blocks, and each block gets exactly one yield.
    EXPECT_EQ(Count(std::string(3 * kServiceBlockSize + 1, 'a'), "a"),
              static_cast<int32_t>(3 * kServiceBlockSize + 1));
    EXPECT_EQ(blocks, 4u);
    EXPECT_EQ(yields, 4u);
}

TEST_F(CountTest, NeverDependsOnWhereBlocksEnd) {
    std::mt19937 rng(99);
    // Every third round also holds bytes one bit 5 away from a letter that are not letters.
    const std::string_view alphabets[] = {"aAb", "aAb", "aAzZ@`[{\xc1\xe1"};
    for (int round = 0; round < 300; ++round) {
        const std::string_view alphabet = alphabets[round % 3];
        std::string content(rng() % (3 * kServiceBlockSize), '\0');
        for (auto& c : content) c = alphabet[rng() % alphabet.size()];
        // Every fifth round takes a pattern of up to 256 bytes; the other rounds take 1 to 4
        // bytes.
        std::string pattern(1 + (round % 5 == 0 ? rng() % 256 : rng() % 4), '\0');
        for (auto& c : pattern) c = alphabet[rng() % alphabet.size()];
        if (rng() % 2 && pattern.size() <= content.size()) {
            // Runs of the pattern placed over a block boundary.
            const size_t at =
                kServiceBlockSize - std::min(kServiceBlockSize, rng() % (2 * pattern.size() + 1));
            for (size_t i = 0; i < 3 && at + (i + 1) * pattern.size() <= content.size(); ++i)
                content.replace(at + i * pattern.size(), pattern.size(), pattern);
        }
        const bool fold = rng() % 2;
        std::string foldedContent = content, foldedPattern = pattern;
        if (fold) {
            // The reference folds only through LowerAscii. Bytes such as '@', '`', '[', '{' and
            // the high bytes in the third alphabet check that the engine folds nothing else.
            for (auto& c : foldedContent) c = qv::text::LowerAscii(c);
            for (auto& c : foldedPattern) c = qv::text::LowerAscii(c);
        }
        ASSERT_EQ(Count(content, pattern, fold, 1), ReferenceCount(foldedContent, foldedPattern))
            << "round " << round;
    }
}

TEST_F(CountTest, StopEndsTheCountAtTheNextBlock) {
    uint32_t blocks = 0;
    engine.Matcher().SetPacingHooks({[&](uint32_t block) {
                                         blocks = block;
                                         // Stopping from the hook for block 2 ends the count
                                         // there. The result is one block's worth of 'a', and the
                                         // last block number the hook sees is 2.
                                         if (block == 2) engine.StopScanJob();
                                     },
                                     [] {}});
    // What the first block held is counted; the second is never read.
    EXPECT_EQ(Count(std::string(4 * kServiceBlockSize, 'a'), "a"),
              static_cast<int32_t>(kServiceBlockSize));
    EXPECT_EQ(blocks, 2u);
}
