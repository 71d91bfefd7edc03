/*
 * Keeps an in-memory snapshot of every file on the device and reports how it changes. A first walk
 * records each file: its path text in a block store, its size, local time and a sequence number.
 * Each record also gets one entry in each of four indexes, sorted by path ignoring case, by time,
 * by sequence and by size. Later walks, over the whole tree or only over changed folders, look
 * each file up by path and report new, resized or retimed files to the notifier and log, while
 * CheckDeleted marks and reports files that are gone. After each add or change SortSnapshot
 * restores index order, which FindPath's binary search relies on; m_snapshotLock guards the tables
 * against readers and markers on other threads.
 */
#include "guard/snapshot.h"

#include <algorithm>
#include <cstring>

#include "guard/guardtime.h"
#include "installation/regviewer.h"
#include "platform/scan_cards.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qv::guard {

namespace {
// The control file's name without its first unit, compared with bare entry names in the root
// folder.
constexpr std::u16string_view kViewerControlName =
    std::u16string_view(regviewer::kControlFile).substr(1);
}  // namespace

// Passed to the fatal-stop report when the snapshot reaches its full count or cannot grow.
const char16_t kSnapshotFullText[] = u"Heap overloaded !\nSentryWatch can not run !";

namespace {

// The longest path a field holds, one unit being kept for the terminating zero.
constexpr size_t kMaxPath = kPathField - 1;
// A walk yields after every 50 compared files and every 10 existence checks, so long walks keep
// handing back the processor.
constexpr int kFilesPerYield = 50;
constexpr int kChecksPerYield = 10;

// The length is bounded by the field size, so the view never reaches past the field even without a
// terminator.
std::u16string_view View(const char16_t* field) {
    return {field, text::FieldLength(field, kPathField)};
}

bool EndsWithBackslash(std::u16string_view s) {
    return !s.empty() && s.back() == u'\\';
}

// The field's bytes as stored, each 32-bit number little-endian, Year first.
bool TimeKeyLess(const TimeIndexEntry& a, const TimeIndexEntry& b) {
    const int32_t ka[] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second};
    const int32_t kb[] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second};
    for (size_t f = 0; f < 6; ++f) {
        const auto x = static_cast<uint32_t>(ka[f]);
        const auto y = static_cast<uint32_t>(kb[f]);
        // This is not numeric order, because the low byte is compared first. Year 2047 (bytes FF
        // 07) sorts after 2048 (bytes 00 08). Negative fields compare by their two's-complement
        // bytes.
        for (int shift = 0; shift < 32; shift += 8) {
            const uint32_t bx = (x >> shift) & 0xFF;
            const uint32_t by = (y >> shift) & 0xFF;
            if (bx != by) return bx < by;
        }
    }
    return false;
}

// Takes a local time, as records store it, and splits it into the six calendar fields the time
// index sorts by.
void FillTimeEntry(TimeIndexEntry& e, uint64_t localFileTime) {
    const time::SystemTime st = time::ToSystemTime(localFileTime);
    e.Year = st.year;
    e.Month = st.month;
    e.Day = st.day;
    e.Hour = st.hour;
    e.Minute = st.minute;
    e.Second = st.second;
}

bool PathLess(const PathIndexEntry& a, const PathIndexEntry& b) {
    return text::CompareNoCase(a.PathView(), b.PathView()) < 0;
}

bool NumberLess(const NumberIndexEntry& a, const NumberIndexEntry& b) {
    return a.Key < b.Key;
}

