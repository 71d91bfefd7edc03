#include "service.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/device.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/ui.h"
#include "scanner/frames.h"

namespace qv::scanner {

namespace {

constexpr uint32_t kPollMilliseconds = 15;
constexpr uint32_t kAcceptRetryMilliseconds = 250;
constexpr uint32_t kReceiverJoinMilliseconds = 1000;
// How often the service looks whether its device is still there.
constexpr uint32_t kDeviceCheckMilliseconds = 1000;
// One connection is served at a time; a burst of clients waits in the kernel's queue instead of
// having its connection attempts dropped and retried seconds later.
constexpr int kListenBacklog = 128;
// No client can lock the others out. A frame must be complete this long after its first byte
// (a client sends a frame in one call, so only a stalled or hostile one takes longer); a reply
// that finds no room in the send buffer for this long means the client stopped reading; a
// connection silent for this long gives way when another client is waiting to be accepted.
constexpr uint32_t kFrameBoundMilliseconds = 2000;
constexpr uint32_t kSendBoundMilliseconds = 2000;
constexpr uint32_t kIdleBoundMilliseconds = 2000;

}  // namespace

CFileScannerService::CFileScannerService(StartOptions options)
    : m_options(std::move(options)), m_szDatabasePath(DatabasePath(m_options.root)) {}

void CFileScannerService::FailStart(const std::u16string& text) {
    ui::MessageBox(0, text, u"QVFileScanner", ui::MB_OK | ui::MB_ICONSTOP);
    process::ExitProcess(-1);
}

void CFileScannerService::Run() {
    if (!m_options.hasStartSwitch) FailStart(u"Invalid start up !");

    bool existed = false;
    Result<objects::Event> stop =
        objects::Event::Create(StopEventName(m_options.port), false, false, &existed);
    if (!stop || existed) process::ExitProcess(-1);  // another instance serves it
    m_evStop = std::move(stop).value();
    m_thrdTerminate = std::thread([this] { ThrdTerminate(); });

    // The protocol has no authentication: loopback only.
    Result<net::Socket> listening = net::Socket::BindLoopback(m_options.port, true);
    if (!listening) {
        const Status& s = listening.status();
        if (s.kind() == Status::Kind::kNoResources) FailStart(u"Can't get a free socket !");
        FailStart(text::Format("Socket bind error:\n %ld", static_cast<long>(s.code())));
    }
    if (!listening->Listen(kListenBacklog).ok()) FailStart(u"Socket listen error !");
    {
        std::lock_guard lock(m_mtxSockets);
        m_sockListen = std::move(listening).value();
        if (m_bStopping) m_sockListen.Shutdown();
    }
    // Only now that the port is ours: a client that finds the block may trust the listener.
    // Without the block, clients find the service by its port alone.
    m_hServiceBlock =
        objects::Section::CreateBlock(ServiceBlockName(m_options.port), service_block::kSize)
            .value_or(objects::Section());
    if (Result<objects::View> view = m_hServiceBlock.MapView())
        m_vwServiceBlock = std::move(view).value();
    if (m_vwServiceBlock.Valid()) {
        const auto info = EncodeServiceInfo({process::CurrentProcessId(), m_options.port});
        std::copy(info.begin(), info.end(), m_vwServiceBlock.Data());
    }
    // A client that started us waits for this instead of a fixed time.
    // A client that went away meanwhile leaves no event, and nothing waits for it.
    if (const Result<objects::Event> ready = objects::Event::Open(ReadyEventName(m_options.port)))
        (void)ready->Set();

    // Without its database the service still answers; it finds no signature, and says why.
    if (Status loaded = m_engine.LoadVirusDatabase(m_szDatabasePath); !loaded.ok())
        std::fprintf(stderr, "QVFileScanner: virus database not loaded: %s\n",
                     loaded.ToString().c_str());
    for (const std::string& note : m_engine.Database().CacheNotes())
        std::fprintf(stderr, "QVFileScanner: %s\n", note.c_str());
    m_engine.SetQuarantinePath(m_options.quarantine);
    m_thrdReceiver = std::thread([this] { ThrdCommandReceiver(); });

    for (;;) {
        protocol::Body body;
        uint64_t generation = 0;
        {
            std::unique_lock lock(m_mtxSlots);
            if (!m_cvSlots.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds),
                                    [this] { return m_bMessageReady; }))
                continue;
            body = m_rxBody;
            generation = m_nRxGeneration;
        }
        Dispatch(body, generation);
        {
            std::lock_guard lock(m_mtxSlots);
            m_bMessageReady = false;
        }
        m_cvSlots.notify_all();
        m_wakeReceiver.Signal();
    }
}

