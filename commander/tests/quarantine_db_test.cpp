// The quarantine database on a temporary device: each operation's edge cases checked against the
// exact bytes of QVQrtnDB.dat and the files of the quarantine folder, the codec's rules, and the
// two crash mends (a child process killed at the step where a crash once lost data).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/text.h"
#include "quarantine_db.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
using qv::commander::CQuarantineDB;
using qv::commander::QdbStep;
namespace qdb = qv::commander::qdb;

const qv::time::SystemTime kWhen{2026, 3, 6, 7, 9, 5, 1, 0};  // 03/07/2026  09:05:01
const std::string kWhenText = "03/07/2026  09:05:01";
constexpr char kInstall[] = "\\Suite";
constexpr char kQuarantine[] = "\\Suite\\_quarantine_";
constexpr char kDb[] = "\\Suite\\QVQrtnDB.dat";
constexpr char kTmp[] = "\\Suite\\QVQrtnDB.tmp";

// The expected bytes, written out from the file's layout independently of the codec.
struct Rec {
    int32_t id;
    std::u16string name, location, virus;
    std::u16string qname = {};  // default: "%08ld.qvq" of the id
    std::string date = kWhenText;
};

// Writes v as four bytes, least significant first. Casting to uint32_t first lets a negative count
// such as -3 come out as FD FF FF FF with no sign-extension surprises; 10 comes out as 0A 00 00
// 00.
void PutLe32(std::string& out, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}
// Writes s as UTF-16LE, low byte first, into a field of width bytes. The ASSERT requires at least
// one unit to spare so the zeroed buffer leaves a terminator; a 128-byte field holds at most 63
// units. On failure the ASSERT returns from this helper only.
void PutWide(std::string& out, size_t at, size_t width, std::u16string_view s) {
    ASSERT_LT(s.size(), width / 2);
    for (size_t i = 0; i < s.size(); ++i) {
        out[at + 2 * i] = static_cast<char>(s[i] & 0xFF);
        out[at + 2 * i + 1] = static_cast<char>(s[i] >> 8);
    }
}
// Builds one 1228-byte record: id at 0, name at 4 (256 bytes), quarantine name at 260 (256),
// location at 516 (520), virus at 1036 (128), date at 1164 (64). 1164 + 64 = 1228, and every
// unfilled byte stays zero.
std::string RecordBytes(const Rec& r) {
    std::string out(1228, '\0');
    PutLe32(out, 0, r.id);
    PutWide(out, 4, 256, r.name);
    // An empty qname stands for the numbered name of the id, so id 1 is written as 00000001.qvq.
    PutWide(out, 260, 256, r.qname.empty() ? qv::text::Format("%08d.qvq", r.id) : r.qname);
    PutWide(out, 516, 520, r.location);
    PutWide(out, 1036, 128, r.virus);
    PutWide(out, 1164, 64, qv::text::Utf8ToUtf16(r.date));
    return out;
}
// A four-byte count, then the records. The count is passed separately so tests can build files
// whose header disagrees with what follows.
std::string DbBytes(int32_t count, const std::vector<Rec>& records) {
    std::string out(4, '\0');
    PutLe32(out, 0, count);
    for (const auto& r : records) out += RecordBytes(r);
    return out;
}
std::string DbBytes(const std::vector<Rec>& records) {
    return DbBytes(static_cast<int32_t>(records.size()), records);
}

class QuarantineDb : public ::testing::Test {
public:
    // The paths are set before any operation. The quarantine folder is created here because
    // directory_iterator throws on a missing folder, and QuarantineFolder must also work when
    // nothing has been quarantined.
    QuarantineDb() {
        db.SetInstallPath(u"\\Suite");
        db.SetQuarantinePath(u"\\Suite\\_quarantine_");
        fs::create_directories(dev.Host(kQuarantine));
    }
    // Places an infected file in the quarantine folder, as the script does, and records it.
    std::optional<qdb::QuarantineRecord> Quarantine(const std::string& fullPath,
                                                    const std::string& virus = "EICAR") {
        // If there is no backslash, rfind gives npos, and npos + 1 wraps to 0, so the whole path
        // is the name. The file is written under its plain name; the expectations show Add leaving
        // it under its numbered name.
        const std::string name = fullPath.substr(fullPath.rfind('\\') + 1);
        dev.WriteFile(std::string(kQuarantine) + "\\" + name, "infected " + name);
        // The fixed kWhen makes the date bytes of every record equal kWhenText.
        auto added = db.Add(qv::text::Utf8ToUtf16(fullPath), qv::text::Utf8ToUtf16(virus), kWhen);
        if (!added) return std::nullopt;
        return *added;
    }
    bool Exists(const std::string& devicePath) const { return fs::exists(dev.Host(devicePath)); }
    std::string Db() const { return Exists(kDb) ? dev.ReadFile(kDb) : "<none>"; }
    std::vector<std::string> QuarantineFolder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dev.Host(kQuarantine)))
            names.push_back(e.path().filename().string());
        // Sorted, so the comparison does not depend on directory iteration order.
        std::sort(names.begin(), names.end());
        return names;
    }

    qvtest::TempDevice dev;
    CQuarantineDB db;
};

