#include "literal_set.h"

#include <hs/hs.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace qv::engine {

namespace {

// The library's filter looks at no more than this many bytes of a literal; a longer one only
// adds to what it confirms, and the whole signature is confirmed here anyway.
constexpr size_t kFragmentLength = 8;
// A fragment that this many records already use is passed over for another part of the
// signature, so one common hit never has to be confirmed against a long list.
constexpr uint32_t kMaxSharing = 8;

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

}  // namespace

std::unique_ptr<CLiteralSet> CLiteralSet::Build(const CVirusDatabase& db,
                                                std::optional<std::string_view> cached) {
    if (hs_valid_platform() != HS_SUCCESS) return nullptr;
    std::unique_ptr<CLiteralSet> set(new CLiteralSet);
    const auto n = static_cast<size_t>(db.Count());
    set->m_vMasks.resize(n);
    set->m_vPieces.resize(n);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        set->m_vMasks[i] = db.FileTypeMask(i);
        const size_t length = db.SignatureBytes(i).size();
        if (length == 0) continue;
        set->m_vUsable.push_back(static_cast<int32_t>(i));
        total += length;
    }
    if (set->m_vUsable.empty()) return nullptr;
    set->m_aFirstWithBit.fill(-1);
    for (auto it = set->m_vUsable.rbegin(); it != set->m_vUsable.rend(); ++it)
        for (unsigned bit = 0; bit < 32; ++bit)
            if (set->m_vMasks[static_cast<size_t>(*it)] >> bit & 1) set->m_aFirstWithBit[bit] = *it;
    // Past this many records the library's compile time and memory outgrow the scan they save;
    // the anchor table takes every signature long enough to hold an anchor.
    const bool anchored = set->m_vUsable.size() > kLibraryRecordLimit;

    // Reserved whole, so the fragments may point into it while it fills.
    set->m_vBytes.reserve(total);
    LiteralIds ids;
    // How many records use each anchor, counted by hash (a collision only makes a window look
    // more crowded than it is), and saturating: the count matters only up to kMaxSharing.
    std::vector<uint8_t> anchorUses;
    unsigned usesShift = 32;
    if (anchored) {
        usesShift =
            static_cast<unsigned>(32 - std::min<size_t>(CeilLog2(set->m_vUsable.size()) + 2, 31));
        anchorUses.assign(size_t{1} << (32 - usesShift), 0);
    } else {
        ids.reserve(set->m_vUsable.size());
    }
    std::vector<std::string_view> literals;
    std::vector<uint32_t> uses;
    std::vector<uint32_t> literalOf(n);
    std::vector<Anchor> anchors;
    if (anchored) anchors.reserve(set->m_vUsable.size());
    for (int32_t index : set->m_vUsable) {
        const auto i = static_cast<size_t>(index);
        const std::string_view bytes = db.SignatureBytes(i);
        Piece& piece = set->m_vPieces[i];
        piece.offset = static_cast<uint32_t>(set->m_vBytes.size());
        piece.length = static_cast<uint16_t>(bytes.size());
        set->m_vBytes.insert(set->m_vBytes.end(), bytes.begin(), bytes.end());
        const std::string_view signature(
            reinterpret_cast<const char*>(set->m_vBytes.data()) + piece.offset, bytes.size());
        set->m_nMaxLength = std::max(set->m_nMaxLength, bytes.size());
        if (anchored && bytes.size() >= kAnchorLength) {
            const auto* base = reinterpret_cast<const uint8_t*>(signature.data());
            const size_t at = ChooseFragment(signature, kAnchorLength, [&](size_t k) {
                return anchorUses[Mix(LoadU32(base + k)) >> usesShift] >= kMaxSharing;
            });
            const uint32_t value = LoadU32(base + at);
            uint8_t& used = anchorUses[Mix(value) >> usesShift];
            if (used < kMaxSharing) ++used;
            piece.fragmentEnd = static_cast<uint16_t>(at + kAnchorLength);
            anchors.push_back({value, index});
            continue;
        }
        const size_t at = ChooseFragment(signature, kFragmentLength, [&](size_t k) {
            const auto it = ids.find(signature.substr(k, kFragmentLength));
            return it != ids.end() && uses[it->second] >= kMaxSharing;
        });
        const std::string_view fragment = signature.substr(at, kFragmentLength);
        piece.fragmentEnd = static_cast<uint16_t>(at + fragment.size());
        const auto [it, added] = ids.try_emplace(fragment, static_cast<uint32_t>(literals.size()));
        if (added) {
            literals.push_back(fragment);
            uses.push_back(0);
        }
        ++uses[it->second];
        literalOf[i] = it->second;
        set->m_vHolders.push_back(index);
    }
    if (!anchors.empty()) set->BuildAnchorTable(anchors);

    // The holders of each literal, grouped by literal and in file order within a group.
    std::vector<int32_t> holders;
    holders.swap(set->m_vHolders);
    set->m_vHolderStart.assign(literals.size() + 1, 0);
    for (size_t id = 0; id < literals.size(); ++id)
        set->m_vHolderStart[id + 1] = set->m_vHolderStart[id] + uses[id];
    set->m_vHolders.resize(holders.size());
    std::vector<uint32_t> next(set->m_vHolderStart.begin(), set->m_vHolderStart.end() - 1);
    for (int32_t index : holders)
        set->m_vHolders[next[literalOf[static_cast<size_t>(index)]]++] = index;
    if (literals.empty()) {
        set->m_bFromCache = cached.has_value() && cached->empty();
        return set;
    }
    if (cached && !cached->empty() &&
        hs_deserialize_database(cached->data(), cached->size(), &set->m_pDatabase) == HS_SUCCESS) {
        set->m_bFromCache = true;
        return set;
    }
    set->m_pDatabase = nullptr;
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
                             &set->m_pDatabase, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return nullptr;
    }
    return set;
}

