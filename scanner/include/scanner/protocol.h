// The scanner's wire protocol: 1038-byte frames "<B>" body "<E>", shared by the service and its
// client. A pure codec: bytes in, the engine's scan data out, and back. Every field is written and
// read explicitly, little-endian, at an offset named once below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/scan_data.h"

namespace qv::protocol {

constexpr size_t kFrameSize = 1038;
constexpr size_t kBodySize = 1032;
constexpr size_t kPayloadSize = 1024;
constexpr size_t kMarkSize = 3;            // "<B>" and "<E>"
constexpr size_t kBodyOffset = kMarkSize;  // body within the frame
constexpr size_t kEndMarkOffset = kBodyOffset + kBodySize;
constexpr size_t kMsgIdOffset = 0;          // within the body
constexpr size_t kPayloadLengthOffset = 4;  // within the body
constexpr size_t kPayloadOffset = 8;        // payload within the body
static_assert(kEndMarkOffset + kMarkSize == kFrameSize);
static_assert(kPayloadOffset + kPayloadSize == kBodySize);

using Frame = std::array<uint8_t, kFrameSize>;
using Body = std::array<uint8_t, kBodySize>;

enum MsgId : int32_t {
    kMsgScan = 1,
    kMsgCounters = 2,
    kMsgStop = 3,
    kMsgSearch = 4,
    kMsgNextInfected = 5,
    kMsgInfectedReply = 6,
    kMsgWaitCursor = 7,
    // Added beside the original seven; a service that does not know them ignores them, and old
    // clients never send them.
    kMsgEntryPath = 8,        // the whole path of a list's entry, from a character offset
    kMsgEntryPathReply = 9,   // its answer, a piece at a time
    kMsgListBlock = 10,       // whole entries of a list from an index, as many as a reply holds
    kMsgListBlockReply = 11,  // its answer
};

// Payload offsets of the scan request (1) and the search request (4).
namespace request {
constexpr size_t kRoot = 0;
constexpr size_t kMask = kRoot + engine::kScanRootBytes;
constexpr size_t kSubFolders = kMask + engine::kScanMaskBytes;
constexpr size_t kPattern = kSubFolders + engine::kInt32Bytes;
constexpr size_t kPatternLength = kPattern + engine::kMaxPatternLength;
constexpr size_t kBytesFlag = kPatternLength + engine::kInt32Bytes;
constexpr size_t kIgnoreCase = kBytesFlag + engine::kInt32Bytes;
constexpr size_t kTextType = kIgnoreCase + engine::kInt32Bytes;
static_assert(kPattern == engine::kScanRequestBytes);
static_assert(kTextType + 2 * engine::kInt16Bytes == engine::kSearchRequestBytes);
// After the search fields, in the zeros every old client sends (so 0 for them), in both requests.
constexpr size_t kFirstListed = engine::kSearchRequestBytes;
static_assert(kFirstListed + engine::kInt32Bytes <= kPayloadSize);
}  // namespace request

// Payload offsets of the counters reply (2).
namespace counters {
constexpr size_t kTotalFilesScanned = 0;
constexpr size_t kTotalFoldersScanned = kTotalFilesScanned + engine::kInt32Bytes;
constexpr size_t kTotalFilesInfected = kTotalFoldersScanned + engine::kInt32Bytes;
constexpr size_t kScanInProgress = kTotalFilesInfected + engine::kInt32Bytes;
constexpr size_t kFileBeingScanned = kScanInProgress + engine::kInt32Bytes;
static_assert(kFileBeingScanned + engine::kPathBytes == engine::kScanCountersBytes);
// After the fields old clients read: what the job could not look into.
constexpr size_t kTotalNotRead = engine::kScanCountersBytes;  // files and folders
constexpr size_t kArchivesGivenUp = kTotalNotRead + engine::kInt32Bytes;
constexpr size_t kEnd = kArchivesGivenUp + engine::kInt32Bytes;
static_assert(kEnd <= kPayloadSize);
}  // namespace counters

// Payload offsets of the infected-file reply (6): the index, the end-of-list flag, then the rest
// of the entry in its own order.
namespace infected {
constexpr size_t kIndex = 0;
constexpr size_t kEndOfList = kIndex + engine::kInt32Bytes;
constexpr size_t kPath = kEndOfList + engine::kInt32Bytes;
constexpr size_t kFileName = kPath + engine::kEntryTextBytes;
constexpr size_t kMatches = kFileName + engine::kEntryTextBytes;
constexpr size_t kVirusName = kMatches + engine::kInt32Bytes;
constexpr size_t kVirusId = kVirusName + engine::kVirusNameBytes;
constexpr size_t kEnd = kVirusId + engine::kInt32Bytes;
static_assert(kEnd == engine::kInfectedEntryBytes + engine::kInt32Bytes);
}  // namespace infected

// Payload offsets of the entry-path request (8) and its reply (9). The fixed fields of an entry cut
// long names; a client acts on a file only under its whole path, fetched in pieces.
namespace entry_path {
constexpr size_t kList = 0;  // which list: kInfectedList
constexpr size_t kIndex = kList + engine::kInt32Bytes;
constexpr size_t kOffset = kIndex + engine::kInt32Bytes;  // first character wanted
constexpr size_t kRequestEnd = kOffset + engine::kInt32Bytes;
// The reply repeats the three, then the whole length (-1: no such entry), the piece's length
// and a reason (an errno value, for lists of files that could not be read), then the piece.
constexpr size_t kTotal = kRequestEnd;
constexpr size_t kCount = kTotal + engine::kInt32Bytes;
constexpr size_t kReason = kCount + engine::kInt32Bytes;
constexpr size_t kKind = kReason + engine::kInt32Bytes;  // what the list says of the entry
constexpr size_t kChars = kKind + engine::kInt32Bytes;
constexpr size_t kMaxChars = (kPayloadSize - kChars) / 2;
static_assert(kChars + 2 * kMaxChars <= kPayloadSize);
constexpr int32_t kInfectedList = 0;  // the infected file's whole path
constexpr int32_t kNotReadList = 1;   // a file (kind 0) or folder (1) that could not be read
constexpr int32_t kGivenUpList = 2;   // an archive not looked into whole; kind: why
constexpr int32_t kMemberList = 3;    // the member of infected entry `index` that holds the hit
// Kinds of kGivenUpList entries.
constexpr int32_t kGivenUpLimit = 1;      // a limit of size, count, depth or ratio was reached
constexpr int32_t kGivenUpEncrypted = 2;  // a member is encrypted
constexpr int32_t kGivenUpDamaged = 3;    // the archive or a member is damaged
}  // namespace entry_path

// Payload offsets of the list-block request (10) and its reply (11): a list is read a reply's worth
// of whole entries at a time instead of one round trip an entry.
namespace list_block {
constexpr size_t kList = 0;                             // entry_path's list numbers
constexpr size_t kFirst = kList + engine::kInt32Bytes;  // the first entry's index
constexpr size_t kRequestEnd = kFirst + engine::kInt32Bytes;
// The reply repeats both, then the number of entries that follow and whether the list ended after
// them when the reply was made. No entry and no end: the entry at kFirst is larger than a reply
// (read it with the entry-path messages); an infected entry always fits.
constexpr size_t kCount = kRequestEnd;
constexpr size_t kEnd = kCount + engine::kInt32Bytes;
constexpr size_t kEntries = kEnd + engine::kInt32Bytes;
// Within an entry: its numbers, the lengths of its four texts in UTF-16 units, then the texts in
// that order, one after another; the next entry follows at once.
constexpr size_t kIndex = 0;
constexpr size_t kKind = kIndex + engine::kInt32Bytes;      // as entry_path's
constexpr size_t kReason = kKind + engine::kInt32Bytes;     // as entry_path's
constexpr size_t kMatches = kReason + engine::kInt32Bytes;  // infected list
constexpr size_t kVirusId = kMatches + engine::kInt32Bytes;
// Infected list: the folder and name as their fixed fields hold them, or none of both and the
// whole path instead when a field is full (it may have cut the name). Other lists: the path only.
constexpr size_t kPathChars = kVirusId + engine::kInt32Bytes;
constexpr size_t kNameChars = kPathChars + engine::kInt32Bytes;
constexpr size_t kVirusChars = kNameChars + engine::kInt32Bytes;
constexpr size_t kWholeChars = kVirusChars + engine::kInt32Bytes;
constexpr size_t kTexts = kWholeChars + engine::kInt32Bytes;
constexpr size_t kMaxEntries = (kPayloadSize - kEntries) / kTexts;
// An infected entry with its fields' texts, however long, fits a reply of its own.
static_assert(kEntries + kTexts +
                  2 * (2 * (engine::kEntryTextChars - 1) + engine::kVirusNameChars - 1) <=
              kPayloadSize);
}  // namespace list_block

// Payload lengths each sender writes (no receiver reads them).
constexpr uint32_t kLenScan = engine::kScanRequestBytes;
constexpr uint32_t kLenCounters = engine::kScanCountersBytes;
constexpr uint32_t kLenStop = engine::kInt32Bytes;
constexpr uint32_t kLenSearch = engine::kSearchRequestBytes;
constexpr uint32_t kLenNextInfected = engine::kInt32Bytes;
constexpr uint32_t kLenInfectedReply = infected::kEnd;
constexpr uint32_t kLenWaitCursor = engine::kInt32Bytes;
constexpr uint32_t kLenEntryPath = entry_path::kRequestEnd;
constexpr uint32_t kLenEntryPathReply = entry_path::kChars + 2 * entry_path::kMaxChars;
constexpr uint32_t kLenListBlock = list_block::kRequestEnd;
constexpr uint32_t kLenListBlockReply = kPayloadSize;
static_assert(kLenInfectedReply == 656);

// Messages 1 and 4 carry the engine's request; a pattern length of 0 makes it a virus scan.
using ScanRequest = engine::ScanParameters;
using CountersReply = engine::ScanCounters;

// What old clients do not read of message 2.
struct CountersExtra {
    int32_t totalNotRead = 0;
    int32_t archivesGivenUp = 0;
};

// Message 6: an entry of the list, or the end of the list (index -1, the rest zero).
struct InfectedReply {
    int32_t endOfList = 1;
    engine::InfectedEntry entry{.Index = -1};
};

// Messages 8 and 9.
struct EntryPathRequest {
    int32_t list = entry_path::kInfectedList;
    int32_t index = 0;
    int32_t offset = 0;
};
struct EntryPathReply {
    EntryPathRequest request;
    int32_t total = -1;  // the whole path's length; -1 when the list holds no such entry
    int32_t reason = 0;
    int32_t kind = 0;
    std::u16string piece;  // at most entry_path::kMaxChars from request.offset
};

// Whether a fixed field of the entry may have cut its name: a client then acts on the file only
// under its whole path.
bool FieldsMayCut(const engine::InfectedEntry& entry);

// Messages 10 and 11.
struct ListBlockRequest {
    int32_t list = entry_path::kInfectedList;
    int32_t first = 0;
    bool operator==(const ListBlockRequest&) const = default;
};
struct ListEntry {
    int32_t index = 0;
    int32_t kind = 0;
    int32_t reason = 0;
    int32_t matches = 0;
    int32_t virusId = 0;
    std::u16string path{};  // list_block::kPathChars
    std::u16string name{};
    std::u16string virusName{};
    std::u16string whole{};
    bool operator==(const ListEntry&) const = default;
};
struct ListBlockReply {
    ListBlockRequest request;
    bool end = false;
    std::vector<ListEntry> entries;
};
// The reply (11) filled by the service: entries are added while they fit.
class CListBlockWriter {
public:
    explicit CListBlockWriter(const ListBlockRequest& request);
    // False, and nothing added, when the entry does not fit in what is left.
    bool Add(const ListEntry& entry);
    size_t Count() const { return m_nCount; }
    Frame Finish(bool end);

private:
    Frame m_frame;
    size_t m_nAt;  // where the next entry goes, within the frame
    size_t m_nCount = 0;
};

// Builders: a zero-filled frame with "<B>", msgID, PayloadLength, the payload and "<E>". Text
// longer than its field is cut so that the terminator always fits.
Frame EncodeScan(const ScanRequest& request);    // message 1
Frame EncodeSearch(const ScanRequest& request);  // message 4
Frame EncodeCountersRequest();                   // message 2 from the client
Frame EncodeCountersReply(const CountersReply& reply, const CountersExtra& extra = {});
Frame EncodeStop();
Frame EncodeNextInfected(int32_t index);
Frame EncodeInfectedReply(const InfectedReply& reply);  // message 6
Frame EncodeWaitCursor(int32_t onOff);
Frame EncodeEntryPath(const EntryPathRequest& request);
Frame EncodeListBlock(const ListBlockRequest& request);
// The reply for `request` about `path` (nullopt: no such entry).
Frame EncodeEntryPathReply(const EntryPathRequest& request,
                           const std::optional<std::u16string>& path, int32_t reason = 0,
                           int32_t kind = 0);

// Readers of a received body.
int32_t MessageId(const Body& body);
ScanRequest DecodeScanRequest(const Body& body);  // 1 or 4
CountersReply DecodeCountersReply(const Body& body);
CountersExtra DecodeCountersExtra(const Body& body);
int32_t DecodeIndexOrFlag(const Body& body);  // 5 and 7: the first payload word
InfectedReply DecodeInfectedReply(const Body& body);
EntryPathRequest DecodeEntryPath(const Body& body);
EntryPathReply DecodeEntryPathReply(const Body& body);
ListBlockRequest DecodeListBlock(const Body& body);
// nullopt for a reply no service writes: a count or a text length out of the payload, entries
// not numbered on from the first, or an infected list that neither goes on nor ends.
std::optional<ListBlockReply> DecodeListBlockReply(const Body& body);

Body BodyOf(const Frame& frame);

// The receive procedure of one frame, as bytes arrive: feed each received piece, learn when the
// frame is complete or the connection must be closed.
class FrameAssembler {
public:
    enum class State { NeedMore, Complete, Reject };
    FrameAssembler() { Reset(); }
    void Reset();
    // Where the next receive writes, and how much it may take.
    uint8_t* Space() { return buffer_.data() + total_; }
    size_t SpaceSize() const { return kFrameSize - total_; }
    // Takes the n bytes just received into Space().
    State Received(size_t n);
    size_t Total() const { return total_; }
    const Body& body() const { return body_; }

private:
    Frame buffer_{};
    Body body_{};
    size_t total_ = 0;
    int iBeginTry_ = 0;
    bool startChecked_ = false;
};

}  // namespace qv::protocol
