// The user-interface script used from the shell: every command run through pvbload on a device
// installed by the device installer, checked by its output, its exit status and the files it
// left. No command may leave a scanner service behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installation/names.h"
#include "platform/objects.h"
#include "qvtest/device.h"
#include "qvtest/http_server.h"

namespace {

namespace fs = std::filesystem;

// Runs each shell command of the device script through pvbload against a freshly installed
// temporary device, and checks the exit status, the expected pieces of standard output and error,
// and the files left behind. The fixture installs the suite and seeds an infected file and two
// clean ones before each test. Run prepends the script path and a per-test port to every command,
// then waits for any scanner service on that port to end, so every command is also checked for
// leaving no scanner running. The proc-scanning helpers find processes by their command lines.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kInstall = "\\Program Files\\Quorvantis Mobile Antivirus";
const std::string kInfected = "\\My Documents\\Sub\\e.com";

// A program of the suite running from this device (its path is unique to the test).
bool IsRunning(const std::string& hostProgram) {
    // Each /proc entry's cmdline holds that process's arguments separated by NUL bytes, so a
    // prefix match compares against the program path in the first argument.
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.starts_with(hostProgram)) return true;
    }
    return false;
}

bool HasScannerOn(int port) {
    // A substring match, so "-port=N" also matches the "--port=N" argument that Run passes to the
    // script.
    const std::string mark = "-port=" + std::to_string(port);
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A scanner counts only if both its program name and this test's port appear in the same
        // command line, so services started by other tests are ignored.
        if (line.find("QVFileScanner") != std::string::npos && line.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT_EQ stops SetUp on a failed install, so no test runs against a half-installed
        // device.
        const qvtest::Outcome r = qvtest::InstallSuite(dev);
        ASSERT_EQ(r.status, 0) << r.err;
        // The infected file sits in a subfolder, so a scan of "\My Documents" counts it and a.txt
        // (2 files), while "\Clean" holds exactly one clean file.
        dev.WriteFile(kInfected, kEicar);
        dev.WriteFile("\\My Documents\\a.txt", "hello world");
        dev.WriteFile("\\Clean\\x.txt", "nothing here");
    }

    qvtest::Outcome Run(std::vector<std::string> args) {
        // The two inserts at the front run in reverse, giving [script path, --port=N, command
        // args...].
        args.insert(args.begin(), "--port=" + std::to_string(port));
        args.insert(args.begin(), kInstall + "\\QuorvantisMobile.vb");
        // The script runs on the host with the device root passed to RunProgram, and its output
        // and status are returned to the caller after the service check.
        qvtest::Outcome r = qvtest::RunProgram("pvbload", args, dev.Root());
        // The service ends on its event soon after the script has signalled it.
        EXPECT_TRUE(qvtest::WaitFor([&] { return !HasScannerOn(port); }, 5000))
            << "a scanner service was left running";
        return r;
    }

    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    qvtest::TempDevice dev;
    // Run passes this port to the script and HasScannerOn looks for the scanner by it, so each
    // test watches only its own service.
    int port = qvtest::FreePort();
};

