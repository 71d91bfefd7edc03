// Each message's payload read from any body: decoding never fails (a block of list entries that
// does not add up is refused whole), and what is decoded encodes to a frame that decodes to the
// same values (texts cut to their fields, terminators in place).
#include <cstring>

#include "fuzz_device.h"
#include "scanner/protocol.h"

using namespace qv::protocol;
namespace engine = qv::engine;

namespace {

// Root, mask and the subfolder flag are always compared. The search fields (pattern, its length,
// byte flag, case flag and text type) are compared only for a search message, matching the encoder
// chosen at 505.
bool SameRequest(const ScanRequest& a, const ScanRequest& b, bool search) {
    if (a.root != b.root || a.mask != b.mask || a.subFolders != b.subFolders) return false;
    if (!search) return true;
    return a.pattern == b.pattern && a.patternLength == b.patternLength &&
           a.bytesFlag == b.bytesFlag && a.ignoreCase == b.ignoreCase && a.textType == b.textType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Body body{};
    // Input shorter than a body leaves the rest zero; longer input is cut at the body size.
    std::memcpy(body.data(), data, std::min(size, body.size()));

    // Every decoder below reads this same body whatever its message id, so each one meets
    // arbitrary bytes.
    const ScanRequest request = DecodeScanRequest(body);
    // Lengths must stay strictly below the field sizes, leaving room for the terminator.
    QVFUZZ_CHECK(request.root.size() < engine::kScanRootChars);
    QVFUZZ_CHECK(request.mask.size() < engine::kScanMaskChars);
    const bool search = MessageId(body) == kMsgSearch;
    const Frame again = search ? EncodeSearch(request) : EncodeScan(request);
    const Body againBody = BodyOf(again);
    QVFUZZ_CHECK(SameRequest(DecodeScanRequest(againBody), request, search));
    // Whichever encoder ran, the frame must begin with "<B>" and carry "<E>" at kEndMarkOffset.
    QVFUZZ_CHECK(std::memcmp(again.data(), "<B>", 3) == 0);
    QVFUZZ_CHECK(std::memcmp(again.data() + kEndMarkOffset, "<E>", 3) == 0);

    const CountersReply counters = DecodeCountersReply(body);
    const CountersReply countersAgain = DecodeCountersReply(BodyOf(EncodeCountersReply(counters)));
    QVFUZZ_CHECK(countersAgain.TotalFilesScanned == counters.TotalFilesScanned);
    QVFUZZ_CHECK(countersAgain.ScanInProgress == counters.ScanInProgress);
    // Texts are compared through FieldText, so only the text up to its terminator must survive,
    // not the bytes after it.
    QVFUZZ_CHECK(engine::FieldText(countersAgain.FileBeingScanned) ==
                 engine::FieldText(counters.FileBeingScanned));

    const InfectedReply infected = DecodeInfectedReply(body);
    const InfectedReply infectedAgain = DecodeInfectedReply(BodyOf(EncodeInfectedReply(infected)));
    QVFUZZ_CHECK(infectedAgain.endOfList == infected.endOfList);
    QVFUZZ_CHECK(infectedAgain.entry.Index == infected.entry.Index);
    // When endOfList is set, only the flag and index must round trip; path, virus name and id are
    // checked only for a real entry.
    if (infected.endOfList == 0) {
        QVFUZZ_CHECK(engine::FieldText(infectedAgain.entry.Path) ==
                     engine::FieldText(infected.entry.Path));
        QVFUZZ_CHECK(engine::FieldText(infectedAgain.entry.VirusName) ==
                     engine::FieldText(infected.entry.VirusName));
        QVFUZZ_CHECK(infectedAgain.entry.VirusId == infected.entry.VirusId);
    }

    // A block of entries is taken whole or not at all; what is taken is written back alike.
    if (const std::optional<ListBlockReply> block = DecodeListBlockReply(body)) {
        QVFUZZ_CHECK(block->entries.size() <= list_block::kMaxEntries);
        // A writer built from the same request must accept every decoded entry again, so a decoded
        // block never holds more than a writer can.
        CListBlockWriter writer(block->request);
        for (const ListEntry& e : block->entries) QVFUZZ_CHECK(writer.Add(e));
        const std::optional<ListBlockReply> again =
            DecodeListBlockReply(BodyOf(writer.Finish(block->end)));
        QVFUZZ_CHECK(again && again->entries == block->entries && again->end == block->end &&
                     again->request == block->request);
    }
    // The non-optional DecodeListBlock must give the same result after one encode and decode.
    QVFUZZ_CHECK(DecodeListBlock(BodyOf(EncodeListBlock(DecodeListBlock(body)))) ==
                 DecodeListBlock(body));

    // One 32-bit word, negative values included, must come back unchanged through both the
    // next-infected and the wait-cursor messages.
    const int32_t word = DecodeIndexOrFlag(body);
    QVFUZZ_CHECK(DecodeIndexOrFlag(BodyOf(EncodeNextInfected(word))) == word);
    QVFUZZ_CHECK(DecodeIndexOrFlag(BodyOf(EncodeWaitCursor(word))) == word);
    return 0;
}
