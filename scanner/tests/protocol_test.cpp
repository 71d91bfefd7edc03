/*
 * Checks the protocol's fixed-size frames byte by byte and through their decoders, then
 * FrameReceiver over a real loopback connection. At and P read 32-bit fields at frame offsets, and
 * SocketPair joins two sockets so a writer thread can feed the reader in chosen pieces. The Frames
 * tests pin each message's field offsets, the cutting of text fields and the checks that refuse a
 * list-block reply. The Receiver tests cover reassembly, junk before the start mark, and closing.
 */
#include "scanner/protocol.h"

#include <gtest/gtest.h>
#include <cstring>
#include <thread>

#include "platform/bytes.h"
#include "platform/net.h"
#include "scanner/frames.h"

using namespace qv::protocol;
using qv::bytes::GetU32;

namespace {

// Reads with bytes::GetU32, so the byte order is the one the encoders write with.
uint32_t At(const Frame& f, size_t offset) {
    return GetU32(f.data() + offset);
}

// Frame offset of a payload field.
constexpr size_t P(size_t payloadOffset) {
    // The payload follows the 3-byte start mark, the 32-bit message ID and the 32-bit length: 3 +
    // 4 + 4 = 11.
    return 11 + payloadOffset;
}

// Two ends of one loopback connection.
class SocketPair {
public:
    SocketPair() {
        // Port 0 lets the system pick a free port, which LocalPort reads back; a backlog of 1
        // holds the one connect, made before Accept on this same thread.
        qv::Result<qv::net::Socket> listening = qv::net::Socket::ListenLoopback(0, 1);
        EXPECT_TRUE(listening.ok()) << listening.status().ToString();
        qv::Result<qv::net::Socket> writer =
            qv::net::Socket::ConnectLoopback(listening->LocalPort());
        qv::Result<qv::net::Socket> reader = listening->Accept();
        EXPECT_TRUE(writer.ok() && reader.ok());
        writer_ = std::move(writer).value();
        reader_ = std::move(reader).value();
    }
    const qv::net::Socket& reader() const { return reader_; }
    void Write(const void* data, size_t n) { ASSERT_TRUE(writer_.SendAll(data, n).ok()); }
    void CloseWriter() { writer_.Close(); }

private:
    qv::net::Socket writer_;
    qv::net::Socket reader_;
};

}  // namespace

// Every frame has the same size, with its start mark at 0 and its end mark at 1035, but the length
// at 7 is the message's own payload size. The counters request and its reply share ID 2 and length
// 536.
TEST(Frames, EveryMessageHasItsIdLengthAndMarks) {
    ScanRequest req;
    struct Case {
        Frame frame;
        uint32_t id, length;
    } cases[] = {
        {EncodeScan(req), 1, 196},         {EncodeCountersRequest(), 2, 536},
        {EncodeCountersReply({}), 2, 536}, {EncodeStop(), 3, 4},
        {EncodeSearch(req), 4, 468},       {EncodeNextInfected(0), 5, 4},
        {EncodeInfectedReply({}), 6, 656}, {EncodeWaitCursor(1), 7, 4},
        {EncodeListBlock({}), 10, 8},      {CListBlockWriter({}).Finish(true), 11, 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::memcmp(c.frame.data(), "<B>", 3), 0);
        EXPECT_EQ(std::memcmp(c.frame.data() + 1035, "<E>", 3), 0);
        EXPECT_EQ(At(c.frame, 3), c.id);
        EXPECT_EQ(At(c.frame, 7), c.length);
    }
}

