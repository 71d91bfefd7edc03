// The guard's windows on the desktop back end: the popup menu of its notification-area icon, the
// settings dialog, the main dialog and the device information dialog. Each control carries its
// identifier as its object name ("1011", "1023", ...), so tests and scripts find it.
//
// Widgets live on the window thread. The dialogs' refresher threads compute their values and hand
// them to the window thread as queued calls; a dialog opened from another thread (the watcher,
// after a virus hit) is run by the window thread while the caller waits for it to close.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "guard/app.h"
#include "guard/deviceinfo.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace qv::guard {

std::unique_ptr<IGuardInterface> MakeDesktopGuardInterface(std::unique_ptr<IDeviceQueries> queries);

// The client area every dialog takes: the handheld's full-screen dialog, with a bar below for the
// OK button that the handheld has in its title bar.
constexpr int kDialogWidth = 240;
constexpr int kDialogHeight = 268;
constexpr int kOkBarHeight = 30;

// The popup menu (menu resource 129): its items' object names are their commands.
std::unique_ptr<QMenu> MakeGuardMenu(CGuardApp& app);

// The parts every guard dialog shares: size, background, OK, and the refresher thread that stops
// before the window goes, however it closes.
class CGuardDialog : public QDialog {
    Q_OBJECT
public:
    CGuardDialog(CGuardApp& app, const QString& title, QColor background);
    ~CGuardDialog() override;
    // Runs modally as the application's current main window.
    int Run();
    QPushButton* OkButton() const { return m_pOk; }

protected:
    // Started at the end of the opening; `body` runs every `periodMs` until the dialog closes.
    void StartRefresher(std::u16string_view faultText, uint32_t periodMs,
                        std::function<void()> body);
    void StopRefresher();
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    virtual void OnOk() { accept(); }

    CGuardApp& m_app;

private:
    QPushButton* m_pOk = nullptr;
    std::thread m_refresher;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;
};

class CSettingsDialog final : public CGuardDialog {
    Q_OBJECT
public:
    explicit CSettingsDialog(CGuardApp& app);

protected:
    void OnOk() override;

private:
    std::array<QCheckBox*, kGuardSettingCount> m_apChecks{};
};

class CMainDialog final : public CGuardDialog {
    Q_OBJECT
public:
    explicit CMainDialog(CGuardApp& app);
    // Which of the 24 frames is shown: -1 before the first.
    int FramePosition() const { return m_nShownFrame; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // DialogThread's pass; values reach the widgets through queued calls.
    void Refresh();
    void OnDelete();

    QLabel* m_pFrame = nullptr;
    QLabel* m_pFiles = nullptr;
    QLabel* m_pScans = nullptr;
    QLineEdit* m_pFile = nullptr;
    QTreeWidget* m_pList = nullptr;
    QLabel* m_pTotal = nullptr;
    // The refresher's own: how many rows it last put in the list, and the animation position.
    int32_t m_nRows = 0;
    int m_nFrame = -1;
    int m_nShownFrame = -1;  // window thread's
};

class CDeviceInfoDialog final : public CGuardDialog {
    Q_OBJECT
public:
    CDeviceInfoDialog(CGuardApp& app, IDeviceQueries& queries);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SetValues(const std::array<std::u16string, kDeviceInfoRows>& values);
    void OnRowTapped();

    IDeviceQueries& m_queries;
    QTreeWidget* m_pList = nullptr;
};

}  // namespace qv::guard
