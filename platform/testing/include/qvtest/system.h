// System queries with readings a test chooses. Each query answers the reading set last, or fails
// when the test made it fail, and counts its calls so that a test sees when a reading was taken.
#pragma once

#include <optional>

#include "platform/system.h"

namespace qvtest {

class FakeSystem : public qv::system::ISystemQueries {
public:
    std::optional<qv::system::MemoryStatus> memory;  // nullopt: the query fails
    std::optional<qv::system::StoreInfo> store;
    qv::system::PowerStatus power;
    uint32_t processor = 0;
    std::optional<qv::system::VersionInfo> version;
    qv::system::ScreenSize screen;
    int calls = 0;

    std::optional<qv::system::MemoryStatus> GlobalMemoryStatus() override {
        ++calls;
        return memory;
    }
    std::optional<qv::system::StoreInfo> ObjectStoreInformation() override {
        ++calls;
        return store;
    }
    qv::system::PowerStatus ExtendedPowerStatus() override {
        ++calls;
        return power;
    }
    uint32_t ProcessorType() override {
        ++calls;
        return processor;
    }
    std::optional<qv::system::VersionInfo> Version() override {
        ++calls;
        return version;
    }
    qv::system::ScreenSize ScreenMetrics() override {
        ++calls;
        return screen;
    }
};

}  // namespace qvtest