// Sorts an index whose first `sorted` entries were in order but for those of the changed records,
// followed by the entries of records added since: the changed ones are taken out, and each is put
// back where it belongs. While only new files came (the common case), the sorted entries are not
// even looked at: over a million records that keeps a new file's sort to one search and one move
// per index. Equal keys may end in another order than a whole sort leaves them in; the order of
// equal keys is no particular one either way.
template <class Entry, class Less>
void RepairIndex(Entry* index, int32_t sorted, int32_t count, const int32_t* changed,
                 size_t changedCount, Less less) {
    // Holds at most kIndexRepairLimit entries. NoteChangedRecord notes every added and changed
    // record and forces a whole sort once more come, so on this path the taken entries fit.
    Entry taken[kIndexRepairLimit];
    size_t nTaken = 0;
    int32_t kept = sorted;
    const int32_t* const changedEnd = changed + changedCount;
    // The sorted part is compacted only when one of its records changed. Otherwise kept stays at
    // sorted and only new entries are inserted.
    if (std::any_of(changed, changedEnd, [&](int32_t r) { return r < sorted; })) {
        kept = 0;
        for (int32_t i = 0; i < sorted; ++i) {
            // Entries are matched by record number; the remaining ones slide down over the gaps
            // and keep their order.
            if (nTaken < std::size(taken) &&
                std::find(changed, changedEnd, index[i].RecordNumber) != changedEnd) {
                taken[nTaken++] = index[i];
                continue;
            }
            if (kept != i) index[kept] = index[i];
            ++kept;
        }
    }
    for (int32_t i = sorted; i < count && nTaken < std::size(taken); ++i)
        taken[nTaken++] = index[i];
    for (size_t k = 0; k < nTaken; ++k) {
        // upper_bound places the entry after any equal keys. Example: inserting 5 into 1, 5, 9
        // lands at position 2.
        Entry* at = std::upper_bound(index, index + kept, taken[k], less);
        // Shifts the tail one place right. There is room because kept stays below count, which
        // lies within the table.
        std::move_backward(at, index + kept, index + kept + 1);
        *at = taken[k];
        ++kept;
    }
}

// A host name holding a backslash names no device path: it could never be found again.
bool Addressable(std::u16string_view name) {
    return name.find(u'\\') == std::u16string_view::npos;
}

// Deleted is set by other threads under the lock while the main thread reads it without one.
uint16_t LoadDeleted(const FileRecord& r) {
    // Relaxed, so the load orders nothing else; it pairs with the atomic store in
    // MarkRecordDeleted.
    return std::atomic_ref<const uint16_t>(r.Deleted).load(std::memory_order_relaxed);
}

// Whether `path` lies beneath `folder` (not the folder itself).
bool Contains(std::u16string_view folder, std::u16string_view path) {
    // The root contains every longer path. Any other folder needs a backslash at the boundary: \A
    // contains \A\B but not \AB.
    if (folder == u"\\") return path.size() > 1;
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == u'\\';
}

// The order in which the walk reaches folders: depth first, each folder before what lies beneath
// it, siblings in the byte order of their host names (as the directory search lists them).
bool WalkOrderLess(std::u16string_view a, std::u16string_view b) {
    // Both paths begin with a backslash, so their components start at index 1.
    size_t i = 1, j = 1;
    for (;;) {
        if (j >= b.size()) return false;
        if (i >= a.size()) return true;
        const size_t ei = std::min(a.find(u'\\', i), a.size());
        const size_t ej = std::min(b.find(u'\\', j), b.size());
        // Components compare as UTF-8 bytes, which follows code point order rather than UTF-16
        // unit order.
        const std::string ca = text::Utf16ToUtf8(a.substr(i, ei - i));
        const std::string cb = text::Utf16ToUtf8(b.substr(j, ej - j));
        if (ca != cb) return ca < cb;
        i = ei + 1;
        j = ej + 1;
    }
}

// Whether a record's path lies in one of the changed folders: directly in a folder, anywhere
// beneath a subtree.
bool InChangedFolders(std::u16string_view path, const std::vector<watch::FolderChange>& changes) {
    const size_t slash = path.rfind(u'\\');
    const std::u16string_view parent = slash == 0 ? u"\\" : path.substr(0, slash);
    for (const watch::FolderChange& c : changes)
        if (c.subtree ? Contains(c.folder, path) : parent == c.folder) return true;
    return false;
}

// Whether a device folder is a one-shot scan's card or lies on one.
bool OnScanCard(const std::vector<std::u16string>& scanCards, std::u16string_view folder) {
    if (scanCards.empty() || folder.size() < 2) return false;
    // The card name is the first component: \Card\x gives Card.
    const size_t end = std::min(folder.find(u'\\', 1), folder.size());
    return cards::IsScanCard(scanCards, folder.substr(1, end - 1));
}

}  // namespace

std::u16string_view CPathStore::Add(std::u16string_view path) {
    // A path that does not fit in the rest of the current block starts a new block; the unused
    // tail stays empty.
    if (path.size() > kBlockUnits - m_nUsed) {
        m_blocks.push_back(std::make_unique_for_overwrite<char16_t[]>(kBlockUnits));
        m_nUsed = 0;
    }
    // Blocks never move once allocated, so each returned view, which carries no terminator, stays
    // valid until Clear.
    char16_t* at = m_blocks.back().get() + m_nUsed;
    std::copy(path.begin(), path.end(), at);
    m_nUsed += path.size();
    return {at, path.size()};
}

