// QVGuard, the real-time guard: instance start, its threads, the scans and how the guard ends.
// The user-interface side (message loop, popup menu, dialogs) plugs in through IGuardInterface.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/guard_engine.h"
#include "guard/captions.h"
#include "guard/infected.h"
#include "guard/iolog.h"
#include "guard/notifier.h"
#include "guard/settings.h"
#include "guard/snapshot.h"
#include "guard/verdicts.h"
#include "installation/install_folder.h"
#include "installation/names.h"
#include "platform/objects.h"
#include "platform/ui.h"
#include "platform/watch.h"

namespace qv::guard {

constexpr uint32_t kTrayIconId = 10572;
constexpr int kGuardExitStatus = 3;
inline constexpr const char16_t* kStartedEventName = names::kGuardStartedEvent;
inline constexpr std::u16string_view kProductKey = installation::kProductKey;

// Commands of the popup menu (menu resource 129).
enum GuardCommand : uint32_t {
    kCmdOpenSuite = 32777,
    kCmdOpenSentryWatch = 32776,
    kCmdDeviceInformation = 32781,
    kCmdSettings = 32780,
    kCmdExit = 32774,
};

class CGuardApp;

// What the guard needs of a user interface. Dialogs run modally on the calling thread and return
// when they close; the headless one only asks the platform to show them (a journal line).
class IGuardInterface {
public:
    virtual ~IGuardInterface() = default;
    // The framework thread's message loop; returns only if the interface ends it.
    virtual void RunMessageLoop(CGuardApp& app) = 0;
    virtual void RunMainDialog(CGuardApp& app) = 0;
    virtual void RunDeviceInfoDialog(CGuardApp& app) = 0;
    virtual void RunSettingsDialog(CGuardApp& app) = 0;
    // "Quorvantis Mobile Antivirus" of the menu: the loader, which opens the interface. Headless
    // it starts as the handheld started it; a desktop gives its text interface a terminal window.
    virtual void OpenSuite(CGuardApp& app);
    // A second start while this guard runs: says so, then the second instance ends.
    virtual void AlreadyRunning(CGuardApp& app);
};

// The notification-area icon's tooltip: what the guard watches and how many infected files it
// lists.
std::u16string GuardTrayTip(int32_t files, int32_t infected);
std::unique_ptr<IGuardInterface> MakeHeadlessGuardInterface();

class CGuardApp {
public:
    explicit CGuardApp(std::unique_ptr<IGuardInterface> ui = MakeHeadlessGuardInterface());
    ~CGuardApp();
    CGuardApp(const CGuardApp&) = delete;
    CGuardApp& operator=(const CGuardApp&) = delete;

    // Instance start, then the framework thread's loop. Returns 0 at once when a guard already
    // runs on the device; otherwise the process ends through ExitGuard or a fatal stop.
    int Run();

    [[noreturn]] void ExitGuard();
    [[noreturn]] void FatalStop(std::u16string_view text);
    // Runs a thread's body; a fault in it ends the guard after a message box naming the thread.
    void RunGuarded(std::u16string_view faultText, const std::function<void()>& body);

    // Scan of one fetched file by either scanning thread. The database must be loaded. A file
    // whose clean verdict still holds is not read again; an infected one is reported (bubble,
    // main dialog) once per version.
    void ScanAndReport(const FetchedFile& file);
    bool LoadDatabase(std::u16string_view path);

    // Popup menu, its commands and the settings dialog's actions (framework thread).
    bool PopupAllowed() const { return m_dwReady.load() == 1; }
    bool CommandEnabled(uint32_t command) const;
    void OnCommand(uint32_t command);
    void OpenMainDialog();
    void OpenDeviceInfoDialog();
    void OpenSettingsDialog();
    // OK of the settings dialog with its six check boxes, in the settings' order.
    void ApplySettings(const std::array<uint32_t, kGuardSettingCount>& values);
    void OnExportButton();
    void OnZeroButton();
    // Delete Infected File of the main dialog for its selected row, whose second column holds the
    // path: asks, deletes the file and takes the row off the infected list, or says it could not.
    // A file already gone leaves the list too, and the user is told so.
    void OnDeleteInfectedFile(int32_t row, std::u16string_view path);