TEST_F(ShellCommands, ScanQuarantineRestoreDeleteAndTheirStatuses) {
    // Expected report line for the seeded infected file, reused by several steps below.
    const std::string found = kInfected + ": EICAR-Test-File FOUND\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;  // each part must be in the output
        // Expected substring of the error output.
        std::string err;
    } steps[] = {
        {{"scan", "\\Clean"}, 0, {"Scanned files: 1\n", "Infected files: 0\n"}, ""},
        {{"scan", "/My Documents/"}, 1, {found, "Scanned files: 2\n", "Infected files: 1\n"}, ""},
        {{"scan", "\\Nowhere"}, 2, {}, "no such file or folder: \\Nowhere"},
        {{"scan"}, 2, {}, "which folder?"},
        {{"scan", "\\My Documents", "--shred"}, 2, {}, "unknown option --shred"},
        {{"quarantine", "list"}, 0, {"The quarantine is empty."}, ""},
        {{"scan", "\\My Documents", "--quarantine"}, 1, {found, kInfected + ": Quarantined"}, ""},
        {{"quarantine", "list"}, 0, {"   1  ", "EICAR-Test-File", kInfected}, ""},
        {{"scan", "\\My Documents"}, 0, {"Infected files: 0\n"}, ""},
        {{"quarantine", "restore", "1"}, 0, {"Restored " + kInfected}, ""},
        {{"quarantine", "restore", "1"}, 2, {}, "no quarantined file has the ID 1"},
        {{"quarantine", "restore"}, 2, {}, "which quarantine ID?"},
        {{"scan", "\\My Documents", "--quarantine"}, 1, {kInfected + ": Quarantined"}, ""},
        // An emptied quarantine numbers from 1 again.
        {{"quarantine", "delete", "2"}, 2, {}, "no quarantined file has the ID 2"},
        {{"quarantine", "delete", "1"}, 0, {"Deleted " + kInfected}, ""},
        {{"quarantine"}, 0, {"The quarantine is empty."}, ""},
        {{"quarantine", "empty"}, 2, {}, "quarantine list|restore ID|delete ID"},
    };
    // Steps run in order and share device state: the quarantine ID 1 is restored, a second restore
    // of 1 fails, and after quarantining again the emptied store hands out ID 1 again, so deleting
    // ID 2 fails and deleting ID 1 works.
    for (const auto& s : steps) {
        const qvtest::Outcome r = Run(s.args);
        // Failure label built from the first two arguments, such as "scan \Clean", or just the
        // command when it has one argument.
        const std::string what =
            s.args.empty() ? "" : s.args[0] + " " + (s.args.size() > 1 ? s.args[1] : "");
        // Statuses in the table follow one pattern: 0 for a clean run, 1 when an infected file was
        // found, 2 for a usage error or a missing path.
        EXPECT_EQ(r.status, s.status) << what << "\n" << r.out << r.err;
        for (const auto& part : s.out)
            EXPECT_TRUE(Has(r.out, part)) << what << ": " << part << "\n" << r.out;
        EXPECT_TRUE(Has(r.err, s.err)) << what << "\n" << r.err;
    }
    // The file was restored once, then quarantined again and deleted with its record.
    EXPECT_FALSE(fs::exists(dev.Host(kInfected)));
    // The quarantine folder must hold nothing once the last record was deleted, not just the list
    // report it empty.
    EXPECT_TRUE(fs::is_empty(dev.Host(kInstall + "\\_quarantine_")));

    // The file was deleted with its quarantine record, so it is rewritten before testing the
    // --delete option.
    dev.WriteFile(kInfected, kEicar);
    // Status stays 1 because an infection was found, even though the file was then removed.
    const qvtest::Outcome r = Run({"scan", "\\My Documents", "--delete"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.out, kInfected + ": Deleted")) << r.out;
    EXPECT_FALSE(fs::exists(dev.Host(kInfected)));
    // Only the infected file is removed; the clean file beside it survives.
    EXPECT_TRUE(fs::exists(dev.Host("\\My Documents\\a.txt")));
}

TEST_F(ShellCommands, SearchFindsTheFilesThatHoldTheText) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> in, notIn;
    } cases[] = {
        {{"search", "\\My Documents", "HELLO"}, {"\\My Documents\\a.txt: 1 matches"}, {}},
        {{"search", "\\My Documents", "HELLO", "--case"}, {"; 0 hold"}, {"a.txt"}},
        {{"search", "\\My Documents", "68 65 6C 6C 6F", "--hex"},
         {"\\My Documents\\a.txt: 1 matches"},
         {"e.com"}},
        {{"search", "\\Clean", "nothing"}, {"\\Clean\\x.txt: 1 matches"}, {"a.txt"}},
    };
    for (const auto& c : cases) {
        const qvtest::Outcome r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& part : c.in) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
        for (const auto& part : c.notIn) EXPECT_FALSE(Has(r.out, part)) << part << "\n" << r.out;
    }
}

TEST_F(ShellCommands, InspectionGuardViewerHelpAndMistakes) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "Usage: pvbload QuorvantisMobile.vb", ""},
        {{}, 1, "FOUND", ""},  // not a terminal: no menus, a scan of the whole device
        {{"bogus"}, 2, "", "unknown command bogus"},
        {{"sysinfo"}, 0, "Memory:", ""},
        {{"processes", "--threads", "--modules"}, 0, "pvbload", ""},
        {{"processes", "--all"}, 2, "", "unknown option --all"},
        {{"kill", "999999"}, 2, "", "no process has the ID 999999"},
        {{"kill"}, 2, "", "which process?"},
        {{"regviewer"}, 0, "Registry viewer:", ""},
        {{"guard", "close"}, 0, "SentryWatch is not running.", ""},
        {{"guard", "status"}, 0, "SentryWatch is not running.", ""},
        {{"guard"}, 2, "", "guard start|close|status"},
    };
    for (const auto& c : cases) {
        const qvtest::Outcome r = Run(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.out, c.out)) << what << "\n" << r.out;
        EXPECT_TRUE(Has(r.err, c.err)) << what << "\n" << r.err;
    }
    // Sysinfo is run again to check every report row, since the table checks one substring per
    // command.
    const std::string sysinfo = Run({"sysinfo"}).out;
    for (const char* row : {"Storage:", "Battery:", "Processor:", "System:", "Screen:"})
        EXPECT_TRUE(Has(sysinfo, row)) << sysinfo;
}

