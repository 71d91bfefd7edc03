// The installer hooks on a temporary device, their messages read from the headless journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installation/install_folder.h"
#include "platform/objects.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "qvtest/device.h"
#include "setup/hooks.h"

using namespace qv;

namespace {

namespace fs = std::filesystem;

// The installation folder in both encodings: the wide one goes to the hooks, the narrow one builds
// host paths through dev.
constexpr char16_t kInstall[] = u"\\Program Files\\Quorvantis Mobile Antivirus";
constexpr char kInstallA[] = "\\Program Files\\Quorvantis Mobile Antivirus";

// The UTF-8 twin of the hook's older-version text, with the same 25 blanks after each step, so the
// journal's "text" field can be compared whole.
std::string OlderVersionText() {
    const std::string b(25, ' ');
    return "\nAn older version was found. Please do the following first:" + b +
           "\n1. Shutdown Quorvantis Mobile Antivirus." + b +
           "2. Open Settings > Memory > Remove Programs." + b +
           "3. Uninstall Quorvantis Mobile Antivirus." + b + "4. Perform a soft reset." + b +
           "5. Install new version of Quorvantis Mobile Antivirus.\n";
}

// Each test runs against a fresh temporary device, and the headless UI records every message box
// as a journal line that the helpers below read back.
class HooksTest : public ::testing::Test {
protected:
    void SetUp() override { ui::Install(ui::MakeHeadless()); }

    // A null argument leaves that value unwritten, while an empty string is still written, so the
    // cases can tell "no value" from "empty value".
    void Registry(const char16_t* installDir, const char16_t* version) {
        // Absent before the first case.
        (void)registry::DeleteKey(registry::Key::Root(registry::Hive::CurrentUser),
                                  installation::kProductKey);
        if (installDir) {
            EXPECT_TRUE(registry::SetString(registry::Hive::CurrentUser, installation::kProductKey,
                                            installation::kInstallDirValue, installDir)
                            .ok());
        }
        if (version) {
            EXPECT_TRUE(registry::SetString(registry::Hive::CurrentUser, installation::kProductKey,
                                            u"Version", version)
                            .ok());
        }
    }
    // Journal lines without a "kind" field are skipped, because value() falls back to the empty
    // string.
    std::vector<nlohmann::json> MessageBoxes() const {
        std::vector<nlohmann::json> boxes;
        for (const auto& line : dev.JournalLines())
            if (line.value("kind", "") == "messagebox") boxes.push_back(line);
        return boxes;
    }
    // ASSERT_EQ inside a void helper ends only the helper, so a wrong count still lets the calling
    // test run its remaining checks.
    void ExpectOneMessage(const std::string& text, const std::string& icon) const {
        const auto boxes = MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]["caption"], "Quorvantis Setup");
        EXPECT_EQ(boxes[0]["text"], text);
        EXPECT_EQ(boxes[0]["icon"], icon);
        EXPECT_EQ(boxes[0]["buttons"], "ok");
    }
    bool Exists(const std::string& devicePath) const { return fs::exists(dev.Host(devicePath)); }
    // "(none)" stands in for an unreadable or absent shortcut, so a failed comparison prints a
    // readable value.
    std::string Target(const std::string& shortcut) const {
        const auto target = shell::ReadShortcut(text::Utf8ToUtf16(shortcut));
        return target ? text::Utf16ToUtf8(*target) : "(none)";
    }

    qvtest::TempDevice dev;
};

