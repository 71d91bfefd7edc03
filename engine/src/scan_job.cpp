#include "engine/scan_job.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "installation/install_folder.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qv::engine {

namespace {

// Cuts text to a fixed field without splitting a surrogate pair; the rest of the field is zero.
template <size_t N>
void CutToField(std::array<char16_t, N>& field, std::u16string_view text) {
    size_t n = std::min(text.size(), N - 1);
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text::CopyToField(field.data(), N, text.substr(0, n));
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string full(folder);
    if (full.empty() || full.back() != u'\\') full.push_back(u'\\');
    full.append(name);
    return full;
}

// The walk's current folder after an element: appended, or ".." to go up (never above "\\").
void StepPath(std::u16string& path, std::u16string_view element) {
    if (path.empty()) {
        path = element;
    } else if (element != u"..") {
        if (path.back() != u'\\') path.push_back(u'\\');
        path.append(element);
    } else if (path != u"\\") {
        while (!path.empty() && path.back() == u'\\') path.pop_back();
        const size_t cut = path.rfind(u'\\');
        path.resize(cut == std::u16string::npos ? 0 : cut);
        if (path.empty()) path = u"\\";
    }
}

bool SamePath(std::u16string_view a, std::u16string_view b) {
    return a == b || device::NormalizePath(a) == device::NormalizePath(b);
}

// Letter case folded as the search's text type says. UTF-16 code units sit at even file
// offsets, so the same bytes fold alike wherever the blocks fall.
// ASCII letters are folded without a call per byte, so the compiler can fold many at once.
void FoldCase(uint8_t* bytes, size_t length, int64_t fileOffset, int16_t textType) {
    if (textType == 1) {
        for (size_t i = 0; i < length; ++i) {
            const uint8_t b = bytes[i];
            bytes[i] = static_cast<uint8_t>(b + (static_cast<uint8_t>(b - 'A') < 26 ? 32 : 0));
        }
        return;
    }
    for (size_t i = static_cast<size_t>(fileOffset & 1); i + 1 < length; i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit < 0x80) {
            bytes[i] =
                static_cast<uint8_t>(unit + (static_cast<uint8_t>(unit - 'A') < 26 ? 32 : 0));
            continue;
        }
        const char16_t lower = text::LowerUtf16(unit);
        bytes[i] = static_cast<uint8_t>(lower & 0xFF);
        bytes[i + 1] = static_cast<uint8_t>(lower >> 8);
    }
}

// A pattern to count, and how to test a byte against it. An 8-bit search ignoring case compares
// each byte with bit 5 set where the pattern holds a letter (so 'A' and 'a' both give 'a'), and
// no block is folded; a UTF-16 one compares blocks folded before.
class CNeedle {
public:
    CNeedle(const uint8_t* pattern, size_t length, bool asciiCase) : m_nLength(length) {
        for (size_t k = 0; k < length; ++k) {
            const uint8_t b = pattern[k];
            const bool letter = asciiCase && static_cast<uint8_t>((b | 0x20) - 'a') < 26;
            m_aSet[k] = letter ? 0x20 : 0;
            m_aWant[k] = letter ? static_cast<uint8_t>(b | 0x20) : b;
        }
    }
    size_t Length() const { return m_nLength; }
    bool At(const uint8_t* p) const {
        for (size_t k = 0; k < m_nLength; ++k)
            if ((p[k] | m_aSet[k]) != m_aWant[k]) return false;
        return true;
    }

