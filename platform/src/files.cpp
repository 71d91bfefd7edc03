#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qv::files {

namespace {

thread_local int g_lastError = 0;

bool Fail(int error) {
    g_lastError = error;
    return false;
}

std::string Host(std::u16string_view path) {
    return device::ToHostPath(path).string();
}

// A symbolic link is reported as a file (with its target's size and time when it has one),
// so walks never follow it into another tree.
FindData Describe(const std::string& hostPath, std::u16string name) {
    FindData d;
    d.name = std::move(name);
    struct stat st {};
    if (lstat(hostPath.c_str(), &st) != 0) return d;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (stat(hostPath.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
            st = target;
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
    d.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d.fileTime = time::FileTimeFromTimespec(st.st_mtim);
    return d;
}

bool GlobMatch(std::u16string_view mask, std::u16string_view name) {
    size_t m = 0, n = 0, starM = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == u'?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == u'*') {
            starM = m++;
            starN = n;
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

}  // namespace

int LastError() {
    return g_lastError;
}
void SetLastError(int error) {
    g_lastError = error;
}

bool MatchMask(std::u16string_view mask, std::u16string_view name) {
    if (GlobMatch(mask, name)) return true;
    // A trailing ".*" also matches a name without that dot ("*.*" takes every name).
    if (mask.size() >= 2 && mask.substr(mask.size() - 2) == u".*")
        return GlobMatch(mask.substr(0, mask.size() - 2), name);
    return false;
}

struct Finder::Impl {
    std::vector<FindData> entries;
    size_t next = 0;
};

Finder::Finder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Finder::~Finder() = default;

std::unique_ptr<Finder> Finder::First(std::u16string_view pattern, FindData& first) {
    const std::u16string norm = device::NormalizePath(pattern);
    const size_t slash = norm.rfind(u'\\');
    const std::u16string folder = slash == 0 ? u"\\" : norm.substr(0, slash);
    const std::u16string mask = norm.substr(slash + 1);
    auto impl = std::make_unique<Impl>();
    if (mask.empty()) {
        Fail(ENOENT);  // the root itself is not an entry
        return nullptr;
    }
    if (!HasWildcards(mask)) {
        const std::string host = Host(norm);
        struct stat st {};
        if (lstat(host.c_str(), &st) != 0) {
            Fail(errno);
            return nullptr;
        }
        impl->entries.push_back(Describe(host, mask));
    } else {
        const std::string hostFolder = Host(folder);
        DIR* dir = opendir(hostFolder.c_str());
        if (!dir) {
            Fail(errno);
            return nullptr;
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            std::u16string wide = text::Utf8ToUtf16(n);
            if (!MatchMask(mask, wide)) continue;
            impl->entries.push_back(Describe(hostFolder + "/" + n, std::move(wide)));
        }
    }
    if (impl->entries.empty()) {
        Fail(ENOENT);
        return nullptr;
    }
    first = impl->entries[0];
    impl->next = 1;
    return std::unique_ptr<Finder>(new Finder(std::move(impl)));
}

bool Finder::Next(FindData& data) {
    if (impl_->next >= impl_->entries.size()) return Fail(ENOENT);
    data = impl_->entries[impl_->next++];
    return true;
}

std::optional<FindData> Stat(std::u16string_view path) {
    const std::u16string norm = device::NormalizePath(path);
    const std::string host = Host(norm);
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) {
        Fail(errno);
        return std::nullopt;
    }
    return Describe(host, norm.substr(norm.rfind(u'\\') + 1));
}

File::File(File&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    Close();
}

std::optional<File> File::Open(std::u16string_view path, OpenMode mode) {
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
    const std::string host = Host(path);
    const int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) {
        Fail(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        Fail(EISDIR);
        return std::nullopt;
    }
    return File(fd);
}

int64_t File::Read(void* buffer, size_t n) {
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < n) {
        const ssize_t r = ::read(fd_, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

bool File::Write(const void* buffer, size_t n) {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < n) {
        const ssize_t r = ::write(fd_, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

bool File::Seek(int64_t offset) {
    return ::lseek(fd_, offset, SEEK_SET) >= 0 || Fail(errno);
}
bool File::SeekEnd() {
    return ::lseek(fd_, 0, SEEK_END) >= 0 || Fail(errno);
}
int64_t File::Tell() const {
    return ::lseek(fd_, 0, SEEK_CUR);
}

int64_t File::Size() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

bool File::Flush() {
    return ::fsync(fd_) == 0 || Fail(errno);
}

void File::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool DeleteFile(std::u16string_view path) {
    const std::string host = Host(path);
    struct stat st {};
    if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(EISDIR);
    return ::unlink(host.c_str()) == 0 || Fail(errno);
}

bool MoveFile(std::u16string_view from, std::u16string_view to) {
    const std::string src = Host(from);
    const std::string dst = Host(to);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return Fail(errno);
    // File systems without no-replace renames: a hard link fails on an existing name.
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0) return Fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::link(src.c_str(), dst.c_str()) != 0) return Fail(errno);
        return ::unlink(src.c_str()) == 0 || Fail(errno);
    }
    if (lstat(dst.c_str(), &st) == 0) return Fail(EEXIST);
    return ::rename(src.c_str(), dst.c_str()) == 0 || Fail(errno);
}

bool CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) {
    auto src = File::Open(from, OpenMode::Read);
    if (!src) return false;
    struct stat st {};
    if (fstat(src->Descriptor(), &st) != 0) return Fail(errno);
    const std::string dst = Host(to);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    const int fd = ::open(dst.c_str(), flags, 0644);
    if (fd < 0) return Fail(errno);
    File out(fd);
    char buffer[65536];
    for (;;) {
        const int64_t n = src->Read(buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) break;
        if (!out.Write(buffer, static_cast<size_t>(n))) return false;
    }
    // The copy keeps the original's modification time, as the platform's copy does.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out.Descriptor(), times);
    return true;
}

bool CreateDirectory(std::u16string_view path) {
    return ::mkdir(Host(path).c_str(), 0755) == 0 || Fail(errno);
}

bool RemoveDirectory(std::u16string_view path) {
    return ::rmdir(Host(path).c_str()) == 0 || Fail(errno);
}

std::optional<uint64_t> FileSize(std::u16string_view path) {
    auto d = Stat(path);
    if (!d) return std::nullopt;
    return d->size;
}

std::optional<uint64_t> FileTime(std::u16string_view path) {
    auto d = Stat(path);
    if (!d) return std::nullopt;
    return d->fileTime;
}

bool SetFileTime(std::u16string_view path, uint64_t utcFileTime) {
    const timespec t = time::TimespecFromFileTime(utcFileTime);
    const timespec times[2] = {t, t};
    return ::utimensat(AT_FDCWD, Host(path).c_str(), times, 0) == 0 || Fail(errno);
}

std::optional<std::string> ReadAll(std::u16string_view path) {
    auto f = File::Open(path, OpenMode::Read);
    if (!f) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const int64_t n = f->Read(buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool WriteAll(std::u16string_view path, std::string_view bytes) {
    auto f = File::Open(path, OpenMode::Write);
    return f && f->Write(bytes.data(), bytes.size());
}

bool ReplaceAllAtomically(std::u16string_view path, std::string_view bytes) {
    const std::string target = Host(path);
    // Unique per process, so two writers never share a half-written file.
    const std::string temporary = target + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int error = done == bytes.size() && ::fsync(fd) == 0 ? 0 : (errno ? errno : EIO);
    ::close(fd);
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
    const int failure = error ? error : errno;
    ::unlink(temporary.c_str());
    return Fail(failure);
}

}  // namespace qv::files
