/*
 * Checks the signature matcher shared by the scan service (CScanEngine) and the guard
 * (CGuardEngine) against what a plain search of the file bytes would find. It first checks how
 * file names are classified into type bits. Table cases then run once for each MatcherKind,
 * covering placement, selection, file order, pacing hooks, the database skipping itself and the
 * handing on of first bytes. Randomized suites compare Match against ReferenceMatch across block
 * sizes, record counts, a cache-loaded table and every supported vector width. Each test writes
 * the database and files onto the fixture's `dev`, loads an engine, then calls Match or
 * MatchSignatures.
 */
#include "engine/matcher.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "engine/guard_engine.h"
#include "engine/scan_job.h"
#include "engine_fixture.h"

using namespace qv::engine;
using namespace enginetest;

namespace {

// Service-side cases that put filler lengths at multiples of N place the signature on or across
// the service read-block boundaries.
constexpr size_t N = kServiceBlockSize;
// The same type bits that ClassifyFileName returns in the Classification cases: exe 0x1, txt 0x10,
// gif 0x100.
constexpr uint32_t kExe = 0x1, kTxt = 0x10, kGif = 0x100;

// The default '.' occurs in none of the signatures used with Filler, so filler can neither create
// a match nor complete a partial one.
std::string Filler(size_t n, char c = '.') {
    return std::string(n, c);
}

// The plain meaning of a signature search: the first record, in file order, whose signature
// occurs in the bytes.
int32_t ReferenceMatch(const std::vector<VirusRecord>& records, const std::string& bytes,
                       const Selection& selection) {
    // The search runs over the whole byte string at once, so blocks cannot affect it. A record is
    // skipped under the same two conditions the matchers must apply: its mask is not selected, or
    // its signature is unusable.
    for (size_t i = 0; i < records.size(); ++i) {
        if (!selection.Selects(records[i].FileTypeMask) || !records[i].HasUsableSignature())
            continue;
        if (bytes.find(records[i].SignatureBytes()) != std::string::npos)
            return static_cast<int32_t>(i);
    }
    // The result is an index into `records`, not an Id. -1 means no record, which is the value
    // Match returns on a miss.
    return -1;
}

// A test that narrows the vector lookups gives the widest back when it ends, however it ends.
struct WidestAfter {
    // ASSERT_EQ leaves the test body early on failure. Restoring in a destructor keeps a narrowed
    // width from carrying over into later tests.
    ~WidestAfter() { LimitVectorWidth(VectorWidth::Avx512); }
};

}  // namespace

// The extension runs from the first dot to the end. So "report.txt.exe" has "txt.exe", and
// "a.tar.gz" has "tar.gz", both unknown. "name." has an empty extension and ".profile" has
// "profile". "html" and "htm" map to different bits, and "*.*" maps to kAnyFileType.
TEST(Classification, ExtensionAfterTheFirstDotWithoutRegardToCase) {
    struct Case {
        const char* name;
        bool known;
        uint32_t bit;
    } cases[] = {
        {"report.txt", true, 0x10},
        {"REPORT.TXT", true, 0x10},
        {"report.txt.exe", false, 0},
        {"setup.exe", true, 0x1},
        {"page.html", true, 0x40},
        {"page.htm", true, 0x200},
        {"pic.GIF", true, 0x100},
        {"README", false, 0},
        {"name.", false, 0},
        {".profile", false, 0},
        {"a.tar.gz", false, 0},
        {"x.*.*", true, kAnyFileType},
        {"a.123456789012345", false, 0},   // 15 characters
        {"a.1234567890123456", false, 0},  // 16 characters: unknown, like any other
        {"dist.readme-android.html", false, 0},
        {"setup.for.windows.exe", false, 0},
    };
    for (const auto& c : cases) {
        // Labels any failure below with the file name being classified.
        SCOPED_TRACE(c.name);
        const ExtensionClass cls = ClassifyFileName(U(c.name));
        EXPECT_EQ(cls.known, c.known);
        EXPECT_EQ(cls.TypeBit, c.bit);
    }
}

