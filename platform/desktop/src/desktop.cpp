/*
 * Implements the Qt desktop back end: message boxes, notification-area icons, bubbles, the wait
 * cursor, window lookup and activation, the folder dialog, and the text helpers for bubbles. Every
 * call that touches widgets goes through OnWindowThread, which runs it at once on the thread
 * owning the CDesktop, or else blocks the caller until that thread's loop has run it. Windows are
 * known by handle through windows_, filled by CreateWindowHandle, Register and ChildWindows and
 * read by Window. Bubbles go to CBubbles, icons to CTrayIcons, whose taps come back as
 * TrayActivated. NotificationBody and BubbleWindowHtml turn bubble HTML into the service's or the
 * window's form, and ElideLongWords then shortens long words.
 */
#include "platform/desktop.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "bubbles.h"
#include "platform/controls.h"
#include "platform/windows.h"

namespace qv::ui {

namespace {

// The notification-area icon where the desktop has no notification area (a bare X server): a
// small always-on-top button of our own in the screen's corner, tapped like the icon.
constexpr int kStandInSize = 40;
// A bubble flagged critical (a virus) shows the alert look.
constexpr uint32_t kCriticalNotification = 2;

// Maps the icon bits of a message-box type to Qt's icon; any other value, including none, shows no
// icon.
QMessageBox::Icon BoxIcon(uint32_t type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONSTOP:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONEXCLAMATION:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

// Maps the button bits to Qt's standard buttons; any other set, MB_OK included, gets a single OK
// button.
QMessageBox::StandardButtons BoxButtons(uint32_t type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case MB_YESNOCANCEL:
            return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        case MB_YESNO:
            return QMessageBox::Yes | QMessageBox::No;
        default:
            return QMessageBox::Ok;
    }
}

// Turns the button exec returned into the matching ID answer; `type` matters only when no known
// button came back.
int Answer(int button, uint32_t type) {
    switch (button) {
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Cancel:
            return IDCANCEL;
        case QMessageBox::Ok:
            return IDOK;
        default:
            // Closed without a button: what the box's escape would have said.
            return (type & MB_TYPEMASK) == MB_YESNO ? IDNO
                   : (type & MB_TYPEMASK) == MB_OK  ? IDOK
                                                    : IDCANCEL;
    }
}

}  // namespace

// Owns the notification-area icons by identifier. Each is either a QSystemTrayIcon or, without a
// system tray, a frameless corner button, and exactly one of the two pointers is set. Taps on
// either are reported through the desktop's TrayActivated signal.
class CTrayIcons {
public:
    explicit CTrayIcons(CDesktop& desktop) : desktop_(desktop) {}
    // Neither kind has a Qt parent, so every icon is deleted here by hand.
    ~CTrayIcons() {
        for (auto& [id, icon] : icons_) {
            delete icon.system;
            delete icon.standIn;
        }
    }

    // Remove drops an icon and does nothing for an unknown id, and Modify never creates one; any
    // other action creates the icon on first use. Every call that keeps an icon sets its picture
    // and tip again and shows it, so a second Add acts as a Modify.
    void Apply(TrayAction action, uint32_t id, const QString& tip, const QIcon& picture) {
        auto it = icons_.find(id);
        if (action == TrayAction::Remove) {
            if (it == icons_.end()) return;
            delete it->second.system;
            delete it->second.standIn;
            icons_.erase(it);
            return;
        }
        if (it == icons_.end()) {
            if (action == TrayAction::Modify) return;
            it = icons_.emplace(id, Make(id)).first;
        }
        if (QSystemTrayIcon* icon = it->second.system) {
            icon->setIcon(picture);
            icon->setToolTip(tip);
            icon->show();
        } else if (QToolButton* button = it->second.standIn) {
            button->setIcon(picture);
            button->setToolTip(tip);
            button->show();
        }
    }

private:
    struct Icon {
        QSystemTrayIcon* system = nullptr;
        QToolButton* standIn = nullptr;
    };

