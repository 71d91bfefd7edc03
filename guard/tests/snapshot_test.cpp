/*
 * Tests CFileSnapshot on a temporary device. A first pass (reset, exclude the quarantine folder,
 * walk with the first-pass flag, sort, mark duplicate paths) records every file silently. Each
 * later pass walks again and then checks for deletions, reporting creations, deletions, size
 * changes and time changes through the notifier and log interfaces. Recorder implements both
 * interfaces and turns each report into one text line, reading the stored record at report time,
 * so a line shows the record's old values beside the new ones. NotifiedPassTest runs a snapshot
 * fed by a folder watcher beside one doing whole passes and requires the same reports and state
 * from both.
 */
#include "guard/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/scan_cards.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"

using namespace qv;
using namespace qv::guard;

namespace {

// Reports carry UTF-16 text, while the recorded lines and the expectations are UTF-8.
std::string U8(std::u16string_view s) {
    return text::Utf16ToUtf8(s);
}

// Every report of the walk in the order it came, as one line each.
class Recorder final : public IChangeNotifier, public IChangeLog {
public:
    // Keeps a reference to the snapshot so reports that carry a record number can be shown as
    // path, size and time. The fixtures declare the snapshot before the recorder, so the snapshot
    // outlives it.
    explicit Recorder(const CFileSnapshot& snapshot) : m_snapshot(snapshot) {}

    // Creations carry the search entry and its folder rather than a record number, so the line
    // shows the found name and size.
    void NotifyFileCreated(const files::FindData& e, std::u16string_view folder) override {
        Add("notify created " + U8(folder) + " | " + U8(e.name) + " " + std::to_string(e.size));
    }
    void NotifyFileDeleted(std::u16string_view path) override { Add("notify deleted " + U8(path)); }
    // Describe reads the record's still unchanged size and time, while size and time here are the
    // new values, the time as the search gives it (UTC).
    void NotifySizeChanged(int32_t k, uint32_t size, uint64_t time) override {
        Add("notify size " + Describe(k) + " -> " + std::to_string(size) + " @" + Time(time));
    }
    void NotifyTimeChanged(int32_t k, uint64_t time) override {
        Add("notify time " + Describe(k) + " -> @" + Time(time));
    }
    // Apart from the reports: it comes whether or not notifications are on.
    void FileGone(std::u16string_view path) override { gone.push_back(U8(path)); }
    std::vector<std::string> gone;
    bool LogFileCreated(const files::FindData& e, std::u16string_view folder) override {
        Add("log created " + U8(folder) + " | " + U8(e.name));
        return true;
    }
    // The log gets only the record number; the path is taken from the record.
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

    // Returns the lines gathered since the last call and empties the list, so each expectation
    // covers exactly one pass.
    std::vector<std::string> Take() { return std::exchange(m_events, {}); }

private:
    void Add(std::string s) { m_events.push_back(std::move(s)); }
    // Formats a record as path, size@seconds, from the record's stored values.
    std::string Describe(int32_t k) const {
        const FileRecord& r = m_snapshot.Record(k);
        return U8(r.PathView()) + " " + std::to_string(r.FileSize) + "@" + Time(r.FileTime);
    }
    // Whole seconds, dropping sub-second ticks, so expectations can be built with Secs.
    static std::string Time(uint64_t t) { return std::to_string(t / time::kTicksPerSecond); }

    const CFileSnapshot& m_snapshot;
    std::vector<std::string> m_events;
};

// Excluded from every first pass; matched without regard to case, as the changed-folders test
// shows with _QUARANTINE_.
constexpr char16_t kQuarantine[] = u"\\Program Files\\QV\\_quarantine_";
// A fixed base time in UTC ticks and the default time that Write stamps on files.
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
        // Both report kinds are on, so each change shows as a notify line followed by a log line.
        settings.Set(GuardSetting::NotifyOnIOOperations, 1);
        settings.Set(GuardSetting::LogIOOperations, 1);
        // Passing the settings by pointer lets later changes to the two settings switch reports
        // between passes; the last entry collects the text of each fatal stop.
        snap.SetReports({&settings, &rec, &rec,
                         [this](std::u16string_view text) { fatal.push_back(U8(text)); }});
    }

    // Writes through the device, then stamps a UTC time, which the records then hold shifted into
    // local time.
    void Write(const std::string& path, std::string_view bytes, uint64_t utc = kT0) {
        dev.WriteFile(path, bytes);
        ASSERT_TRUE(files::SetFileTime(text::Utf8ToUtf16(path), utc));
    }
    void Remove(const std::string& path) { std::filesystem::remove(dev.Host(path)); }

    // The first-pass sequence as the guard runs it; true marks the first pass, which records files
    // but reports nothing.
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
    // Linear search by exact, case-sensitive path; returns -1 for any path without a record.
    int32_t RecordOf(std::u16string_view path) {
        for (int32_t i = 0; i < snap.RecordCount(); ++i)
            if (snap.Record(i).PathView() == path) return i;
        return -1;
    }

    // Declared first, so the device exists while the snapshot and recorder are used and is
    // destroyed after them.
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
    // Four records: root.txt, a.doc, b.bin and QVVirusDB.dat. Both quarantine files are skipped,
    // including the one in a subfolder.
    EXPECT_EQ(snap.RecordCount(), 4);
    EXPECT_EQ(snap.LiveFileCount(), 4);
    EXPECT_EQ(U8(snap.CurrentWalkFolder()), "\\");
    const int32_t root = RecordOf(u"\\root.txt");
    ASSERT_GE(root, 0);
    EXPECT_EQ(snap.Record(root).FileSize, 5u);
    // Records keep local time, which is the UTC stamp plus the three hours of the zone set in
    // SetUp.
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
    // A later pass sees neither the new nor the removed quarantine file, and adds no record.
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.RecordCount(), 4);
}

