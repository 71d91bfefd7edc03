#include "platform/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

#include "platform/device.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/scan_cards.h"
#include "platform/text.h"

namespace qv::watch {

namespace {

// What makes a folder's listing differ: entries coming, going, growing or re-timed. A folder's
// own time is not looked at by anyone, but its coming and going is (IN_ISDIR).
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                 IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_EXCL_UNLINK | IN_ONLYDIR;

// File systems whose changes made elsewhere (another host, a FUSE server) never reach inotify.
bool GivesNotifications(const std::string& host) {
    struct statfs st {};
    if (::statfs(host.c_str(), &st) != 0) return true;  // missing: a removed card, looked at later
    switch (static_cast<unsigned long>(st.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE
        case V9FS_MAGIC:
        case CEPH_SUPER_MAGIC:
        case AFS_SUPER_MAGIC:
        case CODA_SUPER_MAGIC:
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
            return false;
        default:
            return true;
    }
}

bool Beneath(std::u16string_view path, std::u16string_view folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                              (folder == u"\\" || path[folder.size()] == u'\\'));
}

bool IsFolder(int dir, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::string Basename(const std::string& host) {
    std::string h = host;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h.substr(h.rfind('/') + 1);
}

std::string Parent(const std::string& host) {
    std::string h = host;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    const size_t slash = h.rfind('/');
    return slash == 0 ? "/" : h.substr(0, slash);
}

// How long after a write to the registry its cards are read again.
constexpr int64_t kRecheckMs = 100;

bool SameCards(const std::vector<files::StorageCard>& a, const std::vector<files::StorageCard>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].hostFolder != b[i].hostFolder) return false;
    return true;
}

}  // namespace

bool NotificationsEnabled() {
    const std::optional<uint32_t> v =
        registry::GetDword(registry::Hive::LocalMachine, kSettingKey, kSettingName);
    return !(v && *v == 0);
}

struct CFolderWatcher::Impl {
    // One kernel watch may serve several roles: the same folder seen as a device folder and as a
    // card's, the parent of a card's host folder, the device folder holding the registry.
    struct Watch {
        std::string host;
        std::vector<std::u16string> folders;
        std::vector<std::pair<std::string, std::u16string>> cards;  // host name -> card name
        bool registry = false;
    };

    WatchOptions options;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::map<int, Watch> watches;
    std::vector<files::StorageCard> cards;
    Status failure;  // the first failure; watching has stopped once it is set
    bool recheckCards = false;

    ~Impl() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    bool IsCard(std::u16string_view name) const {
        for (const auto& c : cards)
            if (c.name == name) return true;
        return false;
    }

    Status Add(const std::string& host, bool follow, Watch** out) {
        const auto limit = [&](int code) {
            return Status(
                code, "watch " + host + ": the limit of watches is reached, " + kRaiseLimitHint);
        };
        if (watches.size() >= options.maxWatches) return limit(ENOSPC);
        const int wd = ::inotify_add_watch(inotifyFd, host.c_str(),
                                           kFolderMask | (follow ? 0 : IN_DONT_FOLLOW));
        if (wd < 0) {
            const int error = errno;
            if (error == ENOSPC || error == ENOMEM) return limit(error);
            *out = nullptr;  // gone meanwhile or unreadable: nothing to list there either
            return Status();
        }
        Watch& w = watches[wd];
        if (w.host.empty()) w.host = host;
        *out = &w;
        return Status();
    }

