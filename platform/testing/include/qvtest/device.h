// Test helpers shared by every folder: a temporary device, the built programs, free ports and the
// headless journal.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/status.h"

#include <nlohmann/json.hpp>

namespace qvtest {

// The errno value that a call's failure carries; 0 for a success.
inline int ErrorOf(const qv::Status& s) {
    return s.code();
}
template <class T>
int ErrorOf(const qv::Result<T>& r) {
    return r.status().code();
}
// The value of a call the test goes on with, or T() (a null pointer, no handle) when it failed.
template <class T>
T ValueOf(qv::Result<T> r) {
    return r ? std::move(r).value() : T();
}

// A started program a test goes on with, or nullptr when it could not be started.
inline std::unique_ptr<qv::process::Process> StartProcess(std::u16string_view deviceProgramPath,
                                                          std::u16string_view commandLine) {
    return ValueOf(qv::process::Start(deviceProgramPath, commandLine));
}
inline std::unique_ptr<qv::process::Process> StartHostProgram(const std::string& hostPath,
                                                              std::u16string_view commandLine) {
    return ValueOf(qv::process::StartHost(hostPath, commandLine));
}

// A fresh device in a temporary folder, made current (QV_DEVICE, QV_UI=headless, a journal in
// the device folder, answers cleared) for its lifetime; removed afterwards.
class TempDevice {
public:
    TempDevice();
    ~TempDevice();
    TempDevice(const TempDevice&) = delete;
    TempDevice& operator=(const TempDevice&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path Fs() const { return root_ / "fs"; }
    // Host path of a device path ("\a\b" or "a/b").
    std::filesystem::path Host(std::string_view devicePath) const;
    // Writes a file (creating its folders) at a device path.
    void WriteFile(std::string_view devicePath, std::string_view bytes) const;
    std::string ReadFile(std::string_view devicePath) const;
    // Places a built program (from QV_BIN_DIR or the tests folder) at a device path.
    void InstallProgram(std::string_view hostName, std::string_view devicePath) const;
    const std::filesystem::path& Journal() const { return journal_; }
    // Every journal line so far, parsed.
    std::vector<nlohmann::json> JournalLines() const;

private:
    std::filesystem::path root_;
    std::filesystem::path home_;  // the user's cache and config folders, beside the device
    std::filesystem::path journal_;
    std::string savedDevice_;
    bool hadDevice_ = false;
};

// Folder of the built programs (QV_BIN_DIR) and of the test programs.
std::filesystem::path BinDir();
std::filesystem::path TestProgramDir();
std::filesystem::path SourceDir();
// A TCP port on loopback, below 10000, that nothing is bound to right now.
int FreePort();
// A TCP socket bound to that loopback port, listening when asked; invalid when the port is taken.
qv::net::Socket BindLoopback(int port, bool listen);
// A connection to that loopback port, tried again until timeoutMs has passed; invalid when none
// came.
qv::net::Socket ConnectLoopback(int port, int timeoutMs);
// Whether the process with that identifier is the one listening on 127.0.0.1:port (a test then
// knows that its client reaches the program it started, not another that holds the port).
bool ListensOn(int pid, int port);
// Descriptors the process with that identifier holds open (its /proc/PID/fd); -1 when unreadable.
int OpenDescriptors(int pid);
// Polls `condition` every 10 ms for at most `timeoutMs`; true when it held.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

// A built program of BinDir() started with these arguments on the current device, its standard
// output and error going to files in `scratch`. Killed on destruction if still running.
class Program {
public:
    Program(const std::string& program, const std::vector<std::string>& args,
            const std::filesystem::path& scratch);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits for the end: the exit status, 128 + N after signal N, -1 when it never started.
    int Status();
    void Signal(int signal) const;
    std::string Out() const;
    std::string Err() const;

private:
    std::filesystem::path out_, err_;
    int pid_ = -1;
    int status_ = -1;
};

// A program run to its end: exit status (as Program::Status) and what it wrote.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& scratch);
// A shell command line run to its end, `input` on its standard input; what it wrote is caught in
// files of `scratch`.
Outcome RunShell(const std::string& command, const std::filesystem::path& scratch,
                 std::string_view input = "");
// A word the shell takes as it is, whatever it holds but NUL.
std::string ShellQuote(std::string_view word);
// The suite installed on that device by scripts/install-device.sh, as a user's set-up does.
Outcome InstallSuite(const TempDevice& dev);
// A host file's bytes ("" when it cannot be read); a host file written whole, its folders made.
std::string ReadHostFile(const std::filesystem::path& file);
void WriteHostFile(const std::filesystem::path& file, std::string_view bytes);
// Registers a built object library ("QVCommander.so") on the device, as qvregsvr does.
Outcome RegisterLibrary(const TempDevice& dev, std::string_view library);

// The names a directory search of the device finds for a pattern ("\\Dir\\*"), in its order.
std::vector<std::u16string> FoundNames(std::u16string_view pattern);

// The "name=value" lines a test script wrote (lines without "=" are passed over).
std::map<std::string, std::string> ReadKeyValues(const std::filesystem::path& file);

// The opening of a test script: `out`, the result file (its first argument), and `put(k, v)`,
// which writes one "k=v" line to it.
extern const char kScriptPrelude[];
// A Lua script run by pvbload on the device: written as `fileName` in the device folder and given
// the result file, then `args`. The "name=value" lines it wrote; a host that fails fails the test.
std::map<std::string, std::string> RunScript(const TempDevice& dev, const std::string& fileName,
                                             std::string_view script,
                                             const std::vector<std::string>& args = {});

}  // namespace qvtest