    // Counts occurrences that start in [from, length - Length()] without overlap; returns where
    // the next search may start: the end of the last one found, or `from`.
    size_t Count(const uint8_t* bytes, size_t length, size_t from, int32_t& count) const {
        const size_t l = m_nLength;
        if (length < l) return from;
        const size_t starts = length - l + 1;  // positions an occurrence can start at
        size_t next = from;                    // occurrences may not overlap
        auto found = [&](size_t p) {
            if (p < next || !At(bytes + p)) return;
            if (count < INT32_MAX) ++count;
            next = p + l;
        };
        size_t p = from;
#if defined(__SSE2__)
        // The pattern's first and last bytes tested for 16 starts at once; only starts where
        // both fit are compared whole.
        const size_t last = l - 1;
        const __m128i set0 = _mm_set1_epi8(static_cast<char>(m_aSet[0]));
        const __m128i want0 = _mm_set1_epi8(static_cast<char>(m_aWant[0]));
        const __m128i setN = _mm_set1_epi8(static_cast<char>(m_aSet[last]));
        const __m128i wantN = _mm_set1_epi8(static_cast<char>(m_aWant[last]));
        for (; p + 16 <= starts; p += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + last));
            auto hits = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, set0), want0),
                                                _mm_cmpeq_epi8(_mm_or_si128(b, setN), wantN))));
            while (hits != 0) {
                found(p + static_cast<size_t>(__builtin_ctz(hits)));
                hits &= hits - 1;
            }
        }
#endif
        for (; p < starts; ++p) found(p);
        return next;
    }

private:
    size_t m_nLength;
    std::array<uint8_t, kMaxPatternLength> m_aSet{};
    std::array<uint8_t, kMaxPatternLength> m_aWant{};
};

// One listing of a folder by a pattern, as the walk took it. With a pool the walk ahead lists each
// folder once and the job's own walk reads the same listing, so the two cannot differ.
struct Listing {
    std::u16string pattern;  // the folder and the mask listed
    std::u16string folder;   // the walk's current folder, which its files are opened in
    bool listed = false;
    int error = 0;  // when not listed: the error of the failed listing
    std::vector<files::FindData> entries;
};
using ListingPtr = std::shared_ptr<const Listing>;

ListingPtr ListFolder(std::u16string pattern, const std::u16string& folder) {
    auto listing = std::make_shared<Listing>();
    listing->pattern = std::move(pattern);
    listing->folder = folder;
    if (Result<std::vector<files::FindData>> entries = files::Finder::All(listing->pattern)) {
        listing->listed = true;
        listing->entries = std::move(*entries);
    } else {
        listing->error = entries.status().code();
    }
    return listing;
}

}  // namespace

// The walk of a scan job over a folder tree, in the job's order, with its own current path. The
// job walks to take the files' results and, with a pool, a walk just ahead of it lists the folders
// and hands the same files out: one walk for both keeps the two in the same order.
template <class Visitor>
class CWalk {
public:
    CWalk(const CScanEngine& engine, std::u16string& path, Visitor& visitor)
        : m_engine(engine), m_path(path), m_visitor(visitor) {}

    void Run() {
        // An empty root is the device's root: walked as "" its first folder would lose its
        // backslash.
        const std::u16string& root = m_engine.m_params.root;
        Folder(root.empty() ? std::u16string_view(u"\\") : root);
    }

private:
    void Folder(std::u16string_view element) {
        StepPath(m_path, element);
        if (m_engine.IsQuarantine(m_path)) return;
        m_visitor.EnterFolder();
        if (!m_visitor.Running()) return;
        const std::u16string folder = JoinPath(m_path, u"");
        const std::u16string& mask = m_engine.m_params.mask;
        // A mask is a name pattern: one holding a separator would search another folder than
        // the one its files are opened in, so it names no file here.
        const bool maskIsName = mask.find_first_of(u"\\/") == std::u16string::npos;
        bool reported = false;
        // With a mask that fits every name, the file loop's listing also gives the sub-folders:
        // the folder is listed once.
        const bool everyName = mask == u"*.*";
        ListingPtr listing;
        std::vector<std::u16string_view> folders;
        // A folder without a file that fits the mask still has its sub-folders walked.
        if (maskIsName) {
            listing = m_visitor.List(folder + mask, m_path);
            if (listing->listed) {
                for (const files::FindData& entry : listing->entries) {
                    if (!(entry.attributes & files::kAttrDirectory))
                        m_visitor.File(listing, entry);
                    else if (everyName)
                        folders.push_back(entry.name);
                    if (!m_visitor.Running()) return;
                }
            } else {
                reported = Unlistable(listing->error);
            }
        }
        if (!m_engine.m_params.subFolders) return;
        if (everyName) {
            for (std::u16string_view name : folders) SubFolder(name);
            return;
        }
        const ListingPtr all = m_visitor.List(folder + u"*.*", m_path);
        if (!all->listed) {
            if (!reported) Unlistable(all->error);
            return;
        }
        for (const files::FindData& entry : all->entries)
            if (entry.attributes & files::kAttrDirectory) SubFolder(entry.name);
    }