    // The folder and every real folder beneath it (links are files to the walk, never entered).
    Status AddTree(const std::string& host, const std::u16string& folder, bool follow) {
        if (!GivesNotifications(host))
            return Status(EOPNOTSUPP, host + ": its file system gives no change notifications");
        Watch* w = nullptr;
        if (Status s = Add(host, follow, &w); !s) return s;
        if (!w) return Status();
        if (std::find(w->folders.begin(), w->folders.end(), folder) == w->folders.end())
            w->folders.push_back(folder);
        const int fd =
            ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        if (fd < 0) return Status();
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return Status();
        }
        std::vector<std::string> subfolders;
        while (const dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (IsFolder(::dirfd(dir), e)) subfolders.emplace_back(e->d_name);
        }
        ::closedir(dir);
        for (const std::string& name : subfolders) {
            const std::u16string device = text::HostNameToDevice(name);
            // A card hides the root's entry of the same name.
            if (folder == u"\\" && IsCard(device)) continue;
            if (Status s = AddTree(host + "/" + name, files::JoinDevice(folder, device), false); !s)
                return s;
        }
        return Status();
    }

    void RemoveTree(std::u16string_view folder) {
        for (auto it = watches.begin(); it != watches.end();) {
            std::erase_if(it->second.folders,
                          [&](const std::u16string& f) { return Beneath(f, folder); });
            if (it->second.folders.empty() && it->second.cards.empty() && !it->second.registry) {
                ::inotify_rm_watch(inotifyFd, it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    Status AddCard(const files::StorageCard& card) {
        Watch* parent = nullptr;
        if (Status s = Add(Parent(card.hostFolder), true, &parent); !s) return s;
        if (parent) parent->cards.emplace_back(Basename(card.hostFolder), card.name);
        struct stat st {};
        if (::stat(card.hostFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status();
        return AddTree(card.hostFolder, u"\\" + card.name, true);
    }

    // Every watch placed afresh, from the device's folders and the cards the registry holds now.
    Status Build() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        watches.clear();
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0) return Status::FromErrno("inotify");
        cards = files::StorageCards();
        Watch* root = nullptr;
        if (Status s = Add(device::Root().string(), true, &root); !s) return s;
        if (root) root->registry = true;
        if (Status s = AddTree(device::FsRoot().string(), u"\\", true); !s) return s;
        // A one-shot scan's cards are that scan's: watching a large tree it brings for a minute
        // could spend the kernel's watches that the device needs.
        const std::vector<std::u16string> scanCards = qv::cards::ScanCardNames();
        for (const auto& card : cards)
            if (!qv::cards::IsScanCard(scanCards, card.name))
                if (Status s = AddCard(card); !s) return s;
        return Status();
    }

    // One event: the folders it changes, or whether everything is to be looked at again.
    Status Take(const inotify_event& e, std::vector<FolderChange>& changes, bool& everything) {
        // Lost events, or a file system unmounted beneath a watch (a card taken out).
        if (e.mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) {
            everything = true;
            return Status();
        }
        auto it = watches.find(e.wd);
        if (it == watches.end()) return Status();
        if (e.mask & IN_IGNORED) {
            watches.erase(it);
            return Status();
        }
        const Watch w = it->second;  // the map may change below
        const std::string name = e.len ? std::string(e.name) : std::string();
        if (w.registry && name.starts_with("registry.db")) {
            if (!SameCards(files::StorageCards(), cards)) everything = true;
            // A writer makes its transaction visible only after its last write to the files:
            // the cards are read once more a little later.
            recheckCards = true;
        }
        for (const auto& [hostName, card] : w.cards) {
            if (name != hostName) continue;
            const std::u16string folder = u"\\" + card;
            RemoveTree(folder);
            changes.push_back({folder, true});
            if (e.mask & (IN_CREATE | IN_MOVED_TO))
                for (const auto& c : cards)
                    if (c.name == card)
                        if (Status s = AddTree(c.hostFolder, folder, true); !s) return s;
        }
        for (const std::u16string& folder : w.folders) {
            if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The root of a card went: nothing beneath it is the device's any more. Other
                // folders are taken off by their parent's event.
                if (folder == u"\\") {
                    everything = true;
                } else if (folder.rfind(u'\\') == 0 && IsCard(folder.substr(1))) {
                    RemoveTree(folder);
                    changes.push_back({folder, true});
                }
                continue;
            }
            if (name.empty()) continue;
            const std::u16string device = text::HostNameToDevice(name);
            if (!(e.mask & IN_ISDIR)) {
                changes.push_back({folder, false});
                continue;
            }
            if (folder == u"\\" && IsCard(device)) continue;
            const std::u16string child = files::JoinDevice(folder, device);
            if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
                RemoveTree(child);
                changes.push_back({child, true});
            } else if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
                RemoveTree(child);
                if (Status s = AddTree(w.host + "/" + name, child, false); !s) return s;
                changes.push_back({child, true});
            }
        }
        return Status();
    }
};

CFolderWatcher::CFolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CFolderWatcher::~CFolderWatcher() = default;

Result<std::unique_ptr<CFolderWatcher>> CFolderWatcher::Start(WatchOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wakeFd < 0) return Status::FromErrno("eventfd");
    if (Status s = impl->Build(); !s) return s;
    return std::unique_ptr<CFolderWatcher>(new CFolderWatcher(std::move(impl)));
}

WaitResult CFolderWatcher::Wait(uint32_t milliseconds, std::vector<FolderChange>& changes) {
    Impl& m = *impl_;
    if (!m.failure.ok()) return WaitResult::Failed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fds[2] = {{m.inotifyFd, POLLIN, 0}, {m.wakeFd, POLLIN, 0}};
        int64_t timeout = std::max<int64_t>(0, left.count());
        if (m.recheckCards) timeout = std::min(timeout, kRecheckMs);
        const int n = ::poll(fds, 2, static_cast<int>(timeout));
        if (n == 0 && m.recheckCards) {
            m.recheckCards = false;
            if (!SameCards(files::StorageCards(), m.cards)) {
                changes.clear();
                if (Status s = m.Build(); !s) {
                    m.failure = s;
                    return WaitResult::Failed;
                }
                return WaitResult::Everything;
            }
        }
        if (n < 0 && errno != EINTR) {
            m.failure = Status::FromErrno("poll");
            return WaitResult::Failed;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(m.wakeFd, &count, sizeof count);
            return WaitResult::Woken;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            bool everything = false;
            alignas(inotify_event) char buffer[64 * 1024];
            for (;;) {
                const ssize_t got = ::read(m.inotifyFd, buffer, sizeof buffer);
                if (got <= 0) break;
                for (ssize_t at = 0; at < got;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (Status s = m.Take(*e, changes, everything); !s) {
                        m.failure = s;
                        return WaitResult::Failed;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            if (everything) {
                // Whatever the lost events would have said, the watches are placed again.
                changes.clear();
                if (Status s = m.Build(); !s) {
                    m.failure = s;
                    return WaitResult::Failed;
                }
                return WaitResult::Everything;
            }
            if (!changes.empty()) return WaitResult::Changes;
        }
        if (Clock::now() >= deadline) return WaitResult::TimedOut;
    }
}

Status CFolderWatcher::Rewatch() {
    Impl& m = *impl_;
    if (!m.failure.ok()) return m.failure;
    if (Status s = m.Build(); !s) {
        m.failure = s;
        return s;
    }
    return {};
}

void CFolderWatcher::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(impl_->wakeFd, &one, sizeof one);
}

size_t CFolderWatcher::WatchCount() const {
    return impl_->watches.size();
}

std::string CFolderWatcher::FailureText() const {
    return impl_->failure.ok() ? std::string() : impl_->failure.ToString();
}

}  // namespace qv::watch
