#include "guard/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"

using namespace qv;
using namespace qv::guard;

namespace {

std::string U8(std::u16string_view s) {
    return text::Utf16ToUtf8(s);
}

// Every report of the walk in the order it came, as one line each.
class Recorder final : public IChangeNotifier, public IChangeLog {
public:
    explicit Recorder(const CFileSnapshot& snapshot) : m_snapshot(snapshot) {}

    void NotifyFileCreated(const files::FindData& e, std::u16string_view folder) override {
        Add("notify created " + U8(folder) + " | " + U8(e.name) + " " + std::to_string(e.size));
    }
    void NotifyFileDeleted(std::u16string_view path) override { Add("notify deleted " + U8(path)); }
    void NotifySizeChanged(int32_t k, uint32_t size, uint64_t time) override {
        Add("notify size " + Describe(k) + " -> " + std::to_string(size) + " @" + Time(time));
    }
    void NotifyTimeChanged(int32_t k, uint64_t time) override {
        Add("notify time " + Describe(k) + " -> @" + Time(time));
    }
    bool LogFileCreated(const files::FindData& e, std::u16string_view folder) override {
        Add("log created " + U8(folder) + " | " + U8(e.name));
        return true;
    }
    bool LogFileDeleted(int32_t k) override {
        Add("log deleted " + U8(m_snapshot.Record(k).PathView()));
        return true;
    }
    bool LogSizeChanged(int32_t k, uint32_t size, uint64_t) override {
        Add("log size " + Describe(k) + " -> " + std::to_string(size));
        return true;
    }
    bool LogTimeChanged(int32_t k, uint64_t) override {
        Add("log time " + Describe(k));
        return true;
    }

    std::vector<std::string> Take() { return std::exchange(m_events, {}); }

private:
    void Add(std::string s) { m_events.push_back(std::move(s)); }
    std::string Describe(int32_t k) const {
        const FileRecord& r = m_snapshot.Record(k);
        return U8(r.PathView()) + " " + std::to_string(r.FileSize) + "@" + Time(r.FileTime);
    }
    static std::string Time(uint64_t t) { return std::to_string(t / time::kTicksPerSecond); }

    const CFileSnapshot& m_snapshot;
    std::vector<std::string> m_events;
};

constexpr char16_t kQuarantine[] = u"\\Program Files\\QV\\_quarantine_";
const uint64_t kT0 = *time::FromSystemTime({2004, 3, 0, 5, 9, 7, 3, 0});

std::string Secs(uint64_t t) {
    return std::to_string(t / time::kTicksPerSecond);
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A zone away from UTC, so that a missing or doubled conversion shows.
        setenv("TZ", "QVT-03", 1);
        tzset();
        time::SetPacingReader([] { return std::optional<uint32_t>(0); });
        settings.Set(GuardSetting::NotifyOnIOOperations, 1);
        settings.Set(GuardSetting::LogIOOperations, 1);
        snap.SetReports({&settings, &rec, &rec,
                         [this](std::u16string_view text) { fatal.push_back(U8(text)); }});
    }

    void Write(const std::string& path, std::string_view bytes, uint64_t utc = kT0) {
        dev.WriteFile(path, bytes);
        ASSERT_TRUE(files::SetFileTime(text::Utf8ToUtf16(path), utc));
    }
    void Remove(const std::string& path) { std::filesystem::remove(dev.Host(path)); }

    void FirstPass() {
        snap.ResetSnapshot();
        snap.SetExcludedFolder(kQuarantine);
        snap.WalkFolder(u"\\", true);
        snap.SortSnapshot();
        snap.MarkDuplicatePaths();
    }
    // One round of the guard's main loop without its scan.
    std::vector<std::string> Pass() {
        snap.WalkFolder(u"\\", false);
        snap.CheckDeletedFiles();
        return rec.Take();
    }
    int32_t RecordOf(std::u16string_view path) {
        for (int32_t i = 0; i < snap.RecordCount(); ++i)
            if (snap.Record(i).PathView() == path) return i;
        return -1;
    }

    qvtest::TempDevice dev;
    CGuardSettings settings;
    CFileSnapshot snap;
    Recorder rec{snap};
    std::vector<std::string> fatal;
};

using Events = std::vector<std::string>;