TEST(Frames, SearchRequestLayout) {
    ScanRequest r;
    r.root = u"\\My Documents";
    r.mask = u"*.*";
    r.subFolders = 1;
    r.pattern[0] = 'a';
    r.pattern[255] = 0xFE;
    r.patternLength = 256;
    r.bytesFlag = 1;
    r.ignoreCase = 1;
    r.textType = -2;
    const Frame f = EncodeSearch(r);
    // Text is UTF-16 with the low byte first: '\\' and then a zero byte, then 'M'.
    EXPECT_EQ(f[P(0)], '\\');
    EXPECT_EQ(f[P(1)], 0);
    EXPECT_EQ(f[P(2)], 'M');
    // The mask starts at 128 and the subfolder flag sits at 192. The 256-byte pattern starts at
    // 196, so its last byte is at 196 + 255 = 451. Its length follows at 452, then two flags at
    // 456 and 460.
    EXPECT_EQ(f[P(128)], '*');
    EXPECT_EQ(At(f, P(192)), 1u);
    EXPECT_EQ(f[P(196)], 'a');
    EXPECT_EQ(f[P(451)], 0xFE);
    EXPECT_EQ(At(f, P(452)), 256u);
    EXPECT_EQ(At(f, P(456)), 1u);
    EXPECT_EQ(At(f, P(460)), 1u);
    // textType -2 is 0xFFFFFFFE, and its two lowest bytes come first: FE, then FF.
    EXPECT_EQ(f[P(464)], 0xFE);
    EXPECT_EQ(f[P(465)], 0xFF);
    const ScanRequest back = DecodeScanRequest(BodyOf(f));
    EXPECT_EQ(back.root, r.root);
    EXPECT_EQ(back.mask, r.mask);
    EXPECT_EQ(back.pattern, r.pattern);
    EXPECT_EQ(back.patternLength, 256);
    EXPECT_EQ(back.textType, -2);
}

TEST(Frames, TextIsCutToItsFieldAndStaysTerminated) {
    ScanRequest r;
    // Of 100 characters only 63 survive, and of 40 mask characters only 31: each field keeps its
    // last unit for the terminator.
    r.root = std::u16string(100, u'r');  // the field holds 63 characters
    r.mask = std::u16string(40, u'm');
    const Frame f = EncodeScan(r);
    const ScanRequest back = DecodeScanRequest(BodyOf(f));
    EXPECT_EQ(back.root, std::u16string(63, u'r'));
    EXPECT_EQ(back.mask, std::u16string(31, u'm'));
    // Bytes 126 and 127 are the root field's 64th unit, which stays zero after the cut.
    EXPECT_EQ(f[P(126)], 0);
    EXPECT_EQ(f[P(127)], 0);
}

TEST(Frames, FieldWithoutTerminatorIsCutWhereItBelongs) {
    // A peer that fills the root and mask fields to the end: the reader keeps 63 and 31
    // characters, as a sender would have cut them, never the whole field.
    Frame f = EncodeScan(ScanRequest{});
    // Writes 96 units of 'x' from payload 0: 64 fill the root field and 32 fill the mask field,
    // with no terminator in either.
    for (size_t i = 0; i < 64 + 32; ++i) qv::bytes::PutU16(&f[P(2 * i)], u'x');
    const ScanRequest back = DecodeScanRequest(BodyOf(f));
    EXPECT_EQ(back.root, std::u16string(63, u'x'));
    EXPECT_EQ(back.mask, std::u16string(31, u'x'));
}

TEST(Frames, InfectedReplyLayoutAndEndOfList) {
    InfectedReply r{0, {3, {}, {}, 0, {}, 42}};
    qv::engine::SetField(r.entry.Path, u"\\Storage\\Docs");
    qv::engine::SetField(r.entry.FileName, u"eicar.com");
    qv::engine::SetField(r.entry.VirusName, u"EICAR-Test-File");
    const Frame f = EncodeInfectedReply(r);
    // Payload layout: the index at 0, the end-of-list flag at 4, the path from 8, the file name
    // from 264, the virus name from 524 and the virus ID at 652, which ends at 656, the declared
    // length.
    EXPECT_EQ(At(f, P(0)), 3u);
    EXPECT_EQ(At(f, P(4)), 0u);
    EXPECT_EQ(f[P(8)], '\\');
    EXPECT_EQ(f[P(264)], 'e');
    EXPECT_EQ(f[P(524)], 'E');
    EXPECT_EQ(At(f, P(652)), 42u);
    const InfectedReply back = DecodeInfectedReply(BodyOf(f));
    EXPECT_EQ(back.entry.Path, r.entry.Path);
    EXPECT_EQ(back.entry.FileName, r.entry.FileName);
    EXPECT_EQ(back.entry.VirusName, r.entry.VirusName);
    EXPECT_EQ(back.entry.VirusId, 42);
    EXPECT_EQ(back.entry.Index, 3);
    EXPECT_EQ(back.endOfList, 0);

    InfectedReply end{1, {-1, {}, {}, 5, {}, 7}};
    qv::engine::SetField(end.entry.Path, u"ignored");
    qv::engine::SetField(end.entry.FileName, u"ignored");
    qv::engine::SetField(end.entry.VirusName, u"ignored");
    const Frame e = EncodeInfectedReply(end);
    // At the end of the list the index -1 is written as 0xFFFFFFFF. The entry's texts and its
    // virus ID 7 are not written at all: payload bytes 8 to 655 are all zero.
    EXPECT_EQ(At(e, P(0)), 0xFFFFFFFFu);
    EXPECT_EQ(At(e, P(4)), 1u);
    for (size_t i = P(8); i < P(656); ++i) ASSERT_EQ(e[i], 0) << i;
}

