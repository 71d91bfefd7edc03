// A child for window tests, running until killed. Its command line:
//   TITLE         one top-level window with that title
//   dialog|TITLE  and, mapped after it, a window without a title that belongs to it (a dialog)
//   two|TITLE     and, mapped after it, "Second window"; then the first is raised above it
//   wm            a stand-in window manager: it names itself on the root, keeps _NET_CLIENT_LIST
//                 in the order windows were mapped, and activates a window on _NET_ACTIVE_WINDOW;
//                 it shows a window of its own once it manages windows
// Each window says which process owns it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"

// Last: Xlib defines macros (Status, Bool, None) that would rename things in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

Window Show(Display* display, const std::string& title, Window owner) {
    const int screen = DefaultScreen(display);
    const Window w = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, 200, 100, 1,
                                         BlackPixel(display, screen), WhitePixel(display, screen));
    const long pid = ::getpid();
    XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    if (!title.empty())
        XChangeProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
    if (owner) XSetTransientForHint(display, w, owner);
    XMapWindow(display, w);
    return w;
}

void Publish(Display* display, const std::vector<Window>& clients) {
    std::vector<long> ids(clients.begin(), clients.end());
    XChangeProperty(display, DefaultRootWindow(display),
                    XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XFlush(display);
}

[[noreturn]] void ManageWindows(Display* display) {
    const Window root = DefaultRootWindow(display);
    const Window check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    for (Window w : {root, check})
        XChangeProperty(display, w, supporting, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check), 1);
    XSelectInput(display, root, SubstructureNotifyMask);
    std::vector<Window> clients;
    Publish(display, clients);
    // Its own window, listed once the manager listens: a test waits for it before going on.
    Show(display, "Window manager", 0);
    for (;;) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == MapNotify && !e.xmap.override_redirect &&
            std::find(clients.begin(), clients.end(), e.xmap.window) == clients.end()) {
            clients.push_back(e.xmap.window);
            Publish(display, clients);
        } else if (e.type == DestroyNotify || e.type == UnmapNotify) {
            const Window gone = e.type == DestroyNotify ? e.xdestroywindow.window : e.xunmap.window;
            clients.erase(std::remove(clients.begin(), clients.end(), gone), clients.end());
            Publish(display, clients);
        } else if (e.type == ClientMessage && e.xclient.message_type == active) {
            XRaiseWindow(display, e.xclient.window);
            XSetInputFocus(display, e.xclient.window, RevertToParent, CurrentTime);
            XFlush(display);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string line = qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv));
    const bool dialog = line.rfind("dialog|", 0) == 0;
    const bool two = line.rfind("two|", 0) == 0;
    if (dialog) line.erase(0, 7);
    if (two) line.erase(0, 4);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "qvtest_window: no display\n");
        return 1;
    }
    if (line == "wm") ManageWindows(display);
    const Window main = Show(display, line, 0);
    if (dialog) Show(display, "", main);
    if (two) {
        Show(display, "Second window", 0);
        XRaiseWindow(display, main);
    }
    XSync(display, False);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}
