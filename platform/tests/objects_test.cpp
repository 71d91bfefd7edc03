/*
 * Exercises named events, shared blocks and file mappings that live in a device's namespace, first
 * inside one process and then across processes through the objects_child helper program. The
 * ObjectsTest fixture owns a fresh TempDevice whose "objects" folder holds one file per live
 * object. Its helpers start children and wait until each reaches a known state: a report file
 * written by a holder, or a futex sleep for a waiter. Waiters runs threads that can be held off
 * the test's CPU, so a burst of calls lands before any sleeper wakes. Tests mix the raw Handle
 * calls with the Event, Section and View wrappers.
 */
#include "platform/objects.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "qvtest/device.h"

using namespace qv::objects;
namespace fs = std::filesystem;
using qv::process::Process;

namespace {

// Every wait in the file is bounded by this, so a broken object makes a test fail rather than
// hang.
constexpr int kBound = 20000;  // ms: generous, for a loaded machine under sanitizers

// Reads the whole file as text; a file that cannot be opened yields an empty string, which callers
// treat as "not there yet".
std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the task behind /proc/<...> sleeps in a futex wait (or, where the kernel hides wait
// channels, sleeps at all).
bool AsleepInFutex(const std::string& procDir) {
    // A wait channel that names something decides the answer; an empty or "0" channel means the
    // kernel hides it, so the state letter from stat is used instead.
    const std::string wchan = ReadText(procDir + "/wchan");
    if (!wchan.empty() && wchan != "0") return wchan.find("futex") != std::string::npos;
    const std::string stat = ReadText(procDir + "/stat");
    // The state field follows the last ')' that closes the command name and one space, so it sits
    // at close + 2; searching from the end copes with a ')' inside the name. 'S' is an
    // interruptible sleep.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Looks at /proc/<pid>, which describes the child's main thread, so the child must wait on that
// thread.
bool ChildAsleep(const Process& p) {
    return AsleepInFutex("/proc/" + std::to_string(p.Pid()));
}

class ObjectsTest : public ::testing::Test {
protected:
    // Runs objects_child with `line` as its UTF-16 command line; a failed start is recorded as a
    // test failure and the null pointer is still returned for the caller to check.
    std::unique_ptr<Process> Child(const std::string& line) {
        auto p = qvtest::StartHostProgram((qvtest::TestProgramDir() / "objects_child").string(),
                                          qv::text::Utf8ToUtf16(line));
        EXPECT_TRUE(p) << line;
        return p;
    }

    // A child that creates the object and holds it; outcome is "created" or "existed".
    std::unique_ptr<Process> Hold(const std::string& name, const std::string& kind,
                                  const std::string& hex = "", std::string* outcome = nullptr) {
        // The child writes this report once the object is held. Removing it first keeps an old
        // report from being taken for the new child's.
        const fs::path report = dev.Fs() / ("held-" + name + ".txt");
        fs::remove(report);
        auto p = Child("hold " + name + " " + kind + " " + hex);
        if (!p) return p;
        // Stops waiting early if the child exits, then insists it is still running, so a holder
        // that failed shows up here and not as a missing object later.
        EXPECT_TRUE(qvtest::WaitFor([&] { return fs::exists(report) || !p->Running(); }, kBound));
        EXPECT_TRUE(p->Running()) << "holder of " << name << " ended";
        if (outcome) *outcome = ReadText(report);
        return p;
    }

    // Starts a child that waits on the event and returns once it sleeps in the kernel.
    std::unique_ptr<Process> Waiter(const std::string& name, const std::string& ms = "infinite") {
        // The command is "wait <name> <ms>"; "infinite" is the default timeout.
        auto p = Child("wait " + name + " " + ms);
        if (!p) return p;
        // Returning only once the child sleeps means a later set reaches a waiter already blocked
        // in the kernel, not one still starting up.
        EXPECT_TRUE(qvtest::WaitFor([&] { return ChildAsleep(*p) || !p->Running(); }, kBound));
        // On an early end, Wait(0) supplies the child's exit code for the message, or -1 when none
        // is available.
        EXPECT_TRUE(p->Running()) << "waiter ended early: " << p->Wait(0).value_or(-1);
        return p;
    }

    // A kill must be reported as exit status 128 + 9, the shell-style code for a process ended by
    // SIGKILL.
    static void Kill(Process& p) {
        EXPECT_TRUE(p.Kill());
        EXPECT_EQ(p.Wait(kBound), 128 + 9);
    }

    // Object files left in the device's namespace (garbage once nothing holds them).
    std::vector<std::string> ObjectFiles() const {
        // Lists the object files but skips ".lock"; the error_code overload gives an empty list
        // when the folder does not exist yet, instead of throwing.
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dev.Root() / "objects", ec))
            if (e.path().filename() != ".lock") names.push_back(e.path().filename().string());
        return names;
    }

    // Each test gets its own device and so its own namespace, which keeps names from colliding
    // between tests.
    qvtest::TempDevice dev;
};

// An auto-reset event that starts unset, created under the given name.
qv::Result<Handle> CreateAutoEvent(const char16_t* name, bool* existed = nullptr) {
    return CreateEvent(name, false, false, existed);
}

// ---- Existence and lifetime, in one process ----

TEST_F(ObjectsTest, CreateAnswersWhetherItExistedAndTheLastCloseRemoves) {
    dev.WriteFile("\\ctrl", "12345678");
    struct Case {
        const char* kind;
        std::function<qv::Result<Handle>(bool*)> create;
        std::function<qv::Result<Handle>()> open;
    } cases[] = {
        {"event", [](bool* e) { return CreateEvent(u"QVRV_EVT", true, false, e); },
         [] { return OpenEvent(u"QVRV_EVT"); }},
        {"block", [](bool* e) { return CreateSharedBlock(u"QVShrData", 4, e); },
         [] { return OpenFileMapping(u"QVShrData"); }},
        {"mapping", [](bool* e) { return CreateFileMapping(u"\\ctrl", u"QVRVShrData", 8, e); },
         [] { return OpenFileMapping(u"QVRVShrData"); }},
    };
    // For each kind: an open before any create fails with ENOENT, the first create reports a new
    // object, and a second create in the same process reports an existing one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(qvtest::ErrorOf(c.open()), ENOENT);
        bool existed = true;
        const Handle first = c.create(&existed).value_or(kNoHandle);
        ASSERT_NE(first, kNoHandle);
        EXPECT_FALSE(existed);
        // A second handle in the same process.
        const Handle second = c.create(&existed).value_or(kNoHandle);
        ASSERT_NE(second, kNoHandle);
        EXPECT_TRUE(existed);
        const Handle opened = c.open().value_or(kNoHandle);
        ASSERT_NE(opened, kNoHandle);
        EXPECT_TRUE(CloseHandle(first));
        EXPECT_TRUE(CloseHandle(second));
        // A handle closed once is invalid, so a second close fails with EBADF.
        EXPECT_EQ(qvtest::ErrorOf(CloseHandle(second)), EBADF);
        const Handle still = c.open().value_or(kNoHandle);  // `opened` keeps it alive
        EXPECT_NE(still, kNoHandle);
        EXPECT_TRUE(CloseHandle(still));
        EXPECT_TRUE(CloseHandle(opened));
        // Once the last handle closes, the name is gone, no object file is left, and a new create
        // reports a new object.
        EXPECT_FALSE(c.open());
        EXPECT_EQ(ObjectFiles(), std::vector<std::string>{});
        const Handle again = c.create(&existed).value_or(kNoHandle);
        EXPECT_FALSE(existed);
        EXPECT_TRUE(CloseHandle(again));
    }
    EXPECT_EQ(dev.ReadFile("\\ctrl"), "12345678");
}

