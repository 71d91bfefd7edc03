#include "platform/net.h"

#include <gtest/gtest.h>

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

}  // namespace
