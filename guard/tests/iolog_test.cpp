/*
 * Tests for the guard's I/O log and its date text. Each fixture test opens the log under \QV of a
 * temporary device, appends records through CIoLog, and checks the file's bytes, the record count
 * and the message boxes that the headless UI journals. Record times come from a queue the test
 * fills, and a fixed default time is used when the queue is empty. Other tests zero and export the
 * log, and they check the text listing, the log bytes that must not change, and the logging
 * setting.
 */
#include "guard/iolog.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "guard/guardtime.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/ui.h"
#include "qvtest/device.h"

using namespace qv;
using namespace qv::guard;

namespace {

// Reads four bytes at `at` as a little-endian value, so the bytes 01 00 00 00 give 1; this lets
// tests check the stored form without the decoder.
uint32_t Get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    return v;
}

// The third field is left zero, and `d` goes in the fourth.
uint64_t Utc(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    return *time::FromSystemTime({y, mo, 0, d, h, mi, s, 0});
}

// The owner handle the log's callback hands out; the full-log message box must carry it.
constexpr ui::WindowHandle kOwner = 0x4711;

class IoLogTest : public ::testing::Test {
protected:
    // Pins the time zone and installs a headless UI before any test runs, and turns on both I/O
    // settings so that appends are taken and full-log messages are shown.
    void SetUp() override {
        setenv("TZ", "QVT-03", 1);
        tzset();
        time::SetPacingReader([] { return std::optional<uint32_t>(0); });
        // MessageBoxes reads these journal lines back and keeps only those of kind "messagebox".
        ui::Install(ui::MakeHeadless());  // journals into this test's device
        settings.Set(GuardSetting::LogIOOperations, 1);
        settings.Set(GuardSetting::NotifyOnIOOperations, 1);
        // OpenIoLog needs the folder to exist; \Temp is not made here, so export tests must create
        // it or expect failure.
        std::filesystem::create_directories(dev.Host("\\QV"));
    }

    // The record times the log is to take, one per record.
    time::SystemTime NextTime() {
        // Each record takes one entry from the queue; with the queue empty it gets this time,
        // which decodes as 2004-03-05 09:07:03.
        if (times.empty()) return {2004, 3, 5, 5, 9, 7, 3, 0};
        const time::SystemTime t = times.front();
        times.pop_front();
        return t;
    }

    std::string LogBytes() { return dev.ReadFile("\\QV\\SWInfoIO.log"); }
    std::vector<nlohmann::json> MessageBoxes() {
        std::vector<nlohmann::json> out;
        for (auto& line : dev.JournalLines())
            if (line["kind"] == "messagebox") out.push_back(line);
        return out;
    }
    // A log file of n records written as an earlier guard would have left it.
    void WriteLogOf(uint32_t n) {
        // The tests take the header as 4 bytes and a record as 572, so one record makes a 576-byte
        // file.
        std::string bytes(kIoLogHeaderSize + kIoLogRecordSize * n, '\0');
        // Stores n as the little-endian record count.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
        // Sets the first byte of each record to 1, the type that decodes as a created file.
        for (uint32_t r = 0; r < n; ++r) bytes[4 + kIoLogRecordSize * r] = 1;
        dev.WriteFile("\\QV\\SWInfoIO.log", bytes);
    }
    files::FindData Entry(const char16_t* name, uint64_t size, uint64_t time) {
        files::FindData e;
        e.name = name;
        e.size = size;
        e.fileTime = time;
        return e;
    }

    qvtest::TempDevice dev;
    CGuardSettings settings;
    CFileSnapshot snap;
    std::deque<time::SystemTime> times;
    // Declared after snap, settings and times, so those members are built before the log that
    // holds references to them.
    CIoLog log{snap, settings, [] { return kOwner; }, [this] { return NextTime(); }};
};

