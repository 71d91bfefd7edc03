// QVFileScanner: serves one client at a time on a loopback TCP port, runs scan jobs on the
// engine, and ends when its named stop event is set.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "engine/scan_job.h"
#include "installation/service_contract.h"
#include "platform/net.h"
#include "platform/objects.h"
#include "scanner/protocol.h"

namespace qv::scanner {

class CFileScannerService {
public:
    explicit CFileScannerService(StartOptions options);
    // Start-up in its fixed order, then the dispatcher loop; returns only by ending the process.
    [[noreturn]] void Run();

private:
    [[noreturn]] void FailStart(const std::u16string& text);
    void ThrdTerminate();
    void ThrdCommandReceiver();
    void ServeConnection(const net::Socket& connection, uint64_t generation);
    // Another client is waiting to be accepted.
    bool ClientWaiting() const;
    void Dispatch(const protocol::Body& body, uint64_t generation);
    void PostReply(const protocol::Frame& frame, uint64_t generation);
    // Entry `index` of a list beside the infected one (entry_path's numbers): its path, reason
    // and kind; nullopt past the list's end or for a list that does not exist.
    std::optional<protocol::ListEntry> OtherListEntry(int32_t list, int32_t index,
                                                      const engine::ArchiveReport& report) const;
    protocol::Frame ListBlockReply(const protocol::ListBlockRequest& request) const;

    StartOptions m_options;
    std::u16string m_szDatabasePath;
    engine::CScanEngine m_engine;
    objects::Event m_evStop;
    // Held for the process's life: the block goes with the service, however it ends.
    objects::Section m_hServiceBlock;
    objects::View m_vwServiceBlock;
    std::thread m_thrdReceiver;
    std::thread m_thrdTerminate;

    // The sockets the terminate thread shuts down to wake the receiver. It may run before they
    // exist (a stop during start-up): it then finds them invalid, and sockets made after the stop
    // are shut down by their maker.
    std::mutex m_mtxSockets;
    std::condition_variable m_cvSockets;  // the connection closed
    bool m_bStopping = false;
    net::Socket m_sockListen;
    const net::Socket* m_pConnection = nullptr;

    // One received frame waits here until the dispatcher has handled it; the receiver reads the
    // next frame only after that, so no command is overwritten and each command's effects (a
    // started job, a posted reply) are in place before the next one is read.
    std::mutex m_mtxSlots;
    std::condition_variable m_cvSlots;  // a slot filled or emptied, or the connection ended
    protocol::Body m_rxBody{};
    bool m_bMessageReady = false;
    uint64_t m_nRxGeneration = 0;
    // One reply waits here until it is sent; a reply is never overwritten, and a reply meant for a
    // connection that has closed is dropped instead of reaching the next client.
    protocol::Frame m_txFrame{};
    bool m_bReplyReady = false;
    uint64_t m_nConnectionGeneration = 0;
    // Ends the receiver's wait at once: a command was handled (the slot is free), a reply posted.
    net::Wakeup m_wakeReceiver;
};

}  // namespace qv::scanner
