/*
 * Encodes and decodes the scanner's frames. Each Encode function starts from NewFrame, which
 * zero-fills 1038 bytes and sets the marks, message id and payload length, then writes its fields
 * at the header's payload offsets, so a field left unwritten reads as zero. Decoders take the
 * 1032-byte body that FrameAssembler copies out of a complete frame, or that BodyOf copies from a
 * built one, and read the same offsets back. CListBlockWriter appends entries of varying length
 * until the payload is full, and DecodeListBlockReply checks each entry's bounds before taking its
 * texts.
 */
#include "scanner/protocol.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace qv::protocol {

using bytes::GetText;
using bytes::GetU32;
using bytes::PutText;
using bytes::PutU32;

namespace {

constexpr uint8_t kBeginMark[] = {'<', 'B', '>'};
constexpr uint8_t kEndMark[] = {'<', 'E', '>'};
// Payload start within a whole frame: 3 mark bytes plus the 8 bytes of msgID and PayloadLength, so
// 11.
constexpr size_t kP = kBodyOffset + kPayloadOffset;  // payload within the frame

// The value-initialized array is all zeros, so every field a builder does not write reads back as
// 0.
Frame NewFrame(int32_t msgId, uint32_t payloadLength) {
    Frame f{};
    std::memcpy(f.data(), kBeginMark, kMarkSize);
    PutU32(f.data() + kBodyOffset + kMsgIdOffset, static_cast<uint32_t>(msgId));
    PutU32(f.data() + kBodyOffset + kPayloadLengthOffset, payloadLength);
    std::memcpy(f.data() + kEndMarkOffset, kEndMark, kMarkSize);
    return f;
}

const uint8_t* Payload(const Body& body) {
    return body.data() + kPayloadOffset;
}

// Signed values travel as their two's-complement bits: -1 is written as 0xFFFFFFFF, and GetI32
// turns it back into -1.
void PutI32(uint8_t* p, int32_t v) {
    PutU32(p, static_cast<uint32_t>(v));
}

int32_t GetI32(const uint8_t* p) {
    return static_cast<int32_t>(GetU32(p));
}

// PutText gets the field's size N as its limit for the text that engine::FieldText takes from the
// fixed field.
template <size_t N>
void PutField(uint8_t* p, const std::array<char16_t, N>& field) {
    PutText(p, N, engine::FieldText(field));
}

template <size_t N>
void GetField(const uint8_t* p, std::array<char16_t, N>& field) {
    engine::SetField(field, GetText(p, N));
}

// Shared by messages 1 and 4. firstListed goes after the search fields at kFirstListed in both
// messages; it still lies inside the zero-filled frame, even where the stated scan length ends
// earlier.
void PutRequest(uint8_t* p, const ScanRequest& r) {
    PutText(p + request::kRoot, engine::kScanRootChars, r.root);
    PutText(p + request::kMask, engine::kScanMaskChars, r.mask);
    PutI32(p + request::kSubFolders, r.subFolders);
    PutI32(p + request::kFirstListed, r.firstListed);
}

void PutEntryRequest(uint8_t* p, const EntryPathRequest& r) {
    PutI32(p + entry_path::kList, r.list);
    PutI32(p + entry_path::kIndex, r.index);
    PutI32(p + entry_path::kOffset, r.offset);
}

EntryPathRequest GetEntryRequest(const uint8_t* p) {
    return {GetI32(p + entry_path::kList), GetI32(p + entry_path::kIndex),
            GetI32(p + entry_path::kOffset)};
}

}  // namespace

// The search fields stay zero here; DecodeScanRequest reads them only for message 4.
Frame EncodeScan(const ScanRequest& r) {
    Frame f = NewFrame(kMsgScan, kLenScan);
    PutRequest(f.data() + kP, r);
    return f;
}