// A name taken by one kind cannot be used as another: the calls fail with EBADF rather than ENOENT
// or creating a second object.
TEST_F(ObjectsTest, KindsShareOneNamespace) {
    const Handle event = CreateAutoEvent(u"Shared").value_or(kNoHandle);
    ASSERT_NE(event, kNoHandle);
    bool existed = false;
    EXPECT_EQ(qvtest::ErrorOf(CreateSharedBlock(u"Shared", 4, &existed)), EBADF);
    EXPECT_EQ(qvtest::ErrorOf(OpenFileMapping(u"Shared")), EBADF);
    const Handle block = CreateSharedBlock(u"Block", 4).value_or(kNoHandle);
    EXPECT_EQ(qvtest::ErrorOf(OpenEvent(u"Block")), EBADF);
    // An event call on a block handle, or a view of an event, fails.
    EXPECT_FALSE(SetEvent(block));
    // A wait on a block handle fails with EBADF instead of returning a wait result.
    EXPECT_EQ(qvtest::ErrorOf(WaitForSingleObject(block, 0)), EBADF);
    EXPECT_EQ(qvtest::ErrorOf(MapView(event)), EBADF);
    EXPECT_TRUE(CloseHandle(block));
    EXPECT_TRUE(CloseHandle(event));
}

