#include "engine/matcher_cache.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "engine/matcher.h"
#include "engine/scan_job.h"
#include "engine_fixture.h"
#include "platform/bytes.h"
#include "qvtest/permissions.h"

using namespace qv::engine;
using namespace enginetest;

namespace {

constexpr uint32_t kExe = 0x1;

class MatcherCacheTest : public EngineTest {
protected:
    // Record 0's signature is short, so the library is given all of it: a stale compiled
    // database cannot find the changed bytes.
    std::vector<VirusRecord> Records(char first) const {
        std::vector<VirusRecord> r;
        r.push_back(MakeRecord(1, "Short", std::string("SIG") + first, kAnyFileType));
        for (int i = 0; i < 20; ++i)
            r.push_back(MakeRecord(10 + i, "R" + std::to_string(i),
                                   "signature-number-" + std::to_string(i), kExe));
        return r;
    }
    // What the service's matcher reports for a file of these bytes.
    int32_t MatchBytes(CSignatureMatcher& m, const std::string& bytes) {
        dev.WriteFile("\\probe.exe", bytes);
        return m.Match(u"\\probe.exe", Selection{false, kExe});
    }
};

TEST_F(MatcherCacheTest, NoCacheIsCreatedUnasked) {
    WriteDatabase("\\QVVirusDB.dat", Records('A'));
    CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
    ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
    EXPECT_FALSE(m.Database().CacheWritten());
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\QVVirusDB.dat.cache")));
    EXPECT_EQ(MatchBytes(m, "xxSIGAxx"), 0);
}

// A cache file that is there (as qvdb build --cache leaves it) is renewed on the first load and
// serves every load after.
TEST_F(MatcherCacheTest, KeptCacheIsRenewedOnceAndUsedAfter) {
    WriteDatabase("\\QVVirusDB.dat", Records('A'));
    dev.WriteFile("\\QVVirusDB.dat.cache", "");
    const std::vector<std::string> files = {"xxSIGAxx", "..signature-number-7..", "nothing",
                                            "signature-number-19SIGA"};
    std::vector<int32_t> fresh, cached;
    for (int pass = 0; pass < 2; ++pass) {
        CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
        EXPECT_EQ(m.Database().FromCache(), pass == 1);
        EXPECT_EQ(m.Database().CacheWritten(), pass == 0);
        for (const auto& f : files) (pass == 0 ? fresh : cached).push_back(MatchBytes(m, f));
    }
    EXPECT_EQ(fresh, (std::vector<int32_t>{0, 8, -1, 0}));
    EXPECT_EQ(cached, fresh);
}

// Each way a cache can stop fitting its database; the cache is rebuilt, rewritten, and the
// changed database's own answers come out.
TEST_F(MatcherCacheTest, StaleDamagedOrForeignCacheIsRebuilt) {
    const std::string cachePath = "\\QVVirusDB.dat.cache";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* hit;     // found only when the database's current bytes were compiled
        const char* reason;  // in the note that says why the cache was not used; "": no note
    };
    const Case cases[] = {
        {"database changed by one byte",
         [&] {
             const std::string db = dev.ReadFile("\\QVVirusDB.dat");
             WriteDatabase("\\QVVirusDB.dat", Records('B'));
             const std::string changed = dev.ReadFile("\\QVVirusDB.dat");
             size_t differing = 0;
             for (size_t i = 0; i < db.size(); ++i) differing += db[i] != changed[i];
             ASSERT_EQ(differing, 1u);
         },
         "..SIGB..", "other database bytes"},
        {"cache truncated",
         [&] {
             const std::string c = dev.ReadFile(cachePath);
             dev.WriteFile(cachePath, c.substr(0, c.size() / 2));
         },
         "..SIGA..", "damaged or cut short: payload length in the trailer differs"},
        {"cache cut by one byte",
         [&] {
             const std::string c = dev.ReadFile(cachePath);
             dev.WriteFile(cachePath, c.substr(0, c.size() - 1));
         },
         "..SIGA..", "damaged or cut short: payload length in the trailer differs"},
        {"cache payload damaged",
         [&] {
             std::string c = dev.ReadFile(cachePath);
             c[c.size() / 2] ^= 0x40;
             dev.WriteFile(cachePath, c);
         },
         "..SIGA..", "damaged or cut short: payload hash differs from the trailer's"},
        {"cache of another database",
         [&] {
             WriteDatabase("\\Other.dat", Records('B'));
             dev.WriteFile("\\Other.dat.cache", "");
             CVirusDatabase other(kServiceTableRecords);
             ASSERT_TRUE(other.Load(u"\\Other.dat"));
             dev.WriteFile(cachePath, dev.ReadFile("\\Other.dat.cache"));
         },
         "..SIGA..", "other database bytes"},
        {"cache of another engine build",
         [&] {
             // A whole, well-formed cache whose key differs only in the build.
             const std::string c = dev.ReadFile(cachePath);
             const auto* p = reinterpret_cast<const uint8_t*>(c.data());
             const MatcherCacheKey key{qv::bytes::GetU64(p + 8), qv::bytes::GetU64(p + 16),
                                       MatcherBuildId()};
             const qv::Result<std::string_view> payload = DecodeMatcherCache(c, key);
             ASSERT_TRUE(payload.ok()) << payload.status().ToString();
             dev.WriteFile(cachePath,
                           EncodeMatcherCache({key.DatabaseHash, key.DatabaseSize, "another build"},
                                              *payload));
         },
         "..SIGA..", "another build of the matcher"},
        {"cache empty", [&] { dev.WriteFile(cachePath, ""); }, "..SIGA..", ""},
        {"cache far larger than any database gives",
         // Sparse: rejected by its size, never read into memory.
         [&] { std::filesystem::resize_file(dev.Host(cachePath), uint64_t{1} << 30); }, "..SIGA..",
         "damaged or cut short: larger than any cache of its database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev.WriteFile("\\Other.dat.cache", "");
        dev.WriteFile(cachePath, "");
        WriteDatabase("\\QVVirusDB.dat", Records('A'));
        {
            CVirusDatabase first(kServiceTableRecords);
            ASSERT_TRUE(first.Load(u"\\QVVirusDB.dat"));
            ASSERT_FALSE(first.FromCache());
        }
        c.spoil();
        CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
        EXPECT_FALSE(m.Database().FromCache());
        EXPECT_TRUE(m.Database().CacheWritten());
        EXPECT_EQ(MatchBytes(m, c.hit), 0);
        const std::vector<std::string>& notes = m.Database().CacheNotes();
        if (*c.reason != 0) {
            ASSERT_FALSE(notes.empty());
            EXPECT_NE(notes.front().find(c.reason), std::string::npos) << notes.front();
        } else {
            EXPECT_EQ(notes.size(), 1u);  // only where the rebuilt one was kept
        }
        // The rewritten cache now serves.
        CVirusDatabase again(kServiceTableRecords);
        ASSERT_TRUE(again.Load(u"\\QVVirusDB.dat"));
        EXPECT_TRUE(again.FromCache());
    }
}

// A database large enough for the anchor tables: a byte changed anywhere in its cache (the
// records, the tables, the trailer) or the cache cut short is caught, and the rebuilt matcher
// answers as the one the cache held.
TEST_F(MatcherCacheTest, AnchoredCacheDamagedAnywhereIsRebuilt) {
    std::vector<VirusRecord> records;
    for (int i = 0; i < 5000; ++i)
        records.push_back(MakeRecord(i, "A" + std::to_string(i),
                                     "anchored-signature-" + std::to_string(i * 7919),
                                     i % 2 ? kExe : kAnyFileType));
    // Short ones, which the library takes beside the anchors.
    records.push_back(MakeRecord(5000, "Short", "sh0rt", kAnyFileType));
    records.push_back(MakeRecord(5001, "Tiny", "t1", kAnyFileType));
    WriteDatabase("\\QVVirusDB.dat", records);
    dev.WriteFile("\\QVVirusDB.dat.cache", "");
    const std::vector<std::string> files = {
        "..anchored-signature-0..",
        "anchored-signature-",
        "xxanchored-signature-" + std::to_string(4999 * 7919) + "xx",
        "anchored-signature-7919anchored-signature-15838",
        "..sh0rt..t1",
        "t1"};
    std::vector<int32_t> expected;
    {
        CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
        ASSERT_TRUE(m.Database().CacheWritten());
        for (const auto& f : files) expected.push_back(MatchBytes(m, f));
    }
    EXPECT_EQ(expected, (std::vector<int32_t>{0, -1, 4999, 1, 5000, 5001}));
    const std::string good = dev.ReadFile("\\QVVirusDB.dat.cache");
    for (const double where : {0.0, 0.05, 0.3, 0.6, 0.9, 0.999}) {
        SCOPED_TRACE(where);
        std::string c = good;
        c[static_cast<size_t>(where * static_cast<double>(c.size() - 1))] ^= 0x01;
        dev.WriteFile("\\QVVirusDB.dat.cache", c);
        CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
        EXPECT_FALSE(m.Database().FromCache());
        EXPECT_TRUE(m.Database().CacheWritten());
        std::vector<int32_t> got;
        for (const auto& f : files) got.push_back(MatchBytes(m, f));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(dev.ReadFile("\\QVVirusDB.dat.cache"), good);
    }
    dev.WriteFile("\\QVVirusDB.dat.cache", good.substr(0, good.size() - 17));
    CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
    ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
    EXPECT_FALSE(m.Database().FromCache());
    CSignatureMatcher again(kServiceBlockSize, kServiceTableRecords);
    ASSERT_TRUE(again.LoadDatabase(u"\\QVVirusDB.dat"));
    EXPECT_TRUE(again.Database().FromCache());
    std::vector<int32_t> got;
    for (const auto& f : files) got.push_back(MatchBytes(again, f));
    EXPECT_EQ(got, expected);
}

// The cache's tables are read where they lie and checked where used: a payload that lies in its
// tables yet comes in a whole envelope (hash and key right, as a hostile writer could make it) is
// refused or, where it is taken, never leads a scan outside the records and tables it holds.
// AddressSanitizer watches the reads.
TEST_F(MatcherCacheTest, LyingPayloadInAWholeEnvelopeNeverLeadsOutside) {
    std::vector<VirusRecord> records;
    for (int i = 0; i < 6000; ++i)
        records.push_back(MakeRecord(i, "L" + std::to_string(i),
                                     "lying-table-signature-" + std::to_string(i * 104729),
                                     i % 3 ? kExe : kAnyFileType));
    WriteDatabase("\\QVVirusDB.dat", records);
    dev.WriteFile("\\QVVirusDB.dat.cache", "");
    {
        CVirusDatabase first(kServiceTableRecords);
        ASSERT_TRUE(first.Load(u"\\QVVirusDB.dat"));
        ASSERT_TRUE(first.CacheWritten());
    }
    const std::string good = dev.ReadFile("\\QVVirusDB.dat.cache");
    const auto* head = reinterpret_cast<const uint8_t*>(good.data());
    const MatcherCacheKey key{qv::bytes::GetU64(head + 8), qv::bytes::GetU64(head + 16),
                              MatcherBuildId()};
    const qv::Result<std::string_view> payload = DecodeMatcherCache(good, key);
    ASSERT_TRUE(payload.ok()) << payload.status().ToString();
    std::string probe;
    for (int i = 0; i < 6000; i += 97)
        probe += "lying-table-signature-" + std::to_string(i * 104729);
    std::mt19937 rng(26);
    int taken = 0;
    for (int round = 0; round < 60; ++round) {
        std::string lie(*payload);
        // Whole runs of 0xFF or random bytes: starts, counts and record indexes far out of range.
        const size_t at = rng() % lie.size();
        const size_t run = std::min<size_t>(1 + rng() % 64, lie.size() - at);
        for (size_t k = 0; k < run; ++k)
            lie[at + k] = round % 2 ? '\xff' : static_cast<char>(rng());
        dev.WriteFile("\\QVVirusDB.dat.cache", EncodeMatcherCache(key, lie));
        CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
        taken += m.Database().FromCache();
        const int32_t found = MatchBytes(m, probe);
        EXPECT_GE(found, -1);
        EXPECT_LT(found, m.Database().Count());
    }
    EXPECT_GT(taken, 0);  // some lies are only found out where they are used
}

TEST_F(MatcherCacheTest, UnwritableCacheStillLoadsAndMatches) {
    WriteDatabase("\\QVVirusDB.dat", Records('A'));
    // A folder where the cache file would go: it can be neither read nor replaced.
    std::filesystem::create_directory(dev.Host("\\QVVirusDB.dat.cache"));
    CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
    ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
    EXPECT_FALSE(m.Database().FromCache());
    EXPECT_FALSE(m.Database().CacheWritten());
    EXPECT_EQ(MatchBytes(m, "xSIGAx"), 0);
}

TEST_F(MatcherCacheTest, CacheFileIsNeverReportedAsInfected) {
    WriteDatabase("\\QVVirusDB.dat", Records('A'));
    dev.WriteFile("\\QVVirusDB.dat.cache", "");
    CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
    m.SetDatabasePath(u"\\QVVirusDB.dat");
    ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
    ASSERT_TRUE(m.Database().CacheWritten());
    EXPECT_EQ(m.Match(u"\\QVVirusDB.dat.cache", Selection::Every()), -1);
    EXPECT_EQ(m.Match(u"\\\\QVVirusDB.dat.cache", Selection::Every()), -1);
}

}  // namespace

