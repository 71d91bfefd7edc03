#include "engine/virus_db.h"

#include <filesystem>
#include <random>

#include "engine/guard_engine.h"
#include "engine/scan_job.h"
#include "engine_fixture.h"
#include "platform/faults.h"

using namespace qv::engine;
using namespace enginetest;

namespace {

std::vector<VirusRecord> SampleRecords(size_t n) {
    std::vector<VirusRecord> records;
    for (size_t i = 0; i < n; ++i)
        records.push_back(MakeRecord(static_cast<int32_t>(i) - 3, "Virus." + std::to_string(i),
                                     "sig-" + std::to_string(i) + "-end", kAnyFileType));
    return records;
}

void ExpectSameRecord(const VirusRecord& a, const VirusRecord& b) {
    EXPECT_EQ(a.Id, b.Id);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Signature, b.Signature);
    EXPECT_EQ(a.SignatureLength, b.SignatureLength);
    EXPECT_EQ(a.FileTypeMask, b.FileTypeMask);
}

}  // namespace

TEST(RecordCodec, FieldsSitAtTheirOffsetsLittleEndian) {
    VirusRecord r = MakeRecord(-2, "Name", "\x01\x02\x03", 0x10000201);
    const RecordBytes b = EncodeRecord(r);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4),
              (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 9), std::string("Name\0", 5));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 68, b.begin() + 72),
              (std::vector<uint8_t>{1, 2, 3, 0}));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 324, b.begin() + 328),
              (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 328, b.end()),
              (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x10}));
    ExpectSameRecord(DecodeRecord(b.data()), r);
}

TEST(RecordCodec, ScrambleIsItsOwnInverseAndKeepsItsKeySequence) {
    std::mt19937 rng(7);
    RecordBytes original;
    for (auto& b : original) b = static_cast<uint8_t>(rng());
    RecordBytes work = original;
    ScrambleRecord(work.data());
    EXPECT_NE(work, original);
    ScrambleRecord(work.data());
    EXPECT_EQ(work, original);

    // Databases already written must stay readable: the key sequence of the seed is fixed.
    RecordBytes zero{};
    ScrambleRecord(zero.data());
    EXPECT_EQ(zero[0], 0xA3);
    EXPECT_EQ(zero[92], 0xFF);
    EXPECT_EQ(zero[93], 0xA2);
    EXPECT_EQ(zero[94], 0xA3);
}

TEST(RecordCodec, NameWithoutTerminatorIsCutAt63Characters) {
    VirusRecord r;
    r.Name.fill('N');
    EXPECT_EQ(r.NameBytes(), std::string(63, 'N'));
    EXPECT_EQ(r.WideName(), std::u16string(63, u'N'));
    r.Name[0] = 0xE9;  // 8-bit text widens byte by byte
    EXPECT_EQ(r.WideName()[0], u'\u00e9');
}

class LoaderTest : public EngineTest {};

