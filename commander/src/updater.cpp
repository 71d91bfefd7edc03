/*
 * Implements the scripted online updater. Each StartOnlineUpdate copies the run's settings into a
 * Job and starts a worker thread that fetches the information file, downloads the named update
 * beside the last good one and records it in the registry. The worker changes shared fields only
 * through Publish, which applies a change under m_lock only while the run's generation is current.
 * StartOnlineUpdate and StopWorker both advance the generation, so a stopped run's late results
 * are dropped. A run that does not end within kStopWaitMs of a stop is parked in m_retired and
 * joined by the destructor.
 */
#include "updater.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "identifiers.h"
#include "installation/updates.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"
#include "update_info.h"

namespace qv::commander {

namespace {

using registry::Hive;

// The agent name that every session of the worker is opened with.
constexpr char kAgent[] = "Quorvantis Online Update";
// Connect waits this long before its first attempt; a stop during the wait ends the run without
// publishing a state.
constexpr uint32_t kStartDelayMs = 500;
// "LastUpdateID" is shown up to this many characters.
constexpr size_t kLastUpdateIdChars = 128;

// The access types of the four connection attempts, in order.
constexpr http::AccessType kAttempts[] = {
    http::AccessType::Direct,
    http::AccessType::Preconfigured,
    http::AccessType::PreconfiguredNoAuto,
    http::AccessType::NamedProxy,
};

// Queries twice: first for the type and size only, then into a buffer of that size. A missing
// value, or one that is not REG_SZ, gives no text.
std::optional<std::u16string> ReadString(const registry::Key& key, std::u16string_view name) {
    uint32_t type = 0, size = 0;
    if (!registry::QueryValue(key, name, &type, nullptr, &size).ok() || type != registry::REG_SZ)
        return std::nullopt;
    std::vector<uint8_t> data(size);
    if (!registry::QueryValue(key, name, &type, data.data(), &size).ok()) return std::nullopt;
    return registry::StringFromData(data.data(), size);
}

// A non-empty address under the updates key replaces the default. Every trailing slash is removed,
// so the paths, which begin with '/', join without doubling it.
std::string ServerAddress() {
    std::string address = kDefaultServerAddress;
    if (auto v =
            registry::GetString(Hive::CurrentUser, updates::kUpdatesKey, updates::kServerAddress);
        v && !v->empty())
        address = text::Utf16ToUtf8(*v);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

// Adds a backslash only when the folder does not already end in one; an empty folder gives the
// name preceded by a backslash.
std::u16string InFolder(const std::u16string& folder, const std::u16string& name) {
    if (!folder.empty() && folder.back() == u'\\') return folder + name;
    return folder + u"\\" + name;
}

// Only 2xx answers count, so 199 and 300 do not.
bool IsSuccess(long status) {
    return status >= 200 && status < 300;
}

// Writes the record of a finished download in the Part's order, stopping at the first failure.
void RecordDownload(const std::u16string& exec, const std::u16string& id, uint32_t size) {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, key).ok())
        return;
    auto setString = [&](const char16_t* name, std::u16string_view value) {
        // Each string takes exactly kRecordedStringBytes bytes, cut or zero-padded by
        // FixedStringData.
        const auto data = FixedStringData(value, updates::kRecordedStringBytes);
        return registry::SetValue(key, name, registry::REG_SZ, data.data(),
                                  static_cast<uint32_t>(data.size()))
            .ok();
    };
    auto setDword = [&](const char16_t* name, uint32_t value) {
        const auto data = registry::DwordData(value);
        return registry::SetValue(key, name, registry::REG_DWORD, data.data(),
                                  static_cast<uint32_t>(data.size()))
            .ok();
    };
    // The && chain stops at the first write that fails, so the flag marking an update available is
    // written only after the file name, id, size and time.
    setString(updates::kUpdateExec, exec) && setString(updates::kUpdateId, id) &&
        setDword(updates::kUpdateFileSize, size) &&
        setString(updates::kUpdateTime, UpdateTimeText(time::LocalNow())) &&
        setDword(updates::kFlagUpdateAvailable, 1);
}

}  // namespace

