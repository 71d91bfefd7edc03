// The device information dialog's figures from the platform's system queries.
#pragma once

#include <memory>

#include "guard/deviceinfo.h"
#include "platform/system.h"

namespace qv::guard {

std::unique_ptr<IDeviceQueries> MakeDeviceQueries(system::ISystemQueries& system);

}  // namespace qv::guard
