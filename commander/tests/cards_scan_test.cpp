// Host folders scanned as storage cards by scripts/scan-folders.sh (what `run.sh scan` runs after
// its set-up), on an installed temporary device.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

using qvtest::ShellQuote;
using qvtest::WriteHostFile;

// Every entry beneath a folder with its size and time, to see that nothing changed.
std::map<std::string, std::string> Listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[e.path().string()] = std::to_string(st.st_size) + "@" +
                                 std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

class CardsScan : public ::testing::Test {
protected:
    void SetUp() override {
        last = qvtest::InstallSuite(dev);
        ASSERT_EQ(last.status, 0) << last.err;
        port = qvtest::FreePort();
        // The interface prepares its working folders once, as at a user's first start.
        Shell("QV_UI=headless " + ShellQuote(Build() + "/bin/pvbload") + " " +
              ShellQuote((qvtest::SourceDir() / "ui" / "QuorvantisMobile.vb").string()) +
              " quarantine list");
        ASSERT_EQ(last.status, 0) << last.err;
        outside = dev.Root() / "outside";
        WriteHostFile(outside / "virus.com", kEicar);
    }

    static std::string Build() { return qvtest::BinDir().parent_path().string(); }

    // A tree with a virus in a sub-folder, one under a name that is not UTF-8, a link to a virus
    // outside the tree and a named pipe.
    void MakeTree(const fs::path& root) {
        WriteHostFile(root / "clean.txt", "nothing here");
        WriteHostFile(root / "sub" / "deeper" / "eicar.com", kEicar);
        WriteHostFile(root / "sub" / "notes.txt", "notes");
        WriteHostFile(root / "caf\xE9.com", kEicar);
        fs::create_symlink(outside / "virus.com", root / "sub" / "link.com");
        ASSERT_EQ(::mkfifo((root / "sub" / "pipe").c_str(), 0644), 0);
    }

    void Shell(const std::string& command) { last = qvtest::RunShell(command, dev.Root()); }
    // The interface's shell command on this test's port.
    void Interface(const std::string& args) {
        Shell("QV_UI=headless timeout 120 " + ShellQuote(Build() + "/bin/pvbload") + " " +
              ShellQuote((qvtest::SourceDir() / "ui" / "QuorvantisMobile.vb").string()) +
              " --port=" + std::to_string(port) + " " + args);
    }
    std::string Cards() {
        Shell(ShellQuote(Build() + "/bin/qvcard") + " list");
        return last.out;
    }

    qvtest::Outcome ScanFolders(const std::vector<fs::path>& dirs) {
        std::string command =
            "QV_UI=headless timeout 120 bash " +
            ShellQuote((qvtest::SourceDir() / "scripts" / "scan-folders.sh").string()) + " " +
            ShellQuote(Build()) + " " + std::to_string(port);
        for (const fs::path& d : dirs) command += " " + ShellQuote(d.string());
        Shell(command);
        return last;
    }

    // No scanner service is left: its port can be taken again.
    bool ServiceGone() { return qvtest::BindLoopback(port, false).Valid(); }

    qvtest::TempDevice dev;
    qvtest::Outcome last;
    int port = 0;
    fs::path outside;
};

}  // namespace

TEST_F(CardsScan, InfectedFolderNamesEachHostFileAndCountsAsTheSameTreeUnderFs) {
    const fs::path host = dev.Root() / "downloads";
    MakeTree(host);
    const auto before = Listing(dev.Fs());
    const qvtest::Outcome r = ScanFolders({host});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string virus =
        r.out.substr(r.out.find(": ") + 2, r.out.find(" FOUND") - r.out.find(": ") - 2);
    EXPECT_FALSE(virus.empty()) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The link that leads out of the device and the pipe are named as not read, never as clean.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[2], (host / "sub" / "link.com").string() +
                            ": cannot be read (a link that leads out of the device)");
    EXPECT_TRUE(lines[3].starts_with((host / "sub" / "pipe").string() + ": cannot be read ("))
        << r.out;
    // Byte order of the names: "caf\xE9.com" before "sub"; the byte that is not UTF-8 is shown in
    // octal, as ls -b shows it.
    EXPECT_EQ(lines[0], (host / "caf\\351.com").string() + ": " + virus + " FOUND");
    EXPECT_EQ(lines[1], (host / "sub" / "deeper" / "eicar.com").string() + ": " + virus + " FOUND");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[4], m,
        std::regex(R"(Scanned: (\d+) files in (\d+) folders, 2 infected, 2 not read\.)")))
        << lines[4];
    EXPECT_EQ(Listing(dev.Fs()), before);
    EXPECT_TRUE(ServiceGone());
    EXPECT_EQ(Cards(), "");

    // The same tree under fs/, scanned by the interface's own one-shot scan.
    MakeTree(dev.Fs() / "copy");
    Interface("scan '\\copy'");
    ASSERT_EQ(last.status, 1) << last.err;
    for (const std::string& line :
         {"Scanned directories: " + m[2].str(), "Scanned files: " + m[1].str(),
          std::string("Infected files: 2")})
        EXPECT_NE(last.out.find(line + "\n"), std::string::npos)
            << last.out << "\ncard: " << lines[2];
}

TEST_F(CardsScan, CleanFoldersAndAMissingOne) {
    const fs::path a = dev.Root() / "a", b = dev.Root() / "b";
    WriteHostFile(a / "one.txt", "1");
    WriteHostFile(b / "x" / "two.txt", "2");
    const auto before = Listing(dev.Fs());
    qvtest::Outcome r = ScanFolders({a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Scanned: 2 files in 3 folders, 0 infected.\n");
    EXPECT_EQ(Listing(dev.Fs()), before);
    EXPECT_TRUE(ServiceGone());

    r = ScanFolders({a, dev.Root() / "missing"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no such file or folder: " + (dev.Root() / "missing").string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Cards(), "");
}

// Names with a backslash are scanned through the service, on a card and under fs/.
TEST_F(CardsScan, NamesWithABackslashAreScanned) {
    const fs::path host = dev.Root() / "odd";
    for (const fs::path& root : {host, dev.Fs() / "odd"}) {
        WriteHostFile(root / "evil\\x.com", kEicar);
        WriteHostFile(root / "hidden\\tree" / "a.com", kEicar);
        WriteHostFile(root / "clean\\name.txt", "clean");
    }
    const qvtest::Outcome r = ScanFolders({host});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("Scanned: 3 files in 2 folders, 2 infected."), std::string::npos) << r.out;
    Interface("scan '\\odd'");
    EXPECT_EQ(last.status, 1) << last.err;
    EXPECT_NE(last.out.find("Scanned files: 3\n"), std::string::npos) << last.out;
    EXPECT_NE(last.out.find("Infected files: 2\n"), std::string::npos) << last.out;
}
