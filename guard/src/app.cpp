#include "guard/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/device.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qv::guard {

namespace {

constexpr char16_t kApplicationName[] = u"QVGuard";
constexpr uint32_t kInstallDirBufferBytes = 256;
// How long the end waits for the scanning threads to notice it.
constexpr uint32_t kStopWaitMs = 400;
// The handheld's period between passes. Notified passes keep it as their least spacing, so that a
// file written in many pieces is reported no more often than polling reported it.
constexpr uint32_t kPassPeriodMs = 50;
// A whole pass now and then even with notifications, for what they cannot tell: a link's target
// changing elsewhere, a folder that could not be watched when it was made. At the 5 998-file limit
// a whole pass costs about 50 ms of processor time, but with pacing on it takes some 15 s, during
// which new files wait: once in 5 minutes bounds how late such a miss is reported while keeping
// that wait to 5 % of the time and the processor's cost near nothing.
constexpr uint32_t kFullPassPeriodMs = 300000;
// Over a large tree (a user's folders of a million files) a whole pass takes seconds: the next one
// waits at least this many times as long as the last took, so that the safety net stays within
// half a percent of the time.
constexpr uint32_t kFullPassCostFactor = 200;

class CHeadlessGuardInterface final : public IGuardInterface {
public:
    void RunMessageLoop(CGuardApp&) override {
        // Nothing arrives headless: the guard ends through its event or a fatal stop.
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable().wait(lock, [] { return false; });
    }
    void RunMainDialog(CGuardApp&) override { ui::Get().OpenDialog(u"SentryWatch"); }
    void RunDeviceInfoDialog(CGuardApp&) override { ui::Get().OpenDialog(u"Device Information"); }
    void RunSettingsDialog(CGuardApp&) override { ui::Get().OpenDialog(u"SentryWatch Settings"); }
};

bool WaitUntil(const std::atomic<bool>& flag, uint32_t milliseconds) {
    const uint32_t start = time::TickCount();
    while (!flag.load()) {
        if (time::TickCount() - start >= milliseconds) return false;
        time::Sleep(5);
    }
    return true;
}

// The kernel's notifications of changes, or nothing (polling) when they are turned off or cannot
// serve; then the reason goes to standard error.
std::unique_ptr<watch::CFolderWatcher> StartWatching() {
    if (!watch::NotificationsEnabled()) return nullptr;
    auto started = watch::CFolderWatcher::Start();
    if (started) return std::move(started.value());
    std::fprintf(stderr, "QVGuard: polling, change notifications not available (%s)\n",
                 started.status().ToString().c_str());
    return nullptr;
}

}  // namespace

void IGuardInterface::OpenSuite(CGuardApp& app) {
    // A menu wish: whether the suite opened is what the user sees next.
    (void)process::Start(app.LoaderPath(), u"");
}

void IGuardInterface::AlreadyRunning(CGuardApp& app) {
    app.Notifier().NotifyAlreadyRunning();
}

std::u16string GuardTrayTip(int32_t files, int32_t infected) {
    return text::Format("SentryWatch \u2014 watching %ld files, %ld infected",
                        static_cast<long>(files), static_cast<long>(infected));
}

std::unique_ptr<IGuardInterface> MakeHeadlessGuardInterface() {
    return std::make_unique<CHeadlessGuardInterface>();
}

CGuardApp::CGuardApp(std::unique_ptr<IGuardInterface> ui)
    : m_ui(ui ? std::move(ui) : MakeHeadlessGuardInterface()),
      m_ioLog(m_snapshot, m_settings, [this] { return CurrentMainWindow(); }) {
    m_snapshot.SetReports({&m_settings, &m_notifier, &m_ioLog,
                           [this](std::u16string_view text) { FatalStop(text); }});
    // However a file enters or leaves the list, the icon says so.
    m_infected.SetChangeHandler([this] { RefreshTrayIcon(); });
    // A file gone is off the list at once: a Delete of it later would fail, and a file at that
    // path later is a new one to report.
    m_notifier.SetGoneHandler([this](std::u16string_view path) {
        m_infected.RemoveGuardInfectedPath(path, false);
        m_verdicts.Forget(path);
    });
}