TEST_F(SnapshotTest, NewFileIsRecordedReportedAndPendingForTheImmediateScan) {
    Write("\\old.txt", "o");
    FirstPass();
    Write("\\Temp\\new.txt", "hello", kT0 + 10 * time::kTicksPerSecond);
    // The notify line ends with the found size, 5 for hello, and comes before the log line.
    EXPECT_EQ(Pass(),
              (Events{"notify created \\Temp | new.txt 5", "log created \\Temp | new.txt"}));
    ASSERT_TRUE(snap.IsNewFilePending());
    const auto newest = snap.FetchNewestFile();
    ASSERT_TRUE(newest);
    EXPECT_EQ(U8(newest->record.PathView()), "\\Temp\\new.txt");
    // The next sequence after the single first-pass record.
    EXPECT_EQ(newest->record.Sequence, 2);
    EXPECT_EQ(U8(snap.LastFetchedPath()), "\\Temp\\new.txt");
    // After clearing, an unchanged pass leaves the pending flag off.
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
    // A rename shows as a creation found by the walk, then the deletion of the old path found by
    // CheckDeletedFiles, in that order within one pass.
    EXPECT_EQ(Pass(), (Events{"notify created \\a | after.txt 1", "log created \\a | after.txt",
                              "notify deleted \\a\\before.txt", "log deleted \\a\\before.txt"}));
    // The old record stays as a deleted slot, giving two records with one live.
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
    // Cleared so that the pending flag checked below can only come from the file's return.
    snap.ClearNewFilePending();

    Write("\\x.txt", "xx");
    EXPECT_EQ(Pass(), (Events{"notify created \\ | x.txt 2", "log created \\ | x.txt"}));
    EXPECT_EQ(snap.RecordCount(), 2);  // the same slot again
    const FileRecord& r = snap.Record(RecordOf(u"\\x.txt"));
    // Sequence 3: the first-pass records took 1 and 2, and the returning file gets a new number
    // rather than its old 1.
    EXPECT_EQ(r.Sequence, 3);
    EXPECT_EQ(r.Deleted, 0);
    EXPECT_EQ(r.FileSize, 2u);
    // Reusing the slot also takes it off the deleted count.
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
    // The stored time is the new UTC time shifted by the local offset, as in the first pass.
    EXPECT_EQ(snap.Record(0).FileTime, t1 + local);
    EXPECT_EQ(snap.Record(0).FileSize, 5u);
    EXPECT_FALSE(snap.IsNewFilePending());  // changed files wait for the background scan

    ASSERT_TRUE(files::SetFileTime(u"\\f.txt", t2));
    // Only the time changed now, so a time report follows, with the old size and time taken from
    // the record.
    EXPECT_EQ(Pass(), (Events{"notify time \\f.txt 5@" + Secs(t1 + local) + " -> @" + Secs(t2),
                              "log time \\f.txt 5@" + Secs(t1 + local)}));
    EXPECT_TRUE(Pass().empty());

    // Deleted and made again alike before the deletion pass looks: nothing at all.
    Remove("\\f.txt");
    Write("\\f.txt", "12345", t2);
    EXPECT_TRUE(Pass().empty());
    // Sequence 1 from the first pass shows the record was kept, not replaced.
    EXPECT_EQ(snap.Record(0).Sequence, 1);
}

TEST_F(SnapshotTest, SettingsSwitchReportsButNotTheRecords) {
    Write("\\f.txt", "1");
    FirstPass();
    settings.Set(GuardSetting::NotifyOnIOOperations, 0);
    Write("\\g.txt", "1");
    // With notifications off, only the log line appears; the record is still added.
    EXPECT_EQ(Pass(), (Events{"log created \\ | g.txt"}));
    settings.Set(GuardSetting::LogIOOperations, 0);
    settings.Set(GuardSetting::NotifyOnIOOperations, 1);
    Write("\\f.txt", "123");
    // With logging off, only the notify line appears. The rewrite stamps kT0 again, so only the
    // size changed; the line shows the new time as UTC kT0 beside the stored local kT0 plus three
    // hours.
    EXPECT_EQ(Pass(),
              (Events{"notify size \\f.txt 1@" + Secs(kT0 + 3 * 3600 * time::kTicksPerSecond) +
                      " -> 3 @" + Secs(kT0)}));
    settings.Set(GuardSetting::NotifyOnIOOperations, 0);
    Remove("\\g.txt");
    // With both off, nothing is reported, but the deletion is still counted and the record kept.
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.RecordCount(), 2);
    EXPECT_EQ(snap.DeletedCount(), 1);
}

