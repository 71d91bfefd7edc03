#include "engine/clean_verdicts.h"

#include <xxhash.h>

#include <string>

namespace qv::engine {

namespace {

// A clean verdict holds only for the same device, inode, size and times: two paths that met in
// this hash would share a verdict only as two names of one unchanged file, whose verdict is one.
// So the path need not be kept whole, which over a million files is most of the memory.
uint64_t PathKey(std::u16string_view path) {
    return XXH3_64bits(path.data(), path.size() * sizeof(char16_t));
}

VerdictKey KeyOf(const XXH128_hash_t& h) {
    return {h.low64, h.high64};
}

}  // namespace

VerdictKey HashBytes(std::string_view bytes) {
    return KeyOf(XXH3_128bits(bytes.data(), bytes.size()));
}

VerdictKey MixKey(const VerdictKey& key, std::string_view more) {
    std::string bytes;
    for (const uint64_t word : key)
        for (int shift = 0; shift < 64; shift += 8)
            bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
    bytes.append(more);
    return HashBytes(bytes);
}

void CCleanVerdicts::SetKey(const std::optional<VerdictKey>& key) {
    std::lock_guard lock(m_lock);
    if (key && key == m_key) return;
    m_key = key;
    m_clean.clear();
}

bool CCleanVerdicts::HoldsClean(std::u16string_view path,
                                const files::FileIdentity& identity) const {
    std::lock_guard lock(m_lock);
    const auto it = m_clean.find(PathKey(path));
    return it != m_clean.end() && it->second == identity;
}

void CCleanVerdicts::RecordClean(std::u16string_view path, const files::FileIdentity& identity) {
    std::lock_guard lock(m_lock);
    if (m_key) m_clean.insert_or_assign(PathKey(path), identity);
}

void CCleanVerdicts::Forget(std::u16string_view path) {
    std::lock_guard lock(m_lock);
    m_clean.erase(PathKey(path));
}

size_t CCleanVerdicts::CleanCount() const {
    std::lock_guard lock(m_lock);
    return m_clean.size();
}

}  // namespace qv::engine
