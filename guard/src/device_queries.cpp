#include "guard/device_queries.h"

namespace qv::guard {

namespace {

// Until the platform's system queries arrive, the figures are not known.
class CHostDeviceQueries final : public IDeviceQueries {
public:
    std::optional<Pair> Memory() override { return std::nullopt; }
    std::optional<Pair> Store() override { return std::nullopt; }
    uint8_t BatteryPercent() override { return 255; }
};

}  // namespace

std::unique_ptr<IDeviceQueries> MakeHostDeviceQueries() {
    return std::make_unique<CHostDeviceQueries>();
}

}  // namespace qv::guard
