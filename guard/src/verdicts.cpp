#include "guard/verdicts.h"

#include <xxhash.h>

namespace qv::guard {

namespace {

// A clean verdict holds only for the same device, inode, size and times: two paths that met in
// this hash would share a verdict only as two names of one unchanged file, whose verdict is one.
// So the path need not be kept whole, which over a million files is most of the memory.
uint64_t PathKey(std::u16string_view path) {
    return XXH3_64bits(path.data(), path.size() * sizeof(char16_t));
}

}  // namespace

DatabaseHash HashDatabase(std::string_view bytes) {
    const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    return {h.low64, h.high64};
}

void CScanVerdicts::SetDatabase(const std::optional<DatabaseHash>& hash) {
    std::lock_guard lock(m_lock);
    if (hash && hash == m_database) return;
    m_database = hash;
    m_clean.clear();
}

bool CScanVerdicts::HoldsClean(std::u16string_view path,
                               const files::FileIdentity& identity) const {
    std::lock_guard lock(m_lock);
    const auto it = m_clean.find(PathKey(path));
    return it != m_clean.end() && it->second == identity;
}

void CScanVerdicts::RecordClean(std::u16string_view path, const files::FileIdentity& identity) {
    std::lock_guard lock(m_lock);
    // Clean now: should it be infected again later, that is a new version to report.
    m_reported.erase(std::u16string(path));
    if (m_database) m_clean.insert_or_assign(PathKey(path), identity);
}

bool CScanVerdicts::FirstReport(std::u16string_view path, const files::FileIdentity& identity) {
    std::lock_guard lock(m_lock);
    m_clean.erase(PathKey(path));
    const auto [it, inserted] = m_reported.try_emplace(std::u16string(path), identity);
    if (inserted) return true;
    if (it->second == identity) return false;
    it->second = identity;
    return true;
}

void CScanVerdicts::Forget(std::u16string_view path) {
    std::lock_guard lock(m_lock);
    m_clean.erase(PathKey(path));
    m_reported.erase(std::u16string(path));
}

size_t CScanVerdicts::CleanCount() const {
    std::lock_guard lock(m_lock);
    return m_clean.size();
}

}  // namespace qv::guard
