// Starts the real QVFileScanner on a temporary device and talks to it with a raw socket client
// that builds and reads frames byte by byte, independent of the service's own codec.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
int32_t Get32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
    return static_cast<int32_t>(v);
}
void PutWide(Bytes& b, size_t at, const std::string& ascii) {
    for (size_t i = 0; i < ascii.size(); ++i) b[at + 2 * i] = static_cast<uint8_t>(ascii[i]);
}
std::string GetWide(const Bytes& b, size_t at, size_t maxChars) {
    std::string s;
    for (size_t i = 0; i < maxChars && (b[at + 2 * i] || b[at + 2 * i + 1]); ++i)
        s.push_back(static_cast<char>(b[at + 2 * i]));
    return s;
}

// A frame: "<B>", id, payload length, payload from frame offset 11, "<E>".
Bytes Frame(int32_t id, int32_t length) {
    Bytes f(1038, 0);
    std::memcpy(f.data(), "<B>", 3);
    Put32(f, 3, id);
    Put32(f, 7, length);
    std::memcpy(f.data() + 1035, "<E>", 3);
    return f;
}
Bytes ScanFrame(const std::string& root, const std::string& mask, int subFolders) {
    Bytes f = Frame(1, 196);
    PutWide(f, 11, root);
    PutWide(f, 11 + 128, mask);
    Put32(f, 11 + 192, subFolders);
    return f;
}
Bytes SearchFrame(const std::string& root, const std::string& mask, const Bytes& pattern,
                  int ignoreCase, int16_t textType, int32_t firstListed = 0) {
    Bytes f = Frame(4, 468);
    Put32(f, 11 + 468, firstListed);
    PutWide(f, 11, root);
    PutWide(f, 11 + 128, mask);
    Put32(f, 11 + 192, 1);
    std::memcpy(f.data() + 11 + 196, pattern.data(), pattern.size());
    Put32(f, 11 + 452, static_cast<int32_t>(pattern.size()));
    Put32(f, 11 + 460, ignoreCase);
    f[11 + 464] = static_cast<uint8_t>(textType);
    return f;
}
Bytes IndexFrame(int32_t id, int32_t value) {
    Bytes f = Frame(id, 4);
    Put32(f, 11, value);
    return f;
}

struct Counters {
    int files, folders, infected, inProgress;
    std::string current;
};
// An entry of a list-block reply (11): its numbers and its four texts.
struct BlockEntry {
    int index, kind, reason, matches, id;
    std::string path, name, virus, whole;
    bool operator==(const BlockEntry&) const = default;
};
struct Block {
    int list, first, count, end;
    std::vector<BlockEntry> entries;
};
// The entry-path reply (9) to a request from offset 0: the whole length (-1: no entry), reason,
// kind and the first piece.
struct EntryPathPiece {
    int total, reason, kind;
    std::string piece;
};
struct Entry {
    int index, end;
    std::string folder, name;
    int matches;
    std::string virus;
    int id;
};