    void SubFolder(std::u16string_view name) {
        // A name holding the separator cannot be walked into and back out of.
        if (name == u"." || name == u".." || name.find(u'\\') != std::u16string_view::npos) return;
        Folder(name);
        StepPath(m_path, u"..");
    }

    // A folder that could not be listed, as opposed to one with nothing that fits the mask.
    bool Unlistable(int error) {
        if (error == ENOENT || error == 0) return false;
        m_visitor.Unlistable(m_path, error);
        return true;
    }

    const CScanEngine& m_engine;
    std::u16string& m_path;
    Visitor& m_visitor;
};

// The pool of a job: a walk just ahead of the job's own lists each folder once and hands its
// files out, in order and a few at a time, to threads that test them; the job's walk reads the
// same listings and takes each file's result when it reaches that file. It tests a file itself
// when no thread has taken it yet, so the walk never waits for a thread the scheduler has not run.
// A result the job never reaches (after a stop) is dropped, so nothing is committed that one
// thread would not have.
class CScanEngine::CLookahead {
public:
    // `threads` test files at once; the job's own thread commits their results.
    CLookahead(CScanEngine& engine, size_t threads)
        : m_engine(engine), m_nWindow(kFilesAheadPerThread * threads) {
        for (size_t i = 0; i < threads; ++i) m_vWorkers.emplace_back([this] { ThrdMatcher(); });
        m_thrdWalk = std::thread([this] { ThrdLookahead(); });
    }
    ~CLookahead() {
        {
            std::lock_guard lock(m_mtx);
            Cancel();
        }
        m_thrdWalk.join();
        for (std::thread& worker : m_vWorkers) worker.join();
    }
    CLookahead(const CLookahead&) = delete;
    CLookahead& operator=(const CLookahead&) = delete;

    // The listing the walk ahead took of `pattern`; nullptr when it listed something else next
    // or ended first: the job then lists itself and tests every file from there on itself.
    ListingPtr NextListing(const std::u16string& pattern) {
        std::unique_lock lock(m_mtx);
        WaitForWalk(lock, [&] { return m_bCancelled || !m_qListings.empty() || m_bWalkEnded; });
        if (m_bCancelled || m_qListings.empty() || m_qListings.front()->pattern != pattern) {
            Cancel();
            return nullptr;
        }
        ListingPtr listing = std::move(m_qListings.front());
        m_qListings.pop_front();
        return listing;
    }

    // The result for the job's next file, `entry` of a listing NextListing gave; nullopt when the
    // walk ahead did not hand out this very entry next: the job then tests it itself.
    std::optional<FileVerdict> Take(const files::FindData& entry) {
        std::unique_lock lock(m_mtx);
        WaitForWalk(lock, [&] { return m_bCancelled || !m_qTasks.empty() || m_bWalkEnded; });
        if (m_bCancelled || m_qTasks.empty() || m_qTasks.front().entry != &entry) {
            Cancel();
            return std::nullopt;
        }
        Task& task = m_qTasks.front();
        if (m_nNextPending == 0) {
            // No thread has it: tested here, as one thread would.
            ++m_nNextPending;
            lock.unlock();
            FileVerdict verdict = m_engine.TestFile(task.listing->folder, entry.name);
            lock.lock();
            Done(task, std::move(verdict));
        }
        if (!task.done) {
            // Woken once a few results wait in a row, not for every one.
            m_bTakeWaiting = true;
            m_cvDone.wait(lock, [&] { return task.done && CommitReady(); });
            m_bTakeWaiting = false;
        }
        FileVerdict verdict = std::move(task.verdict);
        m_qTasks.pop_front();
        --m_nNextPending;
        --m_nDone;
        // The walk ahead, once the window was full, is woken when half of it is free: it then
        // lists on without a wake-up for every file taken.
        if (m_bPushWaiting && m_qTasks.size() <= m_nWindow / 2) m_cvRoom.notify_one();
        return verdict;
    }

private:
    // Enough files ahead that a thread rarely waits for the walk, few enough that a stop leaves
    // little work to throw away.
    static constexpr size_t kFilesAheadPerThread = 64;
    // Files handed out under one lock, and results the job takes after one wake-up.
    static constexpr size_t kHandOverBatch = 32;
    static constexpr size_t kCommitBatch = 32;