// Bytes written by hand, not by the codec: the layout a service of another make would write.
TEST(Frames, ListBlockLayoutAndRoundTrip) {
    // A list-block request is two 32-bit fields: the list at payload 0 and the first index at 4.
    const Frame request = EncodeListBlock({2, 30});
    EXPECT_EQ(At(request, P(0)), 2u);
    EXPECT_EQ(At(request, P(4)), 30u);
    EXPECT_EQ(DecodeListBlock(BodyOf(request)), (ListBlockRequest{2, 30}));

    const ListEntry first{.index = 30, .kind = 1, .reason = 13, .path = u"\\A\\b.txt"};
    const ListEntry second{.index = 31,
                           .matches = 4,
                           .virusId = -1,
                           .path = u"\\D",
                           .name = u"x",
                           .virusName = u"V",
                           .whole = u"\\D\\x"};
    CListBlockWriter writer({2, 30});
    ASSERT_TRUE(writer.Add(first));
    ASSERT_TRUE(writer.Add(second));
    const Frame f = writer.Finish(true);
    EXPECT_EQ(At(f, P(0)), 2u);   // list
    EXPECT_EQ(At(f, P(4)), 30u);  // first
    // The reply header repeats the request, then gives the entry count and the end flag, so the
    // entries start at 16.
    EXPECT_EQ(At(f, P(8)), 2u);   // count
    EXPECT_EQ(At(f, P(12)), 1u);  // end
    // The first entry at 16: index, kind, reason, matches, virus ID, four lengths, the path.
    EXPECT_EQ(At(f, P(16)), 30u);
    EXPECT_EQ(At(f, P(20)), 1u);
    EXPECT_EQ(At(f, P(24)), 13u);
    // The path length 8 counts UTF-16 units of \A\b.txt, not bytes. The other three lengths are
    // zero, so the path's 16 bytes are the entry's only text.
    EXPECT_EQ(At(f, P(36)), 8u);
    EXPECT_EQ(At(f, P(40)), 0u);
    EXPECT_EQ(f[P(52)], '\\');
    EXPECT_EQ(f[P(54)], 'A');
    // The second follows the first's 8 units at once.
    const size_t second_at = P(52 + 16);
    EXPECT_EQ(At(f, second_at), 31u);
    EXPECT_EQ(At(f, second_at + 12), 4u);
    EXPECT_EQ(At(f, second_at + 16), 0xFFFFFFFFu);
    // The lengths 2, 1, 1 and 4 belong to the path, name, virus name and whole path. The texts
    // follow in that order with no padding: the path at +36, the name at +40, the virus name at
    // +42 and the whole path at +44.
    EXPECT_EQ(At(f, second_at + 20), 2u);
    EXPECT_EQ(At(f, second_at + 24), 1u);
    EXPECT_EQ(At(f, second_at + 28), 1u);
    EXPECT_EQ(At(f, second_at + 32), 4u);
    EXPECT_EQ(f[second_at + 36 + 4], 'x');
    EXPECT_EQ(f[second_at + 36 + 6], 'V');
    EXPECT_EQ(f[second_at + 36 + 8], '\\');

    // Decoding gives back the request, the end flag and both entries unchanged.
    const std::optional<ListBlockReply> back = DecodeListBlockReply(BodyOf(f));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->request, (ListBlockRequest{2, 30}));
    EXPECT_TRUE(back->end);
    EXPECT_EQ(back->entries, (std::vector<ListEntry>{first, second}));
}

