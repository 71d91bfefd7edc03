/*
 * Turns the main window's activation and OK events into callbacks on two watcher threads. It also
 * runs the viewer without a screen: those callbacks and the channel's end request feed one queue,
 * which is handled on the calling thread. On activation the loop opens a dialog and reports
 * active. On OK it reports left once. On the end request it leaves, then stops the watchers before
 * cleaning up the channel.
 */
#include "regviewer/viewer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "installation/regviewer.h"
#include "regviewer/channel.h"

namespace qv::regviewer {

CWindowRequests::CWindowRequests(ui::WindowHandle window, std::function<void()> onActivate,
                                 std::function<void()> onOk)
    : m_hActivate(objects::Event::Create(ui::ActivationEventName(window), false, false)
                      .value_or(objects::Event())),
      m_hOk(objects::Event::Create(ui::ButtonEventName(window, ui::IDOK), false, false)
                .value_or(objects::Event())),
      m_onActivate(std::move(onActivate)),
      m_onOk(std::move(onOk)) {
    m_activateThread = std::thread([this, e = m_hActivate] { ThrdWatch(e, m_onActivate); });
    m_okThread = std::thread([this, e = m_hOk] { ThrdWatch(e, m_onOk); });
}

CWindowRequests::~CWindowRequests() {
    Stop();
}

void CWindowRequests::Stop() {
    m_bStop.store(true);
    // Each thread waits on its own copy of the event: a signal here wakes it to see the flag.
    // One that was never made has no thread asleep on it.
    (void)m_hActivate.Set();
    (void)m_hOk.Set();
    if (m_activateThread.joinable()) m_activateThread.join();
    if (m_okThread.joinable()) m_okThread.join();
}

void CWindowRequests::ThrdWatch(objects::Event event, const std::function<void()>& call) {
    // The loop ends on any wait result other than signaled.
    while (event.Wait(objects::kInfinite) == objects::WaitResult::Signaled) {
        // The flag is checked after each wake, so the signal that Stop sends never runs the
        // callback.
        if (m_bStop.load()) return;
        if (call) call();
    }
}

int RunHeadless() {
    enum class Request { Activate, Ok, End };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> requests;
    // Called from the watcher threads and the channel's end thread. The lock is released before
    // the notify.
    auto post = [&](Request r) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(r);
        }
        wake.notify_one();
    };

    ui::IUserInterface& ui = ui::Get();
    const ui::WindowHandle window = ui.CreateWindowHandle();
    CViewerChannel channel;
    // If setup fails, a message box is shown and the program returns kCannotStartExitCode.
    if (!channel.Setup(window, [&] { post(Request::End); })) {
        ui.MessageBox(0, kCannotStart, kCaption, ui::MB_OK | ui::MB_ICONSTOP);
        return kCannotStartExitCode;
    }
    CWindowRequests watcher(
        window, [&] { post(Request::Activate); }, [&] { post(Request::Ok); });
    // Announcing after the watchers exist means an activation sent right after the announcement
    // finds an event being watched.
    channel.Announce();
    bool shown = true;  // as the window is once its initialisation ends
    for (;;) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !requests.empty(); });
        const Request r = requests.front();
        requests.pop_front();
        lock.unlock();
        // End leaves the loop, and any requests queued behind it are not handled.
        if (r == Request::End) break;
        if (r == Request::Activate) {
            shown = true;
            ui.OpenDialog(kWindowTitle);
            channel.Report(kStatusActive);
        } else if (shown) {
            shown = false;
            channel.Report(kStatusLeft);
        }
    }
    // The watchers stop first because their callbacks post into this function's queue.
    watcher.Stop();
    channel.Cleanup();
    return 0;
}

}  // namespace qv::regviewer
