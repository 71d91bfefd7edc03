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
// StartProcess waits at most this long for the service to announce itself.
constexpr uint32_t kAfterStartMilliseconds = 50;
// The service answers each command at once, whatever its job is doing: a reply owed this long
// means a service that hangs or was stopped.
constexpr uint32_t kReplyDeadlineMilliseconds = 10000;
// Between binding its port and announcing itself the service needs moments; a listener that is
// not the service's for longer than this is another program's.
constexpr uint32_t kForeignGraceMilliseconds = 1000;

int32_t IdOf(const protocol::Frame& frame) {
    return protocol::MessageId(protocol::BodyOf(frame));
}
// The script waits for these replies (and for the entries GetNextInfectedFile asks for).
bool HasReply(const protocol::Frame& frame) {
    return IdOf(frame) == protocol::kMsgCounters;
}
// The service owes a reply for these: one owed too long means a service that hangs.
bool AwaitsReply(int32_t id) {
    return id == protocol::kMsgCounters || id == protocol::kMsgEntryPath ||
           id == protocol::kMsgListBlock;
}
// Commands the client makes up itself to read a list; a few at most wait at any time.
bool ReadsList(const protocol::Frame& frame) {
    const auto id = IdOf(frame);
    return id == protocol::kMsgEntryPath || id == protocol::kMsgListBlock;
}
constexpr int32_t kInfectedList = protocol::entry_path::kInfectedList;
static_assert(protocol::entry_path::kNotReadList == 1 && protocol::entry_path::kGivenUpList == 2 &&
              protocol::entry_path::kMemberList == 3);
bool Windowed(int32_t list) {
    return list >= protocol::entry_path::kNotReadList && list <= protocol::entry_path::kMemberList;
}