// Holds one run's shared state. The thread polls the cancellation, and ThrdUpdate sets ended under
// mutex and signals cv, so StopWorker can wait for the end with a time bound.
struct CQVUpdater::Worker {
    http::Cancellation cancel;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
};

// The dispatch description is built once, on first use. The get and put of DownloadPath share the
// number 9; every other member has its own number.
const InterfaceDesc& TypeInfoOf(const IQVUpdater*) {
    using I = IQVUpdater;
    static const InterfaceDesc desc(
        IID_IQVUpdater, u"IQVUpdater",
        {
            PropGet<&I::get_LastUpdateTime>(1, u"LastUpdateTime"),
            PropGet<&I::get_LastUpdateID>(2, u"LastUpdateID"),
            PropGet<&I::get_LastUpdateSize>(3, u"LastUpdateSize"),
            Method<&I::Initialize>(4, u"Initialize"),
            Method<&I::StartOnlineUpdate>(5, u"StartOnlineUpdate"),
            Method<&I::StopOnlineUpdate>(6, u"StopOnlineUpdate"),
            PropGet<&I::get_UpdateTotalSize>(7, u"UpdateTotalSize"),
            PropGet<&I::get_UpdateBytesTransfered>(8, u"UpdateBytesTransfered"),
            PropGet<&I::get_DownloadPath>(9, u"DownloadPath"),
            PropPut<&I::put_DownloadPath>(9, u"DownloadPath"),
            PropGet<&I::get_State>(10, u"State"),
            PropGet<&I::get_Percent>(11, u"Percent"),
            PropGet<&I::get_LeftDownloadTime>(12, u"LeftDownloadTime"),
            Method<&I::ApplyUpdatesNow>(13, u"ApplyUpdatesNow"),
            Method<&I::DiscardPendingUpdate>(14, u"DiscardPendingUpdate"),
            PropGet<&I::get_UpdatePending>(15, u"UpdatePending"),
            PropGet<&I::get_StatusText>(16, u"StatusText"),
        });
    return desc;
}

// The URLs are built from the registry here and built again by each StartOnlineUpdate, so an
// address changed in between is picked up.
CQVUpdater::CQVUpdater() {
    m_sInfoUrl = ServerAddress() + kInfoFilePath;
    m_sUpdateUrl = ServerAddress() + kUpdateFolderPath;
}

// Retired threads are joined here, so destruction blocks until each has returned; until then they
// refer to this object.
CQVUpdater::~CQVUpdater() {
    StopWorker();
    for (auto& w : m_retired) w->thread.join();
}

// m_sLastUpdateTime is written only by Initialize, which the worker never calls.
HRESULT CQVUpdater::get_LastUpdateTime(BSTR* value) {
    return ReturnText(m_sLastUpdateTime, value);
}
HRESULT CQVUpdater::get_LastUpdateID(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(m_sLastUpdateId, value);
}
// Shown in kilobytes with two decimals: 51200 bytes gives 50.00.
HRESULT CQVUpdater::get_LastUpdateSize(BSTR* value) {
    return ReturnText(KilobyteNumber(m_uLastUpdateSize), value);
}

// Reads the id, time and size of the last applied update. Each missing piece ends the reading
// there with S_OK, so without an id neither the time nor the size is read.
HRESULT CQVUpdater::Initialize() {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, key).ok())
        return S_OK;
    auto id = ReadString(key, updates::kLastUpdateId);
    if (!id) return S_OK;
    if (id->empty()) *id = u"(none)";
    id->resize(std::min(id->size(), kLastUpdateIdChars));
    {
        std::lock_guard lock(m_lock);
        // Set under the lock because StartOnlineUpdate copies this id for the run's AlreadyApplied
        // check.
        m_sLastUpdateId = *id;
    }
    auto when = ReadString(key, updates::kLastUpdateTime);
    if (!when) return S_OK;
    m_sLastUpdateTime = when->empty() ? u"(none)" : *when;
    uint32_t type = 0;
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    // Four bytes are offered, and the size is taken only from a REG_DWORD value; otherwise the
    // earlier size stays.
    if (registry::QueryValue(key, updates::kLastUpdateFileSize, &type, data, &size).ok() &&
        type == registry::REG_DWORD)
        m_uLastUpdateSize = registry::DwordFromData(data, size);
    return S_OK;
}

