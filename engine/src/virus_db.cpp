/*
 * Loads a database of fixed-size scrambled records into a compact table. Each record becomes a
 * 20-byte slot, and its trimmed name and signature go into a shared pool. The slots, the pool and
 * a literal set built from them are then written into one image with a trailer, and the table is
 * read back from that image so it serves from a single block of memory. The same image, behind a
 * header keyed by the file's hash, its size and the matcher build id, is the cache on disk. Load
 * tries caches beside the database and in the user's cache folder before reading any records, and
 * it may write a cache afterwards. ReadPayload checks each slot against the pool, so the accessors
 * index without checks.
 */
#include "engine/virus_db.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <xxhash.h>

#include <optional>

#include "cache_stream.h"
#include "engine/matcher_cache.h"
#include "literal_set.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/status.h"
#include "platform/text.h"
#include "platform/user_cache.h"

namespace qv::engine {

using bytes::GetU32;
using bytes::PutU32;

namespace {

// Shared by every loader and by qvdb: changing it makes every existing database unreadable.
constexpr int kScrambleSeed = 0x5D;

// Field offsets in a record's file form. The gaps between them, 64 and 256 bytes, hold the name
// and the signature.
constexpr size_t kIdOffset = 0;
constexpr size_t kNameOffset = 4;
constexpr size_t kSignatureOffset = 68;
constexpr size_t kLengthOffset = 324;
constexpr size_t kMaskOffset = 328;
// Each read asks for 1024 whole records' worth of bytes.
constexpr size_t kRecordsPerRead = 1024;
// Fixed allowance on top of twice the database's size, used when judging a cache's length: 256
// MiB.
constexpr uint64_t kMaxCacheOverhead = uint64_t{256} << 20;

}  // namespace

const std::array<ExtensionRow, 12> kExtensionTable = {{
    {"exe", 0x00000001},
    {"dll", 0x00000002},
    {"psw", 0x00000004},
    {"pxl", 0x00000008},
    {"txt", 0x00000010},
    {"dat", 0x00000020},
    {"html", 0x00000040},
    {"2bp", 0x00000080},
    {"gif", 0x00000100},
    {"htm", 0x00000200},
    {"*.*", kAnyFileType},
    {"*", kEndOfTable},
}};

// Empty when the length is outside what the field holds. Otherwise it gives the first
// SignatureLength bytes of the fixed field.
std::string_view VirusRecord::SignatureBytes() const {
    if (!HasUsableSignature()) return {};
    return {reinterpret_cast<const char*>(Signature.data()), static_cast<size_t>(SignatureLength)};
}

std::string VirusRecord::NameBytes() const {
    const auto* begin = reinterpret_cast<const char*>(Name.data());
    // At most one byte less than the field: a name with no zero byte inside the field is cut one
    // byte short.
    const size_t limit = kVirusNameSize - 1;
    return std::string(begin, strnlen(begin, limit));
}

std::u16string VirusRecord::WideName() const {
    return text::WidenLatin1(NameBytes());
}

RecordBytes EncodeRecord(const VirusRecord& record) {
    // Value-initialised, so any byte that no field covers stays zero.
    RecordBytes out{};
    PutU32(out.data() + kIdOffset, static_cast<uint32_t>(record.Id));
    std::copy(record.Name.begin(), record.Name.end(), out.begin() + kNameOffset);
    std::copy(record.Signature.begin(), record.Signature.end(), out.begin() + kSignatureOffset);
    PutU32(out.data() + kLengthOffset, static_cast<uint32_t>(record.SignatureLength));
    PutU32(out.data() + kMaskOffset, record.FileTypeMask);
    return out;
}

VirusRecord DecodeRecord(const uint8_t* bytes) {
    VirusRecord r;
    r.Id = static_cast<int32_t>(GetU32(bytes + kIdOffset));
    std::copy_n(bytes + kNameOffset, kVirusNameSize, r.Name.begin());
    std::copy_n(bytes + kSignatureOffset, kSignatureSize, r.Signature.begin());
    r.SignatureLength = static_cast<int32_t>(GetU32(bytes + kLengthOffset));
    r.FileTypeMask = GetU32(bytes + kMaskOffset);
    return r;
}

void ScrambleRecord(uint8_t* bytes) {
    int key = kScrambleSeed;
    for (size_t i = 0; i < kVirusRecordSize; ++i) {
        // The key counts down from one below the seed to zero, then starts again at the seed.
        if (--key < 0) key = kScrambleSeed;
        // Each byte is inverted and XORed with the key. Doing this twice gives the byte back,
        // because ~(~b ^ k) ^ k equals b, so the same call both scrambles and unscrambles a
        // record.
        bytes[i] = static_cast<uint8_t>(~bytes[i] ^ key);
    }
}

CVirusDatabase::CVirusDatabase(size_t minimumRecords) : m_nMinimumRecords(minimumRecords) {}

namespace {

// One slot of the table, as kept and as the cache holds it.
constexpr size_t kSlotIdOffset = 0;
constexpr size_t kSlotMaskOffset = 4;
constexpr size_t kSlotLengthOffset = 8;
constexpr size_t kSlotPoolOffset = 12;
constexpr size_t kSlotNameOffset = 16;
constexpr size_t kSlotStoredOffset = 18;
// Four 32-bit fields (id, mask, signature length, pool offset) and two 16-bit lengths (name,
// stored signature) make the 20 bytes.
constexpr size_t kSlotSize = 20;

}  // namespace

// No bounds check here: the caller keeps index below m_nSlots.
CVirusDatabase::Slot CVirusDatabase::SlotAt(size_t index) const {
    const uint8_t* p = m_pSlots + kSlotSize * index;
    Slot s;
    s.Id = static_cast<int32_t>(GetU32(p + kSlotIdOffset));
    s.FileTypeMask = GetU32(p + kSlotMaskOffset);
    s.SignatureLength = static_cast<int32_t>(GetU32(p + kSlotLengthOffset));
    s.Offset = GetU32(p + kSlotPoolOffset);
    s.NameLength = bytes::GetU16(p + kSlotNameOffset);
    s.SignatureStored = bytes::GetU16(p + kSlotStoredOffset);
    return s;
}

// Reads only the mask field, without building a whole Slot; the index must be in range.
uint32_t CVirusDatabase::FileTypeMask(size_t index) const {
    return GetU32(m_pSlots + kSlotSize * index + kSlotMaskOffset);
}

VirusRecord CVirusDatabase::Record(size_t index) const {
    VirusRecord r;
    // An index out of range gives a default record.
    if (index >= m_nSlots) return r;
    const Slot s = SlotAt(index);
    r.Id = s.Id;
    r.FileTypeMask = s.FileTypeMask;
    r.SignatureLength = s.SignatureLength;
    const uint8_t* bytes = m_pPool + s.Offset;
    std::copy_n(bytes, s.NameLength, r.Name.begin());
    // Pool bytes beyond what was stored stay as the default record's, while SignatureLength keeps
    // its stored value.
    std::copy_n(bytes + s.NameLength, s.SignatureStored, r.Signature.begin());
    return r;
}

// The signature follows the record's name in the pool. An out-of-range length gives an empty view,
// so callers treat that record as having no signature.
std::string_view CVirusDatabase::SignatureBytes(size_t index) const {
    const uint8_t* p = m_pSlots + kSlotSize * index;
    const auto length = static_cast<int32_t>(GetU32(p + kSlotLengthOffset));
    if (length < 1 || length > static_cast<int32_t>(kSignatureSize)) return {};
    return {reinterpret_cast<const char*>(m_pPool) + GetU32(p + kSlotPoolOffset) +
                bytes::GetU16(p + kSlotNameOffset),
            static_cast<size_t>(length)};
}

void CVirusDatabase::AppendStored(const uint8_t* stored, size_t length) {
    RecordBytes work;
    // A trailing piece shorter than a record is ignored.
    for (size_t at = 0; at + kVirusRecordSize <= length; at += kVirusRecordSize) {
        std::copy_n(stored + at, kVirusRecordSize, work.begin());
        // Each record is unscrambled in a copy, so the caller's bytes stay as stored.
        ScrambleRecord(work.data());
        const VirusRecord r = DecodeRecord(work.data());
        auto kept = [](const auto& field) {
            size_t n = field.size();
            while (n > 0 && field[n - 1] == 0) --n;
            return n;
        };
        const size_t nameLength = kept(r.Name);
        // A usable signature stays whole even when it ends in zero bytes.
        const size_t signatureStored = std::max(kept(r.Signature), r.SignatureBytes().size());
        uint8_t slot[kSlotSize];
        PutU32(slot + kSlotIdOffset, static_cast<uint32_t>(r.Id));
        PutU32(slot + kSlotMaskOffset, r.FileTypeMask);
        PutU32(slot + kSlotLengthOffset, static_cast<uint32_t>(r.SignatureLength));
        // The pool offset is taken before this record's bytes are appended.
        PutU32(slot + kSlotPoolOffset, static_cast<uint32_t>(m_vPool.size()));
        bytes::PutU16(slot + kSlotNameOffset, static_cast<uint16_t>(nameLength));
        bytes::PutU16(slot + kSlotStoredOffset, static_cast<uint16_t>(signatureStored));
        m_vPool.insert(m_vPool.end(), r.Name.begin(), r.Name.begin() + nameLength);
        m_vPool.insert(m_vPool.end(), r.Signature.begin(), r.Signature.begin() + signatureStored);
        m_vSlots.insert(m_vSlots.end(), slot, slot + kSlotSize);
    }
    // The vectors may have grown and moved, so the raw pointers are refreshed after every append.
    m_pSlots = m_vSlots.data();
    m_nSlots = m_vSlots.size() / kSlotSize;
    m_pPool = m_vPool.data();
    m_nPool = m_vPool.size();
}

CVirusDatabase::~CVirusDatabase() = default;

// Pointers are nulled together with the vectors and the image they may point into.
void CVirusDatabase::Clear() {
    m_nCount = 0;
    m_nImagePayload = 0;
    m_pLiterals.reset();
    m_pSlots = nullptr;
    m_nSlots = 0;
    m_pPool = nullptr;
    m_nPool = 0;
    m_vSlots = {};
    m_vPool = {};
    m_image = {};
    m_contentKey.reset();
}

// A place a compiled matcher may be kept: beside the database (a device path), or in the user's
// cache folder on the host when the database's folder cannot be written.
struct CVirusDatabase::CacheSpot {
    std::u16string devicePath;  // empty: the user's cache folder
    std::string userName;

