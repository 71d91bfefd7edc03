/*
 * Talks to the X server through Xlib to list visible top-level windows, read a window's owning
 * process, title and transient parent, and raise and focus a window. Desktop::Open connects unless
 * headless mode is asked for or DISPLAY is unset, and interns every atom once. Each query returns
 * early once the connection is marked dead and wraps its requests in a Requests guard, which holds
 * g_xlib while our error handler is installed and counts errors on this display. When a window
 * manager following the desktop conventions runs, windows come from its client list and activation
 * is asked of it; otherwise the root's children are used and the window is raised and focused
 * directly.
 */
#include "platform/windows.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/text.h"

// Last: Xlib defines macros (Status, Bool, None) that would rename things in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::windows {

namespace {

// Xlib reports request errors through one handler for the whole process. Ours is installed only
// around our own requests, under this mutex, and hands errors of other connections on to the
// handler it replaced.
std::mutex g_xlib;
// The display whose errors are counted; null whenever no Requests is alive.
Display* g_display = nullptr;
// Reset to zero by each Requests, so it counts only the current call's errors.
int g_errors = 0;
XErrorHandler g_previous = nullptr;

// Returning 0 lets Xlib carry on instead of ending the process; errors of any other display go to
// the replaced handler, or are dropped if there was none.
int CountError(Display* display, XErrorEvent* event) {
    if (display == g_display) {
        ++g_errors;
        return 0;
    }
    return g_previous ? g_previous(display, event) : 0;
}

// Xlib's default ends the process when the connection breaks; returning marks it dead instead.
void KeepRunning(Display*, void* dead) {
    *static_cast<bool*>(dead) = true;
}

// Only the exact value "headless" counts; any other value still opens the display.
bool WantHeadless() {
    const char* ui = std::getenv("QV_UI");
    return ui && std::string_view(ui) == "headless";
}

// The requests of one call, with our error handler; Errors() after a round trip tells whether
// any of them failed.
class Requests {
public:
    // The lock member is built before the body runs, so the globals are only touched while g_xlib
    // is held.
    explicit Requests(Display* display) : lock_(g_xlib) {
        g_display = display;
        g_errors = 0;
        g_previous = XSetErrorHandler(CountError);
    }
    // The body runs before lock_ is destroyed, so the previous handler is back in place before
    // another thread can install its own.
    ~Requests() {
        XSetErrorHandler(g_previous);
        g_display = nullptr;
    }
    // XSync waits for the server to answer every queued request, so errors caused by them have
    // reached CountError before the count is read.
    int Errors(Display* display) {
        XSync(display, False);
        return g_errors;
    }

private:
    std::lock_guard<std::mutex> lock_;
};

// Cuts to at most maxUnits UTF-16 units without leaving half a surrogate pair: with maxUnits 3 and
// a pair in units 3 and 4, the cut keeps the high half at unit 3, which is dropped, giving 2
// units.
std::u16string CutUnits(std::u16string text, size_t maxUnits) {
    if (text.size() <= maxUnits) return text;
    text.resize(maxUnits);
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    return text;
}

}  // namespace

struct Desktop::State {
    Display* display = nullptr;
    bool dead = false;
    Atom clientList = None, supportingCheck = None, pid = None, netName = None, utf8 = None,
         activeWindow = None;

    // A property of `type` as 32-bit items (Xlib hands format-32 items as longs).
    std::vector<unsigned long> Longs(Window window, Atom property, Atom type) {
        std::vector<unsigned long> items;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Anything but a property of exactly the asked type in format 32 yields an empty vector,
        // which callers treat as absent.
        if (XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, False, type, &actual,
                               &format, &count, &after, &data) == Success &&
            actual == type && format == 32 && data)
            items.assign(reinterpret_cast<unsigned long*>(data),
                         reinterpret_cast<unsigned long*>(data) + count);
        if (data) XFree(data);
        return items;
    }

    // A window manager that follows the desktop conventions names a window of its own on the
    // root, and that window names itself.
    bool WindowManagerRuns() {
        const Window root = DefaultRootWindow(display);
        const auto check = Longs(root, supportingCheck, XA_WINDOW);
        // A stale check property left by a window manager that exited points to a missing or
        // foreign window, and the second lookup fails, so a leftover property is not taken as a
        // running manager.
        if (check.size() != 1) return false;
        const auto self = Longs(check[0], supportingCheck, XA_WINDOW);
        return self.size() == 1 && self[0] == check[0];
    }

    bool Viewable(Window window) {
        XWindowAttributes a{};
        // IsViewable needs the window and all its ancestors mapped; InputOnly windows are excluded
        // because they have nothing to show.
        return XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable &&
               a.c_class == InputOutput;
    }
};

Desktop::Desktop(std::unique_ptr<State> state) : state_(std::move(state)) {}

Desktop::~Desktop() {
    if (state_ && state_->display) XCloseDisplay(state_->display);
}

