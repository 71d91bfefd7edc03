#include "regviewer/channel.h"

#include <cstring>

#include "installation/regviewer.h"
#include "platform/time.h"

namespace qv::regviewer {

namespace {
constexpr int kDeleteAttempts = 3;
constexpr uint32_t kDeletePauseMs = 25;
}  // namespace

std::optional<uint32_t> RunningViewerWindow() {
    if (!objects::Event::Open(kEndEvent).Valid()) return std::nullopt;
    const auto block = objects::Section::Open(kBlockName);
    if (!block.Valid()) return std::nullopt;
    const auto view = block.MapView(kBlockSize);
    if (!view.Valid() || view.Size() < kBlockSize) return std::nullopt;
    return DecodeBlock(view.Data()).window;
}

CViewerChannel::~CViewerChannel() {
    Cleanup();
}

Status CViewerChannel::Setup(uint32_t window, std::function<void()> onEnd) {
    std::lock_guard lock(m_mutex);
    m_dwWindow = window;
    m_file = files::File::Open(kControlFile, files::OpenMode::Write);
    if (!m_file) return Status(files::LastError(), "create the control file");
    const auto initial = EncodeBlock({window, kStatusActive});
    if (!m_file->Write(initial.data(), initial.size()) || !m_file->Flush()) {
        const Status s(files::LastError(), "write the control file");
        m_file.reset();
        files::DeleteFile(kControlFile);
        return s;
    }
    m_hMapping = objects::Section::CreateFileMapping(kControlFile, kBlockName, kBlockSize);
    if (m_hMapping.Valid()) m_view = m_hMapping.MapView(kBlockSize);
    if (!m_view.Valid()) {
        const Status s(files::LastError(), "map the viewer block");
        m_hMapping.Close();
        m_file.reset();
        files::DeleteFile(kControlFile);
        return s;
    }
    // The end event first: a starter that finds the status event takes the viewer as running
    // only while the end event exists.
    m_hEndEvent = objects::Event::Create(kEndEvent, false, false);
    m_hStatusEvent = objects::Event::Create(kStatusEvent, true, false);
    if (!m_hEndEvent.Valid() || !m_hStatusEvent.Valid()) {
        const Status s(files::LastError(), "create the viewer events");
        m_hEndEvent.Close();
        m_hStatusEvent.Close();
        m_view.Unmap();
        m_hMapping.Close();
        m_file.reset();
        files::DeleteFile(kControlFile);
        return s;
    }
    m_onEnd = std::move(onEnd);
    m_hEndWaiter = m_hEndEvent;
    m_endThread = std::thread([this] { ThrdEnd(); });
    return {};
}

void CViewerChannel::Announce() {
    objects::Event startup = objects::Event::Create(kStartupEvent, false, false);
    m_bAnnounced.store(true);
    startup.Set();
}

void CViewerChannel::Report(uint16_t status) {
    std::lock_guard lock(m_mutex);
    if (!m_view.Valid()) return;
    const auto bytes = EncodeBlock({m_dwWindow, status});
    std::memcpy(m_view.Data(), bytes.data(), bytes.size());
    m_hStatusEvent.Set();
}

void CViewerChannel::ThrdEnd() {
    m_hEndWaiter.Wait(objects::kInfinite);
    if (m_bClosing.load()) return;
    if (m_onEnd) m_onEnd();
}

void CViewerChannel::Cleanup() {
    const bool onEndThread =
        m_endThread.joinable() && std::this_thread::get_id() == m_endThread.get_id();
    if (!onEndThread && m_endThread.joinable()) {
        m_bClosing.store(true);
        m_hEndEvent.Set();  // wakes the end thread, which now only returns
        m_endThread.join();
    }
    std::lock_guard lock(m_mutex);
    if (!m_file && !m_view.Valid()) return;
    m_view.Unmap();
    m_hMapping.Close();
    m_file.reset();
    m_hStatusEvent.Close();
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        if (files::DeleteFile(kControlFile)) break;
        time::Sleep(kDeletePauseMs);
    }
    // Last: while the end event exists, starters take the viewer as running.
    if (!onEndThread) m_hEndWaiter.Close();
    m_hEndEvent.Close();
}

}  // namespace qv::regviewer
