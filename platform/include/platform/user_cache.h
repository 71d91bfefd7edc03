// The user's cache folder on the host, where programs keep what they can always build again:
// $XDG_CACHE_HOME/quorvantis, else ~/.cache/quorvantis. It lies outside every device, so its
// files are named by the caller (a plain name, no separator) and never reached through a device
// path.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace qv::usercache {

// The folder, created (for this user only) when missing; a failure when it cannot be.
[[nodiscard]] Result<std::filesystem::path> Folder();
// A file of the folder: Read opens an existing regular file, Write creates or truncates one
// (links are never followed).
[[nodiscard]] Result<files::File> Open(std::string_view name, files::OpenMode mode);
// Renames `from` over `to` in one step.
[[nodiscard]] Status Replace(std::string_view from, std::string_view to);
[[nodiscard]] Status Remove(std::string_view name);

}  // namespace qv::usercache