// Every TEST_P of this fixture runs once with MatcherKind::Fast and once with Plain.
class MatcherTest : public EngineTest, public ::testing::WithParamInterface<MatcherKind> {
protected:
    // The database always goes to the same path, so each call replaces the previous one. The kind
    // from the parameter is applied to the matcher only after the load.
    void Load(CScanEngine& engine, const std::vector<VirusRecord>& records) {
        WriteDatabase("\\QV\\QVVirusDB.dat", records);
        EXPECT_TRUE(engine.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat").ok());
        engine.Matcher().SetKind(GetParam());
    }
};

// Worked placements with l = 13: "straddles the first block boundary" starts at N-4, leaving 4
// bytes in block one and 9 in block two. "last L bytes" ends exactly at N. "setup.for.windows.exe"
// has the unknown extension "for.windows.exe", so the kTxt record is passed over and record 2
// wins. The zero-byte cases require all four bytes, zeros included. An 8-zero signature must not
// match past the end of a file of exactly one block.
TEST_P(MatcherTest, ServiceMatchesByTypeAndFileOrder) {
    const std::string sig = "SIGNATURE-ONE";
    const size_t l = sig.size();
    const std::string kRare = "\x91\x92\x93\x94\x95\x96\x97\x98";
    struct Case {
        const char* what;
        std::vector<VirusRecord> records;
        const char* name;
        std::string content;
        int32_t expectedId;  // 0: not found
    } cases[] = {
        {"at the start", {MakeRecord(1, "One", sig, kAnyFileType)}, "a.bin", sig + Filler(100), 1},
        {"at the very end",
         {MakeRecord(1, "One", sig, kAnyFileType)},
         "a.bin",
         Filler(3 * N + 5) + sig,
         1},
        {"straddles the first block boundary",
         {MakeRecord(1, "One", sig, kAnyFileType)},
         "a.bin",
         Filler(N - 4) + sig + Filler(100),
         1},
        {"straddles a later boundary",
         {MakeRecord(1, "One", sig, kAnyFileType)},
         "a.bin",
         Filler(2 * N - 2 * l) + sig + Filler(N),
         1},
        {"last L bytes of the first block",
         {MakeRecord(1, "One", sig, kAnyFileType)},
         "a.bin",
         Filler(N - l) + sig + Filler(10),
         1},
        {"absent", {MakeRecord(1, "One", sig, kAnyFileType)}, "a.bin", Filler(2 * N), 0},
        {"empty file", {MakeRecord(1, "One", sig, kAnyFileType)}, "a.bin", "", 0},
        {"file shorter than the signature",
         {MakeRecord(1, "One", sig, kAnyFileType)},
         "a.bin",
         "SIGN",
         0},
        {"no dot, typed record", {MakeRecord(1, "One", sig, kExe | kTxt)}, "README", sig, 0},
        {"no dot, any-file record", {MakeRecord(1, "One", sig, kAnyFileType)}, "README", sig, 1},
        {"report.txt, text record", {MakeRecord(1, "One", sig, kTxt)}, "report.txt", sig, 1},
        {"REPORT.TXT, text record", {MakeRecord(1, "One", sig, kTxt)}, "REPORT.TXT", sig, 1},
        {"report.txt.exe, text record",
         {MakeRecord(1, "One", sig, kTxt)},
         "report.txt.exe",
         sig,
         0},
        {"report.txt.exe, exe record", {MakeRecord(1, "One", sig, kExe)}, "report.txt.exe", sig, 0},
        {"wrong type", {MakeRecord(1, "One", sig, kExe)}, "pic.gif", sig, 0},
        {"15-character extension",
         {MakeRecord(1, "One", sig, kAnyFileType)},
         "a.123456789012345",
         sig,
         1},
        // A long extension never hides a file: it is of unknown type, tried with the records for
        // any file and not with typed ones.
        {"16-character extension, any-file record",
         {MakeRecord(1, "One", sig, kAnyFileType)},
         "a.1234567890123456",
         sig,
         1},
        {"16-character extension, typed record",
         {MakeRecord(1, "One", sig, kExe | kTxt)},
         "a.1234567890123456",
         sig,
         0},
        {"long extension ending in a known one",
         {MakeRecord(1, "One", sig, kTxt), MakeRecord(2, "Two", sig, kAnyFileType)},
         "setup.for.windows.exe",
         sig,
         2},
        {"two matching records: the earlier in the database wins",
         {MakeRecord(1, "One", "first", kAnyFileType),
          MakeRecord(2, "Two", "second", kAnyFileType)},
         "a.bin",
         "second...first",
         1},
        {"earlier record not selected",
         {MakeRecord(1, "One", "first", kGif), MakeRecord(2, "Two", "second", kAnyFileType)},
         "a.exe",
         "first second",
         2},
        {"trailing zero bytes are not padding",
         {MakeRecord(1, "One", std::string("AB\0\0", 4), kAnyFileType)},
         "a.bin",
         "xxAB",
         0},
        {"trailing zero bytes in the data",
         {MakeRecord(1, "One", std::string("AB\0\0", 4), kAnyFileType)},
         "a.bin",
         std::string("xxAB\0\0", 6),
         1},
        {"zero signature past a full block",
         {MakeRecord(1, "One", std::string(8, '\0'), kAnyFileType)},
         "a.bin",
         Filler(N),
         0},
        {"two records share their rarest bytes: the one whose whole signature occurs wins",
         {MakeRecord(1, "One", "one:" + kRare, kAnyFileType),
          MakeRecord(2, "Two", "two:" + kRare, kAnyFileType)},
         "a.bin",
         "xx two:" + kRare + " one" + kRare,
         2},
        {"rarest bytes at the end of the file, the signature runs past it",
         {MakeRecord(1, "One", kRare + "tail", kAnyFileType)},
         "a.bin",
         "xx" + kRare + "ta",
         0},
        {"common start in one block, rarest bytes in the next",
         {MakeRecord(1, "One", "the common text " + kRare, kAnyFileType)},
         "a.bin",
         Filler(N - 10) + "the common text " + kRare + Filler(10),
         1},
        {"unusable length never matches, a later record still does",
         {MakeRecord(1, "Bad", "", kAnyFileType), MakeRecord(2, "Two", "second", kAnyFileType)},
         "a.bin",
         "second",
         2},
    };
    // A fresh engine and a reloaded database for each case, so nothing from an earlier case
    // carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CScanEngine engine;
        Load(engine, c.records);
        dev.WriteFile(std::string("\\files\\") + c.name, c.content);
        // The directory and the file name go in separately, as they would for a file found while
        // walking a folder.
        const SignatureMatch m = engine.MatchSignatures(u"\\files", U(c.name));
        EXPECT_EQ(m.found, c.expectedId != 0);
        // Id and Name say nothing on a miss, so only the found flag is checked.
        if (c.expectedId == 0) continue;
        EXPECT_EQ(m.Id, c.expectedId);
        EXPECT_EQ(m.Name, c.expectedId == 1 ? u"One" : u"Two");
    }
}

