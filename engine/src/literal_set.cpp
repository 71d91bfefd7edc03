#include "literal_set.h"

#include <hs/hs.h>

#include <algorithm>
#include <array>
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

// Where the fragment of a signature starts: the window of least common bytes, unless that one is
// already crowded and another is not.
size_t ChooseFragment(std::string_view signature, const LiteralIds& ids,
                      const std::vector<uint32_t>& uses) {
    const size_t width = std::min(signature.size(), kFragmentLength);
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
    auto crowded = [&](size_t at) {
        const auto it = ids.find(signature.substr(at, width));
        return it != ids.end() && uses[it->second] >= kMaxSharing;
    };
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

}  // namespace

std::unique_ptr<CLiteralSet> CLiteralSet::Build(const std::vector<VirusRecord>& records,
                                                int32_t count) {
    if (hs_valid_platform() != HS_SUCCESS) return nullptr;
    std::unique_ptr<CLiteralSet> set(new CLiteralSet);
    const auto n = static_cast<size_t>(count);
    set->m_vMasks.resize(n);
    set->m_vPieces.resize(n);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        set->m_vMasks[i] = records[i].FileTypeMask;
        if (!records[i].HasUsableSignature()) continue;
        set->m_vUsable.push_back(static_cast<int32_t>(i));
        total += static_cast<size_t>(records[i].SignatureLength);
    }
    if (set->m_vUsable.empty()) return nullptr;

    // Reserved whole, so the fragments may point into it while it fills.
    set->m_vBytes.reserve(total);
    LiteralIds ids;
    ids.reserve(set->m_vUsable.size());
    std::vector<std::string_view> literals;
    std::vector<uint32_t> uses;
    std::vector<uint32_t> literalOf(n);
    for (int32_t index : set->m_vUsable) {
        const auto i = static_cast<size_t>(index);
        const std::string_view bytes = records[i].SignatureBytes();
        Piece& piece = set->m_vPieces[i];
        piece.offset = static_cast<uint32_t>(set->m_vBytes.size());
        piece.length = static_cast<uint16_t>(bytes.size());
        set->m_vBytes.insert(set->m_vBytes.end(), bytes.begin(), bytes.end());
        const std::string_view signature(
            reinterpret_cast<const char*>(set->m_vBytes.data()) + piece.offset, bytes.size());
        const size_t at = ChooseFragment(signature, ids, uses);
        const std::string_view fragment = signature.substr(at, kFragmentLength);
        piece.fragmentEnd = static_cast<uint16_t>(at + fragment.size());
        const auto [it, added] = ids.try_emplace(fragment, static_cast<uint32_t>(literals.size()));
        if (added) {
            literals.push_back(fragment);
            uses.push_back(0);
        }
        ++uses[it->second];
        literalOf[i] = it->second;
        set->m_nMaxLength = std::max(set->m_nMaxLength, bytes.size());
    }

    // The holders of each literal, grouped by literal and in file order within a group.
    set->m_vHolderStart.assign(literals.size() + 1, 0);
    for (size_t id = 0; id < literals.size(); ++id)
        set->m_vHolderStart[id + 1] = set->m_vHolderStart[id] + uses[id];
    set->m_vHolders.resize(set->m_vUsable.size());
    std::vector<uint32_t> next(set->m_vHolderStart.begin(), set->m_vHolderStart.end() - 1);
    for (int32_t index : set->m_vUsable)
        set->m_vHolders[next[literalOf[static_cast<size_t>(index)]]++] = index;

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

CLiteralSet::~CLiteralSet() {
    hs_free_database(m_pDatabase);
}

int32_t CLiteralSet::FirstSelected(const Selection& selection) const {
    for (int32_t i : m_vUsable)
        if (selection.Selects(Mask(i))) return i;
    return -1;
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
    if (hs_alloc_scratch(set.Database(), &m_pScratch) != HS_SUCCESS) m_pScratch = nullptr;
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
    const hs_error_t rc = hs_scan(m_set.Database(), reinterpret_cast<const char*>(data),
                                  static_cast<unsigned>(length), 0, m_pScratch, &OnMatch, this);
    if (rc != HS_SUCCESS) {
        m_bDone = true;
        m_bFailed = rc != HS_SCAN_TERMINATED;
    }
    return !m_bDone;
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
