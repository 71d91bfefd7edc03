#include "guard/verdicts.h"

#include <xxhash.h>

namespace qv::guard {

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
    const auto it = m_clean.find(std::u16string(path));
    return it != m_clean.end() && it->second == identity;
}

void CScanVerdicts::RecordClean(std::u16string_view path, const files::FileIdentity& identity) {
    std::lock_guard lock(m_lock);
    std::u16string key(path);
    // Clean now: should it be infected again later, that is a new version to report.
    m_reported.erase(key);
    if (m_database) m_clean.insert_or_assign(std::move(key), identity);
}

bool CScanVerdicts::FirstReport(std::u16string_view path, const files::FileIdentity& identity) {
    std::lock_guard lock(m_lock);
    std::u16string key(path);
    m_clean.erase(key);
    const auto [it, inserted] = m_reported.try_emplace(std::move(key), identity);
    if (inserted) return true;
    if (it->second == identity) return false;
    it->second = identity;
    return true;
}

void CScanVerdicts::Forget(std::u16string_view path) {
    std::lock_guard lock(m_lock);
    const std::u16string key(path);
    m_clean.erase(key);
    m_reported.erase(key);
}

size_t CScanVerdicts::CleanCount() const {
    std::lock_guard lock(m_lock);
    return m_clean.size();
}

}  // namespace qv::guard
