// Names are shown, never obeyed: what the shell scan and the menus print for a file whose name
// holds line breaks, terminal controls or separators is its escaped form (as `ls -b` shows it),
// byte for byte; a folder whose name ends in a line break is the one scanned; a single file given
// to scan is scanned.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kInstall = "\\Program Files\\Quorvantis Mobile Antivirus";

using qvtest::ShellQuote;
using qvtest::WriteHostFile;

class HostileNames : public ::testing::Test {
protected:
    void SetUp() override {
        const qvtest::Outcome r = qvtest::InstallSuite(dev);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static std::string Build() { return qvtest::BinDir().parent_path().string(); }

    int Shell(const std::string& command, const std::string& input = "") {
        qvtest::Outcome r = qvtest::RunShell(command, dev.Root(), input);
        out = std::move(r.out);
        err = std::move(r.err);
        return r.status;
    }

    // scripts/scan-folders.sh, what `run.sh scan PATH...` runs after its set-up.
    int ScanHost(const std::vector<fs::path>& paths) {
        std::string command =
            "QV_UI=headless timeout 120 bash " +
            ShellQuote((qvtest::SourceDir() / "scripts/scan-folders.sh").string()) + " " +
            ShellQuote(Build()) + " " + std::to_string(port);
        for (const fs::path& p : paths) command += " " + ShellQuote(p.string());
        return Shell(command);
    }

    int Interface(const std::string& args, const std::string& input = "") {
        return Shell("QV_UI=headless timeout 120 " + ShellQuote(Build() + "/bin/pvbload") + " " +
                         ShellQuote(kInstall + "\\QuorvantisMobile.vb") +
                         " --port=" + std::to_string(port) + " " + args,
                     input);
    }

    qvtest::TempDevice dev;
    int port = qvtest::FreePort();
    std::string out, err;
};

}  // namespace

TEST_F(HostileNames, TheShellScanPrintsEveryNameEscaped) {
    const fs::path root = dev.Root() / "host";
    const struct {
        std::string folder, name;  // host names
        std::string shown;         // the FOUND line's path after the root, as printed
    } cases[] = {
        {"x\n/etc", "passwd: EICAR-Test-File FOUND\nzz",
         "x\\n/etc/passwd: EICAR-Test-File FOUND\\nzz"},
        {"erase", "a\r\x1b[2K.com", "erase/a\\r\\e[2K.com"},
        {"title", "t\x1b]0;PWNED\a.com", "title/t\\e]0;PWNED\\a.com"},
        {"slash", "evil\\x.com", "slash/evil\\\\x.com"},
        {"tab", "a\tb\x7f.com", "tab/a\\tb\\177.com"},
    };
    for (const auto& c : cases) WriteHostFile(root / c.folder / c.name, kEicar);
    EXPECT_EQ(ScanHost({root}), 1) << err;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const auto& c : cases) {
        const std::string want = root.string() + "/" + c.shown + ": EICAR-Test-File FOUND";
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << out;
    }
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("/etc/passwd")) << line;
        for (char ch : line) EXPECT_FALSE(ch == '\r' || ch == '\x1b' || ch == '\a') << line;
    }
    EXPECT_TRUE(lines.back().starts_with("Scanned: ")) << out;
}

TEST_F(HostileNames, AFolderEndingInALineBreakAndASingleFileAreWhatIsScanned) {
    const fs::path target = dev.Root() / "target", sibling = dev.Root() / "target\n";
    WriteHostFile(target / "e.com", kEicar);
    WriteHostFile(sibling / "clean.txt", "nothing");
    EXPECT_EQ(ScanHost({sibling}), 0) << out << err;
    EXPECT_EQ(out, "Scanned: 1 files in 1 folders, 0 infected.\n");

    EXPECT_EQ(ScanHost({target / "e.com"}), 1) << out << err;
    EXPECT_EQ(out, (target / "e.com").string() +
                       ": EICAR-Test-File FOUND\nScanned: 1 files in 1 folders, 1 infected.\n");

    dev.WriteFile("\\My Documents\\e1.com", kEicar);
    dev.WriteFile("\\My Documents\\e2.txt", "clean");
    EXPECT_EQ(Interface("scan '\\My Documents\\e1.com'"), 1) << out << err;
    EXPECT_NE(out.find("\\My Documents\\e1.com: EICAR-Test-File FOUND\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Scanned files: 1\n"), std::string::npos) << out;
}

