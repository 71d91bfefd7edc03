/*
 * Implements IGuardInterface on the desktop back end. The constructor sets the tray's usual and
 * alert icons. RunMessageLoop ties tray clicks to the popup menu and runs the desktop's loop.
 * Dialogs asked for from any thread are built and run on the window thread, and the caller waits
 * until they close. MakeGuardMenu gives each action its command number as both object name and
 * data, and Popup reads the number back.
 */
#include <QApplication>
#include <QEventLoop>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <set>

#include "guard/desktop.h"
#include "guard/pictures.h"
#include "platform/desktop.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace qv::guard {

namespace {

// How long a second start waits for its bubble in a window of its own (no notification service)
// to be seen before the process ends.
constexpr int kAlreadyRunningWaitMs = 6000;

}  // namespace

// Marks each size the icon really has once: an icon with only a 32-pixel picture returns 32 for
// the 48 and 64 requests, so those are skipped. At size 32 the mark is a circle 17.1 units wide at
// (14.4, 14.4), drawn with a 2-unit white pen and a 13-pixel "!".
QIcon AlertLook(const QIcon& usual) {
    QIcon alert;
    std::set<int> made;
    for (const int wanted : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = usual.pixmap(wanted, wanted);
        // An icon gives no pixmap larger than its largest picture: each size is marked once. The
        // painter works in the pixmap's own units, which a scaled screen makes larger than pixels.
        if (pixmap.isNull() || !made.insert(pixmap.width()).second) continue;
        const qreal size = pixmap.deviceIndependentSize().width();
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF mark(size * 0.45, size * 0.45, size * 0.55 - 0.5, size * 0.55 - 0.5);
        p.setPen(QPen(Qt::white, std::max<qreal>(1.0, size / 16.0)));
        p.setBrush(QColor(220, 0, 0));
        p.drawEllipse(mark);
        QFont font = p.font();
        font.setBold(true);
        font.setPixelSize(std::max(6, static_cast<int>(mark.height() * 0.8)));
        p.setFont(font);
        p.drawText(mark, Qt::AlignCenter, "!");
        p.end();
        alert.addPixmap(pixmap);
    }
    return alert;
}

