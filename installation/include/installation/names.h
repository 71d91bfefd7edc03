// Names that several programs of the suite agree on: named objects and the stand-ins for the
// platform's own programs. Each side includes this one header.
#pragma once

#include <cstdint>

namespace qv::names {

// The running user interface's main window handle, 32-bit little-endian; held by every utility
// object, tested and read by the loader.
inline constexpr char16_t kSharedInstanceBlock[] = u"QVShrData";
inline constexpr uint32_t kSharedInstanceBlockSize = 4;
// Held by the running guard; signalled, it asks the guard to close.
inline constexpr char16_t kGuardStartedEvent[] = u"@QVGuardStarted@";
// The platform's web browser: our stand-in hands the address to the desktop.
inline constexpr char16_t kBrowserProgram[] = u"\\Windows\\iexplore.exe";

}  // namespace qv::names
