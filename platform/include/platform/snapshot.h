// Snapshots of the processes, threads and modules of the system, read from /proc: the stand-in
// for the handheld's process, thread and module snapshot library (First/Next over records). A
// process that ends between two reads is skipped, never an error.
//
// What the handheld's records hold, and what stands for it here:
//   process id, parent id, thread count  the kernel's, from /proc/PID/stat
//   base priority (process and thread)   the kernel's scheduling priority (stat field 18): lower
//                                        runs first, as on the handheld; 20 is normal
//   executable file name                 the file name of /proc/PID/exe, else the kernel's
//                                        command name (another user's program, when we may
//                                        not read where it comes from)
//   thread owner / current process       the thread group; a Linux thread never runs inside
//                                        another process, so both are the same
//   thread access key                    the user the thread acts as (its effective user id),
//                                        which decides what it may reach
//   module                               an executable file mapped into the process (a program
//                                        or shared library), one entry per file
//   module identifier                    the file's inode number (low 32 bits)
//   module base address and size         lowest address the file is mapped at, and the extent up
//                                        to the end of its last mapping
//   process use count                    how many times the file is loaded in the process (its
//                                        mappings that start at file offset 0)
//   global use count                     how many processes of the system map the file
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/status.h"

namespace qv::snapshot {

struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    uint32_t threads = 0;
    int32_t basePriority = 0;
    std::u16string exeFile;
};

struct ThreadEntry {
    uint32_t tid = 0;
    uint32_t ownerPid = 0;
    uint32_t currentPid = 0;
    int32_t basePriority = 0;
    uint32_t accessKey = 0;
};

struct ModuleEntry {
    uint32_t moduleId = 0;
    uint32_t pid = 0;
    uint32_t globalUsage = 0;
    uint32_t procUsage = 0;
    uint64_t base = 0;
    uint64_t size = 0;
    std::u16string name;  // the file's name
    std::u16string path;  // its full host path
};

// Every process of the system, the most recently started first: a reader that keeps only the
// first few (the task manager keeps 128) keeps what the user started, not the oldest daemons.
// Kernel threads are not processes here: they run no program, map no module and cannot be ended.
class ProcessSnapshot {
public:
    // A failure when /proc cannot be read.
    [[nodiscard]] static Result<std::unique_ptr<ProcessSnapshot>> Take();
    // The next process; false at the end.
    bool Next(ProcessEntry& entry);

private:
    ProcessSnapshot() = default;
    struct Record {
        ProcessEntry entry;
        uint64_t started = 0;
    };
    std::vector<Record> records_;
    size_t next_ = 0;
};

// Every thread of the system, grouped by process in /proc's order.
class ThreadSnapshot {
public:
    ThreadSnapshot(const ThreadSnapshot&) = delete;
    ThreadSnapshot& operator=(const ThreadSnapshot&) = delete;
    ~ThreadSnapshot();
    [[nodiscard]] static Result<std::unique_ptr<ThreadSnapshot>> Take();
    bool Next(ThreadEntry& entry);

private:
    explicit ThreadSnapshot(DIR* procs) : procs_(procs) {}
    DIR* procs_;
    DIR* tasks_ = nullptr;
    int tasksFd_ = -1;
    uint32_t pid_ = 0;
};

// Every process's modules, read in one pass, with how many processes map each file: the module
// snapshots of that pass take their records from here instead of reading the mappings again.
class ModuleUseTally {
public:
    // Reads the mappings of every process it may read.
    static ModuleUseTally Take();
    uint32_t Processes(uint64_t device, uint64_t inode) const;

    struct Key {
        uint64_t device;
        uint64_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return k.device * 0x9E3779B97F4A7C15ull ^ k.inode; }
    };

private:
    friend class ModuleSnapshot;
    std::unordered_map<Key, uint32_t, KeyHash> count_;
    std::unordered_map<uint32_t, std::vector<ModuleEntry>> modules_;
};

// The modules of one process in address order.
class ModuleSnapshot {
public:
    // The process's modules as `tally` read them, else read now (each then counts this process
    // alone as its user). A failure when the mappings cannot be read (the process ended, or it
    // belongs to another user).
    [[nodiscard]] static Result<std::unique_ptr<ModuleSnapshot>> Take(
        uint32_t pid, const ModuleUseTally* tally = nullptr);
    bool Next(ModuleEntry& entry);

private:
    std::vector<ModuleEntry> modules_;
    size_t next_ = 0;
};

// The file name of a path: what follows its last '/'.
std::u16string FileName(std::u16string_view path);

}  // namespace qv::snapshot
