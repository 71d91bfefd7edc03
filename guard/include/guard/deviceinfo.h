// The rows of the device information dialog: file-system figures of the snapshot beside the
// memory, storage and battery figures of the platform.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "guard/snapshot.h"

namespace qv::guard {

constexpr size_t kDeviceInfoRows = 8;
extern const std::array<const char16_t*, kDeviceInfoRows> kDeviceInfoLabels;

// The platform's figures the rows show; read anew on every call.
class IDeviceQueries {
public:
    struct Pair {
        uint64_t total = 0;
        uint64_t free = 0;
    };
    virtual ~IDeviceQueries() = default;
    // Physical memory: total and available bytes; nullopt when it cannot be read.
    virtual std::optional<Pair> Memory() = 0;
    // The object store: size and free bytes.
    virtual std::optional<Pair> Store() = 0;
    // The main battery's remaining charge in percent; 255 when not known.
    virtual uint8_t BatteryPercent() = 0;
};

// The second column of rows 0 to 7. A figure that cannot be read is an empty text; a battery
// whose charge is not known reads "Unknown" rather than the platform's 255 %.
std::array<std::u16string, kDeviceInfoRows> DeviceInfoValues(const CFileSnapshot& snapshot,
                                                             IDeviceQueries& queries);

// The message of a tapped row: " label\n\n value\n", each cut at 64 characters.
std::u16string DeviceInfoRowMessage(std::u16string_view label, std::u16string_view value);

}  // namespace qv::guard