void CLiteralSet::BuildAnchorTable(const std::vector<Anchor>& anchors) {
    // About 64 filter bits per anchor keep the filter's false hits near one in a hundred
    // positions on random bytes; two buckets per anchor keep a bucket short.
    const size_t bits = CeilLog2(anchors.size());
    m_nFilterShift = static_cast<unsigned>(32 - std::min<size_t>(bits + 6, 31));
    m_nBucketShift = static_cast<unsigned>(32 - std::min<size_t>(bits + 1, 31));
    m_vFilter.assign((size_t{1} << (32 - m_nFilterShift)) / 64, 0);
    m_vBucketStart.assign((size_t{1} << (32 - m_nBucketShift)) + 1, 0);
    for (const Anchor& a : anchors) {
        const uint32_t h = Mix(a.value);
        m_vFilter[h >> m_nFilterShift >> 6] |= uint64_t{1} << ((h >> m_nFilterShift) & 63);
        ++m_vBucketStart[(h >> m_nBucketShift) + 1];
    }
    for (size_t b = 1; b < m_vBucketStart.size(); ++b) m_vBucketStart[b] += m_vBucketStart[b - 1];
    // Anchors arrive in file order, so each bucket stays in file order.
    std::vector<uint32_t> next(m_vBucketStart.begin(), m_vBucketStart.end() - 1);
    m_vAnchors.resize(anchors.size());
    for (const Anchor& a : anchors) m_vAnchors[next[Mix(a.value) >> m_nBucketShift]++] = a;
}

CLiteralSet::~CLiteralSet() {
    hs_free_database(m_pDatabase);
}

std::string CLiteralSet::Serialize() const {
    std::string out;
    if (m_pDatabase == nullptr) return out;
    char* bytes = nullptr;
    size_t length = 0;
    if (hs_serialize_database(m_pDatabase, &bytes, &length) != HS_SUCCESS) return out;
    out.assign(bytes, length);
    std::free(bytes);
    return out;
}

int32_t CLiteralSet::FirstSelected(const Selection& selection) const {
    if (selection.all) return m_vUsable.front();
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

bool CLiteralSet::OccursAt(int32_t index, const uint8_t* data, size_t length,
                           size_t fragmentEnd) const {
    const Piece& piece = m_vPieces[static_cast<size_t>(index)];
    // A signature that runs off either end of these bytes lies whole in a neighbouring search.
    if (fragmentEnd < piece.fragmentEnd) return false;
    const size_t start = fragmentEnd - piece.fragmentEnd;
    return start + piece.length <= length &&
           std::memcmp(data + start, m_vBytes.data() + piece.offset, piece.length) == 0;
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
    if (m_set.HasAnchors()) ScanAnchors(data, length);
    return !m_bDone;
}

void CLiteralScanner::ScanAnchors(const uint8_t* data, size_t length) {
    if (length < CLiteralSet::kAnchorLength) return;
    const uint64_t* filter = m_set.m_vFilter.data();
    const unsigned filterShift = m_set.m_nFilterShift;
    const size_t last = length - CLiteralSet::kAnchorLength;
    for (size_t p = 0; p <= last; ++p) {
        const uint32_t value = LoadU32(data + p);
        const uint32_t h = CLiteralSet::Mix(value) >> filterShift;
        if ((filter[h >> 6] >> (h & 63) & 1) == 0) continue;
        if (ConfirmAnchor(value, data, length, p + CLiteralSet::kAnchorLength)) {
            m_bDone = true;
            return;
        }
    }
}

bool CLiteralScanner::ConfirmAnchor(uint32_t value, const uint8_t* data, size_t length,
                                    size_t anchorEnd) {
    const uint32_t bucket = CLiteralSet::Mix(value) >> m_set.m_nBucketShift;
    const uint32_t end = m_set.m_vBucketStart[bucket + 1];
    for (uint32_t k = m_set.m_vBucketStart[bucket]; k < end; ++k) {
        const CLiteralSet::Anchor& a = m_set.m_vAnchors[k];
        if (m_nBest >= 0 && a.index >= m_nBest) break;
        if (a.value != value || !m_selection.Selects(m_set.Mask(a.index))) continue;
        if (!m_set.OccursAt(a.index, data, length, anchorEnd)) continue;
        m_nBest = a.index;
        break;
    }
    // Nothing earlier in file order can still turn up.
    return m_nBest == m_nFirst;
}

int CLiteralScanner::OnMatch(unsigned id, unsigned long long, unsigned long long to, unsigned,
                             void* context) {
    auto* self = static_cast<CLiteralScanner*>(context);
    for (int32_t index : self->m_set.Holders(id)) {
        if (self->m_nBest >= 0 && index >= self->m_nBest) break;
        if (!self->m_selection.Selects(self->m_set.Mask(index))) continue;
        if (!self->m_set.OccursAt(index, self->m_pData, self->m_nLength, static_cast<size_t>(to)))
            continue;
        self->m_nBest = index;
        break;
    }
    // Nothing earlier in file order can still turn up.
    return self->m_nBest == self->m_nFirst ? 1 : 0;
}

}  // namespace qv::engine
