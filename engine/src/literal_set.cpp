#include "literal_set.h"

#include <hs/hs.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache_stream.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qv::engine {

namespace {

// The library's filter looks at no more than this many bytes of a literal; a longer one only
// adds to what it confirms, and the whole signature is confirmed here anyway.
constexpr size_t kFragmentLength = 8;
// A fragment that this many records already use is passed over for another part of the
// signature, so one common hit never has to be confirmed against a long list.
constexpr uint32_t kMaxSharing = 8;
// The anchor filter's largest size, as a power of two of 32-bit words: 16 MB, eight bits for
// each anchor of four million records. A word's index and two of its bits take 32 bits of the
// hash.
constexpr size_t kMaxFilterWordBits = 22;
// The count of records using each anchor is kept by hash in at most this many bits of index (4 MB
// of counts): a million records' four million anchors then collide now and then, which only
// makes a window look more crowded than it is, and the peak memory of building stays low.
constexpr size_t kMaxUsesBits = 22;
// How many lookups ahead of the one being tested the anchor filter's word is fetched.
constexpr size_t kPrefetchDistance = 16;

// How often a byte turns up in ordinary files, roughly: padding, white space, letters and
// digits of text most, bytes of neither text nor padding least.
constexpr std::array<uint8_t, 256> kCommonness = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        if (b == 0x00 || b == 0xFF || b == ' ' || b == '\n' || b == '\r' || b == '\t')
            t[b] = 6;
        else if (b >= 'a' && b <= 'z')
            t[b] = 5;
        else if (b >= '0' && b <= '9')
            t[b] = 4;
        else if (b >= 0x20 && b < 0x7F)
            t[b] = 3;
        else
            t[b] = 1;
    }
    return t;
}();

// A byte that repeats the one before it costs this much more: runs (padding, rules of dashes,
// indentation) fill ordinary files too.
constexpr int kRunCost = 3;

using LiteralIds = std::unordered_map<std::string_view, uint32_t>;

// Where the fragment of a signature starts: the window of `width` least common bytes, unless that
// one is already crowded and another is not.
template <typename Crowded>
size_t ChooseFragment(std::string_view signature, size_t fragmentLength, Crowded crowded) {
    const size_t width = std::min(signature.size(), fragmentLength);
    const size_t windows = signature.size() - width + 1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(signature.data());
    // Prefix sums of what each byte costs; a window's first byte repeats nothing inside it.
    std::array<int, kSignatureSize + 1> common{}, runs{};
    for (size_t k = 0; k < signature.size(); ++k) {
        common[k + 1] = common[k] + kCommonness[bytes[k]];
        runs[k + 1] = runs[k] + (k > 0 && bytes[k] == bytes[k - 1] ? kRunCost : 0);
    }
    std::array<int, kSignatureSize> score{};
    for (size_t at = 0; at < windows; ++at)
        score[at] = common[at + width] - common[at] + runs[at + width] - runs[at + 1];
    const size_t best = static_cast<size_t>(
        std::min_element(score.begin(), score.begin() + windows) - score.begin());
    if (!crowded(best)) return best;
    std::array<uint16_t, kSignatureSize> order{};
    std::iota(order.begin(), order.begin() + windows, uint16_t{0});
    std::stable_sort(order.begin(), order.begin() + windows,
                     [&](uint16_t a, uint16_t b) { return score[a] < score[b]; });
    for (size_t k = 0; k < windows; ++k)
        if (!crowded(order[k])) return order[k];
    return best;
}

uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

size_t CeilLog2(size_t n) {
    size_t bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    return bits;
}

