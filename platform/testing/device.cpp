/*
 * Sets up the test fixtures around a temporary device. TempDevice creates a device folder and a
 * separate home folder, and points QV_DEVICE, the headless UI, its journal and the XDG cache and
 * config variables at them. It restores QV_DEVICE and deletes both folders when destroyed. Device
 * paths map to host paths under Root()/fs through Host, which WriteFile, ReadFile and
 * InstallProgram share. Program spawns a built program with its output in numbered files of a
 * scratch folder, and RunProgram, RunScript and RegisterLibrary build on it. RunShell and
 * InstallSuite go through the shell with ShellQuote, and spawned programs inherit the variables
 * set here.
 */
#include "qvtest/device.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"

extern char** environ;

namespace qvtest {

namespace fs = std::filesystem;

namespace {

// Turns backslashes into slashes and drops leading slashes, so "\a\b" becomes "a/b". An absolute
// right side given to operator/ would replace Fs() instead of joining it.
std::string RelativeHostPath(std::string_view devicePath) {
    std::string rel(devicePath);
    for (auto& c : rel)
        if (c == '\\') c = '/';
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel;
}

// An unset variable and an empty one both fall back to the given path.
fs::path EnvPath(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

}  // namespace

TempDevice::TempDevice() {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "qvdev-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "fs");
    journal_ = root_ / "ui-journal.jsonl";
    // Any earlier value is kept, an empty one included, so the destructor can put it back.
    if (const char* old = std::getenv("QV_DEVICE")) {
        hadDevice_ = true;
        savedDevice_ = old;
    }
    setenv("QV_DEVICE", root_.c_str(), 1);
    setenv("QV_UI", "headless", 1);
    setenv("QV_UI_JOURNAL", journal_.c_str(), 1);
    // Answers left in the environment by the caller would otherwise reach every program run on
    // this device.
    unsetenv("QV_UI_ANSWERS");
    // What programs keep in the user's cache folder and the autostart entries the guard's
    // settings write stay out of the home, and beside the device: a test that takes the device
    // away must not see a service's late cache write bring its folder back.
    std::string homeTmpl = (fs::temp_directory_path() / "qvhome-XXXXXX").string();
    if (!mkdtemp(homeTmpl.data())) throw std::runtime_error("mkdtemp failed");
    home_ = homeTmpl;
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
}

// Only QV_DEVICE returns to its earlier value or is unset; the other variables the constructor set
// keep this device's values.
TempDevice::~TempDevice() {
    if (hadDevice_)
        setenv("QV_DEVICE", savedDevice_.c_str(), 1);
    else
        unsetenv("QV_DEVICE");
    // The error_code overloads keep a destructor from throwing, and the second folder is still
    // removed if the first fails.
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(home_, ec);
}

fs::path TempDevice::Host(std::string_view devicePath) const {
    return Fs() / RelativeHostPath(devicePath);
}

// Truncates any existing file; the stream check after the write throws when opening or writing
// failed.
void TempDevice::WriteFile(std::string_view devicePath, std::string_view bytes) const {
    const fs::path p = Host(devicePath);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened yields an empty string, because nothing is copied into the stream.
std::string TempDevice::ReadFile(std::string_view devicePath) const {
    std::ifstream in(Host(devicePath), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void TempDevice::InstallProgram(std::string_view hostName, std::string_view devicePath) const {
    fs::path source = BinDir() / hostName;
    // BinDir() is searched first, so a program built there wins over a test program of the same
    // name.
    if (!fs::exists(source)) source = TestProgramDir() / hostName;
    if (!fs::exists(source)) throw std::runtime_error("no built program " + std::string(hostName));
    const fs::path target = Host(devicePath);
    fs::create_directories(target.parent_path());
    // create_hard_link fails on an existing target, so any old file is removed first.
    fs::remove(target);
    // A real file of the device: a link to the build folder would lead out of it and could not be
    // run. A hard link where the file system allows, else a copy.
    std::error_code ec;
    // canonical resolves symbolic links so the hard link points at the real built file.
    fs::create_hard_link(fs::canonical(source), target, ec);
    if (ec) {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        // copy_file does not carry the execute bits, so the source's permissions are copied as
        // well.
        fs::permissions(target, fs::status(source).permissions());
    }
}

// A journal that does not exist yet gives an empty vector; a malformed line makes parse throw.
std::vector<nlohmann::json> TempDevice::JournalLines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(journal_);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

fs::path BinDir() {
    // The variable overrides the folder fixed at build time.
    return EnvPath("QV_BIN_DIR", QV_BUILT_BIN_DIR);
}

fs::path TestProgramDir() {
    // Test programs sit beside the test executables.
    std::error_code ec;
    // /proc/self/exe names the running test executable; when it cannot be read, the current folder
    // is used.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

fs::path SourceDir() {
    return EnvPath("QV_SOURCE_DIR", QV_BUILT_SOURCE_DIR);
}

// Listening uses a backlog of 5. Any failure yields a default Socket, which callers test with
// Valid().
qv::net::Socket BindLoopback(int port, bool listen) {
    qv::Result<qv::net::Socket> s =
        listen ? qv::net::Socket::ListenLoopback(port, 5) : qv::net::Socket::BindLoopback(port);
    return s ? std::move(s).value() : qv::net::Socket();
}

// WaitFor retries every 10 ms, so a server that starts listening late is still reached. On timeout
// the default Socket is returned.
qv::net::Socket ConnectLoopback(int port, int timeoutMs) {
    qv::net::Socket connected;
    WaitFor(
        [&] {
            qv::Result<qv::net::Socket> s = qv::net::Socket::ConnectLoopback(port);
            if (!s) return false;
            connected = std::move(s).value();
            return true;
        },
        timeoutMs);
    return connected;
}

int FreePort() {
    // The suite's command lines carry at most four digits of a port, so ports stay below 10000.
    static std::mt19937 random(static_cast<unsigned>(getpid()) ^
                               static_cast<unsigned>(time(nullptr)));
    std::uniform_int_distribution<int> pick(2000, 9999);
    // Up to 1000 draws in 2000–9999; each is kept only if a plain bind to it succeeds.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = pick(random);
        // 3333 is the suite's default port: a running suite and one test listen there.
        if (port == 3333 || !BindLoopback(port, false).Valid()) continue;
        return port;
    }
    throw std::runtime_error("no free port");
}

// Every listener on the port must be held by pid, so a second process listening there makes this
// false. No listener at all gives false as well.
bool ListensOn(int pid, int port) {
    const std::vector<qv::net::Listener> listeners = qv::net::LoopbackListeners(port);
    return !listeners.empty() &&
           std::all_of(listeners.begin(), listeners.end(), [&](const qv::net::Listener& l) {
               return qv::net::ProcessHoldsSocket(pid, l.inode);
           });
}

// Counts the entries of /proc/PID/fd. When pid is this process, the iterator's own descriptor is
// among them.
int OpenDescriptors(int pid) {
    std::error_code ec;
    fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return -1;
    int n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return -1;
        ++n;
    }
    return n;
}

// The condition runs before the deadline is checked, so even a timeout of 0 tests it once, and it
// is tested again after each 10 ms sleep.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Program::Program(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& scratch) {
    // Several runs may share a scratch folder: each gets files of its own.
    static std::atomic<int> count{0};
    const std::string stem = program + "-" + std::to_string(++count);
    out_ = scratch / (stem + ".out");
    err_ = scratch / (stem + ".err");
    const std::string path = (BinDir() / program).string();
    // posix_spawn does not write through argv; the strings outlive the call, and the list ends
    // with the required null.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // The path is used as given with no PATH search, and environ hands over the device variables.
    // On failure pid_ stays -1, so Status() returns -1.
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
    // A child not yet waited for is killed and then reaped, so no zombie outlives the object.
    if (pid_ > 0 && status_ < 0) {
        Signal(SIGKILL);
        Status();
    }
}

int Program::Status() {
    // The status is taken once and cached, because a second waitpid on a reaped child would fail.
    if (pid_ <= 0 || status_ >= 0) return status_;
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its code; death by signal N gives 128 + N, so SIGKILL (9) gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

void Program::Signal(int signal) const {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, signal);  // only the child this started
}

std::string ReadHostFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteHostFile(const fs::path& file, std::string_view bytes) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Wraps the word in single quotes, and each quote inside becomes '\'' (close, escaped quote,
// reopen), so it's gives 'it'\''s'.
std::string ShellQuote(std::string_view word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Program::Out() const {
    return ReadHostFile(out_);
}
std::string Program::Err() const {
    return ReadHostFile(err_);
}

Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const fs::path& scratch) {
    Program p(program, args, scratch);
    Outcome o;
    o.status = p.Status();
    o.out = p.Out();
    o.err = p.Err();
    return o;
}

Outcome RunShell(const std::string& command, const fs::path& scratch, std::string_view input) {
    const fs::path in = scratch / "shell.in", out = scratch / "shell.out",
                   err = scratch / "shell.err";
    WriteHostFile(in, input);
    // The parentheses make the redirections apply to the whole command, even when it holds ; or |.
    const std::string line = "(" + command + ") <" + ShellQuote(in.string()) + " >" +
                             ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
    const int raw = std::system(line.c_str());
    Outcome o;
    // Here a death by signal or a failed system() gives -1, not 128 + N as Program::Status does.
    o.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = ReadHostFile(out);
    o.err = ReadHostFile(err);
    return o;
}

Outcome InstallSuite(const TempDevice& dev) {
    // QV_DEVICE is set on the script's own command line; the script also gets the folder above
    // BinDir().
    return RunShell("QV_DEVICE=" + ShellQuote(dev.Root().string()) + " bash " +
                        ShellQuote((SourceDir() / "scripts" / "install-device.sh").string()) + " " +
                        ShellQuote(BinDir().parent_path().string()),
                    dev.Root());
}

Outcome RegisterLibrary(const TempDevice& dev, std::string_view library) {
    // The library is taken from the lib folder that sits beside BinDir().
    const fs::path lib = BinDir().parent_path() / "lib" / library;
    return RunProgram("qvregsvr", {lib.string()}, dev.Root());
}

std::vector<std::u16string> FoundNames(std::u16string_view pattern) {
    std::vector<std::u16string> names;
    qv::files::FindData d;
    auto finder = qv::files::Finder::First(pattern, d);
    if (!finder) return names;
    // First already filled d with the first match, so the loop records before it advances.
    do names.push_back(d.name);
    while (finder->Next(d));
    return names;
}

std::map<std::string, std::string> ReadKeyValues(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // The split is at the first '=', so "a=b=c" stores key "a" with value "b=c"; a repeated
        // key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

const char kScriptPrelude[] = R"(local out = assert(io.open(arg[1], "w"))
local function put(k, v) out:write(k, "=", tostring(v), "\n") end
)";

std::map<std::string, std::string> RunScript(const TempDevice& dev, const std::string& fileName,
                                             std::string_view script,
                                             const std::vector<std::string>& args) {
    const auto path = dev.Root() / fileName;
    // The temporary stream is flushed and closed at the end of this statement, before pvbload
    // reads the file.
    std::ofstream(path) << script;
    const auto result = dev.Root() / "result.txt";
    // pvbload receives the script path, then the result path (arg[1] in kScriptPrelude), then the
    // caller's arguments.
    std::vector<std::string> all{path.string(), result.string()};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome r = RunProgram("pvbload", all, dev.Root());
    // EXPECT_EQ does not stop the test, so the results are still read; a missing result file
    // yields an empty map.
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadKeyValues(result);
}

}  // namespace qvtest