// Names are compared exactly, so "QVFS_3333" and "qvfs_3333" are two objects. Separators,
// punctuation, non-ASCII text and a name of exactly kMaxName units are all accepted.
TEST_F(ObjectsTest, NamesAreExactAndMayHoldAnyCharacter) {
    const std::u16string longName(kMaxName, u'n');
    const std::u16string names[] = {u"QVFS_3333",    u"qvfs_3333", u"@QVGuardStarted@",
                                    u"a/b\\c .:%~$", u"Ünïcødé ☃", longName};
    std::vector<Handle> handles;
    for (const auto& n : names) {
        bool existed = true;
        handles.push_back(CreateAutoEvent(n.c_str(), &existed).value_or(kNoHandle));
        EXPECT_NE(handles.back(), kNoHandle) << qv::text::Utf16ToUtf8(n);
        EXPECT_FALSE(existed) << qv::text::Utf16ToUtf8(n);
    }
    std::vector<std::u16string> listed;
    // List returns names in UTF-8 byte order, so the expected list is sorted the same way before
    // the comparison.
    for (const auto& info : qvtest::ValueOf(List())) listed.push_back(info.name);
    std::vector<std::u16string> expected(std::begin(names), std::end(names));
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return qv::text::Utf16ToUtf8(a) < qv::text::Utf16ToUtf8(b);
    });
    EXPECT_EQ(listed, expected);
    for (Handle h : handles) EXPECT_TRUE(CloseHandle(h));

    struct Bad {
        std::u16string name;
        int error;
    } bad[] = {{u"", EINVAL}, {longName + u"x", ENAMETOOLONG}};
    for (const auto& b : bad) {
        EXPECT_EQ(qvtest::ErrorOf(OpenEvent(b.name)), b.error);
        EXPECT_EQ(qvtest::ErrorOf(CreateSharedBlock(b.name, 4)), b.error);
    }
}

// ---- Events, in one process ----

TEST_F(ObjectsTest, ResetModesAndInitialState) {
    // For example, an auto event created set succeeds on its first zero wait, which consumes the
    // signal, and times out on the second.
    struct Case {
        bool manual, initial;
        std::vector<uint32_t> waits;  // results of successive zero waits
    } cases[] = {
        {true, true, {WAIT_OBJECT_0, WAIT_OBJECT_0}},
        {true, false, {WAIT_TIMEOUT}},
        {false, true, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {false, false, {WAIT_TIMEOUT}},
    };
    // Each case runs once with a name and once unnamed, where the empty name gives a private
    // event.
    for (const char16_t* name : {u"Named", u""}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "manual=" << c.manual << " initial=" << c.initial
                                              << " named=" << (*name != 0));
            const Handle e = CreateEvent(name, c.manual, c.initial).value_or(kNoHandle);
            ASSERT_NE(e, kNoHandle);
            for (uint32_t r : c.waits) EXPECT_EQ(WaitForSingleObject(e, 0), r);
            EXPECT_TRUE(SetEvent(e));
            EXPECT_TRUE(SetEvent(e));  // a second set of a set event changes nothing
            // A manual event stays set after a successful wait; an auto event is consumed by the
            // first wait, so the second one times out.
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
            EXPECT_EQ(WaitForSingleObject(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
            EXPECT_TRUE(ResetEvent(e));
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
            EXPECT_TRUE(CloseHandle(e));
        }
    }
}

// The second create asks for an unset auto event but gets the existing set manual one: both zero
// waits succeed, and an auto event would fail the second.
TEST_F(ObjectsTest, CreatingAnExistingEventKeepsItsModeAndState) {
    const Handle manual = CreateEvent(u"E", true, true).value_or(kNoHandle);
    bool existed = false;
    const Handle again = CreateEvent(u"E", false, false, &existed).value_or(kNoHandle);
    EXPECT_TRUE(existed);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(again));
}

// Each unnamed create gives a separate private event: neither reports existing, a set of one
// leaves the other unset, and List shows neither.
TEST_F(ObjectsTest, UnnamedEventsArePrivate) {
    bool existed = true;
    const Handle a = CreateEvent(u"", true, false, &existed).value_or(kNoHandle);
    const Handle b = CreateEvent(u"", true, false, &existed).value_or(kNoHandle);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_EQ(List()->size(), 0u);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

// The timed wait must last at least its 60 ms before reporting a timeout.
TEST_F(ObjectsTest, TimedWaitEndsAfterItsTimeOut) {
    const Handle e = CreateAutoEvent(u"Quiet").value_or(kNoHandle);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_TRUE(CloseHandle(e));
}

// The first CPU this thread may run on, and a mask of it alone.
cpu_set_t OneCpu() {
    // The lowest-numbered CPU this thread may use; the test thread and the idle waiters pick the
    // same one.
    cpu_set_t allowed, one;
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &one);
            break;
        }
    return one;
}

