// The archive step of a file's test: each member streamed through a matcher of its own level,
// its first bytes looked at to see whether it is an archive in turn, which is then read from the
// member's bytes as they are unpacked (never from a copy of the whole member).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "archive_reader.h"
#include "engine/archive.h"
#include "gzip_whole.h"
#include "installation/install_folder.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "stream_matcher.h"

namespace qv::engine {

namespace {

// Bytes pulled from a source at a time, for the unpacker and from a member.
constexpr size_t kPullBytes = 64 * 1024;
// Below this much unpacked from a member, its ratio says nothing: headers and read-ahead
// dominate the packed count.
constexpr uint64_t kRatioFloor = uint64_t{1} << 20;
// A run of damaged member headers this long ends the archive: nothing readable follows.
constexpr int kBadHeadersInARow = 16;

// What the name of a single compressed stream becomes once unpacked, as gunzip names it.
struct StreamSuffix {
    std::u16string_view packed;
    std::u16string_view plain;
};
constexpr StreamSuffix kStreamSuffixes[] = {
    {u".gz", u""},      {u".bz2", u""},     {u".xz", u""},       {u".lzma", u""},
    {u".zst", u""},     {u".lz4", u""},     {u".tgz", u".tar"},  {u".tbz2", u".tar"},
    {u".tbz", u".tar"}, {u".txz", u".tar"}, {u".tzst", u".tar"},
};

bool IsCompressedStream(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::Gzip:
        case ArchiveKind::Bzip2:
        case ArchiveKind::Xz:
        case ArchiveKind::Lzma:
        case ArchiveKind::Zstd:
        case ArchiveKind::Lz4:
            return true;
        default:
            return false;
    }
}

std::u16string_view BareName(std::u16string_view path) {
    while (!path.empty() && path.back() == u'/') path.remove_suffix(1);
    const size_t cut = path.find_last_of(u"/\\");
    return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

std::u16string StreamMemberName(std::u16string_view archiveName) {
    for (const StreamSuffix& s : kStreamSuffixes) {
        if (archiveName.size() <= s.packed.size()) continue;
        const std::u16string_view tail = archiveName.substr(archiveName.size() - s.packed.size());
        if (!text::EqualsNoCase(tail, s.packed)) continue;
        std::u16string name(archiveName.substr(0, archiveName.size() - s.packed.size()));
        return name.append(s.plain);
    }
    return std::u16string(archiveName);
}

// A file on the device, read up to the size it had when opened: a file that grows while it is
// read cannot keep the unpacker going.
class CFileSource final : public IByteSource {
public:
    explicit CFileSource(files::File& file) : m_file(file) {
        const Result<int64_t> size = SizeToRead(m_file);
        if (size)
            m_nSize = *size;
        else
            m_nError = size.status().code();
    }
    // A failed read is never the end of the file: the walk's reader sees -1 and the error stays.
    int64_t Read(uint8_t* buffer, size_t n) override {
        if (m_nError != 0) return -1;
        const int64_t left = m_nSize - m_nAt;
        if (left <= 0) return 0;
        const Result<size_t> r =
            m_file.Read(buffer, static_cast<size_t>(std::min<int64_t>(left, n)));
        if (!r) {
            m_nError = r.status().code();
            return -1;
        }
        m_nAt += static_cast<int64_t>(*r);
        return static_cast<int64_t>(*r);
    }
    bool Seek(int64_t offset) override {
        if (m_nError != 0 || offset < 0) return false;
        if (const Status s = m_file.Seek(offset); !s) {
            m_nError = s.code();
            return false;
        }
        m_nAt = offset;
        return true;
    }
    int64_t Size() const override { return m_nSize; }
    int Error() const override { return m_nError.load(std::memory_order_relaxed); }

private:
    files::File& m_file;
    int64_t m_nSize = -1;
    int64_t m_nAt = 0;
    // Set by the thread that unpacks ahead, read by the walk.
    std::atomic<int> m_nError{0};
};

uint32_t ValueOr(std::u16string_view name, uint32_t fallback) {
    const std::optional<uint32_t> v =
        registry::GetDword(registry::Hive::CurrentUser, installation::kProductKey, name);
    return v && *v != 0 ? *v : fallback;
}

class CWalk;

// One member being unpacked: every byte pulled from it is counted against the limits and fed to
// its matcher, whoever asked for it (the walk, or the reader of an archive inside it).
class CMemberStream {
public:
    CMemberStream(CWalk& walk, IMemberSource& reader, CStreamMatcher& matcher,
                  std::u16string_view path, uint64_t packedMark)
        : m_walk(walk),
          m_reader(reader),
          m_matcher(matcher),
          m_path(path),
          m_nPackedMark(packedMark),
          m_vBuffer(kPullBytes) {}
    // The next bytes, in Data(); 0 at the member's end or where a limit cut it, -1 when it
    // cannot be read further.
    int64_t Pull();
    const uint8_t* Data() const { return m_vBuffer.data(); }
    // While an archive inside the member reads it, its bytes count against no limit: the inner
    // archive's own members are counted and limited, so a large .tar.gz is read whole.
    void SetCarrying(bool carrying) { m_bCarrying = carrying; }
    bool Cut() const { return m_bCut; }
    bool Failed() const { return m_bFailed; }

private:
    CWalk& m_walk;
    IMemberSource& m_reader;
    CStreamMatcher& m_matcher;
    std::u16string_view m_path;
    uint64_t m_nPackedMark;
    uint64_t m_nUnpacked = 0;
    std::vector<uint8_t> m_vBuffer;
    bool m_bEnded = false;
    bool m_bCarrying = false;
    bool m_bCut = false;
    bool m_bFailed = false;
};

class CWalk {
public:
    CWalk(const CVirusDatabase& db, const ArchiveOptions& options) : m_db(db), m_options(options) {}

    void WalkFile(IByteSource& source, std::u16string_view fileName);
    ArchiveResult& Result() { return m_result; }

private:
    friend class CMemberStream;

    // The members of the archive open in `reader`, which lie at `depth` (1: the file's own).
    // `prefix` is the archive's own path inside the file with a '/' after it ("" for the file);
    // `source` the member it is read from, if any.
    void Walk(IMemberSource& reader, bool compressedStream, const std::u16string& prefix,
              std::u16string_view archiveName, uint32_t depth, const CMemberStream* source);
    // A gzip file unpacked in one call where it is small and whole; null: it is streamed.
    std::unique_ptr<CWholeGzip> UnpackWhole(IByteSource& source, const std::vector<uint8_t>& buffer,
                                            size_t head);
    void ScanMember(IMemberSource& reader, const std::u16string& path, uint32_t depth,
                    uint64_t packedMark);
    void Note(ArchiveSkip reason, std::u16string_view member);
    CStreamMatcher& MatcherAt(uint32_t depth);
    bool Running() const {
        return m_options.running == nullptr ||
               m_options.running->load(std::memory_order_relaxed) != 0;
    }
    void Stop() {
        m_bStop = true;
        m_result.stopped = true;
    }

    const CVirusDatabase& m_db;
    const ArchiveOptions& m_options;
    ArchiveResult m_result;
    const IByteSource* m_pSource = nullptr;
    bool m_bStop = false;  // the whole file's unpacking ends: found, stopped or a file limit
    std::vector<std::unique_ptr<CStreamMatcher>> m_vMatchers;  // one per level, reused
};

int64_t CMemberStream::Pull() {
    if (m_bEnded || m_bCut || m_bFailed || m_walk.m_bStop) return 0;
    int64_t r = m_reader.Read(m_vBuffer.data(), m_vBuffer.size());
    if (r < 0) {
        m_bFailed = true;
        return -1;
    }
    if (r == 0) {
        m_bEnded = true;
        return 0;
    }
    auto n = static_cast<uint64_t>(r);
    if (m_bCarrying) {
        if (!m_matcher.Feed(m_vBuffer.data(), static_cast<size_t>(n))) {
            m_walk.Stop();
            return 0;
        }
        return r;
    }
    const ArchiveLimits& limits = m_walk.m_options.limits;
    ArchiveResult& result = m_walk.m_result;
    bool fileLimit = false;
    if (m_nUnpacked + n > limits.maxMemberBytes) {
        n = limits.maxMemberBytes - m_nUnpacked;
        m_bCut = true;
    }
    if (result.bytesUnpacked + n > limits.maxTotalBytes) {
        n = limits.maxTotalBytes - result.bytesUnpacked;
        fileLimit = true;
    }
    m_nUnpacked += n;
    result.bytesUnpacked += n;
    const uint64_t packed = m_reader.PackedBytes() - m_nPackedMark + kPullBytes;
    if (m_nUnpacked >= kRatioFloor && m_nUnpacked / packed >= limits.maxRatio) m_bCut = true;
    if (n > 0 && !m_matcher.Feed(m_vBuffer.data(), static_cast<size_t>(n))) {
        m_walk.Stop();
        return 0;
    }
    if (m_bCut || fileLimit) m_walk.Note(ArchiveSkip::Limit, m_path);
    if (fileLimit) m_walk.m_bStop = true;
    return static_cast<int64_t>(n);
}

void CWalk::Note(ArchiveSkip reason, std::u16string_view member) {
    // What follows a failed read of the file is that failure, told once as the file's own.
    if (m_pSource != nullptr && m_pSource->Error() != 0) return;
    for (const ArchiveNote& n : m_result.notes)
        if (n.reason == reason) return;
    m_result.notes.push_back({reason, std::u16string(member)});
}

CStreamMatcher& CWalk::MatcherAt(uint32_t depth) {
    while (m_vMatchers.size() < depth)
        m_vMatchers.push_back(
            std::make_unique<CStreamMatcher>(m_db, m_options.running, m_options.hooks));
    return *m_vMatchers[depth - 1];
}

void CWalk::WalkFile(IByteSource& source, std::u16string_view fileName) {
    m_pSource = &source;
    std::vector<uint8_t> buffer(std::max(kPullBytes, kArchiveSniffBytes));
    if (!source.Seek(0)) return;
    size_t head = 0;
    bool headFailed = false;
    while (head < kArchiveSniffBytes) {
        const int64_t r = source.Read(buffer.data() + head, kArchiveSniffBytes - head);
        headFailed = r < 0;
        if (r <= 0) break;
        head += static_cast<size_t>(r);
    }
    const ArchiveKind kind = SniffArchive({buffer.data(), head});
    if (kind == ArchiveKind::None) return;
    if (kind == ArchiveKind::Gzip && !headFailed) {
        if (std::unique_ptr<CWholeGzip> whole = UnpackWhole(source, buffer, head)) {
            Walk(*whole, true, u"", fileName, 1, nullptr);
            return;
        }
    }
    if (!source.Seek(0)) return;

    int64_t at = 0;
    CArchiveReader reader;
    auto pull = [&](const void*& data) -> int64_t {
        data = buffer.data();
        const int64_t r = source.Read(buffer.data(), kPullBytes);
        if (r > 0) at += r;
        return r;
    };
    auto seek = [&](int64_t offset, int whence) -> int64_t {
        const int64_t base = whence == SEEK_CUR ? at : whence == SEEK_END ? source.Size() : 0;
        const int64_t target = base + offset;
        if (target < 0 || !source.Seek(target)) return -1;
        at = target;
        return at;
    };
    const bool compressed = IsCompressedStream(kind);
    if (!reader.Open(pull, seek, compressed)) {
        Note(ArchiveSkip::Damaged, u"");
        return;
    }
    std::optional<CReadAhead> ahead;
    if (source.Size() >= m_options.readAheadFrom) {
        try {
            ahead.emplace(reader, compressed, kPullBytes);
        } catch (const std::system_error&) {
            // No thread to be had: the file is unpacked in place, only slower.
        }
    }
    if (ahead)
        Walk(*ahead, compressed, u"", fileName, 1, nullptr);
    else
        Walk(reader, compressed, u"", fileName, 1, nullptr);
}

std::unique_ptr<CWholeGzip> CWalk::UnpackWhole(IByteSource& source,
                                               const std::vector<uint8_t>& buffer, size_t head) {
    const ArchiveLimits& limits = m_options.limits;
    // Below this, no member can reach the ratio limit however few bytes were pulled for it
    // (at least kPullBytes are counted), so it makes no odds how the packed bytes came in.
    const uint64_t ratioFree = std::max(kRatioFloor, uint64_t{limits.maxRatio} * kPullBytes);
    const uint64_t bound = std::min(m_options.unpackWholeUpTo, ratioFree - 1);
    const int64_t size = source.Size();
    if (size < 0 || static_cast<uint64_t>(size) > bound || static_cast<size_t>(size) < head)
        return nullptr;
    // The sniff left the source just past its head; the rest follows. A read that fails or
    // ends early leaves the file to the stream, which meets the same failure itself.
    // Not zeroed: every byte is read into it before it is used.
    const auto length = static_cast<size_t>(size);
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[length]);
    if (!packed) return nullptr;
    std::memcpy(packed.get(), buffer.data(), head);
    for (size_t at = head; at < length;) {
        const int64_t r = source.Read(packed.get() + at, length - at);
        if (r <= 0) return nullptr;
        at += static_cast<size_t>(r);
    }
    return CWholeGzip::Unpack({packed.get(), length}, bound);
}

void CWalk::Walk(IMemberSource& reader, bool compressedStream, const std::u16string& prefix,
                 std::u16string_view archiveName, uint32_t depth, const CMemberStream* source) {
    const std::u16string_view self =
        std::u16string_view(prefix).substr(0, prefix.empty() ? 0 : prefix.size() - 1);
    // Damage that the enclosing member's own cut or failure caused is not this archive's.
    auto sourceCut = [&] { return source && (source->Cut() || source->Failed()); };
    int badInARow = 0;
    uint32_t index = 0;
    bool first = true;
    uint64_t packedMark = 0;
    for (;;) {
        if (m_bStop) return;
        if (!Running()) {
            Stop();
            return;
        }
        IMemberSource::Member member;
        const IMemberSource::Step step = reader.Next(member);
        if (step == IMemberSource::Step::End) return;
        if (step == IMemberSource::Step::Broken) {
            if (!sourceCut())
                Note(reader.SawEncryption() ? ArchiveSkip::Encrypted : ArchiveSkip::Damaged, self);
            return;
        }
        if (++m_result.members > m_options.limits.maxMembers) {
            Note(ArchiveSkip::Limit, self);
            m_bStop = true;
            return;
        }
        if (step == IMemberSource::Step::BadMember) {
            Note(ArchiveSkip::Damaged, self);
            if (++badInARow >= kBadHeadersInARow) return;
            continue;
        }
        badInARow = 0;
        if (compressedStream) {
            // What no filter unpacked was no compressed stream after all.
            if (!first || !reader.Compressed()) return;
            member.path = StreamMemberName(archiveName);
        }
        first = false;
        ++index;
        // A nameless member is named by its place, so a hit in it never reads as the file's own.
        if (member.path.empty()) member.path = u"#" + text::Utf8ToUtf16(std::to_string(index));
        if (!member.regular) continue;
        const std::u16string path = prefix + member.path;
        if (member.encrypted) {
            Note(ArchiveSkip::Encrypted, path);
            continue;
        }
        ScanMember(reader, path, depth, packedMark);
        if (reader.Broken()) return;
        packedMark = reader.PackedBytes();
    }
}

void CWalk::ScanMember(IMemberSource& reader, const std::u16string& path, uint32_t depth,
                       uint64_t packedMark) {
    CStreamMatcher& matcher = MatcherAt(depth);
    matcher.Begin(m_options.selectByName ? Selection::ForClass(ClassifyFileName(BareName(path)))
                                         : Selection::Every());
    CMemberStream stream(*this, reader, matcher, path, packedMark);

    // The first bytes, to see whether the member is an archive; kept for its reader.
    std::vector<uint8_t> head;
    while (head.size() < kArchiveSniffBytes) {
        const int64_t r = stream.Pull();
        if (r <= 0) break;
        head.insert(head.end(), stream.Data(), stream.Data() + r);
    }
    const ArchiveKind kind = SniffArchive(head);
    if (!m_bStop && !matcher.Decided() && kind != ArchiveKind::None) {
        if (depth >= m_options.limits.maxDepth) {
            Note(ArchiveSkip::Limit, path);
        } else {
            bool headGiven = false;
            CArchiveReader inner;
            auto pull = [&](const void*& data) -> int64_t {
                if (!headGiven) {
                    headGiven = true;
                    data = head.data();
                    return static_cast<int64_t>(head.size());
                }
                data = stream.Data();
                return stream.Pull();
            };
            const bool compressed = IsCompressedStream(kind);
            stream.SetCarrying(true);
            if (inner.Open(pull, nullptr, compressed))
                Walk(inner, compressed, path + u"/", BareName(path), depth + 1, &stream);
            else if (!stream.Cut() && !stream.Failed())
                Note(ArchiveSkip::Damaged, path);
        }
    }
    stream.SetCarrying(false);
    // What the inner reader left (or all of it, for a member that is no archive).
    while (!matcher.Decided() && stream.Pull() > 0) {
    }
    if (stream.Failed())
        Note(reader.SawEncryption() ? ArchiveSkip::Encrypted : ArchiveSkip::Damaged, path);
    const int32_t found = matcher.Finish();
    if (matcher.Stopped()) {
        Stop();
        return;
    }
    // A hit deeper inside was found first and ends the walk; this member's own bytes were the
    // shorter way to it only when nothing deeper was.
    if (found >= 0 && m_result.index < 0) {
        m_result.index = found;
        m_result.member = path;
        m_bStop = true;
    }
}

}  // namespace

