#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/device.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qv::files {

namespace {

// A failure by errno value; the public call puts its name and path before it.
Status Fail(int error) {
    return Status(error != 0 ? error : EIO, std::string());
}
// Success, or the failure errno explains.
Status Check(bool done) {
    return done ? Status() : Fail(errno);
}

// The injected faults of faults.h. Off (-1) unless the environment or a test plans them.
struct FaultPlan {
    std::atomic<int64_t> diskLeft{-1};
    std::atomic<int64_t> killAt{-1};
    std::atomic<int64_t> readLeft{-1};
    std::atomic<int64_t> steps{0};
    std::atomic<int64_t> readOpens{0};
    std::atomic<int64_t> filesRead{0};

    FaultPlan() {
        const auto planned = [](const char* name) -> int64_t {
            const char* v = std::getenv(name);
            return v && *v ? std::strtoll(v, nullptr, 10) : -1;
        };
        diskLeft = planned(faults::kDiskFullAfterVariable);
        killAt = planned(faults::kKillAtStepVariable);
        readLeft = planned(faults::kReadErrorAfterVariable);
    }
};

FaultPlan& Faults() {
    static FaultPlan plan;
    return plan;
}

// One change of the device's files. True when the plan says this one is the process's last:
// a write then writes half before it dies.
bool LastStep() {
    FaultPlan& f = Faults();
    const int64_t step = ++f.steps;
    return f.killAt.load(std::memory_order_relaxed) == step;
}
void Step() {
    if (LastStep()) std::raise(SIGKILL);
}

// write(2) within the planned free space. Only bytes that grow the file take space, as on a disk:
// rewriting what a file holds never fails for want of room. What fits is written, then ENOSPC.
ssize_t WriteWithin(int fd, const char* p, size_t n) {
    FaultPlan& f = Faults();
    const int64_t left = f.diskLeft.load(std::memory_order_relaxed);
    if (left < 0) return ::write(fd, p, n);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    const int64_t at = (::fcntl(fd, F_GETFL) & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    const int64_t inside = std::max<int64_t>(0, st.st_size - at);
    const uint64_t allowed = static_cast<uint64_t>(inside + left);
    if (allowed == 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t r = ::write(fd, p, std::min<uint64_t>(n, allowed));
    if (r > inside) f.diskLeft.fetch_sub(r - inside);
    return r;
}

// The whole of n bytes, or an error. A planned kill lands after the first half's whole 512-byte
// sectors: a crash tears a write between sectors, never inside one.
Status WriteFully(int fd, const char* p, size_t n) {
    constexpr size_t kSector = 512;
    size_t done = 0;
    size_t stopAt = n;
    const bool last = LastStep();
    if (last) stopAt = n / 2 / kSector * kSector;
    while (done < stopAt) {
        const ssize_t r = WriteWithin(fd, p + done, stopAt - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        done += static_cast<size_t>(r);
    }
    if (last) std::raise(SIGKILL);
    return Status();
}

// read(2) within the planned readable bytes; past them EIO, but the end of a file is still its
// end.
ssize_t ReadWithin(int fd, char* p, size_t n) {
    FaultPlan& f = Faults();
    const int64_t left = f.readLeft.load(std::memory_order_relaxed);
    if (left < 0) return ::read(fd, p, n);
    if (left == 0) {
        char probe;
        const ssize_t more = ::pread(fd, &probe, 1, ::lseek(fd, 0, SEEK_CUR));
        if (more <= 0) return more;
        errno = EIO;
        return -1;
    }
    const ssize_t r = ::read(fd, p, std::min<uint64_t>(n, static_cast<uint64_t>(left)));
    if (r > 0) f.readLeft.fetch_sub(r);
    return r;
}

// An owned descriptor.
class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : fd_(fd) {}
    CFd(CFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    CFd& operator=(CFd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd() { Reset(); }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(std::string_view path) {
    std::deque<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The device path's components as host names (lossless), from the root.
std::deque<std::string> DeviceComponents(std::u16string_view devicePath) {
    std::vector<std::string> names = device::HostNames(devicePath);
    return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

// What an absolute link target means beneath `root` (the device's fs/ or a card's host folder): the
// rest beneath it, or nothing when it points elsewhere on the host.
std::optional<std::string> BeneathRoot(const std::string& target, const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path roots[] = {fs::absolute(root, ec).lexically_normal(),
                              fs::weakly_canonical(root, ec)};
    const fs::path t = fs::path(target).lexically_normal();
    for (const fs::path& r : roots) {
        if (r.empty()) continue;
        const fs::path rel = t.lexically_relative(r);
        if (rel.empty() || *rel.begin() == "..") continue;
        return rel == "." ? std::string() : rel.string();
    }
    return std::nullopt;
}

// What the registry file looks like on the host: while it is unchanged, so is the card table, so
// a lookup costs two stats instead of a query.
std::string RegistryStamp(const std::filesystem::path& root) {
    std::string stamp;
    for (const char* name : {"registry.db", "registry.db-wal"}) {
        struct stat st {};
        if (::stat((root / name).c_str(), &st) != 0) {
            stamp += "-;";
            continue;
        }
        stamp += std::to_string(st.st_ino) + ',' + std::to_string(st.st_size) + ',' +
                 std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
    }
    return stamp;
}

std::vector<StorageCard> ReadCards() {
    std::vector<StorageCard> cards;
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::LocalMachine), kStorageCardsKey, key)
             .ok())
        return cards;
    for (uint32_t i = 0;; ++i) {
        std::u16string name;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (!registry::EnumValue(key, i, name, &type, &data).ok()) break;
        if (type != registry::REG_SZ || !IsCardName(name)) continue;
        std::string host = text::Utf16ToUtf8(registry::StringFromData(data.data(), data.size()));
        if (host.empty() || host[0] != '/') continue;  // only absolute host folders
        cards.push_back({std::move(name), std::move(host)});
    }
    return cards;
}

// Calls `use` with the cards the registry holds now, read again only when the registry file
// changed. No registry yet means no cards; asking would create one.
template <class Use>
auto WithCards(Use use) {
    struct Table {
        std::filesystem::path root;
        std::string stamp;
        std::vector<StorageCard> cards;
    };
    static std::mutex mutex;
    static Table table;
    static const std::vector<StorageCard> none;
    const std::filesystem::path root = device::Root();
    std::string stamp = RegistryStamp(root);
    if (stamp.starts_with("-;")) return use(none);
    std::lock_guard lock(mutex);
    if (root != table.root || stamp != table.stamp) {
        // The stamp from before the read: a change during it is read again next time.
        table.cards = ReadCards();
        table.stamp = std::move(stamp);
        table.root = root;
    }
    return use(table.cards);
}

// The card whose folder in the root is the host name `name`, if any.
std::optional<StorageCard> FindCard(const std::string& name) {
    return WithCards([&](const std::vector<StorageCard>& cards) -> std::optional<StorageCard> {
        for (const StorageCard& c : cards)
            if (text::DeviceNameToHost(c.name) == name) return c;
        return std::nullopt;
    });
}

// A device path resolved beneath the device root: each component is looked up in the folder
// before it and never followed by the kernel; a link's target is read and resolved by the same
// rules, so a lookup never leaves the root (EXDEV when it would). `parent` is the folder that holds
// `leaf`; an empty leaf means the folder itself. A missing last component is not an error, so
// callers may create it.
struct Beneath {
    CFd parent;
    std::string leaf;
};

// Set once the kernel turns out to have no openat2: every look-up then walks.
std::atomic<bool> g_noOpenat2{false};

// The same resolution in one call where the kernel can do it (openat2 with RESOLVE_BENEATH): the
// folder holding the last component, looked up beneath the root with links followed only while
// they stay beneath it. False whenever the walk might answer otherwise (a dot component, a last
// component that is a link to follow, an absolute link on the way, any failure): the walk then
// decides, and reports the error. A file test opens thousands of paths; this spares each one a
// look-up, an open and a close per folder.
bool ResolveInOneCall(int root, const std::deque<std::string>& components, bool followLast,
                      Beneath& out) {
    if (components.empty() || g_noOpenat2.load(std::memory_order_relaxed)) return false;
    std::string folder;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string& name = components[i];
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return false;
        if (i + 1 < components.size()) folder += (folder.empty() ? "" : "/") + name;
    }
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    CFd parent(static_cast<int>(
        ::syscall(SYS_openat2, root, folder.empty() ? "." : folder.c_str(), &how, sizeof how)));
    if (parent.Get() < 0) {
        if (errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
        return false;
    }
    if (followLast) {
        struct stat st {};
        if (::fstatat(parent.Get(), components.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                ? errno != ENOENT
                : S_ISLNK(st.st_mode))
            return false;
    }
    out.parent = std::move(parent);
    out.leaf = components.back();
    return true;
}

// An existing file opened in one call where the kernel can resolve its whole path beneath the
// root, links in it followed only while they stay beneath: a file test opens thousands of files,
// and this spares each one the look-up of its folder and the look at its last component. -1
// whenever the walk might answer otherwise or the call fails: the walk then decides and reports.
int OpenInOneCall(int root, const std::deque<std::string>& components, int flags) {
    if (components.empty() || (flags & O_CREAT) != 0 || g_noOpenat2.load(std::memory_order_relaxed))
        return -1;
    std::string path;
    for (const std::string& name : components) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return -1;
        if (!path.empty()) path.push_back('/');
        path += name;
    }
    struct open_how how {};
    how.flags = static_cast<uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
    return fd;
}

// `openFlags` (when not -1): the caller only wants the file opened so, which may then be done in
// one call; `opened` receives it, else -1 and the resolution is in `out`.
Status Resolve(std::u16string_view devicePath, bool followLast, Beneath& out, int openFlags = -1,
               int* opened = nullptr) {
    std::deque<std::string> todo = DeviceComponents(devicePath);
    // A card is a root of its own: nothing above its host folder is reached from inside it.
    std::string root = device::FsRoot().string();
    bool card = false;
    if (!todo.empty()) {
        if (std::optional<StorageCard> c = FindCard(todo.front())) {
            root = std::move(c->hostFolder);
            todo.pop_front();
            card = true;
        }
    }
    std::vector<CFd> folders;
    folders.emplace_back(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A card whose folder is gone is a removed card: nothing beneath it exists.
    if (folders.back().Get() < 0) return Fail(card && errno == ENOTDIR ? ENOENT : errno);
    if (opened != nullptr) {
        *opened = followLast ? OpenInOneCall(folders.back().Get(), todo, openFlags) : -1;
        if (*opened >= 0) return Status();
    }
    if (ResolveInOneCall(folders.back().Get(), todo, followLast, out)) return Status();
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (folders.size() == 1) return Fail(EXDEV);
            folders.pop_back();
            continue;
        }
        const bool last = todo.empty();
        const int dir = folders.back().Get();
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!(last && errno == ENOENT)) return Fail(errno);
        } else if (S_ISLNK(st.st_mode) && (followLast || !last)) {
            if (++links > kMaxLinks) return Fail(ELOOP);
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
            if (n < 0) return Fail(errno);
            if (static_cast<size_t>(n) >= target.size()) return Fail(ENAMETOOLONG);
            target.resize(static_cast<size_t>(n));
            if (!target.empty() && target[0] == '/') {
                const std::optional<std::string> rest = BeneathRoot(target, root);
                if (!rest) return Fail(EXDEV);
                folders.resize(1);
                target = *rest;
            }
            std::deque<std::string> more = Components(target);
            todo.insert(todo.begin(), more.begin(), more.end());
            continue;
        }
        if (last) {
            out.parent = std::move(folders.back());
            out.leaf = std::move(name);
            return Status();
        }
        if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
        // O_NOFOLLOW: a link swapped in since the look is refused, not followed.
        CFd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0) return Fail(errno);
        folders.push_back(std::move(next));
    }
    out.parent = std::move(folders.back());
    out.leaf.clear();
    return Status();
}

// Opens what a device path leads to, links inside the device followed, never one leading out.
Result<CFd> OpenBeneath(std::u16string_view devicePath, int flags, mode_t mode = 0) {
    Beneath b;
    int opened = -1;
    if (Status s = Resolve(devicePath, true, b, flags | O_NOFOLLOW | O_CLOEXEC, &opened); !s)
        return s;
    if (opened >= 0) return CFd(opened);
    const char* leaf = b.leaf.empty() ? "." : b.leaf.c_str();
    CFd fd(::openat(b.parent.Get(), leaf, flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0) return Fail(errno);
    return fd;
}

// Every open of a device file for its bytes: beneath the root, and only a regular file. The open
// itself does not wait (a named pipe with no writer), and anything but a regular file is refused
// on the descriptor before a byte is read: a pipe, a socket or a device node never ends a read.
// `status` (when given) receives the look taken at the open.
Result<CFd> OpenRegularFile(std::u16string_view devicePath, int flags,
                            struct stat* status = nullptr) {
    Result<CFd> fd = OpenBeneath(devicePath, flags | O_NONBLOCK | O_NOCTTY, 0644);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) return Fail(errno);
    if (status != nullptr) *status = st;
    if (!S_ISREG(st.st_mode)) return Fail(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    // The status flags the caller asked for, without the open's O_NONBLOCK.
    ::fcntl(fd->Get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A symbolic link is reported as a file (with its target's size and time when that is a regular
// file of the device), so walks never follow it into another tree.
// `folder` is the device folder that holds the entry; an entry without a folder (the result of a
// look at one path) is that path itself.
FindData Describe(const struct stat& entry, std::u16string name, std::u16string_view folder,
                  bool inFolder = true) {
    FindData d;
    d.name = std::move(name);
    struct stat st = entry;
    if (S_ISLNK(st.st_mode)) {
        const std::u16string path = inFolder ? JoinDevice(folder, d.name) : std::u16string(folder);
        const Result<CFd> target = OpenBeneath(path, O_PATH);
        struct stat ts {};
        if (target && ::fstat(target->Get(), &ts) == 0 && S_ISREG(ts.st_mode)) {
            st = ts;
        } else {
            st.st_size = 0;  // nothing to read through it
            st.st_mode = (st.st_mode & ~S_IFMT) | S_IFREG;
        }
    }
    uint32_t attr = 0;
    if (S_ISDIR(st.st_mode)) attr |= kAttrDirectory;
    if ((st.st_mode & S_IWUSR) == 0) attr |= kAttrReadOnly;
    if (!d.name.empty() && d.name[0] == u'.') attr |= kAttrHidden;
    d.attributes = attr ? attr : kAttrNormal;
    d.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    d.fileTime = time::FileTimeFromTimespec(st.st_mtim);
    return d;
}

bool GlobMatch(std::u16string_view mask, std::u16string_view name) {
    size_t m = 0, n = 0, starM = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        // A star is always a wildcard, also where the name holds a '*' of its own.
        if (m < mask.size() && mask[m] == u'*') {
            starM = m++;
            starN = n;
        } else if (m < mask.size() && (mask[m] == u'?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (starM != std::u16string_view::npos) {
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == u'*') ++m;
    return m == mask.size();
}

bool HasWildcards(std::u16string_view s) {
    return s.find_first_of(u"*?") != std::u16string_view::npos;
}

// The root's listing with the cards in it: a card present on the host takes the place of an entry
// of the same name; a removed card hides that entry too, as its paths do.
void AddCards(std::vector<std::pair<std::string, struct stat>>& found) {
    for (const StorageCard& c : StorageCards()) {
        const std::string name = text::DeviceNameToHost(c.name);
        std::erase_if(found, [&](const auto& e) { return e.first == name; });
        struct stat st {};
        if (::stat(c.hostFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            found.emplace_back(name, st);
    }
}

// A move between file systems (a card and the device): a complete, flushed copy under the new
// name, then the source removed. On any failure the copy goes and the source stays as it was.
Status MoveAcross(int sd, const char* sl, int dd, const char* dl) {
    struct stat st {};
    if (::fstatat(sd, sl, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno);
    if (!S_ISREG(st.st_mode)) return Fail(S_ISDIR(st.st_mode) ? EXDEV : EACCES);
    CFd in(::openat(sd, sl, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.Get() < 0) return Fail(errno);
    CFd out(::openat(dd, dl, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Get() < 0) return Fail(errno);
    const auto undo = [&](Status failure) {
        out.Reset();
        ::unlinkat(dd, dl, 0);
        return failure;
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return undo(Fail(errno));
        if (n == 0) break;
        if (Status s = WriteFully(out.Get(), buffer, static_cast<size_t>(n)); !s) return undo(s);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.Get(), st.st_mode & 07777) != 0 || ::futimens(out.Get(), times) != 0 ||
        ::fsync(out.Get()) != 0)
        return undo(Fail(errno));
    CFd folder(::openat(dd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0 || ::fsync(folder.Get()) != 0) return undo(Fail(errno));
    if (::unlinkat(sd, sl, 0) != 0) return undo(Fail(errno));
    return Status();
}

}  // namespace

std::u16string JoinDevice(std::u16string_view folder, std::u16string_view name) {
    std::u16string out(folder);
    if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
    out.append(name);
    return out;
}

bool IsCardName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(std::u16string_view(u"\\/\0", 3)) == std::u16string_view::npos;
}

std::vector<StorageCard> StorageCards() {
    return WithCards([](const std::vector<StorageCard>& cards) { return cards; });
}

bool MatchMask(std::u16string_view mask, std::u16string_view name) {
    if (GlobMatch(mask, name)) return true;
    // A trailing ".*" also matches a name without that dot ("*.*" takes every name).
    if (mask.size() >= 2 && mask.substr(mask.size() - 2) == u".*")
        return GlobMatch(mask.substr(0, mask.size() - 2), name);
    return false;
}

namespace {

// What a failure says it was: the call and the device path ("delete \Temp\a.qvq").
std::string Where(const char* call, std::u16string_view path) {
    return std::string(call) + ' ' + text::Utf16ToUtf8(path);
}

}  // namespace

struct Finder::Impl {
    std::vector<FindData> entries;
    size_t next = 0;
};

Finder::Finder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Finder::Finder(Finder&&) noexcept = default;
Finder& Finder::operator=(Finder&&) noexcept = default;
Finder::~Finder() = default;

Result<Finder> Finder::First(std::u16string_view pattern, FindData& first) {
    Result<std::vector<FindData>> entries = All(pattern);
    if (!entries) return entries.status();
    auto impl = std::make_unique<Impl>();
    impl->entries = std::move(*entries);
    first = impl->entries[0];
    impl->next = 1;
    return Finder(std::move(impl));
}

Result<std::vector<FindData>> Finder::All(std::u16string_view pattern) {
    const std::u16string norm = device::NormalizePath(pattern);
    const size_t slash = norm.rfind(u'\\');
    const std::u16string folder = slash == 0 ? u"\\" : norm.substr(0, slash);
    const std::u16string mask = norm.substr(slash + 1);
    const std::string where = Where("find", norm);
    std::vector<FindData> entries;
    if (mask.empty()) return Fail(ENOENT).Within(where);  // the root itself is not an entry
    if (!HasWildcards(mask)) {
        Result<FindData> d = Stat(norm);
        if (!d) return d.status();
        entries.push_back(std::move(*d));
    } else {
        Result<CFd> fd = OpenBeneath(folder, O_RDONLY | O_DIRECTORY);
        if (!fd) return fd.status().Within(where);
        DIR* dir = ::fdopendir(fd->Get());
        if (!dir) return Fail(errno).Within(where);
        (void)fd->Release();  // the listing owns it now
        std::vector<std::pair<std::string, struct stat>> found;
        int denied = 0;
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // A folder whose names can be read but not looked up (no search permission)
                // cannot be listed, rather than being empty.
                if (errno == EACCES) denied = EACCES;
                continue;
            }
            found.emplace_back(e->d_name, st);
        }
        closedir(dir);
        if (denied != 0) return Fail(denied).Within(where);
        if (folder == u"\\") AddCards(found);
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        entries.reserve(found.size());
        for (const auto& [n, st] : found) {
            std::u16string wide = text::HostNameToDevice(n);
            if (!MatchMask(mask, wide)) continue;
            entries.push_back(Describe(st, std::move(wide), folder));
        }
    }
    if (entries.empty()) return Fail(ENOENT).Within(where);
    return entries;
}

bool Finder::Next(FindData& data) {
    if (impl_->next >= impl_->entries.size()) return false;
    data = impl_->entries[impl_->next++];
    return true;
}

Result<FindData> Stat(std::u16string_view path) {
    const std::u16string norm = device::NormalizePath(path);
    Beneath b;
    if (Status s = Resolve(norm, false, b); !s) return s.Within(Where("stat", norm));
    struct stat st {};
    const int rc = b.leaf.empty()
                       ? ::fstat(b.parent.Get(), &st)
                       : ::fstatat(b.parent.Get(), b.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return Fail(errno).Within(Where("stat", norm));
    // The name as a listing gives it, whatever spelling of it the caller used.
    std::u16string name =
        b.leaf.empty() ? norm.substr(norm.rfind(u'\\') + 1) : text::HostNameToDevice(b.leaf);
    return Describe(st, std::move(name), norm, false);
}

Result<std::string> HostPathBeneath(std::u16string_view path) {
    const Result<CFd> fd = OpenBeneath(path, O_PATH);
    if (!fd) return fd.status().Within(Where("find", path));
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd->Get());
    std::error_code ec;
    const std::filesystem::path host = std::filesystem::read_symlink(link, ec);
    if (ec) return Fail(ec.value()).Within(Where("find", path));
    return host.string();
}

File::File(File&& other) noexcept
    : fd_(other.fd_), readFrom_(other.readFrom_), opened_(std::move(other.opened_)) {
    other.fd_ = -1;
    other.opened_.reset();
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        readFrom_ = other.readFrom_;
        opened_ = std::move(other.opened_);
        other.fd_ = -1;
        other.opened_.reset();
    }
    return *this;
}

File::~File() {
    Close();
}

Result<File> File::Open(std::u16string_view path, OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read:
            flags |= O_RDONLY;
            break;
        case OpenMode::Write:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case OpenMode::Append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
        case OpenMode::ReadWrite:
            flags |= O_RDWR;
            break;
        case OpenMode::ReadWriteCreate:
            flags |= O_RDWR | O_CREAT;
            break;
    }
    if (mode != OpenMode::Read) Step();
    if (mode == OpenMode::Read) Faults().readOpens.fetch_add(1, std::memory_order_relaxed);
    struct stat st {};
    Result<CFd> fd = OpenRegularFile(path, flags, &st);
    if (!fd) return fd.status().Within(Where("open", path));
    File file(fd->Release());
    if (mode == OpenMode::Read) file.opened_ = IdentityOf(st);
    return file;
}

int File::Release() {
    opened_.reset();
    return std::exchange(fd_, -1);
}

Result<size_t> File::Read(void* buffer, size_t n) {
    if (!readFrom_) {
        readFrom_ = true;
        Faults().filesRead.fetch_add(1, std::memory_order_relaxed);
    }
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < n) {
        const ssize_t r = ReadWithin(fd_, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail(errno).Within("read");
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

Status File::Write(const void* buffer, size_t n) {
    return WriteFully(fd_, static_cast<const char*>(buffer), n).Within("write");
}

Status File::Seek(int64_t offset) {
    return Check(::lseek(fd_, offset, SEEK_SET) >= 0).Within("seek");
}
Status File::SeekEnd() {
    return Check(::lseek(fd_, 0, SEEK_END) >= 0).Within("seek");
}
Result<int64_t> File::Tell() const {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return Fail(errno).Within("tell");
    return static_cast<int64_t>(at);
}

Result<int64_t> File::Size() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return Fail(errno).Within("size");
    return static_cast<int64_t>(st.st_size);
}

Result<uint64_t> FreeSpace(std::u16string_view folder) {
    const Result<CFd> fd = OpenBeneath(folder, O_PATH | O_DIRECTORY);
    if (!fd) return fd.status().Within(Where("free space", folder));
    struct statvfs st {};
    if (::fstatvfs(fd->Get(), &st) != 0) return Fail(errno).Within(Where("free space", folder));
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

Status File::Flush() {
    Step();
    return Check(::fsync(fd_) == 0).Within("flush");
}

void File::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    opened_.reset();
}

namespace {

Status Delete(std::u16string_view path) {
    Step();
    Beneath b;
    if (Status s = Resolve(path, false, b); !s) return s;
    struct stat st {};
    if (b.leaf.empty() ||
        (::fstatat(b.parent.Get(), b.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode)))
        return Fail(EISDIR);
    return Check(::unlinkat(b.parent.Get(), b.leaf.c_str(), 0) == 0);
}

Status Move(std::u16string_view from, std::u16string_view to) {
    Step();
    Beneath src, dst;
    if (Status s = Resolve(from, false, src); !s) return s;
    if (Status s = Resolve(to, false, dst); !s) return s;
    if (src.leaf.empty() || dst.leaf.empty()) return Fail(EBUSY);  // the root stays
    const int sd = src.parent.Get(), dd = dst.parent.Get();
    const char* sl = src.leaf.c_str();
    const char* dl = dst.leaf.c_str();
    if (::renameat2(sd, sl, dd, dl, RENAME_NOREPLACE) == 0) return Status();
    if (errno == EXDEV) return MoveAcross(sd, sl, dd, dl);
    if (errno != EINVAL && errno != ENOSYS) return Fail(errno);
    // File systems without no-replace renames: a hard link fails on an existing name.
    struct stat st {};
    if (::fstatat(sd, sl, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(sd, sl, dd, dl, 0) != 0) return Fail(errno);
        return Check(::unlinkat(sd, sl, 0) == 0);
    }
    if (::fstatat(dd, dl, &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(EEXIST);
    return Check(::renameat(sd, sl, dd, dl) == 0);
}

Status Replace(std::u16string_view from, std::u16string_view to) {
    Step();
    Beneath src, dst;
    if (Status s = Resolve(from, false, src); !s) return s;
    if (Status s = Resolve(to, false, dst); !s) return s;
    if (src.leaf.empty() || dst.leaf.empty()) return Fail(EBUSY);  // the root stays
    const int sd = src.parent.Get(), dd = dst.parent.Get();
    const char* sl = src.leaf.c_str();
    const char* dl = dst.leaf.c_str();
    struct stat st {};
    if (::fstatat(sd, sl, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno);
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
    if (::fstatat(dd, dl, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return Fail(EISDIR);
    if (::renameat(sd, sl, dd, dl) == 0) return Status();
    if (errno != EXDEV) return Fail(errno);
    // Another file system: a complete copy beside the target takes its place in one rename.
    const std::u16string beside = std::u16string(to) + u".qvmove";
    const std::string besideLeaf = dst.leaf + ".qvmove";
    const auto undo = [&](Status failure) {
        ::unlinkat(dd, besideLeaf.c_str(), 0);
        return failure;
    };
    if (Status s = CopyFile(from, beside, false); !s) return undo(s);
    Result<File> copy = File::Open(beside, OpenMode::Read);
    if (!copy) return undo(copy.status());
    if (Status s = copy->Flush(); !s) return undo(s);
    if (::renameat(dd, besideLeaf.c_str(), dd, dl) != 0) return undo(Fail(errno));
    return Check(::unlinkat(sd, sl, 0) == 0);
}

Status Copy(std::u16string_view from, std::u16string_view to, bool failIfExists) {
    Result<File> src = File::Open(from, OpenMode::Read);
    if (!src) return src.status();
    struct stat st {};
    if (fstat(src->Descriptor(), &st) != 0) return Fail(errno);
    const int flags = O_WRONLY | O_CREAT | (failIfExists ? O_EXCL : O_TRUNC);
    Step();
    Result<CFd> fd = OpenRegularFile(to, flags);
    if (!fd) return fd.status().Within(Where("open", to));
    File out(fd->Release());
    char buffer[65536];
    for (;;) {
        const Result<size_t> n = src->Read(buffer, sizeof buffer);
        if (!n) return n.status();
        if (*n == 0) break;
        if (Status s = out.Write(buffer, *n); !s) return s;
    }
    // The copy keeps the original's modification time, as the platform's copy does.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(out.Descriptor(), times);  // a copy with a fresh time is still a whole copy
    return Status();
}

Status MakeFolder(std::u16string_view path) {
    Step();
    Beneath b;
    if (Status s = Resolve(path, false, b); !s) return s;
    if (b.leaf.empty()) return Fail(EEXIST);
    return Check(::mkdirat(b.parent.Get(), b.leaf.c_str(), 0755) == 0);
}

Status RemoveFolder(std::u16string_view path) {
    Step();
    Beneath b;
    if (Status s = Resolve(path, false, b); !s) return s;
    if (b.leaf.empty()) return Fail(EBUSY);
    return Check(::unlinkat(b.parent.Get(), b.leaf.c_str(), AT_REMOVEDIR) == 0);
}

Status SetTime(std::u16string_view path, uint64_t utcFileTime) {
    Step();
    const timespec t = time::TimespecFromFileTime(utcFileTime);
    const timespec times[2] = {t, t};
    Beneath b;
    if (Status s = Resolve(path, true, b); !s) return s;
    const char* leaf = b.leaf.empty() ? "." : b.leaf.c_str();
    return Check(::utimensat(b.parent.Get(), leaf, times, AT_SYMLINK_NOFOLLOW) == 0);
}

Status ReplaceAll(std::u16string_view path, std::string_view bytes) {
    Beneath target;
    if (Status s = Resolve(path, false, target); !s) return s;
    if (target.leaf.empty()) return Fail(EISDIR);
    const int dir = target.parent.Get();
    // Unique per process, so two writers never share a half-written file.
    const std::string temporary = target.leaf + ".tmp" + std::to_string(::getpid());
    Step();
    const int fd = ::openat(dir, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Fail(errno);
    Status done = WriteFully(fd, bytes.data(), bytes.size());
    if (done && ::fsync(fd) != 0) done = Fail(errno);
    ::close(fd);
    if (done) {
        Step();
        if (::renameat(dir, temporary.c_str(), dir, target.leaf.c_str()) == 0) return Status();
        done = Fail(errno);
    }
    ::unlinkat(dir, temporary.c_str(), 0);
    return done;
}

Status AllowToRun(std::u16string_view path) {
    const Result<CFd> fd = OpenRegularFile(path, O_RDONLY);
    if (!fd) return fd.status();
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) return Fail(errno);
    // Whoever may read it may run it.
    return Check(::fchmod(fd->Get(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) == 0);
}

}  // namespace

Status DeleteFile(std::u16string_view path) {
    return Delete(path).Within(Where("delete", path));
}

Status MoveFile(std::u16string_view from, std::u16string_view to) {
    return Move(from, to).Within(Where("move", from) + " to " + text::Utf16ToUtf8(to));
}

Status ReplaceFile(std::u16string_view from, std::u16string_view to) {
    return Replace(from, to).Within(Where("replace", to) + " with " + text::Utf16ToUtf8(from));
}

Status CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) {
    return Copy(from, to, failIfExists)
        .Within(Where("copy", from) + " to " + text::Utf16ToUtf8(to));
}

Status CreateDirectory(std::u16string_view path) {
    return MakeFolder(path).Within(Where("create folder", path));
}

Status RemoveDirectory(std::u16string_view path) {
    return RemoveFolder(path).Within(Where("remove folder", path));
}

Result<uint64_t> FileSize(std::u16string_view path) {
    Result<FindData> d = Stat(path);
    if (!d) return d.status();
    return d->size;
}

Result<uint64_t> FileTime(std::u16string_view path) {
    Result<FindData> d = Stat(path);
    if (!d) return d.status();
    return d->fileTime;
}

Status SetFileTime(std::u16string_view path, uint64_t utcFileTime) {
    return SetTime(path, utcFileTime).Within(Where("set the time of", path));
}

Result<std::string> ReadAll(std::u16string_view path) {
    Result<File> f = File::Open(path, OpenMode::Read);
    if (!f) return f.status();
    std::string out;
    char buffer[65536];
    for (;;) {
        const Result<size_t> n = f->Read(buffer, sizeof buffer);
        if (!n) return Status(n.status().code(), Where("read", path));
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

Status WriteAll(std::u16string_view path, std::string_view bytes) {
    Result<File> f = File::Open(path, OpenMode::Write);
    if (!f) return f.status();
    const Status written = f->Write(bytes.data(), bytes.size());
    return written ? written : Status(written.code(), Where("write", path));
}

Status ReplaceAllAtomically(std::u16string_view path, std::string_view bytes) {
    return ReplaceAll(path, bytes).Within(Where("replace", path));
}

Status MakeExecutable(std::u16string_view path) {
    return AllowToRun(path).Within(Where("make executable", path));
}

}  // namespace qv::files

namespace qv::faults {

void SetDiskFullAfter(int64_t bytes) {
    files::Faults().diskLeft = bytes;
}
void SetKillAtStep(int64_t step) {
    files::Faults().killAt = step;
}
void SetReadErrorAfter(int64_t bytes) {
    files::Faults().readLeft = bytes;
}
int64_t StepsTaken() {
    return files::Faults().steps.load();
}
void ResetSteps() {
    files::Faults().steps = 0;
}
int64_t ReadOpensTaken() {
    return files::Faults().readOpens.load();
}
int64_t FilesReadTaken() {
    return files::Faults().filesRead.load();
}
void ResetReadOpens() {
    files::Faults().readOpens = 0;
    files::Faults().filesRead = 0;
}

}  // namespace qv::faults