    // The kind is chosen only when the icon is made; an existing icon does not switch when a tray
    // appears later.
    Icon Make(uint32_t id) {
        Icon icon;
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            icon.system = new QSystemTrayIcon;
            icon.system->setObjectName(QString("trayicon-%1").arg(id));
            QSystemTrayIcon* system = icon.system;
            // The desktop is the connection's context, so the connection ends when the desktop is
            // destroyed.
            QObject::connect(system, &QSystemTrayIcon::activated, &desktop_,
                             [this, id, system](QSystemTrayIcon::ActivationReason reason) {
                                 // Activations Qt cannot classify are dropped; clicks, double
                                 // clicks, middle clicks and context requests are all reported as
                                 // a tap.
                                 if (reason == QSystemTrayIcon::Unknown) return;
                                 // The click was on the icon: the cursor is there, also where
                                 // the tray does not say where it put the icon.
                                 const QRect place = system->geometry();
                                 const QPoint cursor = QCursor::pos();
                                 // With the icon at (1000, 740), 24 by 24, and the cursor at
                                 // (1010, 750), the anchor is the icon's rectangle; with an
                                 // invalid geometry, or a cursor outside it, the anchor is the 1
                                 // by 1 rectangle at the cursor.
                                 emit desktop_.TrayActivated(
                                     id, place.isValid() && place.contains(cursor)
                                             ? place
                                             : QRect(cursor, QSize(1, 1)));
                             });
            return icon;
        }
        // Parentless tool window, so it floats by itself above other windows and keeps off the
        // task bar.
        auto* button = new QToolButton(nullptr);
        button->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        button->setObjectName(QString("trayicon-%1").arg(id));
        button->setWindowTitle(QString::fromStdString(ProgramName()));
        // The picture leaves a border of 4 pixels on each side of the 40-pixel button.
        button->setIconSize(QSize(kStandInSize - 8, kStandInSize - 8));
        button->setFixedSize(kStandInSize, kStandInSize);
        button->setAutoRaise(true);
        button->setContextMenuPolicy(Qt::CustomContextMenu);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // The +1 turns QRect's inclusive right and bottom edges into exclusive ones: for an
            // available area of 1024 by 768 at the origin, the button's top left lands at (984,
            // 728).
            button->move(area.right() + 1 - kStandInSize, area.bottom() + 1 - kStandInSize);
        }
        const auto tapped = [this, id, button] {
            emit desktop_.TrayActivated(id,
                                        QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
        };
        // A left click and a right-button context request both report a tap, anchored at the
        // button's own screen rectangle.
        QObject::connect(button, &QToolButton::clicked, &desktop_, tapped);
        QObject::connect(button, &QToolButton::customContextMenuRequested, &desktop_, tapped);
        icon.standIn = button;
        return icon;
    }

public:
    // The icon's screen rectangle: empty for an unknown id, and for a system icon whatever the
    // tray reports, which may be invalid.
    QRect Geometry(uint32_t id) const {
        const auto it = icons_.find(id);
        if (it == icons_.end()) return {};
        if (it->second.system) return it->second.system->geometry();
        // Make always sets one pointer, so without a system icon this button exists.
        const QToolButton* b = it->second.standIn;
        return QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
    }

private:
    CDesktop& desktop_;
    std::map<uint32_t, Icon> icons_;
};

std::unique_ptr<IUserInterface> MakeDesktop() {
    return std::make_unique<CDesktop>();
}

namespace {
// Set when the process has begun to exit. A back end kept until then is destroyed after Qt's own
// globals (made later than it), which its widgets and application object would still need.
std::atomic<bool> g_exiting{false};
}  // namespace