// Any earlier run is stopped first, so its generation is dead before the new one is drawn. The
// figures and text are cleared under the same lock that the getters take.
HRESULT CQVUpdater::StartOnlineUpdate() {
    StopWorker();
    Job job;
    {
        std::lock_guard lock(m_lock);
        job.generation = ++m_uGeneration;
        m_eState = UpdateState::Idle;
        m_lTotalSize = m_lBytesTransferred = m_lTimeLeft = 0;
        m_iPercent = 0;
        m_sStatusText.clear();
        job.lastUpdateId = m_sLastUpdateId;
    }
    const std::string server = ServerAddress();
    m_sInfoUrl = server + kInfoFilePath;
    m_sUpdateUrl = server + kUpdateFolderPath;
    job.infoUrl = m_sInfoUrl;
    job.updateUrl = m_sUpdateUrl;
    // The run gets a copy, so a DownloadPath put after this reaches only the next run.
    job.downloadPath = m_sDownloadPath;
    if (auto proxy =
            registry::GetString(Hive::CurrentUser, updates::kUpdatesKey, updates::kProxyAddress))
        job.proxy = text::Utf16ToUtf8(*proxy);
    // An absent value or 0 gives the default; for example, no time limit set gives
    // kDefaultDownloadSeconds × 1000 ms.
    const auto bound = [](const char16_t* name, uint64_t otherwise) -> uint64_t {
        const uint32_t v =
            registry::GetDword(Hive::CurrentUser, updates::kUpdatesKey, name).value_or(0);
        return v ? v : otherwise;
    };
    job.deadlineMs = bound(updates::kDownloadTimeLimit, updates::kDefaultDownloadSeconds) * 1000;
    job.maxBytes = bound(updates::kDownloadSizeLimit, updates::kDefaultDownloadBytes);

    auto worker = std::make_unique<Worker>();
    bool started = true;
    try {
        // The Job goes to the thread by value. Only the Worker is shared, through a raw pointer
        // that stays valid while m_pWorker or m_retired owns it.
        worker->thread = std::thread(&CQVUpdater::ThrdUpdate, this, worker.get(), job);
    } catch (const std::system_error&) {
        started = false;
    }
    if (started) m_pWorker = std::move(worker);
    // If the thread could not be created, the state becomes NotStarted and no worker is kept.
    SetState(job.generation, started ? UpdateState::Started : UpdateState::NotStarted);
    time::PacingYield();
    return S_OK;
}

// The figures and status text of the stopped run stay readable; only the state returns to Idle.
HRESULT CQVUpdater::StopOnlineUpdate() {
    StopWorker();
    std::lock_guard lock(m_lock);
    m_eState = UpdateState::Idle;
    return S_OK;
}

// Advances the generation even when there is no worker, then cancels the run and waits up to
// kStopWaitMs for ThrdUpdate to report that it ended.
void CQVUpdater::StopWorker() {
    {
        // Whatever the stopped run still says from here on is dropped.
        std::lock_guard lock(m_lock);
        ++m_uGeneration;
    }
    if (!m_pWorker) return;
    m_pWorker->cancel.Cancel();
    bool ended = false;
    {
        std::unique_lock lock(m_pWorker->mutex);
        ended = m_pWorker->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                       [&] { return m_pWorker->ended; });
    }
    // An ended thread is joined now. A thread still inside a blocking call is kept in m_retired
    // together with its Worker, whose cancellation and flag it still uses, and is joined by the
    // destructor.
    if (ended) {
        m_pWorker->thread.join();
    } else {
        m_retired.push_back(std::move(m_pWorker));
    }
    m_pWorker.reset();
}

