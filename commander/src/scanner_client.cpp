#include "scanner_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/net.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"
#include "scanner/frames.h"

namespace qv::commander {

namespace {

constexpr uint32_t kRoundMilliseconds = 25;
constexpr uint32_t kAfterStartMilliseconds = 50;
// The service answers each command at once, whatever its job is doing: a reply owed this long
// means a service that hangs or was stopped.
constexpr uint32_t kReplyDeadlineMilliseconds = 10000;
// Between binding its port and announcing itself the service needs moments; a listener that is
// not the service's for longer than this is another program's.
constexpr uint32_t kForeignGraceMilliseconds = 1000;

bool HasReply(const protocol::Frame& frame) {
    const auto id = protocol::MessageId(protocol::BodyOf(frame));
    return id == protocol::kMsgCounters || id == protocol::kMsgNextInfected;
}
constexpr size_t kMaxPatternChars = 256;

int HexDigit(int ch) {
    return (ch >= 'A' && ch <= 'Z') ? ch - 55 : ch - 48;
}

}  // namespace

Pattern PreparePattern(std::u16string_view sString, bool isBinary, int16_t textType) {
    Pattern p;
    const std::u16string_view head = sString.substr(0, kMaxPatternChars);
    if (isBinary) {
        // Pairs of hexadecimal digits separated by blanks; only upper-case letters give the usual
        // values, as the script's users were told. Empty pieces between blanks are not bytes.
        const std::string narrow = text::Utf16ToUtf8(head);
        size_t at = 0;
        while (at < narrow.size() && p.length < static_cast<int32_t>(engine::kMaxPatternLength)) {
            size_t end = narrow.find(' ', at);
            if (end == std::string::npos) end = narrow.size();
            if (end > at) {
                const int first = static_cast<unsigned char>(narrow[at]);
                const int second = end - at > 1 ? static_cast<unsigned char>(narrow[at + 1]) : 0;
                const int value = 16 * HexDigit(first) + HexDigit(second);
                p.bytes[static_cast<size_t>(p.length++)] =
                    static_cast<uint8_t>(((value % 256) + 256) % 256);
            }
            at = end + 1;
        }
    } else if (textType == 1) {
        const std::string narrow = text::Utf16ToUtf8(head);
        const size_t n = std::min(narrow.size(), engine::kMaxPatternLength);
        std::memcpy(p.bytes.data(), narrow.data(), n);
        p.length = static_cast<int32_t>(n);
    } else {
        const size_t chars = std::min(head.size(), engine::kMaxPatternLength / 2);
        for (size_t i = 0; i < chars; ++i) {
            p.bytes[2 * i] = static_cast<uint8_t>(head[i] & 0xFF);
            p.bytes[2 * i + 1] = static_cast<uint8_t>(head[i] >> 8);
        }
        p.length = static_cast<int32_t>(2 * chars);
    }
    return p;
}

CScannerClient::CScannerClient() = default;

CScannerClient::~CScannerClient() {
    Disconnect();
}

std::u16string CScannerClient::InstallPath() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szInstallPath;
}

void CScannerClient::SetInstallPath(std::u16string_view path) {
    std::lock_guard lock(m_mtxStrings);
    m_szInstallPath = path;
    m_szScannerProgramPath = std::u16string(path) + u"\\" + scanner::kProgramName;
}

std::u16string CScannerClient::QuarantinePath() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szQuarantinePath;
}

void CScannerClient::SetQuarantinePath(std::u16string_view path) {
    std::lock_guard lock(m_mtxStrings);
    m_szQuarantinePath = path;
}

std::u16string CScannerClient::ScannerProgramPath() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szScannerProgramPath;
}

std::u16string CScannerClient::FileBeingScanned() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szFileBeingScanned;
}

std::u16string CScannerClient::InfectedFilePath() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szInfectedFilePath;
}

std::u16string CScannerClient::InfectedFileName() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szInfectedFileName;
}

std::u16string CScannerClient::InfectedFileVirusName() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szInfectedFileVirusName;
}