// Only a back end made while no application object exists creates and owns one; otherwise the
// program's own is shared.
CDesktop::CDesktop() {
    if (!QApplication::instance()) {
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // rather than locals.
        static std::string name = ProgramName();
        static int argc = 1;
        static char* argv[] = {name.data(), nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // Registered once, right after the application object is built, so by the C++ rules it
        // runs before the Qt globals made after that point are torn down, and a back end still
        // alive at exit sees g_exiting.
        static const bool kExitNoted = (std::atexit([] { g_exiting = true; }), true);
        (void)kExitNoted;
    }
    // Closing the last visible window, such as a message box or a bubble, does not end Exec's
    // loop.
    QApplication::setQuitOnLastWindowClosed(false);
    // Both helpers are made after the application object, which their widgets need.
    bubbles_ = std::make_unique<CBubbles>();
    tray_ = std::make_unique<CTrayIcons>(*this);
}

CDesktop::~CDesktop() {
    // At exit the helpers and application object are released rather than destroyed and parked in
    // a static, so they stay reachable; destroying them would touch Qt globals already gone.
    if (g_exiting) {
        // The process ends anyway: Qt's objects are left to it, still held.
        static struct {
            CTrayIcons* tray;
            CBubbles* bubbles;
            QApplication* app;
        } kept;
        kept = {tray_.release(), bubbles_.release(), app_.release()};
        return;
    }
    // app_ is declared first and so is destroyed after every other member, once tray and bubbles
    // are gone.
    tray_.reset();
    bubbles_.reset();
    // Only parentless windows are deleted: child widgets go with their parents, and the QPointer
    // is null for any window already deleted.
    for (auto& [handle, window] : windows_)
        if (window && !window->parent()) delete window.data();
}

// Get() gives whichever back end is in use; the cast yields nullptr for any other kind.
CDesktop* CDesktop::Current() {
    return dynamic_cast<CDesktop*>(&Get());
}

template <class F>
void CDesktop::OnWindowThread(F&& f) {
    // On the owning thread the call runs at once; a blocking queued call to one's own thread would
    // deadlock.
    if (QThread::currentThread() == thread()) {
        f();
        return;
    }
    // Otherwise the caller blocks until the window thread's loop runs f, which is why every lambda
    // here may capture the caller's locals by reference; while that loop is not running, the
    // caller waits.
    QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

int CDesktop::MessageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                         uint32_t type) {
    int answer = IDCANCEL;
    OnWindowThread([&] {
        QWidget* parent = Window(owner);
        // A hidden owner is dropped, so the box is not tied to a window the user cannot see.
        if (parent && !parent->isVisible()) parent = nullptr;
        QMessageBox box(BoxIcon(type), Q(caption), Q(text), BoxButtons(type), parent);
        box.setObjectName("messagebox");
        // The handheld padded its captions with blanks; a desktop's title bar shows them as gaps.
        box.setWindowTitle(Q(caption).trimmed());
        // Plain text, so markup characters in the message show as written.
        box.setTextFormat(Qt::PlainText);
        answer = Answer(box.exec(), type);
    });
    return answer;
}

void CDesktop::ShowNotification(const Notification& notification) {
    OnWindowThread([&] {
        // Flag bit 2 marks a critical bubble, shown with the alert icon; any other bubble uses the
        // application's icon.
        const bool critical = (notification.flags & kCriticalNotification) != 0;
        bubbles_->Show(notification, critical ? AlertIcon() : QApplication::windowIcon());
    });
}

void CDesktop::RemoveNotification(uint32_t id) {
    OnWindowThread([&] { bubbles_->Remove(id); });
}

// TrayIcon always shows the usual look, never the alert one.
void CDesktop::TrayIcon(TrayAction action, uint32_t id, std::u16string_view tip) {
    TrayIconState(action, id, tip, false);
}

void CDesktop::TrayIconState(TrayAction action, uint32_t id, std::u16string_view tip, bool alert) {
    OnWindowThread([&] {
        tray_->Apply(action, id, Q(tip), alert ? AlertIcon() : QApplication::windowIcon());
    });
}

QRect CDesktop::TrayIconGeometry(uint32_t id) const {
    return tray_->Geometry(id);
}

// Trace for an anchor at (100, 700), 20 by 20, a 200 by 100 popup and a 1024 by 768 screen: x =
// 110 − 100 = 10; y = 720 would run past 768, so y = 700 − 100 = 600; both clamps keep (10, 600).
// The max in each clamp keeps the range valid for a popup larger than the screen, pinning it to
// the left or top edge.
QPoint PopupPosition(QRect anchor, QSize popup, QRect screen) {
    int x = anchor.center().x() - popup.width() / 2;
    int y = anchor.bottom() + 1;
    if (y + popup.height() > screen.bottom() + 1) y = anchor.top() - popup.height();
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - popup.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - popup.height()));
    return {x, y};
}