HRESULT CQVUpdater::get_UpdateTotalSize(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(KilobyteText(m_lTotalSize), value);
}
HRESULT CQVUpdater::get_UpdateBytesTransfered(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(KilobyteText(m_lBytesTransferred), value);
}
HRESULT CQVUpdater::get_DownloadPath(BSTR* value) {
    return ReturnText(m_sDownloadPath, value);
}
// The path takes effect at the next StartOnlineUpdate. ApplyUpdatesNow, however, looks in whatever
// path is set at the moment it is called.
HRESULT CQVUpdater::put_DownloadPath(BSTR value) {
    m_sDownloadPath = std::u16string(BstrView(value));
    return S_OK;
}
HRESULT CQVUpdater::get_State(SHORT* value) {
    std::lock_guard lock(m_lock);
    return ReturnValue(value, StateNumber(m_eState));
}
HRESULT CQVUpdater::get_Percent(SHORT* value) {
    std::lock_guard lock(m_lock);
    return ReturnValue(value, m_iPercent);
}
HRESULT CQVUpdater::get_LeftDownloadTime(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(LeftTimeText(m_lTimeLeft), value);
}

// m_sUpdateExec comes from the last information file that a current run published.
HRESULT CQVUpdater::ApplyUpdatesNow() {
    std::u16string exec;
    {
        std::lock_guard lock(m_lock);
        exec = m_sUpdateExec;
    }
    // An object that read no information file, or one that named a file outside the download
    // folder, has nothing to start.
    if (!IsPlainFileName(exec)) return S_OK;
    // The script learns nothing more either way: the update program, once running, ends the suite.
    (void)process::Start(InFolder(m_sDownloadPath, exec), updates::kUpdateProgramSwitch);
    return S_OK;
}

HRESULT CQVUpdater::DiscardPendingUpdate() {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, key).ok())
        return S_OK;
    const auto data = registry::DwordData(0);
    // Discarding answers S_OK whatever happens, as the handheld's does; a flag that could not be
    // cleared still shows as a pending update.
    (void)registry::SetValue(key, updates::kFlagUpdateAvailable, registry::REG_DWORD, data.data(),
                             static_cast<uint32_t>(data.size()));
    return S_OK;
}

// Asks the registry on every call through updates::UpdatePending; no object state is read, so no
// lock is taken.
HRESULT CQVUpdater::get_UpdatePending(SHORT* value) {
    return ReturnValue(value, static_cast<SHORT>(updates::UpdatePending() ? 1 : 0));
}

HRESULT CQVUpdater::get_StatusText(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(m_sStatusText, value);
}

// The only path by which the worker writes shared fields. The change runs under m_lock only while
// the generation matches, and false tells the step that a stop or a newer start overtook it.
template <class F>
bool CQVUpdater::Publish(uint32_t generation, F&& change) {
    std::lock_guard lock(m_lock);
    if (generation != m_uGeneration) return false;
    change();
    return true;
}

bool CQVUpdater::SetState(uint32_t generation, UpdateState state) {
    return Publish(generation, [&] { m_eState = state; });
}

// RunDownload returns only after its Download has been destroyed, so a discarded part file is gone
// before ended is set and StopWorker's wait can end.
void CQVUpdater::ThrdUpdate(Worker* worker, Job job) {
    RunDownload(*worker, job);
    std::lock_guard lock(worker->mutex);
    worker->ended = true;
    worker->cv.notify_all();
}

// State and message change under one lock, so a reader never sees the new state with the old text.
// True means the failure was published.
bool CQVUpdater::Fail(uint32_t generation, UpdateState state, std::string message) {
    return Publish(generation, [&] {
        m_eState = state;
        m_sStatusText = text::Utf8ToUtf16(message);
    });
}

// One run of the worker, step by step as its states divide it. A step answers nothing while the
// run goes on, else what RunDownload answers: false when a stop overtook the run.
class CQVUpdater::Download {
public:
    using Outcome = std::optional<bool>;

    // Transfer reads kBlockSize bytes into this same buffer, which holds kInfoFileMaxBytes; both
    // are 2048.
    Download(CQVUpdater& owner, Worker& worker, const Job& job)
        : m_owner(owner),
          m_job(job),
          m_cancel(worker.cancel),
          m_started(std::chrono::steady_clock::now()),
          m_buffer(kInfoFileMaxBytes, 0) {}
    // A failed or overtaken download leaves no part file.
    ~Download() {
        // Best effort: a part left behind is written over by the next download.
        if (!m_sPartPath.empty() && !m_bKeepPart) (void)files::DeleteFile(m_sPartPath);
    }

