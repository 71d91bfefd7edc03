// Named kernel objects of one device: events (manual or automatic reset), shared-memory blocks of
// a fixed size and named mappings of a device file. Names live in one namespace per device and are
// case-sensitive, whatever the kind.
//
// Lifetime is the platform's: an object exists while some process holds a handle (or a mapped
// view) to it, and the last release removes it. A process that ends in any way, SIGKILL included,
// releases what it held, so a later Create answers "did not exist".
//
// A failure is a Status whose code is one of these errno values, with the call and the name:
// ENOENT  Open of a name that does not exist; a mapping's device file is missing
// EBADF   the name belongs to an object of another kind, or the handle is not valid for the call
// EINVAL  empty name where one is needed, a size of 0, a view larger than the object
// ENAMETOOLONG  a name longer than kMaxName code units
// other errno values from the host (EACCES, ENOSPC, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv::objects {

constexpr size_t kMaxName = 260;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum class Kind { Event, Block, FileMapping };
enum class WaitResult { Signaled, TimedOut };

namespace detail {
struct Object;
}

// A handle. Copies share one hold on the object; the hold ends with the last copy.
// Set, Reset, Wait and MapView may be called from several threads on one handle at once;
// assigning to or closing a handle while another thread uses that same instance is not allowed
// (give each thread its own copy, or use the process-wide calls below).
class Event {
public:
    Event() = default;
    // An empty name makes an unnamed event, private to this process. When the named event exists
    // already, manualReset and initialState are ignored, as on the platform.
    [[nodiscard]] static Result<Event> Create(std::u16string_view name, bool manualReset,
                                              bool initialState, bool* existed = nullptr);
    [[nodiscard]] static Result<Event> Open(std::u16string_view name);

    bool Valid() const { return object_ != nullptr; }
    [[nodiscard]] Status Set() const;
    [[nodiscard]] Status Reset() const;
    // 0 tests without waiting; kInfinite waits without limit. The caller sleeps in the kernel.
    // An automatic-reset event is reset by the wait it releases.
    [[nodiscard]] Result<WaitResult> Wait(uint32_t timeoutMs) const;
    void Close() { object_.reset(); }

private:
    explicit Event(std::shared_ptr<detail::Object> object) : object_(std::move(object)) {}
    std::shared_ptr<detail::Object> object_;
};

// A mapped view of a block or mapping. It keeps the object alive until it is unmapped.
class View {
public:
    View() = default;
    View(View&& other) noexcept;
    View& operator=(View&& other) noexcept;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View();

    bool Valid() const { return data_ != nullptr; }
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    void Unmap();

private:
    friend class Section;
    View(std::shared_ptr<detail::Object> object, uint8_t* data, size_t size)
        : object_(std::move(object)), data_(data), size_(size) {}
    std::shared_ptr<detail::Object> object_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A shared-memory block or a mapping of a device file.
class Section {
public:
    Section() = default;
    // A zero-filled block ("backed by the paging file"). An existing object of that name is
    // returned as it is, with its own size.
    [[nodiscard]] static Result<Section> CreateBlock(std::u16string_view name, uint64_t size,
                                                     bool* existed = nullptr);
    // A mapping of the device file at devicePath, read and write; size 0 takes the file's size.
    // A file shorter than size is extended with zeros. When the name exists already, the existing
    // mapping is returned and the file is not touched.
    [[nodiscard]] static Result<Section> CreateFileMapping(std::u16string_view devicePath,
                                                           std::u16string_view name, uint64_t size,
                                                           bool* existed = nullptr);
    // Opens a block or a mapping.
    [[nodiscard]] static Result<Section> Open(std::u16string_view name);

    bool Valid() const { return object_ != nullptr; }
    Kind GetKind() const;
    uint64_t Size() const;
    // A read/write view of the first `size` bytes (0 = the whole object).
    [[nodiscard]] Result<View> MapView(uint64_t size = 0) const;
    void Close() { object_.reset(); }

private:
    explicit Section(std::shared_ptr<detail::Object> object) : object_(std::move(object)) {}
    std::shared_ptr<detail::Object> object_;
};

// What a device holds, for tools and tests. Entries are in byte order of their names.
struct ObjectInfo {
    std::u16string name;
    Kind kind = Kind::Event;
    bool manualReset = false;   // events
    bool signaled = false;      // events
    uint64_t size = 0;          // blocks and mappings
    std::u16string devicePath;  // mappings: the file as the creator named it
};
[[nodiscard]] Result<std::vector<ObjectInfo>> List();

// The platform's calls over a process-wide handle table. Every call is safe from any thread;
// closing a handle while another thread waits on it lets that wait finish normally.
using Handle = uint32_t;
constexpr Handle kNoHandle = 0;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t INFINITE = kInfinite;

[[nodiscard]] Result<Handle> CreateEvent(std::u16string_view name, bool manualReset,
                                         bool initialState, bool* existed = nullptr);
[[nodiscard]] Result<Handle> OpenEvent(std::u16string_view name);
[[nodiscard]] Status SetEvent(Handle event);
[[nodiscard]] Status ResetEvent(Handle event);
// WAIT_OBJECT_0 or WAIT_TIMEOUT.
[[nodiscard]] Result<uint32_t> WaitForSingleObject(Handle event, uint32_t timeoutMs);
[[nodiscard]] Result<Handle> CreateSharedBlock(std::u16string_view name, uint32_t size,
                                               bool* existed = nullptr);
[[nodiscard]] Result<Handle> CreateFileMapping(std::u16string_view devicePath,
                                               std::u16string_view name, uint32_t size,
                                               bool* existed = nullptr);
[[nodiscard]] Result<Handle> OpenFileMapping(std::u16string_view name);
// A view of the whole block or mapping. It stays valid until UnmapView, also after the handle is
// closed.
[[nodiscard]] Result<uint8_t*> MapView(Handle section);
[[nodiscard]] Status UnmapView(const void* view);
[[nodiscard]] Status CloseHandle(Handle handle);

}  // namespace qv::objects