TEST_F(SnapshotTest, ChangesOfTheIoLogItselfAreNeverReported) {
    Write("\\QV\\SWInfoIO.log", "");
    FirstPass();
    snap.SetIoLogPath(u"\\qv\\swinfoio.LOG");  // compared without regard to case
    // The log was recorded in the first pass, before its path was set, so its growth would
    // otherwise be a size report.
    Write("\\QV\\SWInfoIO.log", "grown", kT0 + time::kTicksPerSecond);
    EXPECT_TRUE(Pass().empty());
}

// The registry viewer's control file is the suite's own: never recorded, so never reported. A
// file of that name in a folder is a user's file like any other.
TEST_F(SnapshotTest, AGoneFileIsToldAlsoWithNotificationsOff) {
    Write("\\a.txt", "a");
    Write("\\b.txt", "b");
    FirstPass();
    // With both report kinds off, FileGone still receives the removed path.
    settings.Set(GuardSetting::NotifyOnIOOperations, 0);
    settings.Set(GuardSetting::LogIOOperations, 0);
    Remove("\\a.txt");
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(rec.gone, Events{"\\a.txt"});
}

TEST_F(SnapshotTest, TheViewersControlFileIsNeverReported) {
    FirstPass();
    // Both are written after the first pass, so the walk sees them as new: the root one stays
    // unrecorded, and the one under Docs is reported like any other file.
    Write("\\_QVRV_$_ctrl", "12345678");
    Write("\\Docs\\_QVRV_$_ctrl", "x");
    EXPECT_EQ(Pass(), Events({"notify created \\Docs | _QVRV_$_ctrl 1",
                              "log created \\Docs | _QVRV_$_ctrl"}));
    // Removing the unrecorded root file gives neither a deletion report nor a FileGone.
    Remove("\\_QVRV_$_ctrl");
    EXPECT_TRUE(Pass().empty());
    EXPECT_TRUE(rec.gone.empty());
    Write("\\_QVRV_$_ctrl", "12345678");
    // A fresh first pass skips it as well.
    FirstPass();
    EXPECT_EQ(RecordOf(u"\\_QVRV_$_ctrl"), -1);
    EXPECT_NE(RecordOf(u"\\Docs\\_QVRV_$_ctrl"), -1);
}

// A one-shot scan's card is that scan's: no record, no report, no change to look at; the user's
// own card beside it is guarded as ever.
TEST_F(SnapshotTest, AScansCardsAreNeitherRecordedNorReported) {
    namespace fs = std::filesystem;
    Write("\\root.txt", "r");
    const fs::path user = dev.Root() / "user", scan = dev.Root() / "scan";
    fs::create_directories(scan / "sub");
    fs::create_directories(user);
    std::ofstream(user / "u.txt") << "u";
    std::ofstream(scan / "s.txt") << "s";
    std::ofstream(scan / "sub" / "t.txt") << "t";
    const auto insert = [](const char16_t* name, const fs::path& host) {
        ASSERT_TRUE(registry::SetString(registry::Hive::LocalMachine, files::kStorageCardsKey, name,
                                        text::Utf8ToUtf16(host.string()))
                        .ok());
    };
    insert(u"Storage Card", user);
    // Marked as a scan card before its entry is added, so its files stay out of the records from
    // the first pass on.
    ASSERT_TRUE(cards::MarkScanCard(u"Storage Card2", true));
    insert(u"Storage Card2", scan);
    FirstPass();
    // Two records: root.txt and the user card's u.txt.
    EXPECT_EQ(snap.RecordCount(), 2);
    EXPECT_GE(RecordOf(u"\\Storage Card\\u.txt"), 0);

    std::ofstream(scan / "new.txt") << "n";
    std::ofstream(user / "new.txt") << "n";
    // Only the user card's new file is reported.
    EXPECT_EQ(Pass(), (Events{"notify created \\Storage Card | new.txt 1",
                              "log created \\Storage Card | new.txt"}));
    // The scan card's folders drop out of the changed-folder list, subtree or not and without
    // regard to case, while the user card's folder stays.
    EXPECT_TRUE(
        snap.OrderChangedFolders({{u"\\Storage Card2", true}, {u"\\storage card2\\sub", false}})
            .empty());
    EXPECT_EQ(snap.OrderChangedFolders({{u"\\Storage Card", false}}).size(), 1u);

    // Unmarked, the same card is the user's.
    ASSERT_TRUE(cards::MarkScanCard(u"Storage Card2", false));
    // Once the card is unmarked, the next pass finds s.txt, sub\t.txt and the card's new.txt:
    // three creations give six lines, and the records grow from three to six.
    EXPECT_EQ(Pass().size(), 6u);  // three files, each notified and logged
    EXPECT_EQ(snap.RecordCount(), 6);
}