class Client {
public:
    explicit Client(int port) : socket_(qvtest::ConnectLoopback(port, 10000)) {
        // A reply that never comes fails the test instead of hanging.
        if (socket_.Valid()) {
            EXPECT_TRUE(socket_.SetReceiveTimeout(20000).ok());
        }
    }
    bool Connected() const { return socket_.Valid(); }
    void Send(const Bytes& b) { SendRaw(b.data(), b.size()); }
    void SendRaw(const void* p, size_t n) { ASSERT_TRUE(socket_.SendAll(p, n).ok()); }
    // Exactly one reply frame; empty when the connection closed or nothing came.
    Bytes Receive() {
        Bytes f(1038);
        size_t got = 0;
        while (got < f.size()) {
            const qv::Result<size_t> n = socket_.Receive(f.data() + got, f.size() - got);
            if (!n || *n == 0) return {};
            got += *n;
        }
        return f;
    }
    Counters GetCounters() {
        Send(Frame(2, 536));
        const Bytes r = Receive();
        EXPECT_EQ(r.size(), 1038u);
        if (r.empty()) return {-1, -1, -1, -1, ""};
        EXPECT_EQ(Get32(r, 3), 2);
        return {Get32(r, 11), Get32(r, 15), Get32(r, 19), Get32(r, 23), GetWide(r, 27, 260)};
    }
    Counters WaitForJobEnd() {
        Counters c{};
        // A round trip may be quick: the wait is bounded by time, about 20 s.
        for (int i = 0; i < 4000; ++i) {
            c = GetCounters();
            if (c.inProgress != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return c;
    }
    Entry GetEntry(int index) {
        Send(IndexFrame(5, index));
        const Bytes r = Receive();
        EXPECT_EQ(r.size(), 1038u);
        if (r.empty()) return {};
        EXPECT_EQ(Get32(r, 3), 6);
        EXPECT_EQ(Get32(r, 7), 656);
        const size_t p = 11;
        return {Get32(r, p),
                Get32(r, p + 4),
                GetWide(r, p + 8, 128),
                GetWide(r, p + 264, 128),
                Get32(r, p + 520),
                GetWide(r, p + 524, 64),
                Get32(r, p + 652)};
    }
    std::vector<Entry> AllEntries() {
        std::vector<Entry> all;
        for (int i = 0;; ++i) {
            Entry e = GetEntry(i);
            if (e.end != 0) break;
            all.push_back(e);
        }
        return all;
    }
    Block GetBlock(int list, int first) {
        Bytes f = Frame(10, 8);
        Put32(f, 11, list);
        Put32(f, 15, first);
        Send(f);
        const Bytes r = Receive();
        EXPECT_EQ(r.size(), 1038u);
        if (r.empty()) return {-1, -1, 0, 1, {}};
        EXPECT_EQ(Get32(r, 3), 11);
        EXPECT_EQ(Get32(r, 7), 1024);
        Block b{Get32(r, 11), Get32(r, 15), Get32(r, 19), Get32(r, 23), {}};
        size_t at = 11 + 16;
        for (int i = 0; i < b.count && at + 36 <= 1035; ++i) {
            BlockEntry e{Get32(r, at),
                         Get32(r, at + 4),
                         Get32(r, at + 8),
                         Get32(r, at + 12),
                         Get32(r, at + 16),
                         "",
                         "",
                         "",
                         ""};
            const int lengths[] = {Get32(r, at + 20), Get32(r, at + 24), Get32(r, at + 28),
                                   Get32(r, at + 32)};
            std::string* texts[] = {&e.path, &e.name, &e.virus, &e.whole};
            at += 36;
            for (int t = 0; t < 4; ++t) {
                *texts[t] = GetWide(r, at, static_cast<size_t>(lengths[t]));
                at += 2 * static_cast<size_t>(lengths[t]);
            }
            EXPECT_LE(at, 1035u);
            b.entries.push_back(e);
        }
        return b;
    }
    // A list read a block at a time, from its start to the end the service reports.
    std::vector<BlockEntry> AllBlockEntries(int list) {
        std::vector<BlockEntry> all;
        for (int first = 0;;) {
            const Block b = GetBlock(list, first);
            EXPECT_EQ(b.list, list);
            EXPECT_EQ(b.first, first);
            all.insert(all.end(), b.entries.begin(), b.entries.end());
            if (b.end != 0 || b.count <= 0) break;
            first += b.count;
        }
        return all;
    }
    EntryPathPiece GetEntryPath(int list, int index) {
        Bytes f = Frame(8, 12);
        Put32(f, 11, list);
        Put32(f, 15, index);
        Send(f);
        const Bytes r = Receive();
        EXPECT_EQ(r.size(), 1038u);
        if (r.empty()) return {-2, 0, 0, ""};
        EXPECT_EQ(Get32(r, 3), 9);
        return {Get32(r, 11 + 12), Get32(r, 11 + 20), Get32(r, 11 + 24),
                GetWide(r, 11 + 28, static_cast<size_t>(std::max(0, Get32(r, 11 + 16))))};
    }
    bool ClosedByPeer() {
        char c;
        const qv::Result<size_t> n = socket_.Receive(&c, 1);
        return n && *n == 0;
    }
    // Reads whatever the service sent until the connection ends: true when the service closed it
    // (an orderly end, or a reset because requests were left unread), false when nothing ended it
    // within the receive time-out.
    bool EndedByPeer() {
        std::vector<uint8_t> sink(1 << 16);
        for (;;) {
            const qv::Result<size_t> n = socket_.Receive(sink.data(), sink.size());
            if (!n) return n.status().code() != EAGAIN;
            if (*n == 0) return true;
        }
    }
    const qv::net::Socket& Raw() const { return socket_; }

private:
    qv::net::Socket socket_;
};

class ScannerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev.InstallProgram("QVFileScanner.exe", "\\Program Files\\QV Suite\\QVFileScanner.exe");
        fs::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                      dev.Host("\\Program Files\\QV Suite\\QVVirusDB.dat"));
        port = qvtest::FreePort();
    }
    void TearDown() override {
        for (auto& p : started)
            if (p->Running()) (void)p->Kill();  // it may end by itself meanwhile
    }
    qv::process::Process& Start(const std::string& line) {
        started.push_back(qvtest::StartProcess(u"\\Program Files\\QV Suite\\QVFileScanner.exe",
                                               qv::text::Utf8ToUtf16(line)));
        EXPECT_TRUE(started.back());
        return *started.back();
    }
    // The handheld's yields: a job of a few hundred files then outlasts a request or two.
    void PaceTheService() {
        ASSERT_TRUE(qv::registry::SetDword(qv::registry::Hive::LocalMachine, u"System\\Platform",
                                           u"Pacing", 1)
                        .ok());
    }
    qv::process::Process& StartService() {
        return Start("-kt6271 -port=" + std::to_string(port) +
                     " -root=[\\Program Files\\QV Suite] -quarantine=\\Data\\Quarantine Box");
    }
    // Started and listening: a port that another program took meanwhile (the ports are picked at
    // random and other runs pick too) fails here instead of the test's client talking to it.
    qv::process::Process& StartServing() {
        qv::process::Process& p = StartService();
        EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ListensOn(p.Pid(), port); }, 20000))
            << "the service does not listen on port " << port;
        return p;
    }
    bool Stop() {
        auto ev = qv::objects::Event::Open(qv::text::Format("QVFS_%d", port));
        return ev && ev->Set();
    }
    // \Data: two clean files, the test file, a copy in the quarantine folder, one in a sub-folder.
    void MakeTree() {
        dev.WriteFile("\\Data\\clean.txt", "nothing to see");
        dev.WriteFile("\\Data\\notes.doc", std::string(5000, 'n'));
        dev.WriteFile("\\Data\\eicar.com", kEicar);
        dev.WriteFile("\\Data\\Quarantine Box\\0001.qvq", kEicar);
        dev.WriteFile("\\Data\\Sub\\deep.exe", "MZ" + kEicar + "tail");
    }
    std::vector<nlohmann::json> JournalOf(const char* kind) {
        std::vector<nlohmann::json> out;
        for (auto& l : dev.JournalLines())
            if (l["kind"] == kind) out.push_back(l);
        return out;
    }

    qvtest::TempDevice dev;
    int port = 0;
    std::vector<std::unique_ptr<qv::process::Process>> started;
};

