// The real QVGuard on a temporary device: what it logs and shows while files come and go, its
// virus notification, the single instance, its end through "@QVGuardStarted@" and its fatal stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "guard/iolog.h"
#include "guard/settings.h"
#include "platform/bytes.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/watch.h"
#include "qvtest/device.h"

using namespace qv;
using namespace qv::guard;

namespace {

namespace fs = std::filesystem;

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr char kInstall[] = "\\Program Files\\Quorvantis Mobile Antivirus";
constexpr char kLog[] = "\\Program Files\\Quorvantis Mobile Antivirus\\SWInfoIO.log";
constexpr int kStartMs = 60000;  // start-up waits 2.5 s, then walks the device
constexpr int kChangeMs = 30000;
constexpr char kClose[] =
    "<p align=right><input type=button name='cmd:10' value='Close'>&nbsp;</BODY></HTML>";

uint64_t Utc(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    return *time::FromSystemTime({y, mo, 0, d, h, mi, s, 0});
}

// Each test runs twice: with the kernel's change notifications, and with them turned off so that
// the guard polls as on the handheld.
class GuardProcessTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Local times in the texts are the zone's: three hours ahead of UTC.
        setenv("TZ", "QVT-03", 1);
        tzset();
        fs::create_directories(dev.Host(kInstall));
        fs::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                      dev.Host(std::string(kInstall) + "\\QVVirusDB.dat"),
                      fs::copy_options::overwrite_existing);
        ASSERT_TRUE(registry::SetString(registry::Hive::CurrentUser,
                                        u"Software\\Quorvantis Corp.\\Mobile Antivirus",
                                        u"InstallDir", text::Utf8ToUtf16(kInstall))
                        .ok());
        ASSERT_TRUE(
            registry::SetDword(registry::Hive::LocalMachine, u"System\\Platform", u"Pacing", 0)
                .ok());
        ASSERT_TRUE(registry::SetDword(registry::Hive::LocalMachine, watch::kSettingKey,
                                       watch::kSettingName, Notified() ? 1 : 0)
                        .ok());
        Setting(GuardSetting::ShowQVGuardWhenVirusFound, 1);
        Setting(GuardSetting::BackgroundScanning, 1);
        Setting(GuardSetting::NotifyWhenVirusDetected, 1);
        Setting(GuardSetting::NotifyOnIOOperations, 1);
        Setting(GuardSetting::LoadAfterReset, 0);
        Setting(GuardSetting::LogIOOperations, 1);
    }
    void TearDown() override {
        for (auto& p : guards)
            if (p->Running()) (void)p->Kill();  // it may end by itself meanwhile
    }

    void Setting(GuardSetting s, uint32_t value) {
        ASSERT_TRUE(registry::SetDword(registry::Hive::CurrentUser, kGuardSettingsKey,
                                       CGuardSettings::Name(s), value)
                        .ok());
    }

    // The guard as the loader starts it: QVGuard.exe in the install folder, no command line.
    process::Process& StartGuard() {
        const std::string program = std::string(kInstall) + "\\QVGuard.exe";
        if (!fs::exists(dev.Host(program))) dev.InstallProgram("QVGuard.exe", program);
        auto p = qvtest::StartProcess(text::Utf8ToUtf16(program), u"");
        EXPECT_TRUE(p);
        guards.push_back(std::move(p));
        return *guards.back();
    }

    std::vector<nlohmann::json> Lines(const char* kind, int pid = 0) {
        std::vector<nlohmann::json> out;
        for (auto& line : dev.JournalLines())
            if (line["kind"] == kind && (pid == 0 || line["pid"] == pid)) out.push_back(line);
        return out;
    }
    std::vector<std::string> Htmls() {
        std::vector<std::string> out;
        for (auto& line : Lines("notification")) out.push_back(line["html"]);
        return out;
    }
    bool HasHtml(const std::string& html) {
        for (const auto& h : Htmls())
            if (h == html) return true;
        return false;
    }

    std::vector<IoLogRecord> LogRecords() {
        const std::string b = dev.ReadFile(kLog);
        std::vector<IoLogRecord> out;
        for (size_t at = kIoLogHeaderSize; at + kIoLogRecordSize <= b.size();
             at += kIoLogRecordSize)
            out.push_back(IoLogRecord::Decode(reinterpret_cast<const uint8_t*>(b.data()) + at,
                                              kIoLogRecordSize));
        return out;
    }
    const IoLogRecord* FindRecord(uint32_t type, const std::string& path) {
        static IoLogRecord found;
        for (const auto& r : LogRecords())
            if (r.Type == type && text::Utf16ToUtf8(r.Path) == path) return &(found = r);
        return nullptr;
    }

    // A file that appears whole at once, with the given modification time.
    void Place(const std::string& devicePath, std::string_view bytes, uint64_t utc) {
        const fs::path staging = dev.Root() / "staging";
        {
            std::ofstream out(staging, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const timespec t = time::TimespecFromFileTime(utc);
        const timespec times[2] = {t, t};
        ASSERT_EQ(utimensat(AT_FDCWD, staging.c_str(), times, 0), 0);
        fs::create_directories(dev.Host(devicePath).parent_path());
        fs::rename(staging, dev.Host(devicePath));
    }

    bool Notified() const { return GetParam(); }

    // Started, walked once and watching: the log holds the record of its own creation. Each
    // guard watches through notifications, or polls, as the setting says.
    void WaitWatching() {
        ASSERT_TRUE(
            qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, kLog) != nullptr; }, kStartMs))
            << "the guard never logged the creation of its log";
        for (auto& p : guards) {
            if (!p->Running()) continue;
            EXPECT_EQ(HoldsInotify(p->Pid()), Notified()) << p->Pid();
        }
    }
    static bool HoldsInotify(int pid) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") return true;
        return false;
    }

    qvtest::TempDevice dev;
    std::vector<std::unique_ptr<process::Process>> guards;
};