    std::string Where() const {
        if (!devicePath.empty()) return text::Utf16ToUtf8(devicePath);
        const Result<std::filesystem::path> folder = usercache::Folder();
        return folder ? (*folder / userName).string() : userName;
    }
    Result<files::File> Open(std::string_view suffix, files::OpenMode mode) const {
        if (!devicePath.empty())
            return files::File::Open(devicePath + text::Utf8ToUtf16(suffix), mode);
        return usercache::Open(userName + std::string(suffix), mode);
    }
    Status ReplaceWith(std::string_view suffix) const {
        if (!devicePath.empty())
            return files::ReplaceFile(devicePath + text::Utf8ToUtf16(suffix), devicePath);
        return usercache::Replace(userName + std::string(suffix), userName);
    }
    // A leftover costs room only: the next write picks another name.
    void Remove(std::string_view suffix) const {
        if (!devicePath.empty())
            (void)files::DeleteFile(devicePath + text::Utf8ToUtf16(suffix));
        else
            (void)usercache::Remove(userName + std::string(suffix));
    }
};

// Empty when the database has no host path beneath it. The name holds the 64-bit hash of that host
// path as 16 hex digits, 30 characters in all, which fit the 48-byte buffer.
std::string CVirusDatabase::UserCacheName(std::u16string_view databasePath) {
    const Result<std::string> host = files::HostPathBeneath(databasePath);
    if (!host) return {};
    char name[48];
    std::snprintf(name, sizeof name, "matcher-%016llx.cache",
                  static_cast<unsigned long long>(XXH3_64bits(host->data(), host->size())));
    return name;
}

namespace {

// Why a cache that is there did not serve, for the notes.
std::string CacheRefusal(const Status& s) {
    // kNotFound is what ReadCache returns when the header, and so the key, differs.
    switch (s.kind()) {
        case Status::Kind::kNotFound:
            return "it was made from other database bytes or by another build of the matcher";
        case Status::Kind::kCorruption:
            return "it is damaged or cut short: " + s.context();
        default:
            return "it could not be read (" + s.ToString() + ")";
    }
}

}  // namespace

Status CVirusDatabase::Load(std::u16string_view path) {
    // A failed load leaves nothing from the previous one.
    Clear();
    m_bFromCache = false;
    m_bCacheWritten = false;
    m_vCacheNotes.clear();
    const std::string where = text::Utf16ToUtf8(path);
    auto file = files::File::Open(path, files::OpenMode::Read);
    if (!file) return Status(file.status().code(), "open " + where);
    // A read error is never the end of the file: the load fails whole rather than keep part.
    auto readFailed = [&](const Status& failure) {
        const Status s(failure.code(), "read " + where);
        Clear();
        return s;
    };
    // The spot beside the database is tried first, and the user cache folder second when the
    // database lies beneath a host path.
    std::vector<CacheSpot> spots{{MatcherCachePath(path), {}}};
    if (std::string name = UserCacheName(path); !name.empty()) spots.push_back({{}, name});
    std::vector<uint8_t> chunk(kVirusRecordSize * kRecordsPerRead);
    // Read in large pieces, hashed as they come for the cache's key; with a cache there, the
    // key is wanted before the records, which the cache may spare reading at all.
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                   &XXH3_freeState);
    XXH3_64bits_reset(state.get());
    uint64_t total = 0;
    bool hashed = false;
    // Hashes the rest of the file without parsing it. Both cache spots share one hash, because
    // `hashed` is set once it is done.
    auto hashAll = [&]() -> Status {
        for (;;) {
            const Result<size_t> r = file->Read(chunk.data(), chunk.size());
            if (!r) return r.status();
            if (*r == 0) break;
            XXH3_64bits_update(state.get(), chunk.data(), *r);
            total += *r;
        }
        hashed = true;
        return {};
    };
    // Spots where a cache lies are written again first.
    std::vector<const CacheSpot*> order;
    for (const CacheSpot& spot : spots) {
        Result<files::File> cache = spot.Open("", files::OpenMode::Read);
        if (!cache) {
            // A cache that simply is not there is not worth a note.
            if (cache.status().code() != ENOENT)
                m_vCacheNotes.push_back("matcher cache " + spot.Where() +
                                        " not used: it could not be opened (" +
                                        std::strerror(cache.status().code()) + ")");
            continue;
        }
        // Every spot whose cache opens is listed here, usable or not, so it is rewritten before
        // any spot without one.
        order.push_back(&spot);
        // An empty cache (as a first `qvdb build --cache` or a benchmark asks for) cannot serve:
        // it spares hashing the database twice.
        if (cache->Size().value_or(0) <= 0) continue;
        if (!hashed) {
            if (const Status s = hashAll(); !s) return readFailed(s);
        }
        const uint64_t digest = XXH3_64bits_digest(state.get());
        const Status read = ReadCache(*cache, {digest, total, MatcherBuildId()});
        // Served from the cache: no record is parsed, and no cache is written.
        if (read.ok()) {
            m_bFromCache = true;
            m_contentKey = {{digest, total}};
            return {};
        }
        m_vCacheNotes.push_back("matcher cache " + spot.Where() +
                                " not used: " + CacheRefusal(read));
    }
    const bool cacheWasThere = !order.empty();
    // The remaining spots follow in their original order: beside the database, then the user
    // folder.
    for (const CacheSpot& spot : spots)
        if (std::find(order.begin(), order.end(), &spot) == order.end()) order.push_back(&spot);
    if (hashed) {
        // Hashed again with the records that are read, should the file have changed meanwhile.
        XXH3_64bits_reset(state.get());
        total = 0;
        if (const Status s = file->Seek(0); !s) return readFailed(s);
    }
    const auto began = std::chrono::steady_clock::now();
    // Reserves one slot per whole record the file's size can hold.
    if (const int64_t size = file->Size().value_or(0); size > 0)
        m_vSlots.reserve(static_cast<size_t>(size) / kVirusRecordSize * kSlotSize);
    size_t held = 0;
    for (;;) {
        // Reading resumes after the bytes of a partial record kept from the last pass. If 2.5
        // records' worth are held, two are appended and the half record moves to the front. Bytes
        // that never complete a record are hashed and counted but not added to the table.
        const Result<size_t> got = file->Read(chunk.data() + held, chunk.size() - held);
        if (!got) return readFailed(got.status());
        const auto r = static_cast<int64_t>(*got);
        if (r == 0) break;
        XXH3_64bits_update(state.get(), chunk.data() + held, static_cast<size_t>(r));
        total += static_cast<uint64_t>(r);
        held += static_cast<size_t>(r);
        const size_t whole = held / kVirusRecordSize * kVirusRecordSize;
        AppendStored(chunk.data(), whole);
        std::memmove(chunk.data(), chunk.data() + whole, held - whole);
        held -= whole;
    }
    const MatcherCacheKey key{XXH3_64bits_digest(state.get()), total, MatcherBuildId()};
    m_nCount = static_cast<int32_t>(m_nSlots);
    m_pLiterals = CLiteralSet::Build(*this);
    // A failed literal build or image move still ends the load with success. No content key is set
    // then, and no cache is written.
    if (!m_pLiterals || !MoveIntoImage()) return {};
    m_contentKey = {{key.DatabaseHash, key.DatabaseSize}};
    const auto took = std::chrono::steady_clock::now() - began;
    // Best effort: a cache that cannot be written only costs the next load its compile time.
    const bool worth = m_cacheWriting == CacheWriting::AfterSlowCompile && took >= m_worthAfter;
    if (!cacheWasThere && !worth) return {};
    // The first spot that takes the write ends the loop; each failure before it leaves a note.
    for (const CacheSpot* spot : order) {
        const Status written = WriteCache(*spot, key);
        if (written) {
            m_bCacheWritten = true;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f",
                          std::chrono::duration<double>(took).count());
            m_vCacheNotes.push_back("matcher compiled in " + std::string(seconds) +
                                    " s and kept in " + spot->Where());
            return {};
        }
        m_vCacheNotes.push_back("matcher cache " + spot->Where() + " could not be written (" +
                                std::strerror(written.code()) + ")");
    }
    return {};
}

