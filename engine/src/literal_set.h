// The one-pass searcher: every usable signature of a table compiled into one Hyperscan literal
// database. Each block is searched together with the tail of the one before it, so signatures
// that straddle blocks are found (block mode measured faster than streaming with many records).
//
// The library is given one short fragment of each signature, the one made of the bytes least
// common in ordinary files, and each fragment hit is confirmed against the whole signature. With
// many records this keeps the library's filter from firing on nearly every byte of text.
//
// Past a few thousand records the library's compile time and memory grow beyond what loading can
// afford, so a large set gives each signature of four bytes or more four-byte anchors instead,
// in tables built in a few linear passes. A signature of seven bytes or more gives the four
// anchors that start at four consecutive offsets: wherever it lies, one of them starts at a
// multiple of four, so only every fourth position of a file is looked up. Shorter ones go to the
// library when they are few (as do those shorter than an anchor), else give one anchor looked up
// at every position. A lookup tests three bits of one word of a bitmap sized to the anchors (kept
// in large pages: spread over megabytes, lookups would otherwise each miss the address
// translation cache). The positions that pass are queued, and a whole queue's reads are asked
// for before any is waited on: first each candidate's bucket, whose summary of its anchors' tags
// turns most of them away, then the anchors of the rest, kept in file order. A candidate's
// anchor entry carries a tag of four more of its signature's bytes, so that a word common in
// ordinary files that happens to be an anchor is turned away without reading the record; only
// the rest have their whole signature compared.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/matcher.h"
#include "engine/virus_db.h"
#include "platform/bytes.h"
#include "platform/memory.h"
#include "platform/status.h"

struct hs_database;
struct hs_scratch;

namespace qv::engine {

class CPayloadReader;
class CPayloadWriter;

// Compiled once after loading and then only read. Refers to the records of its database, which
// outlives it.
class CLiteralSet {
public:
    // Sets with more usable records than this use the anchor tables.
    static constexpr size_t kLibraryRecordLimit = 4096;
    static constexpr size_t kAnchorLength = 4;
    // The anchor tables, by the stride they are looked up at: a signature goes to the first
    // whose anchors it can give (one for each offset of a stride).
    static constexpr size_t kTables = 2;
    static constexpr std::array<size_t, kTables> kStrides = {4, 1};
    static constexpr size_t kDense = kTables - 1;
    // A bucket entry keeps the record's index in 24 bits beside the anchor's offset.
    static constexpr size_t kMaxAnchoredRecords = size_t{1} << 24;

    // nullptr when no record is usable, the set is too large, or the library cannot serve this
    // machine; the plain search then answers alone.
    static std::unique_ptr<CLiteralSet> Build(const CVirusDatabase& db);
    // The set that Write() gave for these same records; otherwise what is wrong with the payload
    // (kCorruption), or that the library cannot serve this machine.
    [[nodiscard]] static Result<std::unique_ptr<CLiteralSet>> Read(const CVirusDatabase& db,
                                                                   CPayloadReader& in);
    void Write(CPayloadWriter& out) const;
    ~CLiteralSet();

    // The first record in file order that `selection` selects, -1 when there is none.
    int32_t FirstSelected(const Selection& selection) const;
    // The longest usable signature: a block is searched with this many bytes before it, less one.
    size_t MaxLength() const { return m_nMaxLength; }
    hs_database* Database() const { return m_pDatabase; }

private:
    friend class CLiteralScanner;
    explicit CLiteralSet(const CVirusDatabase& db) : m_db(db) {}

    // A record given to the library, and where its fragment ends within its signature.
    struct Holder {
        int32_t index = 0;
        uint16_t fragmentEnd = 0;
    };
    // A holder in the cache: its index, then its fragment's end.
    static constexpr size_t kHolderIndex = 0;
    static constexpr size_t kHolderFragmentEnd = kHolderIndex + 4;
    static constexpr size_t kHolderBytes = kHolderFragmentEnd + 2;
    // Record index << 8 | the anchor's offset in the signature, the anchor's tag, then the tag of
    // four more of the signature's bytes and where they start in it: a word common in ordinary
    // files that is one signature's anchor is then mostly turned away without reading the
    // record.
    static constexpr size_t kAnchorEntry = 0;
    static constexpr size_t kAnchorTag = kAnchorEntry + 4;
    static constexpr size_t kAnchorCheckTag = kAnchorTag + 2;
    static constexpr size_t kAnchorCheckAt = kAnchorCheckTag + 2;
    static constexpr size_t kAnchorBytes = kAnchorCheckAt + 1;
    static_assert(kAnchorBytes == 9, "the cache's anchors are nine bytes apart");
    // Where the bucket's anchors start, then the summary of their tags.
    static constexpr size_t kBucketStart = 0;
    static constexpr size_t kBucketTags = kBucketStart + 4;
    static constexpr size_t kBucketBytes = kBucketTags + 4;
    static_assert(kBucketBytes == 8, "the sixteen-lane lookup gathers every other word");
    static constexpr size_t kFilterWordBytes = 4;
    // Its three arrays are little-endian and read where they lie: in the table's own storage
    // once built, in the cache's image once loaded.
    struct AnchorTable {
        unsigned stride = 1;
        unsigned filterShift = 32;  // a hashed anchor's word is its bits from here up
        unsigned bucketShift = 32;
        const uint8_t* filter = nullptr;  // 32-bit words
        size_t filterWords = 0;
        const uint8_t* buckets = nullptr;  // kBucketBytes each, and one past the last
        size_t bucketCount = 0;
        const uint8_t* anchors = nullptr;  // kAnchorBytes each
        size_t anchorCount = 0;
        memory::TableVector<uint8_t> storage;  // a built table's filter, buckets and anchors

