// The desktop back end of the user interface services, on Qt 6 Widgets: real message boxes, the
// notification-area icon, notification bubbles (the desktop's notification service over D-Bus, else
// a window of our own), the wait cursor and window activation. Only programs that show windows
// link it; they hand MakeDesktop to ui::EnableDesktop, and ui::Get() decides.
//
// Widgets belong to the window thread (the one that made the back end and runs its loop). Calls
// from other threads are carried to it and wait for it, so a message box from a worker still
// returns its answer and a bubble is gone before the process ends.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ui.h"

class QApplication;

namespace qv::ui {

std::unique_ptr<IUserInterface> MakeDesktop();

class CBubbles;
class CTrayIcons;

class CDesktop final : public QObject, public IUserInterface {
    Q_OBJECT
public:
    // Makes the application object when the program has none yet.
    CDesktop();
    ~CDesktop() override;

    // The desktop back end in use, or nullptr when ui::Get() is another one.
    static CDesktop* Current();

    int MessageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                   uint32_t type) override;
    void ShowNotification(const Notification& notification) override;
    void RemoveNotification(uint32_t id) override;
    void TrayIcon(TrayAction action, uint32_t id, std::u16string_view tip) override;
    void TrayIconState(TrayAction action, uint32_t id, std::u16string_view tip,
                       bool alert) override;
    void WaitCursor(bool show) override;
    // Brings a dialog of this program with that title to the front, when one is open.
    void OpenDialog(std::u16string_view name) override;
    void ActivateWindow(WindowHandle window) override;
    // A hidden top-level window; the handle is its X11 window identifier.
    WindowHandle CreateWindowHandle() override;
    ScreenSize Screen() override;
    bool Headless() const override { return false; }
    // The folder dialog: a tree filled as items are opened, OK and Cancel.
    std::optional<std::vector<std::u16string>> ChooseFolder(WindowHandle owner,
                                                            const FolderDialog& dialog) override;
    // The window tree of this program's own windows: a window's child widgets, in creation order.
    // A widget's class name is its "windowClass" property when it has one, else Qt's class name;
    // every item view is a list view, full-row selection being its row selection behaviour.
    std::vector<WindowHandle> ChildWindows(WindowHandle parent) override;
    std::u16string WindowClassName(WindowHandle window) override;
    std::optional<uint32_t> ListViewExtendedStyle(WindowHandle window) override;
    bool SetListViewExtendedStyle(WindowHandle window, uint32_t style) override;
    void ProcessEvents() override;

    // Runs the window thread's loop until Quit.
    int Exec();
    void Quit();
    // The window of a handle: one made by CreateWindowHandle or registered by the program.
    QWidget* Window(WindowHandle handle) const;
    WindowHandle Register(QWidget* window);
    // The icon of the notification-area icons and bubbles; the application's icon by default.
    void SetIcon(const QIcon& icon);
    // The alert look of the icons, and of the bubbles flagged critical; the usual icon if unset.
    void SetAlertIcon(const QIcon& icon);
    QIcon AlertIcon() const;
    // The bubble on show (its own window when no notification service runs), for tests.
    QWidget* BubbleWindow() const;
    bool NotificationServiceUsed() const;

    // The notification-area icon's place on the screen (its stand-in's), invalid when unknown.
    QRect TrayIconGeometry(uint32_t id) const;

signals:
    // The notification-area icon was tapped (either button): its callback message reached the
    // program. `anchor` is where a menu belongs, in screen coordinates: the icon's place, or the
    // cursor's when the desktop does not tell where its icon is.
    void TrayActivated(uint32_t id, QRect anchor);

private:
    template <class F>
    void OnWindowThread(F&& f);

    std::unique_ptr<QApplication> app_;
    std::unique_ptr<CBubbles> bubbles_;
    std::unique_ptr<CTrayIcons> tray_;
    std::map<WindowHandle, QPointer<QWidget>> windows_;
    QIcon alertIcon_;
    int waitCursors_ = 0;
};

// Where a popup of that size goes for an anchor (an icon's place, or a point) on that screen:
// centred horizontally on the anchor, below it when it fits, else above it (an icon in a bottom
// panel), always on the screen.
QPoint PopupPosition(QRect anchor, QSize popup, QRect screen);

// The notification text in the markup the desktop's notification service reads (bold, italic,
// underline, line breaks as new lines), from the bubble's HTML: blocks become line breaks, the
// button and unknown tags go, entities the service does not know become characters.
std::string NotificationBody(std::string_view html);
// The bubble's HTML for our own window, which draws the close button itself.
std::string BubbleWindowHtml(std::string_view html);
// Markup with every word (text between blanks and tags) longer than `maxChars` characters cut in
// the middle, so that a long path keeps its file name: "\My Documents\…\virus.com". An entity
// counts as one character and is never cut.
std::string ElideLongWords(std::string_view html, size_t maxChars);
// How many characters of a word a bubble keeps: what its width shows of a path on one line.
constexpr size_t kBubbleWordChars = 40;

}  // namespace qv::ui