Frame EncodeSearch(const ScanRequest& r) {
    Frame f = NewFrame(kMsgSearch, kLenSearch);
    uint8_t* p = f.data() + kP;
    PutRequest(p, r);
    // The whole pattern buffer of kMaxPatternLength bytes is copied, whatever patternLength says;
    // patternLength travels as its own field.
    std::memcpy(p + request::kPattern, r.pattern.data(), engine::kMaxPatternLength);
    PutI32(p + request::kPatternLength, r.patternLength);
    PutI32(p + request::kBytesFlag, r.bytesFlag);
    PutI32(p + request::kIgnoreCase, r.ignoreCase);
    // textType is a 16-bit field; the casts keep its bits, so a negative value comes back through
    // GetU16 and the int16_t cast in DecodeScanRequest.
    bytes::PutU16(p + request::kTextType, static_cast<uint16_t>(r.textType));
    return f;
}

// The client's request carries no data, only the id and the counters length.
Frame EncodeCountersRequest() {
    return NewFrame(kMsgCounters, kLenCounters);
}

Frame EncodeCountersReply(const CountersReply& r, const CountersExtra& extra) {
    Frame f = NewFrame(kMsgCounters, kLenCounters);
    uint8_t* p = f.data() + kP;
    PutI32(p + counters::kTotalFilesScanned, r.TotalFilesScanned);
    PutI32(p + counters::kTotalFoldersScanned, r.TotalFoldersScanned);
    PutI32(p + counters::kTotalFilesInfected, r.TotalFilesInfected);
    PutI32(p + counters::kScanInProgress, r.ScanInProgress);
    PutField(p + counters::kFileBeingScanned, r.FileBeingScanned);
    // The two extra words follow the old fields, while the stated length stays kLenCounters, which
    // covers the old fields only.
    PutI32(p + counters::kTotalNotRead, extra.totalNotRead);
    PutI32(p + counters::kArchivesGivenUp, extra.archivesGivenUp);
    return f;
}

Frame EncodeStop() {
    return NewFrame(kMsgStop, kLenStop);
}

Frame EncodeNextInfected(int32_t index) {
    Frame f = NewFrame(kMsgNextInfected, kLenNextInfected);
    PutI32(f.data() + kP, index);
    return f;
}

Frame EncodeInfectedReply(const InfectedReply& r) {
    Frame f = NewFrame(kMsgInfectedReply, kLenInfectedReply);
    uint8_t* p = f.data() + kP;
    PutI32(p + infected::kIndex, r.entry.Index);
    PutI32(p + infected::kEndOfList, r.endOfList);
    // At the end of the list only the index and the flag are written; a default InfectedReply
    // gives index -1 and flag 1.
    if (r.endOfList != 0) return f;  // zeros after the flag
    PutField(p + infected::kPath, r.entry.Path);
    PutField(p + infected::kFileName, r.entry.FileName);
    PutI32(p + infected::kMatches, r.entry.Matches);
    PutField(p + infected::kVirusName, r.entry.VirusName);
    PutI32(p + infected::kVirusId, r.entry.VirusId);
    return f;
}

Frame EncodeWaitCursor(int32_t onOff) {
    Frame f = NewFrame(kMsgWaitCursor, kLenWaitCursor);
    PutI32(f.data() + kP, onOff);
    return f;
}

int32_t MessageId(const Body& body) {
    return GetI32(body.data() + kMsgIdOffset);
}

ScanRequest DecodeScanRequest(const Body& body) {
    const uint8_t* p = Payload(body);
    ScanRequest r;
    // A field without its terminator is cut where the terminator belongs, as the sender cuts.
    r.root = GetText(p + request::kRoot, engine::kScanRootChars - 1);
    r.mask = GetText(p + request::kMask, engine::kScanMaskChars - 1);
    r.subFolders = GetI32(p + request::kSubFolders);
    // A negative firstListed is taken as 0, as are the zeros old clients send.
    r.firstListed = std::max(0, GetI32(p + request::kFirstListed));
    // For message 1 the pattern fields keep their ScanRequest defaults.
    if (MessageId(body) != kMsgSearch) return r;
    std::memcpy(r.pattern.data(), p + request::kPattern, engine::kMaxPatternLength);
    r.patternLength = GetI32(p + request::kPatternLength);
    r.bytesFlag = GetI32(p + request::kBytesFlag);
    r.ignoreCase = GetI32(p + request::kIgnoreCase);
    r.textType = static_cast<int16_t>(bytes::GetU16(p + request::kTextType));
    return r;
}