ArchiveLimits ArchiveLimits::FromRegistry() {
    ArchiveLimits limits;
    const std::optional<uint32_t> scan = registry::GetDword(
        registry::Hive::CurrentUser, installation::kProductKey, kScanArchivesValue);
    limits.scanArchives = !scan || *scan != 0;
    limits.maxMemberBytes =
        uint64_t{ValueOr(kArchiveMaxMemberMBValue, uint32_t(limits.maxMemberBytes >> 20))} << 20;
    limits.maxTotalBytes =
        uint64_t{ValueOr(kArchiveMaxTotalMBValue, uint32_t(limits.maxTotalBytes >> 20))} << 20;
    limits.maxMembers = ValueOr(kArchiveMaxMembersValue, limits.maxMembers);
    limits.maxDepth = ValueOr(kArchiveMaxDepthValue, limits.maxDepth);
    limits.maxRatio = ValueOr(kArchiveMaxRatioValue, limits.maxRatio);
    return limits;
}

ArchiveResult MatchArchive(const CVirusDatabase& db, IByteSource& source,
                           std::u16string_view fileName, const ArchiveOptions& options) {
    CWalk walk(db, options);
    walk.WalkFile(source, fileName);
    ArchiveResult result = std::move(walk.Result());
    if (result.index >= 0) result.stopped = false;
    result.readError = source.Error();
    return result;
}

ArchiveResult MatchArchiveFile(const CVirusDatabase& db, std::u16string_view fullPath,
                               const ArchiveOptions& options) {
    CFileOnce file(fullPath);
    return MatchArchiveFile(db, file, options);
}

ArchiveResult MatchArchiveFile(const CVirusDatabase& db, CFileOnce& file,
                               const ArchiveOptions& options) {
    files::File* opened = file.Get();
    if (opened == nullptr) return {};
    CFileSource source(*opened);
    return MatchArchive(db, source, BareName(file.Path()), options);
}

}  // namespace qv::engine
