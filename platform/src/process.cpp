#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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

// Without a process descriptor, how often a child is looked at.
constexpr int kPollWithoutDescriptorMs = 2;
constexpr int kReapWithoutDescriptorMs = 100;

// Children whose handles were dropped, reaped by one thread as each ends. It is never destroyed:
// a handle dropped by a static destructor at exit still finds it.
class CReaper {
public:
    static CReaper& Instance() {
        static CReaper* reaper = new CReaper;
        return *reaper;
    }

    // Takes the descriptor (or -1) and the duty to reap the child.
    void Adopt(int pid, int pidfd) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&CReaper::ThrdReap, this);
            } catch (const std::system_error&) {
                // Left to the process's end: a zombie, not a failure the caller could act on.
                if (pidfd >= 0) ::close(pidfd);
                return;
            }
        }
        children_.push_back({pid, pidfd});
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

private:
    struct Child {
        int pid;
        int pidfd;
    };

    CReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void ThrdReap() {
        std::vector<pollfd> fds;
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(mutex_);
                // A child that has ended is reaped; its entry and descriptor go.
                std::erase_if(children_, [](const Child& c) {
                    int status = 0;
                    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
                    if (r == 0 || (r < 0 && errno == EINTR)) return false;
                    if (c.pidfd >= 0) ::close(c.pidfd);
                    return true;
                });
                fds.assign(1, pollfd{wake_, POLLIN, 0});
                for (const Child& c : children_) {
                    if (c.pidfd >= 0)
                        fds.push_back({c.pidfd, POLLIN, 0});
                    else
                        timeout = kReapWithoutDescriptorMs;
                }
            }
            if (::poll(fds.data(), fds.size(), wake_ < 0 ? kReapWithoutDescriptorMs : timeout) >
                    0 &&
                (fds[0].revents & POLLIN)) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
            }
        }
    }

    std::mutex mutex_;  // guards children_ and the thread's start
    std::vector<Child> children_;
    const int wake_;  // written when a child is adopted, so the wait takes in its descriptor
    std::thread thread_;
};

}  // namespace

Process::Process(int pid) : pid_(pid) {
    // The child is not reaped before its handle says so: its identifier cannot pass to another.
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        // Nobody will ask for the exit status: reap it when it comes, so no zombie stays.
        CReaper::Instance().Adopt(pid_, pidfd_);
    } else if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

std::optional<int> Process::Wait(uint32_t timeoutMs) {
    if (reaped_) return DecodeStatus(status_);
    if (pid_ <= 0) return std::nullopt;
    const uint32_t start = time::TickCount();
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return DecodeStatus(status);
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        const uint32_t spent = time::TickCount() - start;
        if (timeoutMs != kInfinite && spent >= timeoutMs) return std::nullopt;
        const int wait = timeoutMs == kInfinite
                             ? -1
                             : static_cast<int>(std::min<uint32_t>(timeoutMs - spent, INT32_MAX));
        if (pidfd_ < 0) {
            time::Sleep(kPollWithoutDescriptorMs);
            continue;
        }
        pollfd ended{pidfd_, POLLIN, 0};
        ::poll(&ended, 1, wait);
    }
}

Status Process::Kill() {
    const std::string where = "end process " + std::to_string(pid_);
    if (pid_ <= 0 || reaped_) return Status(ESRCH, where);
    return ::kill(pid_, SIGKILL) == 0 ? Status() : Status::FromErrno(where);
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
    const Result<std::string> host = files::HostPathBeneath(deviceProgramPath);
    if (!host) return Status(host.status().code(), "start " + text::Utf16ToUtf8(deviceProgramPath));
    return StartHost(*host, commandLine);
}

std::u16string CommandLine(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined.push_back(' ');
        joined.append(argv[i]);
    }
    return text::Utf8ToUtf16(joined);
}

Status TerminateProcess(int pid) {
    const std::string where = "end process " + std::to_string(pid);
    if (pid <= 0) return Status(ESRCH, where);
    return ::kill(pid, SIGKILL) == 0 ? Status() : Status::FromErrno(where);
}

Status TerminateSameUser(int pid, uint32_t timeoutMs) {
    const std::string where = "end process " + std::to_string(pid);
    if (pid <= 0) return Status(ESRCH, where);
    // A process descriptor pins the process: the signal cannot reach another one that took over
    // the identifier in the meantime.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return Status::FromErrno(where);
    auto fail = [fd, &where](int error) {
        ::close(fd);
        return Status(error != 0 ? error : EIO, where);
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
    return Status();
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