void CGuardApp::RefreshTrayIcon() {
    if (m_dwReady.load() != 1) return;
    const int32_t infected = m_infected.GuardInfectedCount();
    ui::Get().TrayIconState(ui::TrayAction::Modify, kTrayIconId,
                            GuardTrayTip(m_snapshot.LiveFileCount(), infected), infected > 0);
}

CGuardApp::~CGuardApp() {
    m_snapshot.RequestStop();
    m_bEnding = true;
    WakePauses();
    {
        std::lock_guard lock(m_watcherLock);
        if (m_pWatcher) m_pWatcher->Wake();
    }
    for (std::thread* t : {&m_mainThread, &m_scanThread, &m_watcherThread})
        if (t->joinable()) t->join();
}

std::u16string CGuardApp::InstallFolder() const {
    std::lock_guard lock(m_pathsLock);
    return m_strInstallFolder;
}

std::u16string CGuardApp::LoaderPath() const {
    std::lock_guard lock(m_pathsLock);
    return m_strLoaderPath;
}

void CGuardApp::SetInstallFolder(std::u16string_view folder) {
    std::lock_guard lock(m_pathsLock);
    m_strInstallFolder = folder;
    m_strQuarantineFolder = m_strInstallFolder + std::u16string(installation::kQuarantineFolder);
    m_strDatabasePath = m_strInstallFolder + u"\\" + engine::kVirusDatabaseName;
    m_strLoaderPath = m_strInstallFolder + std::u16string(installation::kLoaderProgram);
}

int CGuardApp::Run() {
    bool existed = false;
    if (!CreateStartedEvent(existed)) return 0;
    if (existed) {
        m_ui->AlreadyRunning(*this);
        return 0;
    }
    const ui::WindowHandle window = ui::Get().CreateWindowHandle();
    m_hMainWindow = window;
    m_hCurrentMainWindow = window;
    m_dwReady = 1;
    ui::Get().TrayIconState(ui::TrayAction::Add, kTrayIconId, GuardTrayTip(0, 0), false);
    m_bMainStarted = true;
    m_mainThread = std::thread([this] { QVGuardMainThrd(); });
    m_ui->RunMessageLoop(*this);
    WaitForEnd();
}

void CGuardApp::WakePauses() {
    // Taken once after the flag is set: a Pause that saw the flag clear is then waiting, and the
    // notification cannot fall between its look and its wait.
    { std::lock_guard lock(m_stopMutex); }
    m_stopCv.notify_all();
}

bool CGuardApp::Pause(uint32_t milliseconds) {
    std::unique_lock lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return m_bEnding.load(); });
}

bool CGuardApp::ReadInstallFolder() {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser), kProductKey, key).ok())
        return false;
    uint8_t data[kInstallDirBufferBytes] = {};
    uint32_t type = 0;
    uint32_t size = sizeof data;
    if (!registry::QueryValue(key, u"InstallDir", &type, data, &size).ok() ||
        type != registry::REG_SZ)
        return false;
    const std::u16string folder = registry::StringFromData(data, size);
    if (folder.empty()) return false;
    SetInstallFolder(folder);
    return true;
}

