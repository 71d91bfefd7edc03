#include "scanner_client.h"

#include <algorithm>
#include <cstring>

#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"
#include "scanner/frames.h"

namespace qv::commander {

namespace {

constexpr uint32_t kRoundMilliseconds = 25;
constexpr uint32_t kAfterStartMilliseconds = 50;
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
    objects::Event stop =
        objects::Event::Create(scanner::StopEventName(m_nCommPort.load()), false, false, &existed);
    if (stop.Valid() && existed) stop.Set();
}

void CScannerClient::Connect() {
    if (m_nIsConnected.load() == 1) Disconnect();
    JoinConnectionThread();
    Result<net::Socket> connected = net::Socket::ConnectLoopback(m_nCommPort.load());
    if (!connected) return;  // the service listens only on loopback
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
    if (m_pendingFrames.size() >= kMaxPendingCommands)
        m_pendingFrames.back() = {frame, m_nJob};
    else
        m_pendingFrames.push_back({frame, m_nJob});
    m_wakeConnection.Signal();
}

void CScannerClient::ResetJobView() {
    m_nNextIndex = 0;
    m_nScanInProgress = 1;
    m_nEndOfInfectedList = 0;
    m_nNewInfectedFileInBuffer = 0;
}

void CScannerClient::ScanFileOrPath(std::u16string_view sRoot, std::u16string_view sMask,
                                    int32_t bScanSubDirs) {
    protocol::ScanRequest r;
    r.root = sRoot;
    r.mask = sMask;
    r.subFolders = bScanSubDirs;
    Send(protocol::EncodeScan(r), true);
}

void CScannerClient::ScanFileOrPathByString(std::u16string_view sRoot, std::u16string_view sMask,
                                            int32_t bScanSubDirs, std::u16string_view sString,
                                            int32_t bIsBinary, int32_t bIgnoreCase,
                                            int32_t iTextType) {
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
    Send(protocol::EncodeSearch(r), true);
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
    while (!m_bStopConnection.load()) {
        bool pending = false;
        {
            std::lock_guard lock(m_mtxSend);
            pending = !m_pendingFrames.empty();
        }
        const Result<net::Readiness> ready =
            m_socket.Wait(true, pending, kRoundMilliseconds, &m_wakeConnection);
        if (!ready || ready->error) break;
        if (ready->readable) {
            if (receiver.Receive(m_socket) != protocol::FrameReceiver::Result::Complete) break;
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
            if (!protocol::SendFrame(m_socket, command.frame)) break;
        }
    }
    m_socket.Shutdown();
    m_nIsConnected = 0;
}

void CScannerClient::HandleReply(const protocol::Body& body) {
    switch (protocol::MessageId(body)) {
        case protocol::kMsgCounters: {
            if (m_countersInFlight.empty()) return;  // answers nothing this client asked
            const uint32_t job = m_countersInFlight.front();
            m_countersInFlight.pop_front();
            const protocol::CountersReply r = protocol::DecodeCountersReply(body);
            std::lock_guard send(m_mtxSend);
            if (job != m_nJob) return;  // the counters of the job before
            {
                std::lock_guard lock(m_mtxStrings);
                m_szFileBeingScanned = engine::FieldText(r.FileBeingScanned);
            }
            m_nTotalFilesScanned = r.TotalFilesScanned;
            m_nTotalFoldersScanned = r.TotalFoldersScanned;
            m_nTotalFilesInfected = r.TotalFilesInfected;
            m_nScanInProgress = r.ScanInProgress;
            return;
        }
        case protocol::kMsgInfectedReply: {
            const protocol::InfectedReply r = protocol::DecodeInfectedReply(body);
            const bool end = r.endOfList != 0;
            {
                std::lock_guard lock(m_mtxStrings);
                m_szInfectedFilePath = end ? u"" : engine::FieldText(r.entry.Path);
                m_szInfectedFileName = end ? u"" : engine::FieldText(r.entry.FileName);
                m_szInfectedFileVirusName = end ? u"" : engine::FieldText(r.entry.VirusName);
            }
            m_nInfectedFileIndex = r.entry.Index;
            m_nTotalFileMatches = end ? 0 : r.entry.Matches;
            m_nInfectedFileVirusID = end ? 0 : r.entry.VirusId;
            m_nEndOfInfectedList = end ? 1 : 0;
            ++m_nNextIndex;
            m_nNewInfectedFileInBuffer = 1;  // last, so the fields above are in place when seen
            return;
        }
        default:
            return;
    }
}

}  // namespace qv::commander
