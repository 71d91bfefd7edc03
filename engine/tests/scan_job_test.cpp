/*
 * Tests the scan job of CScanEngine as a client sees it: the walk's current path, the counters and
 * infected list read during and after a job, masks and the sub-folder flag, stopping, refusal of a
 * second job, long and deep paths, special files, names that are not UTF-8, and the clean verdicts
 * that spare later reads. Each test writes files on the device through dev, runs a job with the
 * fixture's Run, and then reads ScanCounters and List(). Pacing hooks on the matcher run at each
 * block a file's test reads, so a test can watch the job or stop it mid-file. In the fixture's
 * database, as these tests show, EXE-SIG infects only exe files and ANY-SIG infects any file.
 */
#include "engine/scan_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine_fixture.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/identity.h"

using namespace qv::engine;
using namespace enginetest;

namespace {

constexpr uint32_t kExe = 0x1;

// Builds a string from a zero-terminated field array, so it stops at the first NUL rather than at
// the end of the field.
std::u16string Text(const char16_t* field) {
    return std::u16string(field);
}

}  // namespace

// Scan-job fixture whose quarantine folder lies in \QV next to the database, so tests can check
// that both are passed over.
class ScanJobTest : public ScanEngineTest {
protected:
    void SetUp() override {
        ScanEngineTest::SetUp();
        engine.SetQuarantinePath(u"\\QV\\_quarantine_");
    }
    // For tests that watch the job from inside a file's test: with a pool, files are read ahead
    // of the walk, so what the walk shows at that moment is another matter (the pool's own tests
    // compare its results with one thread's).
    static void OneThread() { SetThreads(1); }
};

TEST_F(ScanJobTest, CurrentPathGoesDownAndUp) {
    struct Case {
        std::vector<const char*> elements;
        const char* expected;
    } cases[] = {
        {{"\\My Documents"}, "\\My Documents"},
        {{"\\My Documents", "Games"}, "\\My Documents\\Games"},
        {{"\\My Documents", "Games", ".."}, "\\My Documents"},
        {{"\\My Documents", ".."}, "\\"},
        {{"\\", ".."}, "\\"},
        {{"\\", "a"}, "\\a"},
        {{"\\a\\", "b"}, "\\a\\b"},
        {{"\\a\\b\\\\", ".."}, "\\a"},
        {{"\\a", "b", "..", "c"}, "\\a\\c"},
    };
    for (const auto& c : cases) {
        CScanEngine e;
        for (const char* element : c.elements) EXPECT_TRUE(e.setCurrentPath(U(element)));
        EXPECT_EQ(A(e.CurrentPath()), c.expected);
    }
    CScanEngine e;
    ASSERT_TRUE(e.setCurrentPath(u"\\" + std::u16string(250, u'a')));
    // The walk holds paths past the protocol's 259-character field.
    EXPECT_TRUE(e.setCurrentPath(std::u16string(300, u'b')));
    // One backslash and 250 a's, a separator, and 300 b's: 251 + 1 + 300 = 552.
    EXPECT_EQ(e.CurrentPath().size(), 552u);
    EXPECT_TRUE(e.setCurrentPath(u".."));
    EXPECT_EQ(e.CurrentPath(), u"\\" + std::u16string(250, u'a'));
}

TEST_F(ScanJobTest, NothingToReadBeforeTheFirstJob) {
    // Before any job every counter is zero and the list has no entry 0.
    const ScanCounters c = engine.ReadScanCounters();
    EXPECT_EQ(c.TotalFilesScanned + c.TotalFoldersScanned + c.TotalFilesInfected + c.ScanInProgress,
              0);
    EXPECT_FALSE(engine.ReadInfectedEntry(0));
}