TEST_P(GuardProcessTest, FileChangesReachTheLogAndTheBubbles) {
    Setting(GuardSetting::BackgroundScanning, 0);
    dev.WriteFile("\\My Documents\\old.txt", "here before");
    process::Process& guard = StartGuard();
    WaitWatching();

    const auto first = Lines("notification");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0]["id"], 12300);
    EXPECT_EQ(first[0]["title"], "SentryWatch Notification");
    EXPECT_EQ(first[0]["duration"], 10);
    EXPECT_EQ(first[0]["flags"], 0);
    EXPECT_EQ(first[0]["html"],
              std::string("<HTML><BODY>\r\nQuorvantis <font color=\"#0000FF\"><b>SentryWatch</b>"
                          "</font> is protecting your device.\r\n") +
                  kClose);
    // Its own log appears after the first pass: logged, but no bubble for it.
    for (const auto& h : Htmls()) EXPECT_EQ(h.find("SWInfoIO.log"), std::string::npos);

    const std::string note = "\\My Documents\\note.txt";
    Place(note, std::string(1536, 'n'), Utc(2004, 3, 5, 6, 7, 3));
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, note); }, kChangeMs));
    const std::string created =
        "<HTML><BODY>\r\nNew file <b>CREATED</b>:<p align=left>\r\n<b>\\My Documents\\note.txt"
        "</b></p><p align=left>\r\nFile Size: <b>1.50 KB</b></p><p align=left>\r\nFile Time: "
        "<b>Mar 5, 2004 - 09h:07m:03s</b></p>" +
        std::string(kClose);
    EXPECT_TRUE(qvtest::WaitFor([&] { return HasHtml(created); }, kChangeMs));
    EXPECT_EQ(FindRecord(kIoFileCreated, note)->Size, 1536);

    Place(note, std::string(3072, 'n'), Utc(2011, 12, 31, 22, 30, 0));
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileSizeChanged, note); }, kChangeMs));
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            return HasHtml(
                "<HTML><BODY>\r\nFile Size <b>CHANGED</b>:<p align=left>\r\n<b>\\My Documents\\"
                "note.txt</b></p><p align=left>\r\n New Size: <b>3.00 KB</b></p><p align=left>"
                "\r\n Old Size: <b>1.50 KB</b></p><p align=left>\r\nFile Time: <b>Jan 1, 2012 - "
                "01h:30m:00s</b></p>" +
                std::string(kClose));
        },
        kChangeMs));
    EXPECT_EQ(FindRecord(kIoFileSizeChanged, note)->OldSize, 1536);

    ASSERT_TRUE(files::SetFileTime(text::Utf8ToUtf16(note), Utc(2010, 7, 14, 9, 30, 5)));
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileTimeChanged, note); }, kChangeMs));
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            return HasHtml(
                "<HTML><BODY>\r\nFile Time <b>CHANGED</b>:<p align=left>\r\n<b>\\My Documents\\"
                "note.txt</b></p><p align=left>\r\n New Time: <b>Jul 14, 2010 - 12h:30m:05s</b>"
                "</p><p align=left>\r\n Old Time: <b>Jan 1, 2012 - 01h:30m:00s</b></p>" +
                std::string(kClose));
        },
        kChangeMs));

    fs::remove(dev.Host(note));
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileDeleted, note); }, kChangeMs));
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            return HasHtml(
                "<HTML><BODY>\r\nFile <b>DELETED:</b></font><p align=left>\r\n<b>\\My "
                "Documents\\note.txt</b></p>" +
                std::string(kClose));
        },
        kChangeMs));

    // Each bubble replaced the one before it, numbered in turn.
    const auto bubbles = Lines("notification");
    const auto removed = Lines("notification-removed");
    ASSERT_GE(removed.size(), bubbles.size() - 1);
    for (size_t i = 0; i < bubbles.size(); ++i) EXPECT_EQ(bubbles[i]["id"], 12300 + i);
    for (size_t i = 0; i + 1 < bubbles.size(); ++i) EXPECT_EQ(removed[i]["id"], 12300 + i);
    // The file there from the start was never reported, and the icon came first.
    for (const auto& r : LogRecords())
        EXPECT_NE(text::Utf16ToUtf8(r.Path), "\\My Documents\\old.txt");
    const auto icons = Lines("trayicon", guard.Pid());
    ASSERT_FALSE(icons.empty());
    EXPECT_EQ(icons[0]["action"], "add");
    EXPECT_EQ(icons[0]["id"], 10572);
    EXPECT_TRUE(guard.Running());
}

