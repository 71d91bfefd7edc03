/*
 * Builds snapshots of processes, threads and loaded modules from /proc, each filled by Take and
 * walked one entry per Next call. ProcessSnapshot reads every process's stat file up front, drops
 * kernel threads and orders the records newest first. ThreadSnapshot instead walks /proc and each
 * process's task directory lazily, keeping two open directory streams between calls. Module lists
 * come from each process's maps file, with all mappings of one file merged into one module;
 * ModuleUseTally reads every process once so each module can report how many processes map its
 * file, and ModuleSnapshot either copies from such a tally or reads one process alone.
 */
#include "platform/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/text.h"

namespace qv::snapshot {

namespace {

// Fields of /proc/PID/stat counted from the state, the first field after the command name.
constexpr size_t kStatParent = 1;     // field 4
constexpr size_t kStatFlags = 6;      // field 9
constexpr size_t kStatPriority = 15;  // field 18
constexpr size_t kStatThreads = 17;   // field 20
// The start time in clock ticks since boot, used to order processes.
constexpr size_t kStatStarted = 19;   // field 22

// Processes with this bit set are skipped by ProcessSnapshot::Take.
constexpr uint32_t kKernelThread = 0x00200000;  // PF_KTHREAD among the flags

// Reads a whole /proc file (their sizes read as 0, so until the end). False when it is gone.
bool ReadAt(int dirFd, const char* name, std::string& out) {
    // dirFd lets callers open relative to an already open /proc or task directory, so names such
    // as "123/stat" need no full path.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than taken as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            // A read error after opening also returns false, and out may then hold part of the
            // file.
            return n == 0;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Picks out the numeric entries of /proc and task directories, which are process and thread ids;
// an empty name is refused.
bool IsNumber(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

template <class T>
bool ParseNumber(std::string_view text, T& value, int base = 10) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// command views into the text it was parsed from and is valid only while that string is unchanged.
struct Stat {
    std::string_view command;
    uint32_t parent = 0;
    uint32_t flags = 0;
    int32_t priority = 0;
    uint32_t threads = 0;
    uint64_t started = 0;
};

// The command name stands in parentheses and may itself hold blanks and parentheses: the fields
// resume after the last ')'.
bool ParseStat(std::string_view text, Stat& stat) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    stat.command = text.substr(open + 1, close - open - 1);
    std::string_view rest = text.substr(close + 1);
    // field counts tokens after the last ')': in "123 (a b) S 1 ..." the state S is field 0 and
    // the parent 1 is field 1.
    size_t field = 0;
    bool parent = false, flags = false, priority = false, threads = false, started = false;
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        const std::string_view token = rest.substr(0, end);
        if (field == kStatParent) parent = ParseNumber(token, stat.parent);
        if (field == kStatFlags) flags = ParseNumber(token, stat.flags);
        if (field == kStatPriority) priority = ParseNumber(token, stat.priority);
        if (field == kStatThreads) threads = ParseNumber(token, stat.threads);
        // started is the last field wanted, so parsing stops there.
        if (field == kStatStarted) {
            started = ParseNumber(token, stat.started);
            break;
        }
        rest.remove_prefix(end);
        // A newline ends the line, so a short line leaves some of the flags false.
        if (!rest.empty() && rest.front() == '\n') break;
        ++field;
    }
    // All five wanted fields must parse, or the entry is refused.
    return parent && flags && priority && threads && started;
}

// The kernel marks a file that was removed while mapped or running.
std::string_view WithoutDeleted(std::string_view path) {
    // The length check leaves a path that is exactly " (deleted)" unchanged.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
        path.remove_suffix(kDeleted.size());
    return path;
}

struct Mapping {
    uint64_t start = 0, end = 0, offset = 0, device = 0, inode = 0;
    bool executable = false;
    std::string_view path;
};

// One line of /proc/PID/maps: "start-end perms offset major:minor inode   path".
bool ParseMapping(std::string_view line, Mapping& m) {
    // The first five blank-separated fields are split off; what remains is the path, which may
    // hold blanks and so is taken whole.
    std::string_view field[5];
    for (auto& f : field) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) return false;
        line.remove_prefix(start);
        const size_t end = std::min(line.find(' '), line.size());
        f = line.substr(0, end);
        line.remove_prefix(end);
    }
    const size_t dash = field[0].find('-');
    const size_t colon = field[3].find(':');
    uint64_t major = 0, minor = 0;
    // The size check on field[1] guards the read of its third letter below.
    if (dash == std::string_view::npos || colon == std::string_view::npos ||
        !ParseNumber(field[0].substr(0, dash), m.start, 16) ||
        !ParseNumber(field[0].substr(dash + 1), m.end, 16) || field[1].size() < 3 ||
        !ParseNumber(field[2], m.offset, 16) ||
        !ParseNumber(field[3].substr(0, colon), major, 16) ||
        !ParseNumber(field[3].substr(colon + 1), minor, 16) || !ParseNumber(field[4], m.inode))
        return false;
    // The major number fills the upper 32 bits and the minor the lower, so "08:01" gives
    // 0x800000001 and one file always gives the same key.
    m.device = major << 32 | minor;
    m.executable = field[1][2] == 'x';
    const size_t path = line.find_first_not_of(' ');
    m.path =
        path == std::string_view::npos ? std::string_view() : WithoutDeleted(line.substr(path));
    return true;
}

