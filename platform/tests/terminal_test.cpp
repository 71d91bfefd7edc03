// The terminal window for a text interface started from the desktop: which terminal program is
// taken, and how the device program is handed to it.
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
using qv::terminal::FindTerminal;

class TerminalTest : public ::testing::Test {
protected:
    // An executable (or, with `executable` false, a plain file) named `name` in folder `dir`.
    fs::path Program(const std::string& dir, const std::string& name, const std::string& body,
                     bool executable = true) {
        // Creates the folder if needed. Each file starts with a shell line, so an executable one
        // can really run.
        const fs::path folder = dev.Root() / dir;
        fs::create_directories(folder);
        const fs::path file = folder / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        ::chmod(file.c_str(), executable ? 0755 : 0644);
        return file;
    }
    // Gives the folder as text, so cases can build search paths and expected results from it.
    std::string Dir(const std::string& dir) const { return (dev.Root() / dir).string(); }
    qvtest::TempDevice dev;
};

TEST_F(TerminalTest, DebiansTerminalFirstThenTheVariableThenXterm) {
    Program("all", "x-terminal-emulator", "");
    Program("all", "kitty", "");
    Program("all", "xterm", "");
    Program("two", "kitty", "");
    Program("two", "xterm", "");
    Program("xterm", "xterm", "");
    Program("plain", "x-terminal-emulator", "", false);
    Program("plain", "xterm", "");
    const fs::path absolute = Program("elsewhere", "myterm", "");
    struct Case {
        const char* what;
        std::string path;
        std::string variable;
        std::optional<std::string> found;
    } cases[] = {
        {"all three", Dir("all"), "kitty", Dir("all") + "/x-terminal-emulator"},
        {"no Debian terminal: $TERMINAL", Dir("two"), "kitty", Dir("two") + "/kitty"},
        {"$TERMINAL as a path", Dir("xterm"), absolute.string(), absolute.string()},
        {"$TERMINAL missing: xterm", Dir("two"), "nothere", Dir("two") + "/xterm"},
        {"$TERMINAL unset: xterm", Dir("two"), "", Dir("two") + "/xterm"},
        {"a later folder of the search path", "/nonexistent:" + Dir("xterm"), "",
         Dir("xterm") + "/xterm"},
        {"a file that is not executable is passed over", Dir("plain"), "", Dir("plain") + "/xterm"},
        {"an empty entry is not the current folder", ":", "xterm", std::nullopt},
        {"none at all", Dir("none"), "", std::nullopt},
    };
    // The order of preference is x-terminal-emulator in the search path, then $TERMINAL by name or
    // as an absolute path, then xterm. A missing or empty variable skips the middle step, a
    // non-executable file is passed over, and an empty search-path entry does not stand for the
    // current folder.
    for (const Case& c : cases) EXPECT_EQ(FindTerminal(c.path, c.variable), c.found) << c.what;
}

TEST_F(TerminalTest, TheProgramRunsInTheTerminalOrTheReasonIsGiven) {
    const fs::path record = dev.Root() / "args.txt";
    // The script writes each argument it is given on its own line to args.txt, so the test can
    // read back exactly what the terminal was handed.
    Program("bin", "x-terminal-emulator", "printf '%s\\n' \"$@\" > '" + record.string() + "'");
    // The program must exist on the device, since a missing one makes StartInTerminal fail.
    dev.WriteFile("\\Program Files\\QV\\QVLoader.exe", "#!/bin/sh\n");
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The search path holds only the scripted terminal and TERMINAL is unset, so
    // x-terminal-emulator is the one taken.
    setenv("PATH", Dir("bin").c_str(), 1);
    unsetenv("TERMINAL");
    auto started = qv::terminal::StartInTerminal(u"\\Program Files\\QV\\QVLoader.exe");
    ASSERT_TRUE(started) << started.status().ToString();
    // The script must finish with status 0 within the wait.
    EXPECT_EQ(started.value()->Wait(10000), std::optional<int>(0));
    std::ifstream in(record);
    std::string e, program;
    std::getline(in, e);
    std::getline(in, program);
    EXPECT_EQ(e, "-e");
    // Both sides are made canonical, so the host path matches however it is spelled.
    EXPECT_EQ(fs::canonical(program), fs::canonical(dev.Host("\\Program Files\\QV\\QVLoader.exe")));

    // A program that is not there, and a host without a terminal, each say why.
    const auto missing = qv::terminal::StartInTerminal(u"\\Program Files\\QV\\Nothing.exe");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.status().ToString().find("Nothing.exe"), std::string::npos);
    setenv("PATH", Dir("none").c_str(), 1);
    const auto none = qv::terminal::StartInTerminal(u"\\Program Files\\QV\\QVLoader.exe");
    // PATH is restored before the assertions, so a failure here does not leave the process with
    // the test's search path.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(none);
    // The message names the three candidates in the order they are tried.
    EXPECT_NE(none.status().ToString().find("no terminal program found (x-terminal-emulator, "
                                            "$TERMINAL, xterm)"),
              std::string::npos)
        << none.status().ToString();
}

}  // namespace
