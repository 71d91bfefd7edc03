// The quarantine database QVQrtnDB.dat as bytes: a signed 32-bit record count, then fixed
// 1228-byte records, integers little-endian and texts UTF-16LE in zero-padded fields. Pure: bytes
// in, values out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"

namespace qv::commander::qdb {

constexpr size_t kHeaderSize = 4;
constexpr size_t kRecordSize = 1228;

// Offsets within a record, and each text field's width in UTF-16 code units.
constexpr size_t kFileIdOffset = 0;
constexpr size_t kOriginalNameOffset = 4;
constexpr size_t kOriginalNameChars = 128;
constexpr size_t kQuarantineNameOffset = 260;
constexpr size_t kQuarantineNameChars = 128;
constexpr size_t kOriginalLocationOffset = 516;
constexpr size_t kOriginalLocationChars = 260;
constexpr size_t kVirusNameOffset = 1036;
constexpr size_t kVirusNameChars = 64;
constexpr size_t kDateTimeOffset = 1164;
constexpr size_t kDateTimeChars = 32;
static_assert(kDateTimeOffset + 2 * kDateTimeChars == kRecordSize);

struct QuarantineRecord {
    int32_t fileId = 0;
    std::u16string originalName;
    std::u16string quarantineName;
    std::u16string originalLocation;
    std::u16string virusName;
    std::u16string dateTime;

    friend bool operator==(const QuarantineRecord&, const QuarantineRecord&) = default;
};

// Texts longer than their field are cut to its width less the terminator, never between the two
// halves of a surrogate pair.
void EncodeRecord(const QuarantineRecord& record, uint8_t* out);
QuarantineRecord DecodeRecord(const uint8_t* in);
std::vector<uint8_t> EncodeRecord(const QuarantineRecord& record);

void EncodeCount(int32_t count, uint8_t* out);
int32_t DecodeCount(const uint8_t* in);

// How many records a file of `fileSize` bytes whose header says `count` holds: within both the
// count and the length, never negative.
size_t RecordsWithin(int32_t count, uint64_t fileSize);
constexpr uint64_t RecordOffset(size_t index) {
    return kHeaderSize + static_cast<uint64_t>(index) * kRecordSize;
}

// "%08ld.qvq" of the identifier: 7 gives "00000007.qvq".
std::u16string QuarantineFileName(int32_t fileId);
// Whether a name read back is one that QuarantineFileName makes (eight or more digits, ".qvq"):
// anything else, a separator or "..", never names a file to delete or move.
bool IsQuarantineFileName(std::u16string_view name);

// "%02d/%02d/%d  %02d:%02d:%02d": month, day, year, hour, minute, second.
std::u16string FormatDateTime(const qv::time::SystemTime& t);
inline constexpr char16_t kNoDateTime[] = u"00/00/0000  00:00:00";

// At most `chars` code units of `text`, one fewer when the cut would split a surrogate pair.
std::u16string_view CutAtCharacter(std::u16string_view text, size_t chars);

// A full path split at its last backslash: the folder ("\" for the root) and the file name.
// nullopt for a path without a backslash.
struct SplitPath {
    std::u16string location;
    std::u16string name;
};
std::optional<SplitPath> SplitFullPath(std::u16string_view fullPath);

// Where a record's file goes back to: the location, a backslash unless it is the root, the name.
std::u16string RestoreTarget(const QuarantineRecord& record);

}  // namespace qv::commander::qdb