// a.exe and c.bin are infected. b.txt holds the exe signature but is not an exe, and d.gif is
// clean. Three folders are counted: scan, sub and deeper. After the job, FileBeingScanned keeps
// the last file walked. Entries are numbered from 0 in walk order, each with its folder, name and
// virus, and Matches stays 0 in a virus scan.
TEST_F(ScanJobTest, VirusScanCountsAndListsInfectedFiles) {
    dev.WriteFile("\\scan\\a.exe", "xx EXE-SIG xx");
    dev.WriteFile("\\scan\\b.txt", "EXE-SIG is for programs only");
    dev.WriteFile("\\scan\\sub\\c.bin", "ANY-SIG");
    dev.WriteFile("\\scan\\sub\\deeper\\d.gif", "clean");

    ScanCounters c = Run("\\scan", "*.*", 1);
    EXPECT_EQ(c.TotalFoldersScanned, 3);
    EXPECT_EQ(c.TotalFilesScanned, 4);
    EXPECT_EQ(c.TotalFilesInfected, 2);
    EXPECT_EQ(c.ScanInProgress, 0);
    EXPECT_EQ(Text(c.FileBeingScanned.data()), u"d.gif");
    const auto list = List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Index, 0);
    EXPECT_EQ(Text(list[0].Path.data()), u"\\scan");
    EXPECT_EQ(Text(list[0].FileName.data()), u"a.exe");
    EXPECT_EQ(Text(list[0].VirusName.data()), u"Exe.Virus");
    EXPECT_EQ(list[0].VirusId, 10);
    EXPECT_EQ(list[0].Matches, 0);
    EXPECT_EQ(list[1].Index, 1);
    EXPECT_EQ(Text(list[1].Path.data()), u"\\scan\\sub");
    EXPECT_EQ(Text(list[1].FileName.data()), u"c.bin");
    EXPECT_EQ(list[1].VirusId, 11);
    EXPECT_FALSE(engine.ReadInfectedEntry(-1));

    // Root folder only; the next job starts from zero.
    c = Run("\\scan", "*.*", 0);
    EXPECT_EQ(c.TotalFoldersScanned, 1);
    EXPECT_EQ(c.TotalFilesScanned, 2);
    EXPECT_EQ(List().size(), 1u);

    // One file: its folder as the root, its name as the mask.
    c = Run("\\scan\\sub", "c.bin", 0);
    EXPECT_EQ(c.TotalFilesScanned, 1);
    EXPECT_EQ(c.TotalFilesInfected, 1);
}

// A job rooted at the quarantine counts nothing, not even its own folder. From \QV the quarantine
// is not entered, so only one folder is counted, and the database is scanned like any other file.
TEST_F(ScanJobTest, QuarantineAndDatabaseAreLeftAlone) {
    dev.WriteFile("\\QV\\_quarantine_\\1.exe", "EXE-SIG");
    dev.WriteFile("\\QV\\_quarantine_\\inner\\2.exe", "EXE-SIG");
    dev.WriteFile("\\QV\\app.exe", "clean");

    ScanCounters c = Run("\\QV\\_quarantine_", "*.*", 1);
    EXPECT_EQ(c.TotalFoldersScanned + c.TotalFilesScanned + c.TotalFilesInfected + c.ScanInProgress,
              0);

    c = Run("\\QV", "*.*", 1);
    EXPECT_EQ(c.TotalFoldersScanned, 1);
    EXPECT_EQ(c.TotalFilesScanned, 2);  // app.exe and the database, which never matches
    EXPECT_EQ(c.TotalFilesInfected, 0);
}

// apps holds no exe, yet its sub-folder tool is still entered, so scan, apps and tool make three
// folders. readme.txt is neither scanned nor counted, although it holds ANY-SIG.
TEST_F(ScanJobTest, MaskedScanStillWalksSubFoldersOfFoldersWithoutAFit) {
    dev.WriteFile("\\scan\\readme.txt", "ANY-SIG");
    dev.WriteFile("\\scan\\apps\\tool\\x.exe", "EXE-SIG");
    const ScanCounters c = Run("\\scan", "*.exe", 1);
    EXPECT_EQ(c.TotalFoldersScanned, 3);
    EXPECT_EQ(c.TotalFilesScanned, 1);
    EXPECT_EQ(c.TotalFilesInfected, 1);
    ASSERT_EQ(List().size(), 1u);
    EXPECT_EQ(Text(List()[0].Path.data()), u"\\scan\\apps\\tool");
}