TEST_F(LoaderTest, CountsWholeRecordsOnly) {
    struct Case {
        const char* what;
        size_t records;
        size_t extraBytes;
        size_t minimum;
        int32_t expected;
        size_t capacity;
    } cases[] = {
        {"empty file", 0, 0, kServiceTableRecords, 0, 16},
        {"partial record after three", 3, 100, kServiceTableRecords, 3, 16},
        {"a lone partial record", 0, 331, kServiceTableRecords, 0, 16},
        {"exactly five", 5, 0, kServiceTableRecords, 5, 16},
        {"exactly the service table", 16, 0, kServiceTableRecords, 16, 16},
        {"one more than the service table", 17, 0, kServiceTableRecords, 17, 17},
        {"more than the guard table", 70, 5, kGuardTableRecords, 70, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto records = SampleRecords(c.records);
        dev.WriteFile("\\db.dat", StoredBytes(records) + std::string(c.extraBytes, '\x11'));
        CVirusDatabase db(c.minimum);
        ASSERT_TRUE(db.Load(u"\\db.dat"));
        EXPECT_EQ(db.Count(), c.expected);
        EXPECT_EQ(db.Capacity(), c.capacity);
        for (size_t i = 0; i < c.records; ++i) ExpectSameRecord(db.Record(i), records[i]);
        for (size_t i = static_cast<size_t>(c.expected); i < db.Capacity(); ++i) {
            ExpectSameRecord(db.Record(i), VirusRecord{});
        }
    }
}

TEST_F(LoaderTest, ReloadEmptiesTheTableFirst) {
    WriteDatabase("\\db.dat", SampleRecords(20));
    CVirusDatabase db(kServiceTableRecords);
    ASSERT_TRUE(db.Load(u"\\db.dat"));
    EXPECT_FALSE(db.Load(u"\\missing.dat"));
    EXPECT_EQ(db.Count(), 0);
    EXPECT_EQ(db.Capacity(), kServiceTableRecords);
    ExpectSameRecord(db.Record(0), VirusRecord{});
}

TEST_F(LoaderTest, MissingFileStopsTheGuardButNotTheService) {
    dev.WriteFile("\\x.txt", "sig-0-end");
    CGuardEngine guard;
    EXPECT_EQ(guard.LoadVirusDatabase(u"\\nowhere\\QVVirusDB.dat"), -1);
    CScanEngine service;
    const qv::Status missing = service.LoadVirusDatabase(u"\\nowhere\\QVVirusDB.dat");
    EXPECT_EQ(missing.kind(), qv::Status::Kind::kNotFound);
    EXPECT_EQ(missing.ToString(), "open \\nowhere\\QVVirusDB.dat: No such file or directory");
    EXPECT_EQ(service.Database().Count(), 0);
    EXPECT_FALSE(service.MatchSignatures(u"\\", u"x.txt").found);
    const uint8_t pattern[] = {'s', 'i', 'g'};
    EXPECT_EQ(service.CountStringMatches(u"\\x.txt", pattern, 3, false, 1), 1);

    WriteDatabase("\\QVVirusDB.dat", SampleRecords(1));
    EXPECT_EQ(guard.LoadVirusDatabase(u"\\QVVirusDB.dat"), 0);
    EXPECT_EQ(guard.Database().Count(), 1);
}

// A read that fails part-way through the database is never its end: the load fails with the
// error and where it happened, and keeps no record, whether the records were being read or only
// hashed to look for a cache first.
TEST_F(LoaderTest, ReadErrorFailsTheLoadInsteadOfLoadingPart) {
    const auto records = SampleRecords(3000);
    WriteDatabase("\\QVVirusDB.dat", records);
    const size_t size = records.size() * kVirusRecordSize;
    const struct {
        const char* what;
        int64_t readable;
        bool cacheThere;
    } cases[] = {
        {"nothing readable", 0, false},
        {"within the first record", 100, false},
        {"after a few thousand records' bytes", 2500 * kVirusRecordSize + 7, false},
        {"while hashing for the cache", 2000 * kVirusRecordSize, true},
        {"on the last byte", static_cast<int64_t>(size) - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.cacheThere)
            dev.WriteFile("\\QVVirusDB.dat.cache", "not a cache");
        else
            std::filesystem::remove(dev.Host("\\QVVirusDB.dat.cache"));
        CVirusDatabase db(kServiceTableRecords);
        qv::faults::SetReadErrorAfter(c.readable);
        const qv::Status loaded = db.Load(u"\\QVVirusDB.dat");
        qv::faults::SetReadErrorAfter(-1);
        EXPECT_EQ(loaded.kind(), qv::Status::Kind::kIOError);
        EXPECT_EQ(loaded.ToString(), "read \\QVVirusDB.dat: Input/output error");
        EXPECT_EQ(db.Count(), 0);
        EXPECT_EQ(db.Literals(), nullptr);
        ExpectSameRecord(db.Record(0), VirusRecord{});

        CGuardEngine guard;
        qv::faults::SetReadErrorAfter(c.readable);
        EXPECT_EQ(guard.LoadVirusDatabase(u"\\QVVirusDB.dat"), -1);
        qv::faults::SetReadErrorAfter(-1);
    }
    std::filesystem::remove(dev.Host("\\QVVirusDB.dat.cache"));
    CVirusDatabase db(kServiceTableRecords);
    qv::faults::SetReadErrorAfter(static_cast<int64_t>(size));
    const qv::Status whole = db.Load(u"\\QVVirusDB.dat");
    qv::faults::SetReadErrorAfter(-1);
    EXPECT_TRUE(whole.ok()) << whole.ToString();
    EXPECT_EQ(db.Count(), static_cast<int32_t>(records.size()));
}

TEST_F(LoaderTest, HundredThousandRecordsLoadAndMatch) {
    constexpr size_t kCount = 100000;
    std::mt19937 rng(3);
    std::vector<VirusRecord> records;
    records.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        std::string sig(8 + rng() % 25, '\0');
        for (auto& c : sig) c = static_cast<char>(rng());
        records.push_back(MakeRecord(static_cast<int32_t>(i), "V" + std::to_string(i), sig,
                                     i % 2 ? kAnyFileType : 0x1));
    }
    WriteDatabase("\\QVVirusDB.dat", records);
    CScanEngine engine;
    ASSERT_TRUE(engine.LoadVirusDatabase(u"\\QVVirusDB.dat").ok());
    ASSERT_EQ(engine.Database().Count(), static_cast<int32_t>(kCount));

    auto sig = [&](size_t i) { return std::string(records[i].SignatureBytes()); };
    dev.WriteFile("\\a.bin", std::string(40000, 'x') + sig(99999));
    dev.WriteFile("\\b.exe", sig(70001) + std::string(20000, 'y') + sig(50000));
    dev.WriteFile("\\b.gif", sig(70001) + std::string(20000, 'y') + sig(50000));
    const SignatureMatch a = engine.MatchSignatures(u"\\", u"a.bin");
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.Id, 99999);
    EXPECT_EQ(engine.MatchSignatures(u"\\", u"b.exe").Id, 50000);  // earlier in the database
    EXPECT_EQ(engine.MatchSignatures(u"\\", u"b.gif").Id, 70001);  // 50000 is for .exe only
}
