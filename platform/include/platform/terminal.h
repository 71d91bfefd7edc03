// A terminal window of the host for a device program with a text interface that is started from
// the desktop (the guard's menu, a desktop entry), where no terminal is there to show it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/status.h"

namespace qv::terminal {

// The terminal programs tried, in this order; each takes "-e PROGRAM".
inline constexpr char kDebianTerminal[] = "x-terminal-emulator";
inline constexpr char kTerminalVariable[] = "TERMINAL";
inline constexpr char kFallbackTerminal[] = "xterm";

// The first of Debian's x-terminal-emulator, the program named by `terminalVariable` ($TERMINAL:
// a name looked up on `searchPath`, or a path) and xterm that is an executable file; nullopt when
// none is.
std::optional<std::string> FindTerminal(std::string_view searchPath,
                                        std::string_view terminalVariable);

// Starts the device program at that path in a new terminal window (the terminal found from PATH
// and $TERMINAL). Fails, naming what it looked for, when the host has no terminal program.
[[nodiscard]] Result<std::unique_ptr<process::Process>> StartInTerminal(
    std::u16string_view deviceProgramPath);

// Whether this process reads an interactive terminal as its foreground job: standard input is a
// terminal whose foreground process group is ours (not started in the background, not from a
// pipe or a menu).
bool InForegroundOfTerminal();

}  // namespace qv::terminal
