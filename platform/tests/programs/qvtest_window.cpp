// A child for window tests: shows a top-level window titled by its command line and, when the
// line begins with "dialog|", a second window with no title of its own that belongs to the first
// (as a dialog does), mapped after it. Each says which process owns it. Runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/text.h"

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

}  // namespace

int main(int argc, char** argv) {
    std::string line = qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv));
    const bool dialog = line.rfind("dialog|", 0) == 0;
    if (dialog) line.erase(0, 7);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "qvtest_window: no display\n");
        return 1;
    }
    const Window main = Show(display, line, 0);
    if (dialog) Show(display, "", main);
    XSync(display, False);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}