// Calls visit(mapping) for each mapping of a file (inode and absolute path) in `maps`.
template <class F>
void ForEachFileMapping(std::string_view maps, F&& visit) {
    while (!maps.empty()) {
        const size_t eol = std::min(maps.find('\n'), maps.size());
        Mapping m;
        // Anonymous mappings (inode 0) and paths not starting with '/' are skipped.
        if (ParseMapping(maps.substr(0, eol), m) && m.inode != 0 && m.path.starts_with('/'))
            visit(m);
        // The min covers a last line without a newline, where eol equals the size.
        maps.remove_prefix(std::min(eol + 1, maps.size()));
    }
}

}  // namespace

// "/usr/lib/libc.so.6" gives "libc.so.6"; a path without '/' is returned whole.
std::u16string FileName(std::u16string_view path) {
    const size_t slash = path.rfind(u'/');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

Result<std::unique_ptr<ProcessSnapshot>> ProcessSnapshot::Take() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return Status::FromErrno("list processes");
    auto snapshot = std::unique_ptr<ProcessSnapshot>(new ProcessSnapshot());
    std::string text;
    while (const dirent* d = ::readdir(dir)) {
        if (!IsNumber(d->d_name)) continue;
        Stat stat;
        // One text buffer is reused for every process; stat.command views into it and is converted
        // below before the next read.
        if (!ReadAt(::dirfd(dir), (std::string(d->d_name) + "/stat").c_str(), text) ||
            !ParseStat(text, stat) || (stat.flags & kKernelThread))
            continue;
        Record r;
        // IsNumber has already checked that the name is all digits.
        r.entry.pid = static_cast<uint32_t>(std::stoul(d->d_name));
        r.entry.parentPid = stat.parent;
        r.entry.threads = stat.threads;
        r.entry.basePriority = stat.priority;
        r.entry.exeFile = text::Utf8ToUtf16(stat.command);
        r.started = stat.started;
        snapshot->records_.push_back(std::move(r));
    }
    ::closedir(dir);
    // Newest first by start time; processes started in the same tick fall back to the higher pid
    // first.
    std::sort(snapshot->records_.begin(), snapshot->records_.end(),
              [](const Record& a, const Record& b) {
                  return a.started != b.started ? a.started > b.started : a.entry.pid > b.entry.pid;
              });
    return snapshot;
}

bool ProcessSnapshot::Next(ProcessEntry& entry) {
    if (next_ >= records_.size()) return false;
    // Each record's entry is moved out, so a snapshot yields each process once.
    entry = std::move(records_[next_++].entry);
    // The program's file name is looked up only for the records read; a process that has ended
    // since keeps its command name.
    char target[4096];
    const std::string link = "/proc/" + std::to_string(entry.pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // A result that fills the buffer may be cut short, so the command name is kept then; readlink
    // adds no terminator, hence the explicit length.
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
        const std::string_view path = WithoutDeleted(std::string_view(target, n));
        // rfind returning npos plus one wraps to 0, so a target without '/' is taken whole.
        entry.exeFile = text::Utf8ToUtf16(path.substr(path.rfind('/') + 1));
    }
    return true;
}

