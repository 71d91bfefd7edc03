/*
 * Checks that special folders map to fixed device paths and exist as directories under the
 * device's host tree, and that shortcut files are plain text. That text is the target's length in
 * characters, '#', then the target; the first target is 32 characters and "\\a.exe" is 6. Reading
 * rejects files whose text does not follow that form.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "qvtest/device.h"

using namespace qv::shell;

TEST(ShellTest, SpecialFoldersExistOnceAsked) {
    qvtest::TempDevice dev;
    const struct {
        SpecialFolder folder;
        const char16_t* path;
        const char* host;
    } cases[] = {
        {SpecialFolder::StartUp, u"\\Windows\\StartUp", "Windows/StartUp"},
        {SpecialFolder::StartMenu, u"\\Windows\\Start Menu", "Windows/Start Menu"},
        {SpecialFolder::Programs, u"\\Windows\\Start Menu\\Programs",
         "Windows/Start Menu/Programs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpecialFolderPath(c.folder), c.path);
        EXPECT_TRUE(std::filesystem::is_directory(dev.Fs() / c.host)) << c.host;
    }
}

TEST(ShellTest, ShortcutIsTheTargetLengthAHashAndTheTarget) {
    qvtest::TempDevice dev;
    const std::u16string link = SpecialFolderPath(SpecialFolder::StartUp) + u"\\QVGuard.lnk";
    // Creating again overwrites the file with the new length and target.
    ASSERT_TRUE(CreateShortcut(link, u"\"\\Program Files\\QV\\\\QVGuard.exe\"").ok());
    EXPECT_EQ(dev.ReadFile("\\Windows\\StartUp\\QVGuard.lnk"),
              "32#\"\\Program Files\\QV\\\\QVGuard.exe\"");
    EXPECT_EQ(ReadShortcut(link), u"\"\\Program Files\\QV\\\\QVGuard.exe\"");

    // Written again, it is replaced, not appended to.
    ASSERT_TRUE(CreateShortcut(link, u"\\a.exe").ok());
    EXPECT_EQ(dev.ReadFile("\\Windows\\StartUp\\QVGuard.lnk"), "6#\\a.exe");
}

TEST(ShellTest, ShortcutFailuresAndDamagedFiles) {
    qvtest::TempDevice dev;
    EXPECT_EQ(CreateShortcut(u"\\NoSuchFolder\\x.lnk", u"\\a.exe").kind(),
              qv::Status::Kind::kNotFound);
    EXPECT_FALSE(ReadShortcut(u"\\missing.lnk"));
    // Refused: empty text, no count, a count that is no number, a count of 9 against a 6-character
    // target, and no '#'.
    for (const char* bad : {"", "#\\a.exe", "x#\\a.exe", "9#\\a.exe", "\\a.exe"}) {
        dev.WriteFile("\\bad.lnk", bad);
        EXPECT_FALSE(ReadShortcut(u"\\bad.lnk")) << bad;
    }
}
