/*
 * Runs a signature matcher over a file and, when that finds nothing, over the archive members
 * inside it, and reports the matched record's name. The matcher is built with kGuardBlockSize and
 * kGuardTableRecords, and LoadVirusDatabase turns its status into 0 or -1.
 */
#include "engine/guard_engine.h"

#include "platform/text.h"

namespace qv::engine {

CGuardEngine::CGuardEngine() : m_matcher(kGuardBlockSize, kGuardTableRecords) {}

int CGuardEngine::LoadVirusDatabase(std::u16string_view path) {
    return m_matcher.LoadDatabase(path).ok() ? 0 : -1;
}

void CGuardEngine::SetVirusDatabasePath(std::u16string_view path) {
    m_matcher.SetDatabasePath(path);
}

bool CGuardEngine::MatchSignatures(std::u16string_view fullPath,
                                   std::array<char16_t, kVirusNameSize>& name,
                                   std::u16string* member, int* readError,
                                   std::optional<files::FileIdentity>* opened) {
    if (member) member->clear();
    m_vLastNotes.clear();
    CSignatureMatcher::Head head;
    head.want = kArchiveSniffBytes;
    CFileOnce file(fullPath);  // opened once for both steps
    int32_t index = m_matcher.Match(file, Selection::Every(), readError,
                                    m_archiveLimits.scanArchives ? &head : nullptr);
    // MayBeArchive judges the head the first match captured, up to kArchiveSniffBytes; a null
    // readError does not block this step.
    if (index < 0 && m_archiveLimits.scanArchives && !m_matcher.IsDatabaseFile(fullPath) &&
        !(readError && *readError) && MayBeArchive(head)) {
        const ArchiveOptions options{m_archiveLimits, false, m_matcher.StopFlag(),
                                     &m_matcher.Hooks()};
        ArchiveResult result = MatchArchiveFile(m_matcher.Database(), file, options);
        m_vLastNotes = std::move(result.notes);
        index = result.index;
        // The read error is taken from the archive step only when that step found nothing.
        if (readError && index < 0) *readError = result.readError;
        if (member && index >= 0) *member = std::move(result.member);
    }
    // The identity is reported whether or not anything matched.
    if (opened) *opened = file.Identity();
    if (index < 0) return false;
    const std::u16string found = m_matcher.Database().Record(static_cast<size_t>(index)).WideName();
    text::CopyToField(name.data(), name.size(), found);
    return true;
}

}  // namespace qv::engine