    struct Task {
        ListingPtr listing;  // holds the entry
        const files::FindData* entry = nullptr;
        bool done = false;
        FileVerdict verdict;
    };

    struct Visitor {
        CLookahead& pool;
        std::vector<Task> batch;
        bool Running() const {
            return pool.m_engine.Running() && !pool.m_bCancelled.load(std::memory_order_relaxed);
        }
        void EnterFolder() {}
        ListingPtr List(std::u16string pattern, const std::u16string& folder) {
            ListingPtr listing = ListFolder(std::move(pattern), folder);
            pool.HandOver(batch, &listing);
            return listing;
        }
        void File(const ListingPtr& listing, const files::FindData& entry) {
            batch.push_back(Task{listing, &entry, false, {}});
            if (batch.size() >= kHandOverBatch) pool.HandOver(batch, nullptr);
        }
        void Unlistable(const std::u16string&, int) {}
    };

    // The job's waits for the walk ahead: it is woken only while it waits.
    template <class Ready>
    void WaitForWalk(std::unique_lock<std::mutex>& lock, Ready ready) {
        m_bWalkWaiting = true;
        m_cvDone.wait(lock, ready);
        m_bWalkWaiting = false;
    }

    // Whether the job, waiting for its next result, should take the results done: a few wait
    // in a row, or no thread has another file to test.
    bool CommitReady() const {
        return m_nDone >= kCommitBatch || m_nNextPending == m_qTasks.size() || m_bCancelled;
    }

    void Done(Task& task, FileVerdict verdict) {
        task.verdict = std::move(verdict);
        task.done = true;
        ++m_nDone;
        if (m_bTakeWaiting && m_qTasks.front().done && CommitReady()) m_cvDone.notify_one();
    }

    void Cancel() {
        m_bCancelled.store(true, std::memory_order_relaxed);
        m_cvWork.notify_all();
        m_cvRoom.notify_all();
        m_cvDone.notify_all();
    }

    // The walk ahead's files so far, then the listing it just took, under one lock.
    void HandOver(std::vector<Task>& batch, ListingPtr* listing) {
        std::unique_lock lock(m_mtx);
        if (!batch.empty()) {
            m_bPushWaiting = true;
            m_cvRoom.wait(lock, [&] { return m_bCancelled || m_qTasks.size() < m_nWindow; });
            m_bPushWaiting = false;
        }
        if (m_bCancelled) return;
        for (Task& task : batch) m_qTasks.push_back(std::move(task));
        if (!batch.empty() && m_nIdleWorkers > 0) m_cvWork.notify_all();
        batch.clear();
        if (listing != nullptr) m_qListings.push_back(*listing);
        if (m_bWalkWaiting) m_cvDone.notify_one();
    }

    void ThrdLookahead() {
        Visitor visitor{*this, {}};
        visitor.batch.reserve(kHandOverBatch);
        CWalk<Visitor>(m_engine, m_szPath, visitor).Run();
        HandOver(visitor.batch, nullptr);
        std::lock_guard lock(m_mtx);
        m_bWalkEnded = true;
        m_cvDone.notify_all();
    }

