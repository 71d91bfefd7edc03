// User interface services: message boxes, notification bubbles, the notification-area icon,
// dialogs and the wait cursor, behind one interface with two back ends. The headless back end
// writes one JSON line per event to QV_UI_JOURNAL and answers message boxes from QV_UI_ANSWERS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    // Returns IDOK, IDCANCEL, IDYES or IDNO.
    virtual int MessageBox(WindowHandle owner, std::u16string_view text,
                           std::u16string_view caption, uint32_t type) = 0;
    virtual void ShowNotification(const Notification& notification) = 0;
    virtual void RemoveNotification(uint32_t id) = 0;
    virtual void TrayIcon(TrayAction action, uint32_t id, std::u16string_view tip) = 0;
    virtual void WaitCursor(bool show) = 0;
    // A request to open one of the program's dialogs by name; the desktop back end shows it.
    virtual void OpenDialog(std::u16string_view name) = 0;
    // Brings the window to the front and gives it the focus (also another program's window).
    virtual void ActivateWindow(WindowHandle window) = 0;
    // A new window handle, unique within the process's lifetime.
    virtual WindowHandle CreateWindowHandle() = 0;
    virtual ScreenSize Screen() = 0;
    virtual bool Headless() const = 0;
};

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
