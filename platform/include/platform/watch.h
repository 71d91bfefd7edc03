// The kernel's change notifications for every folder of the device, and of each inserted storage
// card, given as device folders: a reader learns which folders to look at again instead of
// walking them all. Where notifications cannot serve (the watch limit, a file system that gives
// none, the setting below off) the watcher says so once and the reader goes back to looking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace qv::watch {

// "FileNotifications" (32-bit number) under HKEY_LOCAL_MACHINE\System\Platform: 0 turns the
// notifications off, so that watchers are never started; absent or any other value leaves them on.
inline constexpr char16_t kSettingKey[] = u"System\\Platform";
inline constexpr char16_t kSettingName[] = u"FileNotifications";
bool NotificationsEnabled();

// A device folder whose entries changed. `subtree`: the folder itself came, went or moved (a card
// removed or inserted among them), so everything beneath it is to be looked at again.
struct FolderChange {
    std::u16string folder;
    bool subtree = false;
};

enum class WaitResult {
    Changes,     // `changes` holds what changed
    TimedOut,    // nothing happened in the time given
    Woken,       // Wake() was called
    Everything,  // events were lost or the cards changed: look at the whole device again
    Failed,      // notifications no longer serve (FailureText() says why); watch no more
};

struct WatchOptions {
    // Placing more watches than this fails as the kernel's limit does (tests).
    size_t maxWatches = SIZE_MAX;
};

class CFolderWatcher {
public:
    // Watches in place when it returns; the status explains why not (the kernel's watch limit,
    // a file system without notifications).
    [[nodiscard]] static Result<std::unique_ptr<CFolderWatcher>> Start(WatchOptions options = {});
    ~CFolderWatcher();
    CFolderWatcher(const CFolderWatcher&) = delete;
    CFolderWatcher& operator=(const CFolderWatcher&) = delete;

    // Waits up to `milliseconds` for the first change, then takes every change already queued.
    // Called by one thread.
    WaitResult Wait(uint32_t milliseconds, std::vector<FolderChange>& changes);
    // Places every watch afresh, for folders that could not be watched before (a card's folder
    // that came back where its parent could not be watched). Changes queued until now are
    // dropped: the caller looks at the whole device next. False when watching failed.
    [[nodiscard]] Status Rewatch();
    // Ends a Wait at once (any thread).
    void Wake();
    size_t WatchCount() const;
    std::string FailureText() const;

private:
    struct Impl;
    explicit CFolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How a user raises the kernel's limit, for the text that reports it.
inline constexpr char kRaiseLimitHint[] =
    "raise it with: sudo sysctl fs.inotify.max_user_watches=524288";

}  // namespace qv::watch
