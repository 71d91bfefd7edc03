/*
 * Finds the user's cache folder (XDG_CACHE_HOME if absolute, else HOME/.cache), makes sure a suite
 * subfolder with owner-only access exists there, and opens, renames or deletes files directly
 * inside it. Each call resolves the folder again through Folder(), so a removed folder is created
 * anew. Every name is checked by PlainName before any path is built from it.
 */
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

// Rejects empty names, "." and "..", and any name holding a slash or NUL, so the joined path
// always names a direct entry of the folder.
bool PlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

Result<fs::path> Folder() {
    fs::path base;
    // Only an absolute value counts: an empty or relative XDG_CACHE_HOME falls back to HOME.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = fs::path(home) / ".cache";
    } else {
        return Status(ENOENT, "find the user's cache folder");
    }
    std::error_code ec;
    // The error is ignored on purpose: if the base is missing, the mkdir below fails and reports
    // it.
    fs::create_directories(base, ec);
    const fs::path folder = base / kSuiteFolder;
    // EEXIST is accepted, and lstat then requires a real directory, so a symlink or file of that
    // name is refused.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Status::FromErrno("create " + folder.string());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Status(ENOTDIR, "open " + folder.string());
    return folder;
}

Result<files::File> Open(std::string_view name, files::OpenMode mode) {
    const std::string where = "open " + std::string(name);
    if (!PlainName(name)) return Status(EINVAL, where);
    const Result<fs::path> folder = Folder();
    if (!folder) return folder.status();
    const fs::path path = *folder / std::string(name);
    int flags = O_CLOEXEC | O_NOFOLLOW;
    // Read opens non-blocking so a FIFO of that name cannot stall the open; the regular-file check
    // then refuses it and the flag is cleared again.
    if (mode == files::OpenMode::Read)
        flags |= O_RDONLY | O_NONBLOCK;
    else if (mode == files::OpenMode::Write)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else
        return Status(EINVAL, where);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return Status::FromErrno("open " + path.string());
    files::File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Status(EACCES, "open " + path.string());
    if (mode == files::OpenMode::Read) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

Status Replace(std::string_view from, std::string_view to) {
    const std::string where = "replace " + std::string(to) + " with " + std::string(from);
    const Result<fs::path> folder = Folder();
    if (!folder) return folder.status();
    if (!PlainName(from) || !PlainName(to)) return Status(EINVAL, where);
    // rename replaces an existing `to` in one step, so readers see either the old file or the new
    // one.
    if (::rename((*folder / std::string(from)).c_str(), (*folder / std::string(to)).c_str()) != 0)
        return Status::FromErrno(where);
    return Status();
}

Status Remove(std::string_view name) {
    const std::string where = "delete " + std::string(name);
    const Result<fs::path> folder = Folder();
    if (!folder) return folder.status();
    if (!PlainName(name)) return Status(EINVAL, where);
    if (::unlink((*folder / std::string(name)).c_str()) != 0) return Status::FromErrno(where);
    return Status();
}

}  // namespace qv::usercache