void CPathStore::Clear() {
    m_blocks.clear();
    // Setting the fill to a whole block makes the next Add start a fresh block.
    m_nUsed = kBlockUnits;
}

// Every table starts with kSnapshotSlots entries; GrowTables enlarges them.
CFileSnapshot::CFileSnapshot()
    : m_records(kSnapshotSlots),
      m_pathIndex(kSnapshotSlots),
      m_timeIndex(kSnapshotSlots),
      m_sizeIndex(kSnapshotSlots),
      m_sequenceIndex(kSnapshotSlots) {}

CFileSnapshot::~CFileSnapshot() = default;

void CFileSnapshot::SetReports(SnapshotReports reports) {
    m_reports = std::move(reports);
}

void CFileSnapshot::ResetSnapshot() {
    std::lock_guard lock(m_snapshotLock);
    const auto zero = [](auto& table) {
        using Entry = typename std::remove_reference_t<decltype(table)>::value_type;
        // assign followed by shrink_to_fit gives back what GrowTables added and returns each table
        // to its starting size.
        table.assign(kSnapshotSlots, Entry{});
        table.shrink_to_fit();
    };
    zero(m_records);
    zero(m_pathIndex);
    zero(m_timeIndex);
    zero(m_sizeIndex);
    zero(m_sequenceIndex);
    // Clearing the store invalidates every path pointer, so all tables are zeroed along with it.
    // The I/O log path and the full count survive a reset.
    m_paths.Clear();
    m_nRecordCount = 0;
    m_nDeletedCount = 0;
    m_nSequenceCounter = 0;
    // -1 makes the next background fetch start from the newest time.
    m_nFetchCursor = -1;
    m_szCurrentWalkFolder[0] = u'\0';
    m_szExcludedFolder[0] = u'\0';
    m_szLastFetchedPath[0] = u'\0';
    m_bNewFile = false;
    m_nChangedRecords = 0;
    m_bIndexesSorted = true;
    m_nSortedCount = 0;
    m_bFull = false;
    m_bIoLogRecorded = false;
    m_bStop = false;
}

void CFileSnapshot::SetCapacity(int32_t fullCount) {
    std::lock_guard lock(m_snapshotLock);
    // At least 1, so a zero or negative count still leaves room for one record.
    m_nFullCount = std::max(fullCount, 1);
}

size_t CFileSnapshot::TableSlots() const {
    std::lock_guard lock(m_snapshotLock);
    return m_records.size();
}