// Counts the cursors it pushed, so a hide without a show never pops a cursor set elsewhere; each
// show needs its own hide.
void CDesktop::WaitCursor(bool show) {
    OnWindowThread([&] {
        if (show) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            ++waitCursors_;
        } else if (waitCursors_ > 0) {
            QApplication::restoreOverrideCursor();
            --waitCursors_;
        }
    });
}

void CDesktop::OpenDialog(std::u16string_view name) {
    OnWindowThread([&] {
        // Raises every visible top-level window with exactly that title, not just the first.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == Q(name)) {
                w->raise();
                w->activateWindow();
            }
    });
}

void CDesktop::ActivateWindow(WindowHandle handle) {
    OnWindowThread([&] {
        // One of this program's registered windows is shown as well, in case it was hidden.
        if (QWidget* w = Window(handle)) {
            w->show();
            w->raise();
            w->activateWindow();
            return;
        }
        // Another program's window: its owner when it listens, else the platform's window service
        // brings it to the front.
        if (RequestActivation(handle)) return;
        if (const auto desktop = windows::Desktop::Open()) desktop->BringToForeground(handle);
    });
}

WindowHandle CDesktop::CreateWindowHandle() {
    WindowHandle handle = 0;
    OnWindowThread([&] {
        // Parentless and native, so its winId names a real X11 window.
        auto* window = new QWidget(nullptr);
        window->setAttribute(Qt::WA_NativeWindow);
        handle = Register(window);
    });
    return handle;
}

WindowHandle CDesktop::Register(QWidget* window) {
    // winId() gives the native identifier and makes the widget native if it was not; registering
    // the same widget again yields the same handle and entry.
    const auto handle = static_cast<WindowHandle>(window->winId());
    windows_[handle] = window;
    return handle;
}

QWidget* CDesktop::Window(WindowHandle handle) const {
    // Zero never names a window; an unknown handle or a deleted window also gives nullptr.
    if (handle == 0) return nullptr;
    const auto it = windows_.find(handle);
    return it == windows_.end() ? nullptr : it->second.data();
}

ScreenSize CDesktop::Screen() {
    // Stays at ScreenSize's defaults when there is no primary screen.
    ScreenSize size;
    OnWindowThread([&] {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            size = {screen->size().width(), screen->size().height()};
    });
    return size;
}