TEST_P(GuardProcessTest, TestSignatureRaisesTheVirusNotificationAndTheMainDialog) {
    process::Process& guard = StartGuard();
    WaitWatching();
    Place("\\My Documents\\eicar.com", kEicar, Utc(2004, 3, 5, 6, 7, 3));
    const std::string html =
        "<HTML><BODY>\r\nVirus <font color=\"#FF0000\"><b>EICAR-Test-File</b></font> is "
        "infecting:\r\n<p align=left>\r\n\\My Documents\\eicar.com</p>" +
        std::string(kClose);
    ASSERT_TRUE(qvtest::WaitFor([&] { return HasHtml(html); }, kChangeMs));
    // The icon turns to its alert look with the count in its tooltip.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            const auto icons = Lines("trayicon", guard.Pid());
            return !icons.empty() && icons.back()["alert"] == true;
        },
        kChangeMs));
    EXPECT_NE(std::string(Lines("trayicon", guard.Pid()).back()["tip"]).find(", 1 infected"),
              std::string::npos);
    for (const auto& n : Lines("notification")) {
        if (n["html"] != html) continue;
        EXPECT_EQ(n["title"], "SentryWatch Virus Notification");
        EXPECT_EQ(n["duration"], 60);
        EXPECT_EQ(n["flags"], 2);
    }
    // ShowQVGuardWhenVirusFound: the watcher asks for the main dialog.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& d : Lines("dialog", guard.Pid()))
                if (d["name"] == "SentryWatch") return true;
            return false;
        },
        kChangeMs));
    EXPECT_TRUE(guard.Running());
}

// An infected file present round after round is reported once: one bubble, one opening of the
// main dialog. Changed, or gone and back, it is a new version; gone, it leaves the list.
TEST_P(GuardProcessTest, InfectedFileIsReportedOncePerVersion) {
    // A changed file is found by the background scan alone: each report of \later.com shows that
    // the background round came round to it again, past every other file.
    Place("\\later.com", "clean for now", Utc(2004, 3, 5, 6, 7, 3));
    process::Process& guard = StartGuard();
    WaitWatching();
    const auto virusHtml = [](const std::string& path) {
        return "<HTML><BODY>\r\nVirus <font color=\"#FF0000\"><b>EICAR-Test-File</b></font> is "
               "infecting:\r\n<p align=left>\r\n" +
               path + "</p>" + std::string(kClose);
    };
    const auto reports = [&](const std::string& path) {
        const std::string html = virusHtml(path);
        int n = 0;
        for (const auto& h : Htmls()) n += h == html;
        return n;
    };
    const auto dialogs = [&] {
        int n = 0;
        for (const auto& d : Lines("dialog", guard.Pid())) n += d["name"] == "SentryWatch";
        return n;
    };
    const auto tipSays = [&](const std::string& count) {
        return qvtest::WaitFor(
            [&] {
                const auto icons = Lines("trayicon", guard.Pid());
                return !icons.empty() &&
                       std::string(icons.back()["tip"]).ends_with(", " + count + " infected");
            },
            kChangeMs);
    };
    Place("\\eicar.com", kEicar, Utc(2004, 3, 5, 6, 7, 3));
    ASSERT_TRUE(qvtest::WaitFor([&] { return reports("\\eicar.com") == 1; }, kChangeMs));
    for (int version = 1; version <= 2; ++version) {
        Place("\\later.com", std::string(kEicar) + std::string(version, ' '),
              Utc(2004, 3, 5, 6, 7, static_cast<uint16_t>(3 + version)));
        ASSERT_TRUE(qvtest::WaitFor([&] { return reports("\\later.com") == version; }, kChangeMs))
            << version;
    }
    EXPECT_EQ(reports("\\eicar.com"), 1);
    EXPECT_TRUE(qvtest::WaitFor([&] { return dialogs() == 3; }, kChangeMs));
    ASSERT_TRUE(tipSays("2"));

    // Deleted from outside: off the list. Back again: reported again.
    fs::remove(dev.Host("\\eicar.com"));
    EXPECT_TRUE(tipSays("1"));
    Place("\\eicar.com", kEicar, Utc(2004, 3, 5, 6, 7, 3));
    EXPECT_TRUE(qvtest::WaitFor([&] { return reports("\\eicar.com") == 2; }, kChangeMs));
    EXPECT_TRUE(tipSays("2"));
    EXPECT_EQ(reports("\\later.com"), 2);
    EXPECT_TRUE(guard.Running());
}