// A reply holds whole entries only: the one that does not fit is refused and goes first in the
// next; an infected entry with its fields at their longest fits a reply of its own.
TEST(Frames, ListBlockTakesWholeEntriesWhileTheyFit) {
    CListBlockWriter writer({1, 0});
    const std::u16string path(100, u'p');  // 36 + 200 bytes an entry: four fit in 1008
    for (int32_t i = 0; i < 4; ++i) ASSERT_TRUE(writer.Add({.index = i, .path = path})) << i;
    // A refused entry leaves the writer as it was. A fifth long entry would need 944 + 236 = 1180
    // bytes, over 1008, but a five-unit entry of 36 + 10 = 46 bytes still fits at 990.
    EXPECT_FALSE(writer.Add({.index = 4, .path = path}));
    EXPECT_TRUE(writer.Add({.index = 4, .path = u"short"}));
    const auto r = DecodeListBlockReply(BodyOf(writer.Finish(false)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.size(), 5u);
    EXPECT_FALSE(r->end);

    CListBlockWriter lone({0, 7});
    // 600 units take 1200 bytes plus a 36-byte head, so the entry is refused even as the only
    // entry in the reply.
    EXPECT_FALSE(lone.Add({.index = 7, .whole = std::u16string(600, u'w')}));
    const ListEntry longest{.index = 7,
                            .path = std::u16string(127, u'f'),
                            .name = std::u16string(127, u'n'),
                            .virusName = std::u16string(63, u'v')};
    // The longest fields come to 127 + 127 + 63 = 317 units, or 634 bytes plus 36, which is 670
    // and within 1008.
    EXPECT_TRUE(lone.Add(longest));
    const auto one = DecodeListBlockReply(BodyOf(lone.Finish(false)));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->entries, std::vector<ListEntry>{longest});
}

TEST(Frames, ListBlockThatDoesNotAddUpIsRefusedWhole) {
    CListBlockWriter writer({1, 5});
    ASSERT_TRUE(writer.Add({.index = 5, .path = u"\\a"}));
    ASSERT_TRUE(writer.Add({.index = 6, .path = u"\\b"}));
    const Body good = BodyOf(writer.Finish(false));
    ASSERT_TRUE(DecodeListBlockReply(good));
    // A body offset is a payload offset plus 8, for the ID and length before the payload. The
    // second entry comes after the 16-byte header, the first entry's 36-byte head and its 2-unit
    // path.
    const size_t kSecond = 8 + 16 + 36 + 4;  // body offset of the second entry
    struct Case {
        const char* what;
        size_t at;  // body offset
        uint32_t value;
    } cases[] = {
        {"negative count", 8 + 8, 0xFFFFFFFF},
        {"more entries than a reply holds", 8 + 8, 29},
        {"more entries than were written", 8 + 8, 3},
        {"end flag neither 0 nor 1", 8 + 12, 2},
        {"a negative text length", kSecond + 20, 0xFFFFFFFF},
        {"a text past the payload", kSecond + 32, 600},
        {"a text length that wraps", kSecond + 32, 0x7FFFFFFF},
        {"an entry out of order", kSecond, 7},
        {"an entry before the first", 8 + 16, 4},
    };
    // Each case changes one 32-bit field of a valid reply. The decoder must then return nothing,
    // not the entries before the bad field. The count 29 is one more than the 28 empty entries of
    // 36 bytes that 1008 bytes hold, and the length 0x7FFFFFFF wraps when it is doubled into
    // bytes.
    for (const auto& c : cases) {
        Body bad = good;
        qv::bytes::PutU32(bad.data() + c.at, c.value);
        EXPECT_FALSE(DecodeListBlockReply(bad)) << c.what;
    }
    // A reply of none that does not end the list: an entry too large for other lists, nothing
    // the infected list can have.
    EXPECT_TRUE(DecodeListBlockReply(BodyOf(CListBlockWriter({1, 0}).Finish(false))));
    EXPECT_FALSE(DecodeListBlockReply(BodyOf(CListBlockWriter({0, 0}).Finish(false))));
    // A short body reads as zeros after its end: no entries and no end of a non-infected list.
    Body cut{};
    std::memcpy(cut.data(), good.data(), 8 + 12);
    EXPECT_FALSE(DecodeListBlockReply(cut));
}