Status CScannerClient::StartProcess() {
    std::u16string program, line;
    {
        std::lock_guard lock(m_mtxStrings);
        program = m_szScannerProgramPath;
        line = scanner::BuildCommandLine(m_nCommPort.load(), m_szInstallPath, m_szQuarantinePath);
    }
    // The service lives on its own; the handle is kept only so that it is reaped.
    Result<std::unique_ptr<process::Process>> started = process::Start(program, line);
    if (!started) {
        m_service.reset();
        return started.status();
    }
    m_service = std::move(started).value();
    time::Sleep(kAfterStartMilliseconds);
    return {};
}

void CScannerClient::StopProcess() {
    bool existed = false;
    const Result<objects::Event> stop =
        objects::Event::Create(scanner::StopEventName(m_nCommPort.load()), false, false, &existed);
    // A service that misses the stop is found still running by the next look at it.
    if (stop && existed) (void)stop->Set();
}

std::u16string CScannerClient::LastError() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szLastError;
}

void CScannerClient::SetLastError(const std::string& text) {
    std::lock_guard lock(m_mtxStrings);
    m_szLastError = text::Utf8ToUtf16(text);
}

Result<int> CScannerClient::FindService(int port, bool& final) {
    final = false;
    const std::vector<net::Listener> listeners = net::LoopbackListeners(port);
    int pid = 0;
    if (const Result<objects::Section> block =
            objects::Section::Open(scanner::ServiceBlockName(port))) {
        if (const Result<objects::View> view = block->MapView(scanner::service_block::kSize))
            pid = scanner::DecodeServiceInfo(view->Data()).pid;
    }
    const auto heldBy = [&](int holder) {
        return holder > 0 && !listeners.empty() &&
               std::all_of(listeners.begin(), listeners.end(), [&](const net::Listener& l) {
                   return net::ProcessHoldsSocket(holder, l.inode);
               });
    };
    if (heldBy(pid)) {
        m_nForeignSinceTick = 0;
        return pid;
    }
    const std::string where = "port " + std::to_string(port);
    std::optional<int> exit;
    if (m_service) exit = m_service->Wait(0);
    const bool ourStarting = m_service && !exit && heldBy(m_service->Pid());
    if (!listeners.empty() && !ourStarting) {
        // Not this device's service: another user's program, another device's service, or a
        // program that is no scanner at all. Give a service just started its moment to announce.
        const uint32_t now = time::TickCount();
        if (m_nForeignSinceTick == 0) m_nForeignSinceTick = now | 1;
        if (exit || now - m_nForeignSinceTick >= kForeignGraceMilliseconds) {
            final = true;
            return Status(EADDRINUSE, where + " is held by another program (user " +
                                          std::to_string(listeners.front().uid) +
                                          "), not by this device's scanner service");
        }
        return Status(EAGAIN, where + ": the scanner service has not announced itself yet");
    }
    m_nForeignSinceTick = 0;
    if (exit) {
        final = true;
        return Status(ECHILD, "the scanner service ended as it started (exit status " +
                                  std::to_string(*exit) + ")");
    }
    return Status(ECONNREFUSED, where + ": the scanner service does not listen yet");
}

void CScannerClient::Connect() {
    if (m_nIsConnected.load() == 1) Disconnect();
    JoinConnectionThread();
    const int port = m_nCommPort.load();
    bool final = false;
    Result<int> service = FindService(port, final);
    if (!service) {
        // Until it is final the script simply tries again, as it did while a service started.
        SetLastError(final ? service.status().context() : "");
        return;
    }
    Result<net::Socket> connected = net::Socket::ConnectLoopback(port);
    if (!connected) return;  // the service listens only on loopback
    // The same process must hold the port after the connection was made: one that ended and
    // gave the port away in between is not talked to.
    Result<int> still = FindService(port, final);
    if (!still || *still != *service) {
        SetLastError("port " + std::to_string(port) +
                     " changed hands while connecting; the scanner service is gone");
        return;
    }
    SetLastError("");
    m_socket = std::move(connected).value();
    m_bStopConnection = false;
    m_nIsConnected = 1;
    m_thrdConnection = std::thread([this] { ThrdConnection(); });
}

