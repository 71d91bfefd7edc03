// Which version of a file a device path leads to now: the host file's device, inode, size and
// modification and change times to the nanosecond. Two equal identities mean the same bytes,
// unless a change came within the file system's time granularity of the earlier look
// (ChangedLately tells).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct stat;

namespace qv::files {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifyNs = 0;  // since 1970, UTC
    int64_t changeNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

// Only for a regular file reached by the device's own path resolution (storage cards included);
// nullopt when it is missing, outside the device or not a regular file.
std::optional<FileIdentity> IdentityOf(std::u16string_view devicePath);
// The version a host file's status describes.
FileIdentity IdentityOf(const struct stat& status);

// Whether the file changed so shortly before `nowNs` (a RealTimeNs reading) that a further
// change could still leave the same times: what was read of it is not to be trusted later.
bool ChangedLately(const FileIdentity& identity, int64_t nowNs);
// The span that counts as "lately": 2 s unless a test, whose files all changed just now, sets
// another (process-wide).
void SetChangeWindow(int64_t ns);
int64_t RealTimeNs();

}  // namespace qv::files