// A one-shot scan's cards, inserted while the guard runs, are that scan's: a card of more files
// than the guard can hold neither stops it nor is reported, and the guard goes on guarding.
TEST_P(GuardProcessTest, AScansCardsAreLeftToTheScan) {
    process::Process& guard = StartGuard();
    WaitWatching();
    const fs::path scan = dev.Root() / "scan";
    for (int i = 0; i < 6100; ++i) {
        const fs::path dir = scan / ("d" + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i)));
    }
    std::ofstream(scan / "eicar.com") << kEicar;
    const qvtest::Outcome in = qvtest::RunProgram(
        "qvcard", {"insert", "--scan", "Storage Card", scan.string()}, dev.Root());
    ASSERT_EQ(in.status, 0) << in.err;
    // Guarding still: files dropped after the card went in are reported. The second comes after
    // the guard has surely read the cards again.
    for (const std::string name : {"\\dropped.com", "\\dropped2.com"}) {
        Place(name, kEicar, Utc(2004, 3, 5, 6, 7, 3));
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                for (const auto& h : Htmls())
                    if (h.find(name + "</p>") != std::string::npos) return true;
                return false;
            },
            kChangeMs))
            << name;
    }
    EXPECT_TRUE(guard.Running());
    EXPECT_TRUE(Lines("messagebox").empty());
    for (const auto& r : LogRecords())
        EXPECT_NE(text::Utf16ToUtf8(r.Path).rfind("\\Storage Card", 0), 0u);
    for (const auto& h : Htmls()) EXPECT_EQ(h.find("Storage Card"), std::string::npos) << h;
    ASSERT_EQ(qvtest::RunProgram("qvcard", {"eject", "Storage Card"}, dev.Root()).status, 0);
    EXPECT_TRUE(guard.Running());
}

TEST_P(GuardProcessTest, SecondGuardEndsAtOnceAndTheEventEndsTheFirst) {
    process::Process& first = StartGuard();
    ASSERT_TRUE(qvtest::WaitFor([&] { return !Lines("trayicon", first.Pid()).empty(); }, kStartMs));
    process::Process& second = StartGuard();
    const auto status = second.Wait(kChangeMs);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // It says that one runs already, and nothing else.
    std::vector<nlohmann::json> said;
    for (const auto& line : dev.JournalLines())
        if (line["pid"] == second.Pid()) said.push_back(line);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["kind"], "notification");
    EXPECT_EQ(said[0]["title"], "SentryWatch Notification");
    EXPECT_NE(std::string(said[0]["html"]).find("is already running."), std::string::npos);
    EXPECT_TRUE(first.Running());

    WaitWatching();
    const qvtest::Outcome set =
        qvtest::RunProgram("qvobj", {"set", "@QVGuardStarted@"}, dev.Root());
    ASSERT_EQ(set.status, 0) << set.err;
    const auto ended = first.Wait(kChangeMs);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 3);
    const auto icons = Lines("trayicon", first.Pid());
    ASSERT_FALSE(icons.empty());
    EXPECT_EQ(icons.back()["action"], "remove");
    // The last bubble went with it.
    const auto bubbles = Lines("notification", first.Pid());
    const auto removed = Lines("notification-removed", first.Pid());
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed.back()["id"], bubbles.back()["id"]);

    // Gone for good: a new guard can start.
    process::Process& third = StartGuard();
    ASSERT_TRUE(qvtest::WaitFor([&] { return !Lines("trayicon", third.Pid()).empty(); }, kStartMs));
    EXPECT_FALSE(third.Wait(500));
}

