// Process, thread and module snapshots of this test process and its children, read from /proc.
#include "platform/snapshot.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

using namespace qv::snapshot;
namespace fs = std::filesystem;

// Two more threads for the life of the object, the second named awkwardly for the stat parser.
class TwoThreads {
public:
    // Both threads block until the destructor sets m_done, so two threads beyond those that ran
    // before stay alive for as long as the object lives.
    TwoThreads() {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] {
                std::unique_lock lock(m_mutex);
                // The predicate form checks m_done again after each wake. A spurious wakeup does
                // not end a thread early, and a notify sent before the wait is not lost.
                m_stop.wait(lock, [this] { return m_done; });
            });
        // The name holds ") " and digit fields, so a reader of a thread's stat line must take the
        // last ')' as the end of the name to find the fields after it.
        pthread_setname_np(m_threads[1].native_handle(), "a) b (c) 9 9");
    }
    ~TwoThreads() {
        {
            std::lock_guard lock(m_mutex);
            // m_done is set under the mutex so that no thread can check the predicate and then
            // miss the notify that follows.
            m_done = true;
        }
        m_stop.notify_all();
        // Joining waits for both threads to return, so the thread count has fallen back before the
        // next test counts.
        for (auto& t : m_threads) t.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_done = false;
    std::vector<std::thread> m_threads;
};

// Threads of this process as the kernel lists them: the test's own and any that a sanitizer's
// runtime started beside them.
uint32_t ThreadsNow() {
    uint32_t n = 0;
    // Each entry of /proc/self/task is one thread, and the count is taken fresh at each call.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Returns a copy of the entry for pid, or nothing when the snapshot cannot be taken or lists no
// such pid. position receives the zero-based index in the snapshot's order.
std::optional<ProcessEntry> FindProcess(uint32_t pid, size_t* position = nullptr) {
    auto snapshot = qvtest::ValueOf(ProcessSnapshot::Take());
    if (!snapshot) return std::nullopt;
    ProcessEntry e;
    for (size_t i = 0; snapshot->Next(e); ++i)
        if (e.pid == pid) {
            if (position) *position = i;
            return e;
        }
    return std::nullopt;
}

TEST(Snapshot, ListsThisProcessWithParentThreadsAndProgram) {
    TwoThreads threads;
    const uint32_t now = ThreadsNow();
    // The main thread plus the two of TwoThreads make at least three.
    ASSERT_GE(now, 3u);
    const auto self = FindProcess(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parentPid, static_cast<uint32_t>(::getppid()));
    // The count is taken while TwoThreads holds its threads, so the snapshot should see the same
    // number.
    EXPECT_EQ(self->threads, now);
    // exeFile holds only the program's file name, not its full path.
    EXPECT_EQ(qv::text::Utf16ToUtf8(self->exeFile),
              fs::read_symlink("/proc/self/exe").filename().string());
}

TEST(Snapshot, ListsTheNewestProcessesFirstAndNoKernelThreads) {
    auto child = qvtest::StartHostProgram("/bin/sleep", u"30");
    ASSERT_TRUE(child);
    size_t childAt = 0, selfAt = 0;
    // The child started after this process, so with the newest first its position is lower than
    // this process's.
    ASSERT_TRUE(FindProcess(child->Pid(), &childAt));
    ASSERT_TRUE(FindProcess(::getpid(), &selfAt));
    EXPECT_LT(childAt, selfAt);
    EXPECT_TRUE(child->Kill());
    // Killing and reaping the child leaves no sleep process behind for later tests.
    child->Wait(qv::process::kInfinite);

    std::ifstream kthreadd("/proc/2/comm");
    std::string name;
    // pid 2 is checked only when it is kthreadd in this pid namespace; otherwise the kernel-thread
    // check is skipped.
    if (std::getline(kthreadd, name) && name == "kthreadd") {
        EXPECT_FALSE(FindProcess(2));
    }
}

TEST(Snapshot, ListsThisProcesssThreadsEvenWithOddNames) {
    TwoThreads threads;
    const uint32_t now = ThreadsNow();
    ASSERT_GE(now, 3u);
    auto snapshot = qvtest::ValueOf(ThreadSnapshot::Take());
    ASSERT_TRUE(snapshot);
    ThreadEntry e;
    int mine = 0;
    while (snapshot->Next(e)) {
        // Entries of other processes are skipped, so only this process's threads are counted and
        // checked.
        if (e.ownerPid != static_cast<uint32_t>(::getpid())) continue;
        ++mine;
        EXPECT_EQ(e.currentPid, e.ownerPid);
        // accessKey must hold the effective user id.
        EXPECT_EQ(e.accessKey, ::geteuid());
        EXPECT_GE(e.basePriority, 0);
        EXPECT_LE(e.basePriority, 39);
    }
    // There must be one entry per kernel task of this process, no more and no fewer.
    EXPECT_EQ(mine, static_cast<int>(now));
}

TEST(Snapshot, ModulesOfThisProcess) {
    // The tally is taken first and passed by address to Take, and every module must then show a
    // globalUsage of at least 1.
    const ModuleUseTally tally = ModuleUseTally::Take();
    auto snapshot = qvtest::ValueOf(ModuleSnapshot::Take(::getpid(), &tally));
    ASSERT_TRUE(snapshot);
    ModuleEntry e;
    uint64_t previous = 0;
    bool program = false, libc = false;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    while (snapshot->Next(e)) {
        // previous starts at 0 and each base must be strictly larger, so modules come in address
        // order with no repeated base.
        EXPECT_GT(e.base, previous);
        previous = e.base;
        const std::string path = qv::text::Utf16ToUtf8(e.path);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The module id is compared with the low 32 bits of the file's inode number.
        EXPECT_EQ(e.moduleId, static_cast<uint32_t>(st.st_ino));
        EXPECT_EQ(e.name, FileName(e.path));
        EXPECT_GE(e.globalUsage, 1u);
        program |= path == self;
        // rfind at position 0 tests for a prefix, so it matches names such as libc.so.6.
        libc |= qv::text::Utf16ToUtf8(e.name).rfind("libc.so", 0) == 0;
    }
    EXPECT_TRUE(program);
    EXPECT_TRUE(libc);
}

TEST(Snapshot, NoModulesOfAProcessThatIsGone) {
    auto child = qvtest::StartHostProgram("/bin/true", u"");
    ASSERT_TRUE(child);
    const int pid = child->Pid();
    child->Wait(qv::process::kInfinite);
    // Wait has reaped the child, so neither a module snapshot nor the process list should find its
    // pid.
    EXPECT_FALSE(ModuleSnapshot::Take(pid));
    EXPECT_FALSE(FindProcess(pid));
}

}  // namespace
