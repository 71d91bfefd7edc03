// The host user's autostart entries: desktop files in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart) that a desktop starts at login. They lie outside every device, so they are
// named by the caller (a plain name ending in ".desktop") and never reached through a device path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv::autostart {

// The folder; nullopt when neither variable gives an absolute path.
std::optional<std::filesystem::path> Folder();
// The Exec value that runs `argv` as given: each argument quoted as the desktop entry format
// asks, then escaped as its string values are ('%' doubled, so that no field code is read).
std::string ExecLine(const std::vector<std::string>& argv);
// Writes the entry whole (a new file put in place in one step); the folder is made when missing.
[[nodiscard]] Status WriteEntry(std::string_view name, std::string_view contents);
// Removes the entry; one that is not there is no failure.
[[nodiscard]] Status RemoveEntry(std::string_view name);

}  // namespace qv::autostart
