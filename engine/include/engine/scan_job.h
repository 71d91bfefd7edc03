// The scanner service's engine: its virus table and matcher, the string counter, and the scan
// job that walks a folder tree on a worker thread while another thread reads its counters, its
// list of infected files and its list of what could not be read.
//
// A job may test several files at once on a pool of threads: files are handed out in the walk's
// order and their results taken in that order, so that everything a client sees (counters, the
// file being scanned, both lists and their order, where a stop takes effect) is what one thread
// gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/archive.h"
#include "engine/clean_verdicts.h"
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
    int ReadError = 0;  // errno value when the file could not be opened or read
};

// A file that could not be opened or read, or a folder that could not be listed: never taken
// for clean without a word.
enum class UnreadableKind : int32_t { File = 0, Folder = 1 };
struct UnreadableEntry {
    int32_t Index = 0;  // position in walk order, from 0
    UnreadableKind Kind = UnreadableKind::File;
    std::u16string Path;  // the whole device path, however long
    int32_t Error = 0;    // the errno value that explains it

    bool operator==(const UnreadableEntry&) const = default;
};
constexpr size_t kUnreadableListSize = 1024;

// What testing one file gave.
struct FileVerdict {
    bool infected = false;
    int32_t matches = 0;  // search scan: the count
    std::u16string virusName;
    int32_t virusId = 0;
    int readError = 0;
    // The archive step's findings, put into the report when the file's result is committed, so
    // the report follows the walk's order and holds nothing of a file that was never committed.
    std::optional<ArchiveResult> archive;
    std::u16string fullPath;  // the archive's, for the report
};

class CScanEngine {
public:
    CScanEngine();
    ~CScanEngine();  // stops and joins a running job
    CScanEngine(const CScanEngine&) = delete;
    CScanEngine& operator=(const CScanEngine&) = delete;

    // Loads the table once; a file that cannot be opened or read whole leaves it empty (scans
    // then find no signature), and the status says why. The same path is the database file that
    // never matches itself.
    [[nodiscard]] Status LoadVirusDatabase(std::u16string_view path);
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
    // Files and folders of the job that could not be read, in walk order: every one counted,
    // the first kUnreadableListSize listed. nullopt past the list.
    int32_t TotalUnreadable() const;
    std::optional<UnreadableEntry> ReadUnreadEntry(int32_t index) const;

    // Both may run on several threads at once; a file is read at most up to its size at open.
    SignatureMatch MatchSignatures(std::u16string_view folder, std::u16string_view fileName);
    // `readError` (when given) receives the errno value of a failed open or read, else 0.
    int32_t CountStringMatches(std::u16string_view fullPath, const uint8_t* pattern,
                               int32_t patternLength, bool ignoreCase, int16_t textType,
                               int* readError = nullptr);

    // The walk's current folder: an element appended, or ".." to go up. The path may grow past
    // the 259-character field of the protocol; fields filled from it are cut to their size.
    bool setCurrentPath(std::u16string_view element);
    std::u16string CurrentPath() const;

    // How many files a virus or search scan tests at once: the 32-bit number ScanThreads under
    // the product key, at most the processor's cores; absent or 0: every core.
    static size_t ScanThreads();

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
    // goes into `member`), or -1; `readError` gets the errno of a failed read of the file.
    // `deferred`, when given, receives what the report would get, for the caller to add later.
    int32_t MatchArchiveMembers(CFileOnce& file, std::u16string& member, int& readError,
                                std::optional<ArchiveResult>* deferred);
    void ReportArchive(std::u16string_view fullPath, const ArchiveResult& result);
    SignatureMatch MatchFile(CFileOnce& file, std::u16string_view fileName,
                             std::optional<ArchiveResult>* deferred);
    void ResetArchiveReport();
    class CLookahead;
    template <class Visitor>
    friend class CWalk;

    void ScanWorker();
    FileVerdict TestFile(std::u16string_view folder, std::u16string_view fileName);
    void CommitFile(std::u16string_view fileName, const FileVerdict& verdict);
    void AddInfectedEntry(std::u16string_view fileName, int32_t matches,
                          std::u16string_view virusName, int32_t virusId);
    void AddUnreadable(UnreadableKind kind, std::u16string path, int error);
    void CountFolder();
    bool IsQuarantine(std::u16string_view path) const;
    bool Running() const { return m_nScanRunning.load(std::memory_order_relaxed) != 0; }
    // What decides a virus scan's verdicts: the loaded database and the archive settings;
    // nullopt when the loaded database is not known for sure.
    std::optional<VerdictKey> VerdictKeyOfJob() const;

    CSignatureMatcher m_matcher;
    std::u16string m_szQuarantinePath;

    // Only the worker touches these while a job runs.
    std::u16string m_szCurrentPath;
    ScanParameters m_params;
    std::thread m_worker;
    CLookahead* m_pLookahead = nullptr;  // the pool of the running job, when it has one

    // ScanRunning: clear only after a stop request, so the matchers also serve outside a job.
    std::atomic<int32_t> m_nScanRunning{1};

    mutable std::mutex m_mtxCounters;  // CountersLock
    ScanCounters m_counters;
    int32_t m_nUnreadable = 0;

    ArchiveLimits m_archiveLimits = ArchiveLimits::FromRegistry();
    // Clean files of the virus scans of this service's life, never of a string search.
    CCleanVerdicts m_cleanVerdicts;
    mutable std::mutex m_mtxArchive;  // the report; files are tested on several threads
    ArchiveReport m_archiveReport;

    mutable std::mutex m_mtxList;                  // ListLock
    std::vector<InfectedEntry> m_vInfected;        // kInfectedListSize slots
    std::vector<std::u16string> m_vInfectedPaths;  // each listed entry's whole path
    int32_t m_nListCount = 0;
    int32_t m_nHitsPassed = 0;  // hits left out of the list before it starts (firstListed)
    std::vector<UnreadableEntry> m_vUnreadable;  // at most kUnreadableListSize, under ListLock
};

}  // namespace qv::engine
