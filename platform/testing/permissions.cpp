/*
 * Takes the capabilities that override file permissions out of the calling thread's effective set,
 * reading and writing the sets with raw capget and capset calls. On destruction it writes the
 * saved effective words back over a fresh read, so the permitted set is left as it was.
 */
#include "qvtest/permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvtest {

namespace {

constexpr unsigned kOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

bool Get(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool Set(__user_cap_data_struct (&data)[2]) {
    // pid 0: this thread only; capabilities are per thread and new threads inherit them.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PermissionsApply::PermissionsApply() {
    __user_cap_data_struct data[2]{};
    if (!Get(data)) return;
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    if ((data[0].effective & kOverrides) == 0) {
        active_ = true;
        return;
    }
    // The bits stay in the permitted set, which is what lets the destructor raise them again.
    data[0].effective &= ~kOverrides;
    dropped_ = Set(data);
    active_ = dropped_;
}

PermissionsApply::~PermissionsApply() {
    if (!dropped_) return;
    __user_cap_data_struct data[2]{};
    if (!Get(data)) return;
    data[0].effective = saved_[0];
    data[1].effective = saved_[1];
    Set(data);
}

}  // namespace qvtest