void CGuardApp::QVGuardMainThrd() {
    RunGuarded(u"Exception in QVGuardMainThrd ! Aborting ...", [this] {
        m_dwBusy = 1;
        if (!Pause(2500)) return;
        if (!ReadInstallFolder()) FatalStop(u"Error accessing registry information !");
        if (!ReadGuardSettings(m_settings)) FatalStop(u"Error loading registry settings !");
        m_watcherThread = std::thread([this] { MainWndThread(); });
        std::u16string database, quarantine, install;
        {
            std::lock_guard lock(m_pathsLock);
            database = m_strDatabasePath;
            quarantine = m_strQuarantineFolder;
            install = m_strInstallFolder;
        }
        if (!LoadDatabase(database)) FatalStop(u"Fatal error opening Virus Database !");
        m_notifier.NotifyProtecting();

        m_snapshot.ResetSnapshot();
        m_snapshot.SetCapacity(ReadGuardCapacity());
        m_infected.Reset();
        m_snapshot.SetExcludedFolder(quarantine);
        // Known before the first pass, so that a log left by an earlier run is the log there too.
        m_snapshot.SetIoLogPath(install + kIoLogFileName);
        m_engine.SetVirusDatabasePath(database);
        // Watching before the first pass: what changes during it is looked at after it.
        std::unique_ptr<watch::CFolderWatcher> watcher = StartWatching();
        const uint32_t firstPassStart = time::TickCount();
        m_snapshot.WalkFolder(u"\\", true);
        m_snapshot.SortSnapshot();
        m_snapshot.MarkDuplicatePaths();
        const uint32_t firstPassMs = time::TickCount() - firstPassStart;
        m_ioLog.OpenIoLog(install);

        m_bScanStarted = true;
        m_scanThread = std::thread([this] { QVGuardScanThrd(); });
        if (!Pause(50)) return;
        m_dwBusy = 0;
        RefreshTrayIcon();
        // Whoever started the guard in the background learns here that its first pass is done.
        std::fprintf(stderr, "QVGuard: watching %ld files (capacity %ld), first pass %.2f s\n",
                     static_cast<long>(m_snapshot.LiveFileCount()),
                     static_cast<long>(m_snapshot.Capacity()), firstPassMs / 1000.0);
        RunPasses(std::move(watcher));
    });
    m_bMainDone = true;
}

void CGuardApp::ScanNewFile() {
    if (m_snapshot.IsNewFilePending()) {
        if (auto newest = m_snapshot.FetchNewestFile()) ScanAndReport(*newest);
        m_snapshot.ClearNewFilePending();
    }
}

void CGuardApp::WholePass() {
    m_snapshot.WalkFolder(u"\\", false);
    ScanNewFile();
    m_snapshot.CheckDeletedFiles();
}

void CGuardApp::ChangedPass(std::vector<watch::FolderChange> changes) {
    const std::vector<watch::FolderChange> ordered =
        m_snapshot.OrderChangedFolders(std::move(changes));
    if (ordered.empty()) return;
    m_snapshot.WalkChangedFolders(ordered);
    ScanNewFile();
    m_snapshot.CheckDeletedFiles(ordered);
}

void CGuardApp::RunPasses(std::unique_ptr<watch::CFolderWatcher> watcher) {
    {
        std::lock_guard lock(m_watcherLock);
        m_pWatcher = watcher.get();
    }
    // Unpublished before it goes, so that the end never wakes a watcher that is gone.
    struct Unpublish {
        CGuardApp& app;
        ~Unpublish() {
            std::lock_guard lock(app.m_watcherLock);
            app.m_pWatcher = nullptr;
        }
    } unpublish{*this};
    bool notified = watcher != nullptr;
    uint32_t lastWhole = time::TickCount();
    uint32_t lastEnd = lastWhole;
    uint32_t fullPeriod = kFullPassPeriodMs;
    const auto timedWholePass = [&] {
        const uint32_t start = time::TickCount();
        WholePass();
        const uint64_t took = time::TickCount() - start;
        fullPeriod = static_cast<uint32_t>(
            std::clamp<uint64_t>(took * kFullPassCostFactor, kFullPassPeriodMs, UINT32_MAX / 2));
        lastWhole = time::TickCount();
    };
    for (;;) {
        if (!notified) {
            if (!Pause(kPassPeriodMs)) return;
            WholePass();
            continue;
        }
        std::vector<watch::FolderChange> changes;
        const uint32_t sinceWhole = time::TickCount() - lastWhole;
        watch::WaitResult result =
            watcher->Wait(sinceWhole >= fullPeriod ? 0 : fullPeriod - sinceWhole, changes);
        if (m_bEnding) return;
        if (result == watch::WaitResult::Changes) {
            const uint32_t since = time::TickCount() - lastEnd;
            if (since < kPassPeriodMs) {
                if (!Pause(kPassPeriodMs - since)) return;
                const watch::WaitResult more = watcher->Wait(0, changes);
                if (more == watch::WaitResult::Everything || more == watch::WaitResult::Failed)
                    result = more;
            }
        }
        switch (result) {
            case watch::WaitResult::Woken:
                continue;
            case watch::WaitResult::TimedOut:
                if (watcher->Rewatch().ok()) {
                    timedWholePass();
                    break;
                }
                [[fallthrough]];
            case watch::WaitResult::Failed:
                std::fprintf(stderr, "QVGuard: polling from now on (%s)\n",
                             watcher->FailureText().c_str());
                notified = false;
                WholePass();
                break;
            case watch::WaitResult::Everything:
                timedWholePass();
                break;
            case watch::WaitResult::Changes:
                ChangedPass(std::move(changes));
                break;
        }
        lastEnd = time::TickCount();
    }
}

