// The device: a host folder (QV_DEVICE) holding the device's file system, registry and the
// namespace of its named objects. Device paths are UTF-16, backslash-separated, rooted at "\".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::device {

// QV_DEVICE, else $XDG_DATA_HOME/quorvantis, else ~/.local/share/quorvantis. Created if missing,
// with its fs/ folder.
std::filesystem::path Root();
// Whether the device's folder is still there. A program whose device was removed under it can
// no longer be reached through the device's named objects, nor reach anything of it.
bool Exists();
// The host folder that is the device path "\".
std::filesystem::path FsRoot();

// "\a\b" form: backslashes, no empty, "." or ".." components, never above the root, no trailing
// backslash (the root itself is "\"). Forward slashes count as separators.
std::u16string NormalizePath(std::u16string_view devicePath);
// The host names of the normalized path's components, from the root (text::DeviceNameToHost each:
// a component never splits into two host names).
std::vector<std::string> HostNames(std::u16string_view devicePath);
std::filesystem::path ToHostPath(std::u16string_view devicePath);
// The device path of a host path under FsRoot(); nullopt when it lies outside the device.
std::optional<std::u16string> FromHostPath(const std::filesystem::path& hostPath);

}  // namespace qv::device