    void ThrdMatcher() {
        std::unique_lock lock(m_mtx);
        for (;;) {
            ++m_nIdleWorkers;
            m_cvWork.wait(lock, [&] { return m_bCancelled || m_nNextPending < m_qTasks.size(); });
            --m_nIdleWorkers;
            if (m_bCancelled) return;
            // Tasks stay where they are until the job has taken them, after they are done.
            Task& task = m_qTasks[m_nNextPending++];
            lock.unlock();
            FileVerdict verdict = m_engine.TestFile(task.listing->folder, task.entry->name);
            lock.lock();
            Done(task, std::move(verdict));
        }
    }

    CScanEngine& m_engine;
    const size_t m_nWindow;
    std::u16string m_szPath;             // the walk ahead's own current folder
    std::mutex m_mtx;                    // guards the queues and the flags and counts below
    std::condition_variable m_cvWork;    // a task to test
    std::condition_variable m_cvRoom;    // room for a task
    std::condition_variable m_cvDone;    // for the job: results done, or the walk ahead went on
    std::deque<ListingPtr> m_qListings;  // in walk order, from the job's next listing on
    std::deque<Task> m_qTasks;           // in walk order, from the job's next file on
    size_t m_nNextPending = 0;           // the first task no thread has taken
    size_t m_nDone = 0;                  // tasks in the queue that are done
    size_t m_nIdleWorkers = 0;
    bool m_bTakeWaiting = false;
    bool m_bWalkWaiting = false;
    bool m_bPushWaiting = false;
    bool m_bWalkEnded = false;
    // Also read without the lock by the walk ahead, which only needs to notice it eventually.
    std::atomic<bool> m_bCancelled{false};
    std::thread m_thrdWalk;
    std::vector<std::thread> m_vWorkers;
};

CScanEngine::CScanEngine()
    : m_matcher(kServiceBlockSize, kServiceTableRecords), m_vInfected(kInfectedListSize) {
    m_matcher.SetStopFlag(&m_nScanRunning);
    // No one has to ask for a cache: a compile long enough to be felt is kept for the next start.
    m_matcher.SetCacheWriting(CVirusDatabase::CacheWriting::AfterSlowCompile);
}

CScanEngine::~CScanEngine() {
    StopScanJob();
    WaitForScanJob();
}

Status CScanEngine::LoadVirusDatabase(std::u16string_view path) {
    Status loaded = m_matcher.LoadDatabase(path);
    m_matcher.SetDatabasePath(path);
    return loaded;
}

void CScanEngine::SetQuarantinePath(std::u16string_view path) {
    m_szQuarantinePath = path.substr(0, std::min(path.size(), kPathChars - 1));
}

std::optional<VerdictKey> CScanEngine::VerdictKeyOfJob() const {
    const std::optional<VerdictKey> loaded = m_matcher.Database().ContentKey();
    if (!loaded) return std::nullopt;
    const ArchiveLimits& l = m_archiveLimits;
    const std::string settings = text::FormatA("%d %llu %llu %u %u %u", l.scanArchives ? 1 : 0,
                                               static_cast<unsigned long long>(l.maxMemberBytes),
                                               static_cast<unsigned long long>(l.maxTotalBytes),
                                               l.maxMembers, l.maxDepth, l.maxRatio);
    return MixKey(*loaded, settings);
}

size_t CScanEngine::ScanThreads() {
    const size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::optional<uint32_t> wanted = registry::GetDword(
        registry::Hive::CurrentUser, installation::kProductKey, installation::kScanThreadsValue);
    if (!wanted || *wanted == 0) return cores;
    return std::min<size_t>(*wanted, cores);
}

