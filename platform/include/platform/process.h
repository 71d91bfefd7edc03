// Processes: start a device program with its whole command line as one argument, read a
// program's own command line, end processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv::process {

// A started child. Dropping the handle without waiting leaves the child running; one background
// thread of the process reaps every such child once it ends, so none lingers as a zombie.
class Process {
public:
    explicit Process(int pid);
    Process(Process&& other) noexcept
        : pid_(other.pid_), pidfd_(other.pidfd_), reaped_(other.reaped_), status_(other.status_) {
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    int Pid() const { return pid_; }
    // Exit status (0..255; a death by signal N gives 128+N) once ended; nullopt while running.
    // Waits up to timeoutMs (0 = just test, UINT32_MAX = forever).
    std::optional<int> Wait(uint32_t timeoutMs);
    bool Running() { return !Wait(0).has_value(); }
    // Forced end (SIGKILL); a child already reaped has nothing left to end (ESRCH).
    [[nodiscard]] Status Kill();

private:
    int pid_;
    int pidfd_ = -1;  // readable once the child has ended; -1 where none could be opened
    bool reaped_ = false;
    int status_ = 0;
};

constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Starts the host file at that device path with the command line as its only argument (none when
// empty), inheriting the environment and so QV_DEVICE. A program that cannot be started (missing,
// not executable, not a program) fails here, at once.
// The program is the file the path leads to beneath the device root, never one outside it.
[[nodiscard]] Result<std::unique_ptr<Process>> Start(std::u16string_view deviceProgramPath,
                                                     std::u16string_view commandLine);
// Same, for a program given by host path (tools and tests).
[[nodiscard]] Result<std::unique_ptr<Process>> StartHost(const std::string& hostPath,
                                                         std::u16string_view commandLine);
// A host program with its arguments one by one (a host tool that expects several), on the same
// device.
[[nodiscard]] Result<std::unique_ptr<Process>> StartHostArgs(const std::string& hostPath,
                                                             const std::vector<std::string>& args);

// A program's command line: its one argument, or its arguments joined by blanks.
std::u16string CommandLine(int argc, char** argv);

// Ends the process with that identifier at once.
[[nodiscard]] Status TerminateProcess(int pid);
// Ends a running process of the user this process runs as (its real user is our effective
// user) and waits up to timeoutMs for it to be gone. A failure when no such process runs
// (ESRCH, also for one that has ended but is not yet reaped), it belongs to another user (EPERM,
// even when we could end it), or it did not end in time (ETIMEDOUT).
[[nodiscard]] Status TerminateSameUser(int pid, uint32_t timeoutMs);
// This process's identifier.
int CurrentProcessId();
// Whether a process with that identifier exists and has not ended (zombies count as ended).
bool ProcessAlive(int pid);

// Exit codes are taken modulo 256: -1 ends with status 255.
[[noreturn]] void ExitProcess(int code);

}  // namespace qv::process
