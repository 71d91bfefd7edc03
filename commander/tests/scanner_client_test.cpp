// The scanning client on its own: pattern preparation, the command queue against a recording
// server of the test's own, and the client against the real service on a temporary device.
#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "installation/service_contract.h"
#include "platform/net.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"
#include "scanner_client.h"

using qv::commander::CScannerClient;
using qv::commander::PreparePattern;

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const qv::commander::Pattern& p) {
    return {p.bytes.begin(), p.bytes.begin() + p.length};
}

// The service's announcement of itself, made by a stand-in of the test's own: this process
// holds the listener, so the client takes it for the device's service.
qv::objects::Section Announce(int port) {
    qv::objects::Section block = qvtest::ValueOf(qv::objects::Section::CreateBlock(
        qv::scanner::ServiceBlockName(port), qv::scanner::service_block::kSize));
    const auto info = qv::scanner::EncodeServiceInfo({qv::process::CurrentProcessId(), port});
    std::copy(info.begin(), info.end(), qvtest::ValueOf(block.MapView()).Data());
    return block;
}

// Accepts one connection and records the frames it receives.
class RecordingServer {
public:
    RecordingServer()
        : port_(qvtest::FreePort()),
          listen_(qvtest::BindLoopback(port_, true)),
          announced_(Announce(port_)) {
        EXPECT_TRUE(listen_.Valid());
        thread_ = std::thread([this] {
            qv::Result<qv::net::Socket> accepted = listen_.Accept();
            if (!accepted) return;
            const qv::net::Socket c = std::move(accepted).value();
            std::vector<uint8_t> frame(1038);
            for (;;) {
                size_t got = 0;
                while (got < frame.size()) {
                    const qv::Result<size_t> n = c.Receive(frame.data() + got, frame.size() - got);
                    if (!n || *n == 0) return;
                    got += *n;
                }
                std::lock_guard lock(mutex_);
                frames_.emplace_back(frame[3] | frame[4] << 8,
                                     int(frame[11] | frame[12] << 8 | frame[13] << 16));
            }
        });
    }
    ~RecordingServer() {
        listen_.Shutdown();
        thread_.join();
    }
    int port() const { return port_; }
    // Message identifier and first payload word of each frame received.
    std::vector<std::pair<int, int>> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    qvtest::TempDevice dev_;
    int port_;
    qv::net::Socket listen_;
    qv::objects::Section announced_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<int, int>> frames_;
};

}  // namespace