namespace {

// Every file of the user's cache folder (the device's own in tests).
std::vector<std::string> UserCacheFiles() {
    std::vector<std::string> out;
    const char* base = std::getenv("XDG_CACHE_HOME");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             std::filesystem::path(base ? base : "") / "quorvantis", ec))
        out.push_back(e.path().filename().string());
    return out;
}

bool AnyNoteHolds(const CVirusDatabase& db, std::string_view text) {
    for (const std::string& note : db.CacheNotes())
        if (note.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

// The service's engine keeps a compile that took long enough without being asked: beside the
// database where it may write, else in the user's cache folder; the next start uses it and
// answers alike.
TEST_F(MatcherCacheTest, SlowCompileIsKeptWhereItMayBeWrittenAndUsedNextStart) {
    const std::vector<std::string> files = {"xxSIGAxx", "..signature-number-7..", "nothing"};
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only database folder" : "writable database folder");
        std::filesystem::remove_all(dev.Host("\\db"));
        std::filesystem::remove_all(std::filesystem::path(std::getenv("XDG_CACHE_HOME")));
        WriteDatabase("\\db\\QVVirusDB.dat", Records('A'));
        if (readOnly)
            std::filesystem::permissions(dev.Host("\\db"), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_exec);
        qvtest::PermissionsApply closed;
        if (!closed.Active()) GTEST_SKIP() << "permissions cannot be made to bind here";
        std::vector<int32_t> answers[2];
        for (int start = 0; start < 2; ++start) {
            CScanEngine engine;
            engine.Matcher().SetCacheWriting(CVirusDatabase::CacheWriting::AfterSlowCompile,
                                             std::chrono::milliseconds(0));
            EXPECT_TRUE(engine.LoadVirusDatabase(u"\\db\\QVVirusDB.dat").ok());
            EXPECT_EQ(engine.Database().FromCache(), start == 1);
            EXPECT_EQ(engine.Database().CacheWritten(), start == 0);
            EXPECT_EQ(AnyNoteHolds(engine.Database(), "kept in"), start == 0);
            for (const auto& f : files) answers[start].push_back(MatchBytes(engine.Matcher(), f));
        }
        EXPECT_EQ(answers[0], (std::vector<int32_t>{0, 8, -1}));
        EXPECT_EQ(answers[1], answers[0]);
        EXPECT_EQ(std::filesystem::exists(dev.Host("\\db\\QVVirusDB.dat.cache")), !readOnly);
        EXPECT_EQ(
            UserCacheFiles(),
            readOnly
                ? std::vector<std::string>{CVirusDatabase::UserCacheName(u"\\db\\QVVirusDB.dat")}
                : std::vector<std::string>{});
        std::filesystem::permissions(dev.Host("\\db"), std::filesystem::perms::owner_all);
    }
}

TEST_F(MatcherCacheTest, QuickCompileIsNotKept) {
    WriteDatabase("\\QVVirusDB.dat", Records('A'));
    CScanEngine engine;  // keeps compiles of the default length or more
    EXPECT_TRUE(engine.LoadVirusDatabase(u"\\QVVirusDB.dat").ok());
    EXPECT_FALSE(engine.Database().CacheWritten());
    EXPECT_TRUE(engine.Database().CacheNotes().empty());
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\QVVirusDB.dat.cache")));
    EXPECT_TRUE(UserCacheFiles().empty());
}

// A cache that is there but cannot serve is named in the notes with the reason, then replaced.
TEST_F(MatcherCacheTest, UnusedCacheIsExplained) {
    WriteDatabase("\\QVVirusDB.dat", Records('A'));
    const std::string whole = *BuildMatcherCache(StoredBytes(Records('A')));
    const std::string other = *BuildMatcherCache(StoredBytes(Records('B')));
    const struct {
        std::string bytes;
        const char* reason;
    } cases[] = {
        {other, "other database bytes"},
        {whole.substr(0, whole.size() - 5), "damaged or cut short"},
        {whole.substr(0, 10), "damaged or cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        dev.WriteFile("\\QVVirusDB.dat.cache", c.bytes);
        CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
        EXPECT_FALSE(m.Database().FromCache());
        EXPECT_TRUE(m.Database().CacheWritten());
        EXPECT_TRUE(AnyNoteHolds(m.Database(), "QVVirusDB.dat.cache not used"));
        EXPECT_TRUE(AnyNoteHolds(m.Database(), c.reason));
        EXPECT_EQ(dev.ReadFile("\\QVVirusDB.dat.cache"), whole);
    }
}

namespace {

// A payload in a whole envelope (key and hash right) that lies in one field: each decoder of the
// cache says what it found wrong, the note carries it, and the matcher is rebuilt.
TEST_F(MatcherCacheTest, EachDecoderSaysWhatIsWrong) {
    const std::vector<VirusRecord> records = Records('A');
    WriteDatabase("\\QVVirusDB.dat", records);
    const std::string whole = *BuildMatcherCache(StoredBytes(records));
    const auto* head = reinterpret_cast<const uint8_t*>(whole.data());
    const MatcherCacheKey key{qv::bytes::GetU64(head + 8), qv::bytes::GetU64(head + 16),
                              MatcherBuildId()};
    const qv::Result<std::string_view> decoded = DecodeMatcherCache(whole, key);
    ASSERT_TRUE(decoded.ok()) << decoded.status().ToString();
    const std::string payload(*decoded);
    // The payload: the record count and slots of 20 bytes, the pool's length and bytes, then the
    // matcher, which starts with its first usable record.
    const size_t slots = qv::bytes::GetU64(reinterpret_cast<const uint8_t*>(payload.data()));
    ASSERT_EQ(slots, records.size());
    const size_t poolAt = 8 + 20 * slots;
    const size_t matcherAt =
        poolAt + 8 + qv::bytes::GetU64(reinterpret_cast<const uint8_t*>(payload.data()) + poolAt);
    auto withU32 = [&](size_t at, uint32_t v) {
        std::string p = payload;
        qv::bytes::PutU32(reinterpret_cast<uint8_t*>(p.data()) + at, v);
        return p;
    };
    const struct {
        const char* name;
        std::string payload;
        const char* reason;
    } cases[] = {
        {"record count past the end", withU32(4, 0xFFFFFFFF),
         "record table beyond the cache's end"},
        {"a record's name past the pool", withU32(8 + 20 * 3 + 12, 0xFFFFFF00),
         "record 3 lies beyond the pool"},
        {"first usable record past the table", withU32(matcherAt, 0x7FFFFFFF),
         "first usable record beyond the table"},
        {"last table cut short", payload.substr(0, payload.size() - 8),
         "anchor table beyond the cache's end"},
        {"bytes after the tables", payload + std::string(8, '\0'),
         "bytes after the matcher's tables"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev.WriteFile("\\QVVirusDB.dat.cache", EncodeMatcherCache(key, c.payload));
        CSignatureMatcher m(kServiceBlockSize, kServiceTableRecords);
        ASSERT_TRUE(m.LoadDatabase(u"\\QVVirusDB.dat"));
        EXPECT_FALSE(m.Database().FromCache());
        ASSERT_FALSE(m.Database().CacheNotes().empty());
        EXPECT_EQ(m.Database().CacheNotes().front(),
                  std::string("matcher cache \\QVVirusDB.dat.cache not used: it is damaged or cut "
                              "short: ") +
                      c.reason);
        EXPECT_EQ(MatchBytes(m, "xxSIGAxx"), 0);
        EXPECT_EQ(dev.ReadFile("\\QVVirusDB.dat.cache"), whole);
    }
    // The in-memory decoder says the same of the envelope.
    const struct {
        const char* name;
        std::string bytes;
        qv::Status::Kind kind;
        const char* reason;
    } envelopes[] = {
        {"too short for a trailer", whole.substr(0, 10), qv::Status::Kind::kCorruption,
         "trailer beyond the cache's end"},
        {"other key", EncodeMatcherCache({1, 2, "x"}, payload), qv::Status::Kind::kNotFound,
         "made for another key"},
        {"one byte short", whole.substr(0, whole.size() - 1), qv::Status::Kind::kCorruption,
         "payload length in the trailer differs from the file's"},
    };
    for (const auto& e : envelopes) {
        SCOPED_TRACE(e.name);
        const qv::Result<std::string_view> r = DecodeMatcherCache(e.bytes, key);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.status().kind(), e.kind);
        EXPECT_EQ(r.status().context(), e.reason);
    }
}

}  // namespace
