// The utility object's end of the registry viewer's channel: starting the viewer or bringing the
// running one to the front, its status, and the request to end.
//
// Every wait is bounded: the viewer's announcement at most kStartupWaitMs (less when the started
// program ends first), a status report after activation at most kStatusWaitMs, the viewer's end
// after StopQVRegViewer at most kEndWaitMs. A viewer that has ended is seen through its end event,
// which only the viewer holds: the query then answers 0 and the next start starts a new viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/objects.h"

namespace qv::commander {

class CRegViewerStarter {
public:
    static constexpr uint32_t kStartupWaitMs = 10000;
    static constexpr uint32_t kStatusWaitMs = 5000;
    static constexpr uint32_t kEndWaitMs = 3000;

    // `setTopWindow` stores a window in the shared instance block.
    explicit CRegViewerStarter(std::function<void(uint32_t)> setTopWindow)
        : m_setTopWindow(std::move(setTopWindow)) {}

    void Start(std::u16string_view installPath);
    // 0 while not connected or once the viewer has ended, else the block's status.
    uint16_t Query();
    void Stop();

private:
    static bool ViewerRunning();
    bool Connect(objects::Event statusEvent);
    void Disconnect();
    void ShowAndWait();

    std::function<void(uint32_t)> m_setTopWindow;
    bool m_bConnected = false;
    objects::Event m_hStatusEvent;
    objects::Section m_hMapping;
    objects::View m_view;
};

}  // namespace qv::commander