// Keeps the calling thread on OneCpu() for its scope.
class OnOneCpu {
public:
    OnOneCpu() {
        // The current affinity is saved so the destructor can restore it after the pinned scope.
        sched_getaffinity(0, sizeof saved_, &saved_);
        const cpu_set_t cpu = OneCpu();
        sched_setaffinity(0, sizeof cpu, &cpu);
    }
    ~OnOneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

// Threads that wait on one handle, each counting its release. With `lowly`, they share the test's
// CPU as idle-class threads, which never preempt it: a burst of calls runs before any of them
// wakes.
class Waiters {
public:
    // Each thread records its thread id, then waits up to kBound and counts a release only on
    // WAIT_OBJECT_0. With `lowly`, it pins itself to the test's CPU under SCHED_IDLE.
    Waiters(Handle event, int count, bool lowly = false) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, event, lowly] {
                const int tid = static_cast<int>(::syscall(SYS_gettid));
                if (lowly) {
                    const cpu_set_t cpu = OneCpu();
                    sched_setaffinity(0, sizeof cpu, &cpu);
                    const sched_param idle{};
                    sched_setscheduler(0, SCHED_IDLE, &idle);
                }
                // The atomic increment gives each thread its own slot; tids_ has eight slots, so
                // count must not exceed eight.
                tids_[index_++] = tid;
                if (WaitForSingleObject(event, kBound) == WAIT_OBJECT_0) ++released_;
            });
    }
    // Joining returns once every thread has been released or has reached its kBound timeout.
    ~Waiters() {
        for (auto& t : threads_) t.join();
    }
    // All threads must have registered, and each thread's /proc task entry must show it asleep in
    // a futex before the test sets the event.
    bool AllAsleep() const {
        if (index_ != static_cast<int>(threads_.size())) return false;
        for (size_t i = 0; i < threads_.size(); ++i)
            if (tids_[i] == 0 || !AsleepInFutex("/proc/self/task/" + std::to_string(tids_[i])))
                return false;
        return true;
    }
    int Released() const { return released_; }

private:
    std::vector<std::thread> threads_;
    std::atomic<int> tids_[8]{};
    std::atomic<int> index_{0};
    std::atomic<int> released_{0};
};

// Pinned to the same CPU as its idle-class waiters, the test makes all four SetEvent calls before
// any waiter runs. Each set must still release exactly one sleeper: four releases in all, and the
// event left unset. The test repeats for five rounds.
TEST_F(ObjectsTest, EachSetOfAnAutoEventReleasesOneSleeperEvenInABurst) {
    const Handle e = CreateAutoEvent(u"Burst").value_or(kNoHandle);
    OnOneCpu pinned;
    for (int round = 0; round < 5; ++round) {
        Waiters waiters(e, 4, true);
        ASSERT_TRUE(qvtest::WaitFor([&] { return waiters.AllAsleep(); }, kBound));
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(SetEvent(e));
        ASSERT_TRUE(qvtest::WaitFor([&] { return waiters.Released() == 4; }, kBound));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // each set went to a waiter
    }
    EXPECT_TRUE(CloseHandle(e));
}