void CGuardApp::QVGuardScanThrd() {
    RunGuarded(u"Exception in QVGuardScanThrd ! Aborting ...", [this] {
        m_nFilesThisRound = 0;
        m_nRounds = -1;
        do {
            if (m_snapshot.IsNewFilePending()) {
                time::Sleep(15);
                continue;
            }
            if (auto file = m_snapshot.FetchNextForBackgroundScan()) {
                ScanAndReport(*file);
                if (file->recordNumber == 0) {
                    m_nFilesThisRound = 0;
                    ++m_nRounds;
                } else {
                    ++m_nFilesThisRound;
                }
            }
            while (!m_settings.On(GuardSetting::BackgroundScanning))
                if (!Pause(15)) return;
        } while (Pause(50));
    });
    m_bScanDone = true;
}

void CGuardApp::MainWndThread() {
    RunGuarded(u"Exception in MainWndThread ! Aborting ...", [this] {
        for (;;) {
            for (int step = 0; step < 5; ++step) {
                if (StartedEventSignalled()) ExitGuard();
                // The second's wait for the show event is cut into slices, so that a request
                // to end is seen within a tenth of a second.
                for (int slice = 0; slice < 10; ++slice) {
                    if (m_showEvent.Wait(100) == objects::WaitResult::Signaled) {
                        OpenMainDialog();
                        break;
                    }
                    if (StartedEventSignalled()) ExitGuard();
                }
            }
            RefreshTrayIcon();
            // A removed device took the guard's event with it: nobody could ask it to end.
            if (!device::Exists()) ExitGuard();
        }
    });
}

void CGuardApp::ScanAndReport(const FetchedFile& file) {
    std::array<char16_t, engine::kVirusNameSize> name{};
    std::lock_guard scan(m_scanLock);
    const std::u16string_view path = file.record.PathView();
    // Taken before the read: a change during it leaves other times, so it is read again later.
    const std::optional<files::FileIdentity> identity = files::IdentityOf(path);
    if (identity && m_verdicts.HoldsClean(path, *identity)) return;
    const int64_t readAt = files::RealTimeNs();
    int readError = 0;
    std::optional<files::FileIdentity> opened;
    if (!m_engine.MatchSignatures(path, name, nullptr, &readError, &opened)) {
        // Only what was read whole is clean, and only the version the path led to before: a file
        // that could not be read, or was swapped in meanwhile, is tried again.
        if (readError == 0 && identity && opened == identity &&
            !files::ChangedLately(*identity, readAt))
            m_verdicts.RecordClean(path, *identity);
        return;
    }
    // Deleted while it was read (from the main dialog, or by the user): no longer a file to list.
    if (!files::Stat(path)) return;
    const std::u16string_view virus(name.data(), text::FieldLength(name.data(), name.size()));
    m_infected.AddGuardInfectedEntry(path, virus, file.recordNumber);
    // The handheld's round took minutes; here it takes seconds, and a bubble and a modal dialog
    // each round would lock the user out of the menu.
    if (identity && !m_verdicts.FirstReport(path, *identity)) return;
    if (m_settings.On(GuardSetting::NotifyWhenVirusDetected)) m_notifier.NotifyVirus(virus, path);
    // An unnamed event of our own: a set cannot fail.
    if (m_settings.On(GuardSetting::ShowQVGuardWhenVirusFound)) (void)m_showEvent.Set();
}

