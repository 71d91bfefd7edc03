#include "scanner/protocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bytes.h"

namespace qv::protocol {

using bytes::GetText;
using bytes::GetU32;
using bytes::PutText;
using bytes::PutU32;

namespace {

constexpr size_t kP = kBodyOffset + kPayloadOffset;  // payload within the frame

Frame NewFrame(int32_t msgId, uint32_t payloadLength) {
    Frame f{};
    std::memcpy(f.data(), "<B>", 3);
    PutU32(f.data() + kBodyOffset, static_cast<uint32_t>(msgId));
    PutU32(f.data() + kBodyOffset + 4, payloadLength);
    std::memcpy(f.data() + kFrameSize - 3, "<E>", 3);
    return f;
}

const uint8_t* Payload(const Body& body) {
    return body.data() + kPayloadOffset;
}

void PutRequest(uint8_t* p, const ScanRequest& r) {
    PutText(p, kRootChars, r.root);
    PutText(p + 128, kMaskChars, r.mask);
    PutU32(p + 192, static_cast<uint32_t>(r.subFolders));
}

}  // namespace

Frame EncodeScan(const ScanRequest& request) {
    Frame f = NewFrame(kMsgScan, kLenScan);
    PutRequest(f.data() + kP, request);
    return f;
}

Frame EncodeSearch(const ScanRequest& r) {
    Frame f = NewFrame(kMsgSearch, kLenSearch);
    uint8_t* p = f.data() + kP;
    PutRequest(p, r);
    std::memcpy(p + 196, r.pattern.data(), kPatternBytes);
    PutU32(p + 452, static_cast<uint32_t>(r.patternLength));
    PutU32(p + 456, static_cast<uint32_t>(r.bytesFlag));
    PutU32(p + 460, static_cast<uint32_t>(r.ignoreCase));
    p[464] = static_cast<uint8_t>(static_cast<uint16_t>(r.textType) & 0xFF);
    p[465] = static_cast<uint8_t>(static_cast<uint16_t>(r.textType) >> 8);
    return f;
}

Frame EncodeCountersRequest() {
    return NewFrame(kMsgCounters, kLenCounters);
}

Frame EncodeCountersReply(const CountersReply& r) {
    Frame f = NewFrame(kMsgCounters, kLenCounters);
    uint8_t* p = f.data() + kP;
    PutU32(p, static_cast<uint32_t>(r.totalFilesScanned));
    PutU32(p + 4, static_cast<uint32_t>(r.totalFoldersScanned));
    PutU32(p + 8, static_cast<uint32_t>(r.totalFilesInfected));
    PutU32(p + 12, static_cast<uint32_t>(r.scanInProgress));
    PutText(p + 16, kFileBeingScannedChars, r.fileBeingScanned);
    return f;
}

Frame EncodeStop() {
    return NewFrame(kMsgStop, kLenStop);
}

Frame EncodeNextInfected(int32_t index) {
    Frame f = NewFrame(kMsgNextInfected, kLenNextInfected);
    PutU32(f.data() + kP, static_cast<uint32_t>(index));
    return f;
}

Frame EncodeInfectedReply(const InfectedReply& r) {
    Frame f = NewFrame(kMsgInfectedReply, kLenInfectedReply);
    uint8_t* p = f.data() + kP;
    PutU32(p, static_cast<uint32_t>(r.index));
    PutU32(p + 4, static_cast<uint32_t>(r.endOfList));
    if (r.endOfList != 0) return f;  // zeros after the flag
    PutText(p + 8, kFolderChars, r.folder);
    PutText(p + 264, kNameChars, r.fileName);
    PutU32(p + 520, static_cast<uint32_t>(r.matches));
    PutText(p + 524, kVirusNameChars, r.virusName);
    PutU32(p + 652, static_cast<uint32_t>(r.virusId));
    return f;
}

Frame EncodeWaitCursor(int32_t onOff) {
    Frame f = NewFrame(kMsgWaitCursor, kLenWaitCursor);
    PutU32(f.data() + kP, static_cast<uint32_t>(onOff));
    return f;
}

int32_t MessageId(const Body& body) {
    return static_cast<int32_t>(GetU32(body.data()));
}

ScanRequest DecodeScanRequest(const Body& body) {
    const uint8_t* p = Payload(body);
    ScanRequest r;
    r.root = GetText(p, kRootChars);
    r.mask = GetText(p + 128, kMaskChars);
    r.subFolders = static_cast<int32_t>(GetU32(p + 192));
    if (MessageId(body) != kMsgSearch) return r;
    std::memcpy(r.pattern.data(), p + 196, kPatternBytes);
    r.patternLength = static_cast<int32_t>(GetU32(p + 452));
    r.bytesFlag = static_cast<int32_t>(GetU32(p + 456));
    r.ignoreCase = static_cast<int32_t>(GetU32(p + 460));
    r.textType = static_cast<int16_t>(static_cast<uint16_t>(p[464] | p[465] << 8));
    return r;
}

CountersReply DecodeCountersReply(const Body& body) {
    const uint8_t* p = Payload(body);
    CountersReply r;
    r.totalFilesScanned = static_cast<int32_t>(GetU32(p));
    r.totalFoldersScanned = static_cast<int32_t>(GetU32(p + 4));
    r.totalFilesInfected = static_cast<int32_t>(GetU32(p + 8));
    r.scanInProgress = static_cast<int32_t>(GetU32(p + 12));
    r.fileBeingScanned = GetText(p + 16, kFileBeingScannedChars);
    return r;
}

int32_t DecodeIndexOrFlag(const Body& body) {
    return static_cast<int32_t>(GetU32(Payload(body)));
}

InfectedReply DecodeInfectedReply(const Body& body) {
    const uint8_t* p = Payload(body);
    InfectedReply r;
    r.index = static_cast<int32_t>(GetU32(p));
    r.endOfList = static_cast<int32_t>(GetU32(p + 4));
    r.folder = GetText(p + 8, kFolderChars);
    r.fileName = GetText(p + 264, kNameChars);
    r.matches = static_cast<int32_t>(GetU32(p + 520));
    r.virusName = GetText(p + 524, kVirusNameChars);
    r.virusId = static_cast<int32_t>(GetU32(p + 652));
    return r;
}

Body BodyOf(const Frame& frame) {
    Body b{};
    std::memcpy(b.data(), frame.data() + kBodyOffset, kBodySize);
    return b;
}

FrameReceiver::Result FrameReceiver::Receive(int socket) {
    buffer_.fill(0);
    size_t total = 0;
    int iBeginTry = 0;
    bool startChecked = false;
    for (;;) {
        const ssize_t n = ::recv(socket, buffer_.data() + total, kFrameSize - total, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Result::Closed;  // peer closed, or the connection failed
        total += static_cast<size_t>(n);
        // The start is judged once three bytes are in, so a frame may arrive a byte at a time.
        if (!startChecked && total >= 3) {
            if (std::memcmp(buffer_.data(), "<B>", 3) != 0) {
                if (++iBeginTry >= 3) return Result::Closed;
                buffer_.fill(0);
                total = 0;
                continue;
            }
            startChecked = true;
        }
        if (total < kFrameSize) continue;
        // A payload that happens to end a partial receive with "<E>" does not cut the frame: only
        // the full 1038 bytes count, and they must end with the closing mark.
        if (std::memcmp(buffer_.data() + kFrameSize - 3, "<E>", 3) != 0) return Result::Closed;
        std::memcpy(body_.data(), buffer_.data() + kBodyOffset, kBodySize);
        return Result::Complete;
    }
}

bool SendFrame(int socket, const Frame& frame) {
    size_t sent = 0;
    while (sent < kFrameSize) {
        const ssize_t n = ::send(socket, frame.data() + sent, kFrameSize - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qv::protocol