const uint8_t* Bytes(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace

void CLiteralSet::AnchorTable::Size(size_t count) {
    // 8 to 16 filter bits per anchor, three of them set, pass about one position in 25:
    // at a million records the filter is then small enough to stay in the nearer caches. Four
    // anchors to a bucket, told apart by their tags, keep the buckets short and their index
    // small, and the bucket's summary of its tags turns away all but a few of those passes
    // before any anchor is read.
    if (count == 0) {
        Clear();
        return;
    }
    const size_t quarter = std::max<size_t>(CeilLog2(count), 3) - 2;
    const size_t wordBits = std::min(quarter, kMaxFilterWordBits);
    filterShift = static_cast<unsigned>(32 - wordBits);
    filterWords = size_t{1} << wordBits;
    bucketShift = static_cast<unsigned>(32 - quarter);
    bucketCount = (size_t{1} << (32 - bucketShift)) + 1;
    anchorCount = count;
    storage.assign(
        kFilterWordBytes * filterWords + kBucketBytes * bucketCount + kAnchorBytes * count, 0);
    filter = storage.data();
    buckets = filter + kFilterWordBytes * filterWords;
    anchors = buckets + kBucketBytes * bucketCount;
}

void CLiteralSet::AnchorTable::Add(uint32_t value) {
    const uint32_t hash = Hash(value);
    uint8_t* word = storage.data() + kFilterWordBytes * size_t{Word(hash)};
    bytes::PutU32(word, bytes::GetU32(word) | Bits(value, hash));
    uint8_t* bucket = storage.data() + (buckets - filter) + kBucketBytes * size_t{Bucket(value)};
    bytes::PutU32(bucket + kBucketTags, bytes::GetU32(bucket + kBucketTags) | TagBits(Tag(value)));
    // Counted in the next bucket's start, which Count sums and Finish moves back by one.
    uint8_t* size = bucket + kBucketBytes + kBucketStart;
    bytes::PutU32(size, bytes::GetU32(size) + 1);
}

void CLiteralSet::AnchorTable::Count() {
    uint8_t* entries = storage.data() + (buckets - filter);
    uint32_t sum = 0;
    for (size_t b = 0; b < bucketCount; ++b) {
        uint8_t* start = entries + kBucketBytes * b + kBucketStart;
        sum += bytes::GetU32(start);
        bytes::PutU32(start, sum);
    }
}

void CLiteralSet::AnchorTable::Place(std::string_view signature, size_t offset, uint32_t index) {
    const auto* bytes = Bytes(signature);
    const uint32_t value = LoadU32(bytes + offset);
    // Four bytes beside the anchor where the signature has them, else its last four.
    const size_t length = signature.size();
    const size_t check = offset + kAnchorLength + 4 <= length ? offset + kAnchorLength
                         : offset >= 4                        ? offset - 4
                                                              : length - 4;
    // Bucket b's start counts up through its entries while placing.
    uint8_t* start =
        storage.data() + (buckets - filter) + kBucketBytes * size_t{Bucket(value)} + kBucketStart;
    const uint32_t k = bytes::GetU32(start);
    bytes::PutU32(start, k + 1);
    uint8_t* anchor = storage.data() + (anchors - filter) + kAnchorBytes * k;
    bytes::PutU32(anchor + kAnchorEntry, index << 8 | static_cast<uint32_t>(offset));
    bytes::PutU16(anchor + kAnchorTag, Tag(value));
    bytes::PutU16(anchor + kAnchorCheckTag, Tag(LoadU32(bytes + check)));
    anchor[kAnchorCheckAt] = static_cast<uint8_t>(check);
}

void CLiteralSet::AnchorTable::Finish() {
    uint8_t* entries = storage.data() + (buckets - filter);
    for (size_t b = bucketCount - 1; b > 0; --b)
        bytes::PutU32(entries + kBucketBytes * b + kBucketStart,
                      bytes::GetU32(entries + kBucketBytes * (b - 1) + kBucketStart));
    bytes::PutU32(entries + kBucketStart, 0);
}

std::unique_ptr<CLiteralSet> CLiteralSet::Build(const CVirusDatabase& db) {
    if (hs_valid_platform() != HS_SUCCESS) return nullptr;
    std::unique_ptr<CLiteralSet> set(new CLiteralSet(db));
    const auto n = static_cast<size_t>(db.Count());
    set->m_aFirstWithBit.fill(-1);
    size_t usable = 0;
    for (size_t i = n; i-- > 0;) {
        const size_t length = db.SignatureBytes(i).size();
        if (length == 0) continue;
        ++usable;
        set->m_nMaxLength = std::max(set->m_nMaxLength, length);
        set->m_nFirstUsable = static_cast<int32_t>(i);
        for (unsigned bit = 0; bit < 32; ++bit)
            if (db.FileTypeMask(i) >> bit & 1) set->m_aFirstWithBit[bit] = static_cast<int32_t>(i);
    }
    if (usable == 0 || n > kMaxAnchoredRecords) return nullptr;
    std::vector<int32_t> literal;
    if (usable > kLibraryRecordLimit) {
        // Past this many records the library's compile time and memory outgrow the scan they
        // save.
        set->BuildAnchors(literal);
    } else {
        for (size_t i = 0; i < n; ++i)
            if (!db.SignatureBytes(i).empty()) literal.push_back(static_cast<int32_t>(i));
    }
    if (!set->BuildLibrary(literal)) return nullptr;
    return set;
}

size_t CLiteralSet::TableFor(size_t length) {
    for (size_t t = 0; t < kTables; ++t)
        if (length >= kAnchorLength + kStrides[t] - 1) return t;
    return kTables;
}

void CLiteralSet::BuildAnchors(std::vector<int32_t>& unanchored) {
    const auto n = static_cast<size_t>(m_db.Count());
    constexpr uint8_t kNone = 0xFF;  // no signature is long enough to start an anchor there
    std::vector<uint8_t> base(n, kNone);
    std::array<size_t, kTables + 1> records{};
    for (size_t i = 0; i < n; ++i) {
        const size_t length = m_db.SignatureBytes(i).size();
        if (length > 0) ++records[TableFor(length)];
    }
    // A table looked up at every position costs as much as four strided ones: a few thousand
    // such signatures are better served by the library, which compiles that many quickly.
    const bool denseToLibrary = records[kDense] + records[kTables] <= kLibraryRecordLimit;
    if (denseToLibrary) records[kDense] = 0;
    size_t anchorCount = 0;
    for (size_t t = 0; t < kTables; ++t) {
        m_aTables[t].Size(records[t] * kStrides[t]);
        m_aTables[t].stride = kStrides[t];
        anchorCount += records[t] * kStrides[t];
    }

    // How many records use each anchor, counted by hash (a collision only makes a window look
    // more crowded than it is), and saturating: the count matters only up to kMaxSharing.
    const size_t usesBits = std::min<size_t>(CeilLog2(anchorCount + 1) + 1, kMaxUsesBits);
    const unsigned usesShift = static_cast<unsigned>(32 - usesBits);
    std::vector<uint8_t> uses(size_t{1} << usesBits, 0);
    auto used = [&](uint32_t value) -> uint8_t& {
        return uses[(value * 0x9E3779B1u) >> usesShift];
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string_view signature = m_db.SignatureBytes(i);
        if (signature.empty()) continue;
        const size_t t = TableFor(signature.size());
        if (t == kTables || (t == kDense && denseToLibrary)) {
            unanchored.push_back(static_cast<int32_t>(i));
            continue;
        }
        const auto* bytes = Bytes(signature);
        AnchorTable& table = m_aTables[t];
        const size_t count = table.stride;
        const size_t at = ChooseFragment(signature, kAnchorLength + count - 1, [&](size_t k) {
            for (size_t j = 0; j < count; ++j)
                if (used(LoadU32(bytes + k + j)) >= kMaxSharing) return true;
            return false;
        });
        base[i] = static_cast<uint8_t>(at);
        for (size_t j = 0; j < count; ++j) {
            const uint32_t value = LoadU32(bytes + at + j);
            uint8_t& u = used(value);
            if (u < kMaxSharing) ++u;
            table.Add(value);
        }
    }
    uses = {};
    for (AnchorTable& table : m_aTables)
        if (!table.Empty()) table.Count();
    // Records arrive in file order, so each bucket stays in file order.
    for (size_t i = 0; i < n; ++i) {
        if (base[i] == kNone) continue;
        const std::string_view signature = m_db.SignatureBytes(i);
        AnchorTable& table = m_aTables[TableFor(signature.size())];
        for (size_t j = 0; j < table.stride; ++j)
            table.Place(signature, base[i] + j, static_cast<uint32_t>(i));
    }
    for (AnchorTable& table : m_aTables)
        if (!table.Empty()) table.Finish();
}

bool CLiteralSet::BuildLibrary(const std::vector<int32_t>& records) {
    LiteralIds ids;
    ids.reserve(records.size());
    std::vector<std::string_view> literals;
    std::vector<uint32_t> uses;
    std::vector<uint32_t> literalOf;
    literalOf.reserve(records.size());
    std::vector<uint16_t> fragmentEnd;
    fragmentEnd.reserve(records.size());
    for (int32_t index : records) {
        const std::string_view signature = m_db.SignatureBytes(static_cast<size_t>(index));
        const size_t at = ChooseFragment(signature, kFragmentLength, [&](size_t k) {
            const auto it = ids.find(signature.substr(k, kFragmentLength));
            return it != ids.end() && uses[it->second] >= kMaxSharing;
        });
        const std::string_view fragment = signature.substr(at, kFragmentLength);
        const auto [it, added] = ids.try_emplace(fragment, static_cast<uint32_t>(literals.size()));
        if (added) {
            literals.push_back(fragment);
            uses.push_back(0);
        }
        ++uses[it->second];
        literalOf.push_back(it->second);
        fragmentEnd.push_back(static_cast<uint16_t>(at + fragment.size()));
    }
    // The holders of each literal, grouped by literal and in file order within a group.
    m_vHolderStart.assign(literals.size() + 1, 0);
    for (size_t id = 0; id < literals.size(); ++id)
        m_vHolderStart[id + 1] = m_vHolderStart[id] + uses[id];
    m_vHolders.resize(records.size());
    std::vector<uint32_t> next(m_vHolderStart.begin(), m_vHolderStart.end() - 1);
    for (size_t k = 0; k < records.size(); ++k)
        m_vHolders[next[literalOf[k]]++] = {records[k], fragmentEnd[k]};
    if (literals.empty()) return true;
    std::vector<const char*> patterns;
    std::vector<size_t> lengths;
    std::vector<unsigned> literalIds;
    for (size_t id = 0; id < literals.size(); ++id) {
        patterns.push_back(literals[id].data());
        lengths.push_back(literals[id].size());
        literalIds.push_back(static_cast<unsigned>(id));
    }
    // No single-match flag: with many literals it slows the scan, and the answer needs only the
    // lowest record, which the callback keeps.
    const std::vector<unsigned> flags(patterns.size(), 0);
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(patterns.data(), flags.data(), literalIds.data(), lengths.data(),
                             static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr,
                             &m_pDatabase, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        m_pDatabase = nullptr;
        return false;
    }
    return true;
}

CLiteralSet::~CLiteralSet() {
    hs_free_database(m_pDatabase);
}

void CLiteralSet::Write(CPayloadWriter& out) const {
    out.U32(static_cast<uint32_t>(m_nFirstUsable));
    out.U32(static_cast<uint32_t>(m_nMaxLength));
    for (int32_t first : m_aFirstWithBit) out.U32(static_cast<uint32_t>(first));
    out.Array(m_vHolders, kHolderBytes, [](uint8_t* p, const Holder& h) {
        bytes::PutU32(p + kHolderIndex, static_cast<uint32_t>(h.index));
        bytes::PutU16(p + kHolderFragmentEnd, h.fragmentEnd);
    });
    out.Array(m_vHolderStart, 4, [](uint8_t* p, uint32_t v) { bytes::PutU32(p, v); });
    std::vector<uint8_t> library;
    if (m_pDatabase != nullptr) {
        char* serialized = nullptr;
        size_t length = 0;
        if (hs_serialize_database(m_pDatabase, &serialized, &length) == HS_SUCCESS) {
            library.assign(serialized, serialized + length);
            std::free(serialized);
        }
    }
    out.Bytes(library);
    // The tables as they lie in memory, each on its natural boundary, to be read in place.
    for (const AnchorTable& t : m_aTables) {
        const AnchorTable* table = &t;
        out.U32(table->stride);
        out.U32(table->filterShift);
        out.U32(table->bucketShift);
        out.Align();
        out.Bytes(table->filter, kFilterWordBytes * table->filterWords);
        out.Align();
        out.Bytes(table->buckets, kBucketBytes * table->bucketCount);
        out.Align();
        out.Bytes(table->anchors, kAnchorBytes * table->anchorCount);
    }
}

Result<std::unique_ptr<CLiteralSet>> CLiteralSet::Read(const CVirusDatabase& db,
                                                       CPayloadReader& in) {
    std::unique_ptr<CLiteralSet> set(new CLiteralSet(db));
    set->m_nFirstUsable = static_cast<int32_t>(in.U32());
    set->m_nMaxLength = in.U32();
    for (int32_t& first : set->m_aFirstWithBit) first = static_cast<int32_t>(in.U32());
    in.Array(set->m_vHolders, kHolderBytes, [](const uint8_t* p) {
        return Holder{static_cast<int32_t>(bytes::GetU32(p + kHolderIndex)),
                      bytes::GetU16(p + kHolderFragmentEnd)};
    });
    in.Array(set->m_vHolderStart, 4, [](const uint8_t* p) { return bytes::GetU32(p); });
    if (!in.Ok()) return Status::Corruption("fragment tables beyond the cache's end");
    size_t libraryLength = 0;
    const uint8_t* library = in.Elements(1, libraryLength);
    if (!in.Ok()) return Status::Corruption("library database beyond the cache's end");
    for (AnchorTable& t : set->m_aTables) {
        AnchorTable* table = &t;
        table->stride = in.U32();
        table->filterShift = in.U32();
        table->bucketShift = in.U32();
        size_t length = 0;
        in.Align();
        table->filter = in.Elements(1, length);
        table->filterWords = length / 4;
        if (length % 4 != 0) return Status::Corruption("anchor filter of a partial word");
        in.Align();
        table->buckets = in.Elements(1, length);
        table->bucketCount = length / kBucketBytes;
        if (length % kBucketBytes != 0) return Status::Corruption("anchor bucket of partial size");
        in.Align();
        table->anchors = in.Elements(1, length);
        table->anchorCount = length / kAnchorBytes;
        if (length % kAnchorBytes != 0) return Status::Corruption("anchor of partial size");
        if (!in.Ok()) return Status::Corruption("anchor table beyond the cache's end");
    }
    if (Status valid = set->Valid(); !valid.ok()) return valid;
    if (libraryLength > 0) {
        if (hs_valid_platform() != HS_SUCCESS)
            return Status(Status::Kind::kNotSupported, 0,
                          "the pattern library cannot serve this processor");
        if (const hs_error_t e = hs_deserialize_database(reinterpret_cast<const char*>(library),
                                                         libraryLength, &set->m_pDatabase);
            e != HS_SUCCESS) {
            set->m_pDatabase = nullptr;
            return Status::Corruption("library database refused (error " + std::to_string(e) + ")");
        }
    } else if (!set->m_vHolders.empty()) {
        return Status::Corruption("fragments without a library database");
    }
    return set;
}

// Every record index a scan follows stays inside the table, whatever the cache held; offsets need
// no check, as a candidate is compared only where its whole signature lies in the bytes. The
// anchor tables are checked where they are used (a bucket ends within the anchors, an anchor's
// record is in the table), so that a large cache is not walked through at each load.
Status CLiteralSet::Valid() const {
    const auto n = static_cast<uint32_t>(m_db.Count());
    auto record = [&](int32_t index) { return index >= 0 && static_cast<uint32_t>(index) < n; };
    if (!record(m_nFirstUsable)) return Status::Corruption("first usable record beyond the table");
    if (m_nMaxLength == 0 || m_nMaxLength > kSignatureSize)
        return Status::Corruption("longest signature outside the record's field");
    for (int32_t first : m_aFirstWithBit)
        if (first != -1 && !record(first))
            return Status::Corruption("first record of a file type beyond the table");
    if (m_vHolderStart.empty() || m_vHolderStart.front() != 0 ||
        m_vHolderStart.back() != m_vHolders.size() ||
        !std::is_sorted(m_vHolderStart.begin(), m_vHolderStart.end()))
        return Status::Corruption("fragment starts out of order or beyond the fragments");
    for (const Holder& h : m_vHolders)
        if (!record(h.index)) return Status::Corruption("fragment's record beyond the table");
    for (size_t t = 0; t < kTables; ++t) {
        const AnchorTable* table = &m_aTables[t];
        if (table->Empty()) {
            if (table->filterWords != 0 || table->bucketCount != 0)
                return Status::Corruption("filter or buckets of an empty anchor table");
            continue;
        }
        if (table->stride != kStrides[t] || table->filterShift < 32 - kMaxFilterWordBits ||
            table->filterShift > 31 || table->bucketShift < 1 || table->bucketShift > 31 ||
            table->filterWords != size_t{1} << (32 - table->filterShift) ||
            table->bucketCount != (size_t{1} << (32 - table->bucketShift)) + 1 ||
            table->anchorCount > UINT32_MAX)
            return Status::Corruption("anchor table sizes that its stride and shifts do not give");
    }
    return {};
}

int32_t CLiteralSet::FirstSelected(const Selection& selection) const {
    if (selection.all) return m_nFirstUsable;
    // Selects() asks whether the mask shares a bit with these; the first holder of each bit is
    // kept, so a database of a million records is not walked for every file.
    const uint32_t wanted = kAnyFileType | selection.TypeBit;
    int32_t first = -1;
    for (unsigned bit = 0; bit < 32; ++bit) {
        const int32_t holder = m_aFirstWithBit[bit];
        if ((wanted >> bit & 1) && holder >= 0 && (first < 0 || holder < first)) first = holder;
    }
    return first;
}

bool CLiteralSet::OccursAt(int32_t index, const uint8_t* data, size_t length, size_t start) const {
    const std::string_view signature = m_db.SignatureBytes(static_cast<size_t>(index));
    return start + signature.size() <= length &&
           std::memcmp(data + start, signature.data(), signature.size()) == 0;
}

CLiteralScanner::CLiteralScanner(const CLiteralSet& set) : m_set(set) {
    m_bReady =
        set.Database() == nullptr || hs_alloc_scratch(set.Database(), &m_pScratch) == HS_SUCCESS;
}

CLiteralScanner::~CLiteralScanner() {
    hs_free_scratch(m_pScratch);
}

void CLiteralScanner::Begin(const Selection& selection, int32_t firstSelected) {
    m_selection = selection;
    m_nFirst = firstSelected;
    m_nBest = -1;
    m_nPending = 0;
    m_bDone = false;
    m_bFailed = false;
}

bool CLiteralScanner::Feed(const uint8_t* data, size_t length) {
    if (m_bDone) return false;
    m_pData = data;
    m_nLength = length;
    // A match inside the overlap may be reported twice; only the lowest index counts anyway.
    if (m_set.Database() != nullptr) {
        const hs_error_t rc = hs_scan(m_set.Database(), reinterpret_cast<const char*>(data),
                                      static_cast<unsigned>(length), 0, m_pScratch, &OnMatch, this);
        if (rc != HS_SUCCESS) {
            m_bDone = true;
            m_bFailed = rc != HS_SCAN_TERMINATED;
            return false;
        }
    }
    for (const CLiteralSet::AnchorTable& table : m_set.m_aTables) {
        m_bDone = ScanAnchors(table, data, length);
        if (m_bDone) break;
    }
    return !m_bDone;
}

bool CLiteralScanner::ScanAnchors(const CLiteralSet::AnchorTable& table, const uint8_t* data,
                                  size_t length) {
    if (table.Empty() || length < CLiteralSet::kAnchorLength) return false;
    const size_t stride = table.stride;
    // Every occurrence lying whole in these bytes has an anchor starting at a multiple of the
    // stride, counted from the start of these bytes.
    const size_t last = length - CLiteralSet::kAnchorLength;
    size_t p = 0;
    const VectorWidth width = Width();
    if (stride > 1 && width != VectorWidth::None) {
        p = width == VectorWidth::Avx512 ? ScanStrided16(table, data, length)
                                         : ScanStrided8(table, data, length);
        if (m_bDone) return true;
    }
    // A large filter lies beyond the nearer caches: its word for a position some way ahead is
    // asked for early, so that many lookups are under way at once.
    const size_t ahead = kPrefetchDistance * stride;
    auto probe = [&](size_t at) {
        const uint32_t value = LoadU32(data + at);
        const uint32_t hash = table.Hash(value);
        const uint32_t bits = table.Bits(value, hash);
        return (table.FilterWord(table.Word(hash)) & bits) == bits &&
               ConfirmAnchor(table, value, data, length, at);
    };
    for (; p + ahead <= last; p += stride) {
        __builtin_prefetch(table.filter +
                           4 * size_t{table.Word(table.Hash(LoadU32(data + p + ahead)))});
        if (probe(p)) return true;
    }
    for (; p <= last; p += stride)
        if (probe(p)) return true;
    return ResolvePending(table, data, length);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The positions at a stride of four in 32 bytes are eight 32-bit lanes: hashed, their filter
// words gathered and their bits tested together.
__attribute__((target("avx2"))) size_t CLiteralScanner::ScanStrided8(
    const CLiteralSet::AnchorTable& table, const uint8_t* data, size_t length) {
    static_assert(CLiteralSet::kAnchorLength == 4 && CLiteralSet::kStrides[0] == 4);
    using T = CLiteralSet::AnchorTable;
    // The filter's little-endian words are this processor's own.
    const auto* filter = reinterpret_cast<const int*>(table.filter);
    const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(T::kMultiplier));
    const __m256i second = _mm256_set1_epi32(static_cast<int>(T::kSecondMultiplier));
    const __m128i wordShift = _mm_cvtsi32_si128(static_cast<int>(table.filterShift));
    const __m128i bitShift1 = _mm_cvtsi32_si128(static_cast<int>(table.filterShift - 5));
    const __m128i bitShift2 = _mm_cvtsi32_si128(static_cast<int>(table.filterShift - 10));
    const __m256i low5 = _mm256_set1_epi32(31);
    const __m256i one = _mm256_set1_epi32(1);
    std::array<uint8_t, kLaneRun> passes;
    size_t p = 0;
    while (p + 32 <= length) {
        const size_t chunks = std::min(kLaneRun, (length - p) / 32);
        for (size_t c = 0; c < chunks; ++c) {
            const __m256i values =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + 32 * c));
            const __m256i product = _mm256_mullo_epi32(values, multiplier);
            const __m256i hash = _mm256_xor_si256(product, _mm256_srli_epi32(product, T::kFold));
            const __m256i bits = _mm256_or_si256(
                _mm256_or_si256(
                    _mm256_sllv_epi32(one,
                                      _mm256_and_si256(_mm256_srl_epi32(hash, bitShift1), low5)),
                    _mm256_sllv_epi32(one,
                                      _mm256_and_si256(_mm256_srl_epi32(hash, bitShift2), low5))),
                _mm256_sllv_epi32(one, _mm256_srli_epi32(_mm256_mullo_epi32(values, second), 27)));
            const __m256i words =
                _mm256_i32gather_epi32(filter, _mm256_srl_epi32(hash, wordShift), 4);
            passes[c] = static_cast<uint8_t>(_mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(words, bits), bits))));
        }
        for (size_t c = 0; c < chunks; ++c)
            if (passes[c] != 0 && ConfirmLanes(table, passes[c], data, length, p + 32 * c))
                return length;
        p += 32 * chunks;
    }
    return p;
}