bool CScanEngine::StartScanJob(const ScanParameters& parameters) {
    {
        std::lock_guard lock(m_mtxCounters);
        if (m_counters.ScanInProgress) return false;
        // Set before the worker exists, so a client polling at once never sees the old job's end.
        m_counters = ScanCounters{};
        m_counters.ScanInProgress = 1;
        m_nUnreadable = 0;
    }
    WaitForScanJob();
    m_szCurrentPath.clear();
    m_nScanRunning.store(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(m_mtxList);
        std::fill(m_vInfected.begin(), m_vInfected.end(), InfectedEntry{});
        m_vInfectedPaths.clear();
        m_nListCount = 0;
        m_nHitsPassed = 0;
        m_vUnreadable.clear();
    }
    ResetArchiveReport();
    m_params = parameters;
    if (m_params.patternLength < 1) m_cleanVerdicts.SetKey(VerdictKeyOfJob());
    m_params.root.resize(std::min(m_params.root.size(), kScanRootChars - 1));
    m_params.mask.resize(std::min(m_params.mask.size(), kScanMaskChars - 1));
    m_matcher.ClearBuffer();
    m_worker = std::thread(&CScanEngine::ScanWorker, this);
    return true;
}

void CScanEngine::StopScanJob() {
    m_nScanRunning.store(0, std::memory_order_relaxed);
}

void CScanEngine::WaitForScanJob() {
    if (m_worker.joinable()) m_worker.join();
}

void CScanEngine::ScanWorker() {
    // The job's own walk: it counts, and takes each file's result in its order.
    struct Visitor {
        CScanEngine& engine;
        bool Running() const { return engine.Running(); }
        void EnterFolder() { engine.CountFolder(); }
        ListingPtr List(std::u16string pattern, const std::u16string& folder) {
            if (engine.m_pLookahead != nullptr)
                if (ListingPtr listing = engine.m_pLookahead->NextListing(pattern)) return listing;
            return ListFolder(std::move(pattern), folder);
        }
        void File(const ListingPtr& listing, const files::FindData& entry) {
            std::optional<FileVerdict> verdict;
            if (engine.m_pLookahead != nullptr) verdict = engine.m_pLookahead->Take(entry);
            if (!verdict) verdict = engine.TestFile(listing->folder, entry.name);
            engine.CommitFile(entry.name, *verdict);
        }
        void Unlistable(const std::u16string& folder, int error) {
            engine.AddUnreadable(UnreadableKind::Folder, folder, error);
        }
    };
    {
        const size_t threads = ScanThreads();
        std::optional<CLookahead> pool;
        if (threads > 1) pool.emplace(*this, threads);
        m_pLookahead = pool ? &*pool : nullptr;
        Visitor visitor{*this};
        CWalk<Visitor>(*this, m_szCurrentPath, visitor).Run();
        m_pLookahead = nullptr;
    }
    std::lock_guard lock(m_mtxCounters);
    m_counters.ScanInProgress = 0;
}

ScanCounters CScanEngine::ReadScanCounters() const {
    std::lock_guard lock(m_mtxCounters);
    return m_counters;
}

std::optional<InfectedEntry> CScanEngine::ReadInfectedEntry(int32_t index) const {
    std::lock_guard lock(m_mtxList);
    if (index < 0 || index >= m_nListCount) return std::nullopt;
    return m_vInfected[static_cast<size_t>(index)];
}

std::optional<std::u16string> CScanEngine::ReadInfectedFullPath(int32_t index) const {
    std::lock_guard lock(m_mtxList);
    if (index < 0 || index >= m_nListCount) return std::nullopt;
    return m_vInfectedPaths[static_cast<size_t>(index)];
}

int32_t CScanEngine::TotalUnreadable() const {
    std::lock_guard lock(m_mtxCounters);
    return m_nUnreadable;
}

std::optional<UnreadableEntry> CScanEngine::ReadUnreadEntry(int32_t index) const {
    std::lock_guard lock(m_mtxList);
    if (index < 0 || static_cast<size_t>(index) >= m_vUnreadable.size()) return std::nullopt;
    return m_vUnreadable[static_cast<size_t>(index)];
}

bool CScanEngine::setCurrentPath(std::u16string_view element) {
    StepPath(m_szCurrentPath, element);
    return true;
}

std::u16string CScanEngine::CurrentPath() const {
    return m_szCurrentPath;
}

