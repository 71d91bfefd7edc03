// The guard's windows on the desktop back end: the popup menu of its notification-area icon, the
// settings dialog, the main dialog and the device information dialog. Each control carries its
// identifier as its object name ("1011", "1023", ...), so tests and scripts find it.
//
// Widgets live on the window thread. The dialogs' refresher threads compute their values and hand
// them to the window thread as queued calls; a dialog opened from another thread (the watcher,
// after a virus hit) is run by the window thread while the caller waits for it to close.
#pragma once

#include <QDialog>
#include <QIcon>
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
class QVBoxLayout;

namespace qv::guard {

std::unique_ptr<IGuardInterface> MakeDesktopGuardInterface(std::unique_ptr<IDeviceQueries> queries);

// The icon's alert look, while an infected file is listed: the usual icon with a red mark.
QIcon AlertLook(const QIcon& usual);

// The popup menu (menu resource 129): its items' object names are their commands.
std::unique_ptr<QMenu> MakeGuardMenu(CGuardApp& app);

// The parts every guard dialog shares: background, a layout whose content the dialog fills, the
// handheld's title-bar OK in a button row below (the default button; Cancel beside it for a
// dialog that changes settings), and the refresher thread that stops before the window goes,
// however it closes.
class CGuardDialog : public QDialog {
    Q_OBJECT
public:
    CGuardDialog(CGuardApp& app, const QString& title, QColor background, bool cancel = false);
    ~CGuardDialog() override;
    // Runs modally as the application's current main window.
    int Run();
    QPushButton* OkButton() const { return m_pOk; }
    QPushButton* CancelButton() const { return m_pCancel; }

protected:
    // Started at the end of the opening; `body` runs every `periodMs` until the dialog closes.
    void StartRefresher(std::u16string_view faultText, uint32_t periodMs,
                        std::function<void()> body);
    void StopRefresher();
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    virtual void OnOk() { accept(); }
    // Where the dialog's controls go, above the button row.
    QVBoxLayout* Content() const { return m_pContent; }

    CGuardApp& m_app;

private:
    QVBoxLayout* m_pContent = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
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