TEST_F(ScannerServiceTest, VirusScanCountsAndListsInfectedFilesAndSkipsTheQuarantine) {
    MakeTree();
    StartServing();
    Client c(port);
    ASSERT_TRUE(c.Connected());
    c.Send(ScanFrame("\\Data", "*.*", 1));
    const Counters done = c.WaitForJobEnd();
    EXPECT_EQ(done.inProgress, 0);
    EXPECT_EQ(done.files, 4);
    EXPECT_EQ(done.folders, 2);  // \Data and \Data\Sub; the quarantine is not entered
    EXPECT_EQ(done.infected, 2);
    const auto entries = c.AllEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].index, 0);
    EXPECT_EQ(entries[0].folder, "\\Data");
    EXPECT_EQ(entries[0].name, "eicar.com");
    EXPECT_EQ(entries[0].virus, "EICAR-Test-File");
    EXPECT_EQ(entries[0].id, 1);
    EXPECT_EQ(entries[0].matches, 0);
    EXPECT_EQ(entries[1].index, 1);
    EXPECT_EQ(entries[1].folder, "\\Data\\Sub");
    EXPECT_EQ(entries[1].name, "deep.exe");
    const Entry end = c.GetEntry(2);
    EXPECT_EQ(end.index, -1);
    EXPECT_EQ(end.end, 1);
    EXPECT_EQ(end.name, "");
    // Counters stay readable after the job.
    const Counters again = c.GetCounters();
    EXPECT_EQ(again.files, 4);
    EXPECT_EQ(again.inProgress, 0);
}

TEST_F(ScannerServiceTest, SearchScanCountsThePattern) {
    dev.WriteFile("\\Docs\\a.txt", "Needle needle NEEDLE hay");
    dev.WriteFile("\\Docs\\b.txt", "no match here");
    std::u16string wide = u"xx needle yy Needle";
    dev.WriteFile("\\Docs\\w.txt",
                  std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2));
    StartServing();
    Client c(port);
    const Bytes needle = {'n', 'e', 'e', 'd', 'l', 'e'};
    c.Send(SearchFrame("\\Docs", "*.txt", needle, 1, 1));
    Counters done = c.WaitForJobEnd();
    EXPECT_EQ(done.files, 3);
    EXPECT_EQ(done.infected, 1);
    auto entries = c.AllEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_EQ(entries[0].matches, 3);
    EXPECT_EQ(entries[0].virus, "");
    EXPECT_EQ(entries[0].id, -1);

    Bytes wideNeedle;
    for (char ch : std::string("needle")) wideNeedle.insert(wideNeedle.end(), {uint8_t(ch), 0});
    c.Send(SearchFrame("\\Docs", "*.txt", wideNeedle, 0, 2));
    done = c.WaitForJobEnd();
    entries = c.AllEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "w.txt");
    EXPECT_EQ(entries[0].matches, 1);  // case kept: "Needle" is not counted
}

