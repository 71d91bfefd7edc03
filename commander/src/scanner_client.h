// The client side of the scanner service: starts and stops the service, connects to it on
// loopback, turns calls into protocol messages and keeps the latest answers for polling.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installation/service_contract.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/status.h"
#include "scanner/protocol.h"

namespace qv::commander {

// The pattern bytes of a search request as the client prepares them from the script's string.
struct Pattern {
    std::array<uint8_t, engine::kMaxPatternLength> bytes{};
    int32_t length = 0;
};
Pattern PreparePattern(std::u16string_view sString, bool isBinary, int16_t textType);

class CScannerClient {
public:
    // Commands waiting for the connection thread (a counters request waits at most once); past
    // this many, a new command replaces the newest waiting one, as the protocol's single outgoing
    // frame would. Only a script that sends this many commands without a connection gets there.
    static constexpr size_t kMaxPendingCommands = 64;

    CScannerClient();
    ~CScannerClient();
    CScannerClient(const CScannerClient&) = delete;
    CScannerClient& operator=(const CScannerClient&) = delete;

    // Starts the service; a program that cannot be started is known at once.
    Status StartProcess();
    void StopProcess();
    void Connect();
    void Disconnect();
    void ScanFileOrPath(std::u16string_view sRoot, std::u16string_view sMask, int32_t bScanSubDirs);
    void ScanFileOrPathByString(std::u16string_view sRoot, std::u16string_view sMask,
                                int32_t bScanSubDirs, std::u16string_view sString,
                                int32_t bIsBinary, int32_t bIgnoreCase, int32_t iTextType);
    void GetScanCounters();
    void StopScan();
    void GetNextInfectedFile();
    void ShowHideWaitCursor(int32_t onOff);
    // Waits until every command sent so far that has a reply is answered (1), the connection is
    // gone (-1), or timeoutMs passed (0). Scripts wait on this instead of sleeping a fixed time.
    int32_t WaitForReply(uint32_t timeoutMs);
    // Fetches entry `index` of one of the service's other lists (protocol::entry_path): 1 found,
    // 0 no such entry, -1 no answer (connection gone or timeoutMs passed). The entry's path,
    // reason and kind are then ListEntryPath() and so on.
    int32_t ReadListEntry(int32_t list, int32_t index, uint32_t timeoutMs);
    std::u16string ListEntryPath() const;
    std::u16string ListEntryReason() const;
    int32_t ListEntryKind() const { return m_nListEntryKind.load(); }
    int32_t TotalNotRead() const { return m_nTotalNotRead.load(); }
    int32_t ArchivesGivenUp() const { return m_nArchivesGivenUp.load(); }
    // Why the last connection attempt failed, the connection ended or a command was refused;
    // empty while all is well. A script reports it and gives up instead of waiting for ever.
    std::u16string LastError() const;

    // Infected files the next jobs count but leave out of their lists: a list cut at its size is
    // read on by scanning again from there.
    int32_t FirstListed() const { return m_nFirstListed.load(); }
    void SetFirstListed(int32_t n) { m_nFirstListed = n < 0 ? 0 : n; }
    int32_t CommPort() const { return m_nCommPort; }
    void SetCommPort(int32_t port) { m_nCommPort = port; }
    std::u16string InstallPath() const;
    void SetInstallPath(std::u16string_view path);
    std::u16string QuarantinePath() const;
    void SetQuarantinePath(std::u16string_view path);
    std::u16string ScannerProgramPath() const;

