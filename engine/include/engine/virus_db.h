// The virus database: 332-byte records stored scrambled, read once into a table that then only
// serves reads. qvdb is the only writer; it shares the record codec and the seed with the loaders.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/launch.h"
#include "platform/memory.h"
#include "platform/status.h"

namespace qv::files {
class File;
}

namespace qv::engine {

constexpr size_t kVirusRecordSize = 332;
constexpr size_t kVirusNameSize = 64;  // 63 characters and a terminator
constexpr size_t kSignatureSize = 256;
inline constexpr const char16_t* kVirusDatabaseName = installation::kVirusDatabaseFile;

// Minimum table sizes of the two readers; a larger database makes the table grow.
constexpr size_t kServiceTableRecords = 16;
constexpr size_t kGuardTableRecords = 64;

struct VirusRecord {
    int32_t Id = 0;
    std::array<uint8_t, kVirusNameSize> Name{};
    std::array<uint8_t, kSignatureSize> Signature{};
    int32_t SignatureLength = 0;
    uint32_t FileTypeMask = 0;

    // A length outside 1..256 is outside the format: such a record never matches.
    bool HasUsableSignature() const {
        return SignatureLength >= 1 && SignatureLength <= static_cast<int32_t>(kSignatureSize);
    }
    std::string_view SignatureBytes() const;
    // The 8-bit name up to its terminator, at most 63 bytes even when the terminator is missing.
    std::string NameBytes() const;
    // Widened byte by byte, as reported to clients.
    std::u16string WideName() const;
};

using RecordBytes = std::array<uint8_t, kVirusRecordSize>;

// Plain (unscrambled) little-endian layout of one record.
RecordBytes EncodeRecord(const VirusRecord& record);
VirusRecord DecodeRecord(const uint8_t* bytes);
// The stored form's byte-wise transform; applying it twice gives the bytes back.
void ScrambleRecord(uint8_t* bytes);

// The file-type classification table; the row holding kEndOfTable ends it.
struct ExtensionRow {
    char Extension[12];
    uint32_t TypeBit;
};
constexpr uint32_t kAnyFileType = 0x10000000;
constexpr uint32_t kEndOfTable = 0xFFFFFFFF;
extern const std::array<ExtensionRow, 12> kExtensionTable;

class CLiteralSet;
class CPayloadReader;
class CPayloadWriter;
struct MatcherCacheKey;

// One reader's table: at least `minimumRecords` slots, more when the file holds more.
class CVirusDatabase {
public:
    explicit CVirusDatabase(size_t minimumRecords);
    ~CVirusDatabase();
    CVirusDatabase(const CVirusDatabase&) = delete;
    CVirusDatabase& operator=(const CVirusDatabase&) = delete;

    // Empties the table, then reads every whole record of the file at a device path; a trailing
    // partial record is dropped. When the file cannot be opened or read to its end, the table
    // stays empty and the status says why.
    // The compiled matcher comes from "<path>.cache", else from the user's cache folder, when
    // that was made for these very bytes; otherwise it is built, and a cache file that is there
    // but stale, damaged or foreign is written again. A matcher built here and one read from a
    // cache lie in memory alike (one block, in large pages where the host grants them).
    [[nodiscard]] Status Load(std::u16string_view path);

    // Whether a load that finds no usable cache keeps what it compiled: only where a cache was
    // (the default), or also after a compile of at least `worthAfter`, beside the database where
    // its folder may be written, else in the user's cache folder.
    enum class CacheWriting { RenewOnly, AfterSlowCompile };
    void SetCacheWriting(CacheWriting writing,
                         std::chrono::milliseconds worthAfter = kCacheWorthAfter) {
        m_cacheWriting = writing;
        m_worthAfter = worthAfter;
    }
    static constexpr std::chrono::milliseconds kCacheWorthAfter{200};
    // What the last load did with caches, one line each: why one that was there was not used,
    // where a new one was written or why it could not be. Empty when there was nothing to say.
    const std::vector<std::string>& CacheNotes() const { return m_vCacheNotes; }

