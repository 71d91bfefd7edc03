// Looking inside archives and compressed files: a file whose first bytes show an archive or a
// compressed stream has its members streamed through the matcher block by block, nested ones
// too, within limits that keep a hostile file from stopping the scan.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/matcher.h"
#include "engine/virus_db.h"

namespace qv::engine {

// 32-bit numbers under the product key of the current user. 0 or absent gives the default for
// every limit (an unbounded unpacking is never what a user wants); ScanArchives 0 switches the
// step off, leaving the raw-byte match alone.
inline constexpr std::u16string_view kScanArchivesValue = u"ScanArchives";
inline constexpr std::u16string_view kArchiveMaxMemberMBValue = u"ArchiveMaxMemberMB";
inline constexpr std::u16string_view kArchiveMaxTotalMBValue = u"ArchiveMaxTotalMB";
inline constexpr std::u16string_view kArchiveMaxMembersValue = u"ArchiveMaxMembers";
inline constexpr std::u16string_view kArchiveMaxDepthValue = u"ArchiveMaxDepth";
inline constexpr std::u16string_view kArchiveMaxRatioValue = u"ArchiveMaxRatio";

struct ArchiveLimits {
    bool scanArchives = true;
    // Near clamscan's defaults (MaxFileSize, MaxScanSize, MaxFiles, MaxRecursion).
    uint64_t maxMemberBytes = uint64_t{100} << 20;  // unpacked from one member
    uint64_t maxTotalBytes = uint64_t{400} << 20;   // unpacked from one file's members, every level
    uint32_t maxMembers = 10000;                    // members of one file, every level
    uint32_t maxDepth = 16;                         // levels of archives within the file
    // Unpacked bytes per packed byte of one member; deflate tops out near 1032, so only a
    // member of long runs packed by bzip2, xz or zstd (or a crafted one) goes beyond.
    uint32_t maxRatio = 1000;

    // The values under the product key; defaults where a value is absent or 0.
    static ArchiveLimits FromRegistry();
};

enum class ArchiveSkip : uint8_t { Limit = 0, Encrypted = 1, Damaged = 2 };
inline constexpr size_t kArchiveSkipKinds = 3;

// Where a file's unpacking stopped or passed a member over. `member` is the path inside the file
// ("inner.zip/secret.txt"; empty: the file itself).
struct ArchiveNote {
    ArchiveSkip reason = ArchiveSkip::Damaged;
    std::u16string member;
};

struct ArchiveResult {
    int32_t index = -1;     // first record found in a member; -1: none
    std::u16string member;  // the member it was found in, "inner.zip/eicar.com"
    // At most one per reason: the first member where it happened.
    std::vector<ArchiveNote> notes;
    uint64_t bytesUnpacked =
        0;  // counted against the limits (an archive counts through its members)
    uint32_t members = 0;
    bool stopped = false;  // the stop flag ended the test
    // The errno of a failed read of the file itself: its members after the failure were never
    // seen, so no clean verdict holds (the notes name no damage the failure caused).
    int readError = 0;
};

// How to match: records selected by each member's own name (the scanner service) or every record
// (the guard); the stop flag and pacing of the caller's matcher.
struct ArchiveOptions {
    ArchiveLimits limits;
    bool selectByName = true;
    const std::atomic<int32_t>* running = nullptr;
    const PacingHooks* hooks = nullptr;
    // A file this large is unpacked on a second thread while its members are matched; below it,
    // starting the thread costs more than it saves.
    int64_t readAheadFrom = int64_t{256} << 10;
    // A gzip file of one intact member that unpacks to at most this much is unpacked in one
    // call, which is several times faster than a stream; 0: every one is streamed. Either way
    // the member's bytes, the limits and the notes are the same.
    uint64_t unpackWholeUpTo = uint64_t{16} << 20;
};

// The archive kinds read, known by their first bytes.
enum class ArchiveKind : uint8_t {
    None,
    Zip,
    Tar,
    Cpio,
    SevenZip,
    Iso,
    Ar,
    Gzip,
    Bzip2,
    Xz,
    Lzma,
    Zstd,
    Lz4,
};
// An ISO 9660 volume shows itself 32 KB into the file; everything else in the first 512 bytes.
inline constexpr size_t kIsoMagicOffset = 32769;
inline constexpr size_t kArchiveSniffBytes = kIsoMagicOffset + 5;
// `head` is the first bytes of the file, up to kArchiveSniffBytes.
ArchiveKind SniffArchive(std::span<const uint8_t> head);

// Whether a file whose signature test read `head` may be an archive: only a complete head that
// shows none rules it out.
inline bool MayBeArchive(const CSignatureMatcher::Head& head) {
    return !head.complete || SniffArchive(head.bytes) != ArchiveKind::None;
}

// A file's bytes, read from its start and, where the archive's format wants it, at an offset.
class IByteSource {
public:
    virtual ~IByteSource() = default;
    // Up to n bytes; 0 at the end, -1 on error.
    virtual int64_t Read(uint8_t* buffer, size_t n) = 0;
    virtual bool Seek(int64_t offset) = 0;
    virtual int64_t Size() const = 0;
    // Why the last Read or Size failed (an errno); 0 when nothing failed.
    virtual int Error() const { return 0; }
};

// The members of the archive in `source`, which holds a file named `fileName` (its name gives a
// single compressed stream's member its name: eicar.com.gz holds eicar.com). Safe to call from
// several threads at once: each call keeps its own buffers and readers.
ArchiveResult MatchArchive(const CVirusDatabase& db, IByteSource& source,
                           std::u16string_view fileName, const ArchiveOptions& options);
// The same for the file at a device path, when its content shows an archive; nothing (index -1,
// no notes) for any other file or one that cannot be opened.
ArchiveResult MatchArchiveFile(const CVirusDatabase& db, std::u16string_view fullPath,
                               const ArchiveOptions& options);
// The same for a file the signature test has read already.
ArchiveResult MatchArchiveFile(const CVirusDatabase& db, CFileOnce& file,
                               const ArchiveOptions& options);

// What one scan job's archive step gave up or found, for the caller to tell the user.
struct ArchiveGiveUp {
    std::u16string path;    // the file on the device
    std::u16string member;  // where inside it; empty: the file itself
    ArchiveSkip reason = ArchiveSkip::Damaged;
};
struct ArchiveHit {
    std::u16string path;
    std::u16string member;
    std::u16string virus;
};
struct ArchiveReport {
    // Indexed by ArchiveSkip: files given up for that reason (a file counts once per reason).
    std::array<int32_t, kArchiveSkipKinds> counts{};
    std::vector<ArchiveGiveUp> givenUp;  // the first kArchiveReportEntries, in the order met
    std::vector<ArchiveHit> hits;        // likewise
};
inline constexpr size_t kArchiveReportEntries = 1024;

}  // namespace qv::engine
