// The one-pass searcher: every usable signature of a table compiled into one Hyperscan literal
// database. Each block is searched together with the tail of the one before it, so signatures
// that straddle blocks are found (block mode measured faster than streaming with many records).
//
// The library is given one short fragment of each signature, the one made of the bytes least
// common in ordinary files, and each fragment hit is confirmed against the whole signature. With
// many records this keeps the library's filter from firing on nearly every byte of text.
//
// Past a few thousand records the library's compile time and memory grow beyond what loading can
// afford, so a large set gives each signature of four bytes or more a four-byte anchor instead,
// chosen the same way, in a table built in one pass: a bit filter in front, buckets of anchors in
// file order behind, and the whole signature confirmed. Only shorter signatures go to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/matcher.h"
#include "engine/virus_db.h"

struct hs_database;
struct hs_scratch;

namespace qv::engine {

// Compiled once after loading and then only read.
class CLiteralSet {
public:
    // Sets with more usable records than this use the anchor table.
    static constexpr size_t kLibraryRecordLimit = 4096;
    static constexpr size_t kAnchorLength = 4;

    // nullptr when no record is usable or the library cannot serve this machine; the plain
    // search then answers alone. `cached` is what Serialize() gave for these same records; it is
    // used when the library accepts it, else the set is compiled afresh.
    static std::unique_ptr<CLiteralSet> Build(const CVirusDatabase& db,
                                              std::optional<std::string_view> cached = {});
    ~CLiteralSet();

    // The library's compiled database, empty when the set needs none.
    std::string Serialize() const;
    bool FromCache() const { return m_bFromCache; }
    bool HasAnchors() const { return !m_vAnchors.empty(); }

    // The first record in file order that `selection` selects, -1 when there is none.
    int32_t FirstSelected(const Selection& selection) const;
    uint32_t Mask(int32_t index) const { return m_vMasks[static_cast<size_t>(index)]; }
    // The longest usable signature: a block is searched with this many bytes before it, less one.
    size_t MaxLength() const { return m_nMaxLength; }
    hs_database* Database() const { return m_pDatabase; }
    // The records whose fragment is the library's literal `id`, in file order.
    std::span<const int32_t> Holders(unsigned id) const {
        return {m_vHolders.data() + m_vHolderStart[id],
                m_vHolderStart[id + 1] - m_vHolderStart[id]};
    }
    // Whether the whole signature of record `index` lies in `data` with its fragment ending at
    // `fragmentEnd`.
    bool OccursAt(int32_t index, const uint8_t* data, size_t length, size_t fragmentEnd) const;

private:
    friend class CLiteralScanner;
    CLiteralSet() = default;

    struct Anchor {
        uint32_t value = 0;
        int32_t index = 0;
    };
    static uint32_t Mix(uint32_t value) { return value * 0x9E3779B1u; }
    void BuildAnchorTable(const std::vector<Anchor>& anchors);

    // A usable record's signature, kept in m_vBytes, and where its fragment ends within it.
    struct Piece {
        uint32_t offset = 0;
        uint16_t length = 0;
        uint16_t fragmentEnd = 0;
    };

    hs_database* m_pDatabase = nullptr;
    std::vector<uint32_t> m_vMasks;             // FileTypeMask by record index
    std::vector<int32_t> m_vUsable;             // indexes of usable records, in file order
    std::array<int32_t, 32> m_aFirstWithBit{};  // the first usable record whose mask has the bit
    std::vector<Piece> m_vPieces;               // by record index
    std::vector<uint8_t> m_vBytes;
    std::vector<uint32_t> m_vHolderStart;  // by literal id, one past the last
    std::vector<int32_t> m_vHolders;
    size_t m_nMaxLength = 0;
    bool m_bFromCache = false;
    // The anchor table: one filter bit and one bucket entry per anchored record.
    std::vector<uint64_t> m_vFilter;
    unsigned m_nFilterShift = 32;
    std::vector<uint32_t> m_vBucketStart;  // by bucket, one past the last
    unsigned m_nBucketShift = 32;
    std::vector<Anchor> m_vAnchors;
};

// Per-user scanning state: the scratch space and the answer so far for one file.
class CLiteralScanner {
public:
    explicit CLiteralScanner(const CLiteralSet& set);
    ~CLiteralScanner();
    bool Ready() const { return m_bReady; }
    size_t Overlap() const { return m_set.MaxLength() - 1; }

    void Begin(const Selection& selection, int32_t firstSelected);
    // Searches bytes that start with up to Overlap() bytes already fed; false once nothing
    // further could change the answer.
    bool Feed(const uint8_t* data, size_t length);
    int32_t Result() const { return m_nBest; }
    // The library gave up on this file: its answer is incomplete.
    bool Failed() const { return m_bFailed; }

private:
    static int OnMatch(unsigned id, unsigned long long from, unsigned long long to, unsigned flags,
                       void* context);
    void ScanAnchors(const uint8_t* data, size_t length);
    // True once nothing earlier in file order can still turn up.
    bool ConfirmAnchor(uint32_t value, const uint8_t* data, size_t length, size_t anchorEnd);

    const CLiteralSet& m_set;
    hs_scratch* m_pScratch = nullptr;
    Selection m_selection;
    const uint8_t* m_pData = nullptr;  // the bytes being fed
    size_t m_nLength = 0;
    int32_t m_nFirst = -1;
    int32_t m_nBest = -1;
    bool m_bDone = false;
    bool m_bFailed = false;
    bool m_bReady = false;
};

}  // namespace qv::engine
