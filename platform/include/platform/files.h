// Files on the device, with the platform's rules: moves never overwrite, folders are created one
// level at a time and removed only when empty, searches come in byte order of the names.
// Every path resolves beneath the device root: a link whose target stays inside works, one that
// leads out is an entry that cannot be opened (EXDEV); nothing outside is read, written, created
// or deleted through a link. Only regular files are opened for their bytes, without waiting: a
// pipe, socket or device node (or a link to one) cannot be opened (EACCES).
// A call that fails says so in its Status: the errno value that explains it, its kind, and the call
// and path ("delete \\Temp\\a.qvq").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/identity.h"
#include "platform/status.h"

namespace qv::files {

constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrNormal = 0x80;

struct FindData {
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint64_t fileTime = 0;  // last modification, UTC file time
    std::u16string name;    // the entry's name, without its folder
};

// `*` matches any run, `?` exactly one code unit; "*.*" matches every name, dotted or not.
// Names compare case-sensitively, as the host does.
bool MatchMask(std::u16string_view mask, std::u16string_view name);

// The device path of `name` inside `folder` ("\\" and "\\A" join "B" as "\\B" and "\\A\\B").
std::u16string JoinDevice(std::u16string_view folder, std::u16string_view name);

// A directory search: "\folder\mask". A pattern without wildcards finds exactly that entry.
class Finder {
public:
    // Not found (ENOENT) when nothing matches; the folder's own error when it cannot be read.
    [[nodiscard]] static Result<Finder> First(std::u16string_view pattern, FindData& first);
    // Every entry at once, in the order First and Next give them; the same errors as First.
    [[nodiscard]] static Result<std::vector<FindData>> All(std::u16string_view pattern);
    // The next entry; false after the last.
    [[nodiscard]] bool Next(FindData& data);
    Finder(Finder&&) noexcept;
    Finder& operator=(Finder&&) noexcept;
    ~Finder();

private:
    struct Impl;
    explicit Finder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Storage cards: each string value under this key of HKEY_LOCAL_MACHINE is one card, its name the
// card's folder in the root, its data an absolute host folder. Paths beneath the card resolve
// beneath that host folder by the rules above; a card's name wins over an entry of the root with
// the same name; a card whose host folder is missing is not listed and its paths are not found.
inline constexpr std::u16string_view kStorageCardsKey = u"System\\StorageCards";
struct StorageCard {
    std::u16string name;
    std::string hostFolder;
};
// The cards the registry holds now, in the registry's order (present on the host or not).
std::vector<StorageCard> StorageCards();
// Whether `name` may name a card: not empty, no separator, not "." or "..", no NUL.
bool IsCardName(std::u16string_view name);

// Attributes, size and time of one entry; not found when it does not exist.
[[nodiscard]] Result<FindData> Stat(std::u16string_view path);
// The host file that a device path leads to, resolved beneath the device root; a failure when it
// does not exist or lies outside. For handing a device file to the host (running a program).
[[nodiscard]] Result<std::string> HostPathBeneath(std::u16string_view path);

enum class OpenMode {
    Read,             // existing file, read only
    Write,            // create or truncate, write only
    Append,           // create if missing, writes go to the end
    ReadWrite,        // existing file, read and write
    ReadWriteCreate,  // create if missing, read and write, keep contents
};

class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] static Result<File> Open(std::u16string_view path, OpenMode mode);

    bool IsOpen() const { return fd_ >= 0; }
    // Reads up to n bytes; fewer only at the end of the file, never for an error.
    [[nodiscard]] Result<size_t> Read(void* buffer, size_t n);
    // Writes all n bytes or fails.
    [[nodiscard]] Status Write(const void* buffer, size_t n);
    [[nodiscard]] Status Seek(int64_t offset);  // from the start
    [[nodiscard]] Status SeekEnd();
    [[nodiscard]] Result<int64_t> Tell() const;
    [[nodiscard]] Result<int64_t> Size() const;
    // The version a file opened for reading was at its open (regular, its size the end of what
    // a reader takes), from the look the open made anyway; nullopt for another mode.
    const std::optional<FileIdentity>& OpenedAs() const { return opened_; }
    [[nodiscard]] Status Flush();
    void Close();
    int Descriptor() const { return fd_; }

    // Takes ownership of an open descriptor.
    explicit File(int fd) : fd_(fd) {}
    // Gives up the descriptor to the caller.
    int Release();

private:
    int fd_ = -1;
    bool readFrom_ = false;  // counted once among the files read (faults.h)
    std::optional<FileIdentity> opened_;
};

[[nodiscard]] Status DeleteFile(std::u16string_view path);
// Fails (EEXIST) when `to` exists; moves files and folders.
[[nodiscard]] Status MoveFile(std::u16string_view from, std::u16string_view to);
// Moves a file onto `to` in one step, replacing a file there: at any moment `to` holds either its
// old or its new content, and a failure leaves both names as they were. Across file systems the
// file is first copied beside `to`. A folder at either name is refused (EISDIR).
[[nodiscard]] Status ReplaceFile(std::u16string_view from, std::u16string_view to);
[[nodiscard]] Status CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);
// Creates the last level only; fails when the parent is missing or the entry exists.
[[nodiscard]] Status CreateDirectory(std::u16string_view path);
[[nodiscard]] Status RemoveDirectory(std::u16string_view path);
[[nodiscard]] Result<uint64_t> FileSize(std::u16string_view path);
// Last modification time as a UTC file time.
[[nodiscard]] Result<uint64_t> FileTime(std::u16string_view path);
[[nodiscard]] Status SetFileTime(std::u16string_view path, uint64_t utcFileTime);
// Whole-file helpers for tools and tests.
[[nodiscard]] Result<std::string> ReadAll(std::u16string_view path);
[[nodiscard]] Status WriteAll(std::u16string_view path, std::string_view bytes);
// Readers see either the old file or the whole new one, never a part.
[[nodiscard]] Status ReplaceAllAtomically(std::u16string_view path, std::string_view bytes);
// Bytes an unprivileged writer may still put into the folder's file system; a failure when the
// folder cannot be reached.
[[nodiscard]] Result<uint64_t> FreeSpace(std::u16string_view folder);
// Lets the file be started as a program, as every file can be on the handheld (a downloaded
// update program).
[[nodiscard]] Status MakeExecutable(std::u16string_view path);

}  // namespace qv::files