TEST(Pattern, HexadecimalPairsTextAndWideText) {
    struct Case {
        std::u16string s;
        bool binary;
        int16_t type;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {u"4D 5A", true, 1, {0x4D, 0x5A}},
        {u"4d 5a", true, 1, {0x74, 0x81}},  // only upper-case letters give the usual values
        {u"00 FF 10", true, 2, {0x00, 0xFF, 0x10}},
        {u"4D  5A", true, 1, {0x4D, 0x5A}},  // an empty piece between two blanks is no byte
        {u"needle", false, 1, {'n', 'e', 'e', 'd', 'l', 'e'}},
        {u"ä", false, 1, {0xC3, 0xA4}},  // 8-bit text is UTF-8
        {u"hi", false, 2, {'h', 0, 'i', 0}},
        {u"Ωx", false, 0, {0xA9, 0x03, 'x', 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bytes(PreparePattern(c.s, c.binary, c.type)), c.bytes)
            << qv::text::Utf16ToUtf8(c.s);
    EXPECT_EQ(PreparePattern(std::u16string(300, u'a'), false, 1).length, 256);
    EXPECT_EQ(PreparePattern(std::u16string(300, u'a'), false, 2).length, 256);
}

TEST(ScannerClientQueue, CommandsAreSentInOrderAndNoneIsLost) {
    RecordingServer server;
    CScannerClient client;
    client.SetCommPort(server.port());
    const int32_t n = static_cast<int32_t>(CScannerClient::kMaxPendingCommands);
    // Before the connection: queued up to the bound; past it the newest waiting one is replaced.
    for (int32_t i = 0; i < n + 5; ++i) client.ShowHideWaitCursor(i);
    client.Connect();
    ASSERT_EQ(client.IsConnected(), 1);
    ASSERT_TRUE(qvtest::WaitFor([&] { return server.Frames().size() == size_t(n); }, 20000));
    // A scan, a burst of counters requests and a list request: all arrive, in order.
    client.ScanFileOrPath(u"\\", u"*.*", 1);
    for (int i = 0; i < 500; ++i) client.GetScanCounters();
    client.GetNextInfectedFile();  // a block of the list from its start
    ASSERT_TRUE(qvtest::WaitFor([&] { return server.Frames().back().first == 10; }, 20000));
    const auto frames = server.Frames();
    for (int32_t i = 0; i < n - 1; ++i) EXPECT_EQ(frames[i], std::make_pair(7, i));
    EXPECT_EQ(frames[n - 1], std::make_pair(7, n + 4));
    ASSERT_GE(frames.size(), size_t(n + 3));
    EXPECT_EQ(frames[n].first, 1);
    for (size_t i = n + 1; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].first, 2);
    client.Disconnect();
    EXPECT_EQ(client.IsConnected(), 0);
}

class ScannerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev.InstallProgram("QVFileScanner.exe", "\\Storage\\Suite\\QVFileScanner.exe");
        fs::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                      dev.Host("\\Storage\\Suite\\QVVirusDB.dat"));
        client.SetInstallPath(u"\\Storage\\Suite");
        client.SetQuarantinePath(u"\\Storage\\Suite\\_quarantine_");
        client.SetCommPort(qvtest::FreePort());
    }
    void TearDown() override {
        client.Disconnect();
        client.StopProcess();
    }
    void StartAndConnect() {
        client.StartProcess();
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                client.Connect();
                return client.IsConnected() == 1;
            },
            20000));
    }
    bool WaitForJobEnd() {
        return qvtest::WaitFor(
            [&] {
                client.GetScanCounters();
                qv::time::Sleep(20);
                return client.ScanInProgress() == 0;
            },
            60000);
    }
    bool NextEntry() {
        client.GetNextInfectedFile();
        return qvtest::WaitFor([&] { return client.NewInfectedFileInBuffer() == 1; }, 20000);
    }

    qvtest::TempDevice dev;
    CScannerClient client;
};

TEST_F(ScannerClientTest, InstallPathNamesTheProgramAndTheRoot) {
    dev.InstallProgram("qvtest_child", "\\Storage\\Suite\\QVFileScanner.exe");
    client.SetCommPort(4321);
    EXPECT_EQ(client.ScannerProgramPath(), u"\\Storage\\Suite\\QVFileScanner.exe");
    client.StartProcess();
    ASSERT_TRUE(qvtest::WaitFor([&] { return fs::exists(dev.Host("\\child.txt")); }, 20000));
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return dev.ReadFile("\\child.txt").find("device=") != std::string::npos; }, 20000));
    EXPECT_NE(dev.ReadFile("\\child.txt")
                  .find("arg=-kt6271 -port=4321 -root=[\\Storage\\Suite] "
                        "-quarantine=\\Storage\\Suite\\_quarantine_\n"),
              std::string::npos)
        << dev.ReadFile("\\child.txt");
}

