/*
 * Builds the text for the device information rows. DeviceInfoValues fills one value for each label
 * in kDeviceInfoLabels, in the same order, from the file snapshot and the device queries.
 * DeviceInfoRowMessage joins a label and a value into one message, cutting each part to a fixed
 * length.
 */
#include "guard/deviceinfo.h"

#include "platform/text.h"

namespace qv::guard {

const std::array<const char16_t*, kDeviceInfoRows> kDeviceInfoLabels = {
    u"Total Files:",
    u"Latest I/O (W/C):",
    u"Latest I/O Time:",
    u"Largest File Path:",
    u"Largest File Size:",
    u"MEM App Used/Total:",
    u"MEM Storage Used/Total:",
    u"Battery Life Time:",
};

namespace {

// A battery reading equal to this value shows as Unknown instead of a percentage.
constexpr uint8_t kUnknownPercent = 255;
constexpr size_t kRowTextLimit = 64;

double Megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / 1024.0 / 1024.0;
}

std::u16string UsedOfTotal(const std::optional<IDeviceQueries::Pair>& figures) {
    // When the system gives no figures, the row is left empty.
    if (!figures) return {};
    // Used is clamped at zero when free exceeds total. Example: total 2097152 and free 524288 give
    // used 1572864, printed as 1.50MB/2.00MB.
    const uint64_t used = figures->total > figures->free ? figures->total - figures->free : 0;
    return text::Format("%.2fMB/%.2fMB", Megabytes(used), Megabytes(figures->total));
}

}  // namespace

std::array<std::u16string, kDeviceInfoRows> DeviceInfoValues(const CFileSnapshot& snapshot,
                                                             IDeviceQueries& queries) {
    const uint8_t battery = queries.BatteryPercent();
    return {
        text::Format("%ld", static_cast<long>(snapshot.LiveFileCount())),
        snapshot.LatestFilePath(),
        snapshot.LatestFileTimeText(),
        snapshot.LargestFilePath(),
        snapshot.LargestFileSizeText(),
        UsedOfTotal(queries.Memory()),
        UsedOfTotal(queries.Store()),
        battery == kUnknownPercent ? std::u16string(u"Unknown")
                                   : text::Format("%ld%%", static_cast<long>(battery)),
    };
}

std::u16string DeviceInfoRowMessage(std::u16string_view label, std::u16string_view value) {
    // Label and value are each cut to 64 UTF-16 units before a leading space is added.
    return u" " + std::u16string(label.substr(0, kRowTextLimit)) + u"\n\n " +
           std::u16string(value.substr(0, kRowTextLimit)) + u"\n";
}

}  // namespace qv::guard
