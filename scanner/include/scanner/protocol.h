// The scanner's wire protocol: 1038-byte frames "<B>" body "<E>" over one TCP connection, shared
// by the service and its client. Every field is written and read explicitly, little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::protocol {

constexpr size_t kFrameSize = 1038;
constexpr size_t kBodySize = 1032;
constexpr size_t kPayloadSize = 1024;
constexpr size_t kBodyOffset = 3;     // body within the frame
constexpr size_t kPayloadOffset = 8;  // payload within the body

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
};

// Payload lengths each sender writes (no receiver reads them).
constexpr uint32_t kLenScan = 196;
constexpr uint32_t kLenCounters = 536;
constexpr uint32_t kLenStop = 4;
constexpr uint32_t kLenSearch = 468;
constexpr uint32_t kLenNextInfected = 4;
constexpr uint32_t kLenInfectedReply = 656;
constexpr uint32_t kLenWaitCursor = 4;

// Field capacities in UTF-16 code units, terminator included.
constexpr size_t kRootChars = 64;
constexpr size_t kMaskChars = 32;
constexpr size_t kFileBeingScannedChars = 260;
constexpr size_t kFolderChars = 128;
constexpr size_t kNameChars = 128;
constexpr size_t kVirusNameChars = 64;
constexpr size_t kPatternBytes = 256;

// Messages 1 and 4; a pattern length of 0 makes it a virus scan.
struct ScanRequest {
    std::u16string root;
    std::u16string mask;
    int32_t subFolders = 0;
    std::array<uint8_t, kPatternBytes> pattern{};
    int32_t patternLength = 0;
    int32_t bytesFlag = 0;
    int32_t ignoreCase = 0;
    int16_t textType = 0;
};

struct CountersReply {
    int32_t totalFilesScanned = 0;
    int32_t totalFoldersScanned = 0;
    int32_t totalFilesInfected = 0;
    int32_t scanInProgress = 0;
    std::u16string fileBeingScanned;
};

struct InfectedReply {
    int32_t index = -1;
    int32_t endOfList = 1;
    std::u16string folder;
    std::u16string fileName;
    int32_t matches = 0;
    std::u16string virusName;
    int32_t virusId = 0;
};

// Builders: a zero-filled frame with "<B>", msgID, PayloadLength, the payload and "<E>". Text
// longer than its field is cut so that the terminator always fits.
Frame EncodeScan(const ScanRequest& request);    // message 1
Frame EncodeSearch(const ScanRequest& request);  // message 4
Frame EncodeCountersRequest();                   // message 2 from the client
Frame EncodeCountersReply(const CountersReply& reply);
Frame EncodeStop();
Frame EncodeNextInfected(int32_t index);
Frame EncodeInfectedReply(const InfectedReply& reply);  // message 6
Frame EncodeWaitCursor(int32_t onOff);

// Readers of a received body.
int32_t MessageId(const Body& body);
ScanRequest DecodeScanRequest(const Body& body);  // 1 or 4
CountersReply DecodeCountersReply(const Body& body);
int32_t DecodeIndexOrFlag(const Body& body);  // 5 and 7: the first payload word
InfectedReply DecodeInfectedReply(const Body& body);

Body BodyOf(const Frame& frame);

// The receive procedure of one frame on a blocking socket, shared by both sides.
class FrameReceiver {
public:
    enum class Result { Complete, Closed };
    // Receives until a frame is complete (1038 bytes ending with "<E>"), or the connection must be
    // closed: the peer closed, an error on the first receive, or three starts that were not "<B>".
    Result Receive(int socket);
    const Body& body() const { return body_; }

private:
    Frame buffer_{};
    Body body_{};
};

// Sends the whole frame; false when the connection failed.
bool SendFrame(int socket, const Frame& frame);

}  // namespace qv::protocol
