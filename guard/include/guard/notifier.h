// The guard's notification bubbles: one at a time, numbered from 12300, and the texts of the
// start-up, I/O and virus notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "guard/snapshot.h"

namespace qv::guard {

constexpr uint32_t kFirstNotificationId = 12300;
constexpr uint32_t kNotificationCritical = 2;

class CGuardNotifier final : public IChangeNotifier {
public:
    explicit CGuardNotifier(const CFileSnapshot& snapshot) : m_snapshot(snapshot) {}

    // Removes the bubble shown before, then shows this one; `about` is the file it tells of.
    void ShowNotification(std::u16string_view title, std::u16string_view html, uint32_t seconds,
                          uint32_t flags, std::u16string_view about = {});
    void RemoveNotification();

    void NotifyProtecting();
    // A second start of the guard, while this one runs.
    void NotifyAlreadyRunning();
    void NotifyVirus(std::u16string_view virusName, std::u16string_view path);

    void NotifyFileCreated(const files::FindData& entry, std::u16string_view folder) override;
    void NotifyFileDeleted(std::u16string_view path) override;
    void NotifySizeChanged(int32_t record, uint32_t newSize, uint64_t newTime) override;
    void NotifyTimeChanged(int32_t record, uint64_t newTime) override;
    // Withdraws the bubble on show when it tells of that file, then tells the gone handler.
    void FileGone(std::u16string_view path) override;
    // Called for every file found gone, on the thread that found it, without the notifier's lock.
    // Set before any thread uses the notifier.
    void SetGoneHandler(std::function<void(std::u16string_view path)> handler) {
        m_onGone = std::move(handler);
    }

private:
    void ShowIo(const std::u16string& html, std::u16string_view about);
    void RemoveShown();  // m_mutex held
    // Whether that bubble was withdrawn already (FileGone); m_aboutLock taken inside.
    bool Withdrawn(uint32_t id);

    const CFileSnapshot& m_snapshot;
    std::mutex m_mutex;
    uint32_t m_dwNextId = kFirstNotificationId;
    std::optional<uint32_t> m_shownId;
    // The bubble on show and the file it tells of, for FileGone. A lock of their own, never held
    // across a call into the user interface: m_mutex is (a bubble is shown on the window thread
    // while the caller waits), so the window thread, which deletes files, must not wait for it.
    std::mutex m_aboutLock;
    uint32_t m_dwAboutId = 0;
    std::u16string m_strShownAbout;  // empty: no file
    std::optional<uint32_t> m_withdrawnId;
    std::function<void(std::u16string_view path)> m_onGone;
};

}  // namespace qv::guard
