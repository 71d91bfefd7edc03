// qvdb, the database tool, and the default database it builds.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/db_text.h"
#include "engine/guard_engine.h"
#include "engine/scan_job.h"
#include "engine_fixture.h"

using namespace qv::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

using qvtest::Outcome;

}  // namespace

// Fixture that runs the built qvdb tool in a shell from dev.Root() and names host files there.
// Files the engine must load go under dev.Fs() instead, which the engine sees as its device root.
class QvdbTest : public EngineTest {
protected:
    // Only the tool's path is shell-quoted. The arguments reach the shell as written, so callers
    // pass paths and words without spaces or shell metacharacters. The Outcome gives the exit
    // status and the captured standard output and standard error.
    Outcome Qvdb(const std::string& arguments) {
        return qvtest::RunShell(
            qvtest::ShellQuote((qvtest::BinDir() / "qvdb").string()) + " " + arguments, dev.Root());
    }
    fs::path Host(const char* name) { return dev.Root() / name; }
};

TEST(DatabaseText, RejectsBadLinesWithTheirReason) {
    struct Case {
        std::string text;
        size_t line;
        const char* reason;
    } cases[] = {
        {"1\tName\t1", 1, "expected 4 tab-separated fields"},
        {"# c\n\n1\tA\t1\t41\t42", 3, "found 5"},
        {"x1\tName\t1\t41", 1, "Id 'x1'"},
        {"2147483648\tName\t1\t41", 1, "Id '2147483648'"},
        {"1\t\t1\t41", 1, "Name is empty"},
        {"1\t" + std::string(64, 'n') + "\t1\t41", 1, "64 characters, at most 63"},
        {"1\tHan 字\t1\t41", 1, "not 8-bit text"},
        {"1\tBell\a\t1\t41", 1, "control character"},
        {"1\tA\\q\t1\t41", 1, "bad escape at character 2"},
        {"1\tA\\\t1\t41", 1, "bad escape"},
        {"1\tA\\x4\t1\t41", 1, "bad escape"},
        {"1\tA\\x00\t1\t41", 1, "bad escape"},
        {"1\tA\\x1g\t1\t41", 1, "bad escape"},
        {"1\tA\\u263A\t1\t41", 1, "bad escape"},
        {"1\tName\t0x1FFFFFFFF\t41", 1, "FileTypeMask"},
        {"1\tName\t-1\t41", 1, "FileTypeMask"},
        {"1\tName\t1\t", 1, "Signature is empty"},
        {"1\tName\t1\t4", 1, "hex pairs"},
        {"1\tName\t1\t4g", 1, "hex pairs"},
        {"1\tName\t1\t" + std::string(514, 'a'), 1, "longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DatabaseText parsed = ParseDatabaseText(c.text);
        // Every case must fail. The reason is matched as a substring, so only its key words are
        // pinned.
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->line, c.line);
        EXPECT_NE(parsed.error->reason.find(c.reason), std::string::npos) << parsed.error->reason;
    }
}