bool CVirusDatabase::MoveIntoImage() {
    // Sized by writing it once without keeping a byte.
    CPayloadWriter measure([](const uint8_t*, size_t) { return true; });
    WritePayload(measure);
    measure.Finish();
    const size_t length = measure.Length();
    memory::TableBytes image(length + kMatcherCacheTrailerSize);
    // A short allocation fails the move and leaves the table in its vectors.
    if (image.Size() != length + kMatcherCacheTrailerSize) return false;
    size_t at = 0;
    CPayloadWriter writer([&](const uint8_t* bytes, size_t n) {
        // The second pass refuses to write past the measured length.
        if (n > length - at) return false;
        std::memcpy(image.Data() + at, bytes, n);
        at += n;
        return true;
    });
    WritePayload(writer);
    if (!writer.Finish() || at != length) return false;
    const std::string trailer = EncodeMatcherCacheTrailer(length, writer.Hash());
    std::memcpy(image.Data() + length, trailer.data(), trailer.size());

    // The built literal set is moved aside so that ReadPayload builds one over the image. It is
    // put back if the reading fails.
    std::unique_ptr<CLiteralSet> built = std::move(m_pLiterals);
    m_image = std::move(image);
    CPayloadReader in(m_image.Data(), length);
    if (!ReadPayload(in).ok() || in.Remaining() != 0) {
        // Cannot happen with a payload just written; the built table still serves.
        m_image = {};
        m_pSlots = m_vSlots.data();
        m_nSlots = m_vSlots.size() / kSlotSize;
        m_pPool = m_vPool.data();
        m_nPool = m_vPool.size();
        m_nCount = static_cast<int32_t>(m_nSlots);
        m_pLiterals = std::move(built);
        return false;
    }
    m_nImagePayload = length;
    built.reset();
    // Slots and pool now point into the image, so the vectors are released.
    m_vSlots = {};
    m_vPool = {};
    return true;
}

