// How long a new file takes to reach the real QVGuard's I/O log, pacing on and off, with the
// kernel's change notifications and with polling forced (as before them), beside inotifywait
// (Debian inotify-tools) noticing the same creation; and what the guard costs while nothing
// changes. The device holds 5 998 files when the last creation is in, the guard's limit.
// Without inotifywait on PATH that column is skipped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard/iolog.h"
#include "guard/settings.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/watch.h"
#include "qvtest/device.h"

// The spawned inotifywait gets this process's environment unchanged.
extern char** environ;

namespace {

using namespace qv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Filler files go round-robin over this many folders, so with 20 trials each folder holds about 30
// of the 5 977.
constexpr int kFolders = 200;
// The filler files plus the database plus one file per trial add up to this count once the last
// trial's file is in.
constexpr int kDeviceFiles = 5998;
// Length of the quiet span over which the guard's processor time is measured after the trials.
constexpr int kIdleSeconds = 5;
// Device path written as InstallDir; the database and the guard's I/O log are placed under its
// host folder.
constexpr char kInstall[] = "\\QV";

// Uses QV_BIN_DIR when it is set and non-empty; otherwise the bin folder beside the folder holding
// this executable, so /x/bench/prog gives /x/bin.
fs::path BinDir() {
    if (const char* dir = std::getenv("QV_BIN_DIR"); dir && *dir) return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Print takes the upper middle element as the median when the count is even: with four values it
// reports v[2].
struct Summary {
    std::vector<double> values;
    void Print(const char* what) const {
        if (values.empty()) return;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        std::printf("  %-26s median %9.1f ms  mean %9.1f ms  max %9.1f ms  (n=%zu)\n", what,
                    v[v.size() / 2], sum / v.size(), v.back(), v.size());
    }
};

// inotifywait watching one folder; each name it reports is stamped on arrival.
class InotifyWatch {
public:
    // If the pipe or the spawn fails, m_pid stays 0 and no reader starts, so Seen never finds a
    // name and the destructor does nothing. The child writes to the pipe, drops its copy of the
    // read end and discards stderr. The parent closes its write end so that the reader sees end of
    // file once the child exits.
    explicit InotifyWatch(const fs::path& folder) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string dir = folder.string();
        // -m keeps watching, -q drops the banner and %f prints only the file name, one per line;
        // moved_to is the event the trials' renames raise.
        const char* argv[] = {"inotifywait", "-m",       "-q", "-e",        "moved_to", "-e",
                              "create",      "--format", "%f", dir.c_str(), nullptr};
        const int rc = posix_spawnp(&m_pid, "inotifywait", &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            m_pid = 0;
            return;
        }
        m_pipe = fdopen(fds[0], "r");
        m_reader = std::thread([this] { Read(); });
    }
    // The order matters: killing the child ends the pipe, fgets then returns null, the reader can
    // be joined, and only then is the stream closed.
    ~InotifyWatch() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);  // the one we started; its pipe then ends and the reader returns
        waitpid(m_pid, nullptr, 0);
        m_reader.join();
        fclose(m_pipe);
    }
    // Returns the first arrival time recorded for the name; the lock is needed because Read
    // inserts from its own thread.
    std::optional<Clock::time_point> Seen(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_seen.find(name);
        if (it == m_seen.end()) return std::nullopt;
        return it->second;
    }

private:
    // The time is taken before the lock, so waiting for Seen does not delay it; emplace keeps the
    // first time if a name is reported twice.
    void Read() {
        char line[512];
        while (std::fgets(line, sizeof line, m_pipe)) {
            const auto now = Clock::now();
            std::string name(line);
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            std::lock_guard lock(m_mutex);
            m_seen.emplace(name, now);
        }
    }
    pid_t m_pid = 0;
    FILE* m_pipe = nullptr;
    std::thread m_reader;
    std::mutex m_mutex;
    std::map<std::string, Clock::time_point> m_seen;
};

// True only when the shell's command -v finds inotifywait on PATH (exit status 0).
bool HaveInotifywait() {
    return std::system("command -v inotifywait >/dev/null 2>&1") == 0;
}

// Fields are counted from after the last ')', because the command name inside the parentheses may
// hold spaces. The text after ") " starts at field 3, and fields 14 and 15 are user and system
// time in clock ticks. Returns 0 when the stat file cannot be read.
uint64_t CpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

