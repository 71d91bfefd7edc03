// The guard's six on/off settings: read once at start-up, written back by the settings dialog,
// and read by every thread of the guard without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "installation/guard_settings.h"

namespace qv::guard {

// In the order they are read and written.
enum class GuardSetting {
    ShowQVGuardWhenVirusFound,
    BackgroundScanning,
    NotifyWhenVirusDetected,
    NotifyOnIOOperations,
    LoadAfterReset,
    LogIOOperations,
};
constexpr size_t kGuardSettingCount = 6;

// Under the current user.
inline constexpr const char16_t* kGuardSettingsKey = installation::kGuardSettingsKey;

class CGuardSettings {
public:
    uint32_t Get(GuardSetting s) const {
        return m_adwValues[static_cast<size_t>(s)].load(std::memory_order_relaxed);
    }
    bool On(GuardSetting s) const { return Get(s) != 0; }
    void Set(GuardSetting s, uint32_t value) {
        m_adwValues[static_cast<size_t>(s)].store(value, std::memory_order_relaxed);
    }
    static std::u16string_view Name(GuardSetting s);

private:
    std::array<std::atomic<uint32_t>, kGuardSettingCount> m_adwValues{};
};

// Reads the six values in order; stops at the first that cannot be read. True only when all six
// were read; values read before a failure keep their new contents.
bool ReadGuardSettings(CGuardSettings& settings);
// Writes the six values to the existing key; a missing key writes nothing. Failures are ignored.
void WriteGuardSettings(const CGuardSettings& settings);

using installation::kDefaultGuardCapacity;
using installation::ReadGuardCapacity;

// "\Windows\StartUp\QVGuard.lnk".
std::u16string StartupShortcutPath();
// LoadAfterReset on: (re)create the start-up shortcut to the guard in the install folder; off:
// delete it. Failures are silent. The autostart entry follows it.
void UpdateStartupShortcut(const CGuardSettings& settings, std::u16string_view installFolder);
// The same for the host user's autostart entry (installation/guard_autostart.h), which starts
// the guard of this device at login on a desktop; a failure goes to standard error.
void UpdateAutostartEntry(const CGuardSettings& settings, std::u16string_view installFolder);

}  // namespace qv::guard
