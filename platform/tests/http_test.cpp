// The HTTP client against a loopback server of the test's own: blocks are filled, lengths and
// statuses come through, a cancellation ends a stalled transfer at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/http.h"
#include "qvtest/device.h"
#include "qvtest/http_server.h"

namespace {

using namespace qv::http;
using qvtest::HttpServer;

std::unique_ptr<Session> Direct(Cancellation* cancel = nullptr) {
    return qvtest::ValueOf(Session::Open("test agent", AccessType::Direct, "", cancel));
}

TEST(Http, ReadsFillTheBufferUntilTheEnd) {
    HttpServer server;
    HttpServer::Response r;
    r.pieces = {
        {std::string(1000, 'a')}, {std::string(1000, 'b'), 20}, {std::string(600, 'c'), 20}};
    server.Serve("/f", r);
    auto session = Direct();
    ASSERT_TRUE(session);
    auto request = qvtest::ValueOf(Request::Open(*session, server.Address() + "/f"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->StatusCode(), 200);
    EXPECT_EQ(request->ContentLength(), 2600u);
    char buf[2048];
    EXPECT_EQ(*request->Read(buf, sizeof buf), 2048u);  // across the pieces
    EXPECT_EQ(std::string(buf, 1000), std::string(1000, 'a'));
    EXPECT_EQ(*request->Read(buf, sizeof buf), 552u);
    EXPECT_EQ(*request->Read(buf, sizeof buf), 0u);
    EXPECT_EQ(*request->Read(buf, sizeof buf), 0u);
    EXPECT_TRUE(request->LastStatus());
}

TEST(Http, StatusesLengthsAndFailures) {
    HttpServer server;
    HttpServer::Response noLength;
    noLength.announceLength = false;
    noLength.pieces = {{"until the close"}};
    server.Serve("/nolength", noLength);
    HttpServer::Response cut;
    cut.length = 100;
    cut.pieces = {{"only this"}};
    server.Serve("/cut", cut);
    auto session = Direct();
    char buf[64];

    auto missing = qvtest::ValueOf(Request::Open(*session, server.Address() + "/missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->StatusCode(), 404);

    auto open = qvtest::ValueOf(Request::Open(*session, server.Address() + "/nolength"));
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->ContentLength());
    EXPECT_EQ(*open->Read(buf, sizeof buf), 15u);

    auto shortBody = qvtest::ValueOf(Request::Open(*session, server.Address() + "/cut"));
    ASSERT_TRUE(shortBody);
    EXPECT_EQ(*shortBody->Read(buf, sizeof buf), 9u);  // what came, then the failure
    EXPECT_EQ(FailureOf(shortBody->LastStatus()), Failure::NoResponse);
    const auto failed = shortBody->Read(buf, sizeof buf);
    EXPECT_FALSE(failed);
    EXPECT_EQ(FailureOf(failed.status()), Failure::NoResponse);

    // Each failure says which it was, in its kind too, and why.
    const auto refusedPort =
        Request::Open(*session, "http://127.0.0.1:" + std::to_string(qvtest::FreePort()) + "/x");
    EXPECT_FALSE(refusedPort);
    EXPECT_EQ(FailureOf(refusedPort.status()), Failure::NoResponse);
    EXPECT_FALSE(refusedPort.status().context().empty());
    const auto notHttp = Request::Open(*session, "file:///etc/passwd");
    EXPECT_EQ(FailureOf(notHttp.status()), Failure::Refused);
    EXPECT_EQ(notHttp.status().kind(), qv::Status::Kind::kNotSupported);
    EXPECT_FALSE(Session::Open("a", AccessType::NamedProxy, "", nullptr));
}

TEST(Http, CancellationEndsAStalledReadAtOnce) {
    HttpServer server;
    HttpServer::Response stalled;
    stalled.pieces = {{"first"}, {"never", 0, true}};
    server.Serve("/stall", stalled);
    Cancellation cancel;
    auto session = Direct(&cancel);
    auto request = qvtest::ValueOf(Request::Open(*session, server.Address() + "/stall"));
    ASSERT_TRUE(request);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.Cancel();
    });
    char buf[64];
    const auto cut = request->Read(buf, sizeof buf);
    EXPECT_FALSE(cut);
    EXPECT_EQ(FailureOf(cut.status()), Failure::Cancelled);
    stopper.join();
    EXPECT_TRUE(cancel.Cancelled());
    EXPECT_TRUE(cancel.Wait(10'000));  // returns at once once cancelled
    request.reset();
    server.Release();
}

TEST(Http, EscapesOneSegment) {
    EXPECT_EQ(EscapeSegment("upd27.exe"), "upd27.exe");
    EXPECT_EQ(EscapeSegment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
    EXPECT_EQ(EscapeSegment("\xC3\xA9"), "%C3%A9");
}

TEST(Files, MakeExecutableLetsAFileRun) {
    qvtest::TempDevice dev;
    dev.WriteFile("\\run.sh", "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(stat(dev.Host("\\run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    EXPECT_TRUE(qv::files::MakeExecutable(u"\\run.sh"));
    ASSERT_EQ(stat(dev.Host("\\run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0100, 0100u);
    EXPECT_FALSE(qv::files::MakeExecutable(u"\\missing"));
    EXPECT_FALSE(qv::files::MakeExecutable(u"\\"));  // a folder
}

}  // namespace