// Masks with a backslash, a slash, a leading separator or .. match no file under either sub-folder
// setting. The folders are still walked, 1 + subFolders of them, so a mask cannot reach outside
// the folder being walked.
TEST_F(ScanJobTest, AMaskHoldingASeparatorNamesNoFile) {
    dev.WriteFile("\\scan\\top.exe", "clean");
    dev.WriteFile("\\scan\\sub\\x.exe", "EXE-SIG");
    for (const char* mask : {"sub\\*.exe", "sub/*.exe", "\\*.exe", "..\\scan\\*.*"}) {
        for (int32_t subFolders : {0, 1}) {
            const ScanCounters c = Run("\\scan", mask, subFolders);
            EXPECT_EQ(c.TotalFoldersScanned, 1 + subFolders) << mask;
            EXPECT_EQ(c.TotalFilesScanned, 0) << mask;
            EXPECT_EQ(c.TotalFilesInfected, 0) << mask;
            EXPECT_TRUE(List().empty()) << mask;
        }
    }
    // The same files under a plain name pattern are found and opened where they lie.
    const ScanCounters c = Run("\\scan", "*.exe", 1);
    EXPECT_EQ(c.TotalFilesScanned, 2);
    EXPECT_EQ(c.TotalFilesInfected, 1);
}

// With 1025 infected files, the counters count all of them but the list keeps only indexes 0 to
// 1023. Entry 1023 is 11023.bin, so the files are taken in name order here, and 11024.bin is
// counted without an entry.
TEST_F(ScanJobTest, ListKeeps1024EntriesAndCountsEveryInfectedFile) {
    for (int i = 0; i < 1025; ++i)
        dev.WriteFile("\\many\\" + std::to_string(10000 + i) + ".bin", "ANY-SIG");
    const ScanCounters c = Run("\\many", "*.*", 0);
    EXPECT_EQ(c.TotalFilesInfected, 1025);
    EXPECT_EQ(c.TotalFilesScanned, 1025);
    ASSERT_TRUE(engine.ReadInfectedEntry(1023));
    EXPECT_EQ(Text(engine.ReadInfectedEntry(1023)->FileName.data()), u"11023.bin");
    EXPECT_FALSE(engine.ReadInfectedEntry(1024));
}

// With one thread the hook runs inside the walk at each block read. Both files are the first in
// their folder, and at their first block the field holds a single blank, not yet the file's name.
TEST_F(ScanJobTest, FileBeingScannedIsOneBlankRightAfterEnteringAFolder) {
    dev.WriteFile("\\scan\\a.bin", "clean");
    dev.WriteFile("\\scan\\sub\\b.bin", "clean");
    OneThread();
    std::vector<std::u16string> seen;
    engine.Matcher().SetPacingHooks(
        {[&](uint32_t) { seen.push_back(Text(engine.ReadScanCounters().FileBeingScanned.data())); },
         [] {}});
    Run("\\scan", "*.*", 1);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u" ", u" "}));
}

