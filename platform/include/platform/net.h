// TCP on the loopback address, the only network the suite's own programs speak: a listening
// socket for the scanner service, a connection for its client, and one wait used by both loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/status.h"

namespace qv::net {

// What one wait found on a connection.
struct Readiness {
    bool readable = false;  // data, or the peer closed (a receive then says which)
    bool writable = false;
    bool error = false;  // an error condition; the connection is of no more use
    bool woken = false;  // the wait's Wakeup was signalled
    bool any() const { return readable || writable || error || woken; }
};

// Ends a Socket::Wait early from another thread: a command was queued, a reply was posted. A
// signal before the wait is kept until a wait sees it. Without one (it could not be made) a wait
// simply lasts its period.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void Signal() const;

private:
    friend class Socket;
    int fd_ = -1;
};

// One socket, closed when dropped. Shutdown may be called from another thread to wake a call
// blocked in Accept or Receive; Close only by the owner.
class Socket {
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Listens on 127.0.0.1:port. The address is reused, so a restarted service does not wait for
    // its predecessor's connections to time out; a second listener on the port is still refused.
    [[nodiscard]] static Result<Socket> ListenLoopback(int port, int backlog);
    // Bound to 127.0.0.1:port without listening: holds the port. A socket that cannot be had at
    // all fails as kNoResources, whatever the system's reason. With `reuseAddress`, as a listener
    // binds.
    [[nodiscard]] static Result<Socket> BindLoopback(int port, bool reuseAddress = false);
    // Listens on a socket bound before.
    [[nodiscard]] Status Listen(int backlog) const;
    [[nodiscard]] static Result<Socket> ConnectLoopback(int port);

    // Blocks until a client connects (or Shutdown).
    [[nodiscard]] Result<Socket> Accept() const;
    // The one wait of every socket loop: at most timeoutMs (0: just look) until the socket is
    // readable or writable, as asked, or in error or closed by the peer. Nothing ready within the
    // time is a Readiness with none set. A signal of wakeup ends the wait too (and is consumed).
    [[nodiscard]] Result<Readiness> Wait(bool wantRead, bool wantWrite, uint32_t timeoutMs,
                                         const Wakeup* wakeup = nullptr) const;
    // Sends every byte, as far as the connection allows.
    [[nodiscard]] Status SendAll(const void* data, size_t size) const;
    // Receives at most size bytes; 0 when the peer closed.
    [[nodiscard]] Result<size_t> Receive(void* data, size_t size) const;
    // A receive that waits longer than this fails (EAGAIN): for tests that must not hang.
    [[nodiscard]] Status SetReceiveTimeout(uint32_t timeoutMs) const;
    // A send that can place no byte for longer than this fails (EAGAIN): the peer stopped reading.
    [[nodiscard]] Status SetSendTimeout(uint32_t timeoutMs) const;
    // Ends both directions; wakes Accept and Receive in other threads.
    void Shutdown() const;
    void Close();

    bool Valid() const { return fd_ >= 0; }
    // The local port (after binding to port 0).
    int LocalPort() const;

private:
    explicit Socket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A listening TCP socket as the kernel lists it.
struct Listener {
    uint64_t inode = 0;  // identifies the socket among a process's descriptors
    uint32_t uid = 0;    // the user whose program opened it
};
// Every listening socket that a connection to 127.0.0.1:port could reach: bound to that address,
// to every address, or to an IPv6 form that carries it. Another program's listener may take a
// port before ours: a client tells them apart through these, not through the port number.
std::vector<Listener> LoopbackListeners(int port);
// The same read from /proc/net/tcp and tcp6, which walk every connection of the host: what
// LoopbackListeners falls back on where the kernel's socket diagnostics cannot answer.
std::vector<Listener> LoopbackListenersFromTables(int port);
// Whether the process with that identifier holds the socket among its descriptors (readable for
// processes of our own user only, which are the only ones a client should trust).
bool ProcessHoldsSocket(int pid, uint64_t inode);

}  // namespace qv::net