void CVirusDatabase::WritePayload(CPayloadWriter& out) const {
    // Slot count, slots, pool, then the literal set: ReadPayload reads them back in this order.
    out.U64(m_nSlots);
    out.Put(m_pSlots, kSlotSize * m_nSlots);
    out.Bytes(m_pPool, m_nPool);
    m_pLiterals->Write(out);
}

Status CVirusDatabase::ReadPayload(CPayloadReader& in) {
    m_pSlots = in.Elements(kSlotSize, m_nSlots);
    if (!in.Ok()) return Status::Corruption("record table beyond the cache's end");
    m_pPool = in.Elements(1, m_nPool);
    if (!in.Ok()) return Status::Corruption("name and signature pool beyond the cache's end");
    // Whatever the cache holds, every field read later stays inside the pool and its record.
    for (size_t i = 0; i < m_nSlots; ++i) {
        const Slot s = SlotAt(i);
        const bool usable =
            s.SignatureLength >= 1 && s.SignatureLength <= static_cast<int32_t>(kSignatureSize);
        if (s.NameLength > kVirusNameSize || s.SignatureStored > kSignatureSize ||
            (usable && s.SignatureStored < s.SignatureLength))
            return Status::Corruption("record " + std::to_string(i) +
                                      " has a name or signature longer than its field");
        if (uint64_t{s.Offset} + s.NameLength + s.SignatureStored > m_nPool)
            return Status::Corruption("record " + std::to_string(i) + " lies beyond the pool");
    }
    // m_nCount is 32-bit, so a larger table is refused rather than truncated.
    if (m_nSlots > static_cast<size_t>(INT32_MAX))
        return Status::Corruption("more records than a table holds");
    m_nCount = static_cast<int32_t>(m_nSlots);
    Result<std::unique_ptr<CLiteralSet>> literals = CLiteralSet::Read(*this, in);
    if (!literals) return literals.status();
    m_pLiterals = std::move(literals).value();
    return {};
}