TEST_P(GuardProcessTest, FatalStartsShowTheirMessageAndEndWithStatusThree) {
    const struct {
        const char* name;
        std::function<void()> breakIt;
        const char* text;
    } cases[] = {
        {"no install folder",
         [&] {
             registry::Key key;
             EXPECT_TRUE(registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser),
                                           u"Software\\Quorvantis Corp.\\Mobile Antivirus", key)
                             .ok());
             EXPECT_TRUE(registry::DeleteValue(key, u"InstallDir").ok());
         },
         "Error accessing registry information !"},
        {"a setting missing",
         [&] {
             registry::Key key;
             EXPECT_TRUE(registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser),
                                           kGuardSettingsKey, key)
                             .ok());
             EXPECT_TRUE(registry::DeleteValue(key, u"LogIOOperations").ok());
         },
         "Error loading registry settings !"},
        {"no database", [&] { fs::remove(dev.Host(std::string(kInstall) + "\\QVVirusDB.dat")); },
         "Fatal error opening Virus Database !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::remove(dev.Journal());
        c.breakIt();
        process::Process& guard = StartGuard();
        const auto status = guard.Wait(kStartMs);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 3);
        const auto boxes = Lines("messagebox");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]["text"], c.text);
        EXPECT_EQ(boxes[0]["caption"], " SentryWatch");
        EXPECT_EQ(boxes[0]["icon"], "stop");
        const auto icons = Lines("trayicon");
        ASSERT_EQ(icons.size(), 2u);
        EXPECT_EQ(icons[1]["action"], "remove");
    }
}

// Named pipes and links to device nodes under a running guard: recorded, never read without end;
// the guard keeps reporting changes and finding viruses afterwards.
TEST_P(GuardProcessTest, SpecialFilesNeitherBlockNorSilenceTheGuard) {
    process::Process& guard = StartGuard();
    WaitWatching();
    fs::create_directories(dev.Host("\\My Documents"));
    ASSERT_EQ(mkfifo(dev.Host("\\My Documents\\pipe.txt").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dev.Host("\\My Documents\\zero.txt"));
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return FindRecord(kIoFileCreated, "\\My Documents\\zero.txt") != nullptr; },
        kChangeMs));
    const std::string note = "\\My Documents\\after.txt";
    Place(note, "later", Utc(2004, 3, 5, 6, 7, 3));
    EXPECT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, note); }, kChangeMs));
    Place("\\My Documents\\eicar.com", kEicar, Utc(2004, 3, 5, 6, 7, 3));
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& h : Htmls())
                if (h.find("\\My Documents\\eicar.com") != std::string::npos &&
                    h.find("EICAR-Test-File") != std::string::npos)
                    return true;
            return false;
        },
        kChangeMs));
    EXPECT_TRUE(guard.Running());
}

// The I/O log path is a link to a host file outside the device: the guard never writes through it
// and runs on without a log.
TEST_P(GuardProcessTest, LogLinkedOutOfTheDeviceIsNeverWritten) {
    const fs::path host = dev.Root() / "host-file.txt";
    std::ofstream(host) << "host data";
    fs::create_symlink(host, dev.Host(kLog));
    process::Process& guard = StartGuard();
    const std::string note = "\\My Documents\\note.txt";
    ASSERT_TRUE(qvtest::WaitFor([&] { return !Lines("notification").empty(); }, kStartMs));
    time::Sleep(3000);  // past the first pass
    Place(note, "n", Utc(2004, 3, 5, 6, 7, 3));
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& h : Htmls())
                if (h.find("note.txt") != std::string::npos) return true;
            return false;
        },
        kChangeMs));
    time::Sleep(500);
    std::ifstream in(host);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host data");
    EXPECT_TRUE(fs::is_symlink(dev.Host(kLog)));
    EXPECT_TRUE(guard.Running());
}

// A file named with a byte that is not UTF-8 is found infected and is not reported deleted and
// created again on later passes.
TEST_P(GuardProcessTest, NameThatIsNotUtf8IsScannedAndNotReportedAgain) {
    process::Process& guard = StartGuard();
    WaitWatching();
    const fs::path file = dev.Fs() / "My Documents" / "caf\xE9.com";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << kEicar;
    const std::string path = "\\My Documents\\caf\xE9.com";
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, path); }, kChangeMs));
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& n : Lines("notification"))
                if (n["title"] == "SentryWatch Virus Notification") return true;
            return false;
        },
        kChangeMs));
    // Several whole passes later, still one record for it and no deletion.
    const std::string later = "\\My Documents\\later.txt";
    Place(later, "x", Utc(2004, 3, 5, 6, 7, 3));
    ASSERT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, later); }, kChangeMs));
    time::Sleep(1000);
    int created = 0;
    for (const auto& r : LogRecords()) {
        if (text::Utf16ToUtf8(r.Path) != path) continue;
        EXPECT_EQ(r.Type, kIoFileCreated);
        ++created;
    }
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(guard.Running());
}

