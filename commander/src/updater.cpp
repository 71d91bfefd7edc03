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

constexpr char kAgent[] = "Quorvantis Online Update";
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

HRESULT ReturnText(const std::u16string& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = BstrFromText(text);
    return S_OK;
}

std::optional<std::u16string> ReadString(const registry::Key& key, std::u16string_view name) {
    uint32_t type = 0, size = 0;
    if (registry::QueryValue(key, name, &type, nullptr, &size) != registry::ERROR_SUCCESS ||
        type != registry::REG_SZ)
        return std::nullopt;
    std::vector<uint8_t> data(size);
    if (registry::QueryValue(key, name, &type, data.data(), &size) != registry::ERROR_SUCCESS)
        return std::nullopt;
    return registry::StringFromData(data.data(), size);
}

std::string ServerAddress() {
    std::string address = kDefaultServerAddress;
    if (auto v =
            registry::GetString(Hive::CurrentUser, updates::kUpdatesKey, updates::kServerAddress);
        v && !v->empty())
        address = text::Utf16ToUtf8(*v);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

std::u16string InFolder(const std::u16string& folder, const std::u16string& name) {
    if (!folder.empty() && folder.back() == u'\\') return folder + name;
    return folder + u"\\" + name;
}

bool IsSuccess(long status) {
    return status >= 200 && status < 300;
}

// Writes the record of a finished download in the Part's order, stopping at the first failure.
void RecordDownload(const std::u16string& exec, const std::u16string& id, uint32_t size) {
    registry::Key key;
    if (registry::OpenKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, key) !=
        registry::ERROR_SUCCESS)
        return;
    auto setString = [&](const char16_t* name, std::u16string_view value) {
        const auto data = FixedStringData(value, updates::kRecordedStringBytes);
        return registry::SetValue(key, name, registry::REG_SZ, data.data(),
                                  static_cast<uint32_t>(data.size())) == registry::ERROR_SUCCESS;
    };
    auto setDword = [&](const char16_t* name, uint32_t value) {
        const auto data = registry::DwordData(value);
        return registry::SetValue(key, name, registry::REG_DWORD, data.data(),
                                  static_cast<uint32_t>(data.size())) == registry::ERROR_SUCCESS;
    };
    setString(updates::kUpdateExec, exec) && setString(updates::kUpdateId, id) &&
        setDword(updates::kUpdateFileSize, size) &&
        setString(updates::kUpdateTime, UpdateTimeText(time::LocalNow())) &&
        setDword(updates::kFlagUpdateAvailable, 1);
}

}  // namespace

struct CQVUpdater::Worker {
    http::Cancellation cancel;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
};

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

CQVUpdater::CQVUpdater() {
    m_sInfoUrl = ServerAddress() + kInfoFilePath;
    m_sUpdateUrl = ServerAddress() + kUpdateFolderPath;
}

CQVUpdater::~CQVUpdater() {
    StopWorker();
    for (auto& w : m_retired) w->thread.join();
}

HRESULT CQVUpdater::get_LastUpdateTime(BSTR* value) {
    return ReturnText(m_sLastUpdateTime, value);
}
HRESULT CQVUpdater::get_LastUpdateID(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(m_sLastUpdateId, value);
}
HRESULT CQVUpdater::get_LastUpdateSize(BSTR* value) {
    return ReturnText(KilobyteNumber(m_uLastUpdateSize), value);
}

HRESULT CQVUpdater::Initialize() {
    registry::Key key;
    if (registry::OpenKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, key) !=
        registry::ERROR_SUCCESS)
        return S_OK;
    auto id = ReadString(key, updates::kLastUpdateId);
    if (!id) return S_OK;
    if (id->empty()) *id = u"(none)";
    id->resize(std::min(id->size(), kLastUpdateIdChars));
    {
        std::lock_guard lock(m_lock);
        m_sLastUpdateId = *id;
    }
    auto when = ReadString(key, updates::kLastUpdateTime);
    if (!when) return S_OK;
    m_sLastUpdateTime = when->empty() ? u"(none)" : *when;
    uint32_t type = 0;
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    if (registry::QueryValue(key, updates::kLastUpdateFileSize, &type, data, &size) ==
            registry::ERROR_SUCCESS &&
        type == registry::REG_DWORD)
        m_uLastUpdateSize = registry::DwordFromData(data, size);
    return S_OK;
}