// The same with sixteen lanes of 64 bytes. GCC 12's 512-bit intrinsics start from an undefined
// vector, which its uninitialized-use check flags.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) size_t CLiteralScanner::ScanStrided16(
    const CLiteralSet::AnchorTable& table, const uint8_t* data, size_t length) {
    using T = CLiteralSet::AnchorTable;
    const auto* filter = reinterpret_cast<const int*>(table.filter);
    const __m512i multiplier = _mm512_set1_epi32(static_cast<int>(T::kMultiplier));
    const __m512i second = _mm512_set1_epi32(static_cast<int>(T::kSecondMultiplier));
    const __m128i wordShift = _mm_cvtsi32_si128(static_cast<int>(table.filterShift));
    const __m128i bitShift1 = _mm_cvtsi32_si128(static_cast<int>(table.filterShift - 5));
    const __m128i bitShift2 = _mm_cvtsi32_si128(static_cast<int>(table.filterShift - 10));
    const __m512i low5 = _mm512_set1_epi32(31);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i lanes =
        _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
    uint32_t* keys = m_aPendingKey.data();
    uint32_t* ats = m_aPendingAt.data();
    size_t p = 0;
    while (p + 64 <= length) {
        const size_t runStart = m_nPending;
        size_t queued = m_nPending;
        const size_t chunks = std::min(kLaneRun, (length - p) / 64);
        for (size_t c = 0; c < chunks; ++c) {
            const __m512i values = _mm512_loadu_si512(data + p + 64 * c);
            const __m512i product = _mm512_mullo_epi32(values, multiplier);
            const __m512i hash = _mm512_xor_si512(product, _mm512_srli_epi32(product, T::kFold));
            const __m512i bits = _mm512_or_si512(
                _mm512_or_si512(
                    _mm512_sllv_epi32(one,
                                      _mm512_and_si512(_mm512_srl_epi32(hash, bitShift1), low5)),
                    _mm512_sllv_epi32(one,
                                      _mm512_and_si512(_mm512_srl_epi32(hash, bitShift2), low5))),
                _mm512_sllv_epi32(one, _mm512_srli_epi32(_mm512_mullo_epi32(values, second), 27)));
            const __m512i words =
                _mm512_i32gather_epi32(_mm512_srl_epi32(hash, wordShift), filter, 4);
            const __mmask16 passed = _mm512_cmpeq_epi32_mask(_mm512_and_si512(words, bits), bits);
            // The passed lanes' values and positions are packed onto the queue's end.
            const __m512i at =
                _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(p + 64 * c)));
            _mm512_storeu_si512(keys + queued, _mm512_maskz_compress_epi32(passed, values));
            _mm512_storeu_si512(ats + queued, _mm512_maskz_compress_epi32(passed, at));
            queued += static_cast<size_t>(__builtin_popcount(passed));
        }
        p += 64 * chunks;
        m_nPending = queued;
        FilterBySummary16(table, runStart);
        if (m_nPending >= kPendingLimit && ResolvePending(table, data, length)) {
            m_bDone = true;
            return length;
        }
    }
    return p;
}

