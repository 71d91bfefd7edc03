// Each named object is a file "<name>.obj" in the device's objects/ folder: a header, and for a
// block its bytes. Every handle opens the file anew and holds a shared flock on it, which the
// kernel drops when the handle is closed or its process dies. Under the namespace lock (an
// exclusive flock on objects/.lock) a file that nobody holds is garbage: the last release, or
// the next look at the name after a crash, removes it. So existence is "somebody holds it".
//
// An event is one 32-bit word in the header page, shared by every process that maps it, and waits
// sleep on it with a futex. No lock guards it, so a process killed in the middle of a call leaves
// nothing locked.
#include "platform/objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qv::objects {

namespace fs = std::filesystem;

namespace {

// Header of an object file, little-endian.
constexpr uint8_t kMagic[4] = {'Q', 'V', 'O', 'B'};
constexpr uint32_t kVersion = 1;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffKind = 8;
constexpr size_t kOffFlags = 12;  // bit 0: manual reset
constexpr size_t kOffSize = 16;
constexpr size_t kOffNameLen = 24;
constexpr size_t kOffPathLen = 28;
constexpr size_t kOffHostLen = 32;
constexpr size_t kOffFileDev = 40;
constexpr size_t kOffFileIno = 48;
// The event's state word: host order, only ever touched atomically.
constexpr size_t kOffState = 64;
constexpr size_t kOffName = 128;
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kOffPath = kOffName + kMaxNameBytes;
constexpr size_t kMaxPathBytes = 2048;
constexpr size_t kOffHost = kOffPath + kMaxPathBytes;
constexpr size_t kMaxHostBytes = 4096;
constexpr size_t kHeaderBytes = kOffHost + kMaxHostBytes;  // 7296

constexpr uint32_t kKindEvent = 1;
constexpr uint32_t kKindBlock = 2;
constexpr uint32_t kKindFileMapping = 3;

// The longest file name most host file systems take, less the suffix.
constexpr size_t kMaxEncodedName = 250;

// State word: bit 0 is the signalled state; the bits above count, for an automatic-reset event,
// releases handed to waiters that the kernel woke and that have not taken them yet, and for a
// manual-reset event, how many times it was set, so that a waiter released by a set stays
// released even when a reset follows at once.
constexpr uint32_t kSignaled = 1;
constexpr uint32_t kUnit = 2;

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Where a block's bytes begin: the first page boundary after the header.
uint64_t PayloadOffset() {
    const size_t page = PageSize();
    return (kHeaderBytes + page - 1) / page * page;
}

// A failure by errno value; the public call says which object it was.
Status Fail(int error) {
    return Status(error != 0 ? error : EIO, std::string());
}

template <typename F>
int NoIntr(F call) {
    int rc;
    do rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

bool IsPlain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '-';
}

// Letters, digits, '_', '@' and '-' stand for themselves; every other byte is %XX. The encoded
// name never holds a dot, so the suffixes below cannot clash with a name. A name too long for a
// host file name keeps a prefix and a hash of the whole; the header holds the name itself.
std::string EncodeName(const std::string& utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        if (IsPlain(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (out.size() <= kMaxEncodedName) return out;
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : utf8) hash = (hash ^ c) * 1099511628211ULL;
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    return out.substr(0, kMaxEncodedName - 17) + tail;
}

struct Paths {
    fs::path dir;
    std::string base;
    fs::path Object() const { return dir / (base + ".obj"); }
    fs::path File() const { return dir / (base + ".file"); }
};

fs::path ObjectsDir() {
    const fs::path dir = device::Root() / "objects";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// Serialises every look at and change of a device's namespace, between processes and between
// threads (each holder opens its own descriptor). The kernel drops it if the holder dies.
class NamespaceLock {
public:
    explicit NamespaceLock(const fs::path& dir) {
        fd_ = NoIntr(
            [&] { return ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
        if (fd_ >= 0 && NoIntr([&] { return ::flock(fd_, LOCK_EX); }) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NamespaceLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

void RemoveFiles(const Paths& paths) {
    // The link first: an object file left alone is found unheld and removed later, with its link.
    ::unlink(paths.File().c_str());
    ::unlink(paths.Object().c_str());
}

// Under the namespace lock: a descriptor holding the object file shared, or -1 when there is no
// live object (a file nobody holds is removed on the way).
int OpenLive(const Paths& paths) {
    const int fd = NoIntr([&] { return ::open(paths.Object().c_str(), O_RDWR | O_CLOEXEC); });
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::close(fd);
        RemoveFiles(paths);
        errno = ENOENT;
        return -1;
    }
    if (NoIntr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int FutexWake(uint32_t* word, int flags, int count) {
    const long n = ::syscall(SYS_futex, word, FUTEX_WAKE | flags, count, nullptr, nullptr, 0);
    return n < 0 ? 0 : static_cast<int>(n);
}

// Sleeps while *word == expected, until woken or the monotonic deadline (nullptr: none).
void FutexWait(uint32_t* word, int flags, uint32_t expected, const timespec* deadline) {
    ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET | flags, expected, deadline, nullptr,
              FUTEX_BITSET_MATCH_ANY);
}

timespec DeadlineAfter(uint32_t ms) {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000;
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

bool Passed(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

Kind KindOf(uint32_t code) {
    return code == kKindEvent ? Kind::Event : code == kKindBlock ? Kind::Block : Kind::FileMapping;
}

uint32_t CodeOf(Kind kind) {
    return kind == Kind::Event ? kKindEvent : kind == Kind::Block ? kKindBlock : kKindFileMapping;
}

struct Header {
    Kind kind = Kind::Event;
    bool manual = false;
    uint64_t size = 0;
    std::string name;
    std::string devicePath;
    std::string hostPath;
    uint64_t fileDev = 0;
    uint64_t fileIno = 0;
    uint32_t state = 0;
};

std::optional<Header> ReadHeader(int fd) {
    std::array<uint8_t, kHeaderBytes> b{};
    if (::pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) return std::nullopt;
    if (std::memcmp(b.data(), kMagic, 4) != 0 || bytes::GetU32(&b[kOffVersion]) != kVersion)
        return std::nullopt;
    const uint32_t code = bytes::GetU32(&b[kOffKind]);
    const uint32_t nameLen = bytes::GetU32(&b[kOffNameLen]);
    const uint32_t pathLen = bytes::GetU32(&b[kOffPathLen]);
    const uint32_t hostLen = bytes::GetU32(&b[kOffHostLen]);
    if (code < kKindEvent || code > kKindFileMapping || nameLen > kMaxNameBytes ||
        pathLen > kMaxPathBytes || hostLen > kMaxHostBytes)
        return std::nullopt;
    Header h;
    h.kind = KindOf(code);
    h.manual = (bytes::GetU32(&b[kOffFlags]) & 1) != 0;
    h.size = bytes::GetU64(&b[kOffSize]);
    h.name.assign(reinterpret_cast<const char*>(&b[kOffName]), nameLen);
    h.devicePath.assign(reinterpret_cast<const char*>(&b[kOffPath]), pathLen);
    h.hostPath.assign(reinterpret_cast<const char*>(&b[kOffHost]), hostLen);
    h.fileDev = bytes::GetU64(&b[kOffFileDev]);
    h.fileIno = bytes::GetU64(&b[kOffFileIno]);
    std::memcpy(&h.state, &b[kOffState], sizeof h.state);
    return h;
}

Status WriteHeader(int fd, const Header& h) {
    if (h.name.size() > kMaxNameBytes || h.devicePath.size() > kMaxPathBytes ||
        h.hostPath.size() > kMaxHostBytes)
        return Fail(ENAMETOOLONG);
    std::array<uint8_t, kHeaderBytes> b{};
    std::memcpy(b.data(), kMagic, 4);
    bytes::PutU32(&b[kOffVersion], kVersion);
    bytes::PutU32(&b[kOffKind], CodeOf(h.kind));
    bytes::PutU32(&b[kOffFlags], h.manual ? 1 : 0);
    bytes::PutU64(&b[kOffSize], h.size);
    bytes::PutU32(&b[kOffNameLen], static_cast<uint32_t>(h.name.size()));
    bytes::PutU32(&b[kOffPathLen], static_cast<uint32_t>(h.devicePath.size()));
    bytes::PutU32(&b[kOffHostLen], static_cast<uint32_t>(h.hostPath.size()));
    bytes::PutU64(&b[kOffFileDev], h.fileDev);
    bytes::PutU64(&b[kOffFileIno], h.fileIno);
    std::memcpy(&b[kOffName], h.name.data(), h.name.size());
    std::memcpy(&b[kOffPath], h.devicePath.data(), h.devicePath.size());
    std::memcpy(&b[kOffHost], h.hostPath.data(), h.hostPath.size());
    if (::pwrite(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) return Fail(errno);
    return Status();
}

}  // namespace

namespace detail {

struct Object {
    Kind kind = Kind::Event;
    bool manual = false;
    uint64_t size = 0;
    std::optional<Paths> paths;  // unnamed objects have none
    int fd = -1;                 // the object file, held shared
    int dataFd = -1;             // a mapping's file
    uint8_t* page = nullptr;     // an event's header page
    uint32_t* word = nullptr;
    int futexFlags = 0;
    std::unique_ptr<uint32_t> localWord;

    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ~Object() {
        if (page) ::munmap(page, PageSize());
        if (dataFd >= 0) ::close(dataFd);
        if (fd < 0) return;
        ::close(fd);
        // Ours may have been the last hold; whoever holds the namespace lock and finds the file
        // unheld removes it, and a new object of the same name is always held.
        NamespaceLock lock(paths->dir);
        if (!lock.Held()) return;
        const int probe =
            NoIntr([&] { return ::open(paths->Object().c_str(), O_RDWR | O_CLOEXEC); });
        if (probe < 0) return;
        if (::flock(probe, LOCK_EX | LOCK_NB) == 0) RemoveFiles(*paths);
        ::close(probe);
    }

    std::atomic_ref<uint32_t> State() const { return std::atomic_ref<uint32_t>(*word); }

    Status MapState() {
        void* p = ::mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return Fail(errno);
        page = static_cast<uint8_t*>(p);
        word = reinterpret_cast<uint32_t*>(page + kOffState);
        return Status();
    }

    // A mapping's file, by the link beside the object, else by its path if it is still the same
    // file.
    Status OpenData(const Header& h) {
        dataFd = NoIntr([&] { return ::open(paths->File().c_str(), O_RDWR | O_CLOEXEC); });
        if (dataFd >= 0) return Status();
        dataFd = NoIntr([&] { return ::open(h.hostPath.c_str(), O_RDWR | O_CLOEXEC); });
        if (dataFd < 0) return Fail(errno);
        struct stat st {};
        if (::fstat(dataFd, &st) != 0 || st.st_dev != h.fileDev || st.st_ino != h.fileIno)
            return Fail(ENOENT);
        return Status();
    }

    // A mapping's file must cover the mapping, or touching a view past its end would fault.
    Status CoverData() const {
        struct stat st {};
        if (::fstat(dataFd, &st) != 0) return Fail(errno);
        if (static_cast<uint64_t>(st.st_size) >= size) return Status();
        if (NoIntr([&] { return ::ftruncate(dataFd, static_cast<off_t>(size)); }) != 0)
            return Fail(errno);
        return Status();
    }
};

}  // namespace detail

namespace {

using detail::Object;
using ObjectPtr = std::shared_ptr<Object>;

// What a create makes when the name is free.
struct Recipe {
    Kind kind = Kind::Event;
    bool manual = false;
    bool initialState = false;
    uint64_t size = 0;
    std::u16string devicePath;  // mappings
};

enum class Want { Event, Section };

bool Matches(Want want, Kind kind) {
    return (want == Want::Event) == (kind == Kind::Event);
}

// Makes a new object file for the recipe; the namespace lock is held and the name is free.
Status Make(Object& o, const std::string& name, const Recipe& r) {
    const Paths& paths = *o.paths;
    o.fd = NoIntr([&] {
        return ::open(paths.Object().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    });
    if (o.fd < 0) return Fail(errno);
    if (NoIntr([&] { return ::flock(o.fd, LOCK_SH | LOCK_NB); }) != 0) return Fail(errno);
    Header h;
    h.kind = r.kind;
    h.manual = r.manual;
    h.size = r.size;
    h.name = name;
    if (r.kind == Kind::FileMapping) {
        h.devicePath = text::Utf16ToUtf8(device::NormalizePath(r.devicePath));
        const fs::path host = device::ToHostPath(r.devicePath);
        h.hostPath = host.string();
        // Beneath the device root and only a regular file, as every device file is opened.
        auto file = files::File::Open(r.devicePath, files::OpenMode::ReadWrite);
        if (!file) return file.status();
        o.dataFd = file->Release();
        struct stat st {};
        if (::fstat(o.dataFd, &st) != 0) return Fail(errno);
        if (!S_ISREG(st.st_mode)) return Fail(EINVAL);
        if (h.size == 0) h.size = static_cast<uint64_t>(st.st_size);
        if (h.size == 0) return Fail(EINVAL);
        h.fileDev = st.st_dev;
        h.fileIno = st.st_ino;
        o.size = h.size;
        if (Status s = o.CoverData(); !s) return s;
        // A second name for the file keeps it for the mapping's life, even if it is deleted or
        // replaced under its own name. Where no link can be made, openers check the file by
        // identity instead.
        ::unlink(paths.File().c_str());
        ::linkat(AT_FDCWD, host.c_str(), AT_FDCWD, paths.File().c_str(), AT_SYMLINK_FOLLOW);
    }
    const uint64_t length = PayloadOffset() + (r.kind == Kind::Block ? r.size : 0);
    if (NoIntr([&] { return ::ftruncate(o.fd, static_cast<off_t>(length)); }) != 0)
        return Fail(errno);
    if (Status s = WriteHeader(o.fd, h); !s) return s;
    o.kind = h.kind;
    o.manual = h.manual;
    o.size = h.size;
    if (r.kind == Kind::Event) {
        if (Status s = o.MapState(); !s) return s;
        o.State().store(r.initialState ? kSignaled : 0);
    }
    return Status();
}

// Whether a block's file holds the bytes its size claims; a view past its end would fault.
bool BlockFits(int fd, uint64_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    return size != 0 && length >= PayloadOffset() && length - PayloadOffset() >= size;
}

// Takes up a live object found under the namespace lock.
Status Adopt(Object& o, int fd, const std::string& name, Want want) {
    o.fd = fd;
    const auto h = ReadHeader(fd);
    if (!h || h->name != name) return Fail(EIO);
    if (!Matches(want, h->kind)) return Fail(EBADF);
    // A size read from the file is trusted only as far as the file holds it.
    if (h->kind == Kind::Block && !BlockFits(fd, h->size)) return Fail(EIO);
    o.kind = h->kind;
    o.manual = h->manual;
    o.size = h->size;
    if (o.kind == Kind::Event) return o.MapState();
    if (o.kind == Kind::FileMapping) return o.OpenData(*h);
    return Status();
}

// Create (recipe given) or open (none) a named object.
Result<ObjectPtr> Acquire(std::u16string_view name, Want want, const Recipe* recipe,
                          bool* existed) {
    if (existed) *existed = false;
    if (name.empty()) return Fail(EINVAL);
    if (name.size() > kMaxName) return Fail(ENAMETOOLONG);
    const std::string utf8 = text::Utf16ToUtf8(name);
    auto object = std::make_shared<Object>();
    object->paths = Paths{ObjectsDir(), EncodeName(utf8)};
    NamespaceLock lock(object->paths->dir);
    if (!lock.Held()) return Fail(errno);
    const int fd = OpenLive(*object->paths);
    if (fd < 0 && errno != ENOENT) return Fail(errno);
    if (fd < 0 && !recipe) return Fail(ENOENT);
    const bool found = fd >= 0;
    const Status made = found ? Adopt(*object, fd, utf8, want) : Make(*object, utf8, *recipe);
    if (made) {
        if (existed) *existed = found;
        return object;
    }
    // Undone here, under the lock this thread holds: the object's own release would wait for it.
    if (object->fd >= 0) ::close(object->fd);
    object->fd = -1;
    if (!found) RemoveFiles(*object->paths);
    return made;
}

// What a failure says it was: the call and the object's name ("open event @Started@").
std::string Where(const char* call, std::u16string_view name) {
    return std::string(call) + ' ' + text::Utf16ToUtf8(name);
}

}  // namespace

// ---- Event ----

Result<Event> Event::Create(std::u16string_view name, bool manualReset, bool initialState,
                            bool* existed) {
    if (name.empty()) {
        if (existed) *existed = false;
        auto o = std::make_shared<Object>();
        o->manual = manualReset;
        o->localWord = std::make_unique<uint32_t>(initialState ? kSignaled : 0);
        o->word = o->localWord.get();
        o->futexFlags = FUTEX_PRIVATE_FLAG;
        return Event(std::move(o));
    }
    const Recipe r{
        .kind = Kind::Event, .manual = manualReset, .initialState = initialState, .devicePath = {}};
    Result<ObjectPtr> o = Acquire(name, Want::Event, &r, existed);
    if (!o) return o.status().Within(Where("create event", name));
    return Event(std::move(o).value());
}

Result<Event> Event::Open(std::u16string_view name) {
    Result<ObjectPtr> o = Acquire(name, Want::Event, nullptr, nullptr);
    if (!o) return o.status().Within(Where("open event", name));
    return Event(std::move(o).value());
}

Status Event::Set() const {
    if (!object_) return Fail(EBADF).Within("set event");
    auto state = object_->State();
    if (object_->manual) {
        uint32_t v = state.load();
        do {
            if (v & kSignaled) return Status();
        } while (!state.compare_exchange_weak(v, (v + kUnit) | kSignaled));
        FutexWake(object_->word, object_->futexFlags, INT_MAX);
        return Status();
    }
    // Hand one release to a sleeper; when the kernel had nobody to wake, the release becomes the
    // signalled state instead, unless a waiter arriving meanwhile took it already.
    state.fetch_add(kUnit);
    if (FutexWake(object_->word, object_->futexFlags, 1) == 0) {
        uint32_t v = state.load();
        while (v >= kUnit && !state.compare_exchange_weak(v, (v - kUnit) | kSignaled)) {
        }
    }
    return Status();
}

Status Event::Reset() const {
    if (!object_) return Fail(EBADF).Within("reset event");
    object_->State().fetch_and(~kSignaled);
    return Status();
}

Result<WaitResult> Event::Wait(uint32_t timeoutMs) const {
    if (!object_) return Fail(EBADF).Within("wait for event");
    Object& o = *object_;
    auto state = o.State();
    const bool forever = timeoutMs == kInfinite;
    const timespec deadline = forever ? timespec{} : DeadlineAfter(timeoutMs);
    uint32_t v = state.load();
    const uint32_t startSets = v / kUnit;
    for (;;) {
        if (o.manual) {
            if ((v & kSignaled) || v / kUnit != startSets) return WaitResult::Signaled;
        } else if (v >= kUnit) {
            if (state.compare_exchange_weak(v, v - kUnit)) return WaitResult::Signaled;
            continue;
        } else if (v & kSignaled) {
            if (state.compare_exchange_weak(v, v & ~kSignaled)) return WaitResult::Signaled;
            continue;
        }
        if (timeoutMs == 0 || (!forever && Passed(deadline))) return WaitResult::TimedOut;
        FutexWait(o.word, o.futexFlags, v, forever ? nullptr : &deadline);
        v = state.load();
    }
}

// ---- View ----

View::View(View&& other) noexcept
    : object_(std::move(other.object_)), data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

View& View::operator=(View&& other) noexcept {
    if (this != &other) {
        Unmap();
        object_ = std::move(other.object_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

View::~View() {
    Unmap();
}

void View::Unmap() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    object_.reset();
}

// ---- Section ----

Result<Section> Section::CreateBlock(std::u16string_view name, uint64_t size, bool* existed) {
    if (existed) *existed = false;
    if (size == 0) return Fail(EINVAL).Within(Where("create block", name));
    const Recipe r{.kind = Kind::Block, .size = size, .devicePath = {}};
    Result<ObjectPtr> o = Acquire(name, Want::Section, &r, existed);
    if (!o) return o.status().Within(Where("create block", name));
    return Section(std::move(o).value());
}

Result<Section> Section::CreateFileMapping(std::u16string_view devicePath, std::u16string_view name,
                                           uint64_t size, bool* existed) {
    const Recipe r{
        .kind = Kind::FileMapping, .size = size, .devicePath = std::u16string(devicePath)};
    Result<ObjectPtr> o = Acquire(name, Want::Section, &r, existed);
    if (!o) return o.status().Within(Where("create mapping", name));
    return Section(std::move(o).value());
}

Result<Section> Section::Open(std::u16string_view name) {
    Result<ObjectPtr> o = Acquire(name, Want::Section, nullptr, nullptr);
    if (!o) return o.status().Within(Where("open section", name));
    return Section(std::move(o).value());
}

Kind Section::GetKind() const {
    return object_ ? object_->kind : Kind::Block;
}
uint64_t Section::Size() const {
    return object_ ? object_->size : 0;
}

Result<View> Section::MapView(uint64_t size) const {
    if (!object_) return Fail(EBADF).Within("map view");
    Object& o = *object_;
    if (size == 0) size = o.size;
    if (size > o.size) return Fail(EINVAL).Within("map view");
    int fd = o.fd;
    off_t offset = static_cast<off_t>(PayloadOffset());
    if (o.kind == Kind::FileMapping) {
        if (Status s = o.CoverData(); !s) return s.Within("map view");
        fd = o.dataFd;
        offset = 0;
    } else if (!BlockFits(fd, size)) {
        return Fail(EIO).Within("map view");
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (p == MAP_FAILED) return Fail(errno).Within("map view");
    return View(object_, static_cast<uint8_t*>(p), static_cast<size_t>(size));
}

// ---- List ----

Result<std::vector<ObjectInfo>> List() {
    std::vector<std::pair<std::string, ObjectInfo>> found;
    const fs::path dir = ObjectsDir();
    NamespaceLock lock(dir);
    if (!lock.Held()) return Fail(errno).Within("list objects");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() < 5 || file.compare(file.size() - 4, 4, ".obj") != 0) continue;
        const Paths paths{dir, file.substr(0, file.size() - 4)};
        const int fd = OpenLive(paths);
        if (fd < 0) continue;
        const auto h = ReadHeader(fd);
        ::close(fd);
        if (!h) continue;
        ObjectInfo info;
        info.name = text::Utf8ToUtf16(h->name);
        info.kind = h->kind;
        info.manualReset = h->manual;
        info.signaled = h->manual ? (h->state & kSignaled) != 0 : h->state != 0;
        info.size = h->kind == Kind::Event ? 0 : h->size;
        info.devicePath = text::Utf8ToUtf16(h->devicePath);
        found.emplace_back(h->name, std::move(info));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ObjectInfo> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// ---- The process-wide handle table ----

namespace {

struct Table {
    std::mutex mutex;
    Handle next = 1;
    std::unordered_map<Handle, std::variant<Event, Section>> handles;
    std::unordered_map<const void*, View> views;

    Handle Add(std::variant<Event, Section> entry) {
        std::lock_guard lock(mutex);
        while (next == kNoHandle || handles.count(next)) ++next;
        const Handle h = next++;
        handles.emplace(h, std::move(entry));
        return h;
    }

    template <typename T>
    T Get(Handle h) {
        std::lock_guard lock(mutex);
        const auto it = handles.find(h);
        if (it == handles.end() || !std::holds_alternative<T>(it->second)) return T();
        return std::get<T>(it->second);
    }
};

// Never destroyed: handles stay valid until the process ends, whatever order statics die in.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

template <typename T>
Result<Handle> Add(Result<T> object) {
    if (!object) return object.status();
    return GetTable().Add(std::move(object).value());
}

Result<Event> EventOf(Handle h, const char* call) {
    Event e = GetTable().Get<Event>(h);
    if (!e.Valid()) return Fail(EBADF).Within(call);
    return e;
}

}  // namespace

Result<Handle> CreateEvent(std::u16string_view name, bool manualReset, bool initialState,
                           bool* existed) {
    return Add(Event::Create(name, manualReset, initialState, existed));
}

Result<Handle> OpenEvent(std::u16string_view name) {
    return Add(Event::Open(name));
}

Status SetEvent(Handle event) {
    const Result<Event> e = EventOf(event, "set event");
    return e ? e->Set() : e.status();
}

Status ResetEvent(Handle event) {
    const Result<Event> e = EventOf(event, "reset event");
    return e ? e->Reset() : e.status();
}

Result<uint32_t> WaitForSingleObject(Handle event, uint32_t timeoutMs) {
    const Result<Event> e = EventOf(event, "wait for event");
    if (!e) return e.status();
    const Result<WaitResult> r = e->Wait(timeoutMs);
    if (!r) return r.status();
    return *r == WaitResult::Signaled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

Result<Handle> CreateSharedBlock(std::u16string_view name, uint32_t size, bool* existed) {
    return Add(Section::CreateBlock(name, size, existed));
}

Result<Handle> CreateFileMapping(std::u16string_view devicePath, std::u16string_view name,
                                 uint32_t size, bool* existed) {
    return Add(Section::CreateFileMapping(devicePath, name, size, existed));
}

Result<Handle> OpenFileMapping(std::u16string_view name) {
    return Add(Section::Open(name));
}

Result<uint8_t*> MapView(Handle section) {
    Table& table = GetTable();
    const Section s = table.Get<Section>(section);
    if (!s.Valid()) return Fail(EBADF).Within("map view");
    Result<View> view = s.MapView();
    if (!view) return view.status();
    uint8_t* data = view->Data();
    std::lock_guard lock(table.mutex);
    table.views.emplace(data, std::move(view).value());
    return data;
}

Status UnmapView(const void* view) {
    Table& table = GetTable();
    std::unique_lock lock(table.mutex);
    auto node = table.views.extract(view);
    lock.unlock();
    // The node unmaps as it goes.
    return node.empty() ? Fail(EINVAL).Within("unmap view") : Status();
}

Status CloseHandle(Handle handle) {
    Table& table = GetTable();
    std::unique_lock lock(table.mutex);
    auto node = table.handles.extract(handle);
    lock.unlock();
    return node.empty() ? Fail(EBADF).Within("close handle") : Status();
}

}  // namespace qv::objects