bool CGuardApp::CreateStartedEvent(bool& existed) {
    const Result<objects::Handle> h =
        objects::CreateEvent(kStartedEventName, false, false, &existed);
    m_hStartedEvent = h.value_or(objects::kNoHandle);
    return h.ok();
}

bool CGuardApp::StartedEventSignalled() {
    return objects::WaitForSingleObject(m_hStartedEvent, 0) == objects::WAIT_OBJECT_0;
}

void CGuardApp::CloseStartedEvent() {
    // No handle (never created) has nothing to close.
    (void)objects::CloseHandle(m_hStartedEvent.exchange(objects::kNoHandle));
}

bool CGuardApp::LoadDatabase(std::u16string_view path) {
    std::lock_guard scan(m_scanLock);
    const Result<std::string> before = files::ReadAll(path);
    if (m_engine.LoadVirusDatabase(path) != 0) return false;
    // The hash names what was loaded only when the file read the same before and after the load;
    // else (replaced meanwhile, unreadable) no clean verdict is kept.
    const Result<std::string> after = files::ReadAll(path);
    m_verdicts.SetDatabase(before && after && *before == *after
                               ? std::optional<DatabaseHash>(HashDatabase(*after))
                               : std::nullopt);
    return true;
}

bool CGuardApp::BeginEnd() {
    if (m_bEnding.exchange(true)) return false;
    m_snapshot.RequestStop();
    WakePauses();
    {
        std::lock_guard lock(m_watcherLock);
        if (m_pWatcher) m_pWatcher->Wake();
    }
    return true;
}

void CGuardApp::WaitForEnd() {
    for (;;) time::Sleep(1000);
}

void CGuardApp::EndProcess() {
    ui::Get().TrayIcon(ui::TrayAction::Remove, kTrayIconId, u"");
    m_ioLog.CloseIoLog();
    time::Sleep(15);
    process::ExitProcess(kGuardExitStatus);
}

void CGuardApp::ExitGuard() {
    if (!BeginEnd()) WaitForEnd();
    // The threads are asked to stop; one busy in a long scan is ended with the process.
    const uint32_t start = time::TickCount();
    if (m_bMainStarted) WaitUntil(m_bMainDone, kStopWaitMs);
    const uint32_t spent = time::TickCount() - start;
    if (m_bScanStarted && spent < kStopWaitMs) WaitUntil(m_bScanDone, kStopWaitMs - spent);
    CloseStartedEvent();
    ui::Get().TrayIcon(ui::TrayAction::Remove, kTrayIconId, u"");
    m_ioLog.CloseIoLog();
    m_notifier.RemoveNotification();
    time::Sleep(15);
    process::ExitProcess(kGuardExitStatus);
}

void CGuardApp::FatalStop(std::u16string_view text) {
    if (!BeginEnd()) WaitForEnd();
    // A box on a desktop may go unseen, or be closed without a thought: the guard's standard
    // error (the device's log) keeps why it stopped. Headless, the box itself is written there.
    if (!ui::Get().Headless()) {
        std::string line = text::Utf16ToUtf8(text);
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::fprintf(stderr, "QVGuard: stopped: %s\n", line.c_str());
    }
    ui::MessageBox(CurrentMainWindow(), text, kGuardCaption, ui::MB_OK | ui::MB_ICONSTOP);
    EndProcess();
}

void CGuardApp::RunGuarded(std::u16string_view faultText, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        if (!BeginEnd()) WaitForEnd();
        ui::MessageBox(CurrentMainWindow(), faultText, kApplicationName, ui::MB_OK);
        EndProcess();
    }
}

bool CGuardApp::CommandEnabled(uint32_t command) const {
    return !(Busy() && (command == kCmdSettings || command == kCmdExit));
}