// Two records with CRLF line ends, a comment and a blank line. The CRs are dropped, spaces may sit
// between hex pairs, and 512 hex digits give the 256-byte maximum signature. The Id may be
// negative and the mask may use all 32 bits.
TEST(DatabaseText, ReadsWhatItWrites) {
    const DatabaseText parsed = ParseDatabaseText(
        "# comment\r\n\r\n-5\tCafé Virus\t0x10000000\t00 ff 41\r\n"
        "2147483647\tMax\t4294967295\t" +
        std::string(512, 'A') + "\n");
    ASSERT_FALSE(parsed.error) << parsed.error->reason;
    ASSERT_EQ(parsed.records.size(), 2u);
    const VirusRecord& r = parsed.records[0];
    EXPECT_EQ(r.Id, -5);
    // The é arrives as UTF-8 and is kept as one 8-bit character, so the wide name holds U+00E9.
    // Together with the Han case above, this shows a name may hold only characters up to U+00FF.
    EXPECT_EQ(r.WideName(), u"Café Virus");
    EXPECT_EQ(r.FileTypeMask, kAnyFileType);
    EXPECT_EQ(r.SignatureBytes(), std::string("\0\xff\x41", 3));
    EXPECT_EQ(parsed.records[1].SignatureLength, 256);
    EXPECT_EQ(parsed.records[1].FileTypeMask, 0xFFFFFFFFu);
    // Output is canonical: the mask is written as 0x with eight hex digits, the signature as
    // lowercase hex without spaces, and the name goes back out as UTF-8.
    EXPECT_EQ(FormatDatabaseLine(r), "-5\tCafé Virus\t0x10000000\t00ff41");
    for (const auto& record : parsed.records) {
        // Each record is formatted and parsed again. The encoded bytes are compared, not single
        // fields, so every stored byte must come back.
        const DatabaseText again = ParseDatabaseText(FormatDatabaseLine(record));
        ASSERT_EQ(again.records.size(), 1u);
        EXPECT_EQ(EncodeRecord(again.records[0]), EncodeRecord(record));
    }
}

// A name may hold any byte from 1 to 255, leading and trailing spaces, backslashes, and text that
// looks like an escape. Each name must format to one line with exactly three tab separators and no
// CR or LF. Parsed after a comment line, it must give back the same encoded record.
TEST(DatabaseText, EveryNameByteSurvivesADumpAndABuild) {
    std::vector<std::string> names = {
        " lead", "trail ", " ", "a\\b", "\\x41", "\\t", "a\tb\nc\rd", "\x7f\x80\x9f\xa0\xff", "#1"};
    // Each byte 1 to 255 is placed between two N's, so every byte is also tested away from the
    // ends of the name.
    for (int c = 1; c < 256; ++c) names.push_back("N" + std::string(1, static_cast<char>(c)) + "N");
    for (const std::string& name : names) {
        VirusRecord r;
        std::copy(name.begin(), name.end(), r.Name.begin());
        r.Id = 3;
        r.FileTypeMask = 1;
        r.Signature[0] = 0x41;
        r.SignatureLength = 1;
        const std::string line = FormatDatabaseLine(r);
        SCOPED_TRACE(line);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3);
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos);
        const DatabaseText again = ParseDatabaseText("# x\n" + line + "\n");
        ASSERT_FALSE(again.error) << again.error->reason;
        ASSERT_EQ(again.records.size(), 1u);
        EXPECT_EQ(EncodeRecord(again.records[0]), EncodeRecord(r));
    }
    // The reading side of the escape: \t in the text becomes a real tab in the name.
    EXPECT_EQ(ParseDatabaseText("1\tTab\\there\t1\t41").records.at(0).NameBytes(), "Tab\there");
}

