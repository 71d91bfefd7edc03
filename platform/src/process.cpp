#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/time.h"

extern char** environ;

namespace qv::process {

namespace {

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        // Nobody will ask for the exit status: reap it when it comes, so no zombie stays.
        const int pid = pid_;
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

std::optional<int> Process::Wait(uint32_t timeoutMs) {
    if (reaped_) return DecodeStatus(status_);
    if (pid_ <= 0) return std::nullopt;
    const uint32_t start = time::TickCount();
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return DecodeStatus(status);
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (timeoutMs != kInfinite && time::TickCount() - start >= timeoutMs) return std::nullopt;
        time::Sleep(2);
    }
}

bool Process::Kill() {
    return pid_ > 0 && !reaped_ && ::kill(pid_, SIGKILL) == 0;
}

Result<std::unique_ptr<Process>> StartHost(const std::string& hostPath,
                                           std::u16string_view commandLine) {
    const std::string line = text::Utf16ToUtf8(commandLine);
    return StartHostArgs(
        hostPath, line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
}

Result<std::unique_ptr<Process>> StartHostArgs(const std::string& hostPath,
                                               const std::vector<std::string>& args) {
    if (::access(hostPath.c_str(), X_OK) != 0) return Status::FromErrno("start " + hostPath);
    std::vector<char*> argv{const_cast<char*>(hostPath.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The child acts on the same device, even when this process found it by default.
    const std::string deviceVar = "QV_DEVICE=" + device::Root().string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QV_DEVICE=", 10) != 0) envp.push_back(*e);
    envp.push_back(const_cast<char*>(deviceVar.c_str()));
    envp.push_back(nullptr);

    // posix_spawn reports a program that exec refuses (not a program at all) as its own failure.
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, hostPath.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) return Status(rc, "start " + hostPath);
    return std::make_unique<Process>(pid);
}

Result<std::unique_ptr<Process>> Start(std::u16string_view deviceProgramPath,
                                       std::u16string_view commandLine) {
    return StartHost(device::ToHostPath(deviceProgramPath).string(), commandLine);
}

std::unique_ptr<Process> StartHostProgram(const std::string& hostPath,
                                          std::u16string_view commandLine) {
    Result<std::unique_ptr<Process>> started = StartHost(hostPath, commandLine);
    if (!started) {
        files::SetLastError(started.status().code());
        return nullptr;
    }
    return std::move(started).value();
}

std::unique_ptr<Process> StartProcess(std::u16string_view deviceProgramPath,
                                      std::u16string_view commandLine) {
    // The program is the file the path leads to beneath the device root, never one outside it.
    const std::optional<std::string> host = files::HostPathBeneath(deviceProgramPath);
    if (!host) return nullptr;
    return StartHostProgram(*host, commandLine);
}

std::u16string CommandLine(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined.push_back(' ');
        joined.append(argv[i]);
    }
    return text::Utf8ToUtf16(joined);
}

bool TerminateProcess(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, SIGKILL) != 0) {
        files::SetLastError(errno);
        return false;
    }
    return true;
}

bool TerminateSameUser(int pid, uint32_t timeoutMs) {
    if (pid <= 0) {
        files::SetLastError(ESRCH);
        return false;
    }
    // A process descriptor pins the process: the signal cannot reach another one that took over
    // the identifier in the meantime.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        files::SetLastError(errno);
        return false;
    }
    auto fail = [fd](int error) {
        ::close(fd);
        files::SetLastError(error);
        return false;
    };
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    char state = 0;
    long realUser = -1;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0 && line.size() > 7) state = line[7];
        if (line.rfind("Uid:", 0) == 0) realUser = std::strtol(line.c_str() + 4, nullptr, 10);
    }
    if (!state || state == 'Z' || state == 'X') return fail(ESRCH);
    if (realUser != static_cast<long>(::geteuid())) return fail(EPERM);
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) return fail(errno);
    pollfd ended{fd, POLLIN, 0};
    int r = 0;
    do {
        r = ::poll(&ended, 1, timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return fail(ETIMEDOUT);
    ::close(fd);
    return true;
}

bool ProcessAlive(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) return true;
    const char state = content[close + 2];
    return state != 'Z' && state != 'X';
}

void ExitProcess(int code) {
    std::fflush(nullptr);
    ::_exit(code & 0xFF);
}

int CurrentProcessId() {
    return static_cast<int>(::getpid());
}

}  // namespace qv::process
