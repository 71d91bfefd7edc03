// The scanner service's engine: its virus table and matcher, the string counter, and the scan
// job that walks a folder tree on a worker thread while another thread reads its counters and
// its list of infected files.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/archive.h"
#include "engine/matcher.h"
#include "engine/scan_data.h"

namespace qv::engine {

static_assert(kVirusNameChars == kVirusNameSize);

struct SignatureMatch {
    bool found = false;
    int32_t Id = 0;
    std::u16string Name;  // at most 63 characters
    // Where inside an archive the signature was found ("inner.zip/eicar.com"); empty: in the
    // file's own bytes.
    std::u16string Member;
};

class CScanEngine {
public:
    CScanEngine();
    ~CScanEngine();  // stops and joins a running job
    CScanEngine(const CScanEngine&) = delete;
    CScanEngine& operator=(const CScanEngine&) = delete;

    // Loads the table once; a missing file leaves it empty (scans then find no signature).
    // The same path is the database file that never matches itself.
    void LoadVirusDatabase(std::u16string_view path);
    // The folder that scans never enter; empty: none.
    void SetQuarantinePath(std::u16string_view path);

    // Resets the counters and the list and starts a ScanWorker thread. A job that is still
    // running is not disturbed: the request is refused (false).
    bool StartScanJob(const ScanParameters& parameters);
    void StopScanJob();
    // Waits until the worker of the last job has ended.
    void WaitForScanJob();
    ScanCounters ReadScanCounters() const;
    // nullopt at the end of the list (index negative or not below the count).
    std::optional<InfectedEntry> ReadInfectedEntry(int32_t index) const;
    // The entry's whole device path, which its fixed fields may cut; nullopt past the list.
    std::optional<std::u16string> ReadInfectedFullPath(int32_t index) const;

    SignatureMatch MatchSignatures(std::u16string_view folder, std::u16string_view fileName);
    int32_t CountStringMatches(std::u16string_view fullPath, const uint8_t* pattern,
                               int32_t patternLength, bool ignoreCase, int16_t textType);

    // The walk's current folder: an element appended, or ".." to go up. False (and the path
    // unchanged) when the element would not fit the 259-character field.
    bool setCurrentPath(std::u16string_view element);
    std::u16string CurrentPath() const;

    CSignatureMatcher& Matcher() { return m_matcher; }
    const CVirusDatabase& Database() const { return m_matcher.Database(); }

    // The archive step's switch and limits: read from the registry when the engine is made.
    void SetArchiveLimits(const ArchiveLimits& limits) { m_archiveLimits = limits; }
    const ArchiveLimits& ArchiveSettings() const { return m_archiveLimits; }
    // What the archive step gave up and found since the last job started (or since the engine
    // was made): counts per reason and each archive's path.
    ArchiveReport ReadArchiveReport() const;

private:
    // The archive step of MatchSignatures: the index of the record found in a member (which
    // goes into `member`), or -1.
    int32_t MatchArchiveMembers(std::u16string_view fullPath, std::u16string& member);
    void ResetArchiveReport();
    void ScanWorker();
    // Enters the element and walks it; false when it could not be entered (too long a path).
    bool ProcessScanning(std::u16string_view element);
    void ScanInFile(std::u16string_view fileName);
    void AddInfectedEntry(std::u16string_view fileName, int32_t matches,
                          std::u16string_view virusName, int32_t virusId);
    void CountFile(std::u16string_view fileName, bool infected);
    bool IsQuarantine() const;
    bool Running() const { return m_nScanRunning.load(std::memory_order_relaxed) != 0; }

    CSignatureMatcher m_matcher;
    std::u16string m_szQuarantinePath;

    // Only the worker touches these while a job runs.
    std::array<char16_t, kPathChars> m_szCurrentPath{};
    size_t m_nCurrentPathLength = 0;
    ScanParameters m_params;
    std::thread m_worker;

    // ScanRunning: clear only after a stop request, so the matchers also serve outside a job.
    std::atomic<int32_t> m_nScanRunning{1};

    mutable std::mutex m_mtxCounters;  // CountersLock
    ScanCounters m_counters;

    ArchiveLimits m_archiveLimits = ArchiveLimits::FromRegistry();
    mutable std::mutex m_mtxArchive;  // the report; files are tested on several threads
    ArchiveReport m_archiveReport;

    mutable std::mutex m_mtxList;                  // ListLock
    std::vector<InfectedEntry> m_vInfected;        // kInfectedListSize slots
    std::vector<std::u16string> m_vInfectedPaths;  // each listed entry's whole path
    int32_t m_nListCount = 0;
    int32_t m_nHitsPassed = 0;  // hits left out of the list before it starts (firstListed)
};

}  // namespace qv::engine
