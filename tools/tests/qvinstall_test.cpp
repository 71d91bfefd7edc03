// The installer stand-in on temporary devices: what an installation places and registers, what a
// removal leaves, and the hooks' refusals honoured.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "installation/install_folder.h"
#include "installation/launch.h"
#include "installation/updates.h"
#include "platform/objects.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "qvtest/device.h"

using namespace qv;

namespace {

namespace fs = std::filesystem;

// The device folder an installation uses.
constexpr char kInstall[] = "\\Program Files\\Quorvantis Mobile Antivirus";
// Values that must exist as DWORDs under the QVGuard settings key after an install.
const char* const kGuardSettings[] = {
    "ShowQVGuardWhenVirusFound", "BackgroundScanning", "NotifyWhenVirusDetected",
    "NotifyOnIOOperations",      "LoadAfterReset",     "LogIOOperations"};

class InstallerTest : public ::testing::Test {
protected:
    // Passes the parent of the binaries folder as the build folder. `install` also gets the path
    // of the interface source file to place on the device.
    qvtest::Outcome Run(const std::string& verb) {
        const std::string build = qvtest::BinDir().parent_path().string();
        std::vector<std::string> args{verb, build};
        if (verb == "install")
            args.push_back((qvtest::SourceDir() / "ui/QuorvantisMobile.vb").string());
        return qvtest::RunProgram("qvinstall", args, dev.Root());
    }
    // The names passed in start with a backslash, so they join onto kInstall directly.
    std::string In(const char* name) const { return std::string(kInstall) + name; }
    // Checks the host file that the device path maps to.
    bool Exists(const std::string& devicePath) const { return fs::exists(dev.Host(devicePath)); }
    // The texts of the message boxes the journal recorded, in order.
    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const auto& line : dev.JournalLines())
            if (line.value("kind", "") == "messagebox") texts.push_back(line["text"]);
        return texts;
    }
    // Every entry left under a host folder, as paths relative to it.
    std::set<std::string> Tree(const fs::path& root) const {
        std::set<std::string> entries;
        if (!fs::exists(root)) return entries;
        for (const auto& e : fs::recursive_directory_iterator(root))
            entries.insert(fs::relative(e.path(), root).string());
        return entries;
    }
    // True when HKCR holds "QVCommander.Commander\CLSID", i.e. the class was registered.
    bool ClassRegistered() const {
        registry::Key key;
        return registry::OpenKey(registry::Key::Root(registry::Hive::ClassesRoot),
                                 u"QVCommander.Commander\\CLSID", key)
            .ok();
    }

    qvtest::TempDevice dev;
};

TEST_F(InstallerTest, AnInstallationPlacesRegistersAndConfirms) {
    const auto outcome = Run("install");
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    for (const char* f :
         {"\\QVLoader.exe", "\\QVFileScanner.exe", "\\QVGuard.exe", "\\QVRegViewer.exe",
          "\\QVVirusDB.dat", "\\QVCommander.so", "\\QVProcMgr.so", "\\QVSysInfo.so",
          "\\QVEnvMon.so", "\\QuorvantisMobile.vb"})
        EXPECT_TRUE(Exists(In(f))) << f;
    EXPECT_TRUE(Exists("\\Windows\\pvbload.exe"));
    std::ifstream source(qvtest::SourceDir() / "ui/QuorvantisMobile.vb");
    // The placed interface file must equal its source byte for byte.
    EXPECT_EQ(dev.ReadFile(In("\\QuorvantisMobile.vb")),
              std::string(std::istreambuf_iterator<char>(source), {}));

    using registry::Hive;
    EXPECT_EQ(registry::GetString(Hive::CurrentUser, installation::kProductKey, u"InstallDir"),
              text::Utf8ToUtf16(kInstall));
    EXPECT_EQ(registry::GetString(Hive::CurrentUser, installation::kProductKey, u"Version"),
              u"2.5");
    // Only the presence of each setting is checked, not its value.
    for (const char* s : kGuardSettings)
        EXPECT_TRUE(registry::GetDword(Hive::CurrentUser,
                                       u"Software\\Quorvantis Corp.\\Mobile Antivirus\\QVGuard",
                                       text::Utf8ToUtf16(s)))
            << s;
    registry::Key updates;
    EXPECT_TRUE(
        registry::OpenKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, updates)
            .ok());
    EXPECT_EQ(registry::GetString(Hive::LocalMachine, installation::kApplicationKey, u"InstallDir"),
              text::Utf8ToUtf16(kInstall));
    EXPECT_TRUE(ClassRegistered());

    EXPECT_EQ(shell::ReadShortcut(u"\\Windows\\Start Menu\\Programs\\Quorvantis Anti-virus.lnk"),
              u"\"\\Program Files\\Quorvantis Mobile Antivirus\\QVLoader.exe\"");
    EXPECT_EQ(Messages(), std::vector<std::string>{"Installation successful!"});

    // Once more over itself: the same version installs, the user's settings stay.
    EXPECT_TRUE(registry::SetDword(Hive::CurrentUser,
                                   u"Software\\Quorvantis Corp.\\Mobile Antivirus\\QVGuard",
                                   u"LogIOOperations", 1)
                    .ok());
    // The reinstall must keep the 1 written above rather than reset it.
    ASSERT_EQ(Run("install").status, 0);
    EXPECT_EQ(registry::GetDword(Hive::CurrentUser,
                                 u"Software\\Quorvantis Corp.\\Mobile Antivirus\\QVGuard",
                                 u"LogIOOperations"),
              1u);
}