void CFileScannerService::Dispatch(const protocol::Body& body, uint64_t generation) {
    switch (protocol::MessageId(body)) {
        case protocol::kMsgScan:
        case protocol::kMsgSearch: {
            engine::ScanParameters p = protocol::DecodeScanRequest(body);
            // A pattern longer than its field cannot be honoured: the request is refused.
            if (p.patternLength > static_cast<int32_t>(engine::kMaxPatternLength)) return;
            // A request while a job runs is refused; the running job keeps its results.
            m_engine.StartScanJob(p);
            return;
        }
        case protocol::kMsgCounters: {
            const engine::ScanCounters counters = m_engine.ReadScanCounters();
            const engine::ArchiveReport archives = m_engine.ReadArchiveReport();
            protocol::CountersExtra extra;
            extra.totalNotRead = m_engine.TotalUnreadable();
            extra.archivesGivenUp = static_cast<int32_t>(archives.givenUp.size());
            PostReply(protocol::EncodeCountersReply(counters, extra), generation);
            return;
        }
        case protocol::kMsgStop:
            m_engine.StopScanJob();
            return;
        case protocol::kMsgNextInfected: {
            protocol::InfectedReply r;
            if (auto e = m_engine.ReadInfectedEntry(protocol::DecodeIndexOrFlag(body))) r = {0, *e};
            PostReply(protocol::EncodeInfectedReply(r), generation);
            return;
        }
        case protocol::kMsgEntryPath: {
            const protocol::EntryPathRequest request = protocol::DecodeEntryPath(body);
            std::optional<std::u16string> path;
            int32_t reason = 0, kind = 0;
            if (request.list == protocol::entry_path::kInfectedList) {
                path = m_engine.ReadInfectedFullPath(request.index);
            } else if (const auto e = OtherListEntry(request.list, request.index,
                                                     m_engine.ReadArchiveReport())) {
                path = e->path;
                reason = e->reason;
                kind = e->kind;
            }
            PostReply(protocol::EncodeEntryPathReply(request, path, reason, kind), generation);
            return;
        }
        case protocol::kMsgListBlock:
            PostReply(ListBlockReply(protocol::DecodeListBlock(body)), generation);
            return;
        case protocol::kMsgWaitCursor:
            ui::Get().WaitCursor(protocol::DecodeIndexOrFlag(body) != 0);
            return;
        default:
            return;  // unknown messages are ignored
    }
}

std::optional<protocol::ListEntry> CFileScannerService::OtherListEntry(
    int32_t list, int32_t index, const engine::ArchiveReport& report) const {
    namespace lists = protocol::entry_path;
    protocol::ListEntry entry;
    entry.index = index;
    const auto at = [&](const auto& v) -> const auto* {
        return index >= 0 && static_cast<size_t>(index) < v.size() ? &v[static_cast<size_t>(index)]
                                                                   : nullptr;
    };
    if (list == lists::kNotReadList) {
        const auto e = m_engine.ReadUnreadEntry(index);
        if (!e) return std::nullopt;
        entry.path = e->Path;
        entry.reason = e->Error;
        entry.kind = static_cast<int32_t>(e->Kind);
        return entry;
    }
    if (list == lists::kGivenUpList) {
        const auto* e = at(report.givenUp);
        if (!e) return std::nullopt;
        entry.path = e->path;
        entry.kind = e->reason == engine::ArchiveSkip::Limit       ? lists::kGivenUpLimit
                     : e->reason == engine::ArchiveSkip::Encrypted ? lists::kGivenUpEncrypted
                                                                   : lists::kGivenUpDamaged;
        return entry;
    }
    if (list == lists::kMemberList) {
        // The member of infected entry `index`: empty when the hit is in its own bytes.
        const auto whole = m_engine.ReadInfectedFullPath(index);
        if (!whole) return std::nullopt;
        for (const engine::ArchiveHit& h : report.hits)
            if (h.path == *whole) entry.path = h.member;
        return entry;
    }
    return std::nullopt;
}