TEST_F(SnapshotTest, DuplicatePathsOfTheFirstPassNeverReportChanges) {
    Write("\\Dup.txt", "1");
    Write("\\dup.txt", "2");
    Write("\\other.txt", "3");
    FirstPass();
    // Paths that are equal without regard to case in the first pass are both flagged to ignore
    // changes; other.txt is not flagged.
    EXPECT_NE(snap.Record(RecordOf(u"\\Dup.txt")).IgnoreChanges, 0);
    EXPECT_NE(snap.Record(RecordOf(u"\\dup.txt")).IgnoreChanges, 0);
    EXPECT_EQ(snap.Record(RecordOf(u"\\other.txt")).IgnoreChanges, 0);
    Write("\\Dup.txt", "1111");
    Write("\\dup.txt", "2222", kT0 + time::kTicksPerSecond);
    // Size and time changes on flagged records produce nothing.
    EXPECT_TRUE(Pass().empty());
    // Each is still looked up as itself: deleting one reports that one.
    Remove("\\dup.txt");
    EXPECT_EQ(Pass(), (Events{"notify deleted \\dup.txt", "log deleted \\dup.txt"}));
}

TEST_F(SnapshotTest, NameDifferingOnlyInCaseIsAFileOfItsOwn) {
    Write("\\Report.txt", "1");
    FirstPass();
    Write("\\REPORT.txt", "22");
    // Created after the first pass, a case variant is not flagged; it gets its own record and is
    // reported as created.
    EXPECT_EQ(Pass(), (Events{"notify created \\ | REPORT.txt 2", "log created \\ | REPORT.txt"}));
    EXPECT_TRUE(Pass().empty());  // neither flips against the other's size
    Write("\\REPORT.txt", "333");
    // A size change to the new file is reported as a notify line and a log line, and only its own
    // record takes the new size.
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
    // The deletion pass counts the already flagged record but does not report it.
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.DeletedCount(), 1);
    Write("\\virus.exe", "v");
    // Its return is reported as a creation, like any reappearing file.
    EXPECT_EQ(Pass(), (Events{"notify created \\ | virus.exe 1", "log created \\ | virus.exe"}));
}

TEST_F(SnapshotTest, QueriesSkipDeletedRecordsAndStopAtTheFirstPosition) {
    // With no records, the path and text queries return empty strings.
    EXPECT_EQ(U8(snap.LatestFilePath()), "");
    EXPECT_EQ(U8(snap.LargestFileSizeText()), "");
    Write("\\early.txt", std::string(4096, 'e'), kT0);
    Write("\\late.txt", "l", kT0 + 3600 * time::kTicksPerSecond);
    Write("\\mid.txt", std::string(1536, 'm'), kT0 + 60 * time::kTicksPerSecond);
    FirstPass();
    // Latest by file time is late.txt, one hour after kT0; largest by size is early.txt.
    EXPECT_EQ(U8(snap.LatestFilePath()), "\\late.txt");
    EXPECT_EQ(U8(snap.LatestFileTimeText()), "Mar 5, 2004 - 13h:07m:03s");  // already local
    EXPECT_EQ(U8(snap.LargestFilePath()), "\\early.txt");
    // Size text is in units of 1024 bytes with two decimals: 4096 gives 4.00, and the 1536 below
    // gives 1.50.
    EXPECT_EQ(U8(snap.LargestFileSizeText()), "4.00 Kb");

    Remove("\\late.txt");
    Remove("\\early.txt");
    // Deleted records are skipped, so with late.txt and early.txt gone, mid.txt is both latest and
    // largest.
    Pass();
    EXPECT_EQ(U8(snap.LatestFilePath()), "\\mid.txt");
    EXPECT_EQ(U8(snap.LargestFileSizeText()), "1.50 Kb");
    EXPECT_EQ(snap.LiveFileCount(), 1);

    Remove("\\mid.txt");
    Pass();
    // With every record deleted, each query returns empty and the live count is 0.
    EXPECT_EQ(U8(snap.LatestFilePath()), "");
    EXPECT_EQ(U8(snap.LatestFileTimeText()), "");
    EXPECT_EQ(U8(snap.LargestFilePath()), "");
    EXPECT_EQ(snap.LiveFileCount(), 0);
}

TEST_F(SnapshotTest, BackgroundFetchRunsFromLatestToEarliestAndStartsAgain) {
    // Nothing is recorded yet, so there is no file to fetch.
    EXPECT_FALSE(snap.FetchNextForBackgroundScan());
    Write("\\b.txt", "b", kT0 + 2 * time::kTicksPerSecond);
    Write("\\a.txt", "a", kT0 + 3 * time::kTicksPerSecond);
    Write("\\c.txt", "c", kT0 + 1 * time::kTicksPerSecond);
    // Times are c at +1 s, b at +2 s and a at +3 s, written in another order so the fetch order
    // cannot come from the order of writing.
    FirstPass();
    // b is deleted before fetching; its record is still handed out, with Deleted set.
    Remove("\\b.txt");
    Pass();
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        const auto f = snap.FetchNextForBackgroundScan();
        ASSERT_TRUE(f);
        order.push_back(U8(f->record.PathView()) + (f->record.Deleted ? " (deleted)" : ""));
        EXPECT_EQ(snap.Record(f->recordNumber).PathView(), f->record.PathView());
    }
    // The fetch goes from latest to earliest, then back to the latest once the earliest is passed;
    // each fetched copy matches the record at its recordNumber.
    EXPECT_EQ(order,
              (std::vector<std::string>{"\\a.txt", "\\b.txt (deleted)", "\\c.txt", "\\a.txt"}));
    // Each fetch also updates LastFetchedPath.
    EXPECT_EQ(U8(snap.LastFetchedPath()), "\\a.txt");
}