        uint32_t FilterWord(uint32_t word) const {
            return bytes::GetU32(filter + kFilterWordBytes * size_t{word});
        }
        uint32_t BucketStart(uint32_t bucket) const {
            return bytes::GetU32(buckets + kBucketBytes * size_t{bucket} + kBucketStart);
        }
        uint32_t BucketTags(uint32_t bucket) const {
            return bytes::GetU32(buckets + kBucketBytes * size_t{bucket} + kBucketTags);
        }
        // An anchor's three bits in its bucket's 32-bit summary of tags: a bucket whose summary
        // lacks one of them holds no anchor with that tag, and its anchors are not read.
        static uint32_t TagBits(uint16_t tag) {
            return uint32_t{1} << (tag & 31) | uint32_t{1} << (tag >> 5 & 31) |
                   uint32_t{1} << (tag >> 10 & 31);
        }
        uint32_t AnchorEntry(uint32_t k) const {
            return bytes::GetU32(anchors + kAnchorBytes * k + kAnchorEntry);
        }
        uint16_t AnchorTag(uint32_t k) const {
            return bytes::GetU16(anchors + kAnchorBytes * k + kAnchorTag);
        }
        uint16_t CheckTag(uint32_t k) const {
            return bytes::GetU16(anchors + kAnchorBytes * k + kAnchorCheckTag);
        }
        uint8_t CheckAt(uint32_t k) const { return anchors[kAnchorBytes * k + kAnchorCheckAt]; }
        // Sixteen bits of an anchor's value that its bucket and filter bits do not give: most
        // anchors of a bucket that are not the one looked for are passed over on these alone.
        static uint16_t Tag(uint32_t value) {
            return static_cast<uint16_t>((value * kTagMultiplier) >> 16);
        }
        static constexpr uint32_t kTagMultiplier = 0x27D4EB2Fu;
        bool Empty() const { return anchorCount == 0; }
        // A product's low bits depend only on the anchor's low bits: the high ones are folded
        // in, leaving the word index (the top bits) as it was.
        static uint32_t Hash(uint32_t value) {
            const uint32_t h = value * kMultiplier;
            return h ^ h >> kFold;
        }
        static constexpr uint32_t kMultiplier = 0x85EBCA77u;
        static constexpr unsigned kFold = 15;
        uint32_t Word(uint32_t hash) const { return hash >> filterShift; }
        // The filter's three bits of an anchor: two from the ten bits of its hash below the
        // word index, one from a second product, as a million anchors leave the first too few
        // bits.
        uint32_t Bits(uint32_t value, uint32_t hash) const {
            return uint32_t{1} << (hash >> (filterShift - 5) & 31) |
                   uint32_t{1} << (hash >> (filterShift - 10) & 31) |
                   uint32_t{1} << ((value * kSecondMultiplier) >> 27);
        }
        static constexpr uint32_t kSecondMultiplier = 0xC2B2AE3Du;
        uint32_t Bucket(uint32_t value) const { return (value * kBucketMultiplier) >> bucketShift; }
        static constexpr uint32_t kBucketMultiplier = 0x9E3779B1u;
        // Room for `count` anchors.
        void Size(size_t count);
        void Add(uint32_t value);  // first pass: the filter and the bucket sizes
        void Count();              // the bucket sizes become where each bucket's next goes
        // Second pass, in file order: the anchor at `offset` of `signature`.
        void Place(std::string_view signature, size_t offset, uint32_t index);
        void Finish();  // placing moved each start onto the next bucket's start
        void Clear() { *this = AnchorTable{}; }
    };

    std::span<const Holder> Holders(unsigned id) const {
        return {m_vHolders.data() + m_vHolderStart[id],
                m_vHolderStart[id + 1] - m_vHolderStart[id]};
    }
    // Whether the whole signature of record `index` lies in `data` from `start`.
    bool OccursAt(int32_t index, const uint8_t* data, size_t length, size_t start) const;
    uint32_t Mask(int32_t index) const { return m_db.FileTypeMask(static_cast<size_t>(index)); }
    // Anchors every usable record of kAnchorLength bytes or more; the rest are left for the
    // library.
    void BuildAnchors(std::vector<int32_t>& unanchored);
    // The table a signature of `length` bytes goes to; kTables when it is shorter than an anchor.
    static size_t TableFor(size_t length);
    bool BuildLibrary(const std::vector<int32_t>& records);
    Status Valid() const;

