// The utility object's end of the registry viewer's channel: starting the viewer or bringing the
// running one to the front, its status, and the request to end.
//
// Every wait is bounded (Limits): the viewer's announcement at most 10 s (less when the started
// program ends first), a status report after activation at most 5 s, the viewer's end after
// StopQVRegViewer at most 3 s. A viewer that has ended is seen through its end event,
// which only the viewer holds: the query then answers 0 and the next start starts a new viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/objects.h"

namespace qv::commander {

struct RegViewerLimits {
    uint32_t startupWaitMs = 10000;
    uint32_t statusWaitMs = 5000;
    uint32_t endWaitMs = 3000;
};

class CRegViewerStarter {
public:
    using Limits = RegViewerLimits;

    // `setTopWindow` stores a window in the shared instance block.
    explicit CRegViewerStarter(std::function<void(uint32_t)> setTopWindow, Limits limits = Limits())
        : m_setTopWindow(std::move(setTopWindow)), m_limits(limits) {}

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
    Limits m_limits;
    bool m_bConnected = false;
    objects::Event m_hStatusEvent;
    objects::Section m_hMapping;
    objects::View m_view;
};

}  // namespace qv::commander