void CScannerClient::Disconnect() {
    m_bStopConnection = true;
    m_socket.Shutdown();  // wakes a receive in progress
    JoinConnectionThread();
    m_nIsConnected = 0;
    m_cvReplies.notify_all();
}

void CScannerClient::JoinConnectionThread() {
    if (m_thrdConnection.joinable()) m_thrdConnection.join();
    m_socket.Close();
}

void CScannerClient::Send(const protocol::Frame& frame, bool startsJob) {
    std::lock_guard lock(m_mtxSend);
    if (startsJob) {
        ++m_nJob;
        ResetJobView();
    }
    // A counters request already waiting for this job fetches the same, latest counters: one is
    // enough, so a polling script never fills the queue.
    if (protocol::MessageId(protocol::BodyOf(frame)) == protocol::kMsgCounters &&
        std::any_of(m_pendingFrames.begin(), m_pendingFrames.end(),
                    [&](const PendingCommand& c) { return c.job == m_nJob && c.frame == frame; }))
        return;
    std::lock_guard replies(m_mtxReplies);
    if (m_pendingFrames.size() >= kMaxPendingCommands) {
        if (HasReply(m_pendingFrames.back().frame)) --m_nRepliesAsked;
        m_pendingFrames.back() = {frame, m_nJob};
    } else {
        m_pendingFrames.push_back({frame, m_nJob});
    }
    if (HasReply(frame)) ++m_nRepliesAsked;
    m_wakeConnection.Signal();
}

int32_t CScannerClient::WaitForReply(uint32_t timeoutMs) {
    std::unique_lock lock(m_mtxReplies);
    const auto settled = [&] {
        return m_nRepliesAnswered >= m_nRepliesAsked || m_nIsConnected.load() == 0;
    };
    if (!m_cvReplies.wait_for(lock, std::chrono::milliseconds(timeoutMs), settled)) return 0;
    return m_nRepliesAnswered >= m_nRepliesAsked ? 1 : -1;
}

void CScannerClient::ReplyArrived() {
    {
        std::lock_guard lock(m_mtxReplies);
        // A reply nobody asked for must not answer a command still on its way.
        if (m_nRepliesAnswered < m_nRepliesAsked) ++m_nRepliesAnswered;
    }
    m_cvReplies.notify_all();
}

void CScannerClient::AskEntryPath(int32_t list, int32_t index, int32_t offset) {
    std::lock_guard lock(m_mtxSend);
    m_pendingFrames.push_front({protocol::EncodeEntryPath({list, index, offset}), m_nJob});
    m_wakeConnection.Signal();
}

namespace {

std::u16string ReasonText(int32_t list, int32_t reason, int32_t kind) {
    if (list == protocol::entry_path::kNotReadList) {
        // The platform opens nothing through a link that leads off the device.
        if (reason == EXDEV) return u"a link that leads out of the device";
        return text::Utf8ToUtf16(reason ? std::strerror(reason) : "unknown reason");
    }
    if (list == protocol::entry_path::kGivenUpList) {
        switch (kind) {
            case protocol::entry_path::kGivenUpLimit:
                return u"a limit of the archive scan was reached";
            case protocol::entry_path::kGivenUpEncrypted:
                return u"an encrypted member";
            case protocol::entry_path::kGivenUpDamaged:
                return u"damaged";
            default:
                return u"not looked into";
        }
    }
    return {};
}

}  // namespace

int32_t CScannerClient::ReadListEntry(int32_t list, int32_t index, uint32_t timeoutMs) {
    if (m_nIsConnected.load() != 1) return -1;
    {
        std::lock_guard lock(m_mtxReplies);
        m_bListAnswered = false;
    }
    // The connection thread owns the query while it runs; it is set before the request leaves.
    {
        std::lock_guard lock(m_mtxSend);
        m_listQuery = protocol::EntryPathRequest{list, index, 0};
        m_szListPiece.clear();
        m_pendingFrames.push_back({protocol::EncodeEntryPath({list, index, 0}), m_nJob});
        m_wakeConnection.Signal();
    }
    std::unique_lock lock(m_mtxReplies);
    const bool settled = m_cvReplies.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_bListAnswered || m_nIsConnected.load() == 0;
    });
    if (!settled || !m_bListAnswered) return -1;
    return m_nListFound;
}