// Names with a backslash map to device names that lead back to their files: watched, scanned and
// logged under those names, in a folder with such a name too.
TEST_P(GuardProcessTest, NamesWithABackslashAreScanned) {
    StartGuard();
    WaitWatching();
    struct Case {
        fs::path host;
        std::string device;  // as the log records it, UTF-8
    } cases[] = {
        {dev.Fs() / "My Documents" / "evil\\x.com", "\\My Documents\\evil\xEF\x81\x9Cx.com"},
        {dev.Fs() / "hidden\\tree" / "a.com", "\\hidden\xEF\x81\x9Ctree\\a.com"},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.host.parent_path());
        std::ofstream(c.host) << kEicar;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_TRUE(
            qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, c.device); }, kChangeMs));
        const std::string shown = c.host.filename().string() == "a.com" ? "tree\\a.com" : "x.com";
        EXPECT_TRUE(qvtest::WaitFor(
            [&] {
                for (const auto& n : Lines("notification"))
                    if (n["title"] == "SentryWatch Virus Notification" &&
                        n.value("html", "").find(shown) != std::string::npos)
                        return true;
                return false;
            },
            kChangeMs));
    }
}

// A storage card is watched like the device's own folders; a card whose folder goes away is a
// removed card, every file of it deleted, and created again when it comes back.
TEST_P(GuardProcessTest, StorageCardChangesAndRemovalAreLogged) {
    const fs::path host = dev.Root() / "card";
    fs::create_directories(host / "sub");
    std::ofstream(host / "a.txt") << "a";
    std::ofstream(host / "sub" / "b.txt") << "b";
    ASSERT_TRUE(registry::SetString(registry::Hive::LocalMachine, files::kStorageCardsKey,
                                    u"Storage Card", text::Utf8ToUtf16(host.string()))
                    .ok());
    process::Process& guard = StartGuard();
    WaitWatching();
    std::ofstream(host / "sub" / "new.txt") << "new";
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return FindRecord(kIoFileCreated, "\\Storage Card\\sub\\new.txt"); }, kChangeMs));
    fs::rename(host, dev.Root() / "card-away");
    const char* all[] = {"\\Storage Card\\a.txt", "\\Storage Card\\sub\\b.txt",
                         "\\Storage Card\\sub\\new.txt"};
    for (const char* path : all)
        EXPECT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileDeleted, path); }, kChangeMs))
            << path;
    fs::rename(dev.Root() / "card-away", host);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            bool deleted = false;
            for (const auto& r : LogRecords()) {
                if (text::Utf16ToUtf8(r.Path) != all[0]) continue;
                if (r.Type == kIoFileDeleted) deleted = true;
                if (deleted && r.Type == kIoFileCreated) return true;
            }
            return false;
        },
        kChangeMs));
    EXPECT_TRUE(guard.Running());
}

// What arrives whole or changes name at once: a folder tree moved in from the host, a folder
// renamed, a card inserted and ejected while the guard runs. Each file is reported, and the
// folders that arrived are watched from then on.
TEST_P(GuardProcessTest, FoldersMovedInOrRenamedAndCardsInsertedAreReported) {
    dev.WriteFile("\\Docs\\kept.txt", "k");
    process::Process& guard = StartGuard();
    WaitWatching();
    const fs::path outside = dev.Root() / "tree";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "top.txt") << "t";
    std::ofstream(outside / "inner" / "deep.txt") << "d";
    fs::rename(outside, dev.Host("\\Docs\\tree"));
    for (const char* path : {"\\Docs\\tree\\top.txt", "\\Docs\\tree\\inner\\deep.txt"})
        EXPECT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, path); }, kChangeMs))
            << path;
    std::ofstream(dev.Host("\\Docs\\tree\\inner\\later.txt")) << "l";
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return FindRecord(kIoFileCreated, "\\Docs\\tree\\inner\\later.txt"); }, kChangeMs));

    fs::rename(dev.Host("\\Docs"), dev.Host("\\Papers"));
    for (const char* path : {"\\Papers\\kept.txt", "\\Papers\\tree\\inner\\deep.txt"})
        EXPECT_TRUE(qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, path); }, kChangeMs))
            << path;
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return FindRecord(kIoFileDeleted, "\\Docs\\tree\\inner\\later.txt"); }, kChangeMs));

    const fs::path card = dev.Root() / "card";
    fs::create_directories(card);
    std::ofstream(card / "on-card.txt") << "c";
    ASSERT_EQ(
        qvtest::RunProgram("qvcard", {"insert", "Storage Card", card.string()}, dev.Root()).status,
        0);
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return FindRecord(kIoFileCreated, "\\Storage Card\\on-card.txt"); }, kChangeMs));
    std::ofstream(card / "after.txt") << "a";
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return FindRecord(kIoFileCreated, "\\Storage Card\\after.txt"); }, kChangeMs));
    ASSERT_EQ(qvtest::RunProgram("qvcard", {"eject", "Storage Card"}, dev.Root()).status, 0);
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return FindRecord(kIoFileDeleted, "\\Storage Card\\after.txt"); }, kChangeMs));
    EXPECT_TRUE(guard.Running());
}

