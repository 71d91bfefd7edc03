/*
 * Finds a terminal emulator and starts a device program inside it, and tells whether the process
 * owns its terminal's foreground. FindTerminal tries three names in a fixed order, each resolved
 * by OnPath against a colon-separated search list. StartInTerminal first maps the device path to a
 * host path, fails with ENOENT when either step finds nothing, then runs the terminal with "-e"
 * and that host path.
 */
#include "platform/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"

namespace qv::terminal {

namespace {

bool Executable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> OnPath(std::string_view name, std::string_view searchPath) {
    if (name.empty()) return std::nullopt;
    // A name holding a slash is a path and is checked as it stands, never searched for.
    if (name.find('/') != std::string_view::npos) {
        const std::string path(name);
        return Executable(path) ? std::optional(path) : std::nullopt;
    }
    size_t start = 0;
    // The <= bound lets the last entry, which has no colon after it, be read: for "/a:/b" the
    // second pass takes "/b" with end at the size.
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        // An empty entry is the current folder, which a program started from a menu has not
        // chosen: never looked in.
        if (end > start) {
            std::string candidate(searchPath.substr(start, end - start));
            candidate += '/';
            candidate += name;
            if (Executable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> FindTerminal(std::string_view searchPath,
                                        std::string_view terminalVariable) {
    // The first name that resolves wins; an empty variable value makes OnPath fail at once, so the
    // search moves on to the fallback.
    for (const std::string_view name :
         {std::string_view(kDebianTerminal), terminalVariable, std::string_view(kFallbackTerminal)})
        if (auto found = OnPath(name, searchPath)) return found;
    return std::nullopt;
}

Result<std::unique_ptr<process::Process>> StartInTerminal(std::u16string_view deviceProgramPath) {
    const Result<std::string> program = files::HostPathBeneath(deviceProgramPath);
    if (!program)
        return Status(ENOENT, "start " + text::Utf16ToUtf8(deviceProgramPath) + ": not found");
    const char* path = std::getenv("PATH");
    const char* variable = std::getenv(kTerminalVariable);
    const std::optional<std::string> terminal =
        FindTerminal(path ? path : "/usr/local/bin:/usr/bin:/bin", variable ? variable : "");
    if (!terminal)
        return Status(ENOENT, std::string("no terminal program found (") + kDebianTerminal + ", $" +
                                  kTerminalVariable + ", " + kFallbackTerminal + ")");
    return process::StartHostArgs(*terminal, {"-e", *program});
}

bool InForegroundOfTerminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

}  // namespace qv::terminal
