/*
 * Tests the guard's settings against a temporary device's registry and file system. Reading every
 * setting from the current user's settings key stops at the first missing or non-number value.
 * Writing needs the key to exist already and stores numbers. The load-after-reset setting adds or
 * removes the handheld startup shortcut and, on a desktop, the host user's autostart entry. Each
 * test builds a fresh TempDevice first, so keys and files start empty, and SetAll is how the tests
 * create the key with every value present.
 */
#include "guard/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "installation/guard_autostart.h"
#include "platform/registry.h"
#include "qvtest/device.h"

using namespace qv;
using namespace qv::guard;

namespace {

// Writes the same number under every setting's name, in setting order, which also creates the key;
// the first failing write is returned and the rest are skipped, otherwise an ok status comes back.
qv::Status SetAll(uint32_t value) {
    for (size_t i = 0; i < kGuardSettingCount; ++i)
        if (auto s = registry::SetDword(registry::Hive::CurrentUser, kGuardSettingsKey,
                                        CGuardSettings::Name(static_cast<GuardSetting>(i)), value);
            !s.ok())
            return s;
    return qv::Status();
}

// Opens the settings key for calls that take a key rather than a path; failing to open is only a
// non-fatal test failure, and the unopened key is still returned.
registry::Key SettingsKey() {
    registry::Key key;
    EXPECT_TRUE(
        registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser), kGuardSettingsKey, key)
            .ok());
    return key;
}

TEST(GuardSettingsTest, AllSixAreReadInOrder) {
    qvtest::TempDevice dev;
    CGuardSettings s;
    EXPECT_FALSE(ReadGuardSettings(s));  // no key
    // Every value is set to 1, then one is overwritten with 7: Get must return the stored number
    // as it is, not a 0/1 flag, while On is true for the nonzero 1.
    ASSERT_TRUE(SetAll(1).ok());
    ASSERT_TRUE(
        registry::SetDword(registry::Hive::CurrentUser, kGuardSettingsKey, u"BackgroundScanning", 7)
            .ok());
    ASSERT_TRUE(ReadGuardSettings(s));
    EXPECT_EQ(s.Get(GuardSetting::BackgroundScanning), 7u);
    EXPECT_TRUE(s.On(GuardSetting::LogIOOperations));
    // Name gives the registry value name of a setting, the same text the tests pass to SetDword
    // directly.
    EXPECT_EQ(std::u16string(CGuardSettings::Name(GuardSetting::ShowQVGuardWhenVirusFound)),
              u"ShowQVGuardWhenVirusFound");
}

TEST(GuardSettingsTest, AMissingOrMistypedValueStopsTheRead) {
    qvtest::TempDevice dev;
    // Both cases leave NotifyOnIOOperations unreadable, either deleted or rewritten as a string
    // value, so a wrong type must stop the read just as an absent value does.
    const struct {
        const char* name;
        bool asText;
    } cases[] = {{"missing", false}, {"text instead of a number", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round restores the value deleted in the round before, so every case starts from a
        // full key of zeros.
        ASSERT_TRUE(SetAll(0).ok());
        ASSERT_TRUE(registry::SetDword(registry::Hive::CurrentUser, kGuardSettingsKey,
                                       u"ShowQVGuardWhenVirusFound", 9)
                        .ok());
        ASSERT_TRUE(registry::DeleteValue(SettingsKey(), u"NotifyOnIOOperations").ok());
        if (c.asText) {
            ASSERT_TRUE(registry::SetString(registry::Hive::CurrentUser, kGuardSettingsKey,
                                            u"NotifyOnIOOperations", u"1")
                            .ok());
        }
        CGuardSettings s;
        // A complete read would overwrite this 5 with 0. Its survival shows the read stopped
        // before LogIOOperations, so that setting comes after NotifyOnIOOperations in read order,
        // while ShowQVGuardWhenVirusFound, read as 9, comes before it.
        s.Set(GuardSetting::LogIOOperations, 5);
        EXPECT_FALSE(ReadGuardSettings(s));
        // Those before the failure were read; those after it were not.
        EXPECT_EQ(s.Get(GuardSetting::ShowQVGuardWhenVirusFound), 9u);
        EXPECT_EQ(s.Get(GuardSetting::LogIOOperations), 5u);
    }
}

TEST(GuardSettingsTest, WriteNeedsTheKeyAndStoresNumbers) {
    qvtest::TempDevice dev;
    CGuardSettings s;
    s.Set(GuardSetting::BackgroundScanning, 1);
    // A distinct byte in each position, so a truncated or byte-reordered write of the 32-bit
    // number would show in the read-back.
    s.Set(GuardSetting::LogIOOperations, 0x01020304);
    WriteGuardSettings(s);  // no key: nothing, silently
    // The key must still be absent, so the write created nothing.
    registry::Key missing;
    EXPECT_FALSE(registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser),
                                   kGuardSettingsKey, missing)
                     .ok());

    // Once SetAll has created the key, the same write lands.
    ASSERT_TRUE(SetAll(0).ok());
    WriteGuardSettings(s);
    EXPECT_EQ(
        registry::GetDword(registry::Hive::CurrentUser, kGuardSettingsKey, u"BackgroundScanning"),
        1u);
    EXPECT_EQ(
        registry::GetDword(registry::Hive::CurrentUser, kGuardSettingsKey, u"LogIOOperations"),
        0x01020304u);
    // Type and size are queried without a data buffer; a 4-byte REG_DWORD means the setting is
    // stored as a number.
    uint32_t type = 0;
    uint32_t size = 0;
    EXPECT_TRUE(registry::QueryValue(SettingsKey(), u"LoadAfterReset", &type, nullptr, &size).ok());
    EXPECT_EQ(type, registry::REG_DWORD);
    EXPECT_EQ(size, 4u);
}

