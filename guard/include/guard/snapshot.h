// The guard's snapshot of every file of the device: five fixed tables of 6000 slots, the walk
// that fills and compares them, the deletion pass, and the queries of the scans and dialogs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/settings.h"
#include "platform/files.h"
#include "platform/watch.h"

namespace qv::guard {

constexpr size_t kPathField = 260;  // 259 characters and a terminator
constexpr int32_t kSnapshotSlots = 6000;
// The snapshot counts as full one slot early. The guard's own I/O log is not counted among the
// device's files: its record takes the slot that the early test leaves, so a device of 5998 files
// runs with the log the guard creates beside them, and no record ever lies past the tables.
constexpr int32_t kSnapshotFullCount = 5999;
extern const char16_t kSnapshotFullText[];
// How many changed records a sort puts in place one by one; beyond it, it sorts everything.
constexpr size_t kIndexRepairLimit = 16;

struct FileRecord {
    int32_t Sequence = 0;
    uint16_t IgnoreChanges = 0;
    uint64_t FileTime = 0;  // local
    uint32_t FileSize = 0;
    char16_t Path[kPathField] = {};
    uint16_t Deleted = 0;

    std::u16string_view PathView() const;
};

struct PathIndexEntry {
    char16_t Path[kPathField];
    int32_t RecordNumber;
};

struct TimeIndexEntry {
    int32_t Year, Month, Day, Hour, Minute, Second;
    int32_t RecordNumber;
};

// SizeIndex (FileSize) and SequenceIndex (Sequence), both ordered as unsigned 32-bit numbers.
struct NumberIndexEntry {
    uint32_t Key;
    int32_t RecordNumber;
};

struct FetchedFile {
    FileRecord record;
    int32_t recordNumber = 0;
};

// The notifications of file changes (the runtime's bubbles).
class IChangeNotifier {
public:
    virtual ~IChangeNotifier() = default;
    virtual void NotifyFileCreated(const files::FindData& entry, std::u16string_view folder) = 0;
    virtual void NotifyFileDeleted(std::u16string_view path) = 0;
    // newTime is the entry's time as the search gives it (UTC); the record still holds the old
    // size and time while these run.
    virtual void NotifySizeChanged(int32_t record, uint32_t newSize, uint64_t newTime) = 0;
    virtual void NotifyTimeChanged(int32_t record, uint64_t newTime) = 0;
    // A recorded file is gone (deleted, moved away, quarantined), whether or not I/O
    // notifications are on: what is shown about it is out of date.
    virtual void FileGone(std::u16string_view path) { (void)path; }
};

// The records of file changes (the I/O log). Each returns whether the record was written.
class IChangeLog {
public:
    virtual ~IChangeLog() = default;
    virtual bool LogFileCreated(const files::FindData& entry, std::u16string_view folder) = 0;
    virtual bool LogFileDeleted(int32_t record) = 0;
    virtual bool LogSizeChanged(int32_t record, uint32_t newSize, uint64_t newTime) = 0;
    virtual bool LogTimeChanged(int32_t record, uint64_t newTime) = 0;
};

// Where the snapshot's findings go. The fatal stop ends the process in the guard; should it
// return (tests), the walk stops and adds nothing more.
struct SnapshotReports {
    const CGuardSettings* settings = nullptr;
    IChangeNotifier* notifier = nullptr;
    IChangeLog* log = nullptr;
    std::function<void(std::u16string_view text)> fatalStop;
};

class CFileSnapshot {
public:
    CFileSnapshot();
    ~CFileSnapshot();
    CFileSnapshot(const CFileSnapshot&) = delete;
    CFileSnapshot& operator=(const CFileSnapshot&) = delete;

    void SetReports(SnapshotReports reports);

    void ResetSnapshot();
    void SetExcludedFolder(std::u16string_view path);
    void SetIoLogPath(std::u16string_view path);
    std::u16string IoLogPath() const;

    // "\" walks the whole device. Returns early once a stop has been requested.
    void WalkFolder(std::u16string_view name, bool firstPass);
    void SortSnapshot();
    void MarkDuplicatePaths();
    void CheckDeletedFiles();