TEST(GuardTimeTextTest, MonthsDaysAndPadding) {
    struct Case {
        int y, mo, d, h, mi, s;
        const char* text;
    } cases[] = {
        {2004, 3, 5, 9, 7, 3, "Mar 5, 2004 - 09h:07m:03s"},
        {1999, 1, 31, 0, 0, 0, "Jan 31, 1999 - 00h:00m:00s"},
        {2011, 12, 1, 23, 59, 59, "Dec 1, 2011 - 23h:59m:59s"},
        {2020, 0, 1, 1, 1, 1, "??? 1, 2020 - 01h:01m:01s"},  // a damaged record
        {2020, 13, 1, 1, 1, 1, "??? 1, 2020 - 01h:01m:01s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GuardTimeTextA(c.y, c.mo, c.d, c.h, c.mi, c.s), c.text);
        EXPECT_EQ(text::Utf16ToUtf8(GuardTimeText(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.text);
    }
    EXPECT_EQ(GuardTimeTextA(Utc(2010, 7, 14, 12, 30, 5)), "Jul 14, 2010 - 12h:30m:05s");
}

TEST_F(IoLogTest, FirstAppendWritesTheCountAndOneRecord) {
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    EXPECT_EQ(text::Utf16ToUtf8(snap.IoLogPath()), "\\QV\\SWInfoIO.log");
    EXPECT_EQ(log.IoLogRecordCount(), 0u);
    const uint64_t t = Utc(2004, 3, 5, 6, 0, 0);
    // The size is above 32 bits, so only its low 32 bits, 0x600, are stored.
    ASSERT_TRUE(log.LogFileCreated(Entry(u"new.txt", 0x1'0000'0600, t), u"\\Temp"));

    const std::string b = LogBytes();
    ASSERT_EQ(b.size(), 576u);
    EXPECT_EQ(Get32(b, 0), 1u);
    const IoLogRecord r = IoLogRecord::Decode(reinterpret_cast<const uint8_t*>(b.data()) + 4, 572);
    EXPECT_EQ(r.Type, 1u);
    EXPECT_EQ((std::vector<int32_t>{r.Year, r.Month, r.Day, r.Hour, r.Minute, r.Second}),
              (std::vector<int32_t>{2004, 3, 5, 9, 7, 3}));
    EXPECT_EQ(text::Utf16ToUtf8(r.Path), "\\Temp\\new.txt");
    EXPECT_EQ(r.Size, 0x600);  // the low 32 bits
    EXPECT_EQ(r.OldSize, 0);
    EXPECT_EQ(r.Time, t);  // as the search gave it
    EXPECT_EQ(r.OldTime, 0u);
    // Offsets of the stored form, read without the decoder.
    EXPECT_EQ(b[4 + 28], '\\');
    EXPECT_EQ(b[4 + 30], 'T');
    // The size sits at offset 548, and the 64-bit time at 556 (low half) and 560 (high half).
    EXPECT_EQ(Get32(b, 4 + 548), 0x600u);
    EXPECT_EQ(Get32(b, 4 + 556), static_cast<uint32_t>(t));
    EXPECT_EQ(Get32(b, 4 + 560), static_cast<uint32_t>(t >> 32));
    EXPECT_EQ(log.IoLogRecordCount(), 1u);
}

TEST_F(IoLogTest, ANewGuardAppendsAfterTheRecordsItFinds) {
    WriteLogOf(3);
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    EXPECT_EQ(log.IoLogRecordCount(), 3u);
    ASSERT_TRUE(log.LogFileCreated(Entry(u"x", 1, 0), u"\\"));
    const std::string b = LogBytes();
    ASSERT_EQ(b.size(), 4u + 4 * 572);
    EXPECT_EQ(Get32(b, 0), 4u);
    // The new record goes after the three found, at 4 + 3*572, and the count becomes 4.
    EXPECT_EQ(b[4 + 3 * 572 + 28], '\\');
    EXPECT_EQ(b[4 + 3 * 572 + 30], 'x');
}

TEST_F(IoLogTest, TheThousandthRecordIsTakenAndTheNextRefusedWithAMessage) {
    WriteLogOf(999);
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    // With 999 records found, this append makes 1000, which is still taken without a message.
    EXPECT_TRUE(log.LogFileCreated(Entry(u"a", 1, 0), u"\\"));
    EXPECT_EQ(log.IoLogRecordCount(), 1000u);
    EXPECT_TRUE(MessageBoxes().empty());
    // Each refused append shows the box again and leaves the file at 1000 records.
    EXPECT_FALSE(log.LogFileCreated(Entry(u"b", 1, 0), u"\\"));
    EXPECT_FALSE(log.LogFileCreated(Entry(u"c", 1, 0), u"\\"));
    EXPECT_EQ(LogBytes().size(), 4u + 1000 * 572);
    const auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);  // again for every change while full
    EXPECT_EQ(boxes[0]["caption"], " SentryWatch");
    EXPECT_EQ(boxes[0]["icon"], "exclamation");
    EXPECT_EQ(boxes[0]["owner"], kOwner);
    EXPECT_EQ(boxes[0]["text"],
              "Record can not be inserted!\nLog I/O File is very big (1000 records).\nPlease "
              "open SentryWatch Settings, export I/O Log to text and zero it.\n");
}

TEST_F(IoLogTest, ZeroEmptiesTheFileAndTheNextAppendStartsAgain) {
    WriteLogOf(5);
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    // Zeroing truncates the file to zero bytes, even the header, and logging stays on; the next
    // append writes a new header with count 1.
    EXPECT_EQ(log.ZeroIoLog(), 0);
    EXPECT_EQ(LogBytes().size(), 0u);
    EXPECT_EQ(log.IoLogRecordCount(), 0u);
    EXPECT_TRUE(settings.On(GuardSetting::LogIOOperations));
    ASSERT_TRUE(log.LogFileCreated(Entry(u"a", 1, 0), u"\\"));
    EXPECT_EQ(LogBytes().size(), 576u);
    EXPECT_EQ(Get32(LogBytes(), 0), 1u);
}

TEST_F(IoLogTest, ZeroThatCannotOpenAgainLeavesLoggingOff) {
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    // Removing the folder makes the reopen inside ZeroIoLog fail, so it returns -1 and turns
    // logging off.
    std::filesystem::remove_all(dev.Host("\\QV"));
    EXPECT_EQ(log.ZeroIoLog(), -1);
    EXPECT_FALSE(settings.On(GuardSetting::LogIOOperations));
    // With logging off, appends fail and show no message.
    EXPECT_FALSE(log.LogFileCreated(Entry(u"a", 1, 0), u"\\"));
    EXPECT_TRUE(MessageBoxes().empty());
}

TEST_F(IoLogTest, WithoutAFileAppendsFailSilently) {
    // A folder that does not exist makes the open fail; later appends then return false, show no
    // box, and CloseIoLog can still be called.
    EXPECT_FALSE(log.OpenIoLog(u"\\Missing"));
    EXPECT_FALSE(log.LogFileCreated(Entry(u"a", 1, 0), u"\\"));
    EXPECT_EQ(log.IoLogRecordCount(), 0u);
    EXPECT_TRUE(MessageBoxes().empty());
    log.CloseIoLog();
}

TEST_F(IoLogTest, ExportOfAllFourTypesMatchesTheListing) {
    const uint64_t fileTime = Utc(2003, 1, 2, 3, 4, 5);
    dev.WriteFile("\\Data\\report.txt", std::string(2048, 'r'));
    dev.WriteFile(
        "\\Data\\gr\xC3\xB6\xC3\x9F"
        "e.bin",
        std::string(10, 'g'));
    ASSERT_TRUE(files::SetFileTime(u"\\Data\\report.txt", fileTime));
    ASSERT_TRUE(files::SetFileTime(u"\\Data\\größe.bin", fileTime));
    std::filesystem::create_directories(dev.Host("\\Temp"));
    snap.ResetSnapshot();
    snap.WalkFolder(u"\\", true);
    snap.SortSnapshot();
    // Sorting fixes the order of the two files, so the index of each is found by path rather than
    // assumed.
    const int32_t report = snap.Record(0).PathView() == u"\\Data\\report.txt" ? 0 : 1;
    const int32_t grosse = 1 - report;

    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    // One time per record, in the order of the four appends below.
    times = {{2004, 3, 5, 5, 9, 7, 3, 0},
             {2011, 12, 6, 31, 23, 59, 59, 0},
             {2012, 1, 0, 1, 0, 0, 0, 0},
             {2010, 7, 3, 14, 12, 30, 5, 0}};
    ASSERT_TRUE(log.LogFileCreated(Entry(u"new.txt", 1536, Utc(2004, 3, 5, 6, 0, 0)), u"\\Temp"));
    // Deleted, size-changed and time-changed records take snapshot indices instead of search
    // entries.
    ASSERT_TRUE(log.LogFileDeleted(grosse));
    ASSERT_TRUE(log.LogSizeChanged(report, 3000, Utc(2011, 12, 31, 22, 30, 0)));
    ASSERT_TRUE(log.LogTimeChanged(report, Utc(2010, 7, 14, 9, 30, 5)));
    const std::string before = LogBytes();

    EXPECT_TRUE(log.ExportIoLog());
    std::ifstream fixture(QV_GUARD_FIXTURES "/export_all_types.txt", std::ios::binary);
    std::stringstream expected;
    expected << fixture.rdbuf();
    ASSERT_FALSE(expected.str().empty());
    EXPECT_EQ(dev.ReadFile("\\Temp\\SWFileIOLog.txt"), expected.str());
    // Export only reads the log; the bytes and both settings stay as they were.
    EXPECT_EQ(LogBytes(), before);
    EXPECT_TRUE(settings.On(GuardSetting::LogIOOperations));
    EXPECT_TRUE(settings.On(GuardSetting::NotifyOnIOOperations));
    const auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["caption"], " SentryWatch ");
    EXPECT_EQ(boxes[0]["icon"], "information");
    EXPECT_EQ(boxes[0]["text"],
              "I/O Log File exported to:\n\n\\Temp\\SWFileIOLog.txt\n(on this computer: " +
                  std::filesystem::canonical(dev.Host("\\Temp\\SWFileIOLog.txt")).string() +
                  ")\n\nYou can transfer it to PC and read it with a text editor.");

    // Appends go on after an export.
    ASSERT_TRUE(log.LogFileCreated(Entry(u"later", 1, 0), u"\\"));
    // Four records before the export plus this one make five.
    EXPECT_EQ(log.IoLogRecordCount(), 5u);
}

TEST_F(IoLogTest, ExportWithoutATempFolderFailsAndLeavesTheLogAlone) {
    WriteLogOf(2);
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    const std::string before = LogBytes();
    // No \Temp folder exists here, so export fails with a stop box while the log stays untouched.
    EXPECT_FALSE(log.ExportIoLog());
    EXPECT_EQ(LogBytes(), before);
    const auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["caption"], " SentryWatch ");
    EXPECT_EQ(boxes[0]["icon"], "stop");
    EXPECT_EQ(boxes[0]["text"], "An error has occurred during this operation. Aborted !");
    EXPECT_TRUE(log.LogFileCreated(Entry(u"a", 1, 0), u"\\"));
    // Two records found plus one append make three.
    EXPECT_EQ(log.IoLogRecordCount(), 3u);
}