namespace {

template <class F>
void OnWindowThread(F&& f) {
    // A blocking queued call to the thread that makes it would deadlock, so the window thread runs
    // f directly. Any other thread blocks until f returns, which keeps f's by-reference captures
    // valid.
    if (QThread::currentThread() == qApp->thread()) {
        f();
        return;
    }
    QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

class CDesktopGuardInterface final : public IGuardInterface {
public:
    explicit CDesktopGuardInterface(std::unique_ptr<IDeviceQueries> queries)
        : m_queries(std::move(queries)) {
        LoadPictures();
        if (ui::CDesktop* desktop = ui::CDesktop::Current()) {
            const QIcon icon(QString(kPictureResourceFormat).arg(kApplicationIcon));
            desktop->SetIcon(icon);
            desktop->SetAlertIcon(AlertLook(icon));
        }
    }

    // Without a desktop it returns at once. Only activations of kTrayIconId open the popup, and
    // Exec blocks until the desktop's loop ends.
    void RunMessageLoop(CGuardApp& app) override {
        ui::CDesktop* desktop = ui::CDesktop::Current();
        if (!desktop) return;
        if (QWidget* hidden = desktop->Window(app.MainWindow()))
            hidden->setWindowTitle("QVSentryWatch");
        QObject::connect(desktop, &ui::CDesktop::TrayActivated, desktop,
                         [this, &app](uint32_t id, QRect anchor) {
                             if (id == kTrayIconId) Popup(app, anchor);
                         });
        desktop->Exec();
    }

    void OpenSuite(CGuardApp& app) override {
        // On failure the status's text goes into a stop-icon message box; on success nothing is
        // shown.
        auto started = terminal::StartInTerminal(app.LoaderPath());
        if (started) return;
        ui::MessageBox(app.CurrentMainWindow(),
                       text::Format("Could not open Quorvantis Mobile Antivirus: %s",
                                    started.status().ToString().c_str()),
                       kGuardCaption, ui::MB_OK | ui::MB_ICONSTOP);
    }

    void AlreadyRunning(CGuardApp& app) override {
        IGuardInterface::AlreadyRunning(app);
        ui::CDesktop* desktop = ui::CDesktop::Current();
        // QPointer becomes null if the bubble is destroyed first, so the check and the connection
        // see a window that still exists.
        QPointer<QWidget> bubble = desktop ? desktop->BubbleWindow() : nullptr;
        if (!bubble) return;  // the notification service shows it on its own
        // A local loop keeps the bubble drawn until it closes or 6 seconds pass, whichever comes
        // first.
        QEventLoop loop;
        QObject::connect(bubble, &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(kAlreadyRunningWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }

    void RunMainDialog(CGuardApp& app) override {
        // The dialog lives inside the lambda, so it is destroyed and its refresher joined before
        // the caller goes on.
        OnWindowThread([&] { CMainDialog(app).Run(); });
    }
    void RunDeviceInfoDialog(CGuardApp& app) override {
        OnWindowThread([&] { CDeviceInfoDialog(app, *m_queries).Run(); });
    }
    void RunSettingsDialog(CGuardApp& app) override {
        OnWindowThread([&] { CSettingsDialog(app).Run(); });
    }

private:
    // menu->exec runs a nested loop in which the tray can fire again; the counter makes that
    // second click do nothing. The menu goes on the screen under the anchor's centre, or on the
    // primary screen when none holds it. A dismissed menu yields command 0, which runs nothing.
    void Popup(CGuardApp& app, QRect anchor) {
        if (!app.PopupAllowed() || m_nPopups > 0) return;
        ++m_nPopups;
        const std::unique_ptr<QMenu> menu = MakeGuardMenu(app);
        QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        if (QScreen* at = QGuiApplication::screenAt(anchor.center()))
            screen = at->availableGeometry();
        const QAction* chosen = menu->exec(ui::PopupPosition(anchor, menu->sizeHint(), screen));
        const uint32_t command = chosen ? chosen->data().toUInt() : 0;
        --m_nPopups;
        if (command) app.OnCommand(command);
    }

    std::unique_ptr<IDeviceQueries> m_queries;
    int m_nPopups = 0;  // window thread's; a popup still open refuses another
};

}  // namespace

std::unique_ptr<IGuardInterface> MakeDesktopGuardInterface(
    std::unique_ptr<IDeviceQueries> queries) {
    return std::make_unique<CDesktopGuardInterface>(std::move(queries));
}

std::unique_ptr<QMenu> MakeGuardMenu(CGuardApp& app) {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("QVGuardMainMenu");
    // Its window's title, so that the desktop's tools (and the smoke test) find the open menu.
    menu->setWindowTitle("QVGuardMainMenu");
    struct Item {
        uint32_t command;
        const char* text;
    };
    const Item items[] = {
        {kCmdOpenSuite, "Quorvantis Mobile Antivirus"},
        {kCmdOpenSentryWatch, "Open SentryWatch"},
        {kCmdDeviceInformation, "SentryWatch Device Information"},
        {kCmdSettings, "SentryWatch Settings ..."},
        {kCmdExit, "Exit SentryWatch"},
    };
    // A separator goes between items but not before the first. Each item is enabled according to
    // CommandEnabled when the menu is built.
    bool first = true;
    for (const Item& item : items) {
        if (!first) menu->addSeparator();
        first = false;
        QAction* action = menu->addAction(item.text);
        action->setObjectName(QString::number(item.command));
        action->setData(item.command);
        action->setEnabled(app.CommandEnabled(item.command));
    }
    return menu;
}

}  // namespace qv::guard