// A list longer than a job keeps (1 024 entries), read a block at a time and one entry at a time:
// the same entries in the same order, the cut at 1 024 and its continuation included. Names that
// fill their fields come with their whole path when it fits a reply, else with the fields.
TEST_F(ScannerServiceTest, ListBlocksGiveTheWholeListAsOneEntryAtATimeDoes) {
    for (int i = 0; i < 1100; ++i)
        dev.WriteFile("\\Many\\e" + std::to_string(10000 + i) + ".txt", "a needle");
    const std::string longName(140, 'n'), longFolder(150, 'f');
    // 614 characters: with its whole path the entry would not fit a reply.
    const std::string deep = "\\Many\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') +
                             "\\" + std::string(200, 'c');
    dev.WriteFile("\\Many\\" + longName + ".txt", "needle");
    dev.WriteFile("\\Many\\" + longFolder + "\\x.txt", "needle");
    dev.WriteFile(deep + "\\y.txt", "needle");
    StartServing();
    Client c(port);
    const Bytes needle = {'n', 'e', 'e', 'd', 'l', 'e'};
    const std::set<std::string> givenWhole = {"\\Many\\" + longName + ".txt",
                                              "\\Many\\" + longFolder + "\\x.txt"};
    int wholes = 0, cut = 0;  // long names, over both jobs
    for (const int firstListed : {0, 1024}) {
        SCOPED_TRACE(firstListed);
        c.Send(SearchFrame("\\Many", "*.*", needle, 0, 1, firstListed));
        ASSERT_EQ(c.WaitForJobEnd().infected, 1103);
        const std::vector<Entry> old = c.AllEntries();
        const std::vector<BlockEntry> blocks = c.AllBlockEntries(0);
        ASSERT_EQ(old.size(), firstListed == 0 ? 1024u : 79u);
        ASSERT_EQ(blocks.size(), old.size());
        for (size_t i = 0; i < old.size(); ++i) {
            SCOPED_TRACE(i);
            const Entry& o = old[i];
            const BlockEntry& b = blocks[i];
            EXPECT_EQ(b.index, o.index);
            EXPECT_EQ(b.matches, o.matches);
            EXPECT_EQ(b.virus, o.virus);
            EXPECT_EQ(b.id, o.id);
            EXPECT_EQ(b.kind, 0);
            EXPECT_EQ(b.reason, 0);
            if (o.folder.size() < 127 && o.name.size() < 127) {
                EXPECT_EQ(b.path, o.folder);
                EXPECT_EQ(b.name, o.name);
                EXPECT_EQ(b.whole, "");
                continue;
            }
            // The whole path as the entry-path messages give it.
            const EntryPathPiece full = c.GetEntryPath(0, o.index);
            if (full.total < 300) {
                ++wholes;
                EXPECT_EQ(b.whole, full.piece);
                EXPECT_TRUE(givenWhole.contains(b.whole)) << b.whole;
                EXPECT_EQ(b.path + b.name, "");
            } else {
                ++cut;
                EXPECT_EQ(b.path, o.folder);
                EXPECT_EQ(b.name, o.name);
                EXPECT_EQ(b.whole, "");
            }
        }
        // Past the end: no entry, and the end.
        const Block past = c.GetBlock(0, static_cast<int>(old.size()));
        EXPECT_EQ(past.count, 0);
        EXPECT_EQ(past.end, 1);
    }
    EXPECT_EQ(wholes, 2);
    EXPECT_EQ(cut, 1);
    const Block before = c.GetBlock(0, -1);
    EXPECT_EQ(before.count, 0);
    EXPECT_EQ(before.end, 1);
}

// The lists beside the infected one read the same way: what could not be read (here links that
// lead out of the device, more than one reply holds) and the member of each infected entry.
TEST_F(ScannerServiceTest, OtherListsReadInBlocksAsEntryByEntry) {
    MakeTree();
    for (int i = 0; i < 70; ++i)
        fs::create_symlink("/etc/hostname", dev.Host("\\Data\\link" + std::to_string(100 + i)));
    StartServing();
    Client c(port);
    c.Send(ScanFrame("\\Data", "*.*", 1));
    ASSERT_EQ(c.WaitForJobEnd().infected, 2);
    const std::vector<BlockEntry> unread = c.AllBlockEntries(1);
    ASSERT_EQ(unread.size(), 70u);
    for (size_t i = 0; i < unread.size(); ++i) {
        SCOPED_TRACE(i);
        const EntryPathPiece one = c.GetEntryPath(1, static_cast<int>(i));
        EXPECT_EQ(unread[i].index, static_cast<int>(i));
        EXPECT_EQ(unread[i].path, one.piece);
        EXPECT_EQ(static_cast<int>(unread[i].path.size()), one.total);
        EXPECT_EQ(unread[i].reason, one.reason);
        EXPECT_EQ(unread[i].reason, EXDEV);
        EXPECT_EQ(unread[i].kind, one.kind);
    }
    EXPECT_EQ(unread.front().path, "\\Data\\link100");
    const std::vector<BlockEntry> members = c.AllBlockEntries(3);
    ASSERT_EQ(members.size(), 2u);  // one each, empty: the hits are in the files' own bytes
    EXPECT_EQ(members[1], (BlockEntry{1, 0, 0, 0, 0, "", "", "", ""}));
    EXPECT_TRUE(c.AllBlockEntries(2).empty());
    EXPECT_TRUE(c.AllBlockEntries(77).empty());  // no such list
}