// A log that cannot be read is no shorter log: the export fails as a whole and leaves no listing
// that would pass for the log.
TEST_F(IoLogTest, ExportOfALogThatCannotBeReadFailsAndLeavesNoListing) {
    WriteLogOf(2);
    std::filesystem::create_directories(dev.Host("\\Temp"));
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    const std::string before = LogBytes();
    // The read fails 100 bytes in, inside the first record, which spans bytes 4 to 575.
    qv::faults::SetReadErrorAfter(100);  // within the first record
    const bool exported = log.ExportIoLog();
    // Resetting to -1 turns the fault off so that the later export can read the whole log.
    qv::faults::SetReadErrorAfter(-1);
    EXPECT_FALSE(exported);
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\Temp\\SWFileIOLog.txt")));
    EXPECT_EQ(LogBytes(), before);
    const auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["icon"], "stop");
    EXPECT_EQ(boxes[0]["text"], "An error has occurred during this operation. Aborted !");
    // Logging goes on, and the next export lists the whole log.
    EXPECT_TRUE(log.LogFileCreated(Entry(u"a", 1, 0), u"\\"));
    EXPECT_TRUE(log.ExportIoLog());
    // Two records written earlier plus the one appended after the failure make three.
    EXPECT_NE(dev.ReadFile("\\Temp\\SWFileIOLog.txt").find("Record Count : 3 record(s)"),
              std::string::npos);
}