void CGuardApp::OnCommand(uint32_t command) {
    if (!CommandEnabled(command)) return;
    switch (command) {
        case kCmdOpenSuite:
            m_ui->OpenSuite(*this);
            break;
        case kCmdOpenSentryWatch:
            OpenMainDialog();
            break;
        case kCmdDeviceInformation:
            OpenDeviceInfoDialog();
            break;
        case kCmdSettings:
            OpenSettingsDialog();
            break;
        case kCmdExit:
            if (ui::MessageBox(0, u"Are you sure you want to exit SentryWatch ?", kQuestionCaption,
                               ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES)
                ExitGuard();
            break;
    }
}

void CGuardApp::OpenMainDialog() {
    if (m_bMainDialogOpen.exchange(true)) return;
    m_ui->RunMainDialog(*this);
    m_hCurrentMainWindow = m_hMainWindow.load();
    m_bMainDialogOpen = false;
}

void CGuardApp::OpenDeviceInfoDialog() {
    if (m_bDeviceInfoOpen.exchange(true)) return;
    m_ui->RunDeviceInfoDialog(*this);
    m_hCurrentMainWindow = m_hMainWindow.load();
    m_bDeviceInfoOpen = false;
}

void CGuardApp::OpenSettingsDialog() {
    m_ui->RunSettingsDialog(*this);
    m_hCurrentMainWindow = m_hMainWindow.load();
}

void CGuardApp::ApplySettings(const std::array<uint32_t, kGuardSettingCount>& values) {
    for (size_t i = 0; i < kGuardSettingCount; ++i)
        m_settings.Set(static_cast<GuardSetting>(i), values[i] ? 1 : 0);
    WriteGuardSettings(m_settings);
    UpdateStartupShortcut(m_settings, InstallFolder());
    time::Sleep(15);
}

void CGuardApp::OnExportButton() {
    const uint32_t count = m_ioLog.IoLogRecordCount();
    if (count == 0) {
        ui::MessageBox(CurrentMainWindow(), u"Log I/O File is empty.\nit can not be exported.",
                       kQuestionCaption, ui::MB_OK | ui::MB_ICONEXCLAMATION);
        return;
    }
    if (ui::MessageBox(CurrentMainWindow(),
                       text::Format("Export %ld record(s) from I/O Log File to text file format ?",
                                    static_cast<long>(count)),
                       kQuestionCaption, ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDNO)
        m_ioLog.ExportIoLog();
}

void CGuardApp::OnZeroButton() {
    if (ui::MessageBox(CurrentMainWindow(), u"Are you sure you want to zero I/O Log File ?",
                       kQuestionCaption, ui::MB_YESNO | ui::MB_ICONQUESTION) == ui::IDYES)
        m_ioLog.ZeroIoLog();
}

void CGuardApp::OnDeleteInfectedFile(int32_t row, std::u16string_view path) {
    if (row < 0) return;
    if (ui::MessageBox(
            CurrentMainWindow(),
            text::Format("Are you sure you want to delete %s ?", text::Utf16ToUtf8(path).c_str()),
            kQuestionCaption, ui::MB_YESNO | ui::MB_ICONQUESTION) != ui::IDYES)
        return;
    const bool deleted = files::DeleteFile(path).ok();
    if (!deleted && files::Stat(path)) {
        ui::MessageBox(CurrentMainWindow(),
                       text::Format("Could not delete %s !", text::Utf16ToUtf8(path).c_str()),
                       kGuardCaption, ui::MB_OK | ui::MB_ICONSTOP);
        return;
    }
    // By path, not by row: the row may have moved since the dialog showed it.
    m_infected.RemoveGuardInfectedPath(path, true);
    m_notifier.FileGone(path);
    if (!deleted)
        ui::MessageBox(CurrentMainWindow(),
                       text::Format("%s was already deleted.\nIt is taken off the list.",
                                    text::Utf16ToUtf8(path).c_str()),
                       kGuardCaption, ui::MB_OK | ui::MB_ICONINFORMATION);
}

}  // namespace qv::guard
