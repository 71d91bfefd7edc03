#include "literal_set.h"

#include <hs/hs.h>

#include <algorithm>

namespace qv::engine {

std::unique_ptr<CLiteralSet> CLiteralSet::Build(const std::vector<VirusRecord>& records,
                                                int32_t count) {
    if (hs_valid_platform() != HS_SUCCESS) return nullptr;
    std::unique_ptr<CLiteralSet> set(new CLiteralSet);
    std::vector<const char*> patterns;
    std::vector<size_t> lengths;
    std::vector<unsigned> ids;
    set->m_vMasks.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const VirusRecord& r = records[static_cast<size_t>(i)];
        set->m_vMasks[static_cast<size_t>(i)] = r.FileTypeMask;
        if (!r.HasUsableSignature()) continue;
        patterns.push_back(reinterpret_cast<const char*>(r.Signature.data()));
        lengths.push_back(static_cast<size_t>(r.SignatureLength));
        ids.push_back(static_cast<unsigned>(i));
        set->m_vUsable.push_back(i);
        set->m_nMaxLength = std::max(set->m_nMaxLength, static_cast<size_t>(r.SignatureLength));
    }
    if (patterns.empty()) return nullptr;
    // One report per record and file is all the answer needs.
    const std::vector<unsigned> flags(patterns.size(), HS_FLAG_SINGLEMATCH);
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(patterns.data(), flags.data(), ids.data(), lengths.data(),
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
        if (selection.Selects(m_vMasks[static_cast<size_t>(i)])) return i;
    return -1;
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
    // A match inside the overlap may be reported twice; only the lowest index counts anyway.
    const hs_error_t rc = hs_scan(m_set.Database(), reinterpret_cast<const char*>(data),
                                  static_cast<unsigned>(length), 0, m_pScratch, &OnMatch, this);
    if (rc != HS_SUCCESS) {
        m_bDone = true;
        m_bFailed = rc != HS_SCAN_TERMINATED;
    }
    return !m_bDone;
}

int CLiteralScanner::OnMatch(unsigned id, unsigned long long, unsigned long long, unsigned,
                             void* context) {
    auto* self = static_cast<CLiteralScanner*>(context);
    const auto index = static_cast<int32_t>(id);
    if (!self->m_selection.Selects(self->m_set.Mask(id))) return 0;
    if (self->m_nBest < 0 || index < self->m_nBest) self->m_nBest = index;
    // Nothing earlier in file order can still turn up.
    return self->m_nBest == self->m_nFirst ? 1 : 0;
}

}  // namespace qv::engine