protocol::Frame CFileScannerService::ListBlockReply(
    const protocol::ListBlockRequest& request) const {
    protocol::CListBlockWriter writer(request);
    const bool infected = request.list == protocol::entry_path::kInfectedList;
    const engine::ArchiveReport report =
        infected ? engine::ArchiveReport{} : m_engine.ReadArchiveReport();
    if (request.first < 0) return writer.Finish(true);
    for (int64_t next = request.first; next <= INT32_MAX; ++next) {
        const auto index = static_cast<int32_t>(next);
        std::optional<protocol::ListEntry> entry;
        if (!infected) {
            entry = OtherListEntry(request.list, index, report);
        } else if (const auto e = m_engine.ReadInfectedEntry(index)) {
            entry = protocol::ListEntry{.index = index,
                                        .matches = e->Matches,
                                        .virusId = e->VirusId,
                                        .path = engine::FieldText(e->Path),
                                        .name = engine::FieldText(e->FileName),
                                        .virusName = engine::FieldText(e->VirusName)};
            // The whole path instead of fields that may have cut it, when it fits; else the
            // fields, and the client fetches the whole path in pieces.
            if (protocol::FieldsMayCut(*e)) {
                protocol::ListEntry whole = *entry;
                whole.path.clear();
                whole.name.clear();
                whole.whole = m_engine.ReadInfectedFullPath(index).value_or(u"");
                if (writer.Add(whole)) continue;
                if (writer.Count() > 0) return writer.Finish(false);  // first in the next reply
            }
        }
        if (!entry) return writer.Finish(true);
        if (!writer.Add(*entry)) return writer.Finish(false);
    }
    return writer.Finish(true);
}

void CFileScannerService::PostReply(const protocol::Frame& frame, uint64_t generation) {
    {
        std::unique_lock lock(m_mtxSlots);
        // The receiver sends the waiting reply, or closes a connection that does not take it
        // within the send bound.
        while (generation == m_nConnectionGeneration && m_bReplyReady)
            m_cvSlots.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds));
        if (generation != m_nConnectionGeneration) return;  // its client has gone
        m_txFrame = frame;
        m_bReplyReady = true;
    }
    m_wakeReceiver.Signal();
}

void CFileScannerService::ThrdCommandReceiver() {
    for (;;) {
        Result<net::Socket> accepted = m_sockListen.Accept();
        if (!accepted) {
            {
                std::lock_guard lock(m_mtxSockets);
                if (m_bStopping) return;
            }
            time::Sleep(kAcceptRetryMilliseconds);
            continue;
        }
        const net::Socket connection = std::move(accepted).value();
        uint64_t generation = 0;
        {
            std::lock_guard lock(m_mtxSlots);
            generation = m_nConnectionGeneration;
        }
        bool stopping = false;
        {
            std::lock_guard lock(m_mtxSockets);
            stopping = m_bStopping;
            if (!stopping) m_pConnection = &connection;
        }
        if (!stopping) ServeConnection(connection, generation);
        {
            std::lock_guard lock(m_mtxSlots);
            ++m_nConnectionGeneration;
            m_bReplyReady = false;
        }
        m_cvSlots.notify_all();
        {
            std::lock_guard lock(m_mtxSockets);
            m_pConnection = nullptr;
            stopping = m_bStopping;
        }
        m_cvSockets.notify_all();
        if (stopping) return;
    }
}