TEST_F(ScannerServiceTest, NextInfectedBeforeAnyScanIsTheEndOfTheList) {
    StartServing();
    Client c(port);
    const Entry e = c.GetEntry(0);
    EXPECT_EQ(e.index, -1);
    EXPECT_EQ(e.end, 1);
    const Counters zero = c.GetCounters();
    EXPECT_EQ(zero.files, 0);
    EXPECT_EQ(zero.inProgress, 0);
}

TEST_F(ScannerServiceTest, FramesInPiecesAndBackToBackRequests) {
    MakeTree();
    StartServing();
    Client c(port);
    const Bytes f = Frame(2, 536);
    for (size_t i = 0; i < f.size(); ++i) c.SendRaw(&f[i], 1);
    EXPECT_EQ(c.Receive().size(), 1038u);
    c.SendRaw(f.data(), 700);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.SendRaw(f.data() + 700, f.size() - 700);
    EXPECT_EQ(c.Receive().size(), 1038u);

    // A scan request and a counters request in one send: the scan still runs, and the counters
    // never claim that no job runs before it has ended.
    Bytes both = ScanFrame("\\Data", "*.*", 1);
    const Bytes counters = Frame(2, 536);
    both.insert(both.end(), counters.begin(), counters.end());
    c.Send(both);
    const Bytes r = c.Receive();
    ASSERT_EQ(r.size(), 1038u);
    if (Get32(r, 23) == 0) {
        EXPECT_EQ(Get32(r, 11), 4) << "a finished job must have run";
    }
    EXPECT_EQ(c.WaitForJobEnd().infected, 2);
}

// A command takes effect before the next one is answered: the counters asked for right after a
// search never show the state before it, however the two requests arrive (one send, two sends,
// a frame split across them). Jobs alternate between folders of 2 and 3 files, so the last job's
// results cannot pass for the new one's.
TEST_F(ScannerServiceTest, ACountersRequestAfterASearchAlwaysSeesThatSearch) {
    dev.WriteFile("\\Two\\a.txt", "needle");
    dev.WriteFile("\\Two\\b.txt", "needle needle");
    for (const char* name : {"a", "b", "c"})
        dev.WriteFile("\\Three\\" + std::string(name) + ".txt", "needle");
    StartServing();
    Client c(port);
    const Bytes needle = {'n', 'e', 'e', 'd', 'l', 'e'};
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        const int files = i % 2 == 0 ? 2 : 3;
        const Bytes search = SearchFrame(files == 2 ? "\\Two" : "\\Three", "*.txt", needle, 0, 1);
        const Bytes counters = Frame(2, 536);
        if (i % 3 == 0) {
            Bytes both = search;
            both.insert(both.end(), counters.begin(), counters.end());
            c.Send(both);
        } else if (i % 3 == 1) {
            c.Send(search);
            c.Send(counters);
        } else {
            Bytes split = search;
            split.insert(split.end(), counters.begin(), counters.begin() + 500);
            c.Send(split);
            c.SendRaw(counters.data() + 500, counters.size() - 500);
        }
        const Bytes r = c.Receive();
        ASSERT_EQ(r.size(), 1038u);
        if (Get32(r, 23) == 0) {
            ASSERT_EQ(Get32(r, 11), files) << "a finished job must be this one";
        }
        const Counters done = c.WaitForJobEnd();
        ASSERT_EQ(done.files, files);
        ASSERT_EQ(done.infected, files);
    }
}

