/*
 * Turns the system query interface into the narrow device queries the guard displays. Memory and
 * object-store figures come back as a total/free pair, or nothing when the system call yields
 * nothing. Battery percent passes straight through. The object from MakeDeviceQueries keeps a
 * reference to the caller's system queries, so those must outlive it.
 */
#include "guard/device_queries.h"

namespace qv::guard {

namespace {

class CDeviceQueries final : public IDeviceQueries {
public:
    explicit CDeviceQueries(system::ISystemQueries& system) : m_system(system) {}

    std::optional<Pair> Memory() override {
        const auto memory = m_system.GlobalMemoryStatus();
        if (!memory) return std::nullopt;
        return Pair{memory->totalBytes, memory->availableBytes};
    }
    std::optional<Pair> Store() override {
        const auto store = m_system.ObjectStoreInformation();
        if (!store) return std::nullopt;
        return Pair{store->sizeBytes, store->freeBytes};
    }
    uint8_t BatteryPercent() override { return m_system.ExtendedPowerStatus().batteryLifePercent; }

private:
    system::ISystemQueries& m_system;
};

}  // namespace

std::unique_ptr<IDeviceQueries> MakeDeviceQueries(system::ISystemQueries& system) {
    return std::make_unique<CDeviceQueries>(system);
}

}  // namespace qv::guard
