// The viewer's life apart from its windows: the start-up switch, the texts it shows, the requests
// that reach its main window from other processes, and the run without a screen.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/objects.h"
#include "platform/ui.h"

namespace qv::regviewer {

inline constexpr char16_t kCaption[] = u"QVRegViewer";
inline constexpr char16_t kWindowTitle[] = u"QV-RegViewer";
inline constexpr char16_t kInvalidStartUp[] = u"Invalid start up !";
inline constexpr char16_t kCannotStart[] = u"Could'nt start QVRegViewer !";
inline constexpr char16_t kTypeFirst[] = u"Type in a string first !";
constexpr int kCannotStartExitCode = -1;
constexpr int kInvalidStartUpExitCode = 1;

// Watches the activation event and the OK button's event of the main window (ui::
// ActivationEventName, ui::ButtonEventName) and calls back, on a thread of its own, for each.
class CWindowRequests {
public:
    CWindowRequests(ui::WindowHandle window, std::function<void()> onActivate,
                    std::function<void()> onOk);
    ~CWindowRequests();
    CWindowRequests(const CWindowRequests&) = delete;
    CWindowRequests& operator=(const CWindowRequests&) = delete;
    void Stop();

private:
    void ThrdWatch(objects::Event event, const std::function<void()>& call);

    objects::Event m_hActivate;
    objects::Event m_hOk;
    std::function<void()> m_onActivate;
    std::function<void()> m_onOk;
    std::atomic<bool> m_bStop{false};
    std::thread m_activateThread;
    std::thread m_okThread;
};

// Runs the viewer without windows: the channel, activations reported as status 1 (each writes a
// "dialog" line named "QV-RegViewer" to the journal), OK pressed through the button's event
// reported as status 2, until "QVRV_END". Returns the exit code.
int RunHeadless();

}  // namespace qv::regviewer
