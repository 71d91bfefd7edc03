// The top-level windows of the desktop, as the window manager lists them, through X11: which are
// visible, which process owns each, their titles, and bringing one to the front. Headless (no
// display, or QV_UI=headless) there are no windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::windows {

using WindowHandle = uint32_t;  // an X11 window identifier; 0 = none

// One connection to the display, for one piece of work; closed when dropped. A server that goes
// away meanwhile makes the calls answer "none", never ends the process.
class Desktop {
public:
    // nullptr when headless or the display cannot be opened.
    static std::unique_ptr<Desktop> Open();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Visible top-level windows in the window manager's order (_NET_CLIENT_LIST: the order they
    // were first mapped); with no window manager running, the root's mapped children from the
    // bottom of the stack up.
    std::vector<WindowHandle> VisibleTopLevel();
    // The process that says it owns the window (_NET_WM_PID); 0 when it does not say.
    uint32_t OwnerProcess(WindowHandle window);
    // The window's title (_NET_WM_NAME, else WM_NAME), cut to `maxUnits` UTF-16 code units,
    // never inside a surrogate pair.
    std::u16string Text(WindowHandle window, size_t maxUnits);
    // The window this one belongs to (WM_TRANSIENT_FOR, as a dialog names its main window);
    // 0 when none.
    WindowHandle Parent(WindowHandle window);
    // Raises the window and gives it the input focus (through the window manager when one runs).
    // True when that was done.
    bool BringToForeground(WindowHandle window);

private:
    struct State;
    explicit Desktop(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qv::windows
