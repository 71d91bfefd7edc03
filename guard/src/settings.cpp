#include "guard/settings.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "installation/guard_autostart.h"
#include "installation/guard_settings.h"
#include "installation/launch.h"
#include "platform/autostart.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace qv::guard {

namespace {

constexpr GuardSetting kOrder[kGuardSettingCount] = {
    GuardSetting::ShowQVGuardWhenVirusFound,
    GuardSetting::BackgroundScanning,
    GuardSetting::NotifyWhenVirusDetected,
    GuardSetting::NotifyOnIOOperations,
    GuardSetting::LoadAfterReset,
    GuardSetting::LogIOOperations,
};

}  // namespace

std::u16string_view CGuardSettings::Name(GuardSetting s) {
    static_assert(installation::kGuardSettingNameCount == kGuardSettingCount);
    const auto i = static_cast<size_t>(s);
    if (i < kGuardSettingCount) return installation::kGuardSettingNames[i];
    return {};
}

bool ReadGuardSettings(CGuardSettings& settings) {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser), kGuardSettingsKey, key)
             .ok())
        return false;
    for (const GuardSetting s : kOrder) {
        uint8_t data[4] = {};
        uint32_t type = 0;
        uint32_t size = sizeof data;
        // Only a 32-bit number is a setting; text or bytes that happen to fit are not.
        if (!registry::QueryValue(key, CGuardSettings::Name(s), &type, data, &size).ok() ||
            type != registry::REG_DWORD || size != sizeof data)
            return false;
        settings.Set(s, registry::DwordFromData(data, sizeof data));
    }
    return true;
}

void WriteGuardSettings(const CGuardSettings& settings) {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser), kGuardSettingsKey, key)
             .ok())
        return;
    for (const GuardSetting s : kOrder) {
        const std::vector<uint8_t> data = registry::DwordData(settings.Get(s));
        // A value that cannot be written keeps its old setting; the others are still written.
        (void)registry::SetValue(key, CGuardSettings::Name(s), registry::REG_DWORD, data.data(),
                                 static_cast<uint32_t>(data.size()));
    }
}

std::u16string StartupShortcutPath() {
    return shell::SpecialFolderPath(shell::SpecialFolder::StartUp) +
           installation::kGuardStartupShortcut;
}

void UpdateStartupShortcut(const CGuardSettings& settings, std::u16string_view installFolder) {
    const std::u16string link = StartupShortcutPath();
    if (settings.On(GuardSetting::LoadAfterReset)) {
        // The folder, a backslash, then "\QVGuard.exe": the doubled backslash is the target's.
        // Best effort, as the settings themselves: the next save tries again.
        (void)shell::CreateShortcut(link, u"\"" + std::u16string(installFolder) + u"\\" +
                                              std::u16string(installation::kGuardProgram) + u"\"");
    } else {
        (void)files::DeleteFile(link);  // no link is what was asked for; a missing one is fine
    }
    UpdateAutostartEntry(settings, installFolder);
}

void UpdateAutostartEntry(const CGuardSettings& settings, std::u16string_view installFolder) {
    const std::filesystem::path root = device::Root();
    const std::string name = installation::GuardAutostartName(root);
    const Status done =
        settings.On(GuardSetting::LoadAfterReset)
            ? autostart::WriteEntry(
                  name, installation::GuardAutostartEntry(
                            root, device::ToHostPath(std::u16string(installFolder) +
                                                     std::u16string(installation::kGuardProgram))))
            : autostart::RemoveEntry(name);
    // The handheld's shortcut fails silently; a desktop's entry that fails is said in the log.
    if (!done) std::fprintf(stderr, "QVGuard: autostart entry: %s\n", done.ToString().c_str());
}

}  // namespace qv::guard