// Take hands the constructor a stream from a successful opendir; tasks_ is open only while a
// process's threads are being walked, and closing it also closes tasksFd_.
ThreadSnapshot::~ThreadSnapshot() {
    if (tasks_) ::closedir(tasks_);
    ::closedir(procs_);
}

Result<std::unique_ptr<ThreadSnapshot>> ThreadSnapshot::Take() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return Status::FromErrno("list threads");
    return std::unique_ptr<ThreadSnapshot>(new ThreadSnapshot(dir));
}

// Between calls tasks_ holds the current process's task directory, so each call resumes where the
// last stopped and opens the next process in /proc once it runs out.
bool ThreadSnapshot::Next(ThreadEntry& entry) {
    std::string text;
    for (;;) {
        if (!tasks_) {
            const dirent* d = ::readdir(procs_);
            if (!d) return false;
            if (!IsNumber(d->d_name)) continue;
            const std::string tasks = std::string(d->d_name) + "/task";
            const int fd =
                ::openat(::dirfd(procs_), tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // A process gone since readdir, or whose task directory cannot be opened, is skipped.
            if (fd < 0) continue;
            tasks_ = ::fdopendir(fd);
            if (!tasks_) {
                ::close(fd);
                continue;
            }
            // tasksFd_ belongs to tasks_ after fdopendir and is kept for openat and fstatat
            // relative to the task directory.
            tasksFd_ = fd;
            pid_ = static_cast<uint32_t>(std::stoul(d->d_name));
        }
        const dirent* t = ::readdir(tasks_);
        if (!t) {
            ::closedir(tasks_);
            tasks_ = nullptr;
            continue;
        }
        if (!IsNumber(t->d_name)) continue;
        const std::string tid = t->d_name;
        Stat stat;
        // fstatat on the thread's directory gives the uid that owns it, reported as the access
        // key.
        struct stat owner {};
        if (!ReadAt(tasksFd_, (tid + "/stat").c_str(), text) || !ParseStat(text, stat) ||
            ::fstatat(tasksFd_, tid.c_str(), &owner, 0) != 0)
            continue;
        entry.tid = static_cast<uint32_t>(std::stoul(tid));
        entry.ownerPid = pid_;
        // Both pids are the process whose task directory holds the thread.
        entry.currentPid = pid_;
        entry.basePriority = stat.priority;
        entry.accessKey = owner.st_uid;
        return true;
    }
}

namespace {

// The modules in one process's mappings, in address order, with each one's file.
bool ReadModules(int dirFd, const std::string& mapsPath, uint32_t pid,
                 std::vector<ModuleEntry>& modules, std::vector<ModuleUseTally::Key>& keys) {
    // Mappings are grouped by device and inode, so the segments of one shared object become one
    // module spanning its lowest start to its highest end.
    std::string maps;
    if (!ReadAt(dirFd, mapsPath.c_str(), maps)) return false;
    struct Image {
        uint64_t device, inode, start, end;
        uint32_t loads;
        bool executable;
        std::string_view path;
    };
    std::vector<Image> images;
    ForEachFileMapping(maps, [&](const Mapping& m) {
        auto it = std::find_if(images.begin(), images.end(), [&](const Image& i) {
            return i.device == m.device && i.inode == m.inode;
        });
        if (it == images.end()) {
            // path is kept from the file's first mapping; it views into maps, which lives until
            // the end of this function.
            images.push_back({m.device, m.inode, m.start, m.end, 0, false, m.path});
            it = images.end() - 1;
        }
        it->start = std::min(it->start, m.start);
        it->end = std::max(it->end, m.end);
        // A mapping at file offset 0 counts as one load of the file.
        if (m.offset == 0) ++it->loads;
        // A file with any executable mapping counts as a module.
        it->executable = it->executable || m.executable;
    });
    std::sort(images.begin(), images.end(),
              [](const Image& a, const Image& b) { return a.start < b.start; });
    modules.clear();
    keys.clear();
    for (const Image& i : images) {
        if (!i.executable) continue;  // data files (locale archives, fonts) are not modules
        ModuleEntry e;
        // The module id is the inode's low 32 bits; the tally is keyed by full device and inode
        // instead.
        e.moduleId = static_cast<uint32_t>(i.inode);
        e.pid = pid;
        // At least 1, even when no mapping of the file started at offset 0.
        e.procUsage = std::max<uint32_t>(i.loads, 1);
        // Stays 1 when read without a tally; ModuleUseTally::Take replaces it with the count
        // across processes.
        e.globalUsage = 1;
        e.base = i.start;
        e.size = i.end - i.start;
        e.path = text::Utf8ToUtf16(i.path);
        e.name = FileName(e.path);
        modules.push_back(std::move(e));
        // keys stays parallel to modules, index for index, which ModuleUseTally::Take relies on.
        keys.push_back({i.device, i.inode});
    }
    return true;
}

}  // namespace

ModuleUseTally ModuleUseTally::Take() {
    ModuleUseTally tally;
    DIR* dir = ::opendir("/proc");
    // Without /proc the tally is empty, and ModuleSnapshot::Take with it reports every pid as not
    // found.
    if (!dir) return tally;
    std::unordered_map<uint32_t, std::vector<Key>> keysOf;
    std::vector<ModuleEntry> modules;
    std::vector<Key> keys;
    while (const dirent* d = ::readdir(dir)) {
        if (!IsNumber(d->d_name)) continue;
        const auto pid = static_cast<uint32_t>(std::stoul(d->d_name));
        if (!ReadModules(::dirfd(dir), std::string(d->d_name) + "/maps", pid, modules, keys))
            continue;
        // Each file counts once per process, since ReadModules merged its mappings.
        for (const Key& k : keys) ++tally.count_[k];  // one entry per file and process
        tally.modules_[pid] = std::move(modules);
        keysOf[pid] = std::move(keys);
    }
    ::closedir(dir);
    // Counts are complete only after every process has been read, so globalUsage is set in a
    // second pass.
    for (auto& [pid, list] : tally.modules_) {
        const std::vector<Key>& k = keysOf[pid];
        for (size_t i = 0; i < list.size(); ++i) list[i].globalUsage = tally.count_[k[i]];
    }
    return tally;
}

uint32_t ModuleUseTally::Processes(uint64_t device, uint64_t inode) const {
    const auto it = count_.find({device, inode});
    return it == count_.end() ? 0 : it->second;
}

Result<std::unique_ptr<ModuleSnapshot>> ModuleSnapshot::Take(uint32_t pid,
                                                             const ModuleUseTally* tally) {
    const std::string where = "list the modules of process " + std::to_string(pid);
    auto snapshot = std::unique_ptr<ModuleSnapshot>(new ModuleSnapshot());
    if (tally) {
        const auto it = tally->modules_.find(pid);
        // A process missing from the tally, started later or with unreadable maps, is reported as
        // ESRCH.
        if (it == tally->modules_.end()) return Status(ESRCH, where);
        // The list is copied, so one tally can serve many snapshots.
        snapshot->modules_ = it->second;
        return snapshot;
    }
    std::vector<ModuleUseTally::Key> keys;
    // AT_FDCWD with an absolute path opens it as an ordinary path.
    if (!ReadModules(AT_FDCWD, "/proc/" + std::to_string(pid) + "/maps", pid, snapshot->modules_,
                     keys))
        return Status::FromErrno(where);
    return snapshot;
}

bool ModuleSnapshot::Next(ModuleEntry& entry) {
    if (next_ >= modules_.size()) return false;
    // Entries are copied, unlike ProcessSnapshot::Next, which moves them.
    entry = modules_[next_++];
    return true;
}

}  // namespace qv::snapshot