// The length field is set far beyond the three stored bytes. The file holds "abc" at its start and
// is longer than 300 bytes, so neither a short match nor running out of file explains a miss: the
// record itself must be rejected.
TEST_P(MatcherTest, OversizedSignatureLengthNeverMatches) {
    VirusRecord bad = MakeRecord(1, "Bad", "abc", kAnyFileType);
    bad.SignatureLength = 300;
    CScanEngine engine;
    Load(engine, {bad});
    dev.WriteFile("\\a.bin", "abc" + Filler(400));
    EXPECT_FALSE(engine.MatchSignatures(u"\\", u"a.bin").found);
}

TEST_P(MatcherTest, DatabaseFileNeverMatchesItself) {
    // A record whose signature is the stored form of its own first bytes.
    VirusRecord self = MakeRecord(7, "Self", "placeholder", kAnyFileType);
    const std::string head = StoredBytes({self}).substr(0, 12);
    self = MakeRecord(7, "Self", head, kAnyFileType);
    ASSERT_EQ(StoredBytes({self}).substr(0, 12), head);
    CScanEngine engine;
    Load(engine, {self});
    // An identical copy under another name must still be reported.
    dev.WriteFile("\\QV\\copy.dat", StoredBytes({self}));
    EXPECT_TRUE(engine.MatchSignatures(u"\\QV", u"copy.dat").found);
    // The database file itself is never matched, whether or not the directory ends in a separator.
    EXPECT_FALSE(engine.MatchSignatures(u"\\QV", u"QVVirusDB.dat").found);
    EXPECT_FALSE(engine.MatchSignatures(u"\\QV\\", u"QVVirusDB.dat").found);

    CGuardEngine guard;
    // The guard reports a successful load as 0.
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat"), 0);
    guard.Matcher().SetKind(GetParam());
    // The guard writes the matched record's name into this buffer.
    std::array<char16_t, kVirusNameSize> name{};
    // Until SetVirusDatabasePath is called the guard has no path to skip, so the database file
    // matches like any other.
    EXPECT_TRUE(guard.MatchSignatures(u"\\QV\\QVVirusDB.dat", name));  // no path set yet
    guard.SetVirusDatabasePath(u"\\QV\\QVVirusDB.dat");
    EXPECT_FALSE(guard.MatchSignatures(u"\\QV\\QVVirusDB.dat", name));
    // A doubled separator in the path still counts as the database file.
    EXPECT_FALSE(guard.MatchSignatures(u"\\QV\\\\QVVirusDB.dat", name));
    EXPECT_TRUE(guard.MatchSignatures(u"\\QV\\copy.dat", name));
}