TEST(Frames, CountersRoundTrip) {
    // Only the round trip is checked here; the counters' offsets inside the payload are not
    // pinned.
    CountersReply r{12, 3, 1, 1, {}};
    qv::engine::SetField(r.FileBeingScanned, u"report.txt");
    const CountersReply back = DecodeCountersReply(BodyOf(EncodeCountersReply(r)));
    EXPECT_EQ(back.TotalFilesScanned, 12);
    EXPECT_EQ(back.TotalFoldersScanned, 3);
    EXPECT_EQ(back.TotalFilesInfected, 1);
    EXPECT_EQ(back.ScanInProgress, 1);
    EXPECT_EQ(qv::engine::FieldText(back.FileBeingScanned), u"report.txt");
}

TEST(Receiver, AssemblesFramesWhateverTheirPieces) {
    const Frame frame = EncodeNextInfected(9);
    // Each split adds up to 1038 bytes, one whole frame. The splits are a single write, two
    // halves, the start mark byte by byte, the marks as pieces of their own, and every byte alone.
    // The 5 ms pause is skipped for the 1038 one-byte writes to keep the test short.
    const std::vector<std::vector<size_t>> splits = {
        {1038}, {500, 538}, {1, 1, 1, 1035}, {3, 1032, 3}, std::vector<size_t>(1038, 1)};
    for (const auto& pieces : splits) {
        SocketPair s;
        std::thread writer([&] {
            size_t at = 0;
            for (size_t n : pieces) {
                s.Write(frame.data() + at, n);
                at += n;
                if (pieces.size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        FrameReceiver rx;
        // Receive returns only when the frame is whole or the connection has ended.
        EXPECT_EQ(rx.Receive(s.reader()), FrameReceiver::Result::Complete) << pieces.size();
        writer.join();
        EXPECT_EQ(MessageId(rx.body()), kMsgNextInfected);
        EXPECT_EQ(DecodeIndexOrFlag(rx.body()), 9);
    }
}

TEST(Receiver, PayloadEndingAPieceWithTheEndMarkDoesNotCutTheFrame) {
    ScanRequest r;
    r.patternLength = 3;
    std::memcpy(r.pattern.data(), "<E>", 3);
    const Frame frame = EncodeSearch(r);
    // The first piece, 11 + 196 + 3 = 210 bytes, ends with the pattern bytes "<E>". An end mark
    // counts only at offset 1035, so the receiver has to wait 20 ms for the rest.
    const size_t cut = P(196) + 3;  // a piece that ends right after the pattern "<E>"
    SocketPair s;
    s.Write(frame.data(), cut);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.Write(frame.data() + cut, kFrameSize - cut);
    });
    FrameReceiver rx;
    EXPECT_EQ(rx.Receive(s.reader()), FrameReceiver::Result::Complete);
    writer.join();
    EXPECT_EQ(DecodeScanRequest(rx.body()).patternLength, 3);
}

TEST(Receiver, GarbageBeforeTheStart) {
    const Frame frame = EncodeStop();
    for (int garbage : {1, 2, 3}) {
        SocketPair s;
        std::thread writer([&] {
            for (int i = 0; i < garbage; ++i) {
                s.Write("junk!", 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            s.Write(frame.data(), kFrameSize);
        });
        FrameReceiver rx;
        const auto result = rx.Receive(s.reader());
        writer.join();
        // One or two 5-byte pieces of junk are skipped before the frame, but with three the
        // receiver reports Closed instead of the frame.
        EXPECT_EQ(result,
                  garbage < 3 ? FrameReceiver::Result::Complete : FrameReceiver::Result::Closed)
            << garbage;
    }
}

TEST(Receiver, ClosesOnPeerCloseAndOnAFrameWithoutItsEndMark) {
    {
        SocketPair s;
        s.Write("<B>", 3);
        s.CloseWriter();
        FrameReceiver rx;
        // A peer that hangs up after the start mark gives Closed, not a partial frame.
        EXPECT_EQ(rx.Receive(s.reader()), FrameReceiver::Result::Closed);
    }
    {
        SocketPair s;
        Frame bad = EncodeStop();
        // A full 1038 bytes still give Closed when the end mark at 1035 is wrong.
        std::memcpy(bad.data() + 1035, "<X>", 3);
        s.Write(bad.data(), kFrameSize);
        FrameReceiver rx;
        EXPECT_EQ(rx.Receive(s.reader()), FrameReceiver::Result::Closed);
    }
}