TEST_F(ScannerClientTest, AProgramThatCannotStartIsKnownAtOnce) {
    struct Case {
        const char* what;
        std::function<void()> install;
        int error;
    } cases[] = {
        {"missing", [] {}, ENOENT},
        {"not executable",
         [&] { dev.WriteFile("\\Storage\\Suite\\QVFileScanner.exe", "#!/bin/sh\n"); }, EACCES},
        {"not a program",
         [&] {
             dev.WriteFile("\\Storage\\Suite\\QVFileScanner.exe", "no program at all");
             fs::permissions(dev.Host("\\Storage\\Suite\\QVFileScanner.exe"), fs::perms::owner_all);
         },
         ENOEXEC},
    };
    for (const auto& c : cases) {
        // The installed program is a link to the built one: replace the link, never write through.
        fs::remove(dev.Host("\\Storage\\Suite\\QVFileScanner.exe"));
        c.install();
        const qv::Status s = client.StartProcess();
        EXPECT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.code(), c.error) << c.what << ": " << s.ToString();
        EXPECT_NE(s.context().find("QVFileScanner.exe"), std::string::npos) << s.ToString();
    }
}

TEST_F(ScannerClientTest, NextInfectedFileBeforeAnyScan) {
    StartAndConnect();
    ASSERT_TRUE(NextEntry());
    EXPECT_EQ(client.EndOfInfectedList(), 1);
    EXPECT_EQ(client.InfectedFileIndex(), -1);
    EXPECT_EQ(client.InfectedFileName(), u"");
}

TEST_F(ScannerClientTest, ScanFollowedAtOnceByCountersStillRuns) {
    dev.WriteFile("\\Storage\\Data\\a.txt", "clean");
    dev.WriteFile("\\Storage\\Data\\b.com",
                  "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    StartAndConnect();
    client.ScanFileOrPath(u"\\Storage\\Data", u"*.*", 1);
    // The client's view of the job starts at once; looked at before the counters are asked for,
    // whose reply may already tell of the job's end on a busy machine.
    EXPECT_EQ(client.ScanInProgress(), 1);
    client.GetScanCounters();
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(client.TotalFilesScanned(), 2);
    EXPECT_EQ(client.TotalFilesInfected(), 1);
}

TEST_F(ScannerClientTest, ConnectWhileConnectedMakesANewConnection) {
    StartAndConnect();
    client.Connect();
    EXPECT_EQ(client.IsConnected(), 1);
    ASSERT_TRUE(NextEntry());  // the new connection is served
    EXPECT_EQ(client.EndOfInfectedList(), 1);
}

TEST_F(ScannerClientTest, StopProcessEndsTheServiceAndChangesNothingWithoutOne) {
    const std::u16string event = qv::text::Format("QVFS_%d", client.CommPort());
    client.StopProcess();  // no service: nothing is left behind
    EXPECT_FALSE(qv::objects::Event::Open(event).ok());
    StartAndConnect();
    EXPECT_TRUE(qv::objects::Event::Open(event).ok());
    client.Disconnect();
    client.StopProcess();
    // The service held the event; it is gone once the service has ended.
    EXPECT_TRUE(qvtest::WaitFor([&] { return !qv::objects::Event::Open(event).ok(); }, 20000));
}

// The whole device goes away under the service, its stop event with it: nobody could ask the
// service to end, so it ends by itself.
TEST_F(ScannerClientTest, ServiceEndsWhenItsDeviceIsRemoved) {
    StartAndConnect();
    client.Disconnect();
    fs::remove_all(dev.Root());
    // Asked of the port itself: the client can no longer reach anything of the removed device.
    const int port = client.CommPort();
    ASSERT_TRUE(qv::net::Socket::ConnectLoopback(port).ok());
    EXPECT_TRUE(
        qvtest::WaitFor([&] { return !qv::net::Socket::ConnectLoopback(port).ok(); }, 20000))
        << "the service ran on without its device";
}

// The device's files go away while the service scans them: the job ends, the service still
// answers, and it still ends when asked.
TEST_F(ScannerClientTest, FilesRemovedUnderAScanEndTheJobAndTheServiceServesOn) {
    ASSERT_TRUE(
        qv::registry::SetDword(qv::registry::Hive::LocalMachine, u"System\\Platform", u"Pacing", 1)
            .ok());  // the handheld's yields make the job outlast us
    // Four blocks a file: two yields each.
    const std::string clean(64 * 1024, 'c');
    for (int f = 0; f < 10; ++f)
        for (int i = 0; i < 20; ++i)
            dev.WriteFile("\\Data\\f" + std::to_string(f) + "\\" + std::to_string(i) + ".txt",
                          clean);
    StartAndConnect();
    client.ScanFileOrPath(u"\\Data", u"*.*", 1);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            client.GetScanCounters();
            qv::time::Sleep(20);
            return client.TotalFilesScanned() > 0;
        },
        20000));
    fs::remove_all(dev.Fs());
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_LT(client.TotalFilesScanned(), 200);
    EXPECT_EQ(client.IsConnected(), 1);

    // A new scan of the empty device runs and ends.
    fs::create_directories(dev.Fs());
    client.ScanFileOrPath(u"\\", u"*.*", 1);
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(client.TotalFilesScanned(), 0);

    const std::u16string event = qv::text::Format("QVFS_%d", client.CommPort());
    client.Disconnect();
    client.StopProcess();
    EXPECT_TRUE(qvtest::WaitFor([&] { return !qv::objects::Event::Open(event).ok(); }, 20000));
}