// big.txt holds five blocks of dots before ANY-SIG, so the signature lies past the point where the
// hook calls StopScanJob. lastBlock stays 3, so no block is read after the stop. big.txt is
// counted but not found infected, later.txt is never tested, and FileBeingScanned is left blank.
TEST_F(ScanJobTest, StopEndsTheFileAtTheNextBlockAndTestsNoFurtherFile) {
    dev.WriteFile("\\r\\x.txt", "clean");
    dev.WriteFile("\\r\\s1\\big.txt", std::string(5 * kServiceBlockSize, '.') + "ANY-SIG");
    dev.WriteFile("\\r\\s1\\later.txt", "ANY-SIG");
    dev.WriteFile("\\r\\s2\\y.txt", "ANY-SIG");
    dev.WriteFile("\\r\\s2\\deep\\z.txt", "ANY-SIG");
    OneThread();
    uint32_t lastBlock = 0;
    engine.Matcher().SetPacingHooks({[&](uint32_t block) {
                                         lastBlock = block;
                                         if (block == 3) engine.StopScanJob();
                                     },
                                     [] {}});
    const ScanCounters c = Run("\\r", "*.*", 1);
    EXPECT_EQ(lastBlock, 3u);
    EXPECT_EQ(c.TotalFilesScanned, 2);    // x.txt and the stopped big.txt
    EXPECT_EQ(c.TotalFoldersScanned, 3);  // s2 is still entered and counted, deep is not
    EXPECT_EQ(c.TotalFilesInfected, 0);
    EXPECT_EQ(Text(c.FileBeingScanned.data()), u" ");
    EXPECT_TRUE(List().empty());
}

// A search job counts matches of needle whatever the case, so a.txt has three. c.exe is listed for
// its one match. Entries carry no virus name and VirusId -1, and TotalFilesInfected counts the
// files with at least one match.
TEST_F(ScanJobTest, SearchScanCountsThePattern) {
    dev.WriteFile("\\s\\a.txt", "Needle needle NEEDLE");
    dev.WriteFile("\\s\\b.txt", "nothing");
    dev.WriteFile("\\s\\c.exe", "EXE-SIG needle");
    const ScanCounters c = Run("\\s", "*.*", 0, "needle", true);
    EXPECT_EQ(c.TotalFilesScanned, 3);
    EXPECT_EQ(c.TotalFilesInfected, 2);
    const auto list = List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Text(list[0].FileName.data()), u"a.txt");
    EXPECT_EQ(list[0].Matches, 3);
    EXPECT_EQ(Text(list[0].VirusName.data()), u"");
    EXPECT_EQ(list[0].VirusId, -1);
    EXPECT_EQ(list[1].Matches, 1);
}

// Path and name fields hold at most 127 characters. The first file's 147-character folder and its
// 140-character name are cut, and out.bin's 293-character folder is cut to the first 127
// characters of l3. The list order shows that a folder's files come before its sub-folders, which
// are taken by name: in.bin, then out.bin, then the f folder's file.
TEST_F(ScanJobTest, LongPathsAreCutInTheListAndDeepFoldersAreEntered) {
    const std::string folder120(120, 'f'), folder20(20, 'g'), name140(136, 'n');
    const std::string deep = "\\scan\\" + folder120 + "\\" + folder20;
    dev.WriteFile(deep + "\\" + name140 + ".bin", "ANY-SIG");
    const std::string level(70, 'L');
    const std::string l3 = "\\scan\\1" + level + "\\2" + level + "\\3" + level;  // 221 characters
    dev.WriteFile(l3 + "\\in.bin", "ANY-SIG");
    dev.WriteFile(l3 + "\\4" + level + "\\out.bin", "ANY-SIG");  // 293 characters

    const ScanCounters c = Run("\\scan", "*.*", 1);
    EXPECT_EQ(c.TotalFoldersScanned, 7);  // scan, f…, g…, 1…, 2…, 3…, 4…
    EXPECT_EQ(c.TotalFilesScanned, 3);
    EXPECT_EQ(c.TotalFilesInfected, 3);
    EXPECT_EQ(engine.TotalUnreadable(), 0);
    const auto list = List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(Text(list[0].FileName.data()), u"in.bin");
    EXPECT_EQ(Text(list[1].FileName.data()), u"out.bin");
    // The entry's field holds what fits; the client resolves a cut path.
    EXPECT_EQ(Text(list[1].Path.data()), U(l3.substr(0, 127)));
    const InfectedEntry& longOne = list[2];
    EXPECT_EQ(Text(longOne.Path.data()), U(deep.substr(0, 127)));
    EXPECT_EQ(Text(longOne.FileName.data()), U((name140 + ".bin").substr(0, 127)));
}