HRESULT CQVUpdater::StartOnlineUpdate() {
    StopWorker();
    Job job;
    {
        std::lock_guard lock(m_lock);
        job.generation = ++m_uGeneration;
        m_iState = 0;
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
    job.downloadPath = m_sDownloadPath;
    if (auto proxy =
            registry::GetString(Hive::CurrentUser, updates::kUpdatesKey, updates::kProxyAddress))
        job.proxy = text::Utf16ToUtf8(*proxy);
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
        worker->thread = std::thread(&CQVUpdater::ThrdUpdate, this, worker.get(), job);
    } catch (const std::system_error&) {
        started = false;
    }
    if (started) m_pWorker = std::move(worker);
    SetState(job.generation, started ? 1 : -1);
    time::PacingYield();
    return S_OK;
}

HRESULT CQVUpdater::StopOnlineUpdate() {
    StopWorker();
    std::lock_guard lock(m_lock);
    m_iState = 0;
    return S_OK;
}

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
HRESULT CQVUpdater::put_DownloadPath(BSTR value) {
    m_sDownloadPath = std::u16string(BstrView(value));
    return S_OK;
}
HRESULT CQVUpdater::get_State(SHORT* value) {
    std::lock_guard lock(m_lock);
    return ReturnValue(value, m_iState);
}
HRESULT CQVUpdater::get_Percent(SHORT* value) {
    std::lock_guard lock(m_lock);
    return ReturnValue(value, m_iPercent);
}
HRESULT CQVUpdater::get_LeftDownloadTime(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(LeftTimeText(m_lTimeLeft), value);
}

HRESULT CQVUpdater::ApplyUpdatesNow() {
    std::u16string exec;
    {
        std::lock_guard lock(m_lock);
        exec = m_sUpdateExec;
    }
    // An object that read no information file, or one that named a file outside the download
    // folder, has nothing to start.
    if (!IsPlainFileName(exec)) return S_OK;
    process::StartProcess(InFolder(m_sDownloadPath, exec), updates::kUpdateProgramSwitch);
    return S_OK;
}

HRESULT CQVUpdater::DiscardPendingUpdate() {
    registry::Key key;
    if (registry::OpenKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, key) !=
        registry::ERROR_SUCCESS)
        return S_OK;
    const auto data = registry::DwordData(0);
    registry::SetValue(key, updates::kFlagUpdateAvailable, registry::REG_DWORD, data.data(),
                       static_cast<uint32_t>(data.size()));
    return S_OK;
}

HRESULT CQVUpdater::get_UpdatePending(SHORT* value) {
    return ReturnValue(value, static_cast<SHORT>(updates::UpdatePending() ? 1 : 0));
}

HRESULT CQVUpdater::get_StatusText(BSTR* value) {
    std::lock_guard lock(m_lock);
    return ReturnText(m_sStatusText, value);
}

template <class F>
bool CQVUpdater::Publish(uint32_t generation, F&& change) {
    std::lock_guard lock(m_lock);
    if (generation != m_uGeneration) return false;
    change();
    return true;
}

bool CQVUpdater::SetState(uint32_t generation, int16_t state) {
    return Publish(generation, [&] { m_iState = state; });
}

void CQVUpdater::ThrdUpdate(Worker* worker, Job job) {
    RunDownload(*worker, job);
    std::lock_guard lock(worker->mutex);
    worker->ended = true;
    worker->cv.notify_all();
}

bool CQVUpdater::Fail(uint32_t generation, int16_t state, std::string message) {
    return Publish(generation, [&] {
        m_iState = state;
        m_sStatusText = text::Utf8ToUtf16(message);
    });
}