    int32_t IsConnected() const { return m_nIsConnected.load(); }
    int32_t TotalFilesScanned() const { return m_nTotalFilesScanned.load(); }
    int32_t TotalFoldersScanned() const { return m_nTotalFoldersScanned.load(); }
    int32_t TotalFilesInfected() const { return m_nTotalFilesInfected.load(); }
    int32_t ScanInProgress() const { return m_nScanInProgress.load(); }
    int32_t NewInfectedFileInBuffer() const { return m_nNewInfectedFileInBuffer.load(); }
    int32_t EndOfInfectedList() const { return m_nEndOfInfectedList.load(); }
    int32_t InfectedFileIndex() const { return m_nInfectedFileIndex.load(); }
    int32_t TotalFileMatches() const { return m_nTotalFileMatches.load(); }
    int32_t InfectedFileVirusID() const { return m_nInfectedFileVirusID.load(); }
    // Strings are copied out under the lock that their replacement takes.
    std::u16string FileBeingScanned() const;
    std::u16string InfectedFilePath() const;
    std::u16string InfectedFileName() const;
    std::u16string InfectedFileVirusName() const;

private:
    // The reply fuzzer drives the connection thread's side without a connection.
    friend struct ScannerClientReplyProbe;
    // Each command remembers the job that was current when it was queued. The protocol carries no
    // job number, but replies come in the order of the requests: a counters reply counts only when
    // its request was queued after the current job's scan request. `counted`: WaitForReply waits
    // for its reply; `serial`: the list block it asks for.
    struct PendingCommand {
        protocol::Frame frame;
        uint32_t job = 0;
        bool counted = false;
        uint64_t serial = 0;
    };
    // One of the service's lists as read ahead a reply's worth at a time (under m_mtxSend): its
    // entries from `first` on, for the current job and connection.
    struct ListWindow {
        int32_t first = 0;
        std::vector<protocol::ListEntry> entries;
        bool read = false;      // a reply filled it
        bool end = false;       // the list ended after the entries when they were read
        bool oversize = false;  // the entry after them is larger than a reply
        uint64_t asking = 0;    // the block request awaited; 0: none
        const protocol::ListEntry* At(int32_t index) const;
        int64_t Next() const { return int64_t{first} + static_cast<int64_t>(entries.size()); }
    };
    struct BlockInFlight {
        protocol::ListBlockRequest request;
        uint64_t serial = 0;
    };
    // A list is read ahead while it goes on, up to this many entries past the window's start.
    static constexpr size_t kReadAhead = 4096;

    // A scan request starts a new job: the client's view of it is reset in the same step.
    void Send(const protocol::Frame& frame, bool startsJob = false);
    void ResetJobView();
    void ThrdConnection();
    // False for a reply that no service writes: the connection is then given up.
    bool HandleReply(const protocol::Body& body);
    // The connection thread's record of a command as it leaves.
    void Sending(const PendingCommand& command);
    void JoinConnectionThread();
    // The service of this device on the port: its process, once it has announced itself and holds
    // every listener a connection could reach. Otherwise the reason, and whether it is final.
    Result<int> FindService(int port, bool& final);
    void SetLastError(const std::string& text);
    // A root longer than its field is refused before anything is sent.
    bool RefuseLongRoot(std::u16string_view root);
    void ReplyArrived();
    // The rest hold m_mtxSend.
    // A piece of an entry's whole path, asked before anything else waiting.
    void AskEntryPath(int32_t list, int32_t index, int32_t offset);
    void QueueBlock(int32_t list, int32_t first);
    bool TakeBlock(const protocol::Body& body);
    // Answers the GetNextInfectedFile calls waiting from the infected list's window, and asks for
    // what it lacks. `freshEnd`: the window's end was just read, so it answers a call too.
    void ServeOwed(bool freshEnd);
    // The same for a ReadListEntry in progress.
    void AnswerListQuery(bool freshEnd);
    void FinishListQuery(int32_t found, const std::u16string& path, const std::u16string& reason,
                         int32_t kind);
    void TakeListEntry(const protocol::EntryPathReply& reply);
    void TakeEntry(const engine::InfectedEntry& entry, bool end, const std::u16string* fullPath);
    void ResetWindows();
    void ConnectionLost(const std::string& why);