    Outcome Connect();          // Started, then Connected or NoConnection
    Outcome ReadInformation();  // ReadingInformation, then NoUpdate or AlreadyApplied may end it
    Outcome OpenUpdate();       // OpeningUpdate
    Outcome Transfer();         // Transferring
    bool Finish();              // Downloaded

private:
    bool Fail(UpdateState state, std::string message) {
        return m_owner.Fail(m_job.generation, state, std::move(message));
    }
    // What is left of the run's time, at least 1 ms: 0 would mean no bound at all.
    uint64_t Left() const;
    bool TimedOut();
    // A failure of a request, in the words a user reads.
    bool Failed(http::Failure why, const std::string& detail, UpdateState otherwise);
    bool Failed(const Status& request, UpdateState otherwise) {
        return Failed(http::FailureOf(request), request.context(), otherwise);
    }
    bool TooLarge(uint64_t size);

    CQVUpdater& m_owner;
    const Job& m_job;
    http::Cancellation& m_cancel;
    const std::chrono::steady_clock::time_point m_started;
    // The session outlives its request: declared first, it is closed last.
    std::unique_ptr<http::Session> m_session;
    std::unique_ptr<http::Request> m_request;
    std::vector<char> m_buffer;
    std::u16string m_sId;
    std::u16string m_sExec;
    std::string m_sExecName;  // as the information file gives it
    uint64_t m_uCap = 0;
    bool m_bRoomBounds = false;  // the free space, not the size limit, bounds the download
    std::optional<uint64_t> m_length;
    int32_t m_lTotal = 0;
    std::u16string m_sLocalPath;
    std::u16string m_sPartPath;
    bool m_bKeepPart = false;
    int64_t m_lBytes = 0;
};

// With a 600000 ms deadline, 599000 ms spent leaves 1000 ms, and 600500 ms spent leaves 1 ms.
uint64_t CQVUpdater::Download::Left() const {
    const auto spent = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - m_started)
                                                 .count());
    return spent >= m_job.deadlineMs ? 1 : m_job.deadlineMs - spent;
}

bool CQVUpdater::Download::TimedOut() {
    // Seconds are whole: a deadline of 90500 ms reads as 90 s.
    return Fail(UpdateState::TimedOut,
                text::FormatA("The download took longer than %llu s and was stopped.",
                              static_cast<unsigned long long>(m_job.deadlineMs / 1000)));
}

// A cancellation publishes nothing and answers false. A time-out counts as the run's own only once
// the run's time is spent; otherwise it falls through to otherwise, like any unlisted failure. The
// NoConnection state is worded without detail.
bool CQVUpdater::Download::Failed(http::Failure why, const std::string& detail,
                                  UpdateState otherwise) {
    switch (why) {
        case http::Failure::Cancelled:
            return false;
        case http::Failure::TimedOut:
            // A connection attempt has its own, shorter time-out.
            if (Left() <= 1) return TimedOut();
            break;
        case http::Failure::Refused:
            return Fail(UpdateState::Refused,
                        "Refused: the update server sent the download to an address that is "
                        "not HTTP (" +
                            text::Escaped(detail) + ").");
        case http::Failure::TooLarge:
            return Fail(UpdateState::TooLarge,
                        text::FormatA("The update file is larger than the %llu bytes allowed.",
                                      static_cast<unsigned long long>(m_job.maxBytes)));
        default:
            break;
    }
    return Fail(otherwise, otherwise == UpdateState::NoConnection
                               ? "No connection to the update server."
                               : "The download failed: " + text::Escaped(detail) + ".");
}

// The message names whichever bound set the cap, the free room or the size limit. A size of 0
// means the file's size is not yet known.
bool CQVUpdater::Download::TooLarge(uint64_t size) {
    return Fail(UpdateState::TooLarge,
                m_bRoomBounds
                    ? text::FormatA("The update file (%llu bytes) does not fit: there is room "
                                    "for %llu bytes.",
                                    static_cast<unsigned long long>(size),
                                    static_cast<unsigned long long>(m_uCap))
                    : text::FormatA("The update file (%llu bytes) is larger than the %llu "
                                    "bytes allowed.",
                                    static_cast<unsigned long long>(size),
                                    static_cast<unsigned long long>(m_uCap)));
}