// A tree whose host path is longer than the host's own limit on a path (PATH_MAX) is walked and
// read to its bottom.
TEST_F(ScanJobTest, TreeDeeperThanTheHostPathLimitIsScannedToTheBottom) {
    // Each of the 40 levels is a 120-character name, created with mkdirat and opened with openat
    // relative to the level above. This is needed because the full path, over 4,800 bytes, cannot
    // be handed to the host in one piece. Each descriptor is closed once the next is open. The
    // scan counts deep and its 40 levels as 41 folders and reads bottom.exe.
    constexpr int kLevels = 40;
    const std::string level(120, 'd');
    std::filesystem::create_directories(dev.Fs() / "deep");
    int dir = ::open((dev.Fs() / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < kLevels; ++i) {
        ASSERT_EQ(::mkdirat(dir, level.c_str(), 0755), 0) << i;
        const int next = ::openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        ASSERT_GE(next, 0) << i;
        dir = next;
    }
    const int fd = ::openat(dir, "bottom.exe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "EXE-SIG", 7), 7);
    ::close(fd);

    const ScanCounters c = Run("\\deep", "*.*", 1);
    EXPECT_EQ(c.TotalFoldersScanned, kLevels + 1);
    EXPECT_EQ(c.TotalFilesScanned, 1);
    EXPECT_EQ(c.TotalFilesInfected, 1);
    EXPECT_EQ(engine.TotalUnreadable(), 0);
    ASSERT_EQ(List().size(), 1u);
    EXPECT_EQ(Text(List()[0].FileName.data()), u"bottom.exe");
    EXPECT_EQ(Text(List()[0].VirusName.data()), u"Exe.Virus");
}

// The hook holds the worker inside the file's test until release is set, so the job is surely
// still running when the second StartScanJob is tried.
TEST_F(ScanJobTest, SecondJobIsRefusedWhileOneRuns) {
    dev.WriteFile("\\scan\\a.bin", "clean");
    std::atomic<bool> inFile{false}, release{false};
    // Lets the worker go even when an assertion ends the test early.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd{release};
    engine.Matcher().SetPacingHooks({[&](uint32_t) {
                                         inFile = true;
                                         while (!release) qv::time::Sleep(1);
                                     },
                                     [] {}});
    ScanParameters p;
    p.root = u"\\scan";
    p.mask = u"*.*";
    ASSERT_TRUE(engine.StartScanJob(p));
    EXPECT_EQ(engine.ReadScanCounters().ScanInProgress, 1);  // already when the call returns
    // Waits up to 30 seconds for the worker to reach the hook.
    ASSERT_TRUE(qvtest::WaitFor([&] { return inFile.load(); }, 30000));
    EXPECT_FALSE(engine.StartScanJob(p));
    release = true;
    // After WaitForScanJob the job has ended with its one file counted, and a new job is accepted.
    // The final wait ensures that job ends before the test does.
    engine.WaitForScanJob();
    EXPECT_EQ(engine.ReadScanCounters().ScanInProgress, 0);
    EXPECT_EQ(engine.ReadScanCounters().TotalFilesScanned, 1);
    EXPECT_TRUE(engine.StartScanJob(p));
    engine.WaitForScanJob();
}

TEST_F(ScanJobTest, EmptyRootIsTheDeviceRoot) {
    dev.WriteFile("\\A\\a.exe", "EXE-SIG");
    dev.WriteFile("\\B\\b.bin", "ANY-SIG");
    dev.WriteFile("\\B\\deep\\c.bin", "ANY-SIG");
    dev.WriteFile("\\top.bin", "ANY-SIG");
    const ScanCounters whole = Run("\\", "*.*", 1);
    const ScanCounters empty = Run("", "*.*", 1);
    EXPECT_EQ(empty.TotalFoldersScanned, whole.TotalFoldersScanned);
    EXPECT_EQ(empty.TotalFilesScanned, whole.TotalFilesScanned);
    EXPECT_EQ(empty.TotalFilesInfected, 4);
    const auto list = List();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(Text(list[0].Path.data()), u"\\");
    EXPECT_EQ(Text(list[1].Path.data()), u"\\A");
    EXPECT_EQ(Text(list[2].Path.data()), u"\\B");
    EXPECT_EQ(Text(list[3].Path.data()), u"\\B\\deep");
}

// Pipes, sockets and links to device nodes or out of the device are counted and passed over as
// files that cannot be opened; the job ends and the next one is accepted.
TEST_F(ScanJobTest, SpecialFilesAndLinksOutOfTheDeviceArePassedOver) {
    dev.WriteFile("\\scan\\a.bin", "ANY-SIG");
    dev.WriteFile("\\scan\\z.bin", "ANY-SIG");
    ASSERT_EQ(mkfifo(dev.Host("\\scan\\pipe.bin").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", dev.Host("\\scan\\zero.bin"));
    const std::filesystem::path outside = dev.Root() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "host.bin") << "ANY-SIG";
    std::filesystem::create_symlink(outside / "host.bin", dev.Host("\\scan\\host.bin"));
    std::filesystem::create_symlink(outside, dev.Host("\\linked"));

    // The job is started directly and polled with a time limit, so a job that hangs on the pipe or
    // on /dev/zero fails the test instead of blocking it. Five files are counted: a, host, pipe, z
    // and zero. Only a and z are read, so the ANY-SIG in host.bin, outside the device, is never
    // found.
    ScanParameters p;
    p.root = u"\\scan";
    p.mask = u"*.*";
    p.subFolders = 1;
    ASSERT_TRUE(engine.StartScanJob(p));
    ASSERT_TRUE(
        qvtest::WaitFor([&] { return engine.ReadScanCounters().ScanInProgress == 0; }, 20000))
        << "the job never ended";
    const ScanCounters c = engine.ReadScanCounters();
    EXPECT_EQ(c.TotalFilesScanned, 5);
    EXPECT_EQ(c.TotalFilesInfected, 2);
    ASSERT_EQ(List().size(), 2u);
    EXPECT_EQ(Text(List()[1].FileName.data()), u"z.bin");
    // Each is said to be unread, in walk order, with the reason the platform gave.
    ASSERT_EQ(engine.TotalUnreadable(), 3);
    // Links that leave the device give EXDEV, and the pipe gives EACCES.
    const std::pair<const char16_t*, int> unread[] = {
        {u"\\scan\\host.bin", EXDEV}, {u"\\scan\\pipe.bin", EACCES}, {u"\\scan\\zero.bin", EXDEV}};
    for (int32_t i = 0; i < 3; ++i) {
        const auto e = engine.ReadUnreadEntry(i);
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->Index, i);
        EXPECT_EQ(e->Kind, UnreadableKind::File);
        EXPECT_EQ(e->Path, unread[i].first);
        EXPECT_EQ(e->Error, unread[i].second) << A(e->Path);
    }
    EXPECT_FALSE(engine.ReadUnreadEntry(3));

    // A root that is a link out of the device reads nothing there.
    const ScanCounters linked = Run("\\linked", "*.*", 1);
    EXPECT_EQ(linked.TotalFilesScanned, 0);
    EXPECT_EQ(linked.TotalFilesInfected, 0);
}

// A host name that is not UTF-8 still names its file: the scan reads it and lists it by a name
// that leads back to it.
TEST_F(ScanJobTest, NamesThatAreNotUtf8AreReadAndListed) {
    std::filesystem::create_directories(dev.Fs() / "scan");
    // The host byte 0xE9 is not valid UTF-8. It comes back as U+DCE9, which is 0xDC00 plus the
    // byte, and ReadAll maps that name back to the same host file.
    std::ofstream(dev.Fs() / "scan" / "caf\xE9.exe") << "EXE-SIG";
    const ScanCounters c = Run("\\scan", "*.*", 0);
    EXPECT_EQ(c.TotalFilesInfected, 1);
    const auto list = List();
    ASSERT_EQ(list.size(), 1u);
    const std::u16string name = Text(list[0].FileName.data());
    EXPECT_EQ(name, u"caf\xDCE9.exe");
    EXPECT_EQ(qv::files::ReadAll(u"\\scan\\" + name), "EXE-SIG");
}

// Within one service's life a virus scan does not read again a file whose clean verdict still
// holds: same file version, same database, same archive settings. An infected file, a string
// search and anything changed are read every time, and what the client sees never differs.
TEST_F(ScanEngineTest, CleanVerdictSparesTheReadUntilTheFileTheDatabaseOrTheSettingsChange) {
    dev.WriteFile("\\Data\\a.txt", "plain text");
    dev.WriteFile("\\Data\\b.txt", "more plain text");
    dev.WriteFile("\\Data\\v.exe", "EXE-SIG");
    qv::files::SetChangeWindow(0);  // trusted at once, unless a case says otherwise
    // Runs the case's change, resets the count of read opens, scans \Data with sub-folders, and
    // returns how many files were read. The counters must not depend on which files were spared.
    const auto reads = [&](const std::function<void()>& act, const std::string& pattern) {
        act();
        qv::faults::ResetReadOpens();
        const ScanCounters c = Run("\\Data", "*.*", 1, pattern);
        EXPECT_EQ(c.TotalFilesScanned, 3);
        EXPECT_EQ(c.TotalFilesInfected, pattern.empty() ? 1 : 2);  // "t": the two texts
        return qv::faults::FilesReadTaken();
    };
    // Kept so a case can load the same bytes again. Twice those bytes make a different database
    // that holds every record twice.
    const std::string database = dev.ReadFile("\\QV\\QVVirusDB.dat");
    const auto load = [&](const std::string& bytes) {
        dev.WriteFile("\\QV\\QVVirusDB.dat", bytes);
        ASSERT_TRUE(engine.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat").ok());
    };
    // Cases run in order, and each depends on the verdicts the earlier ones left. v.exe is
    // infected and so is read in every scan, which accounts for the 1 in the steady cases.
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string pattern;
        int64_t reads;
    } cases[] = {
        {"the first scan reads every file", [] {}, "", 3},
        {"the next reads only the infected one", [] {}, "", 1},
        {"a string search reads every file", [] {}, "t", 3},
        {"and keeps nothing of its own", [] {}, "", 1},
        {"a file rewritten alike is read again",
         [&] { dev.WriteFile("\\Data\\a.txt", "plain text"); }, "", 2},
        {"a file changed lately is not trusted",
         [&] {
             // With the window set to never trust, b.txt's new content is read but its clean
             // verdict is not kept, so the next scan reads it too. After the window drops to 0,
             // the file is read once more and only then spared.
             qv::files::SetChangeWindow(kNeverTrusted);
             dev.WriteFile("\\Data\\b.txt", "more plain text!");
         },
         "", 2},
        {"so it is read again", [] {}, "", 2},
        {"until it is older than the span", [] { qv::files::SetChangeWindow(0); }, "", 2},
        {"and then trusted", [] {}, "", 1},
        {"the same database loaded again", [&] { load(database); }, "", 1},
        {"another database loaded", [&] { load(database + database); }, "", 3},
        {"archives switched off",
         [&] {
             // Turning archive scanning off changes the settings the verdicts were made under, so
             // all three files are read again once.
             ArchiveLimits off = engine.ArchiveSettings();
             off.scanArchives = false;
             engine.SetArchiveLimits(off);
         },
         "", 3},
        {"then nothing changed", [] {}, "", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(reads(c.act, c.pattern), c.reads) << c.what;
}