CountersReply DecodeCountersReply(const Body& body) {
    const uint8_t* p = Payload(body);
    CountersReply r;
    r.TotalFilesScanned = GetI32(p + counters::kTotalFilesScanned);
    r.TotalFoldersScanned = GetI32(p + counters::kTotalFoldersScanned);
    r.TotalFilesInfected = GetI32(p + counters::kTotalFilesInfected);
    r.ScanInProgress = GetI32(p + counters::kScanInProgress);
    GetField(p + counters::kFileBeingScanned, r.FileBeingScanned);
    return r;
}

CountersExtra DecodeCountersExtra(const Body& body) {
    const uint8_t* p = Payload(body);
    return {GetI32(p + counters::kTotalNotRead), GetI32(p + counters::kArchivesGivenUp)};
}

int32_t DecodeIndexOrFlag(const Body& body) {
    return GetI32(Payload(body));
}

// The fields are read even when endOfList is set; the builder leaves them zero then.
InfectedReply DecodeInfectedReply(const Body& body) {
    const uint8_t* p = Payload(body);
    InfectedReply r;
    r.entry.Index = GetI32(p + infected::kIndex);
    r.endOfList = GetI32(p + infected::kEndOfList);
    GetField(p + infected::kPath, r.entry.Path);
    GetField(p + infected::kFileName, r.entry.FileName);
    r.entry.Matches = GetI32(p + infected::kMatches);
    GetField(p + infected::kVirusName, r.entry.VirusName);
    r.entry.VirusId = GetI32(p + infected::kVirusId);
    return r;
}

Frame EncodeEntryPath(const EntryPathRequest& request) {
    Frame f = NewFrame(kMsgEntryPath, kLenEntryPath);
    PutEntryRequest(f.data() + kP, request);
    return f;
}

Frame EncodeEntryPathReply(const EntryPathRequest& request,
                           const std::optional<std::u16string>& path, int32_t reason,
                           int32_t kind) {
    Frame f = NewFrame(kMsgEntryPathReply, kLenEntryPathReply);
    uint8_t* p = f.data() + kP;
    PutEntryRequest(p, request);
    // Total is the whole path's length, even when the offset asked for lies past it.
    PutI32(p + entry_path::kTotal, path ? static_cast<int32_t>(path->size()) : -1);
    PutI32(p + entry_path::kReason, reason);
    PutI32(p + entry_path::kKind, kind);
    // No piece when the entry is missing or the offset is outside the path: the count stays 0 from
    // the zero-filled frame.
    if (!path || request.offset < 0 || static_cast<size_t>(request.offset) >= path->size())
        return f;
    // kMaxChars is (1024 - 28) / 2 = 498: a 700-unit path goes out as 498 units from offset 0,
    // then 202 from offset 498, and offset 700 gets total 700 with count 0.
    const std::u16string_view piece = std::u16string_view(*path).substr(
        static_cast<size_t>(request.offset), entry_path::kMaxChars);
    PutI32(p + entry_path::kCount, static_cast<int32_t>(piece.size()));
    bytes::PutUnits(p + entry_path::kChars, piece.data(), piece.size());
    return f;
}

EntryPathRequest DecodeEntryPath(const Body& body) {
    return GetEntryRequest(Payload(body));
}

EntryPathReply DecodeEntryPathReply(const Body& body) {
    const uint8_t* p = Payload(body);
    EntryPathReply r;
    r.request = GetEntryRequest(p);
    r.total = GetI32(p + entry_path::kTotal);
    r.reason = GetI32(p + entry_path::kReason);
    r.kind = GetI32(p + entry_path::kKind);
    const int32_t count = GetI32(p + entry_path::kCount);
    // A count outside 1..498 leaves the piece empty rather than reading past the payload; total
    // still tells whether the entry exists.
    if (count > 0 && static_cast<size_t>(count) <= entry_path::kMaxChars) {
        r.piece.resize(static_cast<size_t>(count));
        bytes::GetUnits(p + entry_path::kChars, r.piece.data(), r.piece.size());
    }
    return r;
}