// Sequences of adds and deletes, and the database and quarantine folder they leave.
struct SequenceCase {
    const char* name;
    std::function<void(QuarantineDb&)> run;
    std::string db;  // expected bytes, or "<none>"
    std::vector<std::string> folder;
};

class QuarantineDbSequence : public QuarantineDb,
                             public ::testing::WithParamInterface<SequenceCase> {};

// Every case must also leave no temporary database behind.
TEST_P(QuarantineDbSequence, LeavesExactBytes) {
    GetParam().run(*this);
    EXPECT_EQ(Db(), GetParam().db);
    EXPECT_EQ(QuarantineFolder(), GetParam().folder);
    EXPECT_FALSE(Exists(kTmp));
}

// Gives ids 1, 2 and 3 to a.exe, b.exe and c.exe under \Docs.
void Add3(QuarantineDb& t) {
    t.Quarantine("\\Docs\\a.exe");
    t.Quarantine("\\Docs\\b.exe");
    t.Quarantine("\\Docs\\c.exe");
}

// 200 units exceed the 127 that fit in the 256-byte name field.
const std::string kLongName(200, 'n');
// The emoji takes units 126 and 127. A cut at 127 units would keep only its high half, so the
// whole pair and the tail are dropped, leaving 126 x.
const std::u16string kSurrogateName = std::u16string(126, u'x') + u"\U0001F600" + u"tail";