bool CScanEngine::IsQuarantine(std::u16string_view path) const {
    return !m_szQuarantinePath.empty() && SamePath(path, m_szQuarantinePath);
}

void CScanEngine::CountFolder() {
    std::lock_guard lock(m_mtxCounters);
    ++m_counters.TotalFoldersScanned;
    CutToField(m_counters.FileBeingScanned, u" ");
}

FileVerdict CScanEngine::TestFile(std::u16string_view folder, std::u16string_view fileName) {
    FileVerdict verdict;
    if (m_params.patternLength >= 1) {
        verdict.matches = CountStringMatches(JoinPath(folder, fileName), m_params.pattern.data(),
                                             m_params.patternLength, m_params.ignoreCase != 0,
                                             m_params.textType, &verdict.readError);
        verdict.infected = verdict.matches >= 1;
        verdict.virusId = -1;
    } else {
        const std::u16string fullPath = JoinPath(folder, fileName);
        // The version of the very file that is read, taken before the read: a change during it
        // leaves other times, so it is read again.
        CFileOnce file(fullPath);
        const std::optional<files::FileIdentity> identity = file.Identity();
        if (identity && m_cleanVerdicts.HoldsClean(fullPath, *identity)) return verdict;
        const int64_t readAt = files::RealTimeNs();
        SignatureMatch match = MatchFile(file, fileName, &verdict.archive);
        if (verdict.archive) verdict.fullPath = fullPath;
        verdict.infected = match.found;
        verdict.virusName = std::move(match.Name);
        verdict.virusId = match.Id;
        verdict.readError = match.ReadError;
        // Only a file read whole, with nothing given up inside it and no stop cutting it short.
        if (!verdict.infected && verdict.readError == 0 && !verdict.archive && Running() &&
            identity && !files::ChangedLately(*identity, readAt))
            m_cleanVerdicts.RecordClean(fullPath, *identity);
    }
    return verdict;
}

void CScanEngine::CommitFile(std::u16string_view fileName, const FileVerdict& verdict) {
    // A link to a folder is listed as a file but holds no bytes of its own: its folder is no
    // file left unread.
    if (verdict.readError != 0 && verdict.readError != EISDIR)
        AddUnreadable(UnreadableKind::File, JoinPath(CurrentPath(), fileName), verdict.readError);
    if (verdict.archive) ReportArchive(verdict.fullPath, *verdict.archive);
    if (verdict.infected)
        AddInfectedEntry(fileName, verdict.matches, verdict.virusName, verdict.virusId);
    std::lock_guard lock(m_mtxCounters);
    if (verdict.infected) ++m_counters.TotalFilesInfected;
    ++m_counters.TotalFilesScanned;
    CutToField(m_counters.FileBeingScanned, fileName);
}

void CScanEngine::AddUnreadable(UnreadableKind kind, std::u16string path, int error) {
    int32_t index = 0;
    {
        std::lock_guard lock(m_mtxCounters);
        index = m_nUnreadable;
        if (m_nUnreadable < INT32_MAX) ++m_nUnreadable;
    }
    std::lock_guard lock(m_mtxList);
    if (m_vUnreadable.size() >= kUnreadableListSize) return;
    m_vUnreadable.push_back(UnreadableEntry{index, kind, std::move(path), error});
}

void CScanEngine::AddInfectedEntry(std::u16string_view fileName, int32_t matches,
                                   std::u16string_view virusName, int32_t virusId) {
    std::lock_guard lock(m_mtxList);
    if (m_nHitsPassed < m_params.firstListed) {
        ++m_nHitsPassed;
        return;
    }
    if (m_nListCount >= static_cast<int32_t>(kInfectedListSize)) return;
    m_vInfectedPaths.push_back(JoinPath(CurrentPath(), fileName));
    InfectedEntry& e = m_vInfected[static_cast<size_t>(m_nListCount)];
    e.Index = m_nListCount;
    CutToField(e.Path, CurrentPath());
    CutToField(e.FileName, fileName);
    e.Matches = matches;
    CutToField(e.VirusName, virusName);
    e.VirusId = virusId;
    ++m_nListCount;
}

