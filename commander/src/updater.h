// The automation class QVUpdater: downloads the update information file and the update program
// from the update server on a worker thread, publishes progress for the script to poll, records a
// finished download for the loader and can start the update program at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/dispatch.h"

namespace qv::commander {

using namespace qv::com;

struct IQVUpdater : IDispatch {
    virtual HRESULT get_LastUpdateTime(BSTR* value) = 0;         // 1
    virtual HRESULT get_LastUpdateID(BSTR* value) = 0;           // 2
    virtual HRESULT get_LastUpdateSize(BSTR* value) = 0;         // 3
    virtual HRESULT Initialize() = 0;                            // 4
    virtual HRESULT StartOnlineUpdate() = 0;                     // 5
    virtual HRESULT StopOnlineUpdate() = 0;                      // 6
    virtual HRESULT get_UpdateTotalSize(BSTR* value) = 0;        // 7
    virtual HRESULT get_UpdateBytesTransfered(BSTR* value) = 0;  // 8
    virtual HRESULT get_DownloadPath(BSTR* value) = 0;           // 9
    virtual HRESULT put_DownloadPath(BSTR value) = 0;
    virtual HRESULT get_State(SHORT* value) = 0;            // 10
    virtual HRESULT get_Percent(SHORT* value) = 0;          // 11
    virtual HRESULT get_LeftDownloadTime(BSTR* value) = 0;  // 12
    virtual HRESULT ApplyUpdatesNow() = 0;                  // 13
    // Drops a finished download that waits for the next start (the loader would start it).
    virtual HRESULT DiscardPendingUpdate() = 0;           // 14
    virtual HRESULT get_UpdatePending(SHORT* value) = 0;  // 15: 1 while one waits, else 0
    virtual HRESULT get_StatusText(BSTR* value) = 0;      // 16: the last final state in words
};

// What `State` shows a script; the numbers are the script's to compare.
enum class UpdateState : int16_t {
    Idle = 0,  // never started, or stopped
    Started = 1,
    NotStarted = -1,  // the worker could not start
    Connected = 3,
    ReadingInformation = 4,
    OpeningUpdate = 5,
    Transferring = 6,
    AlreadyApplied = 7,
    NoUpdate = 8,
    Downloaded = 10,
    Failed = -3,
    NoConnection = -4,
    Refused = -5,   // sent to an address that is not HTTP
    TooLarge = -6,  // beyond the size cap or the free space
    TimedOut = -7,  // the run's deadline passed
};
constexpr int16_t StateNumber(UpdateState state) {
    return static_cast<int16_t>(state);
}
constexpr int16_t kStateRefused = StateNumber(UpdateState::Refused);
constexpr int16_t kStateTooLarge = StateNumber(UpdateState::TooLarge);
constexpr int16_t kStateTimedOut = StateNumber(UpdateState::TimedOut);

const InterfaceDesc& TypeInfoOf(const IQVUpdater*);

// Where the update server is when the registry names none.
constexpr char kDefaultServerAddress[] = "http://localhost:8080";
// How long StopOnlineUpdate and a second StartOnlineUpdate wait for the worker to end. It ends
// within one wake of its transfer; the bound only keeps a stuck name lookup from holding the
// script, and the late worker then publishes and records nothing.
constexpr uint32_t kStopWaitMs = 2000;

class CQVUpdater : public CDispatchObject<IQVUpdater> {
public:
    CQVUpdater();
    ~CQVUpdater() override;

    HRESULT get_LastUpdateTime(BSTR* value) override;
    HRESULT get_LastUpdateID(BSTR* value) override;
    HRESULT get_LastUpdateSize(BSTR* value) override;
    HRESULT Initialize() override;
    HRESULT StartOnlineUpdate() override;
    HRESULT StopOnlineUpdate() override;
    HRESULT get_UpdateTotalSize(BSTR* value) override;
    HRESULT get_UpdateBytesTransfered(BSTR* value) override;
    HRESULT get_DownloadPath(BSTR* value) override;
    HRESULT put_DownloadPath(BSTR value) override;
    HRESULT get_State(SHORT* value) override;
    HRESULT get_Percent(SHORT* value) override;
    HRESULT get_LeftDownloadTime(BSTR* value) override;
    HRESULT ApplyUpdatesNow() override;
    HRESULT DiscardPendingUpdate() override;
    HRESULT get_UpdatePending(SHORT* value) override;
    HRESULT get_StatusText(BSTR* value) override;

    // What one run of the worker works from, fixed when it starts.
    struct Job {
        uint32_t generation = 0;
        std::string infoUrl;
        std::string updateUrl;  // the worker appends the file name
        std::string proxy;
        std::u16string downloadPath;
        std::u16string lastUpdateId;
        uint64_t deadlineMs = 0;
        uint64_t maxBytes = 0;
    };

private:
    struct Worker;
    class Download;

    void ThrdUpdate(Worker* worker, Job job);
    // The worker's end of the download; false when a stop overtook it.
    bool RunDownload(Worker& worker, const Job& job);
    // Applies `change` under the lock unless a stop or restart has overtaken that run.
    template <class F>
    bool Publish(uint32_t generation, F&& change);
    bool SetState(uint32_t generation, UpdateState state);
    // A final state and its words.
    bool Fail(uint32_t generation, UpdateState state, std::string message);
    void StopWorker();

    std::mutex m_lock;  // guards everything below up to the worker
    uint32_t m_uGeneration = 0;
    UpdateState m_eState = UpdateState::Idle;
    int16_t m_iPercent = 0;
    int32_t m_lTotalSize = 0;
    int32_t m_lBytesTransferred = 0;
    int32_t m_lTimeLeft = 0;
    std::u16string m_sUpdateId;
    std::u16string m_sUpdateExec;
    std::u16string m_sLastUpdateId;
    std::u16string m_sStatusText;

    // The script's thread only.
    std::u16string m_sLastUpdateTime;
    uint32_t m_uLastUpdateSize = 0;
    std::u16string m_sDownloadPath = u"\\";
    std::string m_sInfoUrl;
    std::string m_sUpdateUrl;
    std::unique_ptr<Worker> m_pWorker;
    std::vector<std::unique_ptr<Worker>> m_retired;  // overran the stop bound; joined at the end
};

}  // namespace qv::commander