    net::Socket m_socket;  // owned by the caller's thread; the connection thread only uses it
    std::unique_ptr<process::Process> m_service;  // the last service started
    std::atomic<int32_t> m_nIsConnected{0};
    std::thread m_thrdConnection;
    std::atomic<bool> m_bStopConnection{false};

    // Guards the commands waiting to be sent, the job number, the lists' windows and what the
    // script waits for of them.
    std::mutex m_mtxSend;
    std::deque<PendingCommand> m_pendingFrames;
    uint32_t m_nJob = 0;
    std::array<ListWindow, 4> m_windows;  // entry_path's list numbers
    uint64_t m_nBlockSerial = 0;
    int32_t m_nEntriesOwed = 0;                  // GetNextInfectedFile calls not answered yet
    std::deque<uint32_t> m_countersInFlight;     // connection thread only
    std::deque<BlockInFlight> m_blocksInFlight;  // connection thread only
    // Replies owed by the service for commands sent, and when the last one came: a service that
    // owes a reply for this long is taken for dead (connection thread only).
    uint32_t m_nRepliesOwed = 0;
    // An infected entry whose whole path is fetched in pieces before it is shown (m_mtxSend).
    std::optional<engine::InfectedEntry> m_pendingEntry;
    std::u16string m_szPendingPath;
    // A ReadListEntry in progress (under m_mtxSend): its request, whether it is read with the
    // entry-path messages and the pieces so far; whether its answer is in (m_mtxReplies).
    std::optional<protocol::EntryPathRequest> m_listQuery;
    bool m_bListByPieces = false;
    std::u16string m_szListPiece;
    bool m_bListAnswered = false;
    int32_t m_nListFound = 0;
    uint32_t m_nLastReplyTick = 0;
    // Commands queued that have a reply, and replies taken: WaitForReply waits for them to meet.
    std::mutex m_mtxReplies;
    std::condition_variable m_cvReplies;
    uint64_t m_nRepliesAsked = 0;     // under m_mtxSend and m_mtxReplies
    uint64_t m_nRepliesAnswered = 0;  // under m_mtxReplies
    // When a listener that is not the service's was first seen on the port while the service was
    // still starting; 0: none seen.
    uint32_t m_nForeignSinceTick = 0;
    net::Wakeup m_wakeConnection;  // a command was queued

    mutable std::mutex m_mtxStrings;  // guards every string below
    std::u16string m_szScannerProgramPath =
        std::u16string(u"\\Quorvantis\\") + scanner::kProgramName;
    std::u16string m_szInstallPath = u"\\Quorvantis";
    std::u16string m_szQuarantinePath;
    std::u16string m_szFileBeingScanned;
    std::u16string m_szInfectedFilePath;
    std::u16string m_szInfectedFileName;
    std::u16string m_szInfectedFileVirusName;
    std::u16string m_szLastError;
    std::u16string m_szListEntryPath;
    std::u16string m_szListEntryReason;

    std::atomic<int32_t> m_nCommPort{scanner::kDefaultPort};
    std::atomic<int32_t> m_nFirstListed{0};
    std::atomic<int32_t> m_nTotalNotRead{0};
    std::atomic<int32_t> m_nArchivesGivenUp{0};
    std::atomic<int32_t> m_nListEntryKind{0};
    std::atomic<int32_t> m_nTotalFilesScanned{0};
    std::atomic<int32_t> m_nTotalFoldersScanned{0};
    std::atomic<int32_t> m_nTotalFilesInfected{0};
    std::atomic<int32_t> m_nScanInProgress{0};
    std::atomic<int32_t> m_nInfectedFileVirusID{0};
    std::atomic<int32_t> m_nInfectedFileIndex{0};
    std::atomic<int32_t> m_nTotalFileMatches{0};
    std::atomic<int32_t> m_nNextIndex{0};
    std::atomic<int32_t> m_nNewInfectedFileInBuffer{0};
    std::atomic<int32_t> m_nEndOfInfectedList{0};
};

}  // namespace qv::commander
