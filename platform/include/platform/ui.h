// User interface services: message boxes, notification bubbles, the notification-area icon,
// dialogs and the wait cursor, behind one interface with two back ends. The headless back end
// writes one JSON line per event to QV_UI_JOURNAL and answers message boxes from QV_UI_ANSWERS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ui {

// Message box types and answers keep the platform's numbers.
constexpr uint32_t MB_OK = 0x00;
constexpr uint32_t MB_OKCANCEL = 0x01;
constexpr uint32_t MB_YESNOCANCEL = 0x03;
constexpr uint32_t MB_YESNO = 0x04;
constexpr uint32_t MB_ICONSTOP = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_TYPEMASK = 0x0F;
constexpr uint32_t MB_ICONMASK = 0xF0;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

using WindowHandle = uint32_t;  // 0 = no owner

struct Notification {
    uint32_t id = 0;
    std::u16string title;
    std::u16string html;
    uint32_t durationSeconds = 0;
    uint32_t flags = 0;
};

enum class TrayAction { Add, Modify, Remove };

// In pixels; 0 x 0 when no screen is shown (headless).
struct ScreenSize {
    int32_t width = 0;
    int32_t height = 0;
};

// A modal dialog that lets the user pick a folder from a tree. Item texts, not paths, cross this
// interface: the caller knows how a chain of texts names a folder and reads the folders itself.
struct FolderDialog {
    std::u16string title;
    std::u16string prompt;
    std::u16string rootText;  // the one item the tree starts with
    // The names of the child items of the item reached by `chain` (item texts from the root
    // down), in the order to show them. Asked for the root when the dialog opens, and for an item
    // when it becomes selected while it has no children.
    std::function<std::vector<std::u16string>(const std::vector<std::u16string>& chain)> children;
};

// The list view's extended style bit for full-row selection.
constexpr uint32_t LVS_EX_FULLROWSELECT = 0x20;

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    // Returns IDOK, IDCANCEL, IDYES or IDNO.
    virtual int MessageBox(WindowHandle owner, std::u16string_view text,
                           std::u16string_view caption, uint32_t type) = 0;
    virtual void ShowNotification(const Notification& notification) = 0;
    virtual void RemoveNotification(uint32_t id) = 0;
    virtual void TrayIcon(TrayAction action, uint32_t id, std::u16string_view tip) = 0;
    // The same with the icon's look: the alert look while something needs the user (an infected
    // file listed), else the usual one. A back end without looks shows the usual icon.
    virtual void TrayIconState(TrayAction action, uint32_t id, std::u16string_view tip,
                               bool alert) {
        (void)alert;
        TrayIcon(action, id, tip);
    }
    virtual void WaitCursor(bool show) = 0;
    // A request to open one of the program's dialogs by name; the desktop back end shows it.
    virtual void OpenDialog(std::u16string_view name) = 0;
    // A new window handle, unique within the process's lifetime.
    virtual WindowHandle CreateWindowHandle() = 0;
    virtual ScreenSize Screen() = 0;
    virtual bool Headless() const = 0;

    // The members below have defaults for a back end without windows of its own to act on: a
    // window is activated through the X11 desktop when there is one, the folder dialog closes
    // without OK, the window tree is empty, and an address goes to the desktop's opener
    // (xdg-open). A windowed back end overrides them.

    // Makes the window the foreground window, then gives it the keyboard focus.
    virtual void ActivateWindow(WindowHandle window);
    // Runs the folder dialog modally: the chain of item texts (root first) of the item selected
    // when OK was pressed; nullopt when the dialog closed without OK.
    virtual std::optional<std::vector<std::u16string>> ChooseFolder(WindowHandle owner,
                                                                    const FolderDialog& dialog);
    // Hands an address (or a host file) to the desktop's opener; false when it could not start.
    virtual bool OpenAddress(std::u16string_view address);
    // The window tree: direct children of a window in order, a window's class name, and a list
    // view's extended style (nullopt for a window that is not one).
    virtual std::vector<WindowHandle> ChildWindows(WindowHandle parent);
    virtual std::u16string WindowClassName(WindowHandle window);
    virtual std::optional<uint32_t> ListViewExtendedStyle(WindowHandle window);
    virtual bool SetListViewExtendedStyle(WindowHandle window, uint32_t style);
    // Handles what is pending for the windows of the calling thread (a script's DoEvents).
    virtual void ProcessEvents() {}
};

// Windows of other processes of the device. Activating one (ActivateWindow, on every back end)
// first asks its owner: a program that holds the automatic-reset event ActivationEventName(window)
// shows and activates that window itself when the event is signalled, so that activation works
// across processes headless as on a desktop that refuses to hand the focus over. A window without
// a screen (headless) has its buttons pressed by a person or a test through
// ButtonEventName(window, id) (`qvobj set`), which its owner also holds.
std::u16string ActivationEventName(WindowHandle window);
std::u16string ButtonEventName(WindowHandle window, int id);
// Signals the window's activation event; false when no process holds one.
bool RequestActivation(WindowHandle window);

// Makes the desktop back end. Only programs that show windows link it in (library qvdesktop,
// which brings Qt) and hand its factory to EnableDesktop before the first Get().
using BackEndFactory = std::unique_ptr<IUserInterface> (*)();
void EnableDesktop(BackEndFactory factory);
// The one choice of back end: the desktop one when it is enabled, QV_UI is not "headless" and a
// display is present (DISPLAY, WAYLAND_DISPLAY, or QT_QPA_PLATFORM naming one, as "offscreen").
bool WantDesktop();

// The back end chosen at first use (WantDesktop), unless one was installed.
IUserInterface& Get();
// Tests and programs that bring their own back end.
void Install(std::unique_ptr<IUserInterface> backEnd);
// The name journal lines carry as "program"; defaults to the executable's name.
void SetProgramName(std::string name);
const std::string& ProgramName();

// The headless back end, usable directly.
std::unique_ptr<IUserInterface> MakeHeadless();

// Shorthand for Get().MessageBox.
inline int MessageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                      uint32_t type) {
    return Get().MessageBox(owner, text, caption, type);
}

}  // namespace qv::ui
