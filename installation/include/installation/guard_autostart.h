// The host user's autostart entry that starts a device's guard at login, as the guard's setting
// "Load SentryWatch after SOFT reset" asks on a desktop: one entry per device, named after the
// device's folder, so that the guard, the tests and the suite's removal name the same file.
#pragma once

#include <filesystem>
#include <string>

namespace qv::installation {

// "quorvantis-guard-" and 16 hex digits of the device folder's hash, ".desktop".
std::string GuardAutostartName(const std::filesystem::path& deviceRoot);
// The entry: the guard program (a host path) on that device, its standard error appended to the
// device's suite.log.
std::string GuardAutostartEntry(const std::filesystem::path& deviceRoot,
                                const std::filesystem::path& guardProgram);

}  // namespace qv::installation