// The first hook runs once per block read and the second once per yield. long.bin is 5N+7+6 bytes:
// five full blocks and a partial one, so 6 blocks and 3 yields. Only the any-file record applies
// to a .bin.
TEST_P(MatcherTest, BlocksStopsAndYieldsFallWhereTheyShould) {
    const std::string sig = "needle";
    CScanEngine engine;
    Load(engine, {MakeRecord(1, "One", "other", kExe), MakeRecord(2, "Two", sig, kAnyFileType)});
    uint32_t blocks = 0, yields = 0;
    engine.Matcher().SetPacingHooks({[&](uint32_t) { ++blocks; }, [&] { ++yields; }});
    dev.WriteFile("\\long.bin", Filler(5 * N + 7) + sig);
    dev.WriteFile("\\long.exe", Filler(5 * N + 7) + sig);
    dev.WriteFile("\\pic.gif", sig);

    // Six blocks for the one selected record; a yield on every second one.
    EXPECT_TRUE(engine.MatchSignatures(u"\\", u"long.bin").found);
    EXPECT_EQ(blocks, 6u);
    EXPECT_EQ(yields, 3u);

    // Two selected records: the plain search reads the file once for each, the fast one once;
    // the block count runs on across the records of one file.
    blocks = yields = 0;
    EXPECT_TRUE(engine.MatchSignatures(u"\\", u"long.exe").found);
    // For long.exe both records are selected. Plain reads the file once per record (2 × 6 = 12
    // blocks), while Fast reads it once.
    EXPECT_EQ(blocks, GetParam() == MatcherKind::Plain ? 12u : 6u);
    EXPECT_EQ(yields, blocks / 2);

    // Only an exe record applies to nothing here: unselected records never read the file.
    CScanEngine typed;
    Load(typed, {MakeRecord(1, "One", sig, kExe)});
    blocks = 0;
    typed.Matcher().SetPacingHooks({[&](uint32_t) { ++blocks; }, [] {}});
    EXPECT_FALSE(typed.MatchSignatures(u"\\", u"pic.gif").found);
    EXPECT_EQ(blocks, 0u);
}

// The guard selects every record whatever its mask. ExeOnly matches a .gif file, and Straddler
// matches even though its mask is 0. The file is kGuardBlockSize-3 filler plus a 9-byte signature:
// 3 bytes land in block one and 6 in block two, giving 2 blocks, or 4 for Plain with two records.
TEST_P(MatcherTest, GuardTriesEveryRecordWithItsOwnBlocks) {
    const std::string sig = "guard-sig";
    WriteDatabase("\\QVVirusDB.dat",
                  {MakeRecord(5, "ExeOnly", "exe-only", kExe), MakeRecord(6, "Straddler", sig, 0)});
    CGuardEngine guard;
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QVVirusDB.dat"), 0);
    guard.SetVirusDatabasePath(u"\\QVVirusDB.dat");
    guard.Matcher().SetKind(GetParam());
    uint32_t blocks = 0;
    guard.Matcher().SetPacingHooks({[&](uint32_t) { ++blocks; }, [] {}});
    dev.WriteFile("\\pic.gif", Filler(kGuardBlockSize - 3) + sig);
    std::array<char16_t, kVirusNameSize> name{};
    EXPECT_TRUE(guard.MatchSignatures(u"\\pic.gif", name));
    EXPECT_EQ(std::u16string(name.data()), u"Straddler");
    EXPECT_EQ(blocks, GetParam() == MatcherKind::Plain ? 4u : 2u);

    dev.WriteFile("\\pic2.gif", "xx exe-only");
    // Cleared so the next check cannot pass on the name left from the previous match.
    name.fill(0);
    EXPECT_TRUE(guard.MatchSignatures(u"\\pic2.gif", name));
    EXPECT_EQ(std::u16string(name.data()), u"ExeOnly");
    // A missing file reports no match rather than an error.
    EXPECT_FALSE(guard.MatchSignatures(u"\\missing.gif", name));
}