TEST_F(SnapshotTest, FirstPassRecordsEveryFileOutsideQuarantineSilently) {
    Write("\\root.txt", "12345");
    Write("\\My Documents\\a.doc", "a");
    Write("\\My Documents\\Deep\\b.bin", "bb");
    Write("\\Program Files\\QV\\QVVirusDB.dat", "db");
    Write("\\Program Files\\QV\\_quarantine_\\q1.bin", "q");
    Write("\\Program Files\\QV\\_quarantine_\\sub\\q2.bin", "q");
    FirstPass();

    EXPECT_TRUE(rec.Take().empty());
    EXPECT_FALSE(snap.IsNewFilePending());
    EXPECT_EQ(snap.RecordCount(), 4);
    EXPECT_EQ(snap.LiveFileCount(), 4);
    EXPECT_EQ(U8(snap.CurrentWalkFolder()), "\\");
    const int32_t root = RecordOf(u"\\root.txt");
    ASSERT_GE(root, 0);
    EXPECT_EQ(snap.Record(root).FileSize, 5u);
    EXPECT_EQ(snap.Record(root).FileTime, kT0 + 3 * 3600 * time::kTicksPerSecond);  // local
    EXPECT_GE(RecordOf(u"\\My Documents\\Deep\\b.bin"), 0);
    EXPECT_LT(RecordOf(u"\\Program Files\\QV\\_quarantine_\\q1.bin"), 0);
    // Files of a folder come before its sub-folders; sequences follow the walk.
    EXPECT_EQ(snap.Record(RecordOf(u"\\root.txt")).Sequence, 1);
    EXPECT_EQ(snap.Record(RecordOf(u"\\My Documents\\a.doc")).Sequence, 2);
    EXPECT_EQ(snap.Record(RecordOf(u"\\My Documents\\Deep\\b.bin")).Sequence, 3);

    // Files appearing in the quarantine folder later are never reported either.
    Write("\\Program Files\\QV\\_quarantine_\\sub\\q3.bin", "q");
    Remove("\\Program Files\\QV\\_quarantine_\\q1.bin");
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.RecordCount(), 4);
}

TEST_F(SnapshotTest, NewFileIsRecordedReportedAndPendingForTheImmediateScan) {
    Write("\\old.txt", "o");
    FirstPass();
    Write("\\Temp\\new.txt", "hello", kT0 + 10 * time::kTicksPerSecond);
    EXPECT_EQ(Pass(),
              (Events{"notify created \\Temp | new.txt 5", "log created \\Temp | new.txt"}));
    ASSERT_TRUE(snap.IsNewFilePending());
    const auto newest = snap.FetchNewestFile();
    ASSERT_TRUE(newest);
    EXPECT_EQ(U8(newest->record.PathView()), "\\Temp\\new.txt");
    EXPECT_EQ(newest->record.Sequence, 2);
    EXPECT_EQ(U8(snap.LastFetchedPath()), "\\Temp\\new.txt");
    snap.ClearNewFilePending();
    EXPECT_TRUE(Pass().empty());
    EXPECT_FALSE(snap.IsNewFilePending());

    // A root file's folder is "\" and its path "\name".
    Write("\\r.txt", "r");
    EXPECT_EQ(Pass(), (Events{"notify created \\ | r.txt 1", "log created \\ | r.txt"}));
    EXPECT_GE(RecordOf(u"\\r.txt"), 0);
}

TEST_F(SnapshotTest, RenameIsCreatedInTheWalkThenDeletedInTheDeletionPass) {
    Write("\\a\\before.txt", "x");
    FirstPass();
    std::filesystem::rename(dev.Host("\\a\\before.txt"), dev.Host("\\a\\after.txt"));
    EXPECT_EQ(Pass(), (Events{"notify created \\a | after.txt 1", "log created \\a | after.txt",
                              "notify deleted \\a\\before.txt", "log deleted \\a\\before.txt"}));
    EXPECT_EQ(snap.DeletedCount(), 1);
    EXPECT_EQ(snap.LiveFileCount(), 1);
    EXPECT_TRUE(Pass().empty());  // reported once
}

