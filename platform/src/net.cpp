#include "platform/net.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qv::net {

namespace {

// The port is truncated to 16 bits, so 70000 becomes 4464. Address and port go in network byte
// order.
sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Each send is a whole message that the peer answers or acts on: waiting to merge it with the
// next one (Nagle's algorithm, against the peer's delayed acknowledgement) only delays it, by up
// to 40 ms when two messages go out back to back.
void SendAtOnce(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string Where(const char* what, int port) {
    return std::string(what) + " 127.0.0.1:" + std::to_string(port);
}

}  // namespace

// The other socket is left holding -1, so its own Close does nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Result<Socket> Socket::BindLoopback(int port, bool reuseAddress) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return Status(Status::Kind::kNoResources, errno, "socket");
    if (reuseAddress) {
        const int one = 1;
        ::setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    const sockaddr_in addr = Loopback(port);
    if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return Status::FromErrno(Where("bind", port));
    return s;
}

Status Socket::Listen(int backlog) const {
    if (::listen(fd_, backlog) == 0) return {};
    // errno is saved first, because LocalPort's getsockname could overwrite it.
    const int error = errno;
    return Status(error, Where("listen", LocalPort()));
}

Result<Socket> Socket::ListenLoopback(int port, int backlog) {
    Result<Socket> s = BindLoopback(port, true);
    if (!s) return s;
    if (Status listening = s->Listen(backlog); !listening.ok()) return listening;
    return s;
}

Result<Socket> Socket::ConnectLoopback(int port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return Status::FromErrno("socket");
    const sockaddr_in addr = Loopback(port);
    int rc;
    do {
        rc = ::connect(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Status::FromErrno(Where("connect", port));
    SendAtOnce(s.fd_);
    return s;
}

Result<Socket> Socket::Accept() const {
    for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The accepted side gets the same no-delay setting that ConnectLoopback gives the
            // connecting side.
            SendAtOnce(fd);
            return Socket(fd);
        }
        if (errno != EINTR) return Status::FromErrno("accept");
    }
}

// fd_ is -1 if eventfd fails, and Signal and Wait then skip it. Non-blocking mode keeps both the
// write and the read from ever blocking.
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

// Adds 1 to the eventfd counter. Several signals sent before a wait end in one wake-up, because
// Wait's read resets the counter to 0.
void Wakeup::Signal() const {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);  // EAGAIN: the counter is full, already signalled
}