__attribute__((target("avx512f"))) void CLiteralScanner::FilterBySummary16(
    const CLiteralSet::AnchorTable& table, size_t from) {
    using T = CLiteralSet::AnchorTable;
    const __m512i tagMultiplier = _mm512_set1_epi32(static_cast<int>(T::kTagMultiplier));
    const __m512i bucketMultiplier = _mm512_set1_epi32(static_cast<int>(T::kBucketMultiplier));
    const __m128i bucketShift = _mm_cvtsi32_si128(static_cast<int>(table.bucketShift));
    const __m512i low5 = _mm512_set1_epi32(31);
    const __m512i one = _mm512_set1_epi32(1);
    const auto* summaries = reinterpret_cast<const int*>(table.buckets + CLiteralSet::kBucketTags);
    uint32_t* keys = m_aPendingKey.data();
    uint32_t* ats = m_aPendingAt.data();
    size_t kept = from;
    for (size_t i = from; i < m_nPending; i += 16) {
        const size_t left = m_nPending - i;
        const auto live = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const __m512i key = _mm512_loadu_si512(keys + i);
        const __m512i at = _mm512_loadu_si512(ats + i);
        const __m512i bucket =
            _mm512_srl_epi32(_mm512_mullo_epi32(key, bucketMultiplier), bucketShift);
        const __m512i tag = _mm512_srli_epi32(_mm512_mullo_epi32(key, tagMultiplier), 16);
        const __m512i bits = _mm512_or_si512(
            _mm512_or_si512(
                _mm512_sllv_epi32(one, _mm512_and_si512(tag, low5)),
                _mm512_sllv_epi32(one, _mm512_and_si512(_mm512_srli_epi32(tag, 5), low5))),
            _mm512_sllv_epi32(one, _mm512_and_si512(_mm512_srli_epi32(tag, 10), low5)));
        // The summaries are every other 32-bit word of the buckets.
        const __m512i summary = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, bucket,
                                                            summaries, CLiteralSet::kBucketBytes);
        const __mmask16 likely =
            _mm512_mask_cmpeq_epi32_mask(live, _mm512_and_si512(summary, bits), bits);
        _mm512_storeu_si512(keys + kept, _mm512_maskz_compress_epi32(likely, key));
        _mm512_storeu_si512(ats + kept, _mm512_maskz_compress_epi32(likely, at));
        kept += static_cast<size_t>(__builtin_popcount(likely));
    }
    m_nPending = kept;
}
#pragma GCC diagnostic pop

