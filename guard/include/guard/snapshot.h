// The guard's snapshot of every file of the device: five tables of 6000 slots that grow up to the
// guard's capacity, the walk that fills and compares them, the deletion pass, and the queries of
// the scans and dialogs.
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
// The default of the guard's capacity (guard/settings.h), which may raise it.
constexpr int32_t kSnapshotFullCount = kDefaultGuardCapacity;
extern const char16_t kSnapshotFullText[];
// How many changed records a sort puts in place one by one; beyond it, it sorts everything.
constexpr size_t kIndexRepairLimit = 16;

// Path points into the snapshot's path store, where it stays unchanged for the snapshot's life
// (until ResetSnapshot): a copied record names its file without a buffer of its own. A path is
// at most kPathField - 1 characters, so that whatever a user or a file sees of it keeps that
// field.
// Deleted sits before Path, where it fills what alignment would leave empty: 32 bytes a record.
struct FileRecord {
    int32_t Sequence = 0;
    uint16_t IgnoreChanges = 0;
    uint16_t PathLength = 0;
    uint64_t FileTime = 0;  // local
    uint32_t FileSize = 0;
    uint16_t Deleted = 0;
    const char16_t* Path = nullptr;

    std::u16string_view PathView() const { return {Path ? Path : u"", PathLength}; }
};

static_assert(sizeof(FileRecord) == 32);

struct PathIndexEntry {
    const char16_t* Path;
    uint16_t PathLength;
    int32_t RecordNumber;

    std::u16string_view PathView() const { return {Path ? Path : u"", PathLength}; }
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

// Paths kept once each, in blocks that never move.
class CPathStore {
public:
    std::u16string_view Add(std::u16string_view path);
    void Clear();

private:
    static constexpr size_t kBlockUnits = 32768;
    std::vector<std::unique_ptr<char16_t[]>> m_blocks;
    size_t m_nUsed = kBlockUnits;  // in the last block
};

class CFileSnapshot {
public:
    CFileSnapshot();
    ~CFileSnapshot();
    CFileSnapshot(const CFileSnapshot&) = delete;
    CFileSnapshot& operator=(const CFileSnapshot&) = delete;

    void SetReports(SnapshotReports reports);

    void ResetSnapshot();
    // The record count at which the snapshot is full (kSnapshotFullCount unless raised); set
    // before the first pass. The tables grow to it as files are recorded.
    void SetCapacity(int32_t fullCount);
    int32_t Capacity() const { return m_nFullCount; }
    // The slots the tables hold now.
    size_t TableSlots() const;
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
    const FileRecord& Record(int32_t n) const { return m_records[n]; }
    int32_t RecordCount() const { return m_nRecordCount.load(); }
    int32_t DeletedCount() const { return m_nDeletedCount.load(); }
    std::u16string CurrentWalkFolder() const;
    const PathIndexEntry& PathIndex(int32_t i) const { return m_pathIndex[i]; }
    const TimeIndexEntry& TimeIndex(int32_t i) const { return m_timeIndex[i]; }
    const NumberIndexEntry& SizeIndex(int32_t i) const { return m_sizeIndex[i]; }
    const NumberIndexEntry& SequenceIndex(int32_t i) const { return m_sequenceIndex[i]; }

private:
    bool MoveCurrentFolder(std::u16string_view name);
    void WalkCurrentFolder(bool firstPass, bool subfolders);
    void CheckDeleted(const std::vector<watch::FolderChange>* only);
    bool UnderExcludedFolder(std::u16string_view folder) const;
    bool FullPath(std::u16string_view name, char16_t* out) const;
    void AddRecord(const files::FindData& entry, const char16_t* path);
    bool GrowTables();
    void CompareEntry(const files::FindData& entry);
    int32_t FindPath(std::u16string_view path) const;
    void UpdateIndexes(int32_t record, bool sequenceToo);
    void NoteChangedRecord(int32_t record);
    void ReportCreated(const files::FindData& entry);
    bool LogOn() const;
    bool NotifyOn() const;
    int32_t LastLiveEntry(bool bySize) const;
    FetchedFile Fetch(int32_t record);

    // Resized only by the main thread under the lock.
    std::vector<FileRecord> m_records;
    std::vector<PathIndexEntry> m_pathIndex;
    std::vector<TimeIndexEntry> m_timeIndex;
    std::vector<NumberIndexEntry> m_sizeIndex;
    std::vector<NumberIndexEntry> m_sequenceIndex;
    CPathStore m_paths;
    int32_t m_nFullCount = kSnapshotFullCount;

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
    int32_t m_nSortedCount = 0;  // entries in order at the last sort; later records follow them
    bool m_bFull = false;
    bool m_bIoLogRecorded = false;
    SnapshotReports m_reports;
};

}  // namespace qv::guard
