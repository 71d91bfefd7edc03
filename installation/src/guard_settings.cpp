/*
 * Reads the guard's file capacity from the current user's settings key and raises it, falling back
 * to kDefaultGuardCapacity when the value is absent or zero.
 */
#include "installation/guard_settings.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "platform/registry.h"

namespace qv::installation {

int32_t ReadGuardCapacity() {
    const std::optional<uint32_t> value =
        registry::GetDword(registry::Hive::CurrentUser, kGuardSettingsKey, kGuardCapacityValue);
    if (!value || *value == 0) return kDefaultGuardCapacity;
    // Clamped so the unsigned value never turns negative when cast: 0xFFFFFFFF reads as
    // 2147483646.
    return static_cast<int32_t>(std::min<uint32_t>(*value, INT32_MAX - 1));
}

bool RaiseGuardCapacity(int32_t capacity) {
    // The comparison uses the value as read, default included, so with no value stored, asking for
    // 5999 or less writes nothing and returns true.
    if (ReadGuardCapacity() >= capacity) return true;
    return registry::SetDword(registry::Hive::CurrentUser, kGuardSettingsKey, kGuardCapacityValue,
                              static_cast<uint32_t>(capacity))
        .ok();
}

}  // namespace qv::installation