// Records are encoded and scrambled as qvdb stores them. Their names hold a tab, LF, CR, a
// terminal escape sequence, padding and a trailing backslash. The dump must give exactly five
// lines, one per record, and a build from that dump must give back the same bytes.
TEST_F(QvdbTest, ADatabaseWithHostileNamesIsBuiltAgainFromItsDump) {
    std::string db;
    for (const std::string name :
         {"Tab\tName", "Line\nFeed\r", "\x01\x1b[31mred", " pad ", "back\\"}) {
        VirusRecord r;
        std::copy(name.begin(), name.end(), r.Name.begin());
        // The Id is the offset where the record starts, so the five Ids are all distinct.
        r.Id = static_cast<int32_t>(db.size());
        r.FileTypeMask = kAnyFileType;
        r.Signature[0] = 0x5A;
        r.SignatureLength = 1;
        RecordBytes bytes = EncodeRecord(r);
        // ScrambleRecord works in place on the encoded bytes. The dump has to undo it and the
        // build redo it for the final bytes to compare equal.
        ScrambleRecord(bytes.data());
        db.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    qvtest::WriteHostFile(Host("hostile.dat"), db);
    Outcome o = Qvdb("dump " + Host("hostile.dat").string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 5) << o.out;
    qvtest::WriteHostFile(Host("hostile.txt"), o.out);
    o = Qvdb("build " + Host("hostile.txt").string() + " " + Host("again.dat").string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(qvtest::ReadHostFile(Host("again.dat")), db);
}

// Builds from text, dumps the result back, and loads the database in the engine through its device
// path.
TEST_F(QvdbTest, BuildThenDumpAndLoad) {
    const std::string text = "7\tSeven\t0x00000011\t736576656e\n-1\tMinus\t0x10000000\t00\n";
    qvtest::WriteHostFile(Host("in.txt"), "# two records\n" + text);
    Outcome o =
        Qvdb("build " + Host("in.txt").string() + " " + dev.Fs().string() + "/QVVirusDB.dat");
    ASSERT_EQ(o.status, 0) << o.err;
    // Two records make a file of exactly two record sizes, so the file has no header. The comment
    // line is not stored, which is why the dump below returns the text without it.
    EXPECT_EQ(fs::file_size(dev.Fs() / "QVVirusDB.dat"), 2 * kVirusRecordSize);

    o = Qvdb("dump " + (dev.Fs() / "QVVirusDB.dat").string());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, text);

    CGuardEngine guard;
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QVVirusDB.dat"), 0);
    ASSERT_EQ(guard.Database().Count(), 2);
    EXPECT_EQ(guard.Database().Record(0).Id, 7);
    EXPECT_EQ(guard.Database().Record(1).WideName(), u"Minus");

    // A trailing partial record is reported and left out.
    qvtest::WriteHostFile(
        Host("cut.dat"),
        qvtest::ReadHostFile(dev.Fs() / "QVVirusDB.dat").substr(0, kVirusRecordSize + 10));
    o = Qvdb("dump " + Host("cut.dat").string());
    EXPECT_EQ(o.out, "7\tSeven\t0x00000011\t736576656e\n");
    EXPECT_NE(o.err.find("10 trailing bytes ignored"), std::string::npos);
}

// The cache qvdb writes is the one a load accepts: the first load compiles nothing.
TEST_F(QvdbTest, BuildWithCacheWritesTheCompiledMatcher) {
    // Two records with different type masks: any type, and 0x1.
    qvtest::WriteHostFile(Host("in.txt"),
                          "7\tSeven\t0x10000000\t736576656e\n8\tEight\t0x00000001\t6569676874\n");
    const std::string db = dev.Fs().string() + "/QVVirusDB.dat";
    Outcome o = Qvdb("build --cache " + Host("in.txt").string() + " " + db);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("compiled matcher written to " + db + ".cache"), std::string::npos);
    const std::string cache = qvtest::ReadHostFile(db + ".cache");
    {
        // Loaded in its own scope so this database object is gone before the cache file is read
        // again. A load served from the cache must leave that file unchanged.
        CVirusDatabase loaded(kServiceTableRecords);
        ASSERT_TRUE(loaded.Load(u"\\QVVirusDB.dat"));
        EXPECT_TRUE(loaded.FromCache());
    }
    EXPECT_EQ(qvtest::ReadHostFile(db + ".cache"), cache);

    // Rebuilt without --cache, the old cache is stale and the load replaces it.
    qvtest::WriteHostFile(Host("in.txt"), "7\tSeven\t0x10000000\t736576656f\n");
    ASSERT_EQ(Qvdb("build " + Host("in.txt").string() + " " + db).status, 0);
    CVirusDatabase loaded(kServiceTableRecords);
    ASSERT_TRUE(loaded.Load(u"\\QVVirusDB.dat"));
    EXPECT_FALSE(loaded.FromCache());
    EXPECT_TRUE(loaded.CacheWritten());
    EXPECT_NE(qvtest::ReadHostFile(db + ".cache"), cache);
}

