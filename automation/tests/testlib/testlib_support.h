// What the tests of the automation boundary share: where the built QVAutoTest library is, and
// running a built program to its end with its output kept.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/device.h"

extern char** environ;

namespace qvautotest {

// QV_LIB_DIR, else the lib folder beside the programs' folder.
inline std::filesystem::path LibraryPath() {
    const char* dir = std::getenv("QV_LIB_DIR");
    const std::filesystem::path lib =
        dir && *dir ? std::filesystem::path(dir) : qvtest::BinDir().parent_path() / "lib";
    return lib / "QVAutoTest.so";
}

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program of build/bin with these arguments, on the current device, until it ends; its
// standard output and error are kept in files under `scratch`.
inline Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
    const std::string path = (qvtest::BinDir() / program).string();
    const std::string outFile = (scratch / (program + ".out")).string();
    const std::string errFile = (scratch / (program + ".err")).string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    Outcome o;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return o;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = Slurp(outFile);
    o.err = Slurp(errFile);
    return o;
}

}  // namespace qvautotest