TEST_F(ScannerServiceTest, GarbageBeforeTheFrameStart) {
    StartServing();
    {
        Client c(port);
        for (int i = 0; i < 2; ++i) {
            c.SendRaw("garbage", 7);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        c.Send(Frame(2, 536));
        EXPECT_EQ(c.Receive().size(), 1038u);
    }
    Client c(port);
    for (int i = 0; i < 3; ++i) {
        c.SendRaw("garbage", 7);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(c.ClosedByPeer());
    Client next(port);  // the service waits for the next client
    EXPECT_EQ(next.GetCounters().inProgress, 0);
}

// A search scan sleeps on every block, so over many files it runs for seconds: long enough to
// disconnect, stop or end the service while it runs.
TEST_F(ScannerServiceTest, ReconnectingClientReadsTheJobThatRanMeanwhile) {
    for (int i = 0; i < 60; ++i) dev.WriteFile("\\Many\\f" + std::to_string(i) + ".txt", "x x");
    PaceTheService();
    StartServing();
    {
        Client c(port);
        c.Send(SearchFrame("\\Many", "*.*", {'x'}, 0, 1));
        EXPECT_EQ(c.GetCounters().inProgress, 1);
    }
    Client c(port);
    const Counters done = c.WaitForJobEnd();
    EXPECT_EQ(done.files, 60);
    EXPECT_EQ(done.infected, 60);
    const auto entries = c.AllEntries();
    ASSERT_EQ(entries.size(), 60u);
    EXPECT_EQ(entries[59].matches, 2);
}

TEST_F(ScannerServiceTest, StopRequestEndsTheJobEarly) {
    for (int i = 0; i < 200; ++i) dev.WriteFile("\\Big\\f" + std::to_string(i) + ".txt", "x");
    PaceTheService();
    StartServing();
    Client c(port);
    c.Send(SearchFrame("\\Big", "*.*", {'x'}, 0, 1));
    EXPECT_EQ(c.GetCounters().inProgress, 1);
    c.Send(IndexFrame(3, 0));
    const Counters done = c.WaitForJobEnd();
    EXPECT_EQ(done.inProgress, 0);
    EXPECT_LT(done.files, 200);
}

TEST_F(ScannerServiceTest, ScanRequestWhileAJobRunsIsRefused) {
    MakeTree();
    for (int i = 0; i < 60; ++i) dev.WriteFile("\\Many\\f" + std::to_string(i) + ".txt", "x");
    PaceTheService();
    StartServing();
    Client c(port);
    c.Send(SearchFrame("\\Many", "*.*", {'x'}, 0, 1));
    EXPECT_EQ(c.GetCounters().inProgress, 1);
    c.Send(ScanFrame("\\Data", "*.*", 1));
    const Counters done = c.WaitForJobEnd();
    EXPECT_EQ(done.files, 60);
    EXPECT_EQ(done.infected, 60);
    const auto entries = c.AllEntries();
    ASSERT_EQ(entries.size(), 60u);
    EXPECT_EQ(entries[0].id, -1);  // still the search job's list
}

TEST_F(ScannerServiceTest, WaitCursorGoesToTheUserInterface) {
    StartServing();
    Client c(port);
    c.Send(IndexFrame(7, 1));
    c.Send(IndexFrame(7, 0));
    c.Send(Frame(99, 0));  // ignored
    c.GetCounters();       // served after the three above
    const auto cursor = JournalOf("cursor");
    ASSERT_EQ(cursor.size(), 2u);
    EXPECT_EQ(cursor[0]["wait"], true);
    EXPECT_EQ(cursor[1]["wait"], false);
    EXPECT_EQ(cursor[0]["program"], "QVFileScanner");
}

TEST_F(ScannerServiceTest, StopEventDuringAScanEndsTheProcessWithZero) {
    for (int i = 0; i < 200; ++i) dev.WriteFile("\\Big\\f" + std::to_string(i) + ".txt", "x");
    PaceTheService();
    auto& p = StartServing();
    Client c(port);
    c.Send(SearchFrame("\\Big", "*.*", {'x'}, 0, 1));
    EXPECT_EQ(c.GetCounters().inProgress, 1);
    ASSERT_TRUE(Stop());
    EXPECT_EQ(p.Wait(20000), 0);
}

TEST_F(ScannerServiceTest, StartUpFailures) {
    // Without the start switch.
    EXPECT_EQ(Start("-port=" + std::to_string(port)).Wait(20000), 255);
    auto boxes = JournalOf("messagebox");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["text"], "Invalid start up !");
    EXPECT_EQ(boxes[0]["caption"], "QVFileScanner");
    EXPECT_EQ(boxes[0]["icon"], "stop");
    EXPECT_EQ(boxes[0]["buttons"], "ok");

    // A port that another program holds.
    qv::net::Socket holder = qvtest::BindLoopback(port, true);
    ASSERT_TRUE(holder.Valid());
    EXPECT_EQ(StartService().Wait(20000), 255);
    holder.Close();
    boxes = JournalOf("messagebox");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1]["text"], "Socket bind error:\n " + std::to_string(EADDRINUSE));
}

