/*
 * Converts quarantine records to and from the database's fixed byte layout, and supplies the name,
 * date and path helpers the database uses. Encoding cuts each text with CutAtCharacter to its
 * field width less one. Decoding applies the same cut, so every decoded record encodes again with
 * a terminator in each field. RecordsWithin limits a header count by the file's length.
 */
#include "quarantine_record.h"

#include "platform/bytes.h"
#include "platform/text.h"

namespace qv::commander::qdb {

namespace {

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

void PutField(uint8_t* p, size_t chars, std::u16string_view text) {
    // The cut to chars - 1 leaves room for the terminator. A 128-unit field keeps at most 127 code
    // units, or 126 when unit 127 would be a high surrogate.
    bytes::PutText(p, chars, CutAtCharacter(text, chars - 1));
}

// A damaged field without its terminator reads as the writer would have cut it, so every text
// read fits its field again and a record read is a record that can be written.
std::u16string GetField(const uint8_t* p, size_t chars) {
    const std::u16string text = bytes::GetText(p, chars);
    return std::u16string(CutAtCharacter(text, chars - 1));
}

}  // namespace

std::u16string_view CutAtCharacter(std::u16string_view text, size_t chars) {
    if (text.size() <= chars) return text;
    size_t n = chars;
    // Example: "ab" followed by a surrogate pair, cut at 3. text[2] is the high half, so n drops
    // to 2 and "ab" remains. When chars is 0, nothing is kept.
    if (n > 0 && IsHighSurrogate(text[n - 1])) --n;
    return text.substr(0, n);
}

void EncodeRecord(const QuarantineRecord& r, uint8_t* out) {
    bytes::PutU32(out + kFileIdOffset, static_cast<uint32_t>(r.fileId));
    PutField(out + kOriginalNameOffset, kOriginalNameChars, r.originalName);
    PutField(out + kQuarantineNameOffset, kQuarantineNameChars, r.quarantineName);
    PutField(out + kOriginalLocationOffset, kOriginalLocationChars, r.originalLocation);
    PutField(out + kVirusNameOffset, kVirusNameChars, r.virusName);
    PutField(out + kDateTimeOffset, kDateTimeChars, r.dateTime);
}

std::vector<uint8_t> EncodeRecord(const QuarantineRecord& record) {
    std::vector<uint8_t> out(kRecordSize);
    EncodeRecord(record, out.data());
    return out;
}

QuarantineRecord DecodeRecord(const uint8_t* in) {
    QuarantineRecord r;
    // The identifier is written as an unsigned 32-bit value and cast back, so a negative
    // identifier comes back unchanged.
    r.fileId = static_cast<int32_t>(bytes::GetU32(in + kFileIdOffset));
    r.originalName = GetField(in + kOriginalNameOffset, kOriginalNameChars);
    r.quarantineName = GetField(in + kQuarantineNameOffset, kQuarantineNameChars);
    r.originalLocation = GetField(in + kOriginalLocationOffset, kOriginalLocationChars);
    r.virusName = GetField(in + kVirusNameOffset, kVirusNameChars);
    r.dateTime = GetField(in + kDateTimeOffset, kDateTimeChars);
    return r;
}

void EncodeCount(int32_t count, uint8_t* out) {
    bytes::PutU32(out, static_cast<uint32_t>(count));
}

int32_t DecodeCount(const uint8_t* in) {
    return static_cast<int32_t>(bytes::GetU32(in));
}

size_t RecordsWithin(int32_t count, uint64_t fileSize) {
    // A count of zero or below, or a file shorter than the header, holds no records.
    if (count <= 0 || fileSize < kHeaderSize) return 0;
    // Example: the header says 5 and the file is 4 + 2*1228 + 100 bytes. The division gives 2,
    // because a partial record at the end is not counted, so 2 records are returned.
    const uint64_t byLength = (fileSize - kHeaderSize) / kRecordSize;
    return static_cast<size_t>(std::min<uint64_t>(byLength, static_cast<uint64_t>(count)));
}

std::u16string QuarantineFileName(int32_t fileId) {
    return text::Format("%08ld.qvq", static_cast<long>(fileId));
}

bool IsQuarantineFileName(std::u16string_view name) {
    constexpr std::u16string_view kSuffix = u".qvq";
    // The shortest accepted name is eight digits plus ".qvq", 12 code units. Longer runs of digits
    // also pass.
    if (name.size() < 8 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
    for (char16_t c : name.substr(0, name.size() - kSuffix.size()))
        if (c < u'0' || c > u'9') return false;
    return true;
}

std::u16string FormatDateTime(const time::SystemTime& t) {
    return text::Format("%02d/%02d/%d  %02d:%02d:%02d", t.month, t.day, t.year, t.hour, t.minute,
                        t.second);
}

std::optional<SplitPath> SplitFullPath(std::u16string_view fullPath) {
    const size_t slash = fullPath.rfind(u'\\');
    if (slash == std::u16string_view::npos) return std::nullopt;
    SplitPath s;
    // For "\file" the folder stays "\" rather than empty. RestoreTarget then adds no second
    // backslash.
    s.location = slash == 0 ? std::u16string(u"\\") : std::u16string(fullPath.substr(0, slash));
    s.name = fullPath.substr(slash + 1);
    return s;
}

std::u16string RestoreTarget(const QuarantineRecord& record) {
    std::u16string target = record.originalLocation;
    if (target != u"\\") target += u'\\';
    return target + record.originalName;
}

}  // namespace qv::commander::qdb
