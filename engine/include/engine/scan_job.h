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

#include "engine/matcher.h"

namespace qv::engine {

constexpr size_t kPathChars = 260;       // 259 characters and a terminator
constexpr size_t kScanRootChars = 64;    // 63 and a terminator
constexpr size_t kScanMaskChars = 32;    // 31 and a terminator
constexpr size_t kEntryTextChars = 128;  // 127 and a terminator
constexpr size_t kInfectedListSize = 1024;
constexpr size_t kMaxPatternLength = 256;

struct ScanParameters {
    std::u16string root;  // cut to 63 characters
    std::u16string mask;  // cut to 31 characters
    int32_t subFolders = 0;
    std::array<uint8_t, kMaxPatternLength> pattern{};
    int32_t patternLength = 0;  // 0: virus scan; 1 to 256: search scan
    int32_t ignoreCase = 0;
    int16_t textType = 0;  // 1: 8-bit text; anything else: UTF-16
};

struct InfectedEntry {
    int32_t Index = 0;
    std::array<char16_t, kEntryTextChars> Path{};  // the folder holding the file
    std::array<char16_t, kEntryTextChars> FileName{};
    int32_t Matches = 0;  // search scan: the pattern count
    std::array<char16_t, kVirusNameSize> VirusName{};
    int32_t VirusId = 0;  // -1 for a search scan
};

struct ScanCounters {
    int32_t TotalFilesScanned = 0;
    int32_t TotalFoldersScanned = 0;
    int32_t TotalFilesInfected = 0;
    int32_t ScanInProgress = 0;
    std::array<char16_t, kPathChars> FileBeingScanned{};
};

struct SignatureMatch {
    bool found = false;
    int32_t Id = 0;
    std::u16string Name;  // at most 63 characters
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

    SignatureMatch MatchSignatures(std::u16string_view folder, std::u16string_view fileName);
    int32_t CountStringMatches(std::u16string_view fullPath, const uint8_t* pattern,
                               int32_t patternLength, bool ignoreCase, int16_t textType);

    // The walk's current folder: an element appended, or ".." to go up. False (and the path
    // unchanged) when the element would not fit the 259-character field.
    bool setCurrentPath(std::u16string_view element);
    std::u16string CurrentPath() const;

    CSignatureMatcher& Matcher() { return m_matcher; }
    const CVirusDatabase& Database() const { return m_matcher.Database(); }

private:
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

    mutable std::mutex m_mtxList;            // ListLock
    std::vector<InfectedEntry> m_vInfected;  // kInfectedListSize slots
    int32_t m_nListCount = 0;
};

}  // namespace qv::engine