// Lock held. A quarter more each time: the copies stay few, and at a million files what lies
// unused stays far below the doubling's half.
bool CFileSnapshot::GrowTables() {
    const size_t have = m_records.size();
    // The full count's records and the I/O log's beside them.
    const size_t most = static_cast<size_t>(m_nFullCount) + 1;
    if (have >= most) return false;
    // Example: 1000 slots grow to 1250. 3 slots grow to 4, since a quarter of 3 is 0. Growth never
    // passes the full count plus one.
    const size_t slots = std::min(most, std::max(have + 1, have + have / 4));
    try {
        m_records.resize(slots);
        m_pathIndex.resize(slots);
        m_timeIndex.resize(slots);
        m_sizeIndex.resize(slots);
        m_sequenceIndex.resize(slots);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CFileSnapshot::SetExcludedFolder(std::u16string_view path) {
    std::lock_guard lock(m_snapshotLock);
    text::CopyToField(m_szExcludedFolder, kPathField, path);
}

void CFileSnapshot::SetIoLogPath(std::u16string_view path) {
    std::lock_guard lock(m_snapshotLock);
    text::CopyToField(m_szIoLogPath, kPathField, path);
}

std::u16string CFileSnapshot::IoLogPath() const {
    std::lock_guard lock(m_snapshotLock);
    return std::u16string(View(m_szIoLogPath));
}

std::u16string CFileSnapshot::CurrentWalkFolder() const {
    return std::u16string(View(m_szCurrentWalkFolder));
}

bool CFileSnapshot::NotifyOn() const {
    // Each I/O report needs both its sink and the settings; if either is missing, that report is
    // off.
    return m_reports.notifier && m_reports.settings &&
           m_reports.settings->On(GuardSetting::NotifyOnIOOperations);
}

bool CFileSnapshot::LogOn() const {
    return m_reports.log && m_reports.settings &&
           m_reports.settings->On(GuardSetting::LogIOOperations);
}

// False (and nothing changed) when the result would not fit the 260-unit field.
bool CFileSnapshot::MoveCurrentFolder(std::u16string_view name) {
    const std::u16string_view current = View(m_szCurrentWalkFolder);
    if (current.empty()) {
        if (name.size() > kMaxPath) return false;
        text::CopyToField(m_szCurrentWalkFolder, kPathField, name);
    } else if (name == u"\\") {
        text::CopyToField(m_szCurrentWalkFolder, kPathField, u"\\");
    } else if (name != u"..") {
        const size_t sep = EndsWithBackslash(current) ? 0 : 1;
        if (current.size() + sep + name.size() > kMaxPath) return false;
        size_t n = current.size();
        if (sep) m_szCurrentWalkFolder[n++] = u'\\';
        std::copy(name.begin(), name.end(), m_szCurrentWalkFolder + n);
        m_szCurrentWalkFolder[n + name.size()] = u'\0';
    } else if (current != u"\\") {
        std::u16string_view rest = current;
        size_t slash = rest.rfind(u'\\');
        while (slash != std::u16string_view::npos && slash + 1 == rest.size()) {
            rest = rest.substr(0, slash);
            slash = rest.rfind(u'\\');
        }
        const size_t cut = slash == std::u16string_view::npos ? rest.size() : slash;
        // A cut at 0 means the parent is the root: \A climbs to \.
        if (cut == 0) {
            text::CopyToField(m_szCurrentWalkFolder, kPathField, u"\\");
        } else {
            m_szCurrentWalkFolder[cut] = u'\0';
        }
    }
    return true;
}

// out must hold kPathField units; on false nothing is written.
bool CFileSnapshot::FullPath(std::u16string_view name, char16_t* out) const {
    const std::u16string_view folder = View(m_szCurrentWalkFolder);
    const size_t sep = EndsWithBackslash(folder) ? 0 : 1;
    if (folder.size() + sep + name.size() > kMaxPath) return false;
    size_t n = folder.size();
    std::copy(folder.begin(), folder.end(), out);
    if (sep) out[n++] = u'\\';
    std::copy(name.begin(), name.end(), out + n);
    out[n + name.size()] = u'\0';
    return true;
}

void CFileSnapshot::WalkFolder(std::u16string_view name, bool firstPass) {
    if (m_bStop) return;
    time::PacingYield();
    // The caller has checked with FullPath that the name fits, so this move succeeds; the caller
    // climbs back with .. afterwards.
    MoveCurrentFolder(name);
    WalkCurrentFolder(firstPass, true);
}

void CFileSnapshot::WalkCurrentFolder(bool firstPass, bool subfolders) {
    const std::u16string_view current = View(m_szCurrentWalkFolder);
    // Only the excluded folder itself is matched here, so its subfolders are never reached through
    // it.
    if (text::EqualsNoCase(current, View(m_szExcludedFolder))) return;

    std::u16string pattern(current);
    pattern += EndsWithBackslash(current) ? u"*.*" : u"\\*.*";

    files::FindData entry;
    // The folder is listed twice: files first, then folders, so a folder's own files are handled
    // before its subfolders are entered.
    if (auto finder = files::Finder::First(pattern, entry)) {
        bool first = true;
        int filesSinceYield = 0;
        do {
            if (m_bStop) return;
            // Skips folders, and skips names that could never be opened again by path.
            if ((entry.attributes & files::kAttrDirectory) || !Addressable(entry.name)) continue;
            // The registry viewer's control file comes and goes with the viewer: the suite's
            // own, never a change of the user's files.
            if (current == u"\\" && entry.name == kViewerControlName) continue;
            // The first pass only records and reports nothing; later passes compare each file with
            // its record.
            if (firstPass) {
                // A path that does not fit the record's field cannot be recorded.
                if (FullPath(entry.name, m_szWork)) AddRecord(entry, m_szWork);
                continue;
            }
            // The first file is compared without a yield; after it, there is one yield per 50
            // files.
            if (!first && ++filesSinceYield == kFilesPerYield) {
                time::PacingYield();
                filesSinceYield = 0;
            }
            first = false;
            CompareEntry(entry);
        } while (finder->Next(entry));
    }

    if (!subfolders) return;
    // A one-shot scan's cards are that scan's, not the device's: neither recorded nor counted.
    const std::vector<std::u16string> scanCards =
        current == u"\\" ? cards::ScanCardNames() : std::vector<std::u16string>();
    if (auto finder = files::Finder::First(pattern, entry)) {
        do {
            if (m_bStop) return;
            if (!(entry.attributes & files::kAttrDirectory) || entry.name == u"." ||
                entry.name == u"..")
                continue;
            // A folder too deep for a path field is not entered.
            if (!Addressable(entry.name) || !FullPath(entry.name, m_szWork)) continue;
            if (cards::IsScanCard(scanCards, entry.name)) continue;
            WalkFolder(entry.name, firstPass);
            // Returns to this folder before the next sibling is listed.
            MoveCurrentFolder(u"..");
        } while (finder->Next(entry));
    }
}

bool CFileSnapshot::UnderExcludedFolder(std::u16string_view folder) const {
    const std::u16string_view excluded = View(m_szExcludedFolder);
    if (excluded.empty()) return false;
    // Compares every prefix that ends at a backslash or at the end, ignoring case. With \Temp
    // excluded, \Temp\x is under it and \Temporary is not.
    for (size_t i = 1; i <= folder.size(); ++i)
        if ((i == folder.size() || folder[i] == u'\\') &&
            text::EqualsNoCase(folder.substr(0, i), excluded))
            return true;
    return false;
}

std::vector<watch::FolderChange> CFileSnapshot::OrderChangedFolders(
    std::vector<watch::FolderChange> changes) const {
    const std::vector<std::u16string> scanCards = cards::ScanCardNames();
    // Drops empty or relative folders, folders too long for a field, and folders the full walk
    // would also skip.
    std::erase_if(changes, [&](const watch::FolderChange& c) {
        return c.folder.empty() || c.folder[0] != u'\\' || c.folder.size() > kMaxPath ||
               UnderExcludedFolder(c.folder) || OnScanCard(scanCards, c.folder);
    });
    // Sorted in the order a full walk visits folders, so the changed folders are met as a full
    // walk would meet them.
    std::sort(changes.begin(), changes.end(),
              [](const watch::FolderChange& a, const watch::FolderChange& b) {
                  return WalkOrderLess(a.folder, b.folder);
              });
    std::vector<watch::FolderChange> out;
    size_t subtree = SIZE_MAX;  // the last kept subtree: all it covers follows it at once
    for (watch::FolderChange& c : changes) {
        // A repeated folder is kept once, and becomes a subtree if any copy asked for one.
        if (!out.empty() && out.back().folder == c.folder) {
            if (c.subtree && !out.back().subtree) {
                out.back().subtree = true;
                subtree = out.size() - 1;
            }
            continue;
        }
        // Folders beneath the last kept subtree follow it directly in walk order and are already
        // covered: a subtree at \A drops \A\B.
        if (subtree != SIZE_MAX && Contains(out[subtree].folder, c.folder)) continue;
        out.push_back(std::move(c));
        if (out.back().subtree) subtree = out.size() - 1;
    }
    return out;
}

void CFileSnapshot::WalkChangedFolders(const std::vector<watch::FolderChange>& ordered) {
    for (const watch::FolderChange& c : ordered) {
        if (m_bStop) return;
        time::PacingYield();
        // Each change sets the folder outright; a subtree change also walks everything below it.
        text::CopyToField(m_szCurrentWalkFolder, kPathField, c.folder);
        WalkCurrentFolder(false, c.subtree);
    }
    // Left at the root afterwards, where the full walk also starts.
    text::CopyToField(m_szCurrentWalkFolder, kPathField, u"\\");
}

void CFileSnapshot::AddRecord(const files::FindData& entry, const char16_t* path) {
    std::unique_lock lock(m_snapshotLock);
    // Once the snapshot is full, nothing more is recorded until a reset.
    if (m_bFull) return;
    const int32_t n = m_nRecordCount;
    // Memory that cannot be had is a full snapshot too, said as the full one is.
    if (static_cast<size_t>(n) >= m_records.size() && !GrowTables()) {
        m_bFull = true;
        m_bStop = true;
        // The lock is released first, so the report's callback does not run under it.
        lock.unlock();
        if (m_reports.fatalStop) m_reports.fatalStop(kSnapshotFullText);
        return;
    }
    ++m_nSequenceCounter;
    FileRecord& r = m_records[n];
    r.Sequence = m_nSequenceCounter;
    r.IgnoreChanges = 0;
    r.FileTime = time::UtcToLocal(entry.fileTime);
    r.FileSize = static_cast<uint32_t>(entry.size);
    // The path text goes into the block store, and both the record and the path index point into
    // it.
    const std::u16string_view stored = m_paths.Add(View(path));
    r.Path = stored.data();
    r.PathLength = static_cast<uint16_t>(stored.size());
    r.Deleted = 0;
    // The new entries sit unsorted after the sorted part until SortSnapshot places them.
    m_pathIndex[n] = {r.Path, r.PathLength, n};
    FillTimeEntry(m_timeIndex[n], r.FileTime);
    m_timeIndex[n].RecordNumber = n;
    m_sequenceIndex[n] = {static_cast<uint32_t>(r.Sequence), n};
    m_sizeIndex[n] = {r.FileSize, n};
    m_nRecordCount = n + 1;
    // Noted so that the next SortSnapshot can insert the entries instead of sorting everything.
    NoteChangedRecord(n);
    if (!m_bIoLogRecorded && m_szIoLogPath[0] != u'\0' &&
        text::EqualsNoCase(r.PathView(), View(m_szIoLogPath)))
        m_bIoLogRecorded = true;
    // The I/O log does not count toward the limit. With a full count of 1000, recording stops at
    // 1000 files, or at 1001 records once the log is among them.
    if (m_nRecordCount - (m_bIoLogRecorded ? 1 : 0) >= m_nFullCount) {
        m_bFull = true;
        m_bStop = true;
        lock.unlock();
        if (m_reports.fatalStop) m_reports.fatalStop(kSnapshotFullText);
    }
}

int32_t CFileSnapshot::FindPath(std::u16string_view path) const {
    // Requires the path index to be sorted over all m_nRecordCount entries.
    int32_t lo = 0;
    int32_t hi = m_nRecordCount - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = text::CompareNoCase(path, m_pathIndex[mid].PathView());
        if (c < 0) {
            hi = mid - 1;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            // Names that differ only in letter case are different files on this host: among the
            // entries equal to the path, only the exact one is this file.
            int32_t first = mid;
            // The binary search lands anywhere within the run of case-equal paths, so it steps
            // back to the run's start before looking for the exact spelling.
            while (first > 0 && text::EqualsNoCase(path, m_pathIndex[first - 1].PathView()))
                --first;
            for (int32_t i = first;
                 i < m_nRecordCount && text::EqualsNoCase(path, m_pathIndex[i].PathView()); ++i)
                if (m_pathIndex[i].PathView() == path) return m_pathIndex[i].RecordNumber;
            return -1;
        }
    }
    return -1;
}

// Caller holds the lock. The path never changes, so the path index is left alone; the other three
// indexes are searched linearly for record k.
void CFileSnapshot::UpdateIndexes(int32_t k, bool sequenceToo) {
    NoteChangedRecord(k);
    const FileRecord& r = m_records[k];
    const int32_t count = m_nRecordCount;
    for (int32_t i = 0; i < count; ++i)
        if (m_timeIndex[i].RecordNumber == k) FillTimeEntry(m_timeIndex[i], r.FileTime);
    for (int32_t i = 0; i < count; ++i)
        if (m_sequenceIndex[i].RecordNumber == k && sequenceToo)
            m_sequenceIndex[i].Key = static_cast<uint32_t>(r.Sequence);
    for (int32_t i = 0; i < count; ++i)
        if (m_sizeIndex[i].RecordNumber == k) m_sizeIndex[i].Key = r.FileSize;
}

void CFileSnapshot::ReportCreated(const files::FindData& entry) {
    const std::u16string_view folder = View(m_szCurrentWalkFolder);
    // Folder and entry are passed separately; the notifier and log join them.
    if (NotifyOn()) m_reports.notifier->NotifyFileCreated(entry, folder);
    if (LogOn()) m_reports.log->LogFileCreated(entry, folder);
}

void CFileSnapshot::CompareEntry(const files::FindData& entry) {
    // A path too long for the field is not compared.
    if (!FullPath(entry.name, m_szWork)) return;
    const std::u16string_view path = View(m_szWork);
    const int32_t k = FindPath(path);
    const uint32_t size = static_cast<uint32_t>(entry.size);
    // Records hold local times, so the listing's UTC time is converted before comparing.
    const uint64_t localTime = time::UtcToLocal(entry.fileTime);

    if (k < 0) {
        AddRecord(entry, m_szWork);
        // A full snapshot did not take the file, so no sort or report follows.
        if (m_bFull) return;
        // Sorted at once, because the next FindPath in this walk must see the new path.
        SortSnapshot();
        m_bNewFile = true;
        ReportCreated(entry);
        return;
    }

    FileRecord& r = m_records[k];
    // A deleted record whose path reappears is revived in place with a new sequence number and
    // reported as created.
    if (LoadDeleted(r)) {
        {
            std::lock_guard lock(m_snapshotLock);
            r.Sequence = ++m_nSequenceCounter;
            r.FileTime = localTime;
            r.FileSize = size;
            r.Deleted = 0;
            --m_nDeletedCount;
            UpdateIndexes(k, true);
        }
        SortSnapshot();
        m_bNewFile = true;
        ReportCreated(entry);
        return;
    }

    // No change is reported for the I/O log, for paths marked by MarkDuplicatePaths, or when size
    // and time both match.
    if (text::EqualsNoCase(r.PathView(), View(m_szIoLogPath)) || r.IgnoreChanges != 0 ||
        (r.FileSize == size && r.FileTime == localTime))
        return;

    // A size change is reported even if the time also changed; only a time change alone gives a
    // time report. Reports run before the record is updated, so they still see the old values, and
    // they receive the listing's UTC time.
    if (r.FileSize != size) {
        if (NotifyOn()) m_reports.notifier->NotifySizeChanged(k, size, entry.fileTime);
        if (LogOn()) m_reports.log->LogSizeChanged(k, size, entry.fileTime);
    } else {
        if (NotifyOn()) m_reports.notifier->NotifyTimeChanged(k, entry.fileTime);
        if (LogOn()) m_reports.log->LogTimeChanged(k, entry.fileTime);
    }
    {
        std::lock_guard lock(m_snapshotLock);
        r.FileTime = localTime;
        r.FileSize = size;
        UpdateIndexes(k, true);
    }
    SortSnapshot();
}

void CFileSnapshot::NoteChangedRecord(int32_t record) {
    if (m_nChangedRecords < kIndexRepairLimit)
        m_changedRecords[m_nChangedRecords++] = record;
    else
        m_bIndexesSorted = false;  // too many: a whole sort is cheaper
}

// If the indexes are marked sorted, each one is repaired from the noted records; otherwise all n
// entries are sorted.
void CFileSnapshot::SortSnapshot() {
    std::lock_guard lock(m_snapshotLock);
    const int32_t n = m_nRecordCount;
    const bool repair = m_bIndexesSorted;
    const auto sort = [&](auto* index, auto less) {
        if (repair)
            RepairIndex(index, std::min(m_nSortedCount, n), n, m_changedRecords, m_nChangedRecords,
                        less);
        else
            std::sort(index, index + n, less);
    };
    sort(m_pathIndex.data(), PathLess);
    // Yields between the four sorts while still holding the lock.
    time::PacingYield();
    sort(m_timeIndex.data(), TimeKeyLess);
    time::PacingYield();
    sort(m_sequenceIndex.data(), NumberLess);
    time::PacingYield();
    sort(m_sizeIndex.data(), NumberLess);
    m_nChangedRecords = 0;
    m_bIndexesSorted = true;
    // Everything up to n is now in order, and the noted list is empty.
    m_nSortedCount = n;
}

// Needs the path index sorted. Paths equal but for letter case get a nonzero IgnoreChanges, so
// CompareEntry never reports them. Three such paths a, b, c get 1, then 3 (overwriting 2), then 4.
void CFileSnapshot::MarkDuplicatePaths() {
    std::lock_guard lock(m_snapshotLock);
    uint16_t run = 0;
    for (int32_t i = 1; i < m_nRecordCount; ++i) {
        if (text::EqualsNoCase(m_pathIndex[i - 1].PathView(), m_pathIndex[i].PathView())) {
            m_records[m_pathIndex[i - 1].RecordNumber].IgnoreChanges = run + 1;
            m_records[m_pathIndex[i].RecordNumber].IgnoreChanges = run + 2;
            run += 2;
        } else {
            run = 0;
        }
    }
}

void CFileSnapshot::CheckDeletedFiles() {
    CheckDeleted(nullptr);
}

void CFileSnapshot::CheckDeletedFiles(const std::vector<watch::FolderChange>& ordered) {
    CheckDeleted(&ordered);
}

void CFileSnapshot::CheckDeleted(const std::vector<watch::FolderChange>* only) {
    // Records already marked deleted are counted but not checked again; CompareEntry finds it if
    // they return.
    const int32_t n = m_nRecordCount;
    int32_t count = 0;
    int pacing = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (m_bStop) return;
        FileRecord& r = m_records[i];
        if (LoadDeleted(r)) {
            ++count;
            continue;
        }
        // With a change list, only records in the changed folders are checked.
        if (only && !InChangedFolders(r.PathView(), *only)) continue;
        // The path itself, never read as a pattern: names may hold '*' or '?' on this host.
        if (!files::Stat(r.PathView())) {
            {
                std::lock_guard lock(m_snapshotLock);
                // Marked under the lock, since readers on other threads look at Deleted.
                r.Deleted = 1;
            }
            ++count;
            // FileGone comes first, taking down any bubble tied to this file before the deletion
            // bubble is shown.
            if (m_reports.notifier) m_reports.notifier->FileGone(r.PathView());
            if (NotifyOn()) m_reports.notifier->NotifyFileDeleted(r.PathView());
            if (LogOn()) m_reports.log->LogFileDeleted(i);
        }
        if (++pacing == kChecksPerYield) {
            time::PacingYield();
            pacing = 0;
        }
    }
    // Stored only after a full pass, so a stop midway leaves the previous count.
    m_nDeletedCount = count;
}