    // A pass over the folders that changed instead of the whole device. Its findings, and their
    // order, are those of a whole pass on a device where only those folders changed: the folders
    // come in the order the whole walk reaches them, folders beneath a changed subtree, the
    // excluded folder and folders too deep for a path field drop out.
    std::vector<watch::FolderChange> OrderChangedFolders(
        std::vector<watch::FolderChange> changes) const;
    void WalkChangedFolders(const std::vector<watch::FolderChange>& ordered);
    // The deletion pass over the records in those folders alone; DeletedCount stays whole.
    void CheckDeletedFiles(const std::vector<watch::FolderChange>& ordered);

    int32_t LiveFileCount() const;
    std::u16string LatestFilePath() const;
    std::u16string LatestFileTimeText() const;
    std::u16string LargestFilePath() const;
    std::u16string LargestFileSizeText() const;

    // nullopt while the snapshot holds no record.
    std::optional<FetchedFile> FetchNextForBackgroundScan();
    std::optional<FetchedFile> FetchNewestFile();
    bool IsNewFilePending() const { return m_bNewFile.load(); }
    void ClearNewFilePending() { m_bNewFile.store(false); }
    void MarkRecordDeleted(int32_t recordNumber);
    std::u16string LastFetchedPath() const;

    // Cooperative end: walks and the deletion pass return at their next step.
    void RequestStop() { m_bStop.store(true); }
    bool StopRequested() const { return m_bStop.load(); }

    // Read by the main thread (the only writer) without the lock, and by the log's builders.
    const FileRecord& Record(int32_t n) const { return m_pRecords[n]; }
    int32_t RecordCount() const { return m_nRecordCount.load(); }
    int32_t DeletedCount() const { return m_nDeletedCount.load(); }
    std::u16string CurrentWalkFolder() const;
    const PathIndexEntry& PathIndex(int32_t i) const { return m_pPathIndex[i]; }
    const TimeIndexEntry& TimeIndex(int32_t i) const { return m_pTimeIndex[i]; }
    const NumberIndexEntry& SizeIndex(int32_t i) const { return m_pSizeIndex[i]; }
    const NumberIndexEntry& SequenceIndex(int32_t i) const { return m_pSequenceIndex[i]; }

private:
    bool MoveCurrentFolder(std::u16string_view name);
    void WalkCurrentFolder(bool firstPass, bool subfolders);
    void CheckDeleted(const std::vector<watch::FolderChange>* only);
    bool UnderExcludedFolder(std::u16string_view folder) const;
    bool FullPath(std::u16string_view name, char16_t* out) const;
    void AddRecord(const files::FindData& entry, const char16_t* path);
    void CompareEntry(const files::FindData& entry);
    int32_t FindPath(std::u16string_view path) const;
    void UpdateIndexes(int32_t record, bool sequenceToo);
    void NoteChangedRecord(int32_t record);
    void ReportCreated(const files::FindData& entry);
    bool LogOn() const;
    bool NotifyOn() const;
    int32_t LastLiveEntry(bool bySize) const;
    FetchedFile Fetch(int32_t record);

    std::unique_ptr<FileRecord[]> m_pRecords;
    std::unique_ptr<PathIndexEntry[]> m_pPathIndex;
    std::unique_ptr<TimeIndexEntry[]> m_pTimeIndex;
    std::unique_ptr<NumberIndexEntry[]> m_pSizeIndex;
    std::unique_ptr<NumberIndexEntry[]> m_pSequenceIndex;

    std::atomic<int32_t> m_nRecordCount{0};
    std::atomic<int32_t> m_nDeletedCount{0};
    int32_t m_nSequenceCounter = 0;
    int32_t m_nFetchCursor = -1;  // -1 until the first background fetch
    char16_t m_szCurrentWalkFolder[kPathField] = {};
    char16_t m_szExcludedFolder[kPathField] = {};
    char16_t m_szIoLogPath[kPathField] = {};
    char16_t m_szLastFetchedPath[kPathField] = {};
    char16_t m_szWork[kPathField] = {};  // full path of the entry being looked at
    mutable std::mutex m_snapshotLock;
    std::atomic<bool> m_bNewFile{false};
    std::atomic<bool> m_bStop{false};
    // Records whose index keys changed since the last sort. While the indexes were sorted and
    // few changed, a sort moves those entries alone instead of sorting 6000 entries again.
    int32_t m_changedRecords[kIndexRepairLimit] = {};
    size_t m_nChangedRecords = 0;
    bool m_bIndexesSorted = true;
    bool m_bFull = false;
    bool m_bIoLogRecorded = false;
    SnapshotReports m_reports;
};

}  // namespace qv::guard