engine::InfectedEntry InfectedEntryOf(const protocol::ListEntry& e) {
    engine::InfectedEntry entry;
    entry.Index = e.index;
    engine::SetField(entry.Path, e.path);
    engine::SetField(entry.FileName, e.name);
    entry.Matches = e.matches;
    engine::SetField(entry.VirusName, e.virusName);
    entry.VirusId = e.virusId;
    return entry;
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
    // Made before the start, so that the service finds it: its signal ends the wait as soon as the
    // service has announced itself, within the time a start was always given.
    bool existed = false;
    const Result<objects::Event> ready =
        objects::Event::Create(scanner::ReadyEventName(m_nCommPort.load()), true, false, &existed);
    // Set for another start that someone still waits on; one that stays set costs only the wait.
    if (ready && existed) (void)ready->Reset();
    // The service lives on its own; the handle is kept only so that it is reaped.
    Result<std::unique_ptr<process::Process>> started = process::Start(program, line);
    if (!started) {
        m_service.reset();
        return started.status();
    }
    m_service = std::move(started).value();
    if (!ready || !ready->Wait(kAfterStartMilliseconds)) time::Sleep(kAfterStartMilliseconds);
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
    if (m_pendingFrames.size() >= kMaxPendingCommands && !ReadsList(m_pendingFrames.back().frame)) {
        if (m_pendingFrames.back().counted) --m_nRepliesAsked;
        m_pendingFrames.back() = {frame, m_nJob, HasReply(frame)};
    } else {
        m_pendingFrames.push_back({frame, m_nJob, HasReply(frame)});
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

const protocol::ListEntry* CScannerClient::ListWindow::At(int32_t index) const {
    if (!read || index < first || index >= Next()) return nullptr;
    return &entries[static_cast<size_t>(index - first)];
}

void CScannerClient::ResetWindows() {
    for (ListWindow& w : m_windows) w = ListWindow{};
}

void CScannerClient::QueueBlock(int32_t list, int32_t first) {
    ListWindow& w = m_windows[static_cast<size_t>(list)];
    w.asking = ++m_nBlockSerial;
    m_pendingFrames.push_back({protocol::EncodeListBlock({list, first}), m_nJob, false, w.asking});
    m_wakeConnection.Signal();
}

bool CScannerClient::TakeBlock(const protocol::Body& body) {
    if (m_blocksInFlight.empty()) return true;  // answers nothing this client asked
    const BlockInFlight asked = m_blocksInFlight.front();
    m_blocksInFlight.pop_front();
    const std::optional<protocol::ListBlockReply> r = protocol::DecodeListBlockReply(body);
    if (!r || !(r->request == asked.request)) return false;
    std::lock_guard lock(m_mtxSend);
    const int32_t list = asked.request.list;
    ListWindow& w = m_windows[static_cast<size_t>(list)];
    // A window asked again (a new job or connection since) waits for its own reply.
    const bool current = w.asking == asked.serial;
    if (current) {
        w.asking = 0;
        if (!w.read || asked.request.first != w.Next()) {
            w.entries.clear();
            w.first = asked.request.first;
        }
        w.read = true;
        w.entries.insert(w.entries.end(), r->entries.begin(), r->entries.end());
        w.end = r->end;
        w.oversize = !r->end && r->entries.empty();
        // While the list goes on the next reply's worth is asked for at once: the script finds
        // the entries here when it comes to them.
        if (!r->end && !r->entries.empty() && w.entries.size() < kReadAhead &&
            w.Next() <= INT32_MAX)
            QueueBlock(list, static_cast<int32_t>(w.Next()));
    }
    if (list == kInfectedList) {
        ServeOwed(current);
    } else {
        AnswerListQuery(current);
    }
    return true;
}

void CScannerClient::ServeOwed(bool freshEnd) {
    const ListWindow& w = m_windows[kInfectedList];
    while (m_nEntriesOwed > 0 && !m_pendingEntry) {
        const int32_t index = m_nNextIndex.load();
        if (const protocol::ListEntry* e = w.At(index)) {
            const engine::InfectedEntry entry = InfectedEntryOf(*e);
            if (!e->whole.empty()) {
                TakeEntry(entry, false, &e->whole);
            } else if (!protocol::FieldsMayCut(entry)) {
                TakeEntry(entry, false, nullptr);
            } else {
                // A whole path too long for a reply: fetched in pieces before the entry is shown.
                m_pendingEntry = entry;
                m_szPendingPath.clear();
                AskEntryPath(kInfectedList, index, 0);
                return;
            }
        } else if (freshEnd && w.end && w.Next() == index) {
            TakeEntry(engine::InfectedEntry{.Index = -1}, true, nullptr);
            freshEnd = false;  // a later look may find the list grown
        } else {
            if (w.asking == 0) QueueBlock(kInfectedList, index);
            return;
        }
        --m_nEntriesOwed;
        ReplyArrived();
    }
}

void CScannerClient::AnswerListQuery(bool freshEnd) {
    if (!m_listQuery || m_bListByPieces || !Windowed(m_listQuery->list)) return;
    const protocol::EntryPathRequest q = *m_listQuery;
    const ListWindow& w = m_windows[static_cast<size_t>(q.list)];
    if (const protocol::ListEntry* e = w.At(q.index)) {
        FinishListQuery(1, e->path, ReasonText(q.list, e->reason, e->kind), e->kind);
        return;
    }
    if (w.read && w.Next() == q.index && w.asking == 0) {
        if (freshEnd && w.end) {
            FinishListQuery(0, u"", u"", 0);
            return;
        }
        if (w.oversize) {
            // Larger than a reply: read in pieces.
            m_bListByPieces = true;
            m_szListPiece.clear();
            m_pendingFrames.push_back({protocol::EncodeEntryPath(q), m_nJob});
            m_wakeConnection.Signal();
            return;
        }
    }
    if (w.asking == 0) QueueBlock(q.list, q.index);
}

void CScannerClient::FinishListQuery(int32_t found, const std::u16string& path,
                                     const std::u16string& reason, int32_t kind) {
    {
        std::lock_guard lock(m_mtxStrings);
        m_szListEntryPath = path;
        m_szListEntryReason = reason;
    }
    m_nListEntryKind = kind;
    m_listQuery.reset();
    m_bListByPieces = false;
    {
        std::lock_guard lock(m_mtxReplies);
        m_nListFound = found;
        m_bListAnswered = true;
    }
    m_cvReplies.notify_all();
}

int32_t CScannerClient::ReadListEntry(int32_t list, int32_t index, uint32_t timeoutMs) {
    if (m_nIsConnected.load() != 1) return -1;
    {
        std::lock_guard lock(m_mtxReplies);
        m_bListAnswered = false;
    }
    {
        std::lock_guard lock(m_mtxSend);
        m_listQuery = protocol::EntryPathRequest{list, index, 0};
        m_szListPiece.clear();
        m_bListByPieces = !Windowed(list);
        if (m_bListByPieces) {
            // The infected list's whole paths, and lists this client does not know: an entry at
            // a time, as the service answers them.
            m_pendingFrames.push_back({protocol::EncodeEntryPath({list, index, 0}), m_nJob});
            m_wakeConnection.Signal();
        } else {
            AnswerListQuery(false);  // at once when it was read ahead
        }
    }
    std::unique_lock lock(m_mtxReplies);
    const bool settled = m_cvReplies.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_bListAnswered || m_nIsConnected.load() == 0;
    });
    if (!settled || !m_bListAnswered) return -1;
    return m_nListFound;
}