Result<Readiness> Socket::Wait(bool wantRead, bool wantWrite, uint32_t timeoutMs,
                               const Wakeup* wakeup) const {
    // Without a wakeup, the second slot holds fd -1, which poll skips, so one two-entry array
    // serves both cases.
    pollfd p[2] = {
        {fd_, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
        {wakeup ? wakeup->fd_ : -1, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(p, 2, static_cast<int>(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Status::FromErrno("poll");
    Readiness r;
    r.error = (p[0].revents & (POLLERR | POLLNVAL)) != 0;
    // A hang-up reads as readable: the receive that follows finds the end.
    r.readable = (p[0].revents & (POLLIN | POLLHUP)) != 0 && (wantRead || (p[0].revents & POLLHUP));
    r.writable = (p[0].revents & POLLOUT) != 0;
    if (p[1].revents & POLLIN) {
        uint64_t count = 0;
        r.woken = ::read(p[1].fd, &count, sizeof count) == sizeof count;
    }
    return r;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an EPIPE error instead of a SIGPIPE that would end the process.
Status Socket::SendAll(const void* data, size_t size) const {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd_, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::FromErrno("send");
        if (n == 0) return Status(EPIPE, "send");
        sent += static_cast<size_t>(n);
    }
    return {};
}

// A result of 0 means the peer has closed its side, or that size was 0.
Result<size_t> Socket::Receive(void* data, size_t size) const {
    for (;;) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Status::FromErrno("receive");
    }
}

namespace {

// Example: 2500 ms becomes 2 s and 500000 µs. A value of 0 makes the calls block without a limit.
Status SetTimeout(int fd, int option, uint32_t timeoutMs, const char* what) {
    timeval tv{static_cast<time_t>(timeoutMs / 1000),
               static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Status::FromErrno(what);
    return {};
}

}  // namespace

Status Socket::SetReceiveTimeout(uint32_t timeoutMs) const {
    return SetTimeout(fd_, SO_RCVTIMEO, timeoutMs, "receive time-out");
}

Status Socket::SetSendTimeout(uint32_t timeoutMs) const {
    return SetTimeout(fd_, SO_SNDTIMEO, timeoutMs, "send time-out");
}

// Ends both directions while the descriptor stays open until Close.
void Socket::Shutdown() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Socket::LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

namespace {

// The kernel's socket tables print each address as the hexadecimal of its bytes in memory order
// per 32-bit word, then ":" and the port in hexadecimal; state 0A is LISTEN.
constexpr std::string_view kListenState = "0A";
// The any-address of either family reaches loopback. An IPv6 socket also reaches it through the
// v4-mapped ::ffff:127.0.0.1.
constexpr std::string_view kAnyV4 = "00000000";
constexpr std::string_view kAnyV6 = "00000000000000000000000000000000";
constexpr std::string_view kV4MappedPrefix = "0000000000000000FFFF0000";

std::string LoopbackV4Hex() {
    // Printed as the host's reading of the address's bytes: "0100007F" on little-endian hosts.
    const uint32_t word = htonl(INADDR_LOOPBACK);
    char out[9];
    std::snprintf(out, sizeof out, "%08X", word);
    return out;
}

// Appends every listener on the port whose local address a loopback client can reach, skipping any
// line that does not split into ten fields. Example: port 8080 is matched as "1F90". A missing
// table yields nothing, because getline fails on an unopened stream.
void ReadListeners(const char* table, int port, bool v6, std::vector<Listener>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    char portHex[5];
    std::snprintf(portHex, sizeof portHex, "%04X", static_cast<unsigned>(port) & 0xFFFFu);
    const std::string loopback = LoopbackV4Hex();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (state != kListenState) continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
        const std::string address = local.substr(0, colon);
        const bool reaches =
            v6 ? (address == kAnyV6 || address == std::string(kV4MappedPrefix) + loopback)
               : (address == loopback || address == kAnyV4);
        if (!reaches) continue;
        Listener l;
        l.uid = static_cast<uint32_t>(std::stoul(uid));
        l.inode = std::stoull(inode);
        out.push_back(l);
    }
}

bool ReachesLoopback(const inet_diag_msg& m) {
    const uint32_t* a = m.id.idiag_src;
    if (m.idiag_family == AF_INET) return a[0] == htonl(INADDR_LOOPBACK) || a[0] == 0;
    const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool mapped =
        a[0] == 0 && a[1] == 0 && a[2] == htonl(0xFFFF) && a[3] == htonl(INADDR_LOOPBACK);
    return any || mapped;
}

// The listening sockets of one family on the port, asked of the kernel's socket diagnostics:
// they walk only the table of listeners, where reading /proc/net/tcp walks every connection of
// the host (milliseconds each time on a busy one). nullopt when the interface cannot answer.
std::optional<std::vector<Listener>> DiagListeners(int family, int port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // The kernel dumps only sockets in the LISTEN state; the port is checked on each answer below.
    ask.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::vector<Listener> out;
    bool done = false;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        // The dump may span several datagrams, each holding several messages, and it ends with
        // NLMSG_DONE.
        alignas(nlmsghdr) char buffer[16384];
        bool failed = false;
        while (!done && !failed) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // NLMSG_OK and NLMSG_NEXT, with sizes that never go below zero.
            const auto got = static_cast<size_t>(n);
            for (size_t at = 0; !done && !failed && got - at >= sizeof(nlmsghdr);) {
                auto* h = reinterpret_cast<nlmsghdr*>(buffer + at);
                // A length too small, or one running past the bytes received, ends this datagram's
                // walk instead of reading beyond it.
                if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
                at += std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), got - at);
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                // An error reply, or a message too short to hold an entry, fails the whole query.
                if (h->nlmsg_type == NLMSG_ERROR ||
                    h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    failed = true;
                    break;
                }
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(m->id.idiag_sport) == port && ReachesLoopback(*m))
                    out.push_back({m->idiag_inode, m->idiag_uid});
            }
        }
    }
    ::close(fd);
    // Without NLMSG_DONE, after a failed send or recv or an error reply, the partial list is
    // dropped.
    if (!done) return std::nullopt;
    return out;
}

}  // namespace

// The netlink result is used only when both families answer. Otherwise both tables are read, so
// listeners never come from two sources at once. IPv6 is not asked when IPv4 has already failed.
std::vector<Listener> LoopbackListeners(int port) {
    std::optional<std::vector<Listener>> v4 = DiagListeners(AF_INET, port);
    std::optional<std::vector<Listener>> v6 = v4 ? DiagListeners(AF_INET6, port) : std::nullopt;
    if (v4 && v6) {
        v4->insert(v4->end(), v6->begin(), v6->end());
        return *v4;
    }
    return LoopbackListenersFromTables(port);
}

std::vector<Listener> LoopbackListenersFromTables(int port) {
    std::vector<Listener> out;
    ReadListeners("/proc/net/tcp", port, false, out);
    ReadListeners("/proc/net/tcp6", port, true, out);
    return out;
}

// Looks for a descriptor link of the form "socket:[12345]". A directory that cannot be listed,
// such as that of an exited process, gives false, and links that cannot be read are skipped.
bool ProcessHoldsSocket(int pid, uint64_t inode) {
    if (pid <= 0) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code readError;
        const auto target = std::filesystem::read_symlink(it->path(), readError);
        if (!readError && target.native() == wanted) return true;
    }
    return false;
}

}  // namespace qv::net
