#include <QApplication>
#include <QThread>

#include "guard/desktop.h"
#include "guard/pictures.h"
#include "platform/desktop.h"

namespace qv::guard {

namespace {

// Where the handheld tracks the popup: centred horizontally on this point.
constexpr QPoint kPopupPoint(120, 160);

template <class F>
void OnWindowThread(F&& f) {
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
        if (ui::CDesktop* desktop = ui::CDesktop::Current())
            desktop->SetIcon(QIcon(QString(kPictureResourceFormat).arg(kApplicationIcon)));
    }

    void RunMessageLoop(CGuardApp& app) override {
        ui::CDesktop* desktop = ui::CDesktop::Current();
        if (!desktop) return;
        if (QWidget* hidden = desktop->Window(app.MainWindow()))
            hidden->setWindowTitle("QVSentryWatch");
        QObject::connect(desktop, &ui::CDesktop::TrayActivated, desktop, [this, &app](uint32_t id) {
            if (id == kTrayIconId) Popup(app);
        });
        desktop->Exec();
    }

    void RunMainDialog(CGuardApp& app) override {
        OnWindowThread([&] { CMainDialog(app).Run(); });
    }
    void RunDeviceInfoDialog(CGuardApp& app) override {
        OnWindowThread([&] { CDeviceInfoDialog(app, *m_queries).Run(); });
    }
    void RunSettingsDialog(CGuardApp& app) override {
        OnWindowThread([&] { CSettingsDialog(app).Run(); });
    }

private:
    void Popup(CGuardApp& app) {
        if (!app.PopupAllowed() || m_nPopups > 0) return;
        ++m_nPopups;
        const std::unique_ptr<QMenu> menu = MakeGuardMenu(app);
        const QAction* chosen = menu->exec(kPopupPoint - QPoint(menu->sizeHint().width() / 2, 0));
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