TEST_F(IoLogTest, ExportOfAnEmptyLogOrOfACountBeyondTheFile) {
    std::filesystem::create_directories(dev.Host("\\Temp"));
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    EXPECT_TRUE(log.ExportIoLog());
    EXPECT_EQ(dev.ReadFile("\\Temp\\SWFileIOLog.txt"),
              "SentryWatch I/O Log File\n------------------------\n\nRecord Count : 0 record(s)"
              "\n\n\n*** END OF LISTING ***\n");
    // Closed before the file is rewritten under the log, then opened again to read the new header.
    log.CloseIoLog();

    // A header that claims more than the file holds lists what is there.
    WriteLogOf(1);
    std::string b = LogBytes();
    // The bytes FF FF FF 7F give the little-endian count 0x7FFFFFFF, 2147483647, while the file
    // holds one record.
    b[0] = static_cast<char>(0xFF);
    b[1] = static_cast<char>(0xFF);
    b[2] = static_cast<char>(0xFF);
    b[3] = static_cast<char>(0x7F);
    dev.WriteFile("\\QV\\SWInfoIO.log", b);
    ASSERT_TRUE(log.OpenIoLog(u"\\QV"));
    EXPECT_TRUE(log.ExportIoLog());
    const std::string listing = dev.ReadFile("\\Temp\\SWFileIOLog.txt");
    // The listing prints the header's count but lists only the one record that is present, then
    // the end marker.
    EXPECT_NE(listing.find("Record Count : 2147483647 record(s)"), std::string::npos);
    EXPECT_NE(listing.find("FILE CREATED"), std::string::npos);
    EXPECT_NE(listing.find("*** END OF LISTING ***"), std::string::npos);
}

}  // namespace