void CScannerClient::TakeListEntry(const protocol::EntryPathReply& r) {
    if (r.total >= 0 && r.request.offset == static_cast<int32_t>(m_szListPiece.size())) {
        m_szListPiece += r.piece;
        if (static_cast<int32_t>(m_szListPiece.size()) < r.total && !r.piece.empty()) {
            AskEntryPath(r.request.list, r.request.index,
                         static_cast<int32_t>(m_szListPiece.size()));
            return;
        }
        FinishListQuery(1, m_szListPiece, ReasonText(r.request.list, r.reason, r.kind), r.kind);
        return;
    }
    FinishListQuery(0, u"", u"", 0);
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
    ResetWindows();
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
    std::lock_guard lock(m_mtxSend);
    ++m_nEntriesOwed;
    {
        std::lock_guard replies(m_mtxReplies);
        ++m_nRepliesAsked;
    }
    ServeOwed(false);  // at once when the entry was read ahead
}

void CScannerClient::ShowHideWaitCursor(int32_t onOff) {
    Send(protocol::EncodeWaitCursor(onOff));
}

void CScannerClient::Sending(const PendingCommand& command) {
    const int32_t id = IdOf(command.frame);
    if (id == protocol::kMsgCounters) m_countersInFlight.push_back(command.job);
    if (id == protocol::kMsgListBlock)
        m_blocksInFlight.push_back(
            {protocol::DecodeListBlock(protocol::BodyOf(command.frame)), command.serial});
    if (AwaitsReply(id) && m_nRepliesOwed++ == 0) m_nLastReplyTick = time::TickCount();
}

void CScannerClient::ThrdConnection() {
    protocol::FrameReceiver receiver;
    m_countersInFlight.clear();  // a new connection: no reply of the old one will come
    m_blocksInFlight.clear();
    m_nRepliesOwed = 0;
    {
        // What the old connection owed is not waited for; what is still queued will be answered,
        // and so will every GetNextInfectedFile: the lists are read again on this connection.
        std::lock_guard send(m_mtxSend);
        std::erase_if(m_pendingFrames, [](const PendingCommand& c) {
            return IdOf(c.frame) == protocol::kMsgListBlock;
        });
        ResetWindows();
        m_pendingEntry.reset();
        m_listQuery.reset();
        m_bListByPieces = false;
        {
            std::lock_guard replies(m_mtxReplies);
            const auto queued = std::count_if(m_pendingFrames.begin(), m_pendingFrames.end(),
                                              [](const PendingCommand& c) { return c.counted; });
            m_nRepliesAnswered = m_nRepliesAsked - static_cast<uint64_t>(queued) -
                                 static_cast<uint64_t>(m_nEntriesOwed);
        }
        ServeOwed(false);
    }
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
            if (!HandleReply(receiver.body())) {
                lost = "the scanner service sent a reply that cannot be read";
                break;
            }
        }
        if (ready->writable) {
            PendingCommand command;
            {
                std::lock_guard lock(m_mtxSend);
                if (m_pendingFrames.empty()) continue;
                command = m_pendingFrames.front();
                m_pendingFrames.pop_front();
            }
            Sending(command);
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

bool CScannerClient::HandleReply(const protocol::Body& body) {
    const auto id = protocol::MessageId(body);
    if ((id == protocol::kMsgCounters || id == protocol::kMsgEntryPathReply ||
         id == protocol::kMsgListBlockReply) &&
        m_nRepliesOwed > 0) {
        --m_nRepliesOwed;
        m_nLastReplyTick = time::TickCount();
    }
    switch (id) {
        case protocol::kMsgCounters: {
            if (m_countersInFlight.empty()) return true;  // answers nothing this client asked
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
            return true;
        }
        case protocol::kMsgListBlockReply:
            return TakeBlock(body);
        case protocol::kMsgEntryPathReply: {
            const protocol::EntryPathReply r = protocol::DecodeEntryPathReply(body);
            std::lock_guard lock(m_mtxSend);
            if (m_listQuery && m_bListByPieces && r.request.list == m_listQuery->list &&
                r.request.index == m_listQuery->index) {
                TakeListEntry(r);
                return true;
            }
            if (!m_pendingEntry || r.request.list != kInfectedList ||
                r.request.index != m_pendingEntry->Index ||
                r.request.offset != static_cast<int32_t>(m_szPendingPath.size()))
                return true;
            // A total below 0: the list changed under us, the fields are all there is.
            if (r.total >= 0) {
                m_szPendingPath += r.piece;
                if (static_cast<int32_t>(m_szPendingPath.size()) < r.total && !r.piece.empty()) {
                    AskEntryPath(kInfectedList, m_pendingEntry->Index,
                                 static_cast<int32_t>(m_szPendingPath.size()));
                    return true;
                }
            }
            TakeEntry(*m_pendingEntry, false, r.total >= 0 ? &m_szPendingPath : nullptr);
            m_pendingEntry.reset();
            if (m_nEntriesOwed > 0) --m_nEntriesOwed;
            ReplyArrived();
            ServeOwed(false);
            return true;
        }
        default:
            return true;  // the one-entry reply (6) answers nothing this client asks
    }
}

}  // namespace qv::commander
