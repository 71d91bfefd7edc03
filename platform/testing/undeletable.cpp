/*
 * Makes a host file undeletable in one of two ways. As root it sets the immutable flag through the
 * FS_IOC_GETFLAGS and FS_IOC_SETFLAGS ioctls; otherwise it clears the write bits of the file's
 * parent folder. Two flags record which one took hold, so the destructor undoes just that one.
 */
#include "qvtest/undeletable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qvtest {

namespace {

namespace fs = std::filesystem;

bool SetImmutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Read, change one bit, write back: the file's other attribute flags keep their values.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

Undeletable::Undeletable(fs::path file) : file_(std::move(file)) {
    if (::geteuid() == 0) {
        immutable_ = SetImmutable(file_, true);
        return;
    }
    std::error_code ec;
    fs::permissions(file_.parent_path(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    // Clearing the bits is not enough on its own: access() must confirm that the folder now
    // refuses writes to this process before the lock counts.
    folderLocked_ = !ec && ::access(file_.parent_path().c_str(), W_OK) != 0;
}

Undeletable::~Undeletable() {
    if (immutable_) SetImmutable(file_, false);
    if (folderLocked_) {
        std::error_code ec;
        fs::permissions(file_.parent_path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
}

}  // namespace qvtest
