// Searching the three hives at once for a text in key names, value names or formatted data: one
// searcher thread per hive and a monitor thread that sums their counters. Stopping is cooperative
// everywhere: a searcher looks at its state before every key and every value, and a new search
// first stops the previous searchers and waits for them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "regviewer/format.h"

namespace qv::regviewer {

inline constexpr char16_t kResultKey[] = u"KEY";
inline constexpr char16_t kResultValue[] = u"VALUE";
inline constexpr char16_t kResultData[] = u"DATA";

// The result record's fields in wide characters, terminator included: longer texts are cut.
constexpr size_t kResultTypeChars = 10;
constexpr size_t kResultMatchChars = 128;
constexpr size_t kResultPathChars = 128;
// Limits of the search text and of the current key path, terminator included.
constexpr size_t kSearchTextChars = 256;
constexpr size_t kSearchPathChars = 1024;

struct SearchOptions {
    std::u16string text;
    bool keys = true;
    bool values = true;
    bool data = true;
    bool matchCase = false;
};

struct SearchResult {
    std::u16string type;  // "KEY", "VALUE" or "DATA"
    Image image = kImageString;
    std::u16string matched;  // the key name, the value name, or the data in its own case
    std::u16string keyPath;  // hive prefix and path (for DATA also the value's name)
};

// Where a result lies, for showing it in the main window: the root's row (kRoots), the keys from
// the hive down, and the value's name for a value or data result (empty: the default value).
// nullopt when the path names no hive. A path cut to the record's field leads as far as it goes.
struct ResultPlace {
    int root = 0;
    std::vector<std::u16string> keys;
    std::optional<std::u16string> value;
};
std::optional<ResultPlace> PlaceOfResult(const SearchResult& result);

// Cuts a text to fit a field of `chars` wide characters with its terminator, never inside a
// surrogate pair.
std::u16string CutToField(std::u16string_view s, size_t chars);

// The result list's columns: "Type", "Contains", "In Key Path".
enum ResultColumn : int { kColumnType = 0, kColumnMatched = 1, kColumnKeyPath = 2 };
// Orders results by one column's text (without regard to case, then exactly), ascending for
// direction 1 and descending for -1; equal rows keep their order.
void SortResults(std::vector<SearchResult>& results, int column, int direction);

struct SearchCounters {
    uint32_t keysSearched = 0, valuesSearched = 0, dataSearched = 0;
    uint32_t keysFound = 0, valuesFound = 0, dataFound = 0;
    SearchCounters& operator+=(const SearchCounters& o);
};

enum SearcherState : int32_t { kStateStopped = 1, kStateRunning = 2, kStateFinished = 3 };

class CSearcher {
public:
    using AddResult = std::function<void(SearchResult)>;
    CSearcher(registry::Hive hive, const SearchOptions& options, AddResult add);
    ~CSearcher();
    CSearcher(const CSearcher&) = delete;
    CSearcher& operator=(const CSearcher&) = delete;

    void Start();
    // Asks a running thread to stop at the next key or value.
    void Stop() {
        int32_t running = kStateRunning;
        m_nState.compare_exchange_strong(running, kStateStopped);
    }
    void Join();
    int32_t State() const { return m_nState.load(); }
    SearchCounters Counters() const;

private:
    void ThrdSearcher();
    void SearchKey(const registry::Key& parent, const std::u16string& name);
    bool Contains(std::u16string_view text) const;
    bool Stopped() const { return m_nState.load() == kStateStopped; }

    registry::Hive m_hive;
    std::u16string m_strPrefix;  // "HKEY_CURRENT_USER\"
    std::u16string m_strPath;
    std::u16string m_strText;
    bool m_bKeys, m_bValues, m_bData, m_bMatchCase;
    AddResult m_add;
    // Each counter is written by this searcher's thread alone and read by the monitor: relaxed
    // atomics are enough, nothing else is published through them.
    std::atomic<uint32_t> m_nKeysSearched{0}, m_nValuesSearched{0}, m_nDataSearched{0};
    std::atomic<uint32_t> m_nKeysFound{0}, m_nValuesFound{0}, m_nDataFound{0};
    std::atomic<int32_t> m_nState{kStateStopped};
    std::thread m_thread;
};

// One search of the three hives with its monitor. Callbacks run on the monitor thread (counters,
// finished) or on a searcher thread (results are kept here, under the result lock, and taken by
// TakeResults); the caller hands them to its window thread.
class CSearch {
public:
    struct Listener {
        std::function<void(const SearchCounters&)> counters;  // every 50 ms and once at the end
        std::function<void()> finished;                       // once per search
        std::function<void()> resultsAdded;                   // a result waits in TakeResults
    };
    explicit CSearch(Listener listener);
    ~CSearch();
    CSearch(const CSearch&) = delete;
    CSearch& operator=(const CSearch&) = delete;

    // Stops the previous search and waits for its threads, then starts the three searchers
    // (classes root, current user, local machine) and the monitor. An empty text starts nothing.
    void Start(const SearchOptions& options);
    // The finish at once: every searcher is told to stop, `finished` is reported.
    void Cancel();
    // Stops and waits for every thread of the current search; its counters stay readable.
    void StopAndWait();
    bool Running() const;
    // The results added since the last call, in the order they were added.
    std::vector<SearchResult> TakeResults();
    SearchCounters Totals() const;

private:
    void ThrdMonitor();
    void Finish();

    Listener m_listener;
    mutable std::mutex m_resultLock;
    std::vector<SearchResult> m_results;
    std::vector<std::unique_ptr<CSearcher>> m_searchers;
    std::thread m_monitor;
    std::mutex m_monitorMutex;
    std::condition_variable m_monitorWake;
    bool m_bMonitorStop = false;
    std::atomic<bool> m_bFinished{true};
};

}  // namespace qv::regviewer