TEST_F(SnapshotTest, ReappearedFileGetsANewSequenceAndIsReportedAsCreated) {
    Write("\\x.txt", "x");
    Write("\\y.txt", "y");
    FirstPass();
    Remove("\\x.txt");
    EXPECT_EQ(Pass(), (Events{"notify deleted \\x.txt", "log deleted \\x.txt"}));
    EXPECT_EQ(snap.DeletedCount(), 1);
    snap.ClearNewFilePending();

    Write("\\x.txt", "xx");
    EXPECT_EQ(Pass(), (Events{"notify created \\ | x.txt 2", "log created \\ | x.txt"}));
    EXPECT_EQ(snap.RecordCount(), 2);  // the same slot again
    const FileRecord& r = snap.Record(RecordOf(u"\\x.txt"));
    EXPECT_EQ(r.Sequence, 3);
    EXPECT_EQ(r.Deleted, 0);
    EXPECT_EQ(r.FileSize, 2u);
    EXPECT_EQ(snap.DeletedCount(), 0);
    EXPECT_TRUE(snap.IsNewFilePending());
    EXPECT_EQ(U8(snap.FetchNewestFile()->record.PathView()), "\\x.txt");
}

TEST_F(SnapshotTest, ChangesReportSizeBeforeTimeAndStoreBoth) {
    const uint64_t t1 = kT0 + 100 * time::kTicksPerSecond;
    const uint64_t t2 = kT0 + 200 * time::kTicksPerSecond;
    const uint64_t local = 3 * 3600 * time::kTicksPerSecond;
    Write("\\f.txt", "12");
    FirstPass();

    // Size and time both changed: only the size, with the old values from the record and the new
    // time as the search gives it (UTC).
    Write("\\f.txt", "12345", t1);
    EXPECT_EQ(Pass(), (Events{"notify size \\f.txt 2@" + Secs(kT0 + local) + " -> 5 @" + Secs(t1),
                              "log size \\f.txt 2@" + Secs(kT0 + local) + " -> 5"}));
    EXPECT_EQ(snap.Record(0).FileTime, t1 + local);
    EXPECT_EQ(snap.Record(0).FileSize, 5u);
    EXPECT_FALSE(snap.IsNewFilePending());  // changed files wait for the background scan

    ASSERT_TRUE(files::SetFileTime(u"\\f.txt", t2));
    EXPECT_EQ(Pass(), (Events{"notify time \\f.txt 5@" + Secs(t1 + local) + " -> @" + Secs(t2),
                              "log time \\f.txt 5@" + Secs(t1 + local)}));
    EXPECT_TRUE(Pass().empty());

    // Deleted and made again alike before the deletion pass looks: nothing at all.
    Remove("\\f.txt");
    Write("\\f.txt", "12345", t2);
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.Record(0).Sequence, 1);
}

TEST_F(SnapshotTest, SettingsSwitchReportsButNotTheRecords) {
    Write("\\f.txt", "1");
    FirstPass();
    settings.Set(GuardSetting::NotifyOnIOOperations, 0);
    Write("\\g.txt", "1");
    EXPECT_EQ(Pass(), (Events{"log created \\ | g.txt"}));
    settings.Set(GuardSetting::LogIOOperations, 0);
    settings.Set(GuardSetting::NotifyOnIOOperations, 1);
    Write("\\f.txt", "123");
    EXPECT_EQ(Pass(),
              (Events{"notify size \\f.txt 1@" + Secs(kT0 + 3 * 3600 * time::kTicksPerSecond) +
                      " -> 3 @" + Secs(kT0)}));
    settings.Set(GuardSetting::NotifyOnIOOperations, 0);
    Remove("\\g.txt");
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.RecordCount(), 2);
    EXPECT_EQ(snap.DeletedCount(), 1);
}

TEST_F(SnapshotTest, ChangesOfTheIoLogItselfAreNeverReported) {
    Write("\\QV\\SWInfoIO.log", "");
    FirstPass();
    snap.SetIoLogPath(u"\\qv\\swinfoio.LOG");  // compared without regard to case
    Write("\\QV\\SWInfoIO.log", "grown", kT0 + time::kTicksPerSecond);
    EXPECT_TRUE(Pass().empty());
}