std::vector<VectorWidth> CLiteralScanner::SupportedWidths() {
    std::vector<VectorWidth> widths{VectorWidth::None};
    if (__builtin_cpu_supports("avx2")) widths.push_back(VectorWidth::Avx2);
    if (__builtin_cpu_supports("avx512f")) widths.push_back(VectorWidth::Avx512);
    return widths;
}
#else
size_t CLiteralScanner::ScanStrided8(const CLiteralSet::AnchorTable&, const uint8_t*, size_t) {
    return 0;
}

size_t CLiteralScanner::ScanStrided16(const CLiteralSet::AnchorTable&, const uint8_t*, size_t) {
    return 0;
}

void CLiteralScanner::FilterBySummary16(const CLiteralSet::AnchorTable&, size_t) {}

std::vector<VectorWidth> CLiteralScanner::SupportedWidths() {
    return {VectorWidth::None};
}
#endif

VectorWidth CLiteralScanner::Width() {
    static const VectorWidth kWidest = SupportedWidths().back();
    return std::min(kWidest, static_cast<VectorWidth>(s_nWidest.load(std::memory_order_relaxed)));
}

void CLiteralScanner::LimitWidth(VectorWidth widest) {
    s_nWidest.store(static_cast<int>(widest), std::memory_order_relaxed);
}