// Each instance is named after its case, for readable test output.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuarantineDbSequence,
    ::testing::Values(
        SequenceCase{"FirstAddCreatesOneRecord",
                     [](QuarantineDb& t) { t.Quarantine("\\Docs\\a.exe", "Worm.X"); },
                     DbBytes({{1, u"a.exe", u"\\Docs", u"Worm.X"}}),
                     {"00000001.qvq"}},
        SequenceCase{"RootFileHasRootLocation",
                     [](QuarantineDb& t) { t.Quarantine("\\a.exe"); },
                     DbBytes({{1, u"a.exe", u"\\", u"EICAR"}}),
                     {"00000001.qvq"}},
        SequenceCase{"DeepFolderKeepsItsPath",
                     [](QuarantineDb& t) { t.Quarantine("\\My Documents\\Sub\\x.doc"); },
                     DbBytes({{1, u"x.doc", u"\\My Documents\\Sub", u"EICAR"}}),
                     {"00000001.qvq"}},
        SequenceCase{"ThreeAddsInOrder",
                     Add3,
                     DbBytes({{1, u"a.exe", u"\\Docs", u"EICAR"},
                              {2, u"b.exe", u"\\Docs", u"EICAR"},
                              {3, u"c.exe", u"\\Docs", u"EICAR"}}),
                     {"00000001.qvq", "00000002.qvq", "00000003.qvq"}},
        SequenceCase{"DeletingTheLastReusesItsIdentifier",
                     [](QuarantineDb& t) {
                         // After record 3 is deleted the largest id present is 2, so the next add
                         // gets 3 again.
                         Add3(t);
                         EXPECT_TRUE(t.db.Delete(3));
                         t.Quarantine("\\Docs\\d.exe");
                     },
                     DbBytes({{1, u"a.exe", u"\\Docs", u"EICAR"},
                              {2, u"b.exe", u"\\Docs", u"EICAR"},
                              {3, u"d.exe", u"\\Docs", u"EICAR"}}),
                     {"00000001.qvq", "00000002.qvq", "00000003.qvq"}},
        SequenceCase{"DeletingAMiddleOneKeepsOrder",
                     [](QuarantineDb& t) {
                         // With 1 and 3 left, the next id is 3 + 1 = 4. Order stays as added.
                         Add3(t);
                         EXPECT_TRUE(t.db.Delete(2));
                         t.Quarantine("\\Docs\\d.exe");
                     },
                     DbBytes({{1, u"a.exe", u"\\Docs", u"EICAR"},
                              {3, u"c.exe", u"\\Docs", u"EICAR"},
                              {4, u"d.exe", u"\\Docs", u"EICAR"}}),
                     {"00000001.qvq", "00000003.qvq", "00000004.qvq"}},
        SequenceCase{"DeletingTheOnlyRecordRemovesTheDatabase",
                     [](QuarantineDb& t) {
                         // Removing the last record deletes the database file itself rather than
                         // leaving a count of zero.
                         t.Quarantine("\\Docs\\a.exe");
                         EXPECT_TRUE(t.db.Delete(1));
                     },
                     "<none>",
                     {}},
        SequenceCase{"AfterEmptyingIdentifiersStartAgain",
                     [](QuarantineDb& t) {
                         // Once the database is gone, numbering starts again at 1.
                         t.Quarantine("\\Docs\\a.exe");
                         t.Quarantine("\\Docs\\b.exe");
                         EXPECT_TRUE(t.db.Delete(1));
                         EXPECT_TRUE(t.db.Delete(2));
                         t.Quarantine("\\Docs\\c.exe");
                     },
                     DbBytes({{1, u"c.exe", u"\\Docs", u"EICAR"}}),
                     {"00000001.qvq"}},
        SequenceCase{"DeletingAnUnknownIdentifierChangesNothing",
                     [](QuarantineDb& t) {
                         Add3(t);
                         // Delete of an id that is absent still reports true and rewrites nothing.
                         EXPECT_TRUE(t.db.Delete(7));
                     },
                     DbBytes({{1, u"a.exe", u"\\Docs", u"EICAR"},
                              {2, u"b.exe", u"\\Docs", u"EICAR"},
                              {3, u"c.exe", u"\\Docs", u"EICAR"}}),
                     {"00000001.qvq", "00000002.qvq", "00000003.qvq"}},
        SequenceCase{"EmptyPathWritesNothing",
                     [](QuarantineDb& t) { EXPECT_FALSE(t.db.Add(u"", u"V", kWhen)); },
                     "<none>",
                     {}},
        SequenceCase{"PathWithoutBackslashWritesNothing",
                     [](QuarantineDb& t) {
                         // The stray file named like the path stays where it is when Add rejects
                         // the path.
                         t.dev.WriteFile("\\Suite\\_quarantine_\\a.exe", "x");
                         EXPECT_FALSE(t.db.Add(u"a.exe", u"V", kWhen));
                     },
                     "<none>",
                     {"a.exe"}},
        SequenceCase{"FolderPathWritesNothing",
                     [](QuarantineDb& t) { EXPECT_FALSE(t.db.Add(u"\\Docs\\", u"V", kWhen)); },
                     "<none>",
                     {}},
        SequenceCase{
            "LongFieldsAreCut",
            [](QuarantineDb& t) { t.Quarantine("\\Docs\\" + kLongName, std::string(80, 'v')); },
            DbBytes({{1, qv::text::Utf8ToUtf16(kLongName.substr(0, 127)), u"\\Docs",
                      std::u16string(63, u'v')}}),
            {"00000001.qvq"}},
        SequenceCase{
            "CutNeverSplitsASurrogatePair",
            [](QuarantineDb&
                   t) { t.Quarantine("\\Docs\\" + qv::text::Utf16ToUtf8(kSurrogateName)); },
            DbBytes({{1, std::u16string(126, u'x'), u"\\Docs", u"EICAR"}}),
            {"00000001.qvq"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged databases: a count that disagrees with the length, and names that are not ours.
TEST_F(QuarantineDb, CountLargerThanTheFileReadsWhatIsThere) {
    // The header claims 5 records, but only 2 fit in the file. The reader uses the two present, so
    // after id 4 comes id 9, and after 9 comes none (-1).
    const std::vector<Rec> two{{4, u"a", u"\\D", u"V"}, {9, u"b", u"\\D", u"V"}};
    dev.WriteFile(kDb, DbBytes(5, two));
    EXPECT_EQ(db.NextFileId(4), 9);
    EXPECT_EQ(db.NextFileId(9), -1);
    // The new id is 9 + 1 = 10, and the count in the header is written as 3.
    ASSERT_TRUE(Quarantine("\\D\\c"));
    // The next identifier follows the largest present, and the count is mended.
    EXPECT_EQ(Db(), DbBytes({two[0], two[1], {10, u"c", u"\\D", u"EICAR"}}));
}

TEST_F(QuarantineDb, CountSmallerThanTheFileReadsOnlyTheCount) {
    const std::vector<Rec> two{{1, u"a", u"\\D", u"V"}, {2, u"b", u"\\D", u"V"}};
    // The count of 1 hides the second record and the trailing junk.
    dev.WriteFile(kDb, DbBytes(1, two) + "junk");
    EXPECT_FALSE(qvtest::ValueOf(db.Find(2)));
    EXPECT_EQ(db.NextFileId(1), -1);
    ASSERT_TRUE(Quarantine("\\D\\c"));
    // Add writes its record at slot 2 over the hidden one and leaves the junk past it. The later
    // Delete rewrites the whole file and drops the junk.
    EXPECT_EQ(Db(), DbBytes({two[0], {2, u"c", u"\\D", u"EICAR"}}) + "junk");
    EXPECT_TRUE(db.Delete(1));
    EXPECT_EQ(Db(), DbBytes({{2, u"c", u"\\D", u"EICAR"}}));
}

TEST_F(QuarantineDb, ZeroOrNegativeCountIsAnEmptyQuarantine) {
    // A zero or negative count means no records at all, so the stale record with id 5 is neither
    // found nor counted when choosing the next id.
    for (int32_t count : {0, -3}) {
        dev.WriteFile(kDb, DbBytes(count, {{5, u"a", u"\\D", u"V"}}));
        EXPECT_EQ(db.NextFileId(0), -1) << count;
        EXPECT_FALSE(qvtest::ValueOf(db.Find(5))) << count;
    }
    ASSERT_TRUE(Quarantine("\\D\\c"));
    // The first add after that starts from id 1 and replaces the stale contents.
    EXPECT_EQ(Db(), DbBytes({{1, u"c", u"\\D", u"EICAR"}}));
}

TEST_F(QuarantineDb, ShortFileIsAnEmptyQuarantine) {
    // Two bytes are shorter than the four-byte header, so no records are read.
    dev.WriteFile(kDb, "\x01\x00");
    EXPECT_EQ(db.NextFileId(0), -1);
    // Restoring an id that is absent returns 1, as in RestoreOfAnUnknownIdentifierChangesNothing.
    EXPECT_EQ(db.Restore(1), 1);
}

TEST_F(QuarantineDb, ForeignQuarantineNamesAreNeverActedOn) {
    dev.WriteFile("\\Suite\\keep.txt", "precious");
    dev.WriteFile("\\Docs\\a.exe", "user");
    // Each record names a quarantine file that does not have the numbered form, including one that
    // climbs out of the folder.
    const std::vector<Rec> records{
        {1, u"a.exe", u"\\Docs", u"V", u"..\\keep.txt"},
        {2, u"b.exe", u"\\Docs", u"V", u"00000002.exe"},
        {3, u"c.exe", u"\\Docs", u"V", u"0003.qvq"},
    };
    dev.WriteFile(kDb, DbBytes(records));
    // Restore refuses with 0, and both keep.txt and the user's a.exe keep their bytes.
    EXPECT_EQ(db.Restore(1), 0);
    EXPECT_EQ(dev.ReadFile("\\Suite\\keep.txt"), "precious");
    EXPECT_EQ(dev.ReadFile("\\Docs\\a.exe"), "user");
    // Delete drops the record but leaves the file it named.
    EXPECT_TRUE(db.Delete(1));
    EXPECT_EQ(dev.ReadFile("\\Suite\\keep.txt"), "precious");
    EXPECT_EQ(Db(), DbBytes({records[1], records[2]}));
    EXPECT_TRUE(qdb::IsQuarantineFileName(u"00000007.qvq"));
    // Both the eight-digit name and the wider one that QuarantineFileName gives for large ids are
    // accepted. Short numbers, hex digits, any path part and upper case are not.
    EXPECT_TRUE(qdb::IsQuarantineFileName(u"123456789.qvq"));
    for (const char16_t* bad : {u"0003.qvq", u"0000000a.qvq", u"..\\00000001.qvq",
                                u"00000001.qvq\\x", u"00000001.QVQ", u""})
        EXPECT_FALSE(qdb::IsQuarantineFileName(bad)) << qv::text::Utf16ToUtf8(bad);
}

TEST_F(QuarantineDb, DatabaseThatCannotBeOpenedIsKept) {
    // A folder at the database path cannot be opened as a file. Add fails and the folder is left
    // in place.
    fs::create_directories(dev.Host(kDb));  // a folder where the file should be
    EXPECT_FALSE(Quarantine("\\D\\a"));
    EXPECT_TRUE(fs::is_directory(dev.Host(kDb)));
}

// Lookups.
TEST_F(QuarantineDb, EnumerationAndLookup) {
    // The third record keeps an empty qname, so its file holds 00000009.qvq, and it has its own
    // date.
    dev.WriteFile(kDb, DbBytes({{2, u"a", u"\\D", u"V1"},
                                {5, u"b", u"\\", u"V2"},
                                {9, u"c", u"\\E", u"V3", {}, "12/31/2025  23:59:58"}}));
    EXPECT_EQ(db.NextFileId(0), 2);
    EXPECT_EQ(db.NextFileId(2), 5);
    EXPECT_EQ(db.NextFileId(5), 9);
    EXPECT_EQ(db.NextFileId(9), -1);
    // NextFileId returns the next id above its argument, so any value below the smallest id gives
    // the first one.
    EXPECT_EQ(db.NextFileId(-100), 2);
    const auto r = qvtest::ValueOf(db.Find(9));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (qdb::QuarantineRecord{9, u"c", u"00000009.qvq", u"\\E", u"V3",
                                         u"12/31/2025  23:59:58"}));
    EXPECT_FALSE(qvtest::ValueOf(db.Find(3)));
    // With the file gone, enumeration ends at once and lookups find nothing.
    fs::remove(dev.Host(kDb));
    EXPECT_EQ(db.NextFileId(0), -1);
    EXPECT_FALSE(qvtest::ValueOf(db.Find(2)));
}

// Restoring.
TEST_F(QuarantineDb, RestoreToTheRootAndIntoAFolder) {
    // A root location joins to \a.exe with a single backslash.
    Quarantine("\\a.exe");
    Quarantine("\\Docs\\b.exe");
    // \Docs is created so the second file has its original folder to return to.
    fs::create_directories(dev.Host("\\Docs"));
    EXPECT_EQ(db.Restore(1), 1);
    EXPECT_EQ(dev.ReadFile("\\a.exe"), "infected a.exe");
    EXPECT_EQ(db.Restore(2), 1);
    EXPECT_EQ(dev.ReadFile("\\Docs\\b.exe"), "infected b.exe");
    // Each restore removes its record and its quarantine file, so after both no database is left.
    EXPECT_EQ(Db(), "<none>");
    EXPECT_EQ(QuarantineFolder(), std::vector<std::string>{});
}

TEST_F(QuarantineDb, RestoreReplacesAFileAtTheOriginalPlace) {
    Quarantine("\\Docs\\a.exe");
    // The quarantined file replaces whatever now sits at its original path.
    dev.WriteFile("\\Docs\\a.exe", "newer file");
    EXPECT_EQ(db.Restore(1), 1);
    EXPECT_EQ(dev.ReadFile("\\Docs\\a.exe"), "infected a.exe");
}

TEST_F(QuarantineDb, RestoreOfAnUnknownIdentifierChangesNothing) {
    Quarantine("\\Docs\\a.exe");
    const std::string before = Db();
    // Same return value as success, but the database and folder are untouched.
    EXPECT_EQ(db.Restore(4), 1);
    EXPECT_EQ(Db(), before);
    EXPECT_EQ(QuarantineFolder(), std::vector<std::string>{"00000001.qvq"});
}

TEST_F(QuarantineDb, FailedRestoreKeepsTheUsersFile) {
    Quarantine("\\Docs\\a.exe");
    Quarantine("\\Docs\\b.exe");
    // With the quarantine file missing, the restore cannot happen.
    fs::remove(dev.Host("\\Suite\\_quarantine_\\00000001.qvq"));  // its file went missing
    dev.WriteFile("\\Docs\\a.exe", "the user's own");
    const std::string before = Db();
    // A failed restore returns 0 and changes neither the user's file nor the database.
    EXPECT_EQ(db.Restore(1), 0);
    EXPECT_EQ(dev.ReadFile("\\Docs\\a.exe"), "the user's own");
    EXPECT_EQ(Db(), before);
    // A folder in the way is never replaced either.
    fs::create_directories(dev.Host("\\Docs\\b.exe"));
    // A folder at the target path also makes the restore fail with 0.
    EXPECT_EQ(db.Restore(2), 0);
    EXPECT_TRUE(fs::is_directory(dev.Host("\\Docs\\b.exe")));
    EXPECT_EQ(QuarantineFolder(), std::vector<std::string>{"00000002.qvq"});
    // Deleting the record whose file is gone removes it.
    EXPECT_TRUE(db.Delete(1));
    EXPECT_EQ(Db(), DbBytes({{2, u"b.exe", u"\\Docs", u"EICAR"}}));
}

TEST_F(QuarantineDb, AddRenamesOverAStaleNumberedFile) {
    // A leftover file already carries the number the next add will take.
    dev.WriteFile("\\Suite\\_quarantine_\\00000001.qvq", "stale");
    Quarantine("\\Docs\\a.exe");
    // Add replaced the leftover with the quarantined file.
    EXPECT_EQ(dev.ReadFile("\\Suite\\_quarantine_\\00000001.qvq"), "infected a.exe");
    // A record stands even when its file was not in the quarantine folder.
    ASSERT_TRUE(db.Add(u"\\Docs\\ghost.exe", u"V", kWhen));
    EXPECT_EQ(Db(),
              DbBytes({{1, u"a.exe", u"\\Docs", u"EICAR"}, {2, u"ghost.exe", u"\\Docs", u"V"}}));
}

TEST(QuarantineCodec, FieldsAndNames) {
    EXPECT_EQ(qdb::QuarantineFileName(7), u"00000007.qvq");
    // Ids that need more than eight digits keep all of them.
    EXPECT_EQ(qdb::QuarantineFileName(123456789), u"123456789.qvq");
    EXPECT_EQ(qdb::FormatDateTime(kWhen), u"03/07/2026  09:05:01");
    // CutAtCharacter keeps at most the given count of UTF-16 units but never half a surrogate
    // pair. "ab" plus the emoji is four units, so 3 gives "ab" and 4 keeps everything.
    EXPECT_EQ(qdb::CutAtCharacter(u"ab\U0001F600", 3), u"ab");
    EXPECT_EQ(qdb::CutAtCharacter(u"ab\U0001F600", 4), u"ab\U0001F600");
    // RecordsWithin is the smaller of the header count and the number of whole records after the
    // header. Here (4 + 2456 + 5 - 4) / 1228 = 2 whole records against a count of 3, so 2; a
    // negative count gives 0.
    EXPECT_EQ(qdb::RecordsWithin(3, 4 + 2 * 1228 + 5), 2u);
    EXPECT_EQ(qdb::RecordsWithin(1, 4 + 2 * 1228), 1u);
    EXPECT_EQ(qdb::RecordsWithin(-1, 4 + 1228), 0u);
    EXPECT_EQ(qdb::RestoreTarget({1, u"a", {}, u"\\", {}, {}}), u"\\a");
    EXPECT_EQ(qdb::RestoreTarget({1, u"a", {}, u"\\D", {}, {}}), u"\\D\\a");
    const qdb::QuarantineRecord r{42, u"n", u"00000042.qvq", u"\\L", u"V", u"d"};
    // Encoding then decoding a record gives it back unchanged.
    EXPECT_EQ(qdb::DecodeRecord(qdb::EncodeRecord(r).data()), r);
}

TEST(QuarantineCodec, FieldWithoutTerminatorReadsAsTheWriterWouldCutIt) {
    // Every text field filled to its end (a damaged file): each reads one unit short of its
    // width, and never ends on half a surrogate pair, so the record writes back as it was read.
    std::vector<uint8_t> raw(qdb::kRecordSize, 'x');
    // Every odd byte from offset 4 is zeroed, so each text unit reads as 'x'. The field offsets
    // are all even, so the steps line up with the units.
    for (size_t at = 4; at < qdb::kRecordSize; at += 2) raw[at + 1] = 0;
    // Unit 62 of the virus field becomes 0xD83D. The read stops one unit short of 64, at 63, and
    // that leaves a high surrogate as the last unit, so it is dropped too, giving 62.
    raw[qdb::kVirusNameOffset + 2 * 62] = 0x3D;  // a high surrogate where the cut falls
    raw[qdb::kVirusNameOffset + 2 * 62 + 1] = 0xD8;
    const qdb::QuarantineRecord r = qdb::DecodeRecord(raw.data());
    // Each field reads one unit short of its width: 128 - 1 for the name, 260 - 1 for the
    // location, 32 - 1 for the date.
    EXPECT_EQ(r.originalName, std::u16string(127, u'x'));
    EXPECT_EQ(r.originalLocation, std::u16string(259, u'x'));
    EXPECT_EQ(r.dateTime, std::u16string(31, u'x'));
    EXPECT_EQ(r.virusName, std::u16string(62, u'x'));
    EXPECT_EQ(qdb::DecodeRecord(qdb::EncodeRecord(r).data()), r);
}

// A crash at each step of a rewrite or a restore leaves the old or the new state, never a loss.
struct CrashCase {
    const char* name;
    QdbStep step;
    bool restore;             // else delete record 2
    // For example, DeleteAfterReplace expects the database without record 2.
    bool databaseIsNew;       // the database holds the state after the operation
    const char* targetBytes;  // \Docs\b.exe afterwards
};

class QuarantineCrash : public QuarantineDb, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(QuarantineCrash, LeavesOldOrNewState) {
    // The child must act on this test's device: forked, not started afresh.
    GTEST_FLAG_SET(death_test_style, "fast");
    const CrashCase& c = GetParam();
    Add3(*this);
    // \Docs\b.exe is where record 2 would be restored, so its bytes show whether the move
    // happened.
    dev.WriteFile("\\Docs\\b.exe", "the user's own");
    const std::string before = Db();
    const std::string after =
        DbBytes({{1, u"a.exe", u"\\Docs", u"EICAR"}, {3, u"c.exe", u"\\Docs", u"EICAR"}});
    // The hook runs at each named step. Raising SIGKILL at the chosen one stops the child there,
    // like a crash.
    db.SetStepHook([step = c.step](QdbStep s) {
        if (s == step) std::raise(SIGKILL);
    });
    EXPECT_EXIT(
        {
            if (c.restore)
                db.Restore(2);
            else
                EXPECT_TRUE(db.Delete(2));
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // The parent holds the same hook that the fork copied, so it must be cleared before the
    // recovery calls below.
    db.SetStepHook(nullptr);
    EXPECT_EQ(Db(), c.databaseIsNew ? after : before);
    EXPECT_EQ(dev.ReadFile("\\Docs\\b.exe"), c.targetBytes);
    // Whatever was left, the next operation finishes the work.
    if (c.restore && std::string(c.targetBytes) == "the user's own") {
        EXPECT_EQ(db.Restore(2), 1);
    }
    // Delete of record 2 ends every case in the same state, whether the restore moved the file or
    // the crash stopped it.
    EXPECT_TRUE(db.Delete(2));
    EXPECT_EQ(Db(), after);
    // Any temporary left by the crash is gone after the next operation.
    EXPECT_FALSE(Exists(kTmp));
    EXPECT_EQ(QuarantineFolder(), (std::vector<std::string>{"00000001.qvq", "00000003.qvq"}));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, QuarantineCrash,
    ::testing::Values(
        CrashCase{"DeleteBeforeReplace", QdbStep::TemporaryWritten, false, false, "the user's own"},
        CrashCase{"DeleteAfterReplace", QdbStep::DatabaseReplaced, false, true, "the user's own"},
        CrashCase{"RestoreBeforeMove", QdbStep::RestoreMoving, true, false, "the user's own"},
        CrashCase{"RestoreAfterMove", QdbStep::RestoreMoved, true, false, "infected b.exe"},
        CrashCase{"RestoreRewriteBeforeReplace", QdbStep::TemporaryWritten, true, false,
                  "infected b.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
