/*
 * Reports a pending update only when the current user's update-available value reads as a nonzero
 * 32-bit number. A missing key or an unreadable value means none.
 */
#include "installation/updates.h"

#include <cstdint>

#include "platform/bytes.h"
#include "platform/registry.h"

namespace qv::updates {

bool UpdatePending() {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser), kUpdatesKey, key).ok())
        return false;
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    if (!registry::QueryValue(key, kFlagUpdateAvailable, nullptr, data, &size).ok()) return false;
    return bytes::GetU32(data) != 0;
}

}  // namespace qv::updates