// The infected list a reply's worth at a time: more than a job lists (the 1 024-entry cut and the
// scan again for the rest), every entry once and in the list's order, nearly all of them there at
// once; a path too long for a reply still comes whole. The list of what could not be read too.
TEST_F(ScannerClientTest, LongListsAreReadWholeAndInOrderAReplysWorthAtATime) {
    constexpr int kFiles = 1100;
    for (int i = 0; i < kFiles; ++i)
        dev.WriteFile("\\Many\\e" + std::to_string(10000 + i) + ".txt", "a needle");
    const std::string deep = "\\Many\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') +
                             "\\" + std::string(200, 'c');
    dev.WriteFile(deep + "\\y.txt", "needle");
    for (int i = 0; i < 70; ++i)
        fs::create_symlink("/etc/hostname", dev.Host("\\Many\\link" + std::to_string(100 + i)));
    StartAndConnect();
    std::vector<std::u16string> names;
    std::u16string deepFolder;
    int atOnce = 0;
    for (const int32_t firstListed : {0, 1024}) {
        client.SetFirstListed(firstListed);
        client.ScanFileOrPathByString(u"\\Many", u"*.*", 1, u"needle", 0, 0, 1);
        ASSERT_TRUE(WaitForJobEnd());
        ASSERT_EQ(client.TotalFilesInfected(), kFiles + 1);
        for (int32_t index = 0;; ++index) {
            client.GetNextInfectedFile();
            if (client.NewInfectedFileInBuffer() == 1) ++atOnce;
            ASSERT_EQ(client.WaitForReply(20000), 1);
            ASSERT_EQ(client.NewInfectedFileInBuffer(), 1);
            if (client.EndOfInfectedList() == 1) {
                EXPECT_EQ(client.InfectedFileIndex(), -1);
                EXPECT_EQ(index, firstListed == 0 ? 1024 : kFiles + 1 - 1024);
                break;
            }
            ASSERT_EQ(client.InfectedFileIndex(), index);
            EXPECT_EQ(client.TotalFileMatches(), 1);
            names.push_back(client.InfectedFileName());
            if (client.InfectedFileName() == u"y.txt") deepFolder = client.InfectedFilePath();
        }
    }
    ASSERT_EQ(names.size(), size_t(kFiles + 1));
    EXPECT_EQ(std::set<std::u16string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(qv::text::Utf16ToUtf8(deepFolder), deep);
    // Only the first entry of a reply can have been waited for; about 15 come in one.
    EXPECT_GT(atOnce, kFiles * 3 / 4);

    // Links that lead out of the device could not be read: each named once, in order, with why.
    client.SetFirstListed(0);
    client.ScanFileOrPath(u"\\Many", u"link*", 0);
    ASSERT_TRUE(WaitForJobEnd());
    ASSERT_EQ(client.TotalNotRead(), 70);
    for (int32_t i = 0; i < 70; ++i) {
        ASSERT_EQ(client.ReadListEntry(1, i, 20000), 1) << i;
        EXPECT_EQ(client.ListEntryPath(),
                  qv::text::Utf8ToUtf16("\\Many\\link" + std::to_string(100 + i)));
        EXPECT_EQ(client.ListEntryReason(), u"a link that leads out of the device");
        EXPECT_EQ(client.ListEntryKind(), 0);
    }
    EXPECT_EQ(client.ReadListEntry(1, 70, 20000), 0);
    EXPECT_EQ(client.ListEntryPath(), u"");
}

// A reply to a list request that no service writes ends the connection with the reason, instead
// of showing a made-up entry or waiting for ever.
TEST(ScannerClientWait, AListReplyThatDoesNotAddUpEndsTheConnection) {
    qvtest::TempDevice dev;
    const int port = qvtest::FreePort();
    qv::net::Socket listening = qvtest::BindLoopback(port, true);
    qv::objects::Section announced = Announce(port);
    std::thread server([&] {
        qv::Result<qv::net::Socket> accepted = listening.Accept();
        if (!accepted) return;
        std::vector<uint8_t> frame(1038);
        for (size_t got = 0; got < frame.size();) {
            const qv::Result<size_t> n = accepted->Receive(frame.data() + got, frame.size() - got);
            if (!n || *n == 0) return;
            got += *n;
        }
        // A block of the infected list with 2 entries announced and none written.
        qv::protocol::Frame reply = qv::protocol::CListBlockWriter({0, 0}).Finish(false);
        reply[11 + 8] = 2;
        (void)accepted->SendAll(reply.data(), reply.size());
        char c;
        (void)accepted->Receive(&c, 1);  // until the client hangs up
    });
    CScannerClient client;
    client.SetCommPort(port);
    client.Connect();
    ASSERT_EQ(client.IsConnected(), 1);
    client.GetNextInfectedFile();
    EXPECT_EQ(client.WaitForReply(20000), -1);
    EXPECT_EQ(client.IsConnected(), 0);
    EXPECT_EQ(client.NewInfectedFileInBuffer(), 0);
    EXPECT_NE(client.LastError().find(u"cannot be read"), std::u16string::npos)
        << qv::text::Utf16ToUtf8(client.LastError());
    client.Disconnect();
    listening.Shutdown();
    server.join();
}

// A wait for a reply ends with the reply, its time-out, or the loss of the connection, which is
// then named: a server that owes a reply for 10 s is given up (the recording server never
// answers, and its end waits for the client to let go).
TEST(ScannerClientWait, AWaitEndsOnItsTimeOutOrWhenTheConnectionIsLost) {
    CScannerClient client;
    {
        RecordingServer server;  // records, never answers
        client.SetCommPort(server.port());
        client.Connect();
        ASSERT_EQ(client.IsConnected(), 1);
        EXPECT_EQ(client.WaitForReply(50), 1);  // nothing asked yet
        client.GetScanCounters();
        EXPECT_EQ(client.WaitForReply(50), 0);
        EXPECT_EQ(client.LastError(), u"");
    }
    EXPECT_EQ(client.WaitForReply(10000), -1);
    EXPECT_EQ(client.IsConnected(), 0);
    EXPECT_NE(client.LastError().find(u"scanner service"), std::u16string::npos)
        << qv::text::Utf16ToUtf8(client.LastError());

    // A listener that never announced itself as this device's service is not connected to.
    qvtest::TempDevice dev;
    const int port = qvtest::FreePort();
    qv::net::Socket stranger = qvtest::BindLoopback(port, true);
    client.SetCommPort(port);
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            client.Connect();
            return client.LastError().find(u"held by another program") != std::u16string::npos;
        },
        5000));
    EXPECT_EQ(client.IsConnected(), 0);
}