// The menu's progress line and lists show a clean file's hostile name escaped too.
TEST_F(HostileNames, TheMenuShowsNamesEscaped) {
    WriteHostFile(dev.Fs() / "Holiday" / "holiday\x1b]0;PWNED\a\x1b[2J.bin", "a clean picture");
    ASSERT_EQ(Interface("menu", "1\n\\Holiday\n\n0\n"), 0) << out << err;
    EXPECT_NE(out.find("holiday\\e]0;PWNED\\a\\e[2J.bin"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b]0;PWNED"), std::string::npos) << out;
}

// What a person types is checked: a wrong number asks again, only 0 or the end of input leaves.
TEST_F(HostileNames, TheMenuAsksAgainOnAWrongAnswer) {
    ASSERT_EQ(Interface("menu", "\nbogus\n42\n0\n"), 0) << out << err;
    size_t asked = 0;
    for (size_t at = 0;
         (at = out.find("Please type a number from 0 to 9.", at)) != std::string::npos; ++at)
        ++asked;
    EXPECT_EQ(asked, 3u) << out;
}

// What cannot be read is said, counted and makes the status 2, never "clean". Run as a user the
// permissions bind: root gives up the capabilities that override them.
TEST_F(HostileNames, WhatCannotBeReadIsReportedNotTakenForClean) {
    std::string as;
    if (::geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
        as = "setpriv --bounding-set=-dac_override,-dac_read_search ";
    }
    const fs::path root = dev.Root() / "perm";
    WriteHostFile(root / "ok.txt", "clean");
    WriteHostFile(root / "locked.com", kEicar);
    WriteHostFile(root / "noread" / "e.com", kEicar);
    WriteHostFile(root / "noexec" / "e.com", kEicar);
    fs::permissions(root / "locked.com", fs::perms::none);
    fs::permissions(root / "noread", fs::perms::owner_write | fs::perms::owner_exec);
    fs::permissions(root / "noexec", fs::perms::owner_read | fs::perms::owner_write);
    const std::string command =
        as + "bash " + ShellQuote((qvtest::SourceDir() / "scripts/scan-folders.sh").string()) +
        " " + ShellQuote(Build()) + " " + std::to_string(port) + " " + ShellQuote(root.string());
    const int status = Shell("QV_UI=headless timeout 120 " + command);
    fs::permissions(root / "noread", fs::perms::owner_all);
    fs::permissions(root / "noexec", fs::perms::owner_all);
    EXPECT_EQ(status, 2) << out << err;
    for (const std::string& line :
         {(root / "locked.com").string() + ": cannot be read (Permission denied)",
          (root / "noexec").string() + ": cannot be read (Permission denied)",
          (root / "noread").string() + ": cannot be read (Permission denied)"})
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find(", 0 infected, 3 not read.\n"), std::string::npos) << out;
}

// What a person types is taken only in the forms the help gives; anything else gets its usage or
// a clear error and status 2, and nothing is done. The first process is never ended.
TEST_F(HostileNames, InputIsTakenOnlyInItsDocumentedForms) {
    dev.WriteFile("\\Clean\\x.txt", "hi");
    const std::string runSh = "QV_PORT=" + std::to_string(port) + " bash " +
                              ShellQuote((qvtest::SourceDir() / "scripts/run.sh").string()) + " ";
    const struct {
        std::string command;  // the interface's arguments, or a whole shell line
        bool shell;
        int status;
        std::string says;  // on standard output for 0, else on standard error
    } cases[] = {
        {"kill 1e0", false, 2, "not a process ID: 1e0"},
        {"switch 0x1", false, 2, "not a process ID: 0x1"},
        {"kill 7FFFFFFF", false, 2, "no process has the ID 7FFFFFFF"},  // the list's form: hex
        {"kill 1 --yes", false, 2, "cannot end"},
        {"search '\\Clean' ZZ --hex", false, 2, "not a run of hexadecimal byte pairs: ZZ"},
        {"search '\\Clean' 4 --hex", false, 2, "not a run of hexadecimal byte pairs: 4"},
        {"search '\\Clean' 0x41 --hex", false, 2, "not a run of hexadecimal byte pairs: 0x41"},
        {"search '\\Clean' 6869 --hex", false, 0, "1 hold \"68 69\""},
        {runSh + "--help", true, 0, "Usage: scripts/run.sh"},
        {runSh + "frob", true, 2, "unknown command: frob"},
        {runSh + "scan " + ShellQuote((dev.Root() / "missing").string()), true, 2,
         "no such file or folder"},
        {"QV_PORT=12x bash " + ShellQuote((qvtest::SourceDir() / "scripts/run.sh").string()) +
             " scan /",
         true, 2, "QV_PORT must be a number"},
    };
    for (const auto& c : cases) {
        const int status = c.shell ? Shell(c.command) : Interface(c.command);
        EXPECT_EQ(status, c.status) << c.command << "\n" << out << err;
        EXPECT_NE((c.status == 0 ? out : err).find(c.says), std::string::npos) << c.command << "\n"
                                                                               << out << err;
    }
}
