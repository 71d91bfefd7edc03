#include "regviewer_starter.h"

#include <chrono>

#include "installation/regviewer.h"
#include "platform/process.h"
#include "platform/time.h"
#include "platform/ui.h"

namespace qv::commander {

namespace rv = qv::regviewer;

namespace {
// A started viewer is looked at this often while its announcement is awaited.
constexpr uint32_t kStartupSliceMs = 50;
constexpr uint32_t kEndPollMs = 25;
}  // namespace

bool CRegViewerStarter::ViewerRunning() {
    return objects::Event::Open(rv::kEndEvent).ok();
}

bool CRegViewerStarter::Connect(objects::Event statusEvent) {
    m_hStatusEvent = std::move(statusEvent);
    m_hMapping = objects::Section::Open(rv::kBlockName).value_or(objects::Section());
    if (m_hMapping.Valid()) {
        if (Result<objects::View> view = m_hMapping.MapView(rv::kBlockSize))
            m_view = std::move(view).value();
    }
    if (!m_view.Valid()) {
        Disconnect();
        return false;
    }
    m_bConnected = true;
    return true;
}

void CRegViewerStarter::Disconnect() {
    m_bConnected = false;
    m_view.Unmap();
    m_hMapping.Close();
    m_hStatusEvent.Close();
}

void CRegViewerStarter::ShowAndWait() {
    const rv::Block block = rv::DecodeBlock(m_view.Data());
    ui::Get().ActivateWindow(block.window);
    // The status that follows is read whether or not it came in time; a reset that fails leaves
    // the event set, which only wakes the next wait early.
    (void)m_hStatusEvent.Wait(m_limits.statusWaitMs);
    (void)m_hStatusEvent.Reset();
}

void CRegViewerStarter::Start(std::u16string_view installPath) {
    // The second round follows a viewer's announcement: it connects, or gives up.
    for (int round = 0; round < 2; ++round) {
        if (m_bConnected && !ViewerRunning()) Disconnect();
        if (m_bConnected) {
            ShowAndWait();
            return;
        }
        bool existed = false;
        objects::Event status = objects::Event::Create(rv::kStatusEvent, true, false, &existed)
                                    .value_or(objects::Event());
        if (existed && ViewerRunning()) {
            if (Connect(std::move(status))) ShowAndWait();
            return;
        }
        status.Close();
        if (round == 1) return;
        objects::Event startup =
            objects::Event::Create(rv::kStartupEvent, false, false).value_or(objects::Event());
        const Result<std::unique_ptr<process::Process>> viewer =
            process::Start(rv::ProgramPath(installPath), rv::kStartSwitch);
        if (!viewer || !startup.Valid()) return;
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.startupWaitMs);
        bool announced = false;
        while (!announced && std::chrono::steady_clock::now() < end) {
            announced = startup.Wait(kStartupSliceMs) == objects::WaitResult::Signaled;
            if (!announced && !(*viewer)->Running()) return;
        }
        if (!announced) return;
    }
}

uint16_t CRegViewerStarter::Query() {
    if (!m_hStatusEvent.Valid()) return rv::kStatusNotConnected;
    if (!ViewerRunning()) {
        Disconnect();
        return rv::kStatusNotConnected;
    }
    (void)m_hStatusEvent.Reset();  // set again by the viewer's next change
    const uint16_t status = rv::StatusOf(m_view.Data());
    if (status == rv::kStatusActive) m_setTopWindow(rv::DecodeBlock(m_view.Data()).window);
    return status;
}

void CRegViewerStarter::Stop() {
    if (!m_bConnected) return;
    {
        const Result<objects::Event> end = objects::Event::Open(rv::kEndEvent);
        if (!end || !end->Set()) return;
    }
    // The viewer removes its control file, then lets go of its end event.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.endWaitMs);
    while (ViewerRunning() && std::chrono::steady_clock::now() < deadline) time::Sleep(kEndPollMs);
}

}  // namespace qv::commander
