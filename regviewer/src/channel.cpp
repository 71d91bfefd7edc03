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
    if (!objects::Event::Open(kEndEvent)) return std::nullopt;
    const auto block = objects::Section::Open(kBlockName);
    if (!block) return std::nullopt;
    const auto view = block->MapView(kBlockSize);
    if (!view || view->Size() < kBlockSize) return std::nullopt;
    return DecodeBlock(view->Data()).window;
}

CViewerChannel::~CViewerChannel() {
    Cleanup();
}

Status CViewerChannel::Setup(uint32_t window, std::function<void()> onEnd) {
    std::lock_guard lock(m_mutex);
    m_dwWindow = window;
    // Each failure below removes the control file again; one that stays is written over by the
    // next setup.
    Result<files::File> opened = files::File::Open(kControlFile, files::OpenMode::Write);
    if (!opened) return Status(opened.status().code(), "create the control file");
    m_file = std::move(opened).value();
    const auto initial = EncodeBlock({window, kStatusActive});
    Status written = m_file->Write(initial.data(), initial.size());
    if (written) written = m_file->Flush();
    if (!written) {
        const Status s(written.code(), "write the control file");
        m_file.reset();
        (void)files::DeleteFile(kControlFile);
        return s;
    }
    Result<objects::Section> mapping =
        objects::Section::CreateFileMapping(kControlFile, kBlockName, kBlockSize);
    Result<objects::View> view =
        mapping ? mapping->MapView(kBlockSize) : Result<objects::View>(mapping.status());
    if (!view) {
        const Status s(view.status().code(), "map the viewer block");
        m_file.reset();
        (void)files::DeleteFile(kControlFile);
        return s;
    }
    m_hMapping = std::move(mapping).value();
    m_view = std::move(view).value();
    // The end event first: a starter that finds the status event takes the viewer as running
    // only while the end event exists.
    Result<objects::Event> end = objects::Event::Create(kEndEvent, false, false);
    Result<objects::Event> status = end ? objects::Event::Create(kStatusEvent, true, false)
                                        : Result<objects::Event>(end.status());
    if (!end || !status) {
        const Status s(status.status().code(), "create the viewer events");
        m_view.Unmap();
        m_hMapping.Close();
        m_file.reset();
        (void)files::DeleteFile(kControlFile);
        return s;
    }
    m_hEndEvent = std::move(end).value();
    m_hStatusEvent = std::move(status).value();
    m_onEnd = std::move(onEnd);
    m_hEndWaiter = m_hEndEvent;
    m_endThread = std::thread([this] { ThrdEnd(); });
    return {};
}

void CViewerChannel::Announce() {
    const Result<objects::Event> startup = objects::Event::Create(kStartupEvent, false, false);
    m_bAnnounced.store(true);
    // A starter that misses it gives up waiting and finds the viewer running next time.
    if (startup) (void)startup->Set();
}

void CViewerChannel::Report(uint16_t status) {
    std::lock_guard lock(m_mutex);
    if (!m_view.Valid()) return;
    const auto bytes = EncodeBlock({m_dwWindow, status});
    std::memcpy(m_view.Data(), bytes.data(), bytes.size());
    (void)m_hStatusEvent.Set();  // made with the view above: valid while it is
}

void CViewerChannel::ThrdEnd() {
    // Either result ends the wait; the flag below says whether the end was asked for.
    (void)m_hEndWaiter.Wait(objects::kInfinite);
    if (m_bClosing.load()) return;
    if (m_onEnd) m_onEnd();
}

void CViewerChannel::Cleanup() {
    const bool onEndThread =
        m_endThread.joinable() && std::this_thread::get_id() == m_endThread.get_id();
    if (!onEndThread && m_endThread.joinable()) {
        m_bClosing.store(true);
        (void)m_hEndEvent.Set();  // wakes the end thread, which now only returns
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