// Wakes when the file is written to, so that latencies below a polling step are seen.
class FileWrites {
public:
    // Non-blocking, so the drain loop in WaitFor stops once no events are left; the file must
    // already exist when the watch is added.
    explicit FileWrites(const fs::path& file) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(m_fd, file.c_str(), IN_MODIFY);
    }
    ~FileWrites() { close(m_fd); }
    // True when the condition held before the time was up, checked after each write.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
        // The condition is checked first, so a condition already true returns at once. Each poll
        // waits at most 100 ms, so a change that raises no event is still seen on the next check.
        // Events are drained so the next poll blocks again.
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
            char buffer[4096];
            while (read(m_fd, buffer, sizeof buffer) > 0) {
            }
        }
        return true;
    }

private:
    int m_fd;
};

// One configuration end to end: builds a fresh device, writes the registry settings, starts the
// guard, times each trial's creation, then measures idle cost and shutdown.
void Run(bool pacing, bool notified, int trials) {
    qvtest::TempDevice dev;
    // The database and the trials' files make up the rest of the device's 5 998.
    const int files = kDeviceFiles - 1 - trials;
    for (int i = 0; i < files; ++i) {
        const fs::path dir = dev.Fs() / ("folder" + std::to_string(i % kFolders));
        fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(i) + ".dat")) << i;
    }
    fs::create_directories(dev.Host("\\QV"));
    fs::create_directories(dev.Host("\\Bench"));
    // The guard reads its database from the install folder on the device.
    fs::copy_file(BinDir() / "QVVirusDB.dat", dev.Host("\\QV\\QVVirusDB.dat"));
    if (!registry::SetString(registry::Hive::CurrentUser,
                             u"Software\\Quorvantis Corp.\\Mobile Antivirus", u"InstallDir",
                             text::Utf8ToUtf16(kInstall))
             .ok())
        std::abort();
    if (!registry::SetDword(registry::Hive::LocalMachine, u"System\\Platform", u"Pacing",
                            pacing ? 1 : 0)
             .ok())
        std::abort();
    // 1 selects the kernel's change notifications, 0 forces polling.
    if (!registry::SetDword(registry::Hive::LocalMachine, watch::kSettingKey, watch::kSettingName,
                            notified ? 1 : 0)
             .ok())
        std::abort();
    // values[i] is written to the guard setting with index i, in the enumeration's order.
    const uint32_t values[] = {0, 1, 1, 1, 0, 1};
    for (size_t i = 0; i < guard::kGuardSettingCount; ++i)
        if (!registry::SetDword(registry::Hive::CurrentUser, guard::kGuardSettingsKey,
                                guard::CGuardSettings::Name(static_cast<guard::GuardSetting>(i)),
                                values[i])
                 .ok())
            std::abort();

    auto guardProcess = qvtest::StartHostProgram((BinDir() / "QVGuard.exe").string(), u"");
    if (!guardProcess) {
        std::printf("cannot start %s\n", (BinDir() / "QVGuard.exe").c_str());
        return;
    }
    const fs::path log = dev.Host("\\QV\\SWInfoIO.log");
    // The record count is the log size minus its 4-byte header, divided by the record size; -1
    // while the log is missing or shorter than the header.
    const auto records = [&] {
        struct stat st {};
        return stat(log.c_str(), &st) == 0 && st.st_size >= 4
                   ? (st.st_size - 4) / static_cast<off_t>(guard::kIoLogRecordSize)
                   : -1;
    };
    // Watching once the log holds the record of its own creation.
    if (!qvtest::WaitFor([&] { return records() >= 1; }, 180000)) {
        std::printf("the guard never started watching\n");
        return;
    }
    // Created only after the log exists, since the inotify watch needs the file to be there.
    FileWrites logWrites(log);
    // Baseline taken after startup, so the guard's first pass over the device is left out of the
    // trial CPU.
    const uint64_t cpuStart = CpuTicks(guardProcess->Pid());
    const auto wallStart = Clock::now();

    std::unique_ptr<InotifyWatch> watch;
    if (HaveInotifywait()) {
        watch = std::make_unique<InotifyWatch>(dev.Host("\\Bench"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // watches set up
    }
    Summary toLog, toInotify;
    std::mt19937 random(42);
    for (int t = 0; t < trials; ++t) {
        // Creations fall at random points of the guard's pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::uniform_int_distribution<int>(pacing ? 500 : 20, pacing ? 4000 : 200)(random)));
        const std::string name = "new" + std::to_string(t) + ".txt";
        // Written outside the watched folder and then renamed in, so the file appears complete in
        // one step; the clock starts after the write, just before the rename.
        const fs::path staging = dev.Root() / "staging";
        std::ofstream(staging) << t;
        // Captured before the rename, so any record that arrives afterwards counts for this trial.
        const off_t before = records();
        const auto created = Clock::now();
        fs::rename(staging, dev.Host("\\Bench") / name);
        // Waits up to 300 s; on timeout the trial adds no sample to either summary.
        if (!logWrites.WaitFor([&] { return records() > before; }, 300000)) {
            std::printf("no record for %s\n", name.c_str());
            continue;
        }
        toLog.values.push_back(Ms(Clock::now() - created));
        if (watch) {
            // Waits up to 5 s for inotifywait; if the name never arrives, that trial gives no
            // inotify sample.
            qvtest::WaitFor([&] { return watch->Seen(name).has_value(); }, 5000);
            if (auto seen = watch->Seen(name)) toInotify.values.push_back(Ms(*seen - created));
        }
    }
    const double wall = Ms(Clock::now() - wallStart) / 1000;
    // The tick difference is divided by the clock ticks per second to give processor seconds.
    const double cpu =
        static_cast<double>(CpuTicks(guardProcess->Pid()) - cpuStart) / sysconf(_SC_CLK_TCK);
    // Nothing changes for a while: what watching alone costs (the background scan included).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t idleStart = CpuTicks(guardProcess->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double idle =
        static_cast<double>(CpuTicks(guardProcess->Pid()) - idleStart) / sysconf(_SC_CLK_TCK);
    std::printf("pacing %s, %s: %d files created while the guard watched %d files\n",
                pacing ? "on" : "off", notified ? "notifications" : "polling", trials, files + 1);
    toLog.Print("creation -> I/O log record");
    if (watch)
        toInotify.Print("creation -> inotifywait");
    else
        std::printf("  inotifywait not found (Debian inotify-tools): comparison skipped\n");
    std::printf("  guard process CPU: %.2f s over %.1f s of trials (%.1f%% of one core)\n", cpu,
                wall, 100 * cpu / wall);
    std::printf(
        "  guard process CPU while nothing changes: %.2f s over %d s (%.2f%% of one core)\n", idle,
        kIdleSeconds, 100 * idle / kIdleSeconds);
    // The end on request: "@QVGuardStarted@" signalled, as CloseSentryWatch does.
    bool existed = false;
    // Falls back to kNoHandle if creation fails; existed is not consulted.
    const objects::Handle started =
        objects::CreateEvent(u"@QVGuardStarted@", false, false, &existed)
            .value_or(objects::kNoHandle);
    const auto signalled = Clock::now();
    (void)objects::SetEvent(started);  // the wait below shows whether the guard ended
    // Empty unless the guard exits within 30 s of the event being set.
    const auto status = guardProcess->Wait(30000);
    if (status)
        std::printf("  end after the started event: %.0f ms (status %d)\n",
                    Ms(Clock::now() - signalled), *status);
    (void)objects::CloseHandle(started);
    if (!status) {
        (void)guardProcess->Kill();  // the wait below shows whether it ended
        guardProcess->Wait(process::kInfinite);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets each result line show up at once even when output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // guard_latency_bench [TRIALS [off|on|both [notified|polling|both]]]: everything unless named.
    // Polling with pacing on takes seconds per creation, so it gets few trials.
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string pacing = argc > 2 ? argv[2] : "both";
    const std::string mode = argc > 3 ? argv[3] : "both";
    // Notifications run before polling; a mode naming only one of them skips the other.
    for (const bool notified : {true, false}) {
        if (mode == (notified ? "polling" : "notified")) continue;
        if (pacing != "on") Run(false, notified, trials);
        // Polling with pacing on is capped at three trials.
        if (pacing != "off") Run(true, notified, notified ? trials : std::min(trials, 3));
    }
    return 0;
}