// A field of N units counts as full when its text is N - 1 units or longer: in a 260-unit field, a
// 259-unit text plus its terminator fills it, so the name may have been cut.
bool FieldsMayCut(const engine::InfectedEntry& e) {
    const auto full = [](const auto& field) {
        return engine::FieldText(field).size() + 1 >= field.size();
    };
    return full(e.Path) || full(e.FileName);
}

Frame EncodeListBlock(const ListBlockRequest& request) {
    Frame f = NewFrame(kMsgListBlock, kLenListBlock);
    PutI32(f.data() + kP + list_block::kList, request.list);
    PutI32(f.data() + kP + list_block::kFirst, request.first);
    return f;
}

ListBlockRequest DecodeListBlock(const Body& body) {
    const uint8_t* p = Payload(body);
    return {GetI32(p + list_block::kList), GetI32(p + list_block::kFirst)};
}

namespace {

// An entry's texts in the order their lengths are written.
std::array<const std::u16string*, 4> TextsOf(const ListEntry& e) {
    return {&e.path, &e.name, &e.virusName, &e.whole};
}
// Same order as the const overload; the decoder fills an entry's texts through these pointers.
std::array<std::u16string*, 4> TextsOf(ListEntry& e) {
    return {&e.path, &e.name, &e.virusName, &e.whole};
}
// Offsets of each text's length within an entry, in TextsOf order, so index i pairs a text with
// its length field.
constexpr std::array<size_t, 4> kTextLengths = {list_block::kPathChars, list_block::kNameChars,
                                                list_block::kVirusChars, list_block::kWholeChars};

}  // namespace

// Entries start at frame offset kP + 16 = 27, after list, first, count and end; Finish fills count
// and end.
CListBlockWriter::CListBlockWriter(const ListBlockRequest& request)
    : m_frame(NewFrame(kMsgListBlockReply, kLenListBlockReply)), m_nAt(kP + list_block::kEntries) {
    PutI32(m_frame.data() + kP + list_block::kList, request.list);
    PutI32(m_frame.data() + kP + list_block::kFirst, request.first);
}

bool CListBlockWriter::Add(const ListEntry& e) {
    size_t units = 0;
    for (const std::u16string* t : TextsOf(e)) units += t->size();
    // The first test keeps 2 * units from overflowing. The payload ends at frame offset kP + 1024
    // = 1035: at the start, an entry whose four texts hold 100 units needs 27 + 36 + 200 = 263,
    // which fits, and the next entry then starts at 263.
    if (units > kPayloadSize || m_nAt + list_block::kTexts + 2 * units > kP + kPayloadSize)
        return false;
    uint8_t* p = m_frame.data() + m_nAt;
    PutI32(p + list_block::kIndex, e.index);
    PutI32(p + list_block::kKind, e.kind);
    PutI32(p + list_block::kReason, e.reason);
    PutI32(p + list_block::kMatches, e.matches);
    PutI32(p + list_block::kVirusId, e.virusId);
    size_t at = list_block::kTexts;
    // Each length goes into the entry's fixed 36 bytes; the texts are packed one after another
    // from kTexts, with no terminators or padding.
    for (size_t i = 0; i < kTextLengths.size(); ++i) {
        const std::u16string& t = *TextsOf(e)[i];
        PutI32(p + kTextLengths[i], static_cast<int32_t>(t.size()));
        bytes::PutUnits(p + at, t.data(), t.size());
        at += 2 * t.size();
    }
    m_nAt += at;
    ++m_nCount;
    return true;
}

Frame CListBlockWriter::Finish(bool end) {
    // Count and end are written last, from what Add accepted; the frame goes out by value and the
    // writer keeps its own copy.
    PutI32(m_frame.data() + kP + list_block::kCount, static_cast<int32_t>(m_nCount));
    PutI32(m_frame.data() + kP + list_block::kEnd, end ? 1 : 0);
    return m_frame;
}

