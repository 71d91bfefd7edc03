// The guard's settings as the registry holds them: read and written by the guard, first written
// by the device installer.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "installation/install_folder.h"

namespace qv::installation {

// Under the current user: the guard's six on/off settings, 32-bit numbers.
inline constexpr char16_t kGuardSettingsKey[] =
    u"Software\\Quorvantis Corp.\\Mobile Antivirus\\QVGuard";
static_assert(std::u16string_view(kGuardSettingsKey).starts_with(kProductKey));
// In the order they are read and written.
inline constexpr std::u16string_view kGuardSettingNames[] = {
    u"ShowQVGuardWhenVirusFound", u"BackgroundScanning", u"NotifyWhenVirusDetected",
    u"NotifyOnIOOperations",      u"LoadAfterReset",     u"LogIOOperations",
};
inline constexpr size_t kGuardSettingNameCount = std::size(kGuardSettingNames);

// As the package first writes them: it scans in the background, tells of a virus and opens;
// bubbles for every file change and the I/O log (1000 records) are off; the start-up shortcut is
// the guard's own business, so LoadAfterReset starts off.
inline constexpr uint32_t kGuardSettingDefaults[kGuardSettingNameCount] = {1, 1, 1, 0, 0, 0};

// The guard's capacity: the number of recorded files at which it stops as the handheld's did
// ("Heap overloaded"). A 32-bit number `FileCapacity` under the settings key, which the guard
// only reads; absent (the device's default), zero or not a number: kDefaultGuardCapacity.
inline constexpr char16_t kGuardCapacityValue[] = u"FileCapacity";
inline constexpr int32_t kDefaultGuardCapacity = 5999;
int32_t ReadGuardCapacity();
// Raises the value to `capacity` when it is lower (never lowers it); false when it cannot be
// written.
bool RaiseGuardCapacity(int32_t capacity);

}  // namespace qv::installation
