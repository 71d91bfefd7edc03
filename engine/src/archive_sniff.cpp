// The first bytes of each archive kind read. Only these kinds are handed to the unpacker, so a
// text file is never taken for an archive of some lenient format.
#include <algorithm>
#include <cstring>

#include "engine/archive.h"
#include "platform/bytes.h"

namespace qv::engine {

namespace {

struct Magic {
    ArchiveKind kind;
    size_t offset;
    std::string_view bytes;
};

using namespace std::string_view_literals;

constexpr Magic kMagics[] = {
    {ArchiveKind::Zip, 0, "PK\x03\x04"sv},
    {ArchiveKind::Zip, 0, "PK\x05\x06"sv},  // an empty archive
    {ArchiveKind::Zip, 0, "PK\x07\x08"sv},  // a split archive's marker before the first member
    {ArchiveKind::SevenZip, 0, "7z\xBC\xAF\x27\x1C"sv},
    {ArchiveKind::Ar, 0, "!<arch>\n"sv},
    {ArchiveKind::Cpio, 0, "070707"sv},
    {ArchiveKind::Cpio, 0, "070701"sv},
    {ArchiveKind::Cpio, 0, "070702"sv},
    {ArchiveKind::Cpio, 0, "\xC7\x71"sv},  // binary headers, either byte order
    {ArchiveKind::Cpio, 0, "\x71\xC7"sv},
    {ArchiveKind::Gzip, 0, "\x1F\x8B\x08"sv},
    {ArchiveKind::Xz, 0,
     "\xFD"
     "7zXZ\x00"sv},
    {ArchiveKind::Zstd, 0, "\x28\xB5\x2F\xFD"sv},
    {ArchiveKind::Lz4, 0, "\x04\x22\x4D\x18"sv},
    {ArchiveKind::Lz4, 0, "\x02\x21\x4C\x18"sv},  // the legacy frame
    {ArchiveKind::Iso, kIsoMagicOffset, "CD001"sv},
};

bool HasAt(std::span<const uint8_t> head, size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() &&
           std::memcmp(head.data() + offset, bytes.data(), bytes.size()) == 0;
}

// "BZh" and the block size digit.
constexpr size_t kBzip2LevelAt = 3;
bool IsBzip2(std::span<const uint8_t> head) {
    return HasAt(head, 0, "BZh") && head.size() > kBzip2LevelAt && head[kBzip2LevelAt] >= '1' &&
           head[kBzip2LevelAt] <= '9';
}

// The old .lzma header has no magic: a properties byte, a 32-bit dictionary size and a 64-bit
// unpacked size (all ones when unknown). xz and lzma write properties 0x5D and a dictionary of
// a power of two, or of three times one.
constexpr size_t kLzmaDictionaryAt = 1;
constexpr size_t kLzmaSizeAt = 5;
constexpr size_t kLzmaHeaderBytes = 13;
static_assert(kLzmaSizeAt + 8 == kLzmaHeaderBytes);
bool IsLzma(std::span<const uint8_t> head) {
    if (head.size() < kLzmaHeaderBytes || head[0] != 0x5D) return false;
    const uint32_t dictionary = bytes::GetU32(head.data() + kLzmaDictionaryAt);
    if (dictionary < 4096) return false;
    const uint32_t low = dictionary & (~dictionary + 1);  // its lowest set bit
    if (dictionary != low && dictionary != low * 3) return false;
    const uint64_t size = bytes::GetU64(head.data() + kLzmaSizeAt);
    return size == UINT64_MAX || size < (uint64_t{1} << 40);
}

// A tar header: "ustar" at 257 in POSIX and GNU archives; an old archive has only its checksum,
// the octal sum of the header's 512 bytes with the checksum field itself counted as blanks.
constexpr size_t kTarHeaderBytes = 512;
constexpr size_t kTarMagicAt = 257;
constexpr size_t kTarChecksumAt = 148;
constexpr size_t kTarChecksumBytes = 8;
static_assert(kTarChecksumAt + kTarChecksumBytes < kTarMagicAt);
bool IsTar(std::span<const uint8_t> head) {
    if (head.size() < kTarHeaderBytes) return false;
    if (HasAt(head, kTarMagicAt, "ustar")) return true;
    if (head[0] == 0) return false;  // an entry always has a name
    uint32_t stored = 0;
    size_t digits = 0;
    for (size_t i = kTarChecksumAt; i < kTarChecksumAt + kTarChecksumBytes; ++i) {
        const uint8_t c = head[i];
        if (c >= '0' && c <= '7') {
            stored = stored * 8 + (c - '0');
            ++digits;
        } else if (c == ' ' || c == 0) {
            if (digits > 0) break;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    uint32_t sum = 0;
    for (size_t i = 0; i < kTarHeaderBytes; ++i)
        sum += (i >= kTarChecksumAt && i < kTarChecksumAt + kTarChecksumBytes) ? ' ' : head[i];
    return sum == stored;
}

}  // namespace

ArchiveKind SniffArchive(std::span<const uint8_t> head) {
    for (const Magic& m : kMagics)
        if (HasAt(head, m.offset, m.bytes)) return m.kind;
    if (IsBzip2(head)) return ArchiveKind::Bzip2;
    if (IsTar(head)) return ArchiveKind::Tar;
    if (IsLzma(head)) return ArchiveKind::Lzma;
    return ArchiveKind::None;
}

}  // namespace qv::engine