void CScannerClient::TakeListEntry(const protocol::EntryPathReply& r) {
    bool done = true;
    int32_t found = 0;
    if (r.total >= 0 && r.request.offset == static_cast<int32_t>(m_szListPiece.size())) {
        m_szListPiece += r.piece;
        if (static_cast<int32_t>(m_szListPiece.size()) < r.total && !r.piece.empty()) {
            AskEntryPath(r.request.list, r.request.index,
                         static_cast<int32_t>(m_szListPiece.size()));
            done = false;
        } else {
            found = 1;
        }
    }
    if (!done) return;
    {
        std::lock_guard lock(m_mtxStrings);
        m_szListEntryPath = found ? m_szListPiece : u"";
        m_szListEntryReason = found ? ReasonText(r.request.list, r.reason, r.kind) : u"";
    }
    m_nListEntryKind = found ? r.kind : 0;
    {
        std::lock_guard send(m_mtxSend);
        m_listQuery.reset();
    }
    {
        std::lock_guard lock(m_mtxReplies);
        m_nListFound = found;
        m_bListAnswered = true;
    }
    m_cvReplies.notify_all();
}

std::u16string CScannerClient::ListEntryPath() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szListEntryPath;
}

std::u16string CScannerClient::ListEntryReason() const {
    std::lock_guard lock(m_mtxStrings);
    return m_szListEntryReason;
}

void CScannerClient::TakeEntry(const engine::InfectedEntry& entry, bool end,
                               const std::u16string* fullPath) {
    m_pendingEntry.reset();
    {
        std::lock_guard lock(m_mtxStrings);
        m_szInfectedFilePath = end ? u"" : engine::FieldText(entry.Path);
        m_szInfectedFileName = end ? u"" : engine::FieldText(entry.FileName);
        m_szInfectedFileVirusName = end ? u"" : engine::FieldText(entry.VirusName);
        // A name never holds the separator, so the last one parts the folder from the name.
        const size_t cut = fullPath ? fullPath->rfind(u'\\') : std::u16string::npos;
        if (cut != std::u16string::npos) {
            m_szInfectedFilePath = cut == 0 ? u"\\" : fullPath->substr(0, cut);
            m_szInfectedFileName = fullPath->substr(cut + 1);
        }
    }
    m_nInfectedFileIndex = entry.Index;
    m_nTotalFileMatches = end ? 0 : entry.Matches;
    m_nInfectedFileVirusID = end ? 0 : entry.VirusId;
    m_nEndOfInfectedList = end ? 1 : 0;
    ++m_nNextIndex;
    m_nNewInfectedFileInBuffer = 1;  // last, so the fields above are in place when seen
    ReplyArrived();
}

void CScannerClient::ConnectionLost(const std::string& why) {
    std::string text = why;
    if (m_service) {
        if (const auto exit = m_service->Wait(0))
            text += " (the service ended with exit status " + std::to_string(*exit) + ")";
    }
    SetLastError(text);
}

void CScannerClient::ResetJobView() {
    m_nNextIndex = 0;
    m_nScanInProgress = 1;
    m_nEndOfInfectedList = 0;
    m_nNewInfectedFileInBuffer = 0;
}

void CScannerClient::ScanFileOrPath(std::u16string_view sRoot, std::u16string_view sMask,
                                    int32_t bScanSubDirs) {
    if (RefuseLongRoot(sRoot)) return;
    protocol::ScanRequest r;
    r.root = sRoot;
    r.mask = sMask;
    r.subFolders = bScanSubDirs;
    r.firstListed = m_nFirstListed.load();
    Send(protocol::EncodeScan(r), true);
}