// Tries each access type in kAttempts order with a fresh session, and keeps the first session
// whose request for the information file opens. Each request's time bound is whatever remains of
// the run's time.
CQVUpdater::Download::Outcome CQVUpdater::Download::Connect() {
    if (m_cancel.Wait(kStartDelayMs)) return false;
    Status failure;
    for (const http::AccessType access : kAttempts) {
        time::PacingYield();
        if (m_cancel.Cancelled()) return false;
        // The request is released before its session, the same order the members' declaration
        // keeps.
        m_request.reset();
        m_session.reset();
        // A session that cannot be opened leaves the last request's failure as the reason.
        if (Result<std::unique_ptr<http::Session>> session =
                http::Session::Open(kAgent, access, m_job.proxy, &m_cancel)) {
            m_session = std::move(session).value();
            Result<std::unique_ptr<http::Request>> request =
                http::Request::Open(*m_session, m_job.infoUrl, {Left(), 0});
            if (request) {
                m_request = std::move(request).value();
                break;
            }
            failure = request.status();
        }
        // A session whose request failed is closed before the next access type is tried.
        m_session.reset();
        // Another access type goes to the same server: it would be refused or late again.
        if (http::FailureOf(failure) == http::Failure::Refused || Left() <= 1) break;
    }
    if (m_cancel.Cancelled()) return false;
    // Failed turns the last attempt's status into NoConnection, or into TimedOut when the run's
    // time is spent.
    if (!m_request) return Failed(failure, UpdateState::NoConnection);
    return std::nullopt;
}

// The two state changes are not checked; a run overtaken here is caught by the Publish below,
// which answers false.
CQVUpdater::Download::Outcome CQVUpdater::Download::ReadInformation() {
    const uint32_t gen = m_job.generation;
    m_owner.SetState(gen, UpdateState::Connected);
    time::PacingYield();
    m_owner.SetState(gen, UpdateState::ReadingInformation);

    // An error page is no information file.
    if (!IsSuccess(m_request->StatusCode())) {
        if (m_cancel.Cancelled()) return false;
        return Failed(http::FailureOf(m_request->LastStatus()),
                      text::FormatA("the server answered %ld for the information file",
                                    m_request->StatusCode()),
                      UpdateState::Failed);
    }
    // One read of at most kInfoFileMaxBytes; anything beyond that is never read.
    const Result<size_t> got = m_request->Read(m_buffer.data(), m_buffer.size());
    if (m_cancel.Cancelled()) return false;
    // A failure after some bytes hands those out first: the file is not whole all the same.
    if (!got) return Failed(got.status(), UpdateState::Failed);
    if (const Status failed = m_request->LastStatus(); !failed)
        return Failed(failed, UpdateState::Failed);
    // The request is released before parsing, while the session stays open for the update file.
    m_request.reset();
    time::PacingYield();

    const UpdateInfo info = ParseUpdateInfo(std::string_view(m_buffer.data(), *got));
    m_sId = text::Utf8ToUtf16(info.id.value_or(""));
    m_sExecName = info.exec.value_or("");
    m_sExec = text::Utf8ToUtf16(m_sExecName);
    // The id and file name are published before any check, so they show even when the run ends at
    // NoUpdate or AlreadyApplied.
    if (!m_owner.Publish(gen, [&] {
            m_owner.m_sUpdateId = m_sId;
            m_owner.m_sUpdateExec = m_sExec;
        }))
        return false;
    // No line was split off, for example from an empty answer or from "ab" with no line feed.
    if (info.lines == 0) return Fail(UpdateState::Failed, "The information file is empty.");
    if (!info.id || !OffersUpdate(*info.id))
        return Fail(UpdateState::NoUpdate, "No update is offered.");
    // Compared with the id that StartOnlineUpdate copied from Initialize's reading: cut to 128
    // characters, and "(none)" when it was empty.
    if (m_sId == m_job.lastUpdateId)
        return Fail(UpdateState::AlreadyApplied, "The newest update is already applied.");
    return std::nullopt;
}