TEST_F(HooksTest, InstallInitRefusesOnlyAnotherInstalledVersion) {
    struct Case {
        const char* what;
        const char16_t* installDir;  // nullptr: no value
        const char16_t* version;
        bool folderHoldsFiles;
        bool refused;
    } cases[] = {
        {"no product key", nullptr, nullptr, false, false},
        {"no InstallDir", nullptr, u"2.0", true, false},
        {"empty InstallDir", u"", u"2.0", true, false},
        {"folder missing", u"\\Gone", u"2.0", false, false},
        {"folder empty", u"\\Empty", u"2.0", false, false},
        {"same version", kInstall, u"2.5", true, false},
        {"no version", kInstall, nullptr, true, true},
        {"older version", kInstall, u"2.0", true, true},
        {"case differs", kInstall, u"2.5A", true, true},
    };
    // "\Empty" exists but holds no file, so the finder's first search fails and no installed
    // version is found.
    fs::create_directories(dev.Host("\\Empty"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's files, so only this case's folderHoldsFiles decides whether
        // the folder holds anything.
        fs::remove_all(dev.Host(kInstallA));
        if (c.folderHoldsFiles) dev.WriteFile(std::string(kInstallA) + "\\QVGuard.exe", "x");
        Registry(c.installDir, c.version);
        // Each case starts with an empty journal, so MessageBoxes() sees only this call's box.
        fs::remove(dev.Journal());

        // Owner 7 is checked at the refusal, showing that hwndParent reaches the message box.
        const auto result = Install_Init(7, 1, 0, kInstall);

        if (c.refused) {
            EXPECT_EQ(result, setup::codeINSTALL_INIT_CANCEL);
            ExpectOneMessage(OlderVersionText(), "exclamation");
            EXPECT_EQ(MessageBoxes()[0]["owner"], 7);
        } else {
            EXPECT_EQ(result, setup::codeINSTALL_INIT_CONTINUE);
            EXPECT_TRUE(MessageBoxes().empty());
        }
    }
}

// Install_Init must run first: it stores the Programs folder in the hooks' shared state, which
// Install_Exit joins to each shortcut name. With no product key, Init continues.
TEST_F(HooksTest, InstallExitMakesBothShortcutsAndConfirms) {
    Registry(nullptr, nullptr);
    ASSERT_EQ(Install_Init(0, 1, 0, kInstall), setup::codeINSTALL_INIT_CONTINUE);
    EXPECT_EQ(Install_Exit(0, kInstall, 0, 0, 0, 0, 0), setup::codeINSTALL_EXIT_DONE);

    EXPECT_EQ(Target("\\Windows\\Start Menu\\Programs\\Quorvantis Anti-virus.lnk"),
              "\"\\Program Files\\Quorvantis Mobile Antivirus\\QVLoader.exe\"");
    EXPECT_EQ(Target("\\Windows\\Start Menu\\Programs\\Quorvantis SentryWatch.lnk"),
              "\"\\Program Files\\Quorvantis Mobile Antivirus\\QVGuard.exe\"");
    ExpectOneMessage("Installation successful!", "information");
}

// Registers this install folder with version 2.5 and plants the suite's files, including a
// sub-folder inside the quarantine folder. It then makes the two Programs shortcuts through the
// hooks and writes the start-menu and start-up shortcuts directly.
class RemovalTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        Registry(kInstall, u"2.5");
        const std::string in = kInstallA;
        for (const char* f : {"\\QVGuard.exe", "\\SWInfoIO.log", "\\_qvpics_\\qv_logo.bmp",
                              "\\_quarantine_\\QVQrtnDB.dat", "\\_quarantine_\\Keep\\a.qvq",
                              "\\_updates_\\qvmupdi.dat"})
            dev.WriteFile(in + f, "x");
        ASSERT_EQ(Install_Init(0, 1, 0, kInstall), setup::codeINSTALL_INIT_CONTINUE);
        ASSERT_EQ(Install_Exit(0, kInstall, 0, 0, 0, 0, 0), setup::codeINSTALL_EXIT_DONE);
        dev.WriteFile("\\Windows\\Start Menu\\Quorvantis Anti-virus.lnk", "3#\"x\"");
        dev.WriteFile("\\Windows\\StartUp\\QVGuard.lnk", "3#\"x\"");
        // Drops the "Installation successful!" box, so each test counts only the boxes of its own
        // uninstall hooks.
        fs::remove(dev.Journal());
    }
    bool AnyShortcut() const {
        return Exists("\\Windows\\Start Menu\\Quorvantis Anti-virus.lnk") ||
               Exists("\\Windows\\Start Menu\\Programs\\Quorvantis Anti-virus.lnk") ||
               Exists("\\Windows\\Start Menu\\Programs\\Quorvantis SentryWatch.lnk");
    }
    std::string In(const char* name) const { return std::string(kInstallA) + name; }
};

// Holding the event the scanner service would hold makes Uninstall_Init find it already existing.
// It cancels before any deletion, so every shortcut and file stays.
TEST_F(RemovalTest, ARunningScannerServiceCancelsAndNothingIsDeleted) {
    const auto scanner = objects::Event::Create(u"QVFS_3333", false, false);

    EXPECT_EQ(Uninstall_Init(0, kInstall), setup::codeUNINSTALL_INIT_CANCEL);

    ExpectOneMessage("Quorvantis Anti-virus is running !\nClose it first.", "stop");
    EXPECT_TRUE(AnyShortcut());
    EXPECT_TRUE(Exists("\\Windows\\Start Menu\\Programs\\Quorvantis SentryWatch.lnk"));
    EXPECT_TRUE(Exists(In("\\_qvpics_\\qv_logo.bmp")));
    EXPECT_TRUE(Exists(In("\\SWInfoIO.log")));
}

