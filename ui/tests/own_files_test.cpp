// The interface acts only on its own device's scanner service and only on the device's files as
// the platform resolves them: another program on the port, a service that dies, names that look
// like paths, a card hidden by a folder of the same name and a quarantine that leads off the
// device never make it act on the wrong file or call a scan clean.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installation/service_contract.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kInstall = "\\Program Files\\Quorvantis Mobile Antivirus";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void Write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The pid of this device's scanner service on the port, 0 while there is none.
int ServicePid(const fs::path& deviceRoot, int port) {
    const std::string mark = "-port=" + std::to_string(port);
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.starts_with((deviceRoot / "fs").string()) &&
            line.find("QVFileScanner") != std::string::npos && Has(line, mark))
            return std::atoi(e.path().filename().c_str());
    }
    return 0;
}

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override { Install(dev); }

    static void Install(const qvtest::TempDevice& d) {
        const qvtest::Outcome r = qvtest::InstallSuite(d);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    qvtest::Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), "--port=" + std::to_string(port));
        args.insert(args.begin(), kInstall + "\\QuorvantisMobile.vb");
        return qvtest::RunProgram("pvbload", args, dev.Root());
    }

    // A storage card: a host folder seen as \NAME.
    void Card(const std::string& name, const fs::path& host) {
        fs::create_directories(host);
        const qvtest::Outcome r =
            qvtest::RunProgram("qvcard", {"insert", name, host.string()}, dev.Root());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    qvtest::TempDevice dev;
    int port = qvtest::FreePort();
};

}  // namespace

// Whoever else holds the port, the scan ends at once with status 2 and says why; it never
// reports "clean" and never acts on what a stranger says is infected.
TEST_F(OwnFiles, APortHeldByAnotherProgramIsAnErrorNotACleanScan) {
    dev.WriteFile("\\My Documents\\e.com", kEicar);
    dev.WriteFile("\\My Documents\\keep.txt", "the user's own file");
    std::unique_ptr<qvtest::TempDevice> other;
    qv::net::Socket held;
    const struct {
        const char* what;
        std::function<int()> hold;  // holds the port; returns a pid to end afterwards, or 0
    } cases[] = {
        {"a listener of this process",
         [&] {
             held = qvtest::BindLoopback(port, true);
             return 0;
         }},
        {"a web server",
         [&] {
             const pid_t child = ::fork();
             if (child == 0) {
                 const std::string p = std::to_string(port);
                 ::execl("/usr/bin/python3", "python3", "-m", "http.server", p.c_str(), "--bind",
                         "127.0.0.1", nullptr);
                 ::_exit(127);
             }
             EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ListensOn(child, port); }, 10000));
             return static_cast<int>(child);
         }},
        {"another device's service",
         [&] {
             other = std::make_unique<qvtest::TempDevice>();  // QV_DEVICE is the other's now
             Install(*other);
             other->WriteFile("\\My Documents\\e.com", "not a virus on the other device");
             auto started = qv::process::StartHost(
                 (other->Host(kInstall) / "QVFileScanner.exe").string(),
                 qv::scanner::BuildCommandLine(port, qv::text::Utf8ToUtf16(kInstall),
                                               qv::text::Utf8ToUtf16(kInstall + "\\_quarantine_")));
             const int pid = started ? (*started)->Pid() : 0;
             ::setenv("QV_DEVICE", dev.Root().c_str(), 1);
             EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ListensOn(pid, port); }, 10000));
             return pid;
         }},
    };
    for (const auto& c : cases) {
        const int pid = c.hold();
        for (const char* action : {"--delete", "--quarantine"}) {
            const qvtest::Outcome r = Run({"scan", "\\My Documents", action});
            EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out << r.err;
            EXPECT_TRUE(Has(r.err, "is held by another program")) << c.what << "\n" << r.err;
            EXPECT_FALSE(Has(r.out, "Infected files: 0")) << c.what << "\n" << r.out;
            EXPECT_TRUE(fs::exists(dev.Host("\\My Documents\\e.com"))) << c.what;
            EXPECT_TRUE(fs::exists(dev.Host("\\My Documents\\keep.txt"))) << c.what;
        }
        if (pid > 0) ::kill(pid, SIGKILL);
        if (pid > 0) ::waitpid(pid, nullptr, WNOHANG);
        held.Close();
        port = qvtest::FreePort();
    }
    ASSERT_TRUE(other);
    EXPECT_TRUE(fs::exists(other->Host("\\My Documents\\e.com")));
}