CQVUpdater::Download::Outcome CQVUpdater::Download::OpenUpdate() {
    if (!m_owner.SetState(m_job.generation, UpdateState::OpeningUpdate)) return false;
    if (!IsPlainFileName(m_sExec))
        return Fail(UpdateState::Failed, "The update file's name is not a plain name.");
    // Never more than the cap, nor more than leaves the reserve free.
    m_uCap = m_job.maxBytes;
    const Result<uint64_t> free = files::FreeSpace(m_job.downloadPath);
    if (!free) return Fail(UpdateState::Failed, "The download folder cannot be reached.");
    const uint64_t room =
        *free > updates::kFreeSpaceReserve ? *free - updates::kFreeSpaceReserve : 0;
    // For example, a limit of 8000000 bytes with 9000000 free and a reserve of 2000000 leaves room
    // of 7000000. The room then bounds the download, and the cap becomes 7000000.
    m_bRoomBounds = room < m_uCap;
    m_uCap = std::min(m_uCap, room);
    // With no room at all, the run fails before any request, reporting size 0.
    if (m_uCap == 0) return TooLarge(0);
    // The name goes in its UTF-8 form from the information file, as one escaped path segment, over
    // the session that fetched that file; the cap becomes the request's size bound.
    Result<std::unique_ptr<http::Request>> request = http::Request::Open(
        *m_session, m_job.updateUrl + http::EscapeSegment(m_sExecName), {Left(), m_uCap});
    if (m_cancel.Cancelled()) return false;
    if (!request)
        return http::FailureOf(request.status()) == http::Failure::TooLarge
                   ? TooLarge(0)
                   : Failed(request.status(), UpdateState::Failed);
    m_request = std::move(request).value();
    if (!IsSuccess(m_request->StatusCode()))
        return Fail(
            UpdateState::Failed,
            text::FormatA("The server answered %ld for the update file.", m_request->StatusCode()));

    // A length beyond what the figures hold counts as none announced for them.
    m_length = m_request->ContentLength();
    // An announced length over the cap fails at once; when no length is announced, the cap is left
    // to the request's own bound.
    if (m_length && *m_length > m_uCap) return TooLarge(*m_length);
    // A length above INT32_MAX leaves the total at 0, so PercentOf and TimeLeft both show 0.
    m_lTotal = m_length && *m_length <= INT32_MAX ? static_cast<int32_t>(*m_length) : 0;
    m_owner.Publish(m_job.generation, [&] { m_owner.m_lTotalSize = m_lTotal; });
    time::PacingYield();
    return std::nullopt;
}