void CScannerClient::ScanFileOrPathByString(std::u16string_view sRoot, std::u16string_view sMask,
                                            int32_t bScanSubDirs, std::u16string_view sString,
                                            int32_t bIsBinary, int32_t bIgnoreCase,
                                            int32_t iTextType) {
    if (RefuseLongRoot(sRoot)) return;
    protocol::ScanRequest r;
    r.root = sRoot;
    r.mask = sMask;
    r.subFolders = bScanSubDirs;
    r.textType = static_cast<int16_t>(iTextType);
    const Pattern p = PreparePattern(sString, bIsBinary != 0, r.textType);
    r.pattern = p.bytes;
    r.patternLength = p.length;
    r.bytesFlag = bIsBinary;
    r.ignoreCase = bIgnoreCase;
    r.firstListed = m_nFirstListed.load();
    Send(protocol::EncodeSearch(r), true);
}

bool CScannerClient::RefuseLongRoot(std::u16string_view root) {
    if (root.size() < engine::kScanRootChars) return false;
    // Cut to its field it would name another folder: nothing is scanned, and the script is told.
    {
        std::lock_guard lock(m_mtxSend);
        ++m_nJob;
        ResetJobView();
        m_nScanInProgress = 0;
    }
    SetLastError("the folder's path is longer than the " +
                 std::to_string(engine::kScanRootChars - 1) +
                 " characters the scanner takes; choose a folder nearer the root");
    return true;
}

void CScannerClient::GetScanCounters() {
    Send(protocol::EncodeCountersRequest());
}

void CScannerClient::StopScan() {
    Send(protocol::EncodeStop());
}

void CScannerClient::GetNextInfectedFile() {
    m_nNewInfectedFileInBuffer = 0;
    Send(protocol::EncodeNextInfected(m_nNextIndex.load()));
}

void CScannerClient::ShowHideWaitCursor(int32_t onOff) {
    Send(protocol::EncodeWaitCursor(onOff));
}

void CScannerClient::ThrdConnection() {
    protocol::FrameReceiver receiver;
    m_countersInFlight.clear();  // a new connection: no reply of the old one will come
    m_nRepliesOwed = 0;
    {
        // What the old connection owed is not waited for; what is still queued will be answered.
        std::lock_guard send(m_mtxSend);
        std::lock_guard replies(m_mtxReplies);
        const auto queued =
            std::count_if(m_pendingFrames.begin(), m_pendingFrames.end(),
                          [](const PendingCommand& c) { return HasReply(c.frame); });
        m_nRepliesAnswered = m_nRepliesAsked - static_cast<uint64_t>(queued);
    }
    m_pendingEntry.reset();
    std::string lost;
    while (!m_bStopConnection.load()) {
        bool pending = false;
        {
            std::lock_guard lock(m_mtxSend);
            pending = !m_pendingFrames.empty();
        }
        if (m_nRepliesOwed > 0 &&
            time::TickCount() - m_nLastReplyTick >= kReplyDeadlineMilliseconds) {
            lost = "the scanner service did not answer for " +
                   std::to_string(kReplyDeadlineMilliseconds / 1000) + " s";
            break;
        }
        const Result<net::Readiness> ready =
            m_socket.Wait(true, pending, kRoundMilliseconds, &m_wakeConnection);
        if (!ready || ready->error) {
            lost = "the connection to the scanner service failed";
            break;
        }
        if (ready->readable) {
            if (receiver.Receive(m_socket) != protocol::FrameReceiver::Result::Complete) {
                lost = "the scanner service closed the connection";
                break;
            }
            HandleReply(receiver.body());
        }
        if (ready->writable) {
            PendingCommand command;
            {
                std::lock_guard lock(m_mtxSend);
                if (m_pendingFrames.empty()) continue;
                command = m_pendingFrames.front();
                m_pendingFrames.pop_front();
            }
            if (protocol::MessageId(protocol::BodyOf(command.frame)) == protocol::kMsgCounters)
                m_countersInFlight.push_back(command.job);
            if ((HasReply(command.frame) ||
                 protocol::MessageId(protocol::BodyOf(command.frame)) == protocol::kMsgEntryPath) &&
                m_nRepliesOwed++ == 0)
                m_nLastReplyTick = time::TickCount();
            if (!protocol::SendFrame(m_socket, command.frame)) {
                lost = "the connection to the scanner service failed";
                break;
            }
        }
    }
    if (!m_bStopConnection.load()) ConnectionLost(lost);
    m_socket.Shutdown();
    m_nIsConnected = 0;
    m_cvReplies.notify_all();
}

