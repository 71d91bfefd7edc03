// The install-folder lookup against a device registry set up case by case.
#include "installation/install_folder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace reg = qv::registry;
using qv::installation::LookupInstallFolder;

// One registry value a case writes before the lookup runs. Its key is created under the hive's
// root and the value stored with the raw type and bytes given, so a case can store data no string
// helper makes, such as a binary type or a missing terminator.
struct Write {
    reg::Hive hive;
    std::u16string key;
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

constexpr auto HKCU = reg::Hive::CurrentUser;
constexpr auto HKLM = reg::Hive::LocalMachine;
// The current user's key, where the cases put their InstallDir value.
const std::u16string kUserKey = u"Software\\Quorvantis Corp.\\Mobile Antivirus";
// Application keys are created under this path, and its trailing backslash lets a key name be
// appended directly.
const std::u16string kApps = u"SOFTWARE\\Apps\\";
// Expected whenever neither the user's value nor an application key supplies a folder.
const std::u16string kDefault = u"\\Program Files\\Quorvantis Mobile Antivirus";

Write UserDir(std::u16string_view text) {
    return {HKCU, kUserKey, u"InstallDir", reg::REG_SZ, reg::StringData(text)};
}
// The type defaults to REG_SZ, and one case passes REG_BINARY to show that an application value
// must be a plain string.
Write AppValue(std::u16string app, std::u16string name, std::u16string_view text,
               uint32_t type = reg::REG_SZ) {
    return {HKLM, kApps + app, std::move(name), type, reg::StringData(text)};
}
// UTF-16 bytes without a terminator.
std::vector<uint8_t> Bare(std::u16string_view text) {
    std::vector<uint8_t> out = reg::StringData(text);
    // Dropping the two terminator bytes leaves only the text, so u"\\Bin" gives 8 bytes.
    out.resize(out.size() - 2);
    return out;
}

struct Case {
    const char* what;
    std::vector<Write> writes;
    std::u16string expected;
};

// Each test instance has its own fixture, and so its own TempDevice, for its writes and its
// lookup.
class InstallFolderLookup : public ::testing::TestWithParam<Case> {
protected:
    qvtest::TempDevice dev;
};

TEST_P(InstallFolderLookup, FindsTheFolder) {
    for (const Write& w : GetParam().writes) {
        reg::Key key;
        // Several cases write twice under one key, so this step must create or reopen it.
        ASSERT_TRUE(reg::CreateKey(reg::Key::Root(w.hive), w.key, key).ok());
        ASSERT_TRUE(
            reg::SetValue(key, w.name, w.type, w.data.data(), static_cast<uint32_t>(w.data.size()))
                .ok());
    }
    EXPECT_EQ(qv::text::Utf16ToUtf8(LookupInstallFolder()),
              qv::text::Utf16ToUtf8(GetParam().expected));
}

// Replacing one 'a' with the leading backslash keeps the fitting case at 127 characters, while the
// 128 'b's are one too many and count as absent.
const std::u16string k127(127, u'a');
const std::u16string k128(128, u'b');

// The cases fix the order of sources: first the current user's InstallDir of 1 to 127 characters
// and of any type, then the InstallDir string of the first application key whose name holds both
// words of the suite in any letter case, then the default. In the first-key case, key A's value is
// spelled installdir, so it gives nothing and key B is not tried.
INSTANTIATE_TEST_SUITE_P(
    Sources, InstallFolderLookup,
    ::testing::Values(
        Case{"nothing registered", {}, kDefault},
        Case{"the current user's value", {UserDir(u"\\Storage Card\\QV")}, u"\\Storage Card\\QV"},
        Case{"the current user's value wins over an application key",
             {UserDir(u"\\User"), AppValue(u"Quorvantis AntiVirus", u"InstallDir", u"\\App")},
             u"\\User"},
        Case{"127 characters fit", {UserDir(u"\\" + k127.substr(1))}, u"\\" + k127.substr(1)},
        Case{"128 characters count as absent",
             {UserDir(k128), AppValue(u"Quorvantis AntiVirus", u"InstallDir", u"\\App")},
             u"\\App"},
        Case{"128 characters without a terminator count as absent",
             {{HKCU, kUserKey, u"InstallDir", reg::REG_BINARY, Bare(k128)}},
             kDefault},
        Case{"the current user's value is read whatever its type",
             {{HKCU, kUserKey, u"InstallDir", reg::REG_BINARY, Bare(u"\\Bin")}},
             u"\\Bin"},
        Case{"an empty current-user value counts as absent",
             {UserDir(u""), AppValue(u"Quorvantis AntiVirus", u"InstallDir", u"\\App")},
             u"\\App"},
        Case{"a value of another name under the user's key is not read",
             {{HKCU, kUserKey, u"InstallPath", reg::REG_SZ, reg::StringData(u"\\X")}},
             kDefault},
        Case{"an application key in any letter case",
             {AppValue(u"QUORVANTIS Mobile AntiVirus", u"InstallDir", u"\\Card\\QVM")},
             u"\\Card\\QVM"},
        Case{"the anti-virus spelling",
             {AppValue(u"quorvantis anti-virus 2.5", u"InstallDir", u"\\Hyphen")},
             u"\\Hyphen"},
        Case{"quorvantis alone is not the suite",
             {AppValue(u"Quorvantis Tools", u"InstallDir", u"\\Tools")},
             kDefault},
        Case{"antivirus alone is not the suite",
             {AppValue(u"Other AntiVirus", u"InstallDir", u"\\Other")},
             kDefault},
        Case{"keys that do not match are passed over",
             {AppValue(u"Another App", u"InstallDir", u"\\Another"),
              AppValue(u"Quorvantis Mobile Antivirus", u"InstallDir", u"\\Found")},
             u"\\Found"},
        Case{"only the first matching key is examined",
             {AppValue(u"Quorvantis AntiVirus A", u"installdir", u"\\Lower"),
              AppValue(u"Quorvantis AntiVirus B", u"InstallDir", u"\\Later")},
             kDefault},
        Case{"the value must be a plain string",
             {AppValue(u"Quorvantis AntiVirus", u"InstallDir", u"\\Binary", reg::REG_BINARY)},
             kDefault},
        Case{"the first string value of that name among others",
             {AppValue(u"Quorvantis AntiVirus", u"Version", u"2.5"),
              AppValue(u"Quorvantis AntiVirus", u"InstallDir", u"\\Among")},
             u"\\Among"},
        Case{"a value too long for the data buffer is passed over",
             {AppValue(u"Quorvantis AntiVirus", u"Notes", std::u16string(3000, u'n')),
              AppValue(u"Quorvantis AntiVirus", u"InstallDir", u"\\AfterLong")},
             u"\\AfterLong"},
        Case{"application data without a terminator, odd length",
             {{HKLM, kApps + u"Quorvantis AntiVirus", u"InstallDir", reg::REG_SZ,
               [] {
                   // Bare leaves 8 bytes for \Odd, and one more byte makes 9, which the case
                   // expects the lookup to return as \OddZ.
                   std::vector<uint8_t> d = Bare(u"\\Odd");
                   d.push_back('Z');
                   return d;
               }()}},
             u"\\OddZ"},
        Case{"an empty application value gives the default",
             {AppValue(u"Quorvantis AntiVirus", u"InstallDir", u"")},
             kDefault}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Parameter names may hold only letters, digits and underscores, so every other character
        // becomes an underscore, and "127 characters fit" gives 127_characters_fit. The cast keeps
        // isalnum defined for bytes above 127.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