// The reset comes before any idle waiter can run, yet every thread that was asleep at the set must
// be released, and the event must end unset.
TEST_F(ObjectsTest, ASetAndAnImmediateResetReleaseEveryManualSleeper) {
    const Handle e = CreateEvent(u"Pulse", true, false).value_or(kNoHandle);
    OnOneCpu pinned;
    for (int round = 0; round < 5; ++round) {
        Waiters waiters(e, 3, true);
        ASSERT_TRUE(qvtest::WaitFor([&] { return waiters.AllAsleep(); }, kBound));
        EXPECT_TRUE(SetEvent(e));
        EXPECT_TRUE(ResetEvent(e));
        ASSERT_TRUE(qvtest::WaitFor([&] { return waiters.Released() == 3; }, kBound));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
    EXPECT_TRUE(CloseHandle(e));
}

// Closing the handle a thread is waiting on does not end or break that wait. The closed handle
// fails with EBADF, and a set through another handle still releases the thread.
TEST_F(ObjectsTest, ClosingAHandleLetsAWaitOnItFinish) {
    const Handle e = CreateAutoEvent(u"Closing").value_or(kNoHandle);
    Waiters waiters(e, 1);
    ASSERT_TRUE(qvtest::WaitFor([&] { return waiters.AllAsleep(); }, kBound));
    const Handle other = OpenEvent(u"Closing").value_or(kNoHandle);
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_EQ(qvtest::ErrorOf(WaitForSingleObject(e, 0)), EBADF);
    EXPECT_TRUE(SetEvent(other));
    EXPECT_TRUE(qvtest::WaitFor([&] { return waiters.Released() == 1; }, kBound));
    EXPECT_TRUE(CloseHandle(other));
}

// ---- Blocks and mappings, in one process ----

TEST_F(ObjectsTest, BlocksAreZeroFilledAndKeepTheirFirstSize) {
    // A new block is zero-filled over all four bytes.
    const Handle block = CreateSharedBlock(u"QVShrData", 4).value_or(kNoHandle);
    uint8_t* view = MapView(block).value_or(nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(view, view + 4), std::vector<uint8_t>(4, 0));
    view[0] = 0x78;
    view[3] = 0x12;
    bool existed = false;
    // Creating the name again with a larger size returns the existing block with its first size of
    // 4 bytes.
    Section bigger = qvtest::ValueOf(Section::CreateBlock(u"QVShrData", 4096, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(bigger.Size(), 4u);
    EXPECT_EQ(bigger.GetKind(), Kind::Block);
    // A view of 5 bytes would reach past the 4-byte block, so it fails with EINVAL.
    EXPECT_EQ(qvtest::ErrorOf(bigger.MapView(5)), EINVAL);
    // A second view of the same block sees the bytes written through the first.
    View second = qvtest::ValueOf(bigger.MapView());
    EXPECT_EQ(second.Data()[0], 0x78);
    EXPECT_EQ(second.Data()[3], 0x12);
    // A block of size zero is refused.
    EXPECT_EQ(qvtest::ErrorOf(Section::CreateBlock(u"Empty", 0)), EINVAL);
    EXPECT_TRUE(UnmapView(view));
    // A view can be unmapped only once.
    EXPECT_FALSE(UnmapView(view));
    EXPECT_TRUE(CloseHandle(block));
}

TEST_F(ObjectsTest, ABlockWhoseFileHoldsLessThanItsSizeIsNeverMapped) {
    // The block is 8192 bytes and is the only object, so the single object file is its file.
    Section block = qvtest::ValueOf(Section::CreateBlock(u"QVShrData", 8192));
    ASSERT_TRUE(block.Valid());
    const std::vector<std::string> files = ObjectFiles();
    ASSERT_EQ(files.size(), 1u);
    // Cut the payload short under the header's claim, as a damaged or hostile file would.
    const fs::path file = dev.Root() / "objects" / files[0];
    // Removing 4096 bytes leaves the file shorter than its header says. Mapping through the live
    // section and opening by name then both fail with EIO, never mapping past the end.
    fs::resize_file(file, fs::file_size(file) - 4096);
    EXPECT_EQ(qvtest::ErrorOf(block.MapView()), EIO);
    EXPECT_EQ(qvtest::ErrorOf(Section::Open(u"QVShrData")), EIO);
}

// After the handle closes, the mapped view still holds the block: a create reports it existing.
// The name goes away only once the view is unmapped.
TEST_F(ObjectsTest, AViewKeepsItsObjectAliveAfterTheHandleCloses) {
    const Handle block = CreateSharedBlock(u"Kept", 8).value_or(kNoHandle);
    uint8_t* view = MapView(block).value_or(nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(CloseHandle(block));
    bool existed = false;
    const Handle again = CreateSharedBlock(u"Kept", 8, &existed).value_or(kNoHandle);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(UnmapView(view));
    EXPECT_FALSE(OpenFileMapping(u"Kept"));
}

TEST_F(ObjectsTest, AMappingShowsItsFileAndWritesReachIt) {
    // The control file starts with these eight bytes, which the view must show unchanged.
    dev.WriteFile("\\_QVRV_$_ctrl", std::string("\x01\x02\x03\x04\x01\x00\x00\x00", 8));
    const Handle mapping =
        CreateFileMapping(u"\\_QVRV_$_ctrl", u"QVRVShrData", 8).value_or(kNoHandle);
    ASSERT_NE(mapping, kNoHandle);
    uint8_t* view = MapView(mapping).value_or(nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view), 8),
              std::string("\x01\x02\x03\x04\x01\x00\x00\x00", 8));
    view[4] = 2;
    // A write through the view reaches the file on the device.
    EXPECT_EQ(dev.ReadFile("\\_QVRV_$_ctrl")[4], 2);
    // The mapping keeps its file, also when the file's name is deleted.
    ASSERT_TRUE(qv::files::DeleteFile(u"\\_QVRV_$_ctrl"));
    bool existed = false;
    Section opened =
        qvtest::ValueOf(Section::CreateFileMapping(u"\\elsewhere", u"QVRVShrData", 8, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(opened.GetKind(), Kind::FileMapping);
    EXPECT_EQ(qvtest::ValueOf(opened.MapView()).Data()[4], 2);
    EXPECT_TRUE(UnmapView(view));
    EXPECT_TRUE(CloseHandle(mapping));
}

TEST_F(ObjectsTest, AMappingOfAFileOnAnotherFileSystemIsFoundByIdentity) {
    // The device file sits on a second file system mounted inside the device, where no second name
    // for it can be made beside the object.
    const fs::path mount = dev.Fs() / "mnt";
    fs::create_directory(mount);
    // Mounting tmpfs needs privileges the host may lack, and then the test is skipped.
    if (::mount("qvtest", mount.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a second file system here";
    }
    // Unmounting with MNT_DETACH at scope end works even while the mapping still has the file
    // open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount};
    std::ofstream(mount / "ctrl") << "abcd";
    Section first = qvtest::ValueOf(Section::CreateFileMapping(u"\\mnt\\ctrl", u"Far", 4));
    ASSERT_TRUE(first.Valid());
    // The child maps "Far" and writes the bytes as hex to read-Far.txt; "61626364" is "abcd".
    EXPECT_EQ(Child("read Far")->Wait(kBound), 0);
    EXPECT_EQ(ReadText(dev.Fs() / "read-Far.txt"), "61626364");
    // Once the file is replaced, an opener is refused rather than shown another file.
    fs::remove(mount / "ctrl");
    // A new file now stands at the same path.
    std::ofstream(mount / "ctrl") << "wxyz";
    // The opener is refused because the file at that path is no longer the mapped one. The first
    // section's view still shows the old contents.
    EXPECT_EQ(qvtest::ErrorOf(Section::Open(u"Far")), ENOENT);
    EXPECT_EQ(qvtest::ValueOf(first.MapView()).Data()[0], 'a');
}

TEST_F(ObjectsTest, MappingSizes) {
    // A size of 0 maps the whole file. A larger size extends the file with zero bytes, a smaller
    // one maps its start and leaves the file alone, and an empty file gives EINVAL.
    struct Case {
        const char* content;
        uint32_t size;
        bool ok;
        std::string fileAfter;
    } cases[] = {
        {"abc", 0, true, "abc"},                      // the file's size
        {"abc", 5, true, std::string("abc\0\0", 5)},  // extended, as the platform does
        {"abcdef", 4, true, "abcdef"},                // a mapping of the start
        {"", 0, false, ""},                           // nothing to map
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        dev.WriteFile("\\f", c.content);
        // `made` lasts one iteration, so each mapping is removed before the next case reuses the
        // name "M".
        const qv::Result<Section> made = Section::CreateFileMapping(u"\\f", u"M", c.size);
        EXPECT_EQ(made.ok(), c.ok);
        if (c.ok) {
            const Section& s = *made;
            EXPECT_EQ(s.Size(), c.size ? c.size : std::string(c.content).size());
            EXPECT_EQ(qvtest::ValueOf(s.MapView()).Size(), s.Size());
        } else {
            EXPECT_EQ(qvtest::ErrorOf(made), EINVAL);
        }
        EXPECT_EQ(dev.ReadFile("\\f"), c.fileAfter);
    }
    // A missing file fails with ENOENT, and no object file is left afterwards.
    EXPECT_EQ(qvtest::ErrorOf(Section::CreateFileMapping(u"\\missing", u"M", 4)), ENOENT);
    EXPECT_EQ(ObjectFiles(), std::vector<std::string>{});
}

TEST_F(ObjectsTest, ListShowsKindStateAndSize) {
    dev.WriteFile("\\ctrl", "12345678");
    Event manual = qvtest::ValueOf(Event::Create(u"QVRV_EVT", true, true));
    Event automatic = qvtest::ValueOf(Event::Create(u"QVRV_END", false, false));
    Section block = qvtest::ValueOf(Section::CreateBlock(u"QVShrData", 4));
    // The path has no leading backslash, yet List reports it as "\ctrl".
    Section mapping = qvtest::ValueOf(Section::CreateFileMapping(u"ctrl", u"QVRVShrData", 8));
    // List orders by name byte by byte: "QVRVShrData" comes before "QVRV_END" because 'S' is below
    // '_', and "QVShrData" comes last because 'S' is above 'R'.
    const auto list = qvtest::ValueOf(List());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, u"QVRVShrData");
    EXPECT_EQ(list[0].kind, Kind::FileMapping);
    EXPECT_EQ(list[0].size, 8u);
    EXPECT_EQ(list[0].devicePath, u"\\ctrl");
    EXPECT_EQ(list[1].name, u"QVRV_END");
    EXPECT_FALSE(list[1].manualReset);
    EXPECT_FALSE(list[1].signaled);
    EXPECT_EQ(list[2].name, u"QVRV_EVT");
    EXPECT_TRUE(list[2].manualReset);
    EXPECT_TRUE(list[2].signaled);
    EXPECT_EQ(list[3].name, u"QVShrData");
    EXPECT_EQ(list[3].kind, Kind::Block);
    EXPECT_EQ(list[3].size, 4u);
}

// ---- Across processes ----

TEST_F(ObjectsTest, AnAutoEventReleasesOneOfTwoWaitingProcessesPerSet) {
    // Two processes sleep on one auto event, and a single set lets exactly one of them exit.
    Event e = qvtest::ValueOf(Event::Create(u"StartedByQVLoader", false, false));
    auto a = Waiter("StartedByQVLoader");
    auto b = Waiter("StartedByQVLoader");
    ASSERT_TRUE(e.Set());
    ASSERT_TRUE(qvtest::WaitFor([&] { return !a->Running() || !b->Running(); }, kBound));
    // Whichever child has exited is `first`; its exit code 0 means its wait was released.
    Process& first = a->Running() ? *b : *a;
    Process& second = a->Running() ? *a : *b;
    EXPECT_EQ(first.Wait(0), 0);
    EXPECT_EQ(e.Wait(0), WaitResult::TimedOut);  // the set was taken by that waiter
    EXPECT_TRUE(second.Running());
    // The second set goes to the remaining waiter, and the event again ends unset.
    ASSERT_TRUE(e.Set());
    EXPECT_EQ(second.Wait(kBound), 0);
    EXPECT_EQ(e.Wait(0), WaitResult::TimedOut);
}

// One set releases both sleeping processes and leaves the event set. A third child's zero wait
// then succeeds at once with exit code 0.
TEST_F(ObjectsTest, AManualEventReleasesBothWaitingProcessesAndStaysSet) {
    Event e = qvtest::ValueOf(Event::Create(u"QVRV_EVT", true, false));
    auto a = Waiter("QVRV_EVT");
    auto b = Waiter("QVRV_EVT");
    ASSERT_TRUE(e.Set());
    EXPECT_EQ(a->Wait(kBound), 0);
    EXPECT_EQ(b->Wait(kBound), 0);
    EXPECT_EQ(e.Wait(0), WaitResult::Signaled);
    EXPECT_EQ(Child("wait QVRV_EVT 0")->Wait(kBound), 0);
}

TEST_F(ObjectsTest, AnInfiniteWaitSleepsUntilASetFromAnotherProcess) {
    Event e = qvtest::ValueOf(Event::Create(u"QVFS_3333", false, false));
    auto waiter = Waiter("QVFS_3333");  // asleep in the kernel, not spinning
    // In the child's exit codes, 0 is success, 1 is a zero wait that timed out, and 2 is a name
    // that does not exist.
    EXPECT_EQ(Child("set QVFS_3333")->Wait(kBound), 0);
    EXPECT_EQ(waiter->Wait(kBound), 0);
    EXPECT_EQ(Child("wait QVFS_3333 0")->Wait(kBound), 1);
    EXPECT_EQ(Child("set Nothing")->Wait(kBound), 2);
    EXPECT_EQ(Child("wait Nothing 0")->Wait(kBound), 2);
}

// A waiter killed during its wait takes nothing: the later set is still pending for the test's own
// zero wait.
TEST_F(ObjectsTest, AWaiterKilledInItsWaitTakesNoLaterSet) {
    Event e = qvtest::ValueOf(Event::Create(u"@QVGuardStarted@", false, false));
    auto waiter = Waiter("@QVGuardStarted@");
    Kill(*waiter);
    EXPECT_TRUE(e.Set());
    EXPECT_EQ(e.Wait(0), WaitResult::Signaled);
}

TEST_F(ObjectsTest, AFourByteBlockCrossesProcessesBothWays) {
    // The holder creates a 4-byte block and fills it with the bytes 78 56 34 12.
    auto holder = Hold("QVShrData", "block:4", "78563412");
    Section s = qvtest::ValueOf(Section::Open(u"QVShrData"));
    View v = qvtest::ValueOf(s.MapView());
    ASSERT_TRUE(v.Valid());
    ASSERT_EQ(v.Size(), 4u);
    // The bytes are assembled low byte first, so 78 56 34 12 gives 0x12345678.
    const uint32_t value = v.Data()[0] | v.Data()[1] << 8 | v.Data()[2] << 16 |
                           static_cast<uint32_t>(v.Data()[3]) << 24;
    EXPECT_EQ(value, 0x12345678u);
    // The change to byte 0 must reach the other process: its hex report starts with "ab".
    v.Data()[0] = 0xab;
    EXPECT_EQ(Child("read QVShrData")->Wait(kBound), 0);
    EXPECT_EQ(ReadText(dev.Fs() / "read-QVShrData.txt"), "ab563412");
    Kill(*holder);
}

// For each kind, two holder processes share one object, and it lives until the last holder is
// killed. The first create reports "created" and the second "existed".
TEST_F(ObjectsTest, ObjectsOfAKilledHolderAreGone) {
    dev.WriteFile("\\ctrl", "abcd");
    struct Case {
        std::string name, kind;
        std::function<bool(bool*)> create;
    } cases[] = {
        {"QVFS_3333", "auto-event",
         [](bool* e) { return Event::Create(u"QVFS_3333", false, false, e).ok(); }},
        {"QVShrData", "block:4",
         [](bool* e) { return Section::CreateBlock(u"QVShrData", 4, e).ok(); }},
        {"QVRVShrData", "mapping:4:\\ctrl",
         [](bool* e) { return Section::CreateFileMapping(u"\\ctrl", u"QVRVShrData", 4, e).ok(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        auto holder = Hold(c.name, c.kind, "", &outcome);
        EXPECT_EQ(outcome, "created");
        auto second = Hold(c.name, c.kind, "", &outcome);
        EXPECT_EQ(outcome, "existed");
        Kill(*holder);
        bool existed = false;
        // The create's Result is a temporary, so its handle closes right away; after the last
        // kill, that leaves no object file.
        EXPECT_TRUE(c.create(&existed));  // the other holder keeps it
        EXPECT_TRUE(existed);
        Kill(*second);
        EXPECT_TRUE(c.create(&existed));
        EXPECT_FALSE(existed);
        EXPECT_EQ(ObjectFiles(), std::vector<std::string>{});  // the create's handle is gone too
    }
    EXPECT_EQ(dev.ReadFile("\\ctrl"), "abcd");
}

// A killed holder leaves its file behind until something looks. List hides the stale object and
// removes its file, and an Open of a stale name gives ENOENT.
TEST_F(ObjectsTest, AStaleObjectIsNeverListedOrOpened) {
    auto holder = Hold("QVShrData", "block:4");
    Kill(*holder);
    EXPECT_FALSE(ObjectFiles().empty());  // nothing ran since the kill
    EXPECT_TRUE(List()->empty());
    EXPECT_EQ(ObjectFiles(), std::vector<std::string>{});
    auto again = Hold("QVShrData", "block:4");
    Kill(*again);
    EXPECT_EQ(qvtest::ErrorOf(Section::Open(u"QVShrData")), ENOENT);
}

TEST_F(ObjectsTest, AMappingWrittenByOneProcessReachesTheFileAndTheOther) {
    dev.WriteFile("\\_QVRV_$_ctrl", std::string(8, '\0'));
    // The holder maps the eight-byte file and writes 07 00 00 00 01 00 00 00 into it through the
    // mapping.
    auto viewer = Hold("QVRVShrData", "mapping:8:\\_QVRV_$_ctrl", "0700000001000000");
    EXPECT_EQ(dev.ReadFile("\\_QVRV_$_ctrl"), std::string("\x07\0\0\0\x01\0\0\0", 8));
    Section s = qvtest::ValueOf(Section::CreateFileMapping(u"\\_QVRV_$_ctrl", u"QVRVShrData", 8));
    View v = qvtest::ValueOf(s.MapView());
    ASSERT_TRUE(v.Valid());
    EXPECT_EQ(v.Data()[0], 7);
    // A write by the test reaches both the file and a third process, whose report shows byte 4 as
    // 02.
    v.Data()[4] = 2;
    EXPECT_EQ(dev.ReadFile("\\_QVRV_$_ctrl")[4], 2);
    EXPECT_EQ(Child("read QVRVShrData")->Wait(kBound), 0);
    EXPECT_EQ(ReadText(dev.Fs() / "read-QVRVShrData.txt"), "0700000002000000");
    Kill(*viewer);
}

TEST_F(ObjectsTest, TwoDevicesNeverSeeEachOthersObjects) {
    // The holder and `mine` belong to the first device.
    auto holder = Hold("QVShrData", "block:4", "01020304");
    Event mine = qvtest::ValueOf(Event::Create(u"QVFS_3333", false, false));
    {
        // While the second device exists, calls and children use its namespace: the first device's
        // block and event are not found, and the child's read exits with 2.
        qvtest::TempDevice other;
        EXPECT_FALSE(Section::Open(u"QVShrData"));
        EXPECT_FALSE(Event::Open(u"QVFS_3333"));
        EXPECT_TRUE(List()->empty());
        EXPECT_EQ(Child("read QVShrData")->Wait(kBound), 2);
        bool existed = true;
        Event theirs = qvtest::ValueOf(Event::Create(u"QVFS_3333", false, false, &existed));
        EXPECT_FALSE(existed);
        EXPECT_TRUE(theirs.Set());
        EXPECT_EQ(List()->size(), 1u);
    }
    // The set on the other device's event of the same name never reached this one, and this device
    // still lists its own two objects.
    EXPECT_EQ(mine.Wait(0), WaitResult::TimedOut);
    EXPECT_EQ(List()->size(), 2u);
    Kill(*holder);
}

}  // namespace