void CScannerClient::HandleReply(const protocol::Body& body) {
    const auto id = protocol::MessageId(body);
    if ((id == protocol::kMsgCounters || id == protocol::kMsgInfectedReply ||
         id == protocol::kMsgEntryPathReply) &&
        m_nRepliesOwed > 0) {
        --m_nRepliesOwed;
        m_nLastReplyTick = time::TickCount();
    }
    switch (id) {
        case protocol::kMsgCounters: {
            if (m_countersInFlight.empty()) return;  // answers nothing this client asked
            const uint32_t job = m_countersInFlight.front();
            m_countersInFlight.pop_front();
            const protocol::CountersReply r = protocol::DecodeCountersReply(body);
            const protocol::CountersExtra extra = protocol::DecodeCountersExtra(body);
            {
                std::lock_guard send(m_mtxSend);
                if (job == m_nJob) {  // else the counters of the job before
                    {
                        std::lock_guard lock(m_mtxStrings);
                        m_szFileBeingScanned = engine::FieldText(r.FileBeingScanned);
                    }
                    m_nTotalFilesScanned = r.TotalFilesScanned;
                    m_nTotalFoldersScanned = r.TotalFoldersScanned;
                    m_nTotalFilesInfected = r.TotalFilesInfected;
                    m_nScanInProgress = r.ScanInProgress;
                    m_nTotalNotRead = extra.totalNotRead;
                    m_nArchivesGivenUp = extra.archivesGivenUp;
                }
            }
            ReplyArrived();  // last, so a waiting script finds the values in place
            return;
        }
        case protocol::kMsgInfectedReply: {
            const protocol::InfectedReply r = protocol::DecodeInfectedReply(body);
            if (r.endOfList != 0) {
                TakeEntry(r.entry, true, nullptr);
                return;
            }
            // A field filled to its end may have cut the name: the file is then shown under its
            // whole path, fetched first. Shorter fields hold the whole name already.
            const auto full = [](const auto& field) {
                return engine::FieldText(field).size() + 1 >= field.size();
            };
            if (!full(r.entry.Path) && !full(r.entry.FileName)) {
                TakeEntry(r.entry, false, nullptr);
                return;
            }
            m_pendingEntry = r.entry;
            m_szPendingPath.clear();
            AskEntryPath(protocol::entry_path::kInfectedList, r.entry.Index, 0);
            return;
        }
        case protocol::kMsgEntryPathReply: {
            const protocol::EntryPathReply r = protocol::DecodeEntryPathReply(body);
            std::optional<protocol::EntryPathRequest> query;
            {
                std::lock_guard lock(m_mtxSend);
                query = m_listQuery;
            }
            if (query && r.request.list == query->list && r.request.index == query->index) {
                TakeListEntry(r);
                return;
            }
            if (!m_pendingEntry || r.request.list != protocol::entry_path::kInfectedList ||
                r.request.index != m_pendingEntry->Index ||
                r.request.offset != static_cast<int32_t>(m_szPendingPath.size()))
                return;
            if (r.total < 0) {  // the list changed under us: the fields are all there is
                TakeEntry(*m_pendingEntry, false, nullptr);
                return;
            }
            m_szPendingPath += r.piece;
            if (static_cast<int32_t>(m_szPendingPath.size()) < r.total && !r.piece.empty()) {
                AskEntryPath(protocol::entry_path::kInfectedList, m_pendingEntry->Index,
                             static_cast<int32_t>(m_szPendingPath.size()));
                return;
            }
            TakeEntry(*m_pendingEntry, false, &m_szPendingPath);
            return;
        }
        default:
            return;
    }
}

}  // namespace qv::commander
