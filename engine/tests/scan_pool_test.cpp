// A job on a pool of threads gives what one thread gives: the same counters, the same lists in the
// same order, and a stop that commits nothing past where one thread would have stopped.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/scan_job.h"
#include "engine_fixture.h"
#include "installation/install_folder.h"
#include "platform/registry.h"

using namespace qv::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    ScanCounters counters;
    std::vector<InfectedEntry> infected;
    std::vector<UnreadableEntry> unread;
    int32_t unreadTotal = 0;
    ArchiveReport archives;
};

// The archive report's entries, comparable as a whole.
std::vector<std::u16string> GivenUp(const ArchiveReport& r) {
    std::vector<std::u16string> out;
    for (const ArchiveGiveUp& g : r.givenUp)
        out.push_back(g.path + u"|" + g.member + u"|" +
                      static_cast<char16_t>(u'0' + static_cast<int>(g.reason)));
    return out;
}

class ScanPoolTest : public ScanEngineTest {
protected:
    void SetUp() override {
        ScanEngineTest::SetUp();
        engine.SetQuarantinePath(u"\\tree\\_quarantine_");
    }
    // A few thousand small files in nested folders, every 37th infected, some unreadable, the
    // quarantine among them.
    void PlantTree() {
        int n = 0;
        for (int a = 0; a < 8; ++a) {
            for (int b = 0; b < 12; ++b) {
                const std::string folder = "\\tree\\a" + std::to_string(a) +
                                           (b % 3 == 0 ? "\\deep\\er" : "") + "\\b" +
                                           std::to_string(b);
                for (int f = 0; f < 30; ++f, ++n) {
                    const std::string name =
                        folder + "\\f" + std::to_string(f) + (f % 2 ? ".exe" : ".txt");
                    std::string body(100 + n % 900, 'x');
                    if (n % 37 == 0) body += n % 2 ? "EXE-SIG needle" : "ANY-SIG";
                    dev.WriteFile(name, body + (n % 5 == 0 ? "needle" : ""));
                    // A gzip stream that breaks off: an archive given up as damaged, which the
                    // report lists in walk order.
                    if (n % 53 == 0)
                        dev.WriteFile(
                            folder + "\\z" + std::to_string(n) + ".gz",
                            std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + body);
                }
            }
        }
        ASSERT_GT(n, 2000);
        dev.WriteFile("\\tree\\_quarantine_\\q.exe", "EXE-SIG");
        ASSERT_EQ(::mkfifo(dev.Host("\\tree\\a3\\b4\\pipe.txt").c_str(), 0644), 0);
        fs::create_symlink("/etc/hostname", dev.Host("\\tree\\a5\\b1\\out.exe"));
        fs::create_symlink("nowhere", dev.Host("\\tree\\a7\\dangling.exe"));
        // The only file of more than two blocks: a stop is asked for while it is read, whichever
        // thread reads it.
        dev.WriteFile("\\tree\\a4\\b6\\big.exe", std::string(5 * kServiceBlockSize, '.'));
    }
    // With `stopInBig`, the stop is asked for while big.exe is read, once every file before it
    // has been taken in (as one thread has, reading it): the pool's threads read ahead of the
    // walk, and a stop asked for earlier would stop the walk elsewhere.
    Outcome RunWith(uint32_t threads, const std::string& pattern = "", bool stopInBig = false) {
        SetThreads(threads);
        std::atomic<bool> stopped{false};
        engine.Matcher().SetPacingHooks(
            {[&](uint32_t block) {
                 if (!stopInBig || block != 3 || stopped.exchange(true)) return;
                 if (m_nFilesBeforeBig < 0)
                     m_nFilesBeforeBig = engine.ReadScanCounters().TotalFilesScanned;
                 EXPECT_TRUE(qvtest::WaitFor(
                     [&] {
                         return engine.ReadScanCounters().TotalFilesScanned >= m_nFilesBeforeBig;
                     },
                     20000));
                 engine.StopScanJob();
             },
             [] {}});
        Outcome o;
        o.counters = Run("\\tree", "*.*", 1, pattern);
        engine.Matcher().SetPacingHooks({});
        EXPECT_EQ(stopped.load(), stopInBig);
        o.infected = List();
        o.unread = Unread();
        o.unreadTotal = engine.TotalUnreadable();
        o.archives = engine.ReadArchiveReport();
        return o;
    }
    static void ExpectSame(const Outcome& one, const Outcome& pool) {
        EXPECT_EQ(pool.counters.TotalFilesScanned, one.counters.TotalFilesScanned);
        EXPECT_EQ(pool.counters.TotalFoldersScanned, one.counters.TotalFoldersScanned);
        EXPECT_EQ(pool.counters.TotalFilesInfected, one.counters.TotalFilesInfected);
        EXPECT_EQ(pool.counters.ScanInProgress, 0);
        EXPECT_EQ(FieldText(pool.counters.FileBeingScanned),
                  FieldText(one.counters.FileBeingScanned));
        EXPECT_TRUE(pool.infected == one.infected);
        EXPECT_TRUE(pool.unread == one.unread);
        EXPECT_EQ(pool.unreadTotal, one.unreadTotal);
        EXPECT_EQ(pool.archives.counts, one.archives.counts);
        EXPECT_TRUE(GivenUp(pool.archives) == GivenUp(one.archives));
    }
    std::atomic<int32_t> m_nFilesBeforeBig{-1};  // learnt from the one-thread run
};

}  // namespace

TEST_F(ScanPoolTest, ThreadsAreTheRegistryValueAtMostTheCores) {
    const size_t cores = std::max(1U, std::thread::hardware_concurrency());
    EXPECT_EQ(CScanEngine::ScanThreads(), cores);  // absent
    const std::pair<uint32_t, size_t> cases[] = {{0, cores}, {1, 1}, {1000, cores}};
    for (const auto& [value, expected] : cases) {
        SetThreads(value);
        EXPECT_EQ(CScanEngine::ScanThreads(), expected) << value;
    }
}

TEST_F(ScanPoolTest, PoolGivesWhatOneThreadGives) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no pool to compare";
    PlantTree();
    for (const std::string pattern : {"", "needle"}) {
        SCOPED_TRACE(pattern.empty() ? "virus scan" : "string search");
        const Outcome one = RunWith(1, pattern);
        EXPECT_GT(one.counters.TotalFilesScanned, 2000);
        EXPECT_GT(one.infected.size(), 60u);
        EXPECT_EQ(one.unreadTotal, 3);
        if (pattern.empty()) {
            EXPECT_GT(one.archives.givenUp.size(), 20u);
        }
        for (int round = 0; round < 3; ++round) ExpectSame(one, RunWith(2, pattern));
    }
}

TEST_F(ScanPoolTest, StopCommitsNothingPastWhereOneThreadStops) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no pool to compare";
    PlantTree();
    const Outcome whole = RunWith(1);
    const Outcome one = RunWith(1, "", true);
    // Stopped in big.exe: its folder's later files and every folder's files after it are not
    // tested, and the folders still open go on being entered and counted.
    EXPECT_LT(one.counters.TotalFilesScanned, whole.counters.TotalFilesScanned);
    EXPECT_LT(one.infected.size(), whole.infected.size());
    EXPECT_GT(one.infected.size(), 0u);
    EXPECT_EQ(FieldText(one.counters.FileBeingScanned), u" ");
    for (int round = 0; round < 3; ++round) ExpectSame(one, RunWith(2, "", true));
}