    // What the dialogs read.
    CGuardSettings& Settings() { return m_settings; }
    CFileSnapshot& Snapshot() { return m_snapshot; }
    CGuardInfectedList& Infected() { return m_infected; }
    CGuardNotifier& Notifier() { return m_notifier; }
    const CScanVerdicts& Verdicts() const { return m_verdicts; }
    CIoLog& IoLog() { return m_ioLog; }
    int32_t FilesThisRound() const { return m_nFilesThisRound.load(); }
    int32_t Rounds() const { return m_nRounds.load(); }
    bool Busy() const { return m_dwBusy.load() != 0; }
    // The main thread's during the first snapshot; tests set it too.
    void SetBusy(bool busy) { m_dwBusy = busy ? 1 : 0; }
    std::u16string InstallFolder() const;
    std::u16string LoaderPath() const;
    ui::WindowHandle MainWindow() const { return m_hMainWindow.load(); }
    // The window that owns the guard's message boxes: an open dialog, else the hidden window.
    ui::WindowHandle CurrentMainWindow() const { return m_hCurrentMainWindow.load(); }
    void SetCurrentMainWindow(ui::WindowHandle window) { m_hCurrentMainWindow.store(window); }
    // Set after a virus hit when the main dialog is to open.
    const objects::Event& ShowEvent() const { return m_showEvent; }

    // Device paths below the install folder.
    void SetInstallFolder(std::u16string_view folder);
    // The icon's tooltip and look anew, once the icon is there: its alert look while the
    // infected list is not empty.
    void RefreshTrayIcon();
    // The icon is there (the instance start made it); tests that make none set it too.
    void SetReady() { m_dwReady = 1; }

private:
    void QVGuardMainThrd();
    // The passes after the first: driven by the kernel's notifications where they serve, else
    // (and when they stop serving) a whole pass every 50 ms as on the handheld.
    void RunPasses(std::unique_ptr<watch::CFolderWatcher> watcher);
    void WholePass();
    void ChangedPass(std::vector<watch::FolderChange> changes);
    void ScanNewFile();
    void QVGuardScanThrd();
    void MainWndThread();
    bool ReadInstallFolder();
    // Sleeps, or returns false at once when the guard is ending.
    bool Pause(uint32_t milliseconds);
    void WakePauses();
    // The single-instance event: created at instance start, tested by the watcher.
    bool CreateStartedEvent(bool& existed);
    bool StartedEventSignalled();
    void CloseStartedEvent();
    // Marks the end as begun; false when another thread began it first (it ends the process).
    bool BeginEnd();
    [[noreturn]] void EndProcess();
    [[noreturn]] static void WaitForEnd();

    std::unique_ptr<IGuardInterface> m_ui;
    CGuardSettings m_settings;
    CFileSnapshot m_snapshot;
    CGuardInfectedList m_infected{m_snapshot};
    CGuardNotifier m_notifier{m_snapshot};
    CIoLog m_ioLog;
    CScanVerdicts m_verdicts;
    // Closed by whichever thread ends the guard while the window thread may still test it: the
    // exchange hands the handle to one closer only.
    std::atomic<objects::Handle> m_hStartedEvent{objects::kNoHandle};
    engine::CGuardEngine m_engine;  // used under the scan lock only

    std::mutex m_scanLock;
    mutable std::mutex m_pathsLock;
    std::u16string m_strInstallFolder;
    std::u16string m_strQuarantineFolder;
    std::u16string m_strDatabasePath;
    std::u16string m_strLoaderPath;

    // Counted by the scan thread, shown by the window thread: each figure stands alone, so a
    // reader that sees one a step ahead of the other shows nothing wrong.
    std::atomic<int32_t> m_nFilesThisRound{0};
    std::atomic<int32_t> m_nRounds{-1};
    // Set once the window exists; the scanning threads' tray updates wait for it, nothing more.
    std::atomic<uint32_t> m_dwReady{0};
    // A flag the window thread reads while a scanning thread sets it; it guards no other data.
    std::atomic<uint32_t> m_dwBusy{0};
    // Written before the threads start or by the window thread, read by the scanning threads to
    // own their message boxes: a stale window only owns a box less well.
    std::atomic<ui::WindowHandle> m_hMainWindow{0};
    std::atomic<ui::WindowHandle> m_hCurrentMainWindow{0};
    // Unnamed, automatic reset.
    objects::Event m_showEvent =
        objects::Event::Create(u"", false, false).value_or(objects::Event());
    // The exchange lets one request in while a dialog is open, whichever thread asks.
    std::atomic<bool> m_bMainDialogOpen{false};
    std::atomic<bool> m_bDeviceInfoOpen{false};

    // Owned by the main thread's RunPasses; published so that the end can wake its wait.
    std::mutex m_watcherLock;
    watch::CFolderWatcher* m_pWatcher = nullptr;

    std::thread m_mainThread;
    std::thread m_scanThread;
    std::thread m_watcherThread;
    // Whether each scanning thread was started and whether it has returned; read by the end,
    // which only waits for them to turn true and reads nothing they guard.
    std::atomic<bool> m_bMainStarted{false};
    std::atomic<bool> m_bScanStarted{false};
    std::atomic<bool> m_bMainDone{false};
    std::atomic<bool> m_bScanDone{false};
    // Read without the stop mutex by loops that only poll it; the exchange lets one caller end.
    std::atomic<bool> m_bEnding{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
};

}  // namespace qv::guard