TEST_F(SnapshotTest, DuplicatePathsOfTheFirstPassNeverReportChanges) {
    Write("\\Dup.txt", "1");
    Write("\\dup.txt", "2");
    Write("\\other.txt", "3");
    FirstPass();
    EXPECT_NE(snap.Record(RecordOf(u"\\Dup.txt")).IgnoreChanges, 0);
    EXPECT_NE(snap.Record(RecordOf(u"\\dup.txt")).IgnoreChanges, 0);
    EXPECT_EQ(snap.Record(RecordOf(u"\\other.txt")).IgnoreChanges, 0);
    Write("\\Dup.txt", "1111");
    Write("\\dup.txt", "2222", kT0 + time::kTicksPerSecond);
    EXPECT_TRUE(Pass().empty());
    // Each is still looked up as itself: deleting one reports that one.
    Remove("\\dup.txt");
    EXPECT_EQ(Pass(), (Events{"notify deleted \\dup.txt", "log deleted \\dup.txt"}));
}

TEST_F(SnapshotTest, NameDifferingOnlyInCaseIsAFileOfItsOwn) {
    Write("\\Report.txt", "1");
    FirstPass();
    Write("\\REPORT.txt", "22");
    EXPECT_EQ(Pass(), (Events{"notify created \\ | REPORT.txt 2", "log created \\ | REPORT.txt"}));
    EXPECT_TRUE(Pass().empty());  // neither flips against the other's size
    Write("\\REPORT.txt", "333");
    EXPECT_EQ(Pass().size(), 2u);
    EXPECT_EQ(snap.Record(RecordOf(u"\\REPORT.txt")).FileSize, 3u);
    EXPECT_EQ(snap.Record(RecordOf(u"\\Report.txt")).FileSize, 1u);
}

TEST_F(SnapshotTest, MarkRecordDeletedIsCountedButNeverReported) {
    Write("\\virus.exe", "v");
    Write("\\clean.txt", "c");
    FirstPass();
    const int32_t k = RecordOf(u"\\virus.exe");
    Remove("\\virus.exe");
    snap.MarkRecordDeleted(k);
    EXPECT_EQ(snap.Record(k).Deleted, 1);
    EXPECT_EQ(snap.DeletedCount(), 0);  // until the deletion pass counts it
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.DeletedCount(), 1);
    Write("\\virus.exe", "v");
    EXPECT_EQ(Pass(), (Events{"notify created \\ | virus.exe 1", "log created \\ | virus.exe"}));
}

TEST_F(SnapshotTest, QueriesSkipDeletedRecordsAndStopAtTheFirstPosition) {
    EXPECT_EQ(U8(snap.LatestFilePath()), "");
    EXPECT_EQ(U8(snap.LargestFileSizeText()), "");
    Write("\\early.txt", std::string(4096, 'e'), kT0);
    Write("\\late.txt", "l", kT0 + 3600 * time::kTicksPerSecond);
    Write("\\mid.txt", std::string(1536, 'm'), kT0 + 60 * time::kTicksPerSecond);
    FirstPass();
    EXPECT_EQ(U8(snap.LatestFilePath()), "\\late.txt");
    EXPECT_EQ(U8(snap.LatestFileTimeText()), "Mar 5, 2004 - 13h:07m:03s");  // already local
    EXPECT_EQ(U8(snap.LargestFilePath()), "\\early.txt");
    EXPECT_EQ(U8(snap.LargestFileSizeText()), "4.00 Kb");

    Remove("\\late.txt");
    Remove("\\early.txt");
    Pass();
    EXPECT_EQ(U8(snap.LatestFilePath()), "\\mid.txt");
    EXPECT_EQ(U8(snap.LargestFileSizeText()), "1.50 Kb");
    EXPECT_EQ(snap.LiveFileCount(), 1);

    Remove("\\mid.txt");
    Pass();
    EXPECT_EQ(U8(snap.LatestFilePath()), "");
    EXPECT_EQ(U8(snap.LatestFileTimeText()), "");
    EXPECT_EQ(U8(snap.LargestFilePath()), "");
    EXPECT_EQ(snap.LiveFileCount(), 0);
}

TEST_F(SnapshotTest, BackgroundFetchRunsFromLatestToEarliestAndStartsAgain) {
    EXPECT_FALSE(snap.FetchNextForBackgroundScan());
    Write("\\b.txt", "b", kT0 + 2 * time::kTicksPerSecond);
    Write("\\a.txt", "a", kT0 + 3 * time::kTicksPerSecond);
    Write("\\c.txt", "c", kT0 + 1 * time::kTicksPerSecond);
    FirstPass();
    Remove("\\b.txt");
    Pass();
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        const auto f = snap.FetchNextForBackgroundScan();
        ASSERT_TRUE(f);
        order.push_back(U8(f->record.PathView()) + (f->record.Deleted ? " (deleted)" : ""));
        EXPECT_EQ(snap.Record(f->recordNumber).PathView(), f->record.PathView());
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"\\a.txt", "\\b.txt (deleted)", "\\c.txt", "\\a.txt"}));
    EXPECT_EQ(U8(snap.LastFetchedPath()), "\\a.txt");
}