// The archive look takes the first bytes from the signature test instead of opening the file
// again; they must be the file's own, across blocks, or the look is made the long way.
TEST_P(MatcherTest, FirstBytesReadAreHandedOn) {
    // The signature occurs in none of the files, so Match returns -1 after reading every block.
    WriteDatabase("\\QVVirusDB.dat", {MakeRecord(5, "Sig", "never-in-these-files", 0)});
    CGuardEngine guard;
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QVVirusDB.dat"), 0);
    CSignatureMatcher& matcher = guard.Matcher();
    matcher.SetKind(GetParam());
    std::string text;
    // The text is "0,1,2,..." until it is at least five guard blocks long, so bytes taken from the
    // wrong offset would differ from the expected prefix.
    for (int i = 0; text.size() < 5 * kGuardBlockSize; ++i) text += std::to_string(i) + ",";
    const struct {
        const char* what;
        size_t size;
        size_t want;
    } cases[] = {
        {"several blocks wanted of a longer file", text.size(), 3 * kGuardBlockSize + 5},
        {"a file shorter than what is wanted", kGuardBlockSize + 7, 3 * kGuardBlockSize},
        {"less than a block", text.size(), 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Worked cases: a want of 3 blocks + 5 reaches into the fourth block, and a file of one
        // block + 7 gets only those bytes. A want of 100 stays inside the first block.
        const std::string bytes = text.substr(0, c.size);
        dev.WriteFile("\\f.bin", bytes);
        CSignatureMatcher::Head head;
        head.want = c.want;
        EXPECT_EQ(matcher.Match(u"\\f.bin", Selection::Every(), nullptr, &head), -1);
        if (GetParam() == MatcherKind::Plain) {
            EXPECT_FALSE(head.complete);  // read once per record: looked at the long way
            continue;
        }
        EXPECT_TRUE(head.complete);
        // The handed-on bytes are the file's first min(want, size) bytes.
        EXPECT_EQ(std::string(head.bytes.begin(), head.bytes.end()),
                  bytes.substr(0, std::min(c.want, c.size)));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MatcherTest,
                         ::testing::Values(MatcherKind::Fast, MatcherKind::Plain),
                         [](const auto& info) {
                             // The names make up the parameter part of each test name, as in
                             // Kinds/MatcherTest.Foo/Fast.
                             return info.param == MatcherKind::Fast ? "Fast" : "Plain";
                         });

class MatcherPropertyTest : public EngineTest {};

// The one-pass matcher and the block-by-block search agree with the plain meaning on random
// files and random signatures, most of them placed across block boundaries. Every third round
// cuts the signatures from one shared text, so that many records hold the same bytes (equal
// signatures, one inside another, common runs) and hits must be told apart record by record.
TEST_F(MatcherPropertyTest, FastAndPlainAgreeOnRandomInputs) {
    // A fixed seed makes every round reproducible when an assertion reports its round.
    std::mt19937 rng(20240611);
    // A four-byte alphabet makes accidental occurrences and shared prefixes common, and it
    // includes the zero byte and a byte with its top bit set.
    const char alphabet[] = {'a', 'b', '\0', '\xff'};
    auto randomBytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = alphabet[rng() % 4];
        return s;
    };
    int found = 0;
    for (int round = 0; round < 60; ++round) {
        // Odd rounds test the guard with its block size and Selection::Every(). Even rounds test
        // the service with its block size and a kExe selection.
        const bool guardSide = round % 2 == 1;
        const size_t blockSize = guardSide ? kGuardBlockSize : kServiceBlockSize;
        const bool related = round % 3 == 2;
        const std::string shared = randomBytes(300);
        std::vector<VirusRecord> records;
        // Related rounds have 10 to 39 records and the others 1 to 12.
        const size_t count = related ? 10 + rng() % 30 : 1 + rng() % 12;
        for (size_t i = 0; i < count; ++i) {
            // About one signature in three is 1 to 4 bytes long, and the rest are 1 to 256 bytes.
            const size_t length = rng() % 3 == 0 ? 1 + rng() % 4 : 1 + rng() % 256;
            std::string signature = randomBytes(length);
            // Cut from the shared text at offset 0 or below 40, so signatures coincide, contain
            // one another or share runs.
            if (related) signature = shared.substr(rng() % 3 == 0 ? 0 : rng() % 40, length);
            const uint32_t mask = rng() % 2 ? kAnyFileType : (rng() % 2 ? kExe : kTxt);
            records.push_back(MakeRecord(static_cast<int32_t>(100 + i), "R" + std::to_string(i),
                                         signature, mask));
        }
        WriteDatabase("\\QVVirusDB.dat", records);
        CScanEngine service;
        EXPECT_TRUE(service.LoadVirusDatabase(u"\\QVVirusDB.dat").ok());
        CGuardEngine guard;
        ASSERT_EQ(guard.LoadVirusDatabase(u"\\QVVirusDB.dat"), 0);
        CSignatureMatcher& fast = guardSide ? guard.Matcher() : service.Matcher();
        // Built with the block size of the side under test and set to Plain, so its blocks fall
        // where the fast matcher's do.
        CSignatureMatcher plain(blockSize, kServiceTableRecords);
        ASSERT_TRUE(plain.LoadDatabase(u"\\QVVirusDB.dat"));
        plain.SetKind(MatcherKind::Plain);

        for (int file = 0; file < 8; ++file) {
            // Up to four blocks long, and possibly empty, in which case nothing is planted.
            std::string bytes = randomBytes(rng() % (4 * blockSize));
            for (int k = 0; k < 3 && !bytes.empty(); ++k) {
                const std::string sig(records[rng() % count].SignatureBytes());
                // Trace for a 10-byte signature with boundary 2B: a draw of 4 gives at = 2B-4, so
                // 4 bytes fall before the boundary and 6 after. Draws of 0 or 11 leave it wholly
                // after or wholly before. The replace clips at the end of the file, so a planted
                // signature can be cut short.
                const size_t boundary = blockSize * (1 + rng() % 3);
                size_t at =
                    boundary - std::min(boundary, static_cast<size_t>(rng() % (sig.size() + 2)));
                if (rng() % 4 == 0) at = rng() % bytes.size();
                if (at < bytes.size())
                    bytes.replace(at, std::min(sig.size(), bytes.size() - at), sig);
            }
            dev.WriteFile("\\f.exe", bytes);
            // Reference and matchers get the same selection, so masks it rejects are skipped on
            // both sides.
            const Selection selection = guardSide ? Selection::Every() : Selection{false, kExe};
            const int32_t expected = ReferenceMatch(records, bytes, selection);
            found += expected >= 0;
            // Stops at the first disagreement and reports the round.
            ASSERT_EQ(fast.Match(u"\\f.exe", selection), expected) << "round " << round;
            ASSERT_EQ(plain.Match(u"\\f.exe", selection), expected) << "round " << round;
        }
    }
    // 60 rounds of 8 files each: more than 100 of the 480 files must produce a hit.
    EXPECT_GT(found, 100);  // the rounds do exercise hits, not only misses
}

// The same agreement at the sizes of real databases, where the large-set matcher takes over:
// many shared anchors, equal signatures and signatures inside others, very short signatures, all
// three kinds of mask, hits planted across block boundaries. A million records run in the
// benchmark job (bench/compare.sh sets QV_MATCHER_MILLION=1), being slow to check plainly.
class MatcherScaleTest : public EngineTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MatcherScaleTest, FastAgreesWithThePlainMeaning) {
    const size_t count = GetParam();
    // Seeding from the count makes each size reproducible and different from the others.
    std::mt19937 rng(static_cast<uint32_t>(count));
    auto pick = [&](std::string_view alphabet, size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    const std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";
    const std::string rare = "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff";
    // The text letters plus twelve bytes the filler never contains, so a signature using them
    // mostly occurs only where it is planted.
    const std::string signatureBytes = text + "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b";
    std::vector<VirusRecord> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string signature;
        // Kind 0 (1 in 50) takes 1 to 3 bytes from `rare`. Kinds 1 to 5 derive from an earlier
        // record. Other signatures are 4 to 11 bytes long for one draw in four, and 4 to 64 bytes
        // otherwise.
        const unsigned kind = rng() % 50;
        if (kind == 0) {
            signature = pick(rare, 1 + rng() % 3);
        } else if (kind < 6 && i > 0) {
            // Equal to an earlier record, or inside or around one.
            const std::string other(records[rng() % i].SignatureBytes());
            // The offset is below size-4, so the suffix keeps at least 5 bytes.
            if (rng() % 2 && other.size() > 4)
                signature = other.substr(rng() % (other.size() - 4));
            else
                signature = other + pick(signatureBytes, rng() % 3);
        } else {
            signature = pick(signatureBytes, 4 + (rng() % 4 == 0 ? rng() % 8 : rng() % 61));
        }
        const uint32_t mask = rng() % 3 == 0 ? kAnyFileType : (rng() % 2 ? kExe : kTxt);
        // Appending can push a signature past kSignatureSize, so it is cut back to fit.
        records.push_back(MakeRecord(static_cast<int32_t>(i), "S" + std::to_string(i),
                                     signature.substr(0, kSignatureSize), mask));
    }
    WriteDatabase("\\QVVirusDB.dat", records);
    CScanEngine service;
    EXPECT_TRUE(service.LoadVirusDatabase(u"\\QVVirusDB.dat").ok());
    // The guard compiles and keeps a cache; a second service takes its table from it.
    dev.WriteFile("\\QVVirusDB.dat.cache", "");
    CGuardEngine guard;
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QVVirusDB.dat"), 0);
    ASSERT_TRUE(guard.Matcher().Database().CacheWritten());
    CScanEngine cached;
    EXPECT_TRUE(cached.LoadVirusDatabase(u"\\QVVirusDB.dat").ok());
    ASSERT_TRUE(cached.Database().FromCache());
    ASSERT_EQ(cached.Database().Count(), static_cast<int32_t>(count));
    std::unique_ptr<CSignatureMatcher> plain;
    // Plain reads the file once per selected record, so it is only built for the small sizes.
    if (count <= 1000) {
        plain = std::make_unique<CSignatureMatcher>(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(plain->LoadDatabase(u"\\QVVirusDB.dat"));
        plain->SetKind(MatcherKind::Plain);
    }

    // Declared before the loop that narrows widths, so the widest is restored however the test
    // ends.
    const WidestAfter widestAfter;
    int found = 0;
    for (int file = 0; file < 24; ++file) {
        const bool guardSide = file % 2 == 1;
        const size_t blockSize = guardSide ? kGuardBlockSize : kServiceBlockSize;
        // Never empty, so the random offsets taken with % bytes.size() below are defined.
        std::string bytes = pick(text, 1 + rng() % (3 * blockSize));
        // Late records too, so a hit far down the file order has to be found, and one well
        // inside the first block, away from any boundary.
        for (int k = 0; k < 4; ++k) {
            const size_t index =
                k == 0 ? count - 1 - rng() % std::min<size_t>(count, 50) : rng() % count;
            const std::string sig(records[index].SignatureBytes());
            const size_t boundary = blockSize * (1 + rng() % 2);
            size_t at =
                boundary - std::min(boundary, static_cast<size_t>(rng() % (sig.size() + 2)));
            if (rng() % 3 == 0) at = rng() % bytes.size();
            // The fourth plant starts between kSignatureSize and blockSize-kSignatureSize, so a
            // signature of up to kSignatureSize bytes lies wholly inside the first block.
            if (k == 3) at = kSignatureSize + rng() % (blockSize - 2 * kSignatureSize);
            if (at < bytes.size()) bytes.replace(at, std::min(sig.size(), bytes.size() - at), sig);
        }
        dev.WriteFile("\\f.exe", bytes);
        const Selection selection = guardSide ? Selection::Every() : Selection{false, kExe};
        const int32_t expected = ReferenceMatch(records, bytes, selection);
        found += expected >= 0;
        CSignatureMatcher& fast = guardSide ? guard.Matcher() : service.Matcher();
        // Every supported width must give the same answer as the reference.
        for (const VectorWidth width : SupportedVectorWidths()) {
            LimitVectorWidth(width);
            ASSERT_EQ(fast.Match(u"\\f.exe", selection), expected)
                << "file " << file << ", vector width " << static_cast<int>(width);
        }
        // The plain matcher was built with the service block size, so it is used only for
        // service-side files.
        if (plain && !guardSide) {
            ASSERT_EQ(plain->Match(u"\\f.exe", selection), expected) << "file " << file;
        }
        if (!guardSide) {
            // The table loaded from the cache must agree both in index and, through
            // MatchSignatures, in the reported name.
            ASSERT_EQ(cached.Matcher().Match(u"\\f.exe", selection), expected) << "file " << file;
            if (expected >= 0) {
                EXPECT_EQ(A(cached.MatchSignatures(u"\\", u"f.exe").Name),
                          A(records[static_cast<size_t>(expected)].WideName()));
            }
        }
    }
    // At least 4 of the 24 files must produce a hit.
    EXPECT_GT(found, 3);
}

std::vector<size_t> ScaleSizes() {
    // Both sizes run by default. A million records is added only when QV_MATCHER_MILLION starts
    // with '1'.
    std::vector<size_t> sizes{16, 100000};
    if (const char* million = std::getenv("QV_MATCHER_MILLION"); million && *million == '1')
        sizes.push_back(1000000);
    return sizes;
}

// Test names carry the record count, for example
// Records/MatcherScaleTest.FastAgreesWithThePlainMeaning/16.
INSTANTIATE_TEST_SUITE_P(Records, MatcherScaleTest, ::testing::ValuesIn(ScaleSizes()),
                         [](const auto& info) { return std::to_string(info.param); });

// A file that is one anchor over and over passes every lane of every lookup: the queue of
// candidates fills to the brim with a record the selection leaves out, and a hit at the very end
// is still found, at every vector width.
class MatcherFloodTest : public EngineTest {};

TEST_F(MatcherFloodTest, EveryLanePassingStillFindsTheLastHit) {
    std::mt19937 rng(7);
    const std::string target = "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99";
    // First in file order, so each of its candidates is compared in full, and never selected.
    std::vector<VirusRecord> records{MakeRecord(0, "Flood", std::string(40, 'a') + "abcd", kTxt)};
    for (int32_t i = 1; i <= 6000; ++i) {
        // 8 to 31 bytes, each from 0x80 to 0xBF, none of which occur in the all-'a' filler.
        std::string signature(8 + rng() % 24, '\0');
        for (auto& c : signature) c = static_cast<char>(0x80 + rng() % 64);
        records.push_back(MakeRecord(i, "S" + std::to_string(i), signature, kExe));
    }
    records.push_back(MakeRecord(6001, "Last", target, kExe));
    WriteDatabase("\\QVVirusDB.dat", records);
    CScanEngine service;
    EXPECT_TRUE(service.LoadVirusDatabase(u"\\QVVirusDB.dat").ok());

    const WidestAfter widestAfter;
    // With length N the target ends the first block. With 3N+5 it runs from 3N-5 to 3N+5, across
    // the third boundary.
    for (const size_t length : {kServiceBlockSize, 3 * kServiceBlockSize + 5}) {
        std::string bytes(length, 'a');
        bytes.replace(length - target.size(), target.size(), target);
        dev.WriteFile("\\f.exe", bytes);
        const Selection selection{false, kExe};
        const int32_t expected = ReferenceMatch(records, bytes, selection);
        // The reference confirms the only selected hit is the last record, index 6001.
        ASSERT_EQ(expected, static_cast<int32_t>(records.size() - 1));
        for (const VectorWidth width : SupportedVectorWidths()) {
            LimitVectorWidth(width);
            EXPECT_EQ(service.Matcher().Match(u"\\f.exe", selection), expected)
                << length << " bytes, vector width " << static_cast<int>(width);
        }
        // With the target overwritten, only unselected candidates remain, and the result must be
        // -1.
        bytes.replace(length - target.size(), target.size(), std::string(target.size(), 'a'));
        dev.WriteFile("\\f.exe", bytes);
        EXPECT_EQ(service.Matcher().Match(u"\\f.exe", selection), -1);
    }
}