int32_t CFileSnapshot::LiveFileCount() const {
    return m_nRecordCount - m_nDeletedCount;
}

int32_t CFileSnapshot::LastLiveEntry(bool bySize) const {
    // Caller holds the lock. Walks back from the index's last position, the latest or largest,
    // past deleted records, and returns -1 if every record is deleted or there are none.
    int32_t pos = m_nRecordCount - 1;
    if (pos < 0) return -1;
    auto recordAt = [&](int32_t p) {
        return bySize ? m_sizeIndex[p].RecordNumber : m_timeIndex[p].RecordNumber;
    };
    while (m_records[recordAt(pos)].Deleted) {
        if (pos == 0) return -1;
        --pos;
    }
    return recordAt(pos);
}

std::u16string CFileSnapshot::LatestFilePath() const {
    std::lock_guard lock(m_snapshotLock);
    const int32_t k = LastLiveEntry(false);
    return k < 0 ? std::u16string() : std::u16string(m_records[k].PathView());
}

std::u16string CFileSnapshot::LatestFileTimeText() const {
    std::lock_guard lock(m_snapshotLock);
    const int32_t k = LastLiveEntry(false);
    return k < 0 ? std::u16string() : GuardTimeText(m_records[k].FileTime);
}

std::u16string CFileSnapshot::LargestFilePath() const {
    std::lock_guard lock(m_snapshotLock);
    const int32_t k = LastLiveEntry(true);
    return k < 0 ? std::u16string() : std::u16string(m_records[k].PathView());
}