TEST_F(SnapshotTest, PathsBeyondTheFieldAreNeitherRecordedNorChurned) {
    const std::string deep = "\\" + std::string(200, 'd') + "\\" + std::string(70, 'e');
    const std::string longFile = "\\" + std::string(200, 'd') + "\\" + std::string(57, 'f');
    Write(deep + "\\inside.txt", "x");
    Write(longFile, "x");                                                    // 259 characters: fits
    Write("\\" + std::string(200, 'd') + "\\" + std::string(58, 'g'), "x");  // 260: does not
    FirstPass();
    EXPECT_EQ(snap.RecordCount(), 1);
    EXPECT_EQ(U8(snap.Record(0).PathView()), longFile);
    EXPECT_EQ(U8(snap.CurrentWalkFolder()), "\\");
    EXPECT_TRUE(Pass().empty());
    EXPECT_TRUE(Pass().empty());
}

TEST_F(SnapshotTest, StopRequestEndsTheWalk) {
    Write("\\a.txt", "a");
    snap.ResetSnapshot();
    snap.RequestStop();
    snap.WalkFolder(u"\\", true);
    EXPECT_EQ(snap.RecordCount(), 0);
}

TEST_F(SnapshotTest, NearlyFullSnapshotRunsAndTheNextFileStopsTheGuard) {
    // 5998 files in 200 folders.
    for (int folder = 0; folder < 200; ++folder) {
        const std::filesystem::path dir = dev.Fs() / ("dir" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        const int files = folder < 198 ? 30 : 29;
        for (int i = 0; i < files; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
    }
    FirstPass();
    EXPECT_EQ(snap.RecordCount(), 5998);
    EXPECT_TRUE(fatal.empty());
    EXPECT_TRUE(Pass().empty());

    Write("\\one-more.txt", "x");
    snap.WalkFolder(u"\\", false);
    EXPECT_EQ(fatal, (std::vector<std::string>{"Heap overloaded !\nSentryWatch can not run !"}));
    EXPECT_EQ(snap.RecordCount(), 5999);
    EXPECT_TRUE(rec.Take().empty());  // the stop comes instead of the report
}

// The guard's own log, created after the first pass or left by an earlier run, is not one file
// too many for a device of 5998 files; the next real file still stops the guard.
TEST_F(SnapshotTest, TheIoLogBesideAFullDeviceIsNotOneFileTooMany) {
    for (bool logThereFirst : {false, true}) {
        SCOPED_TRACE(logThereFirst ? "log left by an earlier run" : "log created after the walk");
        std::filesystem::remove_all(dev.Fs());
        std::filesystem::create_directories(dev.Fs());
        fatal.clear();
        for (int folder = 0; folder < 200; ++folder) {
            const std::filesystem::path dir = dev.Fs() / ("dir" + std::to_string(folder));
            std::filesystem::create_directories(dir);
            const int files = folder < 198 ? 30 : 29;
            for (int i = 0; i < files; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
        }
        if (logThereFirst) Write("\\QV\\SWInfoIO.log", "");
        snap.ResetSnapshot();
        snap.SetIoLogPath(u"\\QV\\SWInfoIO.log");
        snap.SetExcludedFolder(kQuarantine);
        snap.WalkFolder(u"\\", true);
        snap.SortSnapshot();
        snap.MarkDuplicatePaths();
        if (!logThereFirst) Write("\\QV\\SWInfoIO.log", "");
        snap.WalkFolder(u"\\", false);
        rec.Take();
        EXPECT_TRUE(fatal.empty());
        EXPECT_EQ(snap.RecordCount(), 5999);

        Write("\\one-more.txt", "x");
        snap.WalkFolder(u"\\", false);
        EXPECT_EQ(fatal,
                  (std::vector<std::string>{"Heap overloaded !\nSentryWatch can not run !"}));
        EXPECT_EQ(snap.RecordCount(), 6000);
    }
}

}  // namespace