    const CVirusDatabase& m_db;
    hs_database* m_pDatabase = nullptr;
    int32_t m_nFirstUsable = -1;
    std::array<int32_t, 32> m_aFirstWithBit{};  // the first usable record whose mask has the bit
    std::vector<uint32_t> m_vHolderStart;       // by literal id, one past the last
    std::vector<Holder> m_vHolders;
    size_t m_nMaxLength = 0;
    std::array<AnchorTable, kTables> m_aTables;
};

// Per-user scanning state: the scratch space and the answer so far for one file.
class CLiteralScanner {
public:
    explicit CLiteralScanner(const CLiteralSet& set);
    ~CLiteralScanner();
    bool Ready() const { return m_bReady; }
    // The widest vector lookups used where the processor has them (the default: the widest it
    // has); tests compare every width.
    static void LimitWidth(VectorWidth widest);
    // None first, then each width this processor has, narrowest first.
    static std::vector<VectorWidth> SupportedWidths();
    size_t Overlap() const { return m_set.MaxLength() - 1; }

    void Begin(const Selection& selection, int32_t firstSelected);
    // Searches bytes that start with up to Overlap() bytes already fed; false once nothing
    // further could change the answer.
    bool Feed(const uint8_t* data, size_t length);
    int32_t Result() const { return m_nBest; }
    // The library gave up on this file: its answer is incomplete.
    bool Failed() const { return m_bFailed; }

private:
    static VectorWidth Width();
    static int OnMatch(unsigned id, unsigned long long from, unsigned long long to, unsigned flags,
                       void* context);
    // True once nothing earlier in file order can still turn up.
    bool ScanAnchors(const CLiteralSet::AnchorTable& table, const uint8_t* data, size_t length);
    // The strided table eight or sixteen positions at a time; returns where it stopped, or
    // `length` once nothing earlier in file order can still turn up.
    size_t ScanStrided8(const CLiteralSet::AnchorTable& table, const uint8_t* data, size_t length);
    size_t ScanStrided16(const CLiteralSet::AnchorTable& table, const uint8_t* data, size_t length);
    // Queues position p + 4k for each bit k set in `passed`; true, with m_bDone set, once nothing
    // earlier in file order can still turn up.
    bool ConfirmLanes(const CLiteralSet::AnchorTable& table, unsigned passed, const uint8_t* data,
                      size_t length, size_t p);
    // A position whose anchor passed the filter, and the bucket it is confirmed against.
    struct Candidate {
        uint32_t key;
        uint32_t at;
        uint32_t begin;
        uint32_t end;
    };
    // A queue this long is confirmed.
    static constexpr size_t kPendingLimit = 32;
    // The vector lookups test this many chunks of lanes before confirming any that passed: a
    // branch on each chunk's filter words would wait for them, while a run's words are all
    // fetched at once.
    static constexpr size_t kLaneRun = 64;
    // A queue not yet full, every lane of a run, and a whole vector stored past the last.
    static constexpr size_t kPendingCapacity = kPendingLimit + 16 * kLaneRun + 16;
    // Drops each candidate queued at `from` or later whose bucket's summary lacks its tag,
    // sixteen at a time.
    void FilterBySummary16(const CLiteralSet::AnchorTable& table, size_t from);
    // Queues the candidate at `at`; true once nothing earlier in file order can still turn up
    // (when the queue, full, was resolved).
    bool ConfirmAnchor(const CLiteralSet::AnchorTable& table, uint32_t value, const uint8_t* data,
                       size_t length, size_t at);
    // Confirms every queued candidate; the same answer.
    bool ResolvePending(const CLiteralSet::AnchorTable& table, const uint8_t* data, size_t length);
    bool ConfirmRange(const CLiteralSet::AnchorTable& table, const Candidate& c,
                      const uint8_t* data, size_t length);

    static inline std::atomic<int> s_nWidest{static_cast<int>(VectorWidth::Avx512)};

    const CLiteralSet& m_set;
    hs_scratch* m_pScratch = nullptr;
    Selection m_selection;
    // The queue: each candidate's anchor value and position; then those whose bucket may hold
    // their anchor.
    std::array<uint32_t, kPendingCapacity> m_aPendingKey{};
    std::array<uint32_t, kPendingCapacity> m_aPendingAt{};
    size_t m_nPending = 0;
    std::array<Candidate, kPendingCapacity> m_aLikely{};
    const uint8_t* m_pData = nullptr;  // the bytes being fed
    size_t m_nLength = 0;
    int32_t m_nFirst = -1;
    int32_t m_nBest = -1;
    bool m_bDone = false;
    bool m_bFailed = false;
    bool m_bReady = false;
};

}  // namespace qv::engine