CQVUpdater::Download::Outcome CQVUpdater::Download::Transfer() {
    // The bytes grow under another name; the last good download keeps its own until the new one
    // is whole.
    m_sLocalPath = InFolder(m_job.downloadPath, m_sExec);
    m_sPartPath = m_sLocalPath + updates::kPartialSuffix;
    auto file = files::File::Open(m_sPartPath, files::OpenMode::Write);
    if (!file) {
        m_sPartPath.clear();
        return Fail(UpdateState::Failed, "The download folder cannot be written.");
    }

    uint32_t blockMs = 0;
    bool complete = false;
    bool written = true;
    // Each pass reads one block of up to kBlockSize bytes into a zeroed buffer. Only the first
    // block's time feeds the estimate, and the tick difference stays right across a counter wrap
    // because it is unsigned.
    for (int64_t k = 1;; ++k) {
        std::fill(m_buffer.begin(), m_buffer.end(), 0);
        const uint32_t before = time::TickCount();
        const Result<size_t> read = m_request->Read(m_buffer.data(), kBlockSize);
        const uint32_t after = time::TickCount();
        if (m_cancel.Cancelled()) return false;
        if (!read) break;
        const int64_t n = static_cast<int64_t>(*read);
        if (n == 0) {
            // Without an announced length, a stream that ended cleanly is the whole file.
            complete = m_length ? static_cast<uint64_t>(m_lBytes) == *m_length : m_lBytes > 0;
            break;
        }
        if (k == 1) blockMs = after - before;
        m_lBytes += n;
        // Byte counts beyond INT32_MAX show as INT32_MAX.
        const int32_t shown = static_cast<int32_t>(std::min<int64_t>(m_lBytes, INT32_MAX));
        // A failed Publish ends the run with false, and the destructor then deletes the part file.
        if (!m_owner.Publish(m_job.generation, [&] {
                m_owner.m_eState = UpdateState::Transferring;
                m_owner.m_lTimeLeft = TimeLeft(blockMs, m_lTotal, k);
                m_owner.m_lBytesTransferred = shown;
                m_owner.m_iPercent = PercentOf(shown, m_lTotal);
            }))
            return false;
        // Each write reaches the system at once, as a flushed stream's does; the disk is asked
        // to keep it once, at the end.
        if (!file->Write(m_buffer.data(), static_cast<size_t>(n))) {
            written = false;
            break;
        }
        time::PacingYield();
    }
    // Flush and close run after any break, and the read status is taken before the request is
    // released.
    const bool flushed = file->Flush().ok();
    file->Close();
    const Status readStatus = m_request->LastStatus();
    const http::Failure readFailure = http::FailureOf(readStatus);
    const std::string& readError = readStatus.context();
    m_request.reset();
    // A failed download's part is gone before its final state shows: whoever sees the state
    // finds the folder as it was.
    if (!written || !flushed || !complete || readFailure == http::Failure::TooLarge) {
        (void)files::DeleteFile(m_sPartPath);  // as above
        // Set so that the destructor does not delete the same part file a second time.
        m_bKeepPart = true;
    }
    if (!written || !flushed)
        return Fail(UpdateState::Failed, "The download folder cannot be written.");
    if (readFailure == http::Failure::TooLarge) return TooLarge(static_cast<uint64_t>(m_lBytes));
    if (!complete) {
        // A failure other than none or no response is worded by Failed. Otherwise the counted
        // bytes are reported, for example 1000 of the 4096 announced.
        if (readFailure != http::Failure::None && readFailure != http::Failure::NoResponse)
            return Failed(readFailure, readError, UpdateState::Failed);
        return Fail(UpdateState::Failed,
                    m_length ? text::FormatA("The download failed: the server sent %lld of the "
                                             "%llu bytes it announced.",
                                             static_cast<long long>(m_lBytes),
                                             static_cast<unsigned long long>(*m_length))
                             : "The download failed: " + text::Escaped(readError) + ".");
    }
    return std::nullopt;
}

// Renames the finished part over the update file's name, records the download and publishes
// Downloaded.
bool CQVUpdater::Download::Finish() {
    const uint32_t gen = m_job.generation;
    // A program that cannot be started says so when it is started.
    (void)files::MakeExecutable(m_sPartPath);
    // An empty change only checks that the run is still current before the rename.
    if (!m_owner.Publish(gen, [] {})) return false;
    // From here on, the destructor leaves the part alone: the rename moves it, or the failure
    // branch deletes it.
    m_bKeepPart = true;
    if (!files::ReplaceFile(m_sPartPath, m_sLocalPath)) {
        (void)files::DeleteFile(m_sPartPath);  // as above
        return Fail(UpdateState::Failed, "The download could not take the update file's name.");
    }
    // The announced length when it fitted the figures, otherwise the counted bytes.
    const uint32_t recordedSize =
        m_lTotal > 0 ? static_cast<uint32_t>(m_lTotal) : static_cast<uint32_t>(m_lBytes);
    // The record is written before the final Publish, so a stop between the two still leaves it in
    // the registry.
    RecordDownload(m_sExec, m_sId, recordedSize);
    return m_owner.Publish(gen, [&] {
        m_owner.m_eState = UpdateState::Downloaded;
        m_owner.m_lTimeLeft = 0;
        m_owner.m_sStatusText = u"The update was downloaded.";
        // When no length was shown, the total becomes the bytes transferred and the percent
        // becomes 100.
        if (m_lTotal == 0) {
            m_owner.m_lTotalSize = m_owner.m_lBytesTransferred;
            m_owner.m_iPercent = 100;
        }
    });
}

// Runs the steps in order, and the first one that answers a value ends the run. The Download's
// destructor then removes any part file left behind.
bool CQVUpdater::RunDownload(Worker& worker, const Job& job) {
    Download run(*this, worker, job);
    if (auto end = run.Connect()) return *end;
    if (auto end = run.ReadInformation()) return *end;
    if (auto end = run.OpenUpdate()) return *end;
    if (auto end = run.Transfer()) return *end;
    return run.Finish();
}

}  // namespace qv::commander