Status CVirusDatabase::ReadCache(files::File& cache, const MatcherCacheKey& key) {
    const std::string header = EncodeMatcherCacheHeader(key);
    const Result<int64_t> sized = cache.Size();
    if (!sized) return Status(sized.status().code(), "size");
    const int64_t size = *sized;
    std::string head(header.size(), '\0');
    const Result<size_t> got = cache.Read(head.data(), head.size());
    if (!got) return Status(got.status().code(), "read");
    if (*got != head.size()) return Status::Corruption("header cut short");
    // A different header means another database or build, not damage, and the note reports it that
    // way.
    if (head != header) return Status(Status::Kind::kNotFound, 0, "made for another key");
    // The file must be long enough for the header and trailer, and its size must fit size_t before
    // it is cast.
    if (static_cast<uint64_t>(size) < header.size() + kMatcherCacheTrailerSize ||
        static_cast<uint64_t>(size) > SIZE_MAX)
        return Status::Corruption("trailer beyond the cache's end");
    // The payload and its trailer, read whole into memory of the process's own (a file mapped
    // instead could be cut short under the scan by another program), checked, then read in place.
    const size_t rest = static_cast<size_t>(size) - header.size();
    const size_t length = rest - kMatcherCacheTrailerSize;
    // No database gives a cache larger than this (its records, fewer bytes than their file form,
    // and tables of a few bytes per record beside filters of at most tens of megabytes): a larger
    // file is not read into memory at all.
    if (length > 2 * key.DatabaseSize + kMaxCacheOverhead)
        return Status::Corruption("larger than any cache of its database");
    memory::TableBytes image(rest);
    if (image.Size() != rest) return Status(ENOMEM, "room for the payload");
    for (size_t done = 0; done < rest;) {
        const Result<size_t> r = cache.Read(image.Data() + done, rest - done);
        if (!r) return Status(r.status().code(), "read");
        // A zero-byte read before the expected end means the file shrank after it was sized.
        if (*r == 0) return Status::Corruption("cut short while read");
        done += *r;
    }
    const MatcherCacheTrailer t = DecodeMatcherCacheTrailer(image.Data() + length);
    if (t.PayloadLength != length)
        return Status::Corruption("payload length in the trailer differs from the file's");
    // The hash covers the payload only; the trailer holds the expected value.
    if (XXH3_64bits(image.Data(), length) != t.PayloadHash)
        return Status::Corruption("payload hash differs from the trailer's");
    m_image = std::move(image);
    m_nImagePayload = length;
    CPayloadReader in(m_image.Data(), length);
    Status read = ReadPayload(in);
    if (read.ok() && in.Remaining() != 0)
        read = Status::Corruption("bytes after the matcher's tables");
    // A payload that fails its checks leaves no table at all.
    if (!read.ok()) Clear();
    return read;
}

