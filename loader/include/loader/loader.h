// The loader's start-up: one user interface at a time, a pending update handed over to its
// program, else the script host with the user-interface script and then the guard.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::loader {

// Every path the loader builds lives in a buffer of this many characters, terminator included.
constexpr size_t kPathChars = 256;

// Install path and name joined, or nullopt when the result does not fit the path buffer.
std::optional<std::u16string> JoinPath(std::u16string_view installPath, std::u16string_view name);
// The update program's path: one separator before "_updates_\", whether or not the install path
// ends in a backslash; nullopt when it does not fit.
std::optional<std::u16string> UpdateProgramPath(std::u16string_view installPath,
                                                std::u16string_view updateExec);

// The whole run; returns the exit code (always 0).
int Run();

}  // namespace qv::loader