bool CLiteralScanner::ConfirmLanes(const CLiteralSet::AnchorTable& table, unsigned passed,
                                   const uint8_t* data, size_t length, size_t p) {
    for (; passed != 0; passed &= passed - 1) {
        const size_t at = p + 4 * static_cast<size_t>(__builtin_ctz(passed));
        if (ConfirmAnchor(table, LoadU32(data + at), data, length, at)) {
            m_bDone = true;
            return true;
        }
    }
    return false;
}

bool CLiteralScanner::ConfirmAnchor(const CLiteralSet::AnchorTable& table, uint32_t value,
                                    const uint8_t* data, size_t length, size_t at) {
    m_aPendingKey[m_nPending] = value;
    m_aPendingAt[m_nPending] = static_cast<uint32_t>(at);
    return ++m_nPending == kPendingLimit && ResolvePending(table, data, length);
}

bool CLiteralScanner::ResolvePending(const CLiteralSet::AnchorTable& table, const uint8_t* data,
                                     size_t length) {
    using T = CLiteralSet::AnchorTable;
    // Each candidate's bucket and then its anchors lie somewhere in megabytes: all of them are
    // asked for before any is waited on.
    const size_t count = m_nPending;
    m_nPending = 0;
    for (size_t i = 0; i < count; ++i)
        __builtin_prefetch(table.buckets +
                           CLiteralSet::kBucketBytes * size_t{table.Bucket(m_aPendingKey[i])});
    // Most are turned away by their bucket's summary of tags (the sixteen-lane lookups have
    // already asked it).
    size_t likely = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t key = m_aPendingKey[i];
        const uint32_t bucket = table.Bucket(key);
        const uint32_t bits = T::TagBits(T::Tag(key));
        if ((table.BucketTags(bucket) & bits) != bits) continue;
        const uint32_t begin = table.BucketStart(bucket);
        const uint32_t end =
            std::min(table.BucketStart(bucket + 1), static_cast<uint32_t>(table.anchorCount));
        if (begin >= end) continue;
        __builtin_prefetch(table.anchors + CLiteralSet::kAnchorBytes * begin);
        m_aLikely[likely++] = {key, m_aPendingAt[i], begin, end};
    }
    for (size_t i = 0; i < likely; ++i)
        if (ConfirmRange(table, m_aLikely[i], data, length)) return true;
    return false;
}

