#include "platform/user_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qv::usercache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuiteFolder = "quorvantis";

bool PlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<fs::path> Folder() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = fs::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(base, ec);
    const fs::path folder = base / kSuiteFolder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        files::SetLastError(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        files::SetLastError(ENOTDIR);
        return std::nullopt;
    }
    return folder;
}

std::optional<files::File> Open(std::string_view name, files::OpenMode mode) {
    if (!PlainName(name)) {
        files::SetLastError(EINVAL);
        return std::nullopt;
    }
    const std::optional<fs::path> folder = Folder();
    if (!folder) return std::nullopt;
    const fs::path path = *folder / std::string(name);
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (mode == files::OpenMode::Read)
        flags |= O_RDONLY | O_NONBLOCK;
    else if (mode == files::OpenMode::Write)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else {
        files::SetLastError(EINVAL);
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        files::SetLastError(errno);
        return std::nullopt;
    }
    files::File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        files::SetLastError(EACCES);
        return std::nullopt;
    }
    if (mode == files::OpenMode::Read) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

bool Replace(std::string_view from, std::string_view to) {
    const std::optional<fs::path> folder = Folder();
    if (!folder || !PlainName(from) || !PlainName(to)) return false;
    if (::rename((*folder / std::string(from)).c_str(), (*folder / std::string(to)).c_str()) != 0) {
        files::SetLastError(errno);
        return false;
    }
    return true;
}

bool Remove(std::string_view name) {
    const std::optional<fs::path> folder = Folder();
    if (!folder || !PlainName(name)) return false;
    if (::unlink((*folder / std::string(name)).c_str()) != 0) {
        files::SetLastError(errno);
        return false;
    }
    return true;
}

}  // namespace qv::usercache