// Uninstall_Init opens the existing event and sets it. The test's own handle then sees it
// signaled, and no box is shown because a running guard does not cancel the removal.
TEST_F(RemovalTest, ARunningGuardIsAskedToCloseAndTheRemovalGoesOn) {
    const auto guard = objects::Event::Create(u"@QVGuardStarted@", false, false);

    EXPECT_EQ(Uninstall_Init(0, kInstall), setup::codeUNINSTALL_INIT_CONTINUE);

    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->Wait(0), objects::WaitResult::Signaled);
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_FALSE(AnyShortcut());
}

// EmptyFolder deletes only files, so RemoveDirectory fails on the quarantine folder while Keep is
// inside it. Folders holding only files are removed whole.
TEST_F(RemovalTest, TheWorkingFoldersAreEmptiedAndRemovedButASubFolderStays) {
    EXPECT_EQ(Uninstall_Init(0, kInstall), setup::codeUNINSTALL_INIT_CONTINUE);

    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_FALSE(AnyShortcut());
    EXPECT_FALSE(Exists(In("\\_qvpics_")));
    EXPECT_FALSE(Exists(In("\\_updates_")));
    EXPECT_FALSE(Exists(In("\\_quarantine_\\QVQrtnDB.dat")));
    EXPECT_TRUE(Exists(In("\\_quarantine_\\Keep\\a.qvq")));
    EXPECT_FALSE(Exists(In("\\SWInfoIO.log")));
    EXPECT_FALSE(Exists("\\Windows\\StartUp\\QVGuard.lnk"));
    // The installer deletes the suite's own files between the two hooks.
    EXPECT_TRUE(Exists(In("\\QVGuard.exe")));

    // Uninstall_Exit removes the folder only once it is empty. Here QVGuard.exe and the quarantine
    // folder still keep it in place.
    EXPECT_EQ(Uninstall_Exit(0), setup::codeUNINSTALL_EXIT_DONE);
    EXPECT_TRUE(Exists(kInstallA)) << "a folder that still holds something stays";
    fs::remove(dev.Host(In("\\QVGuard.exe")));
    fs::remove_all(dev.Host(In("\\_quarantine_")));
    // After the rest is removed by hand, a second pair of uninstall hooks finds the folder empty
    // and removes it.
    EXPECT_EQ(Uninstall_Init(0, kInstall), setup::codeUNINSTALL_INIT_CONTINUE);
    EXPECT_EQ(Uninstall_Exit(0), setup::codeUNINSTALL_EXIT_DONE);
    EXPECT_FALSE(Exists(kInstallA));
}

// The registered path must equal pszInstallDir exactly, letter case included. Otherwise only the
// three shortcuts go, and the working folders, the log and the start-up shortcut stay.
TEST_F(RemovalTest, AnotherRegisteredFolderDeletesOnlyTheShortcuts) {
    struct Case {
        const char* what;
        const char16_t* installDir;
    } cases[] = {{"no InstallDir", nullptr},
                 {"another folder", u"\\Elsewhere"},
                 {"another letter case", u"\\program files\\quorvantis mobile antivirus"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Registry(c.installDir, u"2.5");
        EXPECT_EQ(Uninstall_Init(0, kInstall), setup::codeUNINSTALL_INIT_CONTINUE);

        // The first case already deleted the shortcuts, so in later cases this check holds
        // whatever the hook does.
        EXPECT_FALSE(AnyShortcut());
        EXPECT_TRUE(Exists(In("\\_qvpics_\\qv_logo.bmp")));
        EXPECT_TRUE(Exists(In("\\_updates_\\qvmupdi.dat")));
        EXPECT_TRUE(Exists(In("\\SWInfoIO.log")));
        EXPECT_TRUE(Exists("\\Windows\\StartUp\\QVGuard.lnk"));
        // The registered path here is empty, names another folder, or names the same non-empty
        // folder in another letter case, so the install folder always survives.
        EXPECT_EQ(Uninstall_Exit(0), setup::codeUNINSTALL_EXIT_DONE);
        EXPECT_TRUE(Exists(kInstallA));
    }
}

}  // namespace