bool CLiteralScanner::ConfirmRange(const CLiteralSet::AnchorTable& table, const Candidate& c,
                                   const uint8_t* data, size_t length) {
    const auto count = static_cast<uint32_t>(m_set.m_db.Count());
    const uint16_t tag = CLiteralSet::AnchorTable::Tag(c.key);
    for (uint32_t k = c.begin; k < c.end; ++k) {
        if (table.AnchorTag(k) != tag) continue;
        const uint32_t entry = table.AnchorEntry(k);
        if ((entry >> 8) >= count) continue;
        const auto index = static_cast<int32_t>(entry >> 8);
        if (m_nBest >= 0 && index >= m_nBest) break;
        const size_t offset = entry & 0xFF;
        // A signature that runs off either end of these bytes lies whole in a neighbouring
        // search.
        if (offset > c.at) continue;
        const size_t start = c.at - offset;
        const size_t check = start + table.CheckAt(k);
        if (check + 4 > length ||
            CLiteralSet::AnchorTable::Tag(LoadU32(data + check)) != table.CheckTag(k) ||
            !m_selection.Selects(m_set.Mask(index)) || !m_set.OccursAt(index, data, length, start))
            continue;
        m_nBest = index;
        break;
    }
    // Nothing earlier in file order can still turn up.
    return m_nBest == m_nFirst;
}

int CLiteralScanner::OnMatch(unsigned id, unsigned long long, unsigned long long to, unsigned,
                             void* context) {
    auto* self = static_cast<CLiteralScanner*>(context);
    const auto end = static_cast<size_t>(to);
    for (const CLiteralSet::Holder& h : self->m_set.Holders(id)) {
        if (self->m_nBest >= 0 && h.index >= self->m_nBest) break;
        if (end < h.fragmentEnd || !self->m_selection.Selects(self->m_set.Mask(h.index)) ||
            !self->m_set.OccursAt(h.index, self->m_pData, self->m_nLength, end - h.fragmentEnd))
            continue;
        self->m_nBest = h.index;
        break;
    }
    // Nothing earlier in file order can still turn up.
    return self->m_nBest == self->m_nFirst ? 1 : 0;
}

}  // namespace qv::engine