TEST_F(SnapshotTest, PathsBeyondTheFieldAreNeitherRecordedNorChurned) {
    // A folder path of 1 + 200 + 1 + 70 = 272 characters; nothing beneath it is recorded.
    const std::string deep = "\\" + std::string(200, 'd') + "\\" + std::string(70, 'e');
    // 1 + 200 + 1 + 57 = 259 characters; the sibling with 58 reaches 260.
    const std::string longFile = "\\" + std::string(200, 'd') + "\\" + std::string(57, 'f');
    Write(deep + "\\inside.txt", "x");
    Write(longFile, "x");                                                    // 259 characters: fits
    Write("\\" + std::string(200, 'd') + "\\" + std::string(58, 'g'), "x");  // 260: does not
    FirstPass();
    // Only the 259-character file is recorded, and afterwards the walk's current folder is back at
    // the root.
    EXPECT_EQ(snap.RecordCount(), 1);
    EXPECT_EQ(U8(snap.Record(0).PathView()), longFile);
    EXPECT_EQ(U8(snap.CurrentWalkFolder()), "\\");
    // Two quiet passes in a row mean paths that do not fit are not seen as created and then
    // deleted each time.
    EXPECT_TRUE(Pass().empty());
    EXPECT_TRUE(Pass().empty());
}

TEST_F(SnapshotTest, StopRequestEndsTheWalk) {
    Write("\\a.txt", "a");
    snap.ResetSnapshot();
    // A stop requested before the walk makes it record nothing.
    snap.RequestStop();
    snap.WalkFolder(u"\\", true);
    EXPECT_EQ(snap.RecordCount(), 0);
}