// A device of 5998 files, the guard's own among them: the log it creates after the first pass is
// not one file too many.
TEST_P(GuardProcessTest, DeviceOf5998FilesRuns) {
    dev.InstallProgram("QVGuard.exe", std::string(kInstall) + "\\QVGuard.exe");
    int existing = 0;
    for (const auto& e : fs::recursive_directory_iterator(dev.Fs()))
        if (!e.is_directory()) ++existing;
    for (int i = 0; existing < 5998; ++i, ++existing) {
        const fs::path dir = dev.Fs() / ("d" + std::to_string(i / 100));
        fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i)));
    }
    process::Process& guard = StartGuard();
    WaitWatching();
    // Still watching: a change is reported (a new file would take a 5999th slot of its own).
    Place("\\d0\\f0", "grown", Utc(2004, 3, 5, 6, 7, 3));
    ASSERT_TRUE(
        qvtest::WaitFor([&] { return FindRecord(kIoFileSizeChanged, "\\d0\\f0"); }, kChangeMs));
    EXPECT_TRUE(Lines("messagebox").empty());
    EXPECT_TRUE(guard.Running());
}

// The device installer sets up everything the guard needs: a guard started from the installed
// folder runs.
TEST(DeviceInstaller, InstallsTheGuardAndItsSettings) {
    qvtest::TempDevice dev;
    const qvtest::Outcome installed = qvtest::InstallSuite(dev);
    ASSERT_EQ(installed.status, 0) << installed.err;
    // The installer's own confirmation is not the guard's.
    fs::remove(dev.Journal());
    for (GuardSetting s :
         {GuardSetting::ShowQVGuardWhenVirusFound, GuardSetting::BackgroundScanning,
          GuardSetting::NotifyWhenVirusDetected, GuardSetting::NotifyOnIOOperations,
          GuardSetting::LoadAfterReset, GuardSetting::LogIOOperations})
        EXPECT_TRUE(registry::GetDword(registry::Hive::CurrentUser, kGuardSettingsKey,
                                       CGuardSettings::Name(s)))
            << text::Utf16ToUtf8(CGuardSettings::Name(s));
    auto guard =
        qvtest::StartProcess(text::Utf8ToUtf16(std::string(kInstall) + "\\QVGuard.exe"), u"");
    ASSERT_TRUE(guard);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& line : dev.JournalLines())
                if (line["kind"] == "notification") return true;
            return false;
        },
        kStartMs));
    EXPECT_FALSE(guard->Wait(3000));
    for (const auto& line : dev.JournalLines()) EXPECT_NE(line["kind"], "messagebox") << line;
    EXPECT_TRUE(guard->Kill());
}

// The guard brings the desktop back end, but without a display (or with QV_UI=headless) it keeps
// the journal exactly as before: the icon, the start-up bubble, and at its end the icon's removal
// and the bubble's.
TEST_P(GuardProcessTest, WithoutADisplayTheJournalIsAsBefore) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QV_UI"})
        unsetenv(name);
    process::Process& guard = StartGuard();
    setenv("QV_UI", "headless", 1);
    WaitWatching();
    ASSERT_EQ(qvtest::RunProgram("qvobj", {"set", "@QVGuardStarted@"}, dev.Root()).status, 0);
    const auto ended = guard.Wait(kChangeMs);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 3);
    std::vector<std::string> seen;
    for (const auto& line : dev.JournalLines()) {
        if (line["pid"] != guard.Pid()) continue;
        std::string kind = line["kind"];
        if (kind == "trayicon") kind += " " + std::string(line["action"]);
        if (kind == "notification") kind += " " + std::string(line["title"]);
        if (kind != "trayicon modify" && (seen.empty() || seen.back() != kind))
            seen.push_back(kind);
        EXPECT_EQ(line["program"], "QVGuard");
    }
    const std::vector<std::string> expected = {"trayicon add",
                                               "notification SentryWatch Notification",
                                               "trayicon remove", "notification-removed"};
    // Bubbles of the guard's own log file do not show; nothing else happened on the device.
    EXPECT_EQ(seen, expected);
}

