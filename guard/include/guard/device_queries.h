// The device information dialog's figures from the running machine.
#pragma once

#include <memory>

#include "guard/deviceinfo.h"

namespace qv::guard {

std::unique_ptr<IDeviceQueries> MakeHostDeviceQueries();

}  // namespace qv::guard
