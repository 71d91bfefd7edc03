// The guard's variant of the engine: a table of at least 64 records, 8192-byte blocks, every
// record tried on every file, no stop flag; the caller serialises calls under its scan lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive.h"
#include "engine/matcher.h"

namespace qv::engine {

class CGuardEngine {
public:
    CGuardEngine();

    // 0 when the file was opened and read, -1 when it could not be opened.
    int LoadVirusDatabase(std::u16string_view path);
    // The guard's own database file, which never matches itself.
    void SetVirusDatabasePath(std::u16string_view path);
    // True when a signature occurs in the file at a device path; the name of the first matching
    // record (in file order) is written into `name`, terminated. Inside an archive, the member
    // it was found in goes into `member` when one is given (else it is left empty). A file that
    // could not be opened or read is not infected; `readError` (when given) then receives the
    // errno value, else 0. The file is read at most up to the size it had when opened; `opened`
    // (when given) receives the version of the file that was read.
    bool MatchSignatures(std::u16string_view fullPath, std::array<char16_t, kVirusNameSize>& name,
                         std::u16string* member = nullptr, int* readError = nullptr,
                         std::optional<files::FileIdentity>* opened = nullptr);

    // The archive step's switch and limits: read from the registry when the engine is made.
    void SetArchiveLimits(const ArchiveLimits& limits) { m_archiveLimits = limits; }
    // What the archive step gave up in the last file tested.
    const std::vector<ArchiveNote>& LastArchiveNotes() const { return m_vLastNotes; }

    CSignatureMatcher& Matcher() { return m_matcher; }
    const CVirusDatabase& Database() const { return m_matcher.Database(); }

private:
    CSignatureMatcher m_matcher;
    ArchiveLimits m_archiveLimits = ArchiveLimits::FromRegistry();
    std::vector<ArchiveNote> m_vLastNotes;
};

}  // namespace qv::engine