// A program of another user on the port: run as uid 65534 where the test runs as root.
TEST_F(OwnFiles, AnotherUsersListenerIsNeverTakenForTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as uid 65534";
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
    dev.WriteFile("\\My Documents\\e.com", kEicar);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string code =
            "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,"
            "socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1'," +
            std::to_string(port) + "))\ns.listen(5)\ntime.sleep(60)\n";
        ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "/usr/bin/python3", "-c", code.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return !qvtest::BindLoopback(port, false).Valid(); }, 10000));
    const qvtest::Outcome r = Run({"scan", "\\My Documents", "--delete"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "held by another program (user 65534)")) << r.err;
    EXPECT_TRUE(fs::exists(dev.Host("\\My Documents\\e.com")));
}

// A service that dies or stops answering in the middle of a scan ends the command with status 2
// instead of leaving it waiting for ever.
TEST_F(OwnFiles, AServiceLostInTheMiddleOfAScanEndsTheCommand) {
    // Slow enough to be caught in the middle: the handheld's pacing (a pause every 32 KB read).
    ASSERT_EQ(std::system(("'" + (qvtest::BinDir() / "qvreg").string() +
                           "' set 'HKLM\\System\\Platform' Pacing dword 1")
                              .c_str()),
              0);
    for (int i = 0; i < 40; ++i)
        dev.WriteFile("\\Big\\f" + std::to_string(i) + ".txt", std::string(1 << 20, 'a'));
    const struct {
        const char* what;
        int signal;
        std::string err;
    } cases[] = {
        // Killed before or after the client connected: either way the service is said to be gone.
        {"killed", SIGKILL, "scanner service"},
        {"stopped", SIGSTOP, "did not answer"},
    };
    for (const auto& c : cases) {
        std::thread killer([&] {
            int pid = 0;
            qvtest::WaitFor([&] { return (pid = ServicePid(dev.Root(), port)) > 0; }, 20000);
            qv::time::Sleep(500);
            if (pid > 0) ::kill(pid, c.signal);
            if (c.signal == SIGSTOP) {
                qv::time::Sleep(13000);
                ::kill(pid, SIGKILL);
                ::kill(pid, SIGCONT);
            }
        });
        const qvtest::Outcome r = Run({"scan", "\\Big"});
        killer.join();
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << c.what << "\n" << r.err;
        EXPECT_FALSE(Has(r.out, "SCAN SUMMARY")) << c.what << "\n" << r.out;
        port = qvtest::FreePort();
    }
}