std::u16string CFileSnapshot::LargestFileSizeText() const {
    std::lock_guard lock(m_snapshotLock);
    const int32_t k = LastLiveEntry(true);
    if (k < 0) return {};
    // Computed in double precision: 1536 bytes shows as 1.50 Kb.
    return text::Format("%.2f Kb", m_records[k].FileSize * (1.0 / 1024));
}

FetchedFile CFileSnapshot::Fetch(int32_t record) {
    // Caller holds the lock. The record is copied out, and its path is kept for LastFetchedPath.
    FetchedFile out{m_records[record], record};
    text::CopyToField(m_szLastFetchedPath, kPathField, out.record.PathView());
    return out;
}

std::optional<FetchedFile> CFileSnapshot::FetchNextForBackgroundScan() {
    std::lock_guard lock(m_snapshotLock);
    const int32_t count = m_nRecordCount;
    if (count == 0) return std::nullopt;
    // The cursor walks the time index from the newest entry down and wraps around: with 3 records
    // it visits positions 2, 1, 0, 2 and so on. Deleted records are not skipped.
    if (m_nFetchCursor <= 0) m_nFetchCursor = count;
    --m_nFetchCursor;
    return Fetch(m_timeIndex[m_nFetchCursor].RecordNumber);
}

std::optional<FetchedFile> CFileSnapshot::FetchNewestFile() {
    std::lock_guard lock(m_snapshotLock);
    const int32_t count = m_nRecordCount;
    if (count == 0) return std::nullopt;
    // The highest sequence, which is the file most recently added or revived.
    return Fetch(m_sequenceIndex[count - 1].RecordNumber);
}

void CFileSnapshot::MarkRecordDeleted(int32_t recordNumber) {
    std::lock_guard lock(m_snapshotLock);
    if (recordNumber < 0 || recordNumber >= m_nRecordCount) return;
    // Out-of-range numbers are ignored. The deleted count is not changed here; the next
    // CheckDeleted recounts it.
    std::atomic_ref<uint16_t>(m_records[recordNumber].Deleted).store(1, std::memory_order_relaxed);
}

std::u16string CFileSnapshot::LastFetchedPath() const {
    std::lock_guard lock(m_snapshotLock);
    return std::u16string(View(m_szLastFetchedPath));
}

}  // namespace qv::guard