std::unique_ptr<Desktop> Desktop::Open() {
    if (WantHeadless()) return nullptr;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    auto state = std::make_unique<State>();
    state->display = XOpenDisplay(name);
    if (!state->display) return nullptr;
    // From here a broken connection only sets state->dead, which every method checks before
    // sending anything.
    XSetIOErrorExitHandler(state->display, KeepRunning, &state->dead);
    State& s = *state;
    s.clientList = XInternAtom(s.display, "_NET_CLIENT_LIST", False);
    s.supportingCheck = XInternAtom(s.display, "_NET_SUPPORTING_WM_CHECK", False);
    s.pid = XInternAtom(s.display, "_NET_WM_PID", False);
    s.netName = XInternAtom(s.display, "_NET_WM_NAME", False);
    s.utf8 = XInternAtom(s.display, "UTF8_STRING", False);
    s.activeWindow = XInternAtom(s.display, "_NET_ACTIVE_WINDOW", False);
    return std::unique_ptr<Desktop>(new Desktop(std::move(state)));
}

std::vector<WindowHandle> Desktop::VisibleTopLevel() {
    State& s = *state_;
    std::vector<WindowHandle> visible;
    if (s.dead) return visible;
    Requests requests(s.display);
    const Window root = DefaultRootWindow(s.display);
    std::vector<unsigned long> candidates;
    if (s.WindowManagerRuns()) {
        candidates = s.Longs(root, s.clientList, XA_WINDOW);
    } else {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // Without a window manager, the root's direct children are taken as the top-level windows.
        if (XQueryTree(s.display, root, &rootReturn, &parent, &children, &count) && children)
            candidates.assign(children, children + count);
        if (children) XFree(children);
    }
    // dead is checked on each window so that after the connection breaks no more requests go out.
    for (unsigned long w : candidates)
        if (!s.dead && s.Viewable(w)) visible.push_back(static_cast<WindowHandle>(w));
    return visible;
}

uint32_t Desktop::OwnerProcess(WindowHandle window) {
    State& s = *state_;
    if (s.dead || !window) return 0;
    Requests requests(s.display);
    const auto pid = s.Longs(window, s.pid, XA_CARDINAL);
    // Zero stands for unknown, both when the property is missing and when it does not hold exactly
    // one item.
    return pid.size() == 1 ? static_cast<uint32_t>(pid[0]) : 0;
}

std::u16string Desktop::Text(WindowHandle window, size_t maxUnits) {
    State& s = *state_;
    if (s.dead || !window) return {};
    Requests requests(s.display);
    std::u16string text;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(s.display, window, s.netName, 0, 0x7FFFFFFF, False, s.utf8, &actual,
                           &format, &count, &after, &data) == Success &&
        actual == s.utf8 && format == 8 && data)
        text = text::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(data), count));
    if (data) XFree(data);
    // An empty or missing _NET_WM_NAME falls through to the older WM_NAME property.
    if (!text.empty()) return CutUnits(std::move(text), maxUnits);

    XTextProperty name{};
    if (XGetWMName(s.display, window, &name) && name.value) {
        const std::string_view bytes(reinterpret_cast<char*>(name.value), name.nitems);
        if (name.encoding == XA_STRING) {
            text = text::WidenLatin1(bytes);
        } else if (name.encoding == s.utf8) {
            text = text::Utf8ToUtf16(bytes);
        } else {
            char** list = nullptr;
            int n = 0;
            // A positive result only counts characters that could not be converted, so it is still
            // used; negative results are failures.
            if (Xutf8TextPropertyToTextList(s.display, &name, &list, &n) >= Success && list) {
                for (int i = 0; i < n; ++i) text += text::Utf8ToUtf16(list[i]);
                XFreeStringList(list);
            }
        }
    }
    if (name.value) XFree(name.value);
    return CutUnits(std::move(text), maxUnits);
}

WindowHandle Desktop::Parent(WindowHandle window) {
    State& s = *state_;
    if (s.dead || !window) return 0;
    Requests requests(s.display);
    Window owner = 0;
    // A window without a transient-for hint yields 0, the same value used for a dead connection or
    // null window.
    if (!XGetTransientForHint(s.display, window, &owner)) return 0;
    return static_cast<WindowHandle>(owner);
}

bool Desktop::BringToForeground(WindowHandle window) {
    State& s = *state_;
    if (s.dead || !window) return false;
    Requests requests(s.display);
    const Window root = DefaultRootWindow(s.display);
    if (s.WindowManagerRuns()) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = s.activeWindow;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // asked for by the user's task list, which managers honour
        event.xclient.data.l[1] = CurrentTime;
        // The managers expect the activation request as a message sent to the root with these
        // masks; success here means it was delivered without X errors, not that the manager
        // complied.
        const int sent = XSendEvent(s.display, root, False,
                                    SubstructureRedirectMask | SubstructureNotifyMask, &event);
        return sent != 0 && requests.Errors(s.display) == 0 && !s.dead;
    }
    if (!s.Viewable(window)) return false;
    XRaiseWindow(s.display, window);
    XSetInputFocus(s.display, window, RevertToParent, CurrentTime);
    // Errors() syncs, so the raise and focus are applied before the focus is read back to confirm
    // it.
    if (requests.Errors(s.display) != 0 || s.dead) return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(s.display, &focus, &revert);
    return focus == window;
}

}  // namespace qv::windows