TEST_F(ShellCommands, GuardStartsAndCloses) {
    // Host path of the guard program, used both to find its process and to remove it at the end.
    const std::string guard = dev.Host(kInstall + "\\QVGuard.exe").string();
    const qvtest::Outcome started = Run({"guard", "start"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_TRUE(Has(started.out,
                    "SentryWatch started; its messages: " + (dev.Root() / "suite.log").string()))
        << started.out;
    // The guard's process appears by its full host path, which lies under this test's device root.
    EXPECT_TRUE(qvtest::WaitFor([&] { return IsRunning(guard); }, 10000));
    // A close request finds the guard only once it has announced itself.
    EXPECT_TRUE(qvtest::WaitFor(
        [] {
            for (const auto& o : qvtest::ValueOf(qv::objects::List()))
                if (o.name == qv::names::kGuardStartedEvent) return true;
            return false;
        },
        20000));
    // Status and a second start are checked only after the started event exists, so both see the
    // running guard.
    EXPECT_TRUE(Has(Run({"guard", "status"}).out, "SentryWatch is running")) << "status";
    EXPECT_TRUE(Has(Run({"guard", "start"}).out, "SentryWatch is already running.")) << "again";
    const qvtest::Outcome closed = Run({"guard", "close"});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_TRUE(Has(closed.out, "SentryWatch was asked to close.")) << closed.out;
    EXPECT_TRUE(qvtest::WaitFor([&] { return !IsRunning(guard); }, 20000));
    // Close is retried until it reports the guard gone, since the guard's process can end before
    // the script stops finding it.
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            return Has(Run({"guard", "close"}).out, "SentryWatch is not running.");
        },
        10000));

    // With the guard program removed, start must fail with status 2 and say why rather than report
    // success.
    fs::remove(guard);
    const qvtest::Outcome missing = Run({"guard", "start"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(Has(missing.err, "the guard is not installed")) << missing.err;
}

TEST_F(ShellCommands, KillEndsTheProcessGivenByItsId) {
    // The shell backgrounds sleep and prints its PID; the shell then exits, so the sleep is not
    // this test's child.
    FILE* p = popen("sleep 60 & echo $!", "r");
    ASSERT_NE(p, nullptr);
    int pid = 0;
    ASSERT_EQ(fscanf(p, "%d", &pid), 1);
    pclose(p);
    const qvtest::Outcome r = Run({"kill", std::to_string(pid), "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Ended sleep")) << r.out;
    // Sending signal 0 only tests whether the PID still exists; the wait succeeds once the process
    // is gone.
    EXPECT_TRUE(qvtest::WaitFor([&] { return kill(pid, 0) != 0; }, 5000));
    // Cleanup in case the kill failed, so a sleep is not left running for a minute.
    kill(pid, SIGKILL);
}

TEST_F(ShellCommands, UpdateDownloadsOrSaysWhyNot) {
    qvtest::HttpServer server;
    const std::string key = "HKCU\\Software\\Quorvantis Corp.\\Mobile Antivirus\\Updates";
    // The script reads the update server address from this key on the device, so it is pointed at
    // the local test server.
    ASSERT_EQ(qvtest::RunProgram("qvreg", {"set", key, "ServerAddress", "sz", server.Address()},
                                 dev.Root())
                  .status,
              0);
    // Nothing is served yet, so the update fails with status 2.
    const qvtest::Outcome none = Run({"update"});
    EXPECT_EQ(none.status, 2) << none.out << none.err;

    // The info file names the update ID and the program to fetch; the program is 5000 bytes.
    server.Serve("/downloads/av/updv27/qvmupdi.dat", "ID=QVUPD-2.7-0005\r\nEXEC=upd27.exe\r\n");
    server.Serve("/downloads/av/updv27/upd27.exe", std::string(5000, 'u'));
    const qvtest::Outcome got = Run({"update"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(Has(got.out, "Update: update downloaded.")) << got.out;
    // 5000 bytes divided by 1024 is about 4.8828, shown as "4.88 KB".
    EXPECT_TRUE(Has(got.out, "Downloaded: 4.88 KB into " + kInstall + "\\_updates_")) << got.out;
    EXPECT_EQ(dev.ReadFile(kInstall + "\\_updates_\\upd27.exe").size(), 5000u);

    // Once the update program has installed it, the same update is not fetched again.
    ASSERT_EQ(qvtest::RunProgram("qvreg", {"set", key, "LastUpdateID", "sz", "QVUPD-2.7-0005"},
                                 dev.Root())
                  .status,
              0);
    const qvtest::Outcome again = Run({"update"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Has(again.out, "already installed")) << again.out;
}

TEST_F(ShellCommands, AMissingScannerIsAnErrorAndLeavesNothingRunning) {
    // Without the scanner program the scan must fail with status 2, and Run still checks that no
    // service was left behind.
    fs::remove(dev.Host(kInstall + "\\QVFileScanner.exe"));
    const qvtest::Outcome r = Run({"scan", "\\My Documents"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, "cannot start the scanner service")) << r.err;
}

}  // namespace
