// Commander's handling of the service's replies, as its connection thread meets them: any
// sequence of the script's requests and of replies with any payload (replies nobody asked for,
// counters of an earlier job, texts without terminators, blocks of entries that do not add up)
// leaves the properties the script reads within what a reply can carry and consistent. Input: a
// stream of operations, each a byte; a reply is followed by its body (the rest of the input when
// shorter).
#include <cstring>

#include "fuzz_device.h"
#include "platform/bytes.h"
#include "scanner_client.h"

namespace qv::commander {

struct ScannerClientReplyProbe {
    CScannerClient& client;

    // What the connection thread does with a queued command when the socket is writable.
    void SendPending() {
        std::lock_guard lock(client.m_mtxSend);
        while (!client.m_pendingFrames.empty()) {
            client.Sending(client.m_pendingFrames.front());
            client.m_pendingFrames.pop_front();
        }
    }
    // A ReadListEntry, without its wait.
    void AskList(int32_t list, int32_t index) {
        std::lock_guard lock(client.m_mtxSend);
        client.m_listQuery = protocol::EntryPathRequest{list, index, 0};
        client.m_bListByPieces = false;
        client.AnswerListQuery(false);
    }
    // A reply that cannot be read ends the connection; what the client holds stays consistent.
    void Reply(const protocol::Body& body) { (void)client.HandleReply(body); }
};

}  // namespace qv::commander

namespace commander = qv::commander;
namespace protocol = qv::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    commander::CScannerClient client;
    commander::ScannerClientReplyProbe probe{client};
    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        switch (op % 6) {
            case 0:
                client.GetScanCounters();
                break;
            case 1:
                client.ScanFileOrPath(u"\\", u"*.*", 1);
                break;
            case 2:
                client.GetNextInfectedFile();
                break;
            case 3:
                probe.SendPending();
                break;
            case 5:
                probe.AskList(1 + (op >> 3) % 3, op >> 5);
                break;
            case 4: {
                protocol::Body body{};
                const size_t n = std::min(size - at, body.size());
                std::memcpy(body.data(), data + at, n);
                at += n;
                // The operation byte's upper bits pick the reply, so short inputs reach each.
                constexpr uint32_t kReplies[] = {2, 6, 9, 11};
                if (op & 0x80) qv::bytes::PutU32(body.data(), kReplies[(op >> 5) & 3]);
                probe.Reply(body);
                break;
            }
        }
        QVFUZZ_CHECK(client.FileBeingScanned().size() < qv::engine::kPathChars);
        // A whole path comes in a block reply, or in pieces that nothing here answers.
        QVFUZZ_CHECK(client.InfectedFilePath().size() < protocol::kPayloadSize / 2);
        QVFUZZ_CHECK(client.InfectedFileName().size() < protocol::kPayloadSize / 2);
        QVFUZZ_CHECK(client.InfectedFileVirusName().size() < qv::engine::kVirusNameChars);
        const int32_t end = client.EndOfInfectedList();
        QVFUZZ_CHECK(end == 0 || end == 1);
        if (end == 1) {
            QVFUZZ_CHECK(client.InfectedFilePath().empty());
            QVFUZZ_CHECK(client.InfectedFileVirusID() == 0);
        }
    }
    return 0;
}
