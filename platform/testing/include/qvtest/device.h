// Test helpers shared by every folder: a temporary device, the built programs, free ports and the
// headless journal.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvtest {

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
// Polls `condition` every 10 ms for at most `timeoutMs`; true when it held.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

// A program run to its end: exit status (128 + N when signal N ended it; -1 when it could not
// start) and what it wrote.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs a built program of BinDir() with these arguments on the current device until it ends; its
// standard output and error pass through files in `scratch`.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& scratch);

}  // namespace qvtest