bool CQVUpdater::RunDownload(Worker& worker, const Job& job) {
    const uint32_t gen = job.generation;
    http::Cancellation& cancel = worker.cancel;
    const auto started = std::chrono::steady_clock::now();
    // What is left of the run's time, at least 1 ms: 0 would mean no bound at all.
    const auto left = [&]() -> uint64_t {
        const auto spent =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
        return spent >= job.deadlineMs ? 1 : job.deadlineMs - spent;
    };
    const auto timedOut = [&] {
        return Fail(gen, kStateTimedOut,
                    text::FormatA("The download took longer than %llu s and was stopped.",
                                  static_cast<unsigned long long>(job.deadlineMs / 1000)));
    };
    // A failure of a request, in the words a user reads.
    const auto failed = [&](http::Failure why, const std::string& detail,
                            int16_t otherwise) -> bool {
        switch (why) {
            case http::Failure::Cancelled:
                return false;
            case http::Failure::TimedOut:
                // A connection attempt has its own, shorter time-out.
                if (left() <= 1) return timedOut();
                break;
            case http::Failure::Refused:
                return Fail(gen, kStateRefused,
                            "Refused: the update server sent the download to an address that is "
                            "not HTTP (" +
                                text::Escaped(detail) + ").");
            case http::Failure::TooLarge:
                return Fail(gen, kStateTooLarge,
                            text::FormatA("The update file is larger than the %llu bytes allowed.",
                                          static_cast<unsigned long long>(job.maxBytes)));
            default:
                break;
        }
        return Fail(gen, otherwise,
                    otherwise == -4 ? "No connection to the update server."
                                    : "The download failed: " + text::Escaped(detail) + ".");
    };
    if (cancel.Wait(kStartDelayMs)) return false;

    // The session outlives its request: declared first, it is closed last.
    std::unique_ptr<http::Session> session;
    std::unique_ptr<http::Request> request;
    http::Failure why = http::Failure::None;
    std::string detail;
    for (const http::AccessType access : kAttempts) {
        time::PacingYield();
        if (cancel.Cancelled()) return false;
        request.reset();
        session = http::Session::Open(kAgent, access, job.proxy, &cancel);
        if (session)
            request = http::Request::Open(*session, job.infoUrl, &detail, &why, {left(), 0});
        if (request) break;
        session.reset();
        // Another access type goes to the same server: it would be refused or late again.
        if (why == http::Failure::Refused || left() <= 1) break;
    }
    if (cancel.Cancelled()) return false;
    if (!request) return failed(why, detail, -4);

    SetState(gen, 3);
    time::PacingYield();
    SetState(gen, 4);

    std::vector<char> buffer(kInfoFileMaxBytes, 0);
    const int64_t got = IsSuccess(request->StatusCode())
                            ? request->Read(buffer.data(), buffer.size())
                            : -1;  // an error page is no information file
    if (cancel.Cancelled()) return false;
    // A failure after some bytes hands those out first: the file is not whole all the same.
    if (got < 0 || request->LastFailure() != http::Failure::None)
        return failed(request->LastFailure(),
                      IsSuccess(request->StatusCode())
                          ? request->Error()
                          : text::FormatA("the server answered %ld for the information file",
                                          request->StatusCode()),
                      -3);
    request.reset();
    time::PacingYield();

    const UpdateInfo info = ParseUpdateInfo(std::string_view(buffer.data(), got));
    const std::u16string id = text::Utf8ToUtf16(info.id.value_or(""));
    const std::u16string exec = text::Utf8ToUtf16(info.exec.value_or(""));
    if (!Publish(gen, [&] {
            m_sUpdateId = id;
            m_sUpdateExec = exec;
        }))
        return false;
    if (info.lines == 0) return Fail(gen, -3, "The information file is empty.");
    if (!info.id || !OffersUpdate(*info.id)) return Fail(gen, 8, "No update is offered.");
    if (id == job.lastUpdateId) return Fail(gen, 7, "The newest update is already applied.");

    if (!SetState(gen, 5)) return false;
    if (!IsPlainFileName(exec)) return Fail(gen, -3, "The update file's name is not a plain name.");
    // Never more than the cap, nor more than leaves the reserve free.
    uint64_t cap = job.maxBytes;
    const std::optional<uint64_t> free = files::FreeSpace(job.downloadPath);
    if (!free) return Fail(gen, -3, "The download folder cannot be reached.");
    const uint64_t room =
        *free > updates::kFreeSpaceReserve ? *free - updates::kFreeSpaceReserve : 0;
    const bool roomBounds = room < cap;
    cap = std::min(cap, room);
    const auto tooLarge = [&](uint64_t size) {
        return Fail(gen, kStateTooLarge,
                    roomBounds
                        ? text::FormatA("The update file (%llu bytes) does not fit: there is room "
                                        "for %llu bytes.",
                                        static_cast<unsigned long long>(size),
                                        static_cast<unsigned long long>(cap))
                        : text::FormatA("The update file (%llu bytes) is larger than the %llu "
                                        "bytes allowed.",
                                        static_cast<unsigned long long>(size),
                                        static_cast<unsigned long long>(cap)));
    };
    if (cap == 0) return tooLarge(0);
    request = http::Request::Open(*session, job.updateUrl + http::EscapeSegment(*info.exec),
                                  &detail, &why, {left(), cap});
    if (cancel.Cancelled()) return false;
    if (!request) return why == http::Failure::TooLarge ? tooLarge(0) : failed(why, detail, -3);
    if (!IsSuccess(request->StatusCode()))
        return Fail(
            gen, -3,
            text::FormatA("The server answered %ld for the update file.", request->StatusCode()));

    // A length beyond what the figures hold counts as none announced for them.
    const std::optional<uint64_t> length = request->ContentLength();
    if (length && *length > cap) return tooLarge(*length);
    const int32_t total = length && *length <= INT32_MAX ? static_cast<int32_t>(*length) : 0;
    Publish(gen, [&] { m_lTotalSize = total; });
    time::PacingYield();

    // The bytes grow under another name; the last good download keeps its own until the new one
    // is whole.
    const std::u16string localPath = InFolder(job.downloadPath, exec);
    const std::u16string partPath = localPath + updates::kPartialSuffix;
    auto file = files::File::Open(partPath, files::OpenMode::Write);
    if (!file) return Fail(gen, -3, "The download folder cannot be written.");
    struct PartRemover {
        const std::u16string& path;
        bool keep = false;
        ~PartRemover() {
            if (!keep) files::DeleteFile(path);
        }
    } part{partPath};

    int64_t bytes = 0;
    uint32_t blockMs = 0;
    bool complete = false;
    bool written = true;
    for (int64_t k = 1;; ++k) {
        std::fill(buffer.begin(), buffer.end(), 0);
        const uint32_t before = time::TickCount();
        const int64_t n = request->Read(buffer.data(), kBlockSize);
        const uint32_t after = time::TickCount();
        if (cancel.Cancelled()) return false;
        if (n < 0) break;
        if (n == 0) {
            // Without an announced length, a stream that ended cleanly is the whole file.
            complete = length ? static_cast<uint64_t>(bytes) == *length : bytes > 0;
            break;
        }
        if (k == 1) blockMs = after - before;
        bytes += n;
        const int32_t shown = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
        if (!Publish(gen, [&] {
                m_iState = 6;
                m_lTimeLeft = TimeLeft(blockMs, total, k);
                m_lBytesTransferred = shown;
                m_iPercent = PercentOf(shown, total);
            }))
            return false;
        // Each write reaches the system at once, as a flushed stream's does; the disk is asked
        // to keep it once, at the end.
        if (!file->Write(buffer.data(), static_cast<size_t>(n))) {
            written = false;
            break;
        }
        time::PacingYield();
    }
    const bool flushed = file->Flush();
    file->Close();
    const http::Failure readFailure = request->LastFailure();
    const std::string readError = request->Error();
    request.reset();
    // A failed download's part is gone before its final state shows: whoever sees the state
    // finds the folder as it was.
    if (!written || !flushed || !complete || readFailure == http::Failure::TooLarge) {
        files::DeleteFile(partPath);
        part.keep = true;
    }
    if (!written || !flushed) return Fail(gen, -3, "The download folder cannot be written.");
    if (readFailure == http::Failure::TooLarge) return tooLarge(static_cast<uint64_t>(bytes));
    if (!complete) {
        if (readFailure != http::Failure::None && readFailure != http::Failure::NoResponse)
            return failed(readFailure, readError, -3);
        return Fail(gen, -3,
                    length ? text::FormatA("The download failed: the server sent %lld of the "
                                           "%llu bytes it announced.",
                                           static_cast<long long>(bytes),
                                           static_cast<unsigned long long>(*length))
                           : "The download failed: " + text::Escaped(readError) + ".");
    }

    files::MakeExecutable(partPath);
    if (!Publish(gen, [] {})) return false;
    if (!files::ReplaceFile(partPath, localPath)) {
        files::DeleteFile(partPath);
        part.keep = true;
        return Fail(gen, -3, "The download could not take the update file's name.");
    }
    part.keep = true;
    const uint32_t recordedSize =
        total > 0 ? static_cast<uint32_t>(total) : static_cast<uint32_t>(bytes);
    RecordDownload(exec, id, recordedSize);
    return Publish(gen, [&] {
        m_iState = 10;
        m_lTimeLeft = 0;
        m_sStatusText = u"The update was downloaded.";
        if (total == 0) {
            m_lTotalSize = m_lBytesTransferred;
            m_iPercent = 100;
        }
    });
}

}  // namespace qv::commander