// The disk fills while the guard appends to its I/O log: the records counted before stay whole and
// counted, the guard runs on, and once there is room the next record goes where the count says.
TEST_P(GuardProcessTest, DiskFullWhileLoggingLosesNoRecord) {
    Setting(GuardSetting::BackgroundScanning, 0);
    // Room for the header, three records and part of a fourth.
    constexpr size_t kRoom = kIoLogHeaderSize + 3 * kIoLogRecordSize + 100;
    faults::SetDiskFullAfter(-1);  // this process's own plan is settled before the guard's is set
    setenv(faults::kDiskFullAfterVariable, std::to_string(kRoom).c_str(), 1);
    process::Process& guard = StartGuard();
    unsetenv(faults::kDiskFullAfterVariable);
    WaitWatching();
    const auto bubbleFor = [&](const std::string& path) {
        return qvtest::WaitFor(
            [&] {
                for (const auto& h : Htmls())
                    if (h.find("<b>" + path + "</b>") != std::string::npos) return true;
                return false;
            },
            kChangeMs);
    };
    std::vector<std::string> placed;
    for (int i = 1; i <= 5; ++i) {
        placed.push_back("\\My Documents\\f" + std::to_string(i) + ".txt");
        Place(placed.back(), "file", Utc(2004, 3, 5, 6, 7, static_cast<uint16_t>(i)));
        ASSERT_TRUE(bubbleFor(placed.back())) << placed.back();
    }
    EXPECT_TRUE(guard.Running());
    const std::string full = dev.ReadFile(kLog);
    EXPECT_EQ(full.size(), kRoom);
    EXPECT_EQ(bytes::GetU32(reinterpret_cast<const uint8_t*>(full.data())), 3u);
    const std::vector<IoLogRecord> kept = LogRecords();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(text::Utf16ToUtf8(kept[0].Path), kLog);
    EXPECT_EQ(text::Utf16ToUtf8(kept[1].Path), placed[0]);
    EXPECT_EQ(text::Utf16ToUtf8(kept[2].Path), placed[1]);

    ASSERT_EQ(qvtest::RunProgram("qvobj", {"set", "@QVGuardStarted@"}, dev.Root()).status, 0);
    const auto ended = guard.Wait(kChangeMs);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 3);

    // With room again, a new guard's first record takes the place after the counted ones.
    process::Process& next = StartGuard();
    ASSERT_TRUE(
        qvtest::WaitFor([&] { return !Lines("notification", next.Pid()).empty(); }, kStartMs));
    // What is there when the new guard first looks is its starting point, not news: files are
    // placed until one is reported, however long its first look takes.
    std::string later;
    for (int i = 1; i <= 30 && later.empty(); ++i) {
        const std::string file = "\\My Documents\\later" + std::to_string(i) + ".txt";
        Place(file, "later", Utc(2004, 3, 5, 6, 8, 0));
        if (qvtest::WaitFor([&] { return FindRecord(kIoFileCreated, file) != nullptr; }, 2000))
            later = file;
    }
    ASSERT_FALSE(later.empty()) << "the new guard never reported a file";
    const std::string after = dev.ReadFile(kLog);
    const uint32_t count = bytes::GetU32(reinterpret_cast<const uint8_t*>(after.data()));
    EXPECT_GE(count, 4u);
    EXPECT_EQ(after.size(), kIoLogHeaderSize + count * kIoLogRecordSize);
    EXPECT_EQ(after.substr(kIoLogHeaderSize, 3 * kIoLogRecordSize),
              full.substr(kIoLogHeaderSize, 3 * kIoLogRecordSize));
}

// The device's files go away under a running guard: it reports them deleted, neither crashes nor
// hangs, and still ends when asked.
TEST_P(GuardProcessTest, DeviceFilesRemovedUnderTheGuard) {
    Setting(GuardSetting::BackgroundScanning, 1);
    dev.WriteFile("\\My Documents\\old.txt", "here before");
    process::Process& guard = StartGuard();
    WaitWatching();
    fs::remove_all(dev.Fs());
    // Its log went with the files: the bubbles tell.
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            for (const auto& h : Htmls())
                if (h.find("<b>DELETED:</b>") != std::string::npos &&
                    h.find("old.txt") != std::string::npos)
                    return true;
            return false;
        },
        kChangeMs));
    // Passes over a device without a file system, then the folder back, empty.
    time::Sleep(1000);
    EXPECT_TRUE(guard.Running());
    fs::create_directories(dev.Fs());
    time::Sleep(500);
    EXPECT_TRUE(guard.Running());
    ASSERT_EQ(qvtest::RunProgram("qvobj", {"set", "@QVGuardStarted@"}, dev.Root()).status, 0);
    const auto ended = guard.Wait(kChangeMs);
    ASSERT_TRUE(ended) << "the guard hung";
    EXPECT_EQ(*ended, 3);
}

// The whole device goes, its named objects with it, so nobody can ask the guard to end: it ends
// by itself, with its usual status, instead of running on unreachable.
TEST_P(GuardProcessTest, DeviceRemovedUnderTheGuardEndsIt) {
    process::Process& guard = StartGuard();
    WaitWatching();
    fs::remove_all(dev.Root());
    const auto ended = guard.Wait(kChangeMs);
    ASSERT_TRUE(ended) << "the guard ran on without its device";
    EXPECT_EQ(*ended, 3);
}

INSTANTIATE_TEST_SUITE_P(Watching, GuardProcessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Notified" : "Polling";
                         });

}  // namespace