// The service's log (its standard error) says why a cache beside the database was not used and
// where the rebuilt one was kept.
TEST_F(ScannerServiceTest, ARebuiltCacheIsExplainedInTheLog) {
    const std::string cache = "\\Program Files\\QV Suite\\QVVirusDB.dat.cache";
    const std::string program = dev.Host("\\Program Files\\QV Suite\\QVFileScanner.exe").string();
    const std::string log = dev.Host("\\service.log").string();
    const std::string line = "-kt6271 -port=" + std::to_string(port) +
                             " -root=[\\Program Files\\QV Suite] -quarantine=\\Data\\Quarantine";
    auto serveLogged = [&](const std::string& expected) {
        dev.WriteFile("\\service.log", "");
        qv::Result<std::unique_ptr<qv::process::Process>> p = qv::process::StartHostArgs(
            "/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>\"$2\"", program, line, log});
        ASSERT_TRUE(p.ok()) << p.status().ToString();
        started.push_back(std::move(p).value());
        EXPECT_TRUE(qvtest::WaitFor(
            [&] { return dev.ReadFile("\\service.log").find(expected) != std::string::npos; },
            20000))
            << dev.ReadFile("\\service.log");
        ASSERT_TRUE(qvtest::WaitFor([&] { return Stop(); }, 20000));
        EXPECT_EQ(started.back()->Wait(20000), 0);
    };
    dev.WriteFile(cache, "");  // asks for one
    serveLogged("QVFileScanner: matcher compiled in ");
    EXPECT_NE(dev.ReadFile("\\service.log").find(" s and kept in " + cache + "\n"),
              std::string::npos);
    std::string damaged = dev.ReadFile(cache);
    ASSERT_GT(damaged.size(), 100u);
    damaged[damaged.size() / 2] ^= 0x20;
    dev.WriteFile(cache, damaged);
    serveLogged("QVFileScanner: matcher cache " + cache +
                " not used: it is damaged or cut short: payload hash differs from the "
                "trailer's\n");
    EXPECT_NE(dev.ReadFile("\\service.log").find("kept in " + cache), std::string::npos);
}

TEST_F(ScannerServiceTest, SecondInstanceOnThePortEndsSilently) {
    auto& first = StartServing();
    Client c(port);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(StartService().Wait(20000), 255);
    EXPECT_TRUE(JournalOf("messagebox").empty());
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(c.GetCounters().inProgress, 0);
}

TEST_F(ScannerServiceTest, ListensOnLoopbackOnly) {
    StartServing();
    Client c(port);
    ASSERT_TRUE(c.Connected());
    // /proc/net/tcp: local address in hex, state 0A is LISTEN.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    bool found = false;
    while (std::getline(tcp, line)) {
        if (line.find(wanted) == std::string::npos || line.find(" 0A ") == std::string::npos)
            continue;
        std::istringstream in(line);
        std::string slot, local;
        in >> slot >> local;
        if (local != std::string("0100007F") + wanted) continue;
        found = true;
    }
    EXPECT_TRUE(found);
    std::ifstream tcp2("/proc/net/tcp");
    while (std::getline(tcp2, line)) {
        if (line.find(std::string("00000000") + wanted) != std::string::npos)
            ADD_FAILURE() << "listening on every address: " << line;
    }
}

}  // namespace

namespace {

TEST_F(ScannerServiceTest, PortTakesAtMostFourDigits) {
    // Only a listener makes the port unusable: the service reuses a port its predecessor left.
    if (qvtest::ConnectLoopback(3333, 0).Valid()) {
        GTEST_SKIP() << "another program listens on port 3333";
    }
    port = 3333;
    Start("-kt6271 -port=33334 -root=[\\Program Files\\QV Suite]");
    Client c(3333);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.GetCounters().inProgress, 0);
    EXPECT_TRUE(Stop());  // the stop event is named after the port in use: QVFS_3333
}

}  // namespace

// What each open descriptor of a process refers to, for a failure message.
std::string DescriptorTargets(int pid) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out +=
            e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
    return out;
}

// One connection is served at a time, yet no client locks the others out: past a bound of two
// seconds the service closes a connection that holds part of a frame, one that stays silent while
// another client waits, and one that leaves its replies unread.
class ServiceBoundsTest : public ScannerServiceTest {};

TEST_F(ServiceBoundsTest, AStalledOrSilentClientGivesWayToTheNext) {
    struct Case {
        const char* what;
        std::function<void(Client&)> act;
    } cases[] = {
        {"connects and sends nothing", [](Client&) {}},
        {"stops halfway through a frame",
         [](Client& c) {
             const Bytes f = Frame(2, 536);
             c.SendRaw(f.data(), 500);
         }},
        {"sends two bytes that could still begin a frame", [](Client& c) { c.SendRaw("<B", 2); }},
        {"sends a start that is not a frame's", [](Client& c) { c.SendRaw("garbage", 7); }},
        {"is silent after a round trip", [](Client& c) { EXPECT_EQ(c.GetCounters().files, 0); }},
    };
    StartServing();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client holder(port);
        ASSERT_TRUE(holder.Connected());
        k.act(holder);
        // Served at all only once the holder's connection is closed: without the bounds this
        // waits until the client's receive time-out.
        Client next(port);
        EXPECT_EQ(next.GetCounters().inProgress, 0);
        EXPECT_TRUE(holder.EndedByPeer());
    }
}