// Names are names: a file whose name holds "..\" is reported and acted on as the device file it
// is, and nothing beside or outside the device is touched.
TEST_F(OwnFiles, NamesThatLookLikePathsNameTheirOwnFile) {
    const fs::path outside = dev.Root() / "outside" / "victim.txt";
    Write(outside, "a host file beside the device");
    Write(dev.Fs() / "outside" / "victim.txt", "a device file the name seems to point at");
    Write(dev.Fs() / "My Documents" / "..\\..\\..\\outside\\victim.txt", kEicar);
    const qvtest::Outcome r = Run({"scan", "\\My Documents", "--delete"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string shown = "\\My Documents\\..\\\\..\\\\..\\\\outside\\\\victim.txt";
    EXPECT_TRUE(Has(r.out, shown + ": EICAR-Test-File FOUND")) << r.out;
    EXPECT_TRUE(Has(r.out, shown + ": Deleted")) << r.out;
    EXPECT_FALSE(fs::exists(dev.Fs() / "My Documents" / "..\\..\\..\\outside\\victim.txt"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(dev.Fs() / "outside" / "victim.txt"));

    // On a card, a name that seems to lead to the device's own programs is the card's file.
    const fs::path host = dev.Root() / "card";
    Write(host / "..\\Windows\\pvbload.exe", kEicar);
    Card("Storage Card", host);
    const qvtest::Outcome c = Run({"scan", "\\Storage Card"});
    EXPECT_EQ(c.status, 1) << c.out << c.err;
    EXPECT_TRUE(Has(c.out, "\\Storage Card\\..\\\\Windows\\\\pvbload.exe: EICAR-Test-File FOUND"))
        << c.out;
}

// A card wins over a folder of fs/ with its name, for the scan and for every action on its files.
TEST_F(OwnFiles, AShadowedCardIsTheOneActedOn) {
    Write(dev.Fs() / "Storage Card" / "e.com", "the clean file the card hides");
    const fs::path host = dev.Root() / "card";
    Card("Storage Card", host);
    for (const char* action : {"--delete", "--quarantine"}) {
        Write(host / "e.com", kEicar);
        const qvtest::Outcome r = Run({"scan", "\\Storage Card", action});
        EXPECT_EQ(r.status, 1) << action << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "\\Storage Card\\e.com: EICAR-Test-File FOUND")) << r.out;
        EXPECT_FALSE(fs::exists(host / "e.com")) << action;
        EXPECT_TRUE(fs::exists(dev.Fs() / "Storage Card" / "e.com")) << action;
    }
    EXPECT_EQ(Run({"quarantine", "restore", "1"}).status, 0);
    EXPECT_TRUE(fs::exists(host / "e.com"));
}

// The quarantine never leaves the device, and "Quarantined" is said only once it is recorded.
TEST_F(OwnFiles, AQuarantineThatLeadsOffTheDeviceIsRefused) {
    const fs::path quarantine = dev.Host(kInstall + "\\_quarantine_");
    const fs::path database = dev.Host(kInstall + "\\QVQrtnDB.dat");
    const fs::path away = dev.Root() / "away";
    const struct {
        const char* what;
        std::function<void()> link;
    } cases[] = {
        {"linked folder",
         [&] {
             fs::create_directories(away);
             fs::remove_all(quarantine);
             fs::create_directory_symlink(away, quarantine);
         }},
        {"linked database",
         [&] {
             Write(away / "db.dat", "");
             fs::remove(database);
             fs::create_symlink(away / "db.dat", database);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run({"quarantine", "list"}).status, 0);  // the working folders are prepared
        c.link();
        dev.WriteFile("\\My Documents\\e.com", kEicar);
        const qvtest::Outcome r = Run({"scan", "\\My Documents", "--quarantine"});
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out << r.err;
        EXPECT_FALSE(Has(r.out, "Quarantined")) << c.what << "\n" << r.out;
        EXPECT_TRUE(fs::exists(dev.Host("\\My Documents\\e.com"))) << c.what;
        EXPECT_FALSE(fs::exists(away / "e.com")) << c.what;
        fs::remove(quarantine);
        fs::remove(database);
        fs::remove_all(away);
    }
}

// A folder longer than the scanner's field is refused before anything runs.
TEST_F(OwnFiles, ARootLongerThanItsFieldIsRefused) {
    const std::string root = "\\" + std::string(77, 'r');
    dev.WriteFile(root + "\\e.com", kEicar);
    const qvtest::Outcome r = Run({"scan", root});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "longer than the 63 characters")) << r.err;
    EXPECT_FALSE(Has(r.out, "Scanned files")) << r.out;
}

// Names longer than the entry's fields are acted on under their whole names, never cut ones.
TEST_F(OwnFiles, LongNamesAreActedOnWhole) {
    const std::string stem(127, 'L');
    const std::string folder = "\\My Documents\\" + std::string(130, 'd');
    const struct {
        std::string infected, clean;
    } cases[] = {
        {"\\My Documents\\" + stem + ".exe", "\\My Documents\\" + stem},
        {folder + "\\e.com", folder.substr(0, 127) + "\\e.com"},
    };
    for (const auto& c : cases) {
        dev.WriteFile(c.infected, kEicar);
        dev.WriteFile(c.clean, "a clean file whose name starts alike");
        const qvtest::Outcome r = Run({"scan", "\\My Documents", "--delete"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, c.infected + ": Deleted")) << r.out;
        EXPECT_FALSE(fs::exists(dev.Host(c.infected))) << c.infected;
        EXPECT_TRUE(fs::exists(dev.Host(c.clean))) << c.clean;
    }
}

// More infected files than the service's list holds: every one is listed and quarantined.
TEST_F(OwnFiles, AListLongerThanTheServiceKeepsIsReadToTheEnd) {
    constexpr int kFiles = 1100;
    for (int i = 0; i < kFiles; ++i)
        Write(dev.Fs() / "Many" / ("e" + std::to_string(10000 + i) + ".com"), kEicar);
    const qvtest::Outcome r = Run({"scan", "\\Many", "--quarantine"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "lists 1024 files at a time")) << r.err;
    EXPECT_TRUE(Has(r.out, "Infected files: 1100\n")) << r.out;
    size_t quarantined = 0;
    for (size_t at = 0; (at = r.out.find(": Quarantined\n", at)) != std::string::npos; ++at)
        ++quarantined;
    EXPECT_EQ(quarantined, size_t(kFiles));
    EXPECT_TRUE(fs::is_empty(dev.Fs() / "Many"));
}
