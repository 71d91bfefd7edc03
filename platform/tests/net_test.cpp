#include "platform/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

using qv::net::Socket;
using qv::net::Wakeup;

struct Pair {
    Socket listening, client, server;
};

Pair Connected() {
    Pair p;
    p.listening = Socket::ListenLoopback(0, 1).value();
    p.client = Socket::ConnectLoopback(p.listening.LocalPort()).value();
    p.server = p.listening.Accept().value();
    return p;
}

TEST(NetWait, AWakeupEndsTheWaitOnceAndIsKeptUntilSeen) {
    Pair p = Connected();
    Wakeup wakeup;
    // Nothing to read, nothing signalled: the period passes with nothing set.
    auto r = p.server.Wait(true, false, 10, &wakeup);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->any());
    // A signal given before the wait ends the next wait, and only that one.
    wakeup.Signal();
    wakeup.Signal();
    r = p.server.Wait(true, false, 60'000, &wakeup);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->woken);
    EXPECT_FALSE(r->readable);
    r = p.server.Wait(true, false, 0, &wakeup);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->woken);
    // A signal from another thread ends a wait in progress.
    std::thread signaller([&] { wakeup.Signal(); });
    r = p.server.Wait(true, false, 60'000, &wakeup);
    signaller.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->woken);
    // Data still reads as readable with a wakeup given.
    const char byte = 'x';
    ASSERT_TRUE(p.client.SendAll(&byte, 1));
    r = p.server.Wait(true, false, 60'000, &wakeup);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->readable);
    EXPECT_FALSE(r->woken);
}

TEST(NetWait, AListeningSocketReadsReadableWhileAClientWaitsToBeAccepted) {
    Socket listening = Socket::ListenLoopback(0, 4).value();
    auto r = listening.Wait(true, false, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->readable);
    Socket client = Socket::ConnectLoopback(listening.LocalPort()).value();
    r = listening.Wait(true, false, 60'000);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->readable);
    Socket server = listening.Accept().value();
    r = listening.Wait(true, false, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->readable);
}

TEST(NetSend, ASendTimeOutEndsASendToAPeerThatNeverReads) {
    Pair p = Connected();
    ASSERT_TRUE(p.server.SetSendTimeout(50));
    const std::vector<char> block(1 << 16, 'x');
    // The peer's receive buffer and our send buffer fill; then a send gives up instead of blocking.
    qv::Status sent;
    for (int i = 0; i < 100'000 && sent.ok(); ++i)
        sent = p.server.SendAll(block.data(), block.size());
    EXPECT_FALSE(sent.ok());
    EXPECT_EQ(sent.code(), EAGAIN);
}

// A raw listener of another kind than the suite's, as another program would open it.
int RawListener(int family, const char* address, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(NetListeners, EveryListenerThatLoopbackReachesIsFoundWithItsOwner) {
    Socket ours = Socket::ListenLoopback(0, 1).value();
    const int port = ours.LocalPort();
    const auto found = qv::net::LoopbackListeners(port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uid, ::getuid());
    EXPECT_TRUE(qv::net::ProcessHoldsSocket(::getpid(), found[0].inode));
    EXPECT_FALSE(qv::net::ProcessHoldsSocket(::getpid(), found[0].inode + 1));
    EXPECT_FALSE(qv::net::ProcessHoldsSocket(-1, found[0].inode));
    ours.Close();
    EXPECT_TRUE(qv::net::LoopbackListeners(port).empty());

    const struct {
        int family;
        const char* address;
        bool reaches;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},  {AF_INET, "0.0.0.0", true},
        {AF_INET6, "::", true},        {AF_INET6, "::ffff:127.0.0.1", true},
        {AF_INET, "127.0.0.2", false}, {AF_INET6, "::1", false},
    };
    for (const auto& c : cases) {
        Socket free = Socket::ListenLoopback(0, 1).value();
        const int p = free.LocalPort();
        free.Close();
        const int fd = RawListener(c.family, c.address, p);
        if (fd < 0) continue;  // an address family this host does not offer
        // Both ways of asking the kernel: socket diagnostics, and the tables they fall back on.
        for (const auto& listeners :
             {qv::net::LoopbackListeners(p), qv::net::LoopbackListenersFromTables(p)}) {
            EXPECT_EQ(listeners.size(), c.reaches ? 1u : 0u) << c.address;
            if (!listeners.empty()) {
                EXPECT_EQ(listeners[0].uid, ::getuid()) << c.address;
                EXPECT_TRUE(qv::net::ProcessHoldsSocket(::getpid(), listeners[0].inode))
                    << c.address;
            }
        }
        ::close(fd);
    }
}

}  // namespace
