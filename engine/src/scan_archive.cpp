// The scanner service's archive step and the report of what it gave up and found in a job.
#include "engine/scan_job.h"

namespace qv::engine {

int32_t CScanEngine::MatchArchiveMembers(CFileOnce& file, std::u16string& member, int& readError,
                                         std::optional<ArchiveResult>* deferred) {
    const std::u16string_view fullPath = file.Path();
    if (!m_archiveLimits.scanArchives || m_matcher.IsDatabaseFile(fullPath) || !Running())
        return -1;
    const ArchiveOptions options{m_archiveLimits, true, &m_nScanRunning, &m_matcher.Hooks()};
    ArchiveResult result = MatchArchiveFile(m_matcher.Database(), file, options);
    if (result.index < 0) readError = result.readError;
    if (result.index < 0 && result.notes.empty()) return -1;
    const int32_t index = result.index;
    member = result.member;
    if (deferred != nullptr)
        *deferred = std::move(result);
    else
        ReportArchive(fullPath, result);
    return index;
}

void CScanEngine::ReportArchive(std::u16string_view fullPath, const ArchiveResult& result) {
    std::lock_guard lock(m_mtxArchive);
    for (const ArchiveNote& note : result.notes) {
        ++m_archiveReport.counts[static_cast<size_t>(note.reason)];
        if (m_archiveReport.givenUp.size() < kArchiveReportEntries)
            m_archiveReport.givenUp.push_back({std::u16string(fullPath), note.member, note.reason});
    }
    if (result.index >= 0 && m_archiveReport.hits.size() < kArchiveReportEntries) {
        const VirusRecord& record = m_matcher.Database().Record(static_cast<size_t>(result.index));
        m_archiveReport.hits.push_back(
            {std::u16string(fullPath), result.member, record.WideName()});
    }
}

ArchiveReport CScanEngine::ReadArchiveReport() const {
    std::lock_guard lock(m_mtxArchive);
    return m_archiveReport;
}

void CScanEngine::ResetArchiveReport() {
    std::lock_guard lock(m_mtxArchive);
    m_archiveReport = ArchiveReport{};
}

}  // namespace qv::engine
