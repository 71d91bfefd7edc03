#include "guard/verdicts.h"

namespace qv::guard {

void CScanVerdicts::RecordClean(std::u16string_view path, const files::FileIdentity& identity) {
    {
        // Clean now: should it be infected again later, that is a new version to report.
        std::lock_guard lock(m_lock);
        m_reported.erase(std::u16string(path));
    }
    m_clean.RecordClean(path, identity);
}

bool CScanVerdicts::FirstReport(std::u16string_view path, const files::FileIdentity& identity) {
    m_clean.Forget(path);
    std::lock_guard lock(m_lock);
    const auto [it, inserted] = m_reported.try_emplace(std::u16string(path), identity);
    if (inserted) return true;
    if (it->second == identity) return false;
    it->second = identity;
    return true;
}

void CScanVerdicts::Forget(std::u16string_view path) {
    m_clean.Forget(path);
    std::lock_guard lock(m_lock);
    m_reported.erase(std::u16string(path));
}

}  // namespace qv::guard