Status CVirusDatabase::WriteCache(const CacheSpot& spot, const MatcherCacheKey& key) const {
    // Beside the cache, under a name no other writer picks, then moved over it in one step.
    std::random_device random;
    // The random suffix keeps concurrent writers from sharing a temporary file.
    const std::string suffix = ".tmp" + std::to_string(random());
    Result<files::File> out = spot.Open(suffix, files::OpenMode::Write);
    if (!out) return out.status();
    const std::string header = EncodeMatcherCacheHeader(key);
    Status done = out->Write(header.data(), header.size());
    // Payload and trailer are written in one call, as they lie together in the image.
    if (done) done = out->Write(m_image.Data(), m_nImagePayload + kMatcherCacheTrailerSize);
    if (done) done = out->Flush();
    out->Close();
    if (done) {
        // The existing cache is replaced only after a complete, flushed write.
        done = spot.ReplaceWith(suffix);
        if (done) return done;
    }
    // Any failure removes the temporary file. Its return status is ignored, and the first error is
    // reported.
    spot.Remove(suffix);
    return done;
}

std::optional<std::string> BuildMatcherCache(std::string_view databaseBytes) {
    // A minimum of zero: no record count is required here.
    CVirusDatabase db(0);
    db.AppendStored(reinterpret_cast<const uint8_t*>(databaseBytes.data()), databaseBytes.size());
    db.m_nCount = static_cast<int32_t>(db.m_nSlots);
    db.m_pLiterals = CLiteralSet::Build(db);
    // No cache when the literal set cannot be built.
    if (!db.m_pLiterals) return std::nullopt;
    // The key hashes every byte given, including a trailing partial record, as Load does for a
    // file.
    const MatcherCacheKey key{XXH3_64bits(databaseBytes.data(), databaseBytes.size()),
                              databaseBytes.size(), MatcherBuildId()};
    std::string out = EncodeMatcherCacheHeader(key);
    CPayloadWriter writer([&](const uint8_t* bytes, size_t n) {
        out.append(reinterpret_cast<const char*>(bytes), n);
        return true;
    });
    db.WritePayload(writer);
    writer.Finish();
    // Header, payload and trailer, in the same layout WriteCache produces, built without an image.
    out += EncodeMatcherCacheTrailer(writer.Length(), writer.Hash());
    return out;
}

}  // namespace qv::engine