TEST_F(InstallerTest, ARemovalLeavesOnlyWhatTheUserPutInAWorkingFolder) {
    struct Case {
        const char* what;
        bool userSubFolder;
    } cases[] = {{"nothing of the user's", false}, {"a sub-folder of the user's", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Run("install").status, 0);
        // What the suite made while it ran.
        for (const char* f : {"\\_qvpics_\\qv_logo.bmp", "\\_quarantine_\\QVQrtnDB.dat",
                              "\\_updates_\\qvmupdi.dat", "\\SWInfoIO.log"})
            dev.WriteFile(In(f), "x");
        // A startup shortcut the removal is expected to delete (checked below).
        dev.WriteFile("\\Windows\\StartUp\\QVGuard.lnk", "3#\"x\"");
        if (c.userSubFolder) dev.WriteFile(In("\\_quarantine_\\Mine\\keep.txt"), "mine");

        const auto outcome = Run("remove");
        ASSERT_EQ(outcome.status, 0) << outcome.err;

        // With the user's sub-folder present, exactly the _quarantine_ folder and the user's
        // content survive. Otherwise the whole install folder must be gone.
        if (c.userSubFolder)
            EXPECT_EQ(Tree(dev.Host(kInstall)),
                      (std::set<std::string>{"_quarantine_", "_quarantine_/Mine",
                                             "_quarantine_/Mine/keep.txt"}));
        else
            EXPECT_FALSE(Exists(kInstall));
        EXPECT_TRUE(Tree(dev.Host("\\Windows\\Start Menu")).count("Programs"));
        // The Programs folder itself stays, but the shortcut inside it is gone.
        EXPECT_EQ(Tree(dev.Host("\\Windows\\Start Menu")), std::set<std::string>{"Programs"});
        EXPECT_TRUE(Tree(dev.Host("\\Windows\\StartUp")).empty());
        EXPECT_FALSE(registry::GetString(registry::Hive::CurrentUser, installation::kProductKey,
                                         u"InstallDir"));
        EXPECT_FALSE(registry::GetString(registry::Hive::LocalMachine,
                                         installation::kApplicationKey, u"InstallDir"));
        EXPECT_FALSE(ClassRegistered());
        // The platform's own programs stay.
        EXPECT_TRUE(Exists("\\Windows\\pvbload.exe"));
        // Clears what was left so the next case installs into an empty folder.
        fs::remove_all(dev.Host(kInstall));
    }
}

TEST_F(InstallerTest, TheHooksRefusalsAreHonoured) {
    // Another version installed: nothing is placed.
    dev.WriteFile("\\Old\\QVGuard.exe", "old");
    EXPECT_TRUE(registry::SetString(registry::Hive::CurrentUser, installation::kProductKey,
                                    u"InstallDir", u"\\Old")
                    .ok());
    EXPECT_TRUE(registry::SetString(registry::Hive::CurrentUser, installation::kProductKey,
                                    u"Version", u"2.0")
                    .ok());
    // A different installed version makes install end with status 1 and place nothing. It shows
    // one message that begins with a newline.
    EXPECT_EQ(Run("install").status, 1);
    EXPECT_FALSE(Exists(In("\\QVLoader.exe")));
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].rfind("\nAn older version was found.", 0), 0u);

    // A running scanner service: nothing is removed.
    EXPECT_TRUE(registry::DeleteKey(registry::Key::Root(registry::Hive::CurrentUser),
                                    installation::kProductKey)
                    .ok());
    ASSERT_EQ(Run("install").status, 0);
    // `scanner` holds this event for the rest of the test, so it exists while the removal runs.
    // The removal then refuses with status 1 and leaves files, shortcut and class in place.
    const auto scanner = objects::Event::Create(u"QVFS_3333", false, false);
    EXPECT_EQ(Run("remove").status, 1);
    EXPECT_TRUE(Exists(In("\\QVLoader.exe")));
    EXPECT_TRUE(Exists("\\Windows\\Start Menu\\Programs\\Quorvantis Anti-virus.lnk"));
    EXPECT_TRUE(ClassRegistered());
    EXPECT_EQ(Messages().back(), "Quorvantis Anti-virus is running !\nClose it first.");
}

}  // namespace

// A device that holds the same files is compared, not copied again; any difference installs.
TEST_F(InstallerTest, AnInstallationOverTheSameFilesChangesNothing) {
    ASSERT_EQ(Run("install").status, 0);
    const fs::path loader = dev.Host(In("\\QVLoader.exe"));
    // Uses the inode to tell a replaced file from one left alone. If stat fails, the zeroed struct
    // gives 0.
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    };
    const auto before = inode(loader);
    struct Case {
        const char* name;
        std::function<void()> change;
        bool copies;
    } cases[] = {
        {"nothing changed", [] {}, false},
        {"an installed file was edited",
         [&] { std::ofstream(dev.Host(In("\\QuorvantisMobile.vb")), std::ios::app) << "-- x\n"; },
         true},
        {"an installed file is missing", [&] { fs::remove(dev.Host(In("\\QVGuard.exe"))); }, true},
    };
    // The cases run in sequence on one device, so each change starts from the previous case's
    // reinstall.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto outcome = Run("install");
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        // Output containing "up to date" must mean nothing was copied, and its absence must mean a
        // copy happened.
        EXPECT_EQ(outcome.out.find("up to date") == std::string::npos, c.copies) << outcome.out;
        EXPECT_TRUE(Exists(In("\\QVGuard.exe")));
        // What was compared stays the very file it was.
        if (!c.copies) {
            // An unchanged inode shows QVLoader.exe was compared and kept, not written again.
            EXPECT_EQ(inode(loader), before);
        }
    }
    // After the last case restored the missing file, one more install must find everything up to
    // date.
    EXPECT_EQ(Run("install").out.find("up to date") != std::string::npos, true);
}