namespace {

// Marks an item whose children were already asked for, so dialog.children is called at most once
// per item.
constexpr int kLoadedRole = Qt::UserRole + 1;

// The texts from the root down to the item: for "Docs" under the root "Root" the chain is {"Root",
// "Docs"}.
std::vector<std::u16string> Chain(const QTreeWidgetItem* item) {
    std::vector<std::u16string> chain;
    for (; item; item = item->parent()) chain.insert(chain.begin(), item->text(0).toStdU16String());
    return chain;
}

// Gives an item its child items once, the first time it is opened or selected.
void LoadChildren(QTreeWidgetItem* item, const FolderDialog& dialog) {
    if (!item || item->data(0, kLoadedRole).toBool()) return;
    item->setData(0, kLoadedRole, true);
    // Without a children callback every item loads as empty.
    const auto names =
        dialog.children ? dialog.children(Chain(item)) : std::vector<std::u16string>{};
    for (const auto& name : names) {
        auto* child = new QTreeWidgetItem(item, QStringList{Q(name)});
        // Shown as openable until opened: whether it has sub-folders is asked only then.
        child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    // An item found to have no sub-folders loses its open indicator once loaded.
    if (names.empty()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

}  // namespace

std::optional<std::vector<std::u16string>> CDesktop::ChooseFolder(WindowHandle owner,
                                                                  const FolderDialog& dialog) {
    std::optional<std::vector<std::u16string>> chosen;
    OnWindowThread([&] {
        QWidget* parent = Window(owner);
        if (parent && !parent->isVisible()) parent = nullptr;
        QDialog box(parent);
        box.setObjectName("folderdialog");
        box.setWindowTitle(Q(dialog.title));
        auto* layout = new QVBoxLayout(&box);
        auto* prompt = new QLabel(Q(dialog.prompt), &box);
        prompt->setObjectName("prompt");
        layout->addWidget(prompt);
        auto* tree = new QTreeWidget(&box);
        tree->setObjectName("folders");
        tree->setHeaderHidden(true);
        layout->addWidget(tree);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &box);
        layout->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
        // Children load when an item is opened and also when it becomes current, so its indicator
        // is right after a selection too.
        QObject::connect(tree, &QTreeWidget::itemExpanded, &box,
                         [&dialog](QTreeWidgetItem* item) { LoadChildren(item, dialog); });
        QObject::connect(tree, &QTreeWidget::currentItemChanged, &box,
                         [&dialog, buttons](QTreeWidgetItem* item) {
                             LoadChildren(item, dialog);
                             // OK is enabled only while some item is current.
                             buttons->button(QDialogButtonBox::Ok)->setEnabled(item != nullptr);
                         });
        auto* root = new QTreeWidgetItem(tree, QStringList{Q(dialog.rootText)});
        // The root loads at once and is opened and selected, so its sub-folders show from the
        // start.
        LoadChildren(root, dialog);
        root->setExpanded(true);
        tree->setCurrentItem(root);
        box.resize(320, 400);
        // The answer is the current item's chain; Cancel, closing the dialog or no current item
        // leave nullopt.
        if (box.exec() == QDialog::Accepted && tree->currentItem())
            chosen = Chain(tree->currentItem());
    });
    return chosen;
}

// Direct child widgets only, neither grandchildren nor child windows such as dialogs. Each is
// registered on the way so its handle works with the other calls, in children()'s order, which is
// creation order.
std::vector<WindowHandle> CDesktop::ChildWindows(WindowHandle parent) {
    std::vector<WindowHandle> children;
    OnWindowThread([&] {
        QWidget* window = Window(parent);
        if (!window) return;
        for (QObject* object : window->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (child && !child->isWindow()) children.push_back(Register(child));
        }
    });
    return children;
}

std::u16string CDesktop::WindowClassName(WindowHandle handle) {
    std::u16string name;
    OnWindowThread([&] {
        QWidget* window = Window(handle);
        if (!window) return;
        // A widget's own "windowClass" property, when set, wins over Qt's class name such as
        // "QPushButton"; an unknown handle gives an empty name.
        const QVariant own = window->property("windowClass");
        name = (own.isValid() ? own.toString() : QString(window->metaObject()->className()))
                   .toStdU16String();
    });
    return name;
}

std::optional<uint32_t> CDesktop::ListViewExtendedStyle(WindowHandle handle) {
    std::optional<uint32_t> style;
    OnWindowThread([&] {
        // Only full-row selection is mapped: nullopt when the handle is not an item view,
        // LVS_EX_FULLROWSELECT when whole rows are selected, else 0.
        if (auto* view = qobject_cast<QAbstractItemView*>(Window(handle)))
            style = view->selectionBehavior() == QAbstractItemView::SelectRows
                        ? LVS_EX_FULLROWSELECT
                        : 0u;
    });
    return style;
}

bool CDesktop::SetListViewExtendedStyle(WindowHandle handle, uint32_t style) {
    bool done = false;
    OnWindowThread([&] {
        if (auto* view = qobject_cast<QAbstractItemView*>(Window(handle))) {
            // Only the full-row bit is read and every other style bit is ignored; false means the
            // handle is not an item view.
            view->setSelectionBehavior((style & LVS_EX_FULLROWSELECT)
                                           ? QAbstractItemView::SelectRows
                                           : QAbstractItemView::SelectItems);
            done = true;
        }
    });
    return done;
}

void CDesktop::ProcessEvents() {
    // From any other thread nothing happens: those events belong to the window thread's loop.
    if (QThread::currentThread() == thread()) QCoreApplication::processEvents();
}

// The loop this runs is the one that serves the calls OnWindowThread queues from other threads.
int CDesktop::Exec() {
    return QApplication::exec();
}

void CDesktop::Quit() {
    QApplication::quit();
}

void CDesktop::SetIcon(const QIcon& icon) {
    OnWindowThread([&] { QApplication::setWindowIcon(icon); });
}

void CDesktop::SetAlertIcon(const QIcon& icon) {
    OnWindowThread([&] { alertIcon_ = icon; });
}

QIcon CDesktop::AlertIcon() const {
    // Without an alert icon, the alert look is the usual one.
    return alertIcon_.isNull() ? QApplication::windowIcon() : alertIcon_;
}

QWidget* CDesktop::BubbleWindow() const {
    return bubbles_->Window();
}

bool CDesktop::NotificationServiceUsed() const {
    return bubbles_->ServiceUsed();
}

namespace {

// ASCII lower case, byte by byte.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A tag's name, lower case, without its leading slash or attributes.
std::string TagName(std::string_view tag, bool& closing) {
    // Trace: "/B class=x" gives closing = true and "b"; "br/" gives "br"; a tag starting with a
    // blank or symbol gives "".
    size_t i = 0;
    closing = !tag.empty() && tag[0] == '/';
    if (closing) ++i;
    size_t end = i;
    while (end < tag.size() && std::isalnum(static_cast<unsigned char>(tag[end]))) ++end;
    return Lower(tag.substr(i, end - i));
}

}  // namespace

// Trace: "<p>A&nbsp;b</p><br>x" gives "A b\nx": the nbsp owes a blank, the closing p breaks the
// line, and br adds none since a break already ends the text.
std::string NotificationBody(std::string_view html) {
    std::string out;
    bool space = false;  // a blank is owed before the next visible text
    // Blanks before a break are dropped, and breaks never double or start the text.
    auto lineBreak = [&] {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty() && out.back() != '\n') out += '\n';
        space = false;
    };
    auto visible = [&](std::string_view s) {
        // An owed blank is written only in mid-line, so a run of whitespace becomes one blank and
        // no line starts with one.
        if (space && !out.empty() && out.back() != '\n') out += ' ';
        space = false;
        out += s;
    };
    for (size_t i = 0; i < html.size();) {
        const char c = html[i];
        if (c == '<') {
            const size_t close = html.find('>', i);
            // A '<' with no '>' after it shows as a literal less-than sign.
            if (close == std::string_view::npos) {
                visible("&lt;");
                ++i;
                continue;
            }
            bool closing = false;
            const std::string name = TagName(html.substr(i + 1, close - i - 1), closing);
            // Only b, i and u survive as tags, attributes stripped.
            if (name == "b" || name == "i" || name == "u") {
                if (closing) {
                    out += "</" + name + ">";
                } else {
                    // Writes any owed blank before the opening tag, so "a <b>x" keeps its blank
                    // outside the bold.
                    visible("");
                    out += "<" + name + ">";
                }
            } else if (name == "p" || name == "br") {
                lineBreak();
            }
            i = close + 1;
        } else if (c == '&') {
            const size_t semi = html.find(';', i);
            // An entity runs from the '&' to the next ';', however far on, compared in lower case.
            const std::string entity =
                semi == std::string_view::npos ? "" : Lower(html.substr(i, semi - i + 1));
            // A non-breaking space becomes an ordinary owed blank.
            if (entity == "&nbsp;") {
                space = true;
            } else if (entity == "&amp;" || entity == "&lt;" || entity == "&gt;" ||
                       entity == "&quot;" || entity == "&apos;") {
                // The five XML entities pass through, in lower case, for the service to read.
                visible(entity);
            } else {
                // Any other '&' is escaped and what follows it comes out as characters: "&copy;"
                // becomes "&amp;copy;".
                visible("&amp;");
                ++i;
                continue;
            }
            i = semi + 1;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = true;
            ++i;
        } else {
            visible(std::string_view(&html[i], 1));
            ++i;
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Drops every input tag and copies everything else byte for byte, an unclosed '<' included.
std::string BubbleWindowHtml(std::string_view html) {
    std::string out;
    for (size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            const size_t close = html.find('>', i);
            bool closing = false;
            if (close != std::string_view::npos &&
                TagName(html.substr(i + 1, close - i - 1), closing) == "input") {
                i = close + 1;
                continue;
            }
        }
        out += html[i++];
    }
    return out;
}

// Trace with maxChars 40 and a 50-character word ending in "\virus.com": the tail is the 10
// characters from the last backslash, head = 39 − 10 = 29, so 29 characters, an ellipsis and the
// tail make 40.
std::string ElideLongWords(std::string_view html, size_t maxChars) {
    std::string out;
    std::vector<std::string_view> word;  // its characters (code points, or whole entities)
    const auto flush = [&] {
        // Words within the limit pass whole, and so does every word when the limit is under 8, too
        // small for a head, an ellipsis and a tail.
        if (word.size() <= maxChars || maxChars < 8) {
            for (const auto unit : word) out += unit;
            word.clear();
            return;
        }
        // Keep the last path component whole when it leaves room for a start; else its end.
        size_t tail = 0;
        for (size_t i = word.size(); i-- > 0;)
            if (word[i] == "\\") {
                tail = word.size() - i;
                break;
            }
        // With no backslash, or a last component longer than maxChars − 4, the tail is two thirds
        // of the kept characters: for 40, tail = 39 − 13 = 26 and head = 13.
        if (tail == 0 || tail > maxChars - 4) tail = maxChars - 1 - (maxChars - 1) / 3;
        const size_t head = maxChars - 1 - tail;
        for (size_t i = 0; i < head; ++i) out += word[i];
        out += "\u2026";
        for (size_t i = word.size() - tail; i < word.size(); ++i) out += word[i];
        word.clear();
    };
    for (size_t i = 0; i < html.size();) {
        const char c = html[i];
        if (c == '<') {
            flush();
            const size_t close = html.find('>', i);
            const size_t end = close == std::string_view::npos ? html.size() : close + 1;
            // Tags are copied whole and never counted, an unclosed one up to the end of the text.
            out += html.substr(i, end - i);
            i = end;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            flush();
            out += c;
            ++i;
        } else if (const size_t semi = html.find(';', i);
                   c == '&' && semi != std::string_view::npos && semi - i <= 8) {
            word.push_back(html.substr(i, semi - i + 1));
            i = semi + 1;
        } else {
            // A UTF-8 lead byte takes its continuation bytes, so the cut never splits a code
            // point.
            size_t n = 1;
            while (i + n < html.size() && (static_cast<unsigned char>(html[i + n]) & 0xC0) == 0x80)
                ++n;
            word.push_back(html.substr(i, n));
            i += n;
        }
    }
    flush();
    return out;
}

}  // namespace qv::ui
