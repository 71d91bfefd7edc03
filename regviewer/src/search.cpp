/*
 * Searches the three hives for a text in key names, value names and value data, with one searcher
 * thread per hive. A monitor thread sums their counters and reports the end. Each searcher hands
 * its matches to a shared callback, which appends them under a lock to the CSearch result list. A
 * result added to an empty list sends a notice, and the window collects the batch with
 * TakeResults. Start stops and joins any earlier search before it builds new searchers. Helpers
 * cut texts to field widths, sort results and turn a result's path back into a root, a key chain
 * and a value.
 */
#include "regviewer/search.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/text.h"
#include "regviewer/browse.h"

namespace qv::regviewer {

namespace reg = qv::registry;

namespace {

// Sets how often the monitor reports counters and checks whether every searcher has finished.
constexpr auto kMonitorPeriod = std::chrono::milliseconds(50);

std::u16string Folded(std::u16string_view s, bool matchCase) {
    return matchCase ? std::u16string(s) : text::LowerUtf16(s);
}

}  // namespace

// chars counts the field's terminator, so at most chars - 1 units are kept, and a cut that would
// end on a high surrogate drops it too. For example, "ab" followed by a surrogate pair with chars
// 4 gives n = 3, s[2] is the high surrogate, so the result is "ab".
std::u16string CutToField(std::u16string_view s, size_t chars) {
    if (chars == 0) return {};
    size_t n = std::min(s.size(), chars - 1);
    if (n < s.size() && n > 0 && s[n - 1] >= 0xD800 && s[n - 1] < 0xDC00) --n;
    return std::u16string(s.substr(0, n));
}

// Compares without case first, then exactly, so texts that differ only in case still have a fixed
// order. direction 1 sorts up and -1 sorts down. Any column other than type or matched sorts by
// key path.
void SortResults(std::vector<SearchResult>& results, int column, int direction) {
    auto field = [column](const SearchResult& r) -> const std::u16string& {
        return column == kColumnType ? r.type : column == kColumnMatched ? r.matched : r.keyPath;
    };
    std::stable_sort(results.begin(), results.end(), [&](const auto& a, const auto& b) {
        int c = text::CompareNoCase(field(a), field(b));
        if (c == 0) c = field(a).compare(field(b));
        return c * direction < 0;
    });
}

SearchCounters& SearchCounters::operator+=(const SearchCounters& o) {
    keysSearched += o.keysSearched;
    valuesSearched += o.valuesSearched;
    dataSearched += o.dataSearched;
    keysFound += o.keysFound;
    valuesFound += o.valuesFound;
    dataFound += o.dataFound;
    return *this;
}

// The prefix is the hive name followed by a backslash, and every reported path starts with it.
CSearcher::CSearcher(reg::Hive hive, const SearchOptions& options, AddResult add)
    : m_hive(hive),
      m_strPrefix(reg::HiveName(hive) + u"\\"),
      m_strText(CutToField(options.text, kSearchTextChars)),
      m_bKeys(options.keys),
      m_bValues(options.values),
      m_bData(options.data),
      m_bMatchCase(options.matchCase),
      m_add(std::move(add)) {}

CSearcher::~CSearcher() {
    Stop();
    Join();
}

void CSearcher::Start() {
    // A second Start while the thread exists does nothing. The state is set to running before the
    // thread starts, so it already reads running when Start returns.
    if (m_thread.joinable()) return;
    m_nState.store(kStateRunning);
    m_thread = std::thread([this] { ThrdSearcher(); });
}

void CSearcher::Join() {
    if (m_thread.joinable()) m_thread.join();
}

// Each counter is read on its own, so a total can mix counts from slightly different moments.
SearchCounters CSearcher::Counters() const {
    SearchCounters c;
    c.keysSearched = m_nKeysSearched.load(std::memory_order_relaxed);
    c.valuesSearched = m_nValuesSearched.load(std::memory_order_relaxed);
    c.dataSearched = m_nDataSearched.load(std::memory_order_relaxed);
    c.keysFound = m_nKeysFound.load(std::memory_order_relaxed);
    c.valuesFound = m_nValuesFound.load(std::memory_order_relaxed);
    c.dataFound = m_nDataFound.load(std::memory_order_relaxed);
    return c;
}

void CSearcher::ThrdSearcher() {
    // The search text is folded once, on the searcher's thread. Contains then folds only the text
    // it searches in.
    m_strText = Folded(m_strText, m_bMatchCase);
    m_strPath.clear();
    // The root is visited with an empty name. That name is never added to the path and can never
    // match.
    SearchKey(reg::Key::Root(m_hive), std::u16string());
    m_nState.store(kStateFinished);
}

bool CSearcher::Contains(std::u16string_view text) const {
    // An empty search text matches nothing.
    if (m_strText.empty()) return false;
    if (m_bMatchCase) return text.find(m_strText) != std::u16string_view::npos;
    return text::LowerUtf16(text).find(m_strText) != std::u16string::npos;
}

// Walks the keys depth-first. m_strPath holds the current key's path below the hive and is put
// back to the parent's length on every way out, so each sibling builds on the parent's path.
void CSearcher::SearchKey(const reg::Key& parent, const std::u16string& name) {
    if (Stopped()) return;
    const size_t parentLength = m_strPath.size();
    if (!name.empty()) {
        if (!m_strPath.empty() && m_strPath.back() != u'\\') m_strPath += u'\\';
        m_strPath += name;
    }
    reg::Key key;
    // A key that will not open is skipped together with its whole subtree.
    if (!reg::OpenKey(parent, name, key).ok()) {
        m_strPath.resize(parentLength);
        return;
    }
    if (m_bValues || m_bData) {
        std::vector<reg::ValueEntry> values;
        // A key deleted or unreadable since it was opened has nothing to match.
        (void)reg::ListValues(key, values);
        for (const auto& v : values) {
            if (Stopped()) break;
            if (m_bValues) {
                m_nValuesSearched.fetch_add(1, std::memory_order_relaxed);
                if (Contains(v.name)) {
                    m_nValuesFound.fetch_add(1, std::memory_order_relaxed);
                    m_add({kResultValue, ValueImage(v.type), CutToField(v.name, kResultMatchChars),
                           CutToField(m_strPrefix + m_strPath, kResultPathChars)});
                }
            }
            if (m_bData) {
                m_nDataSearched.fetch_add(1, std::memory_order_relaxed);
                // Empty data has no text to find: "(value not set)" is what the list shows.
                const auto text = v.data.empty() ? std::nullopt
                                                 : FormatData(v.type, v.data.data(), v.data.size());
                if (text && Contains(*text)) {
                    m_nDataFound.fetch_add(1, std::memory_order_relaxed);
                    // The hive prefix already ends in a backslash, so a value at the hive root
                    // gives the prefix plus the name. A default value's empty name leaves the path
                    // ending in a backslash.
                    std::u16string path = m_strPrefix + m_strPath;
                    if (!m_strPath.empty()) path += u'\\';
                    path += v.name;
                    m_add({kResultData, ValueImage(v.type), CutToField(*text, kResultMatchChars),
                           CutToField(path, kResultPathChars)});
                }
            }
        }
    }
    // Each visited key is counted once, the hive root included.
    if (m_bKeys && !Stopped()) {
        m_nKeysSearched.fetch_add(1, std::memory_order_relaxed);
        if (Contains(name)) {
            m_nKeysFound.fetch_add(1, std::memory_order_relaxed);
            // The key's place is its parent's path: the name may occur earlier in the path too.
            std::u16string where = m_strPrefix + m_strPath.substr(0, parentLength);
            // At the top level, where is the prefix alone, so its trailing backslash is dropped to
            // leave just the hive name.
            if (parentLength == 0) where.pop_back();
            m_add({kResultKey, kImageSelectedKey, CutToField(name, kResultMatchChars),
                   CutToField(where, kResultPathChars)});
        }
    }
    std::vector<std::u16string> subKeys;
    (void)reg::ListKeys(key, subKeys);  // as for the values above
    for (const auto& sub : subKeys) {
        // Stop is checked before each subkey, so a cancel takes effect before the next subkey is
        // opened.
        if (Stopped()) break;
        SearchKey(key, sub);
    }
    m_strPath.resize(parentLength);
}

CSearch::CSearch(Listener listener) : m_listener(std::move(listener)) {}

CSearch::~CSearch() {
    StopAndWait();
}

void CSearch::Start(const SearchOptions& options) {
    StopAndWait();
    m_searchers.clear();
    {
        std::lock_guard lock(m_resultLock);
        m_results.clear();
    }
    // An empty text starts no searchers and no monitor. m_bFinished stays true from StopAndWait,
    // so Running is false and no finished notice is sent.
    if (options.text.empty()) return;
    SearchOptions chosen = options;
    // When no kind of match is chosen, key names are searched.
    if (!chosen.keys && !chosen.values && !chosen.data) chosen.keys = true;
    m_bFinished.store(false);
    m_bMonitorStop = false;
    // All three searcher threads may call this at the same time.
    auto add = [this](SearchResult r) {
        bool first = false;
        {
            std::lock_guard lock(m_resultLock);
            first = m_results.empty();
            m_results.push_back(std::move(r));
        }
        // One notice per batch: the taker empties the list, the next result notices again.
        if (first && m_listener.resultsAdded) m_listener.resultsAdded();
    };
    for (reg::Hive hive : {reg::Hive::ClassesRoot, reg::Hive::CurrentUser, reg::Hive::LocalMachine})
        m_searchers.push_back(std::make_unique<CSearcher>(hive, chosen, add));
    for (auto& s : m_searchers) s->Start();
    // The monitor starts after every searcher, so its first check already sees them running.
    m_monitor = std::thread([this] { ThrdMonitor(); });
}

void CSearch::ThrdMonitor() {
    for (;;) {
        bool allDone = true;
        for (const auto& s : m_searchers) allDone = allDone && s->State() == kStateFinished;
        if (m_listener.counters) m_listener.counters(Totals());
        if (allDone) {
            Finish();
            return;
        }
        std::unique_lock lock(m_monitorMutex);
        // When StopAndWait sets m_bMonitorStop, the wait ends at once and the monitor returns
        // without calling Finish.
        if (m_monitorWake.wait_for(lock, kMonitorPeriod, [this] { return m_bMonitorStop; })) return;
    }
}

void CSearch::Finish() {
    // Both the monitor and Cancel can call this. Only the first caller stops the searchers and
    // sends the finished notice.
    if (m_bFinished.exchange(true)) return;
    for (auto& s : m_searchers) s->Stop();
    if (m_listener.finished) m_listener.finished();
}

void CSearch::Cancel() {
    // Cancel before any Start does nothing.
    if (m_searchers.empty()) return;
    Finish();
}

void CSearch::StopAndWait() {
    // The monitor goes first: searchers that were stopped end as finished ones do, and a monitor
    // still watching would report the stopped search as finished.
    {
        std::lock_guard lock(m_monitorMutex);
        m_bMonitorStop = true;
    }
    m_monitorWake.notify_all();
    if (m_monitor.joinable()) m_monitor.join();
    // All searchers are stopped first so they wind down together, and then each one is joined.
    for (auto& s : m_searchers) s->Stop();
    for (auto& s : m_searchers) s->Join();
    // The search is marked finished without the finished notice being sent.
    m_bFinished.store(true);
}

bool CSearch::Running() const {
    return !m_bFinished.load();
}

std::vector<SearchResult> CSearch::TakeResults() {
    std::lock_guard lock(m_resultLock);
    // Hands over the batch and leaves the list empty, so the next result added sends a new notice.
    return std::exchange(m_results, {});
}

SearchCounters CSearch::Totals() const {
    SearchCounters total;
    for (const auto& s : m_searchers) total += s->Counters();
    return total;
}

// Splits the path at backslashes, and the first part must name a hive in kRoots. For a data
// result, "<hive>\A\B\V" gives root = index of <hive>, keys {A, B} and value "V". For a key
// result, "<hive>\A" with matched "B" gives keys {A, B}. An unknown first part gives nullopt.
std::optional<ResultPlace> PlaceOfResult(const SearchResult& result) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = result.keyPath.find(u'\\', start);
        parts.emplace_back(result.keyPath.substr(start, end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    ResultPlace place;
    const auto hive = std::find_if(kRoots.begin(), kRoots.end(), [&](const RootEntry& r) {
        return registry::HiveName(r.hive) == parts.front();
    });
    if (hive == kRoots.end()) return std::nullopt;
    place.root = static_cast<int>(hive - kRoots.begin());
    parts.erase(parts.begin());
    // A data result's path ends in its value's name, which may be empty (the default value).
    if (result.type == kResultData) {
        place.value = parts.empty() ? std::u16string() : parts.back();
        if (!parts.empty()) parts.pop_back();
    } else if (result.type == kResultValue) {
        place.value = result.matched;
    }
    for (auto& part : parts)
        if (!part.empty()) place.keys.push_back(std::move(part));
    if (result.type == kResultKey) place.keys.push_back(result.matched);
    return place;
}

}  // namespace qv::regviewer