    int32_t Count() const { return m_nCount; }
    size_t Capacity() const { return std::max(m_nSlots, m_nMinimumRecords); }
    // Any slot below Capacity(); slots from Count() on are all zero. Rebuilt from the compact
    // form the table keeps, byte for byte as the file held it.
    VirusRecord Record(size_t index) const;
    uint32_t FileTypeMask(size_t index) const;
    // Empty when the record's signature is unusable.
    std::string_view SignatureBytes(size_t index) const;
    // The compiled one-pass searcher, or nullptr when there is nothing to search with it.
    const CLiteralSet* Literals() const { return m_pLiterals.get(); }
    // Whether the last Load took its compiled matcher from the cache beside the file, or wrote
    // that cache afresh.
    bool FromCache() const { return m_bFromCache; }
    bool CacheWritten() const { return m_bCacheWritten; }
    // What the last Load took in: the hash and size of the bytes its table came from; nullopt
    // after a failed load or for a table made any other way.
    std::optional<std::array<uint64_t, 2>> ContentKey() const { return m_contentKey; }
    // The name of the cache that file would have in the user's cache folder; empty when the
    // database lies where its host path cannot be told.
    static std::string UserCacheName(std::u16string_view databasePath);

private:
    friend std::optional<std::string> BuildMatcherCache(std::string_view databaseBytes);
    void Clear();
    // Adds the records of `length` stored (scrambled) bytes, a multiple of the record size.
    void AppendStored(const uint8_t* stored, size_t length);
    // The table and its matcher from an open cache file made for `key`. Otherwise the table is
    // empty and the status says why: kNotFound for a cache made for another key, kCorruption with
    // what was wrong, or the error that stopped the reading.
    Status ReadCache(files::File& cache, const MatcherCacheKey& key);
    // The cache's payload: the table, then the matcher.
    void WritePayload(CPayloadWriter& out) const;
    Status ReadPayload(CPayloadReader& in);
    // Moves a table and matcher just built into one block laid out as a cache holds them, and
    // reads them in place there, as a load from the cache does.
    bool MoveIntoImage();
    struct CacheSpot;
    // Replaces the cache at `spot` in one step with the image.
    Status WriteCache(const CacheSpot& spot, const MatcherCacheKey& key) const;

    // The table keeps each record without the zero bytes that end its name and signature
    // fields (a million records then take tens of megabytes, not hundreds): a slot of fixed
    // size, little-endian, gives its id, mask and length and where its name and signature lie in
    // the pool. Both are read where they lie: in their own storage once read from the database,
    // in the cache's image once loaded from it.
    struct Slot {
        int32_t Id = 0;
        uint32_t FileTypeMask = 0;
        int32_t SignatureLength = 0;
        uint32_t Offset = 0;  // name, then signature, in the pool
        uint16_t NameLength = 0;
        uint16_t SignatureStored = 0;
    };
    Slot SlotAt(size_t index) const;

    size_t m_nMinimumRecords;
    const uint8_t* m_pSlots = nullptr;
    size_t m_nSlots = 0;
    const uint8_t* m_pPool = nullptr;
    size_t m_nPool = 0;
    std::vector<uint8_t> m_vSlots;  // a table read from the database
    std::vector<uint8_t> m_vPool;
    memory::TableBytes m_image;  // the cache's payload, for a table loaded from it
    int32_t m_nCount = 0;
    std::unique_ptr<CLiteralSet> m_pLiterals;
    size_t m_nImagePayload = 0;  // bytes of the payload in m_image
    bool m_bFromCache = false;
    bool m_bCacheWritten = false;
    std::optional<std::array<uint64_t, 2>> m_contentKey;
    CacheWriting m_cacheWriting = CacheWriting::RenewOnly;
    std::chrono::milliseconds m_worthAfter = kCacheWorthAfter;
    std::vector<std::string> m_vCacheNotes;
};

}  // namespace qv::engine