TEST_F(SnapshotTest, NearlyFullSnapshotRunsAndTheNextFileStopsTheGuard) {
    // 5998 files in 200 folders.
    for (int folder = 0; folder < 200; ++folder) {
        const std::filesystem::path dir = dev.Fs() / ("dir" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        // 198 folders of 30 and 2 of 29 give 5940 + 58 = 5998 files.
        const int files = folder < 198 ? 30 : 29;
        for (int i = 0; i < files; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
    }
    FirstPass();
    EXPECT_EQ(snap.RecordCount(), 5998);
    EXPECT_TRUE(fatal.empty());
    EXPECT_TRUE(Pass().empty());

    // One file more is found by the walk alone: the fatal callback gets its message, the record is
    // counted, and no creation is reported.
    Write("\\one-more.txt", "x");
    snap.WalkFolder(u"\\", false);
    EXPECT_EQ(fatal, (std::vector<std::string>{"Heap overloaded !\nSentryWatch can not run !"}));
    EXPECT_EQ(snap.RecordCount(), 5999);
    EXPECT_TRUE(rec.Take().empty());  // the stop comes instead of the report
}

// A card of 20 000 files under a raised capacity: every file recorded, the tables grown past
// their first 6000 slots without a fixed path buffer per slot, changes on the card reported, and
// the raised capacity stops the guard as the default one does.
TEST_F(SnapshotTest, RaisedCapacityGuardsACardOf20000Files) {
    const std::filesystem::path card = dev.Root() / "card";
    for (int folder = 0; folder < 100; ++folder) {
        const std::filesystem::path dir = card / ("d" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 200; ++i) std::ofstream(dir / ("file-" + std::to_string(i)));
    }
    ASSERT_TRUE(registry::SetString(registry::Hive::LocalMachine, files::kStorageCardsKey,
                                    u"Storage Card", text::Utf8ToUtf16(card.string()))
                    .ok());
    // The capacity is raised before the first pass; the tables then hold at least 20000 slots and
    // at most 20003.
    snap.SetCapacity(20002);
    FirstPass();
    // 100 folders of 200 files on the card, all recorded.
    EXPECT_EQ(snap.RecordCount(), 20000);
    EXPECT_GE(snap.TableSlots(), 20000u);
    EXPECT_LE(snap.TableSlots(), 20003u);
    EXPECT_TRUE(fatal.empty());
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(snap.Record(RecordOf(u"\\Storage Card\\d99\\file-199")).PathView(),
              u"\\Storage Card\\d99\\file-199");

    // One creation, one growth and one deletion, each notified and logged: six lines.
    std::ofstream(card / "d42" / "new.txt") << "new";
    std::ofstream(card / "d7" / "file-3") << "grown";
    std::filesystem::remove(card / "d0" / "file-0");
    const Events events = Pass();
    const auto has = [&](const std::string& prefix) {
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_TRUE(has("log created \\Storage Card\\d42 | new.txt")) << testing::PrintToString(events);
    // The old size 0 is that of the empty file made at the start.
    EXPECT_TRUE(has("log size \\Storage Card\\d7\\file-3 0@")) << testing::PrintToString(events);
    EXPECT_TRUE(has("log deleted \\Storage Card\\d0\\file-0")) << testing::PrintToString(events);
    EXPECT_EQ(events.size(), 6u) << testing::PrintToString(events);
    EXPECT_TRUE(fatal.empty());

    // After new.txt the card holds 20001 records; one more brings the count to 20002 and the fatal
    // stop, with the same message as under the default capacity.
    std::ofstream(card / "d1" / "one-more.txt");
    snap.WalkFolder(u"\\", false);
    EXPECT_EQ(fatal, (std::vector<std::string>{"Heap overloaded !\nSentryWatch can not run !"}));
    EXPECT_EQ(snap.RecordCount(), 20002);
}

// The guard's own log, created after the first pass or left by an earlier run, is not one file
// too many for a device of 5998 files; the next real file still stops the guard.
TEST_F(SnapshotTest, TheIoLogBesideAFullDeviceIsNotOneFileTooMany) {
    for (bool logThereFirst : {false, true}) {
        SCOPED_TRACE(logThereFirst ? "log left by an earlier run" : "log created after the walk");
        // Each round starts from an empty device folder and a cleared fatal list; the snapshot is
        // reset by the first-pass steps below.
        std::filesystem::remove_all(dev.Fs());
        std::filesystem::create_directories(dev.Fs());
        fatal.clear();
        for (int folder = 0; folder < 200; ++folder) {
            const std::filesystem::path dir = dev.Fs() / ("dir" + std::to_string(folder));
            std::filesystem::create_directories(dir);
            const int files = folder < 198 ? 30 : 29;
            for (int i = 0; i < files; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
        }
        // The log exists either before the first walk or only from the second walk on. In both
        // cases the log plus 5998 files gives 5999 records and no stop.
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

        // The next ordinary file makes 6000 records and does stop the guard.
        Write("\\one-more.txt", "x");
        snap.WalkFolder(u"\\", false);
        EXPECT_EQ(fatal,
                  (std::vector<std::string>{"Heap overloaded !\nSentryWatch can not run !"}));
        EXPECT_EQ(snap.RecordCount(), 6000);
    }
}

// The indexes after a run of creations, growths, re-timings, deletions and returns: each in its
// order, one entry per record, each entry holding its record's key.
TEST_F(SnapshotTest, IndexesStayInOrderThroughChanges) {
    // A fixed seed, so every run makes the same files and changes.
    std::mt19937 random(7);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    // Six folder names in mixed case, six file stems and 40 numbers make repeats likely, so many
    // changes hit existing files and case variants.
    const auto name = [&] {
        static const char* names[] = {"Alpha", "beta", "GAMMA", "delta", "Epsilon", "zeta"};
        return "\\" + std::string(names[pick(6)]) + "\\" + names[pick(6)] +
               std::to_string(pick(40));
    };
    // Times in whole hours from kT0 to four hours later, so many files share a time.
    const auto when = [&] {
        return kT0 + static_cast<uint64_t>(pick(5)) * 3600 * time::kTicksPerSecond;
    };
    for (int i = 0; i < 120; ++i) Write(name(), std::string(pick(8), 'x'), when());
    FirstPass();
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Mostly one change per pass, as the notified passes see them, now and then many.
        const int changes = round % 10 == 9 ? 30 : 1;
        for (int c = 0; c < changes; ++c) {
            const std::string path = name();
            // One change in four is a removal, sometimes of a path with no file; the rest create
            // or rewrite a file with a new size and time.
            if (pick(4) == 0)
                Remove(path);
            else
                Write(path, std::string(pick(8), 'y'), when());
        }
        Pass();
        const int32_t n = snap.RecordCount();
        // One counter per record for each of the four indexes, laid out as four blocks of n.
        std::vector<int> seen(4 * n, 0);
        for (int32_t i = 0; i < n; ++i) {
            const PathIndexEntry& p = snap.PathIndex(i);
            const TimeIndexEntry& t = snap.TimeIndex(i);
            const NumberIndexEntry& z = snap.SizeIndex(i);
            const NumberIndexEntry& q = snap.SequenceIndex(i);
            ++seen[p.RecordNumber];
            ++seen[n + t.RecordNumber];
            ++seen[2 * n + z.RecordNumber];
            ++seen[3 * n + q.RecordNumber];
            // Path entries carry their record's path, size and sequence entries carry its size and
            // sequence, and the time entry's hour matches the record's stored time converted to
            // fields.
            EXPECT_EQ(p.PathView(), snap.Record(p.RecordNumber).PathView());
            EXPECT_EQ(z.Key, snap.Record(z.RecordNumber).FileSize);
            EXPECT_EQ(q.Key, static_cast<uint32_t>(snap.Record(q.RecordNumber).Sequence));
            const time::SystemTime st = time::ToSystemTime(snap.Record(t.RecordNumber).FileTime);
            EXPECT_EQ(t.Hour, st.hour);
            if (i == 0) continue;
            // Adjacent entries ascend: paths without regard to case, times from year down to
            // second, sizes and sequences by key.
            EXPECT_LE(text::CompareNoCase(snap.PathIndex(i - 1).PathView(), p.PathView()), 0);
            const TimeIndexEntry& u = snap.TimeIndex(i - 1);
            EXPECT_LE(std::tie(u.Year, u.Month, u.Day, u.Hour, u.Minute, u.Second),
                      std::tie(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second));
            EXPECT_LE(snap.SizeIndex(i - 1).Key, z.Key);
            EXPECT_LE(snap.SequenceIndex(i - 1).Key, q.Key);
        }
        // Every counter is exactly 1, so each record appears once in each index.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 4 * n);
        // Stops at the first failing round so later rounds do not repeat the same failure.
        if (HasFailure()) break;
    }
}

// A pass over the folders the kernel named, beside a whole pass over the same device: the same
// reports in the same order, the same records, counts and newest file, step after step.
class NotifiedPassTest : public ::testing::Test {
protected:
    // One snapshot with its own settings and recorder, first-passed in the constructor over
    // whatever the device holds at that moment.
    struct Side {
        CGuardSettings settings;
        CFileSnapshot snap;
        Recorder rec{snap};
        std::vector<std::string> fatal;
        Side() {
            settings.Set(GuardSetting::NotifyOnIOOperations, 1);
            settings.Set(GuardSetting::LogIOOperations, 1);
            // Reports are set before the first pass, which itself reports nothing.
            snap.SetReports({&settings, &rec, &rec,
                             [this](std::u16string_view text) { fatal.push_back(U8(text)); }});
            snap.ResetSnapshot();
            snap.SetExcludedFolder(kQuarantine);
            snap.SetIoLogPath(u"\\Program Files\\QV\\SWInfoIO.log");
            snap.WalkFolder(u"\\", true);
            snap.SortSnapshot();
            snap.MarkDuplicatePaths();
        }
        // What a later pass left behind, as text: every record, the counts, the newest file.
        std::vector<std::string> State() {
            // Lists each record's path, sequence, size, time and deleted flag, then the counts,
            // pending flag, walk folder and newest file. It then clears the pending flag, so both
            // sides go into the next step from the same cleared state.
            std::vector<std::string> out;
            for (int32_t i = 0; i < snap.RecordCount(); ++i) {
                const FileRecord& r = snap.Record(i);
                out.push_back(U8(r.PathView()) + " seq " + std::to_string(r.Sequence) + " size " +
                              std::to_string(r.FileSize) + " time " + Secs(r.FileTime) +
                              " deleted " + std::to_string(r.Deleted));
            }
            out.push_back("deleted " + std::to_string(snap.DeletedCount()) + " pending " +
                          std::to_string(snap.IsNewFilePending()) + " walk " +
                          U8(snap.CurrentWalkFolder()));
            if (auto newest = snap.FetchNewestFile())
                out.push_back("newest " + U8(newest->record.PathView()));
            snap.ClearNewFilePending();
            return out;
        }
    };

    // Runs again for each case after the device folder is emptied: writes the base files, the
    // quarantine file included, and registers a card holding c.txt and sub\d.txt.
    void SetUp() override {
        setenv("TZ", "QVT-03", 1);
        tzset();
        time::SetPacingReader([] { return std::optional<uint32_t>(0); });
        for (const char* path :
             {"\\root.txt", "\\a\\x.txt", "\\My Documents\\a.doc", "\\My Documents\\Deep\\b.bin",
              "\\Program Files\\QV\\QVVirusDB.dat", "\\Program Files\\QV\\_quarantine_\\q1.bin",
              "\\z\\last.txt"})
            Write(path, "base");
        card = dev.Root() / "card";
        std::filesystem::create_directories(card / "sub");
        std::ofstream(card / "c.txt") << "c";
        std::ofstream(card / "sub" / "d.txt") << "d";
        ASSERT_TRUE(registry::SetString(registry::Hive::LocalMachine, files::kStorageCardsKey,
                                        u"Storage Card", text::Utf8ToUtf16(card.string()))
                        .ok());
    }
    void Write(const std::string& path, std::string_view bytes, uint64_t utc = kT0) {
        dev.WriteFile(path, bytes);
        ASSERT_TRUE(files::SetFileTime(text::Utf8ToUtf16(path), utc));
    }

    qvtest::TempDevice dev;
    std::filesystem::path card;
};

TEST_F(NotifiedPassTest, ReportsAndRecordsAreThoseOfAWholePass) {
    namespace fs = std::filesystem;
    using Step = std::function<void()>;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"new files made against the walk's order", {[&] {
             Write("\\z\\n.txt", "1");
             Write("\\My Documents\\Deep\\n.txt", "22");
             Write("\\My Documents\\n.txt", "333");
             Write("\\n.txt", "4444");
             std::ofstream(card / "sub" / "n.txt") << "55555";
         }}},
        {"sizes, times and a deletion", {[&] {
             Write("\\My Documents\\a.doc", "grown");
             Write("\\My Documents\\Deep\\b.bin", "base", kT0 + 60 * time::kTicksPerSecond);
             fs::remove(dev.Host("\\root.txt"));
         }}},
        {"a folder tree made, then removed",
         {[&] {
              Write("\\New\\f0.txt", "0");
              Write("\\New\\Sub\\f1.txt", "1");
              Write("\\New\\Sub\\Deeper\\f2.txt", "2");
          },
          [&] { fs::remove_all(dev.Host("\\New")); }}},
        {"a folder removed, renamed and made again",
         {[&] { fs::remove_all(dev.Host("\\My Documents")); },
          [&] { fs::rename(dev.Host("\\a"), dev.Host("\\b")); },
          [&] {
              Write("\\My Documents\\a.doc", "again");
              Write("\\My Documents\\Deep\\b.bin", "base");
          }}},
        {"deleted and made again between passes", {[&] {
             fs::remove(dev.Host("\\a\\x.txt"));
             Write("\\a\\x.txt", "other size");
             fs::remove(dev.Host("\\z\\last.txt"));
             Write("\\z\\last.txt", "base");
         }}},
        {"the quarantine and the log",
         {[&] {
              Write("\\Program Files\\QV\\_quarantine_\\q2.bin", "q");
              Write("\\Program Files\\QV\\_quarantine_\\sub\\q3.bin", "q");
              fs::remove(dev.Host("\\Program Files\\QV\\_quarantine_\\q1.bin"));
              Write("\\Program Files\\QV\\SWInfoIO.log", "log");
          },
          [&] { Write("\\Program Files\\QV\\SWInfoIO.log", "longer log"); }}},
        {"a card removed and back",
         {[&] { fs::rename(card, dev.Root() / "card-away"); },
          [&] { fs::rename(dev.Root() / "card-away", card); }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dev.Fs());
        fs::create_directories(dev.Fs());
        // SetUp is called by hand after clearing the device, so each case starts from the same
        // files, and both sides then first-pass that state.
        SetUp();
        Side whole, notified;
        // The watcher starts after both first passes, so only the case's own steps are seen.
        auto watcher = watch::CFolderWatcher::Start();
        ASSERT_TRUE(watcher) << watcher.status().ToString();
        for (size_t step = 0; step < c.steps.size(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            c.steps[step]();
            // The reference side walks the whole device and checks every record for deletion.
            whole.snap.WalkFolder(u"\\", false);
            whole.snap.CheckDeletedFiles();

            std::vector<watch::FolderChange> changes;
            // Collects changes, waiting up to 2000 ms for the first batch and 300 ms for each
            // further one, until a wait times out. Everything and Failed are not accepted, because
            // the test needs folder-level changes.
            for (uint32_t wait = 2000;; wait = 300) {
                const watch::WaitResult r = watcher.value()->Wait(wait, changes);
                ASSERT_NE(r, watch::WaitResult::Everything);
                ASSERT_NE(r, watch::WaitResult::Failed);
                if (r == watch::WaitResult::TimedOut) break;
            }
            // The notified side orders the collected folders, walks only those, and checks
            // deletions only within them.
            const auto ordered = notified.snap.OrderChangedFolders(changes);
            notified.snap.WalkChangedFolders(ordered);
            notified.snap.CheckDeletedFiles(ordered);

            const std::vector<std::string> reports = whole.rec.Take();
            // Every case except the quarantine-and-log one, the only name starting with t, must
            // produce reports on its first step, so an empty comparison cannot pass by accident.
            EXPECT_FALSE(reports.empty() && step == 0 && c.name[0] != 't');
            EXPECT_EQ(notified.rec.Take(), reports);
            // Comparing State also clears both pending flags, keeping the two sides in step for
            // the next step.
            EXPECT_EQ(notified.State(), whole.State());
            EXPECT_TRUE(notified.fatal.empty());
        }
        // The card and any renamed copy are removed, so SetUp can create the card afresh for the
        // next case.
        fs::remove_all(dev.Root() / "card-away");
        fs::remove_all(card);
    }
}

// The order of the changed folders is the walk's, whatever order the kernel told them in;
// what lies beneath a changed subtree, in the quarantine or beyond a path field drops out.
TEST(ChangedFolders, ComeInTheWalksOrderWithoutRepeats) {
    qvtest::TempDevice dev;
    CFileSnapshot snap;
    snap.SetExcludedFolder(kQuarantine);
    using C = watch::FolderChange;
    // Told in mixed order and with repeats: a subtree covering its children, a quarantine
    // subfolder in another case, a 301-character path beyond the field, and a sibling that shares
    // a prefix.
    const std::vector<C> told = {
        {u"\\z", false},
        {u"\\My Documents\\Deep", false},
        {u"\\a\\b", true},
        {u"\\a\\b\\c", false},
        {u"\\", false},
        {u"\\My Documents", false},
        {u"\\a", false},
        {u"\\My Documents", true},
        {u"\\Program Files\\QV\\_QUARANTINE_\\sub", false},
        {u"\\Program Files\\QV", false},
        {u"\\ab", false},
        {u"\\" + std::u16string(300, u'x'), false},
        {u"\\z", false},
    };
    std::vector<std::string> got;
    for (const C& c : snap.OrderChangedFolders(told))
        got.push_back(U8(c.folder) + (c.subtree ? "/" : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"\\", "\\My Documents/", "\\Program Files\\QV", "\\a",
                                             "\\a\\b/", "\\ab", "\\z"}));
}

}  // namespace