std::optional<ListBlockReply> DecodeListBlockReply(const Body& body) {
    const uint8_t* p = Payload(body);
    ListBlockReply r;
    r.request = {GetI32(p + list_block::kList), GetI32(p + list_block::kFirst)};
    const int32_t count = GetI32(p + list_block::kCount);
    const int32_t end = GetI32(p + list_block::kEnd);
    // kMaxEntries is (1024 - 16) / 36 = 28, the most entries with empty texts a payload holds; end
    // must be exactly 0 or 1.
    if (count < 0 || static_cast<size_t>(count) > list_block::kMaxEntries || (end != 0 && end != 1))
        return std::nullopt;
    // Every infected entry fits a reply, so an empty infected reply that does not end the list is
    // never one the writer made.
    if (count == 0 && end == 0 && r.request.list == entry_path::kInfectedList) return std::nullopt;
    r.end = end == 1;
    size_t at = list_block::kEntries;
    for (int32_t n = 0; n < count; ++n) {
        // The entry's fixed 36 bytes must fit before they are read.
        if (at + list_block::kTexts > kPayloadSize) return std::nullopt;
        const uint8_t* e = p + at;
        ListEntry entry;
        // The index check below widens both sides to 64 bits, so first + n cannot overflow when
        // first is near INT32_MAX.
        entry.index = GetI32(e + list_block::kIndex);
        // Entries follow one another in the list's order from the first one asked for.
        if (static_cast<int64_t>(entry.index) != static_cast<int64_t>(r.request.first) + n)
            return std::nullopt;
        entry.kind = GetI32(e + list_block::kKind);
        entry.reason = GetI32(e + list_block::kReason);
        entry.matches = GetI32(e + list_block::kMatches);
        entry.virusId = GetI32(e + list_block::kVirusId);
        at += list_block::kTexts;
        for (size_t i = 0; i < kTextLengths.size(); ++i) {
            const int32_t units = GetI32(e + kTextLengths[i]);
            // Here at never exceeds 1024, so (1024 - at) / 2 is the units left; a negative or
            // larger length rejects the whole reply instead of reading past the payload.
            if (units < 0 || static_cast<size_t>(units) > (kPayloadSize - at) / 2)
                return std::nullopt;
            std::u16string& t = *TextsOf(entry)[i];
            t.resize(static_cast<size_t>(units));
            bytes::GetUnits(p + at, t.data(), t.size());
            at += 2 * t.size();
        }
        r.entries.push_back(std::move(entry));
    }
    return r;
}

Body BodyOf(const Frame& frame) {
    Body b{};
    // Drops both marks: frame bytes 3 through 1034, the same span FrameAssembler copies out.
    std::memcpy(b.data(), frame.data() + kBodyOffset, kBodySize);
    return b;
}

// body_ is not cleared, so body() keeps the last completed frame's body until another frame
// completes.
void FrameAssembler::Reset() {
    buffer_.fill(0);
    total_ = 0;
    iBeginTry_ = 0;
    startChecked_ = false;
}

FrameAssembler::State FrameAssembler::Received(size_t n) {
    // n must not exceed SpaceSize(), so total_ stays at most 1038 and a receive never takes bytes
    // of the next frame.
    total_ += n;
    // The start is judged once three bytes are in, so a frame may arrive a byte at a time.
    if (!startChecked_ && total_ >= kMarkSize) {
        // A wrong start counts a try and drops everything received so far, including any bytes
        // after the first three; the third wrong start rejects.
        if (std::memcmp(buffer_.data(), kBeginMark, kMarkSize) != 0) {
            if (++iBeginTry_ >= 3) return State::Reject;
            buffer_.fill(0);
            total_ = 0;
            return State::NeedMore;
        }
        startChecked_ = true;
    }
    if (total_ < kFrameSize) return State::NeedMore;
    // A payload that happens to end a partial receive with "<E>" does not cut the frame: only
    // the full 1038 bytes count, and they must end with the closing mark.
    if (std::memcmp(buffer_.data() + kEndMarkOffset, kEndMark, kMarkSize) != 0)
        return State::Reject;
    // The body is copied only here, so body() never shows a frame that is still arriving.
    std::memcpy(body_.data(), buffer_.data() + kBodyOffset, kBodySize);
    return State::Complete;
}

}  // namespace qv::protocol