TEST_F(ServiceBoundsTest, ASilentClientKeepsItsConnectionWhileNobodyWaitsButAStalledFrameDoesNot) {
    StartServing();
    {
        Client c(port);
        EXPECT_EQ(c.GetCounters().inProgress, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(c.GetCounters().inProgress, 0);
    }
    Client stalled(port);
    const Bytes f = Frame(2, 536);
    stalled.SendRaw(f.data(), 700);
    EXPECT_TRUE(stalled.ClosedByPeer());
}

TEST_F(ServiceBoundsTest, AClientThatNeverReadsItsRepliesIsClosed) {
    StartServing();
    Client greedy(port);
    ASSERT_TRUE(greedy.Connected());
    // Requests until the buffers both ways are full and the service stops reading; the client's
    // own sends then give up instead of blocking the test.
    ASSERT_TRUE(greedy.Raw().SetSendTimeout(500));
    Bytes burst;
    for (int i = 0; i < 64; ++i) {
        const Bytes f = Frame(2, 536);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    qv::Status sent;
    for (int i = 0; i < 100'000 && sent.ok(); ++i)
        sent = greedy.Raw().SendAll(burst.data(), burst.size());
    ASSERT_FALSE(sent.ok()) << "the service kept reading from a client that never reads";
    Client next(port);
    EXPECT_EQ(next.GetCounters().inProgress, 0);
    EXPECT_TRUE(greedy.EndedByPeer());
}

// Under load while a scan runs: 1 000 clients that connect, send garbage and leave, then 100 that
// connect at once. Afterwards the service still serves, the job went on, and the service holds no
// descriptor more than before.
TEST_F(ServiceBoundsTest, StillServesAfterALoadOfHostileAndConcurrentClients) {
    // Paced, a search takes 15 ms a file: the job outlasts the load by far, and is stopped after.
    for (int i = 0; i < 2000; ++i) dev.WriteFile("\\Many\\f" + std::to_string(i) + ".txt", "x x");
    PaceTheService();
    auto& service = StartServing();
    dev.WriteFile("\\One\\f.txt", "x x");
    int before = 0;
    {
        Client c(port);
        // A first job opens what the service opens only once, on first use (the registry).
        c.Send(SearchFrame("\\One", "*.*", {'x'}, 0, 1));
        ASSERT_EQ(c.WaitForJobEnd().infected, 1);
        before = qvtest::OpenDescriptors(service.Pid());
        ASSERT_GT(before, 0);
        c.Send(SearchFrame("\\Many", "*.*", {'x'}, 0, 1));
        ASSERT_EQ(c.GetCounters().inProgress, 1);
    }

    const std::string kinds[] = {"garbage\r\n", std::string("<B>\x01\0\0\0", 7), "<E><E><E>",
                                 std::string(2000, '\xff'), ""};
    for (int i = 0; i < 1000; ++i) {
        Client c(port);
        ASSERT_TRUE(c.Connected()) << "cycle " << i;
        const std::string& garbage = kinds[i % std::size(kinds)];
        if (!garbage.empty()) c.SendRaw(garbage.data(), garbage.size());
    }

    std::atomic<int> served{0}, running{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < 100; ++i)
        burst.emplace_back([&] {
            Client c(port);
            if (!c.Connected()) return;
            const Counters k = c.GetCounters();
            if (k.files >= 0) ++served;
            if (k.inProgress == 1) ++running;
        });
    for (auto& t : burst) t.join();
    EXPECT_EQ(served.load(), 100);
    EXPECT_EQ(running.load(), 100) << "the job should have outlasted the load";

    Client last(port);
    ASSERT_TRUE(last.Connected());
    last.Send(IndexFrame(3, 0));
    const Counters done = last.WaitForJobEnd();
    EXPECT_EQ(done.inProgress, 0);
    EXPECT_GT(done.files, 0);
    EXPECT_GE(done.infected, done.files - 1);  // the file being searched at the stop is not
    EXPECT_EQ(last.AllEntries().size(), static_cast<size_t>(done.infected));
    // One connection open, as before; every other was closed by the service.
    EXPECT_LE(qvtest::OpenDescriptors(service.Pid()), before) << DescriptorTargets(service.Pid());
}
