// Shell services: the special folders and shortcuts. A shortcut is a small text file, as the
// platform writes them: the length of the target text in decimal, '#', the target text (8-bit).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace qv::shell {

enum class SpecialFolder {
    StartUp,    // "\Windows\StartUp": programs started after a reset
    StartMenu,  // "\Windows\Start Menu"
    Programs,   // "\Windows\Start Menu\Programs"
};

// The folder's device path; the folder is created when the device does not have it yet.
std::u16string SpecialFolderPath(SpecialFolder folder);

// Writes (or replaces) the shortcut file. The target is kept as given, quotes included.
[[nodiscard]] Status CreateShortcut(std::u16string_view shortcutPath, std::u16string_view target);
// The target of a shortcut file; nullopt when missing or not in the shortcut form.
std::optional<std::u16string> ReadShortcut(std::u16string_view shortcutPath);

}  // namespace qv::shell
