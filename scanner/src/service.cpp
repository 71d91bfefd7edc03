#include "service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/ui.h"

namespace qv::scanner {

namespace {

constexpr uint32_t kPollMilliseconds = 15;
constexpr uint32_t kAcceptRetryMilliseconds = 250;
constexpr uint32_t kReceiverJoinMilliseconds = 1000;

}  // namespace

CFileScannerService::CFileScannerService(StartOptions options) : m_options(std::move(options)) {
    if (!m_options.root.empty()) {
        m_szDatabasePath = m_options.root;
        if (m_szDatabasePath.back() != u'\\') m_szDatabasePath.push_back(u'\\');
        m_szDatabasePath.append(engine::kVirusDatabaseName);
    }
}

void CFileScannerService::FailStart(const std::u16string& text) {
    ui::MessageBox(0, text, u"QVFileScanner", ui::MB_OK | ui::MB_ICONSTOP);
    process::ExitProcess(-1);
}

void CFileScannerService::Run() {
    if (!m_options.hasStartSwitch) FailStart(u"Invalid start up !");

    bool existed = false;
    m_evStop =
        objects::Event::Create(text::Format("QVFS_%d", m_options.port), false, false, &existed);
    if (!m_evStop.Valid() || existed) process::ExitProcess(-1);  // another instance serves it
    m_thrdTerminate = std::thread([this] { ThrdTerminate(); });

    m_sockListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_sockListen < 0) FailStart(u"Can't get a free socket !");
    // A restarted service must not wait for connections of its predecessor to time out; two
    // listeners on one port are still refused.
    const int one = 1;
    ::setsockopt(m_sockListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the protocol has no authentication
    addr.sin_port = htons(static_cast<uint16_t>(m_options.port));
    if (::bind(m_sockListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        FailStart(text::Format("Socket bind error:\n %ld", static_cast<long>(errno)));
    if (::listen(m_sockListen, 5) != 0) FailStart(u"Socket listen error !");

    m_engine.LoadVirusDatabase(m_szDatabasePath);
    m_engine.SetQuarantinePath(m_options.quarantine);
    m_thrdReceiver = std::thread([this] { ThrdCommandReceiver(); });

    for (;;) {
        time::Sleep(kPollMilliseconds);
        protocol::Body body;
        uint64_t generation = 0;
        {
            std::lock_guard lock(m_mtxSlots);
            if (!m_bMessageReady) continue;
            body = m_rxBody;
            generation = m_nRxGeneration;
            m_bMessageReady = false;
        }
        Dispatch(body, generation);
    }
}

void CFileScannerService::Dispatch(const protocol::Body& body, uint64_t generation) {
    switch (protocol::MessageId(body)) {
        case protocol::kMsgScan:
        case protocol::kMsgSearch: {
            const protocol::ScanRequest request = protocol::DecodeScanRequest(body);
            // A pattern longer than its field cannot be honoured: the request is refused.
            if (request.patternLength > static_cast<int32_t>(protocol::kPatternBytes)) return;
            engine::ScanParameters p;
            p.root = request.root;
            p.mask = request.mask;
            p.subFolders = request.subFolders;
            if (protocol::MessageId(body) == protocol::kMsgSearch) {
                p.pattern = request.pattern;
                p.patternLength = request.patternLength;
                p.ignoreCase = request.ignoreCase;
                p.textType = request.textType;
            }
            // A request while a job runs is refused; the running job keeps its results.
            m_engine.StartScanJob(p);
            return;
        }
        case protocol::kMsgCounters: {
            const engine::ScanCounters c = m_engine.ReadScanCounters();
            protocol::CountersReply r;
            r.totalFilesScanned = c.TotalFilesScanned;
            r.totalFoldersScanned = c.TotalFoldersScanned;
            r.totalFilesInfected = c.TotalFilesInfected;
            r.scanInProgress = c.ScanInProgress;
            r.fileBeingScanned.assign(
                c.FileBeingScanned.data(),
                text::FieldLength(c.FileBeingScanned.data(), c.FileBeingScanned.size()));
            PostReply(protocol::EncodeCountersReply(r), generation);
            return;
        }
        case protocol::kMsgStop:
            m_engine.StopScanJob();
            return;
        case protocol::kMsgNextInfected: {
            const int32_t index = protocol::DecodeIndexOrFlag(body);
            protocol::InfectedReply r;
            if (auto e = m_engine.ReadInfectedEntry(index)) {
                auto field = [](const auto& a) {
                    return std::u16string(a.data(), text::FieldLength(a.data(), a.size()));
                };
                r = {e->Index,           0,          field(e->Path),
                     field(e->FileName), e->Matches, field(e->VirusName),
                     e->VirusId};
            }
            PostReply(protocol::EncodeInfectedReply(r), generation);
            return;
        }
        case protocol::kMsgWaitCursor:
            ui::Get().WaitCursor(protocol::DecodeIndexOrFlag(body) != 0);
            return;
        default:
            return;  // unknown messages are ignored
    }
}

void CFileScannerService::PostReply(const protocol::Frame& frame, uint64_t generation) {
    for (;;) {
        {
            std::lock_guard lock(m_mtxSlots);
            if (generation != m_nConnectionGeneration) return;  // its client has gone
            if (!m_bReplyReady) {
                m_txFrame = frame;
                m_bReplyReady = true;
                return;
            }
        }
        time::Sleep(1);
    }
}

void CFileScannerService::ThrdCommandReceiver() {
    while (!m_bStopping) {
        const int connection = ::accept4(m_sockListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (m_bStopping) return;
            time::Sleep(kAcceptRetryMilliseconds);
            continue;
        }
        m_sockConnection = connection;
        ServeConnection(connection);
        CloseConnection(connection);
    }
}

void CFileScannerService::ServeConnection(int connection) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_mtxSlots);
        generation = m_nConnectionGeneration;
    }
    protocol::FrameReceiver receiver;
    while (!m_bStopping) {
        time::Sleep(kPollMilliseconds);
        pollfd p{connection, POLLIN | POLLOUT, 0};
        const int rc = ::poll(&p, 1, 0);
        if (rc <= 0) return;  // failed, or nothing ready
        if (p.revents & (POLLERR | POLLNVAL)) return;
        if (p.revents & POLLOUT) {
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
            if (send && !protocol::SendFrame(connection, frame)) return;
        }
        if (p.revents & (POLLIN | POLLHUP)) {
            {
                std::lock_guard lock(m_mtxSlots);
                if (m_bMessageReady) continue;  // the last command has not been taken yet
            }
            if (receiver.Receive(connection) != protocol::FrameReceiver::Result::Complete) return;
            std::lock_guard lock(m_mtxSlots);
            m_rxBody = receiver.body();
            m_nRxGeneration = generation;
            m_bMessageReady = true;
        }
    }
}

void CFileScannerService::CloseConnection(int connection) {
    {
        std::lock_guard lock(m_mtxSlots);
        ++m_nConnectionGeneration;
        m_bReplyReady = false;
    }
    m_sockConnection = -1;
    ::close(connection);
}

void CFileScannerService::ThrdTerminate() {
    m_evStop.Wait(objects::kInfinite);
    // Threads cannot be killed here: wake the receiver out of accept and recv, then let it go.
    m_bStopping = true;
    ::shutdown(m_sockListen, SHUT_RDWR);
    if (const int c = m_sockConnection.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    const uint32_t start = time::TickCount();
    while (m_thrdReceiver.joinable() && m_sockConnection.load() >= 0 &&
           time::TickCount() - start < kReceiverJoinMilliseconds)
        time::Sleep(1);
    m_evStop.Close();
    // A scan job still running ends with the process.
    process::ExitProcess(0);
}

}  // namespace qv::scanner