bool CFileScannerService::ClientWaiting() const {
    const Result<net::Readiness> ready = m_sockListen.Wait(true, false, 0);
    return ready && ready->readable;
}

void CFileScannerService::ServeConnection(const net::Socket& connection, uint64_t generation) {
    // A send that can place no byte of a reply within the bound fails: the client stopped reading.
    if (!connection.SetSendTimeout(kSendBoundMilliseconds)) return;
    protocol::FrameReceiver receiver;
    uint32_t lastHeard = time::TickCount();  // the last byte received or reply sent
    uint32_t frameStart = 0;                 // the first byte of the frame being received
    uint32_t replySince = 0;                 // the waiting reply was first seen
    bool replySeen = false;
    for (;;) {
        bool messageWaiting = false, replyWaiting = false;
        {
            std::lock_guard lock(m_mtxSlots);
            messageWaiting = m_bMessageReady;
            replyWaiting = m_bReplyReady;
        }
        const uint32_t now = time::TickCount();
        if (receiver.Partial() && now - frameStart >= kFrameBoundMilliseconds) return;
        if (!replyWaiting) {
            replySeen = false;
        } else if (!replySeen) {
            replySeen = true;
            replySince = now;
        } else if (now - replySince >= kSendBoundMilliseconds) {
            return;  // the client does not read its replies
        }
        if (!messageWaiting && !replyWaiting && !receiver.Partial() &&
            now - lastHeard >= kIdleBoundMilliseconds && ClientWaiting())
            return;
        // Until the dispatcher handled the last command, the next one stays in the socket.
        const Result<net::Readiness> ready =
            connection.Wait(!messageWaiting, replyWaiting, kPollMilliseconds, &m_wakeReceiver);
        if (!ready || ready->error) return;
        if (ready->writable) {
            protocol::Frame frame;
            bool send = false;
            {
                std::lock_guard lock(m_mtxSlots);
                if (m_bReplyReady) {
                    frame = m_txFrame;
                    m_bReplyReady = false;
                    send = true;
                }
            }
            m_cvSlots.notify_all();
            if (send && !protocol::SendFrame(connection, frame)) return;
            if (send) lastHeard = time::TickCount();
        }
        if (ready->readable) {
            if (messageWaiting) {
                // The peer hung up behind a command not yet handled: let the dispatcher take it.
                std::unique_lock lock(m_mtxSlots);
                m_cvSlots.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds),
                                   [this] { return !m_bMessageReady; });
                continue;
            }
            const bool started = receiver.Partial();
            switch (receiver.ReceiveSome(connection)) {
                case protocol::FrameReceiver::Step::Closed:
                    return;
                case protocol::FrameReceiver::Step::NeedMore:
                    if (!started) frameStart = time::TickCount();
                    break;
                case protocol::FrameReceiver::Step::Complete: {
                    std::lock_guard lock(m_mtxSlots);
                    m_rxBody = receiver.body();
                    m_nRxGeneration = generation;
                    m_bMessageReady = true;
                    break;
                }
            }
            lastHeard = time::TickCount();
            m_cvSlots.notify_all();
        }
    }
}

void CFileScannerService::ThrdTerminate() {
    // A removed device takes the stop event with it, so nobody could ask for the end any more:
    // the service then ends by itself.
    while (m_evStop.Wait(kDeviceCheckMilliseconds) == objects::WaitResult::TimedOut &&
           device::Exists()) {
    }
    // Threads cannot be killed here: wake the receiver out of accept and receive, give it a
    // moment to close its connection, then end.
    {
        std::unique_lock lock(m_mtxSockets);
        m_bStopping = true;
        m_sockListen.Shutdown();
        if (m_pConnection) m_pConnection->Shutdown();
        m_cvSockets.wait_for(lock, std::chrono::milliseconds(kReceiverJoinMilliseconds),
                             [this] { return m_pConnection == nullptr; });
    }
    m_evStop.Close();
    // A scan job still running ends with the process.
    process::ExitProcess(0);
}

}  // namespace qv::scanner