SignatureMatch CScanEngine::MatchSignatures(std::u16string_view folder,
                                            std::u16string_view fileName) {
    const std::u16string fullPath = JoinPath(folder, fileName);
    CFileOnce file(fullPath);
    return MatchFile(file, fileName, nullptr);
}

SignatureMatch CScanEngine::MatchFile(CFileOnce& file, std::u16string_view fileName,
                                      std::optional<ArchiveResult>* deferred) {
    int readError = 0;
    // Opened once for both steps; the archive step only for a head that may be one.
    CSignatureMatcher::Head head;
    head.want = kArchiveSniffBytes;
    int32_t index = m_matcher.Match(file, Selection::ForClass(ClassifyFileName(fileName)),
                                    &readError, m_archiveLimits.scanArchives ? &head : nullptr);
    std::u16string member;
    if (index < 0 && readError == 0 && MayBeArchive(head))
        index = MatchArchiveMembers(file, member, readError, deferred);
    if (index < 0) return {false, 0, {}, {}, readError};
    const VirusRecord& record = m_matcher.Database().Record(static_cast<size_t>(index));
    return {true, record.Id, record.WideName(), std::move(member), 0};
}

int32_t CScanEngine::CountStringMatches(std::u16string_view fullPath, const uint8_t* pattern,
                                        int32_t patternLength, bool ignoreCase, int16_t textType,
                                        int* readError) {
    if (readError != nullptr) *readError = 0;
    if (pattern == nullptr || patternLength < 1 ||
        patternLength > static_cast<int32_t>(kMaxPatternLength))
        return 0;
    const auto l = static_cast<size_t>(patternLength);
    auto file = files::File::Open(fullPath, files::OpenMode::Read);
    if (!file) {
        if (readError != nullptr) *readError = file.status().code();
        return 0;
    }
    const Result<int64_t> sized = SizeToRead(*file);
    if (!sized) {
        if (readError != nullptr) *readError = sized.status().code();
        return 0;
    }
    const int64_t size = *sized;
    if (size <= 0 || size < patternLength) return 0;

    // 8-bit text ignores case in the comparison itself; UTF-16 text is folded first.
    const bool foldBlocks = ignoreCase && textType != 1;
    std::array<uint8_t, kMaxPatternLength> folded{};
    std::copy_n(pattern, l, folded.begin());
    if (foldBlocks) FoldCase(folded.data(), l, 0, textType);
    const CNeedle needle(folded.data(), l, ignoreCase && textType == 1);

    CSignatureMatcher::Lease lease = m_matcher.LeaseBuffer();
    uint8_t* buffer = lease.Buffer();
    const size_t n = m_matcher.BlockSize();
    CBlockPacer pacer(m_matcher.Hooks(), &m_nScanRunning, true);
    int32_t count = 0;
    int64_t total = 0;
    size_t kept = 0;  // unexamined bytes carried at the buffer's start
    // Bounded by the size taken at the start: a growing file cannot keep the search going.
    while (total < size) {
        if (!pacer.NextBlock()) break;
        const auto want = static_cast<size_t>(std::min<int64_t>(n, size - total));
        const Result<size_t> got = file->Read(buffer + kept, want);
        if (!got && readError != nullptr) *readError = got.status().code();
        if (!got || *got == 0) break;  // failed, or the file shrank
        const auto r = static_cast<int64_t>(*got);
        if (foldBlocks) FoldCase(buffer + kept, static_cast<size_t>(r), total, textType);
        total += r;
        const size_t available = kept + static_cast<size_t>(r);
        const size_t next = needle.Count(buffer, available, 0, count);
        // Only the bytes that could start an occurrence ending in the next block stay.
        const size_t from = std::max(next, available > l - 1 ? available - (l - 1) : size_t{0});
        kept = available - from;
        std::memmove(buffer, buffer + from, kept);
    }
    return count;
}

}  // namespace qv::engine