// A bad line anywhere fails the whole build with status 1. No new target is created, and an
// existing target keeps its bytes. A missing input also gives status 1, and an unknown command
// gives 2.
TEST_F(QvdbTest, BadLineWritesNothing) {
    qvtest::WriteHostFile(Host("bad.txt"), "1\tGood\t1\t41\n2\tBad\t1\t4\n");
    qvtest::WriteHostFile(Host("old.dat"), "previous");
    for (const char* target : {"new.dat", "old.dat"}) {
        const Outcome o = Qvdb("build " + Host("bad.txt").string() + " " + Host(target).string());
        EXPECT_EQ(o.status, 1);
        // Errors name the input path, the 1-based line and the reason.
        EXPECT_NE(o.err.find("bad.txt:2: Signature must be hex pairs"), std::string::npos) << o.err;
    }
    EXPECT_FALSE(fs::exists(Host("new.dat")));
    EXPECT_EQ(qvtest::ReadHostFile(Host("old.dat")), "previous");
    EXPECT_EQ(Qvdb("build " + Host("missing.txt").string() + " " + Host("new.dat").string()).status,
              1);
    EXPECT_EQ(Qvdb("frobnicate").status, 2);
}

// The database built with the tool is copied from the binary directory onto the device. It must
// hold the test file's record plus one marked signature for each of ten types, hence at least 11
// records.
TEST_F(QvdbTest, DefaultDatabaseFindsTheTestFileAndOneSignatureForEachType) {
    fs::copy_file(qvtest::BinDir() / "QVVirusDB.dat", dev.Fs() / "QVVirusDB.dat");
    CScanEngine engine;
    EXPECT_TRUE(engine.LoadVirusDatabase(u"\\QVVirusDB.dat").ok());
    ASSERT_GE(engine.Database().Count(), 11);

    // The standard anti-virus test string, kept as hex so that this source is not itself one.
    std::string eicar;
    const std::string hex =
        "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d53"
        "54414e444152442d414e544956495255532d544553542d46494c452124482b482a";
    // Each pair of hex digits gives one byte. The size check catches a lost or extra digit.
    for (size_t i = 0; i < hex.size(); i += 2)
        eicar.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(eicar.size(), 68u);
    // A .com name, a name without extension, a text name and a ten-character extension all must
    // match, so the record applies whatever the file type. The trailing CR LF shows that bytes
    // after the string do not prevent a match.
    for (const char* name : {"eicar.com", "EICAR", "notes.txt", "a.1234567890"}) {
        dev.WriteFile(std::string("\\t\\") + name, eicar + "\r\n");
        const SignatureMatch m = engine.MatchSignatures(u"\\t", U(name));
        EXPECT_TRUE(m.found) << name;
        EXPECT_EQ(m.Name, u"EICAR-Test-File");
    }

    // For each type, the test finds the record whose signature starts with QV-TEST-SIGNATURE/, the
    // type in capitals and a slash; if there are several, the last one wins. That signature is
    // written between other bytes into a file of that type and into sample.other. Only the first
    // file may match, so each record's mask must take its own type and exclude the unknown
    // extension.
    const char* types[] = {"exe", "dll", "psw", "pxl", "txt", "dat", "html", "2bp", "gif", "htm"};
    for (const char* type : types) {
        std::string upper(type);
        for (auto& c : upper) c = static_cast<char>(std::toupper(c));
        const std::string marker = "QV-TEST-SIGNATURE/" + upper + "/";
        // The record of this type is the one whose signature starts with the marker.
        std::string signature;
        for (int32_t i = 0; i < engine.Database().Count(); ++i) {
            const VirusRecord record = engine.Database().Record(static_cast<size_t>(i));
            const auto bytes = record.SignatureBytes();
            if (bytes.substr(0, marker.size()) == marker) signature = std::string(bytes);
        }
        ASSERT_FALSE(signature.empty()) << type;
        dev.WriteFile(std::string("\\t\\sample.") + type, "head " + signature + " tail");
        dev.WriteFile("\\t\\sample.other", "head " + signature + " tail");
        EXPECT_TRUE(engine.MatchSignatures(u"\\t", U(std::string("sample.") + type)).found) << type;
        EXPECT_FALSE(engine.MatchSignatures(u"\\t", u"sample.other").found) << type;
    }
}