TEST(GuardSettingsTest, StartupShortcutFollowsLoadAfterReset) {
    qvtest::TempDevice dev;
    CGuardSettings s;
    s.Set(GuardSetting::LoadAfterReset, 1);
    UpdateStartupShortcut(s, u"\\Program Files\\QV");
    // The shortcut text is a length, a #, then the quoted target. The quoted string here is 32
    // characters: the quote, 14 for \Program Files, 3 for \QV, the two backslashes, 11 for
    // QVGuard.exe and the closing quote. The \Other path below gives 21 the same way.
    EXPECT_EQ(dev.ReadFile("\\Windows\\StartUp\\QVGuard.lnk"),
              "32#\"\\Program Files\\QV\\\\QVGuard.exe\"");
    // A second call with LoadAfterReset still on replaces the file, length prefix included.
    UpdateStartupShortcut(s, u"\\Other");  // written again
    EXPECT_EQ(dev.ReadFile("\\Windows\\StartUp\\QVGuard.lnk"), "21#\"\\Other\\\\QVGuard.exe\"");
    s.Set(GuardSetting::LoadAfterReset, 0);
    UpdateStartupShortcut(s, u"\\Other");
    // With the setting off, the shortcut is removed from the device's host folder.
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\Windows\\StartUp\\QVGuard.lnk")));
    UpdateStartupShortcut(s, u"\\Other");  // deleting what is not there is silent
}

// On a desktop the setting also writes the host user's autostart entry, which starts this
// device's guard at login, its device path quoted whatever characters it holds, and takes it away
// again; the handheld's shortcut beside it stays as it was.
TEST(GuardSettingsTest, AutostartEntryFollowsLoadAfterReset) {
    qvtest::TempDevice dev;
    // A device folder with what the desktop entry format reserves.
    const std::filesystem::path root = dev.Root() / "my dev \"q\" $HOME `x` 100% a\\b";
    std::filesystem::create_directories(root / "fs");
    // QV_DEVICE and XDG_CONFIG_HOME point the device root and the host's configuration folder into
    // the temporary tree, so the entry is written under config/autostart with the name
    // GuardAutostartName derives from the root.
    setenv("QV_DEVICE", root.c_str(), 1);
    const std::filesystem::path config = dev.Root() / "config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::filesystem::path entry =
        config / "autostart" / installation::GuardAutostartName(root);

    CGuardSettings s;
    s.Set(GuardSetting::LoadAfterReset, 1);
    UpdateStartupShortcut(s, u"\\Program Files\\QV");
    ASSERT_TRUE(std::filesystem::exists(entry));
    const std::map<std::string, std::string> values = qvtest::ReadKeyValues(entry);
    EXPECT_EQ(values.at("Type"), "Application");
    const std::string dir = root.string();
    // Each argument in double quotes, \ " ` $ escaped inside; then the value's own escapes
    // (\\ for a backslash) and %% for %.
    const auto quoted = [](std::string arg) {
        std::string q = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
            q += c;
        }
        q += '"';
        // Second layer: the value's own escaping doubles every backslash, including those the
        // first layer added, so a double quote in the folder name ends up as two backslashes
        // followed by the quote.
        std::string v;
        for (char c : q) {
            if (c == '\\')
                v += "\\\\";
            else if (c == '%')
                v += "%%";
            else
                v += c;
        }
        return v;
    };
    // The command runs env to set QV_DEVICE, then sh -c with exec "$0" 2>>"$1". The guard
    // executable, the device path \Program Files\QV mapped under the device's fs folder, replaces
    // the shell, and its standard error is appended to suite.log in the device folder.
    EXPECT_EQ(values.at("Exec"), quoted("env") + " " + quoted("QV_DEVICE=" + dir) + " " +
                                     quoted("sh") + " " + quoted("-c") + " " +
                                     quoted("exec \"$0\" 2>>\"$1\"") + " " +
                                     quoted(dir + "/fs/Program Files/QV/QVGuard.exe") + " " +
                                     quoted(dir + "/suite.log"));
    // A direct check of both layers that does not depend on the lambda: the folder name's "q" must
    // appear in the read value as \\"q\\".
    EXPECT_NE(values.at("Exec").find("\\\\\"q\\\\\""), std::string::npos);
    // The handheld shortcut is written beside the autostart entry, under the device's fs folder.
    EXPECT_TRUE(std::filesystem::exists(root / "fs" / "Windows" / "StartUp" / "QVGuard.lnk"));

    s.Set(GuardSetting::LoadAfterReset, 0);
    UpdateStartupShortcut(s, u"\\Program Files\\QV");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(std::filesystem::exists(root / "fs" / "Windows" / "StartUp" / "QVGuard.lnk"));
    UpdateStartupShortcut(s, u"\\Program Files\\QV");  // nothing to remove: silent
    std::filesystem::remove_all(root);
}

}  // namespace
