#include "platform/identity.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include "platform/files.h"

namespace qv::files {

namespace {
// Well above the coarsest timestamp tick of the host's file systems (a jiffy, or 2 s on FAT
// cards): a file changed within it is looked at again rather than trusted.
constexpr int64_t kRacyWindowNs = 2'000'000'000;
std::atomic<int64_t> g_windowNs{kRacyWindowNs};

int64_t Ns(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
}

std::optional<FileIdentity> IdentityOf(std::u16string_view devicePath) {
    const Result<std::string> host = HostPathBeneath(devicePath);
    if (!host) return std::nullopt;
    struct stat st {};
    if (::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return IdentityOf(st);
}

bool ChangedLately(const FileIdentity& identity, int64_t nowNs) {
    const int64_t since = nowNs - g_windowNs.load(std::memory_order_relaxed);
    return identity.changeNs >= since || identity.modifyNs >= since;
}

void SetChangeWindow(int64_t ns) {
    g_windowNs.store(ns, std::memory_order_relaxed);
}

int64_t RealTimeNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return Ns(t);
}

}  // namespace qv::files
