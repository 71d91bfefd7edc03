// The viewer's end of the control channel: the control file and its named block, the status
// event, the end event and the thread that waits for it, and the announcement.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/objects.h"
#include "platform/status.h"

namespace qv::regviewer {

// The main window of a viewer that runs on this device already (its end event, which only a
// running viewer holds, exists), as its block names it; nullopt when none runs. A second start
// brings that one forward instead of making a channel of its own.
std::optional<uint32_t> RunningViewerWindow();

class CViewerChannel {
public:
    CViewerChannel() = default;
    ~CViewerChannel();
    CViewerChannel(const CViewerChannel&) = delete;
    CViewerChannel& operator=(const CViewerChannel&) = delete;

    // Creates the control file with the window and status 1, its mapping, the end and status
    // events, and starts the end thread, which calls `onEnd` once "QVRV_END" is signalled (from
    // that thread). On failure everything made so far is released.
    Status Setup(uint32_t window, std::function<void()> onEnd);
    // Creates "QVRVStartup" and signals it: from now on activations are reported.
    void Announce();
    bool Announced() const { return m_bAnnounced.load(); }
    // Writes the window and the status to the block, then signals "QVRV_EVT".
    void Report(uint16_t status);
    // Releases the block and the events and deletes the control file (three attempts, 25 ms
    // apart). Safe to call more than once, from any thread; stops the end thread unless called
    // from it.
    void Cleanup();

private:
    void ThrdEnd();

    std::mutex m_mutex;
    uint32_t m_dwWindow = 0;
    std::optional<files::File> m_file;
    objects::Section m_hMapping;
    objects::View m_view;
    objects::Event m_hStatusEvent;
    objects::Event m_hEndEvent;
    objects::Event m_hEndWaiter;  // the end thread's own copy of the end event
    std::function<void()> m_onEnd;
    std::atomic<bool> m_bAnnounced{false};
    std::atomic<bool> m_bClosing{false};
    std::thread m_endThread;
};

}  // namespace qv::regviewer
