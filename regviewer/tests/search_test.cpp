// Searching a prepared registry: text in key names, value names and formatted data, with and
// without Match Case, the kinds unchecked, the key path of a found key, counters, sorting, and
// stopping: Cancel, and a new search that stops the previous searchers and waits for them.
#include "regviewer/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace reg = qv::registry;
using namespace qv::regviewer;
using Bytes = std::vector<uint8_t>;

// kRunKey is relative to HKCU. kRunPath is the path a found "Run" key is reported with: its
// parent's full path, starting with the hive's name.
constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char16_t kRunPath[] = u"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion";

// Unlike the desktop helper, this one always writes the value, even when the data is empty.
void Set(reg::Hive hive, std::u16string_view path, std::u16string_view name, uint32_t type,
         const Bytes& data) {
    reg::Key key;
    ASSERT_TRUE(reg::CreateKey(reg::Key::Root(hive), path, key).ok());
    ASSERT_TRUE(
        reg::SetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size())).ok());
}

using Row = std::tuple<std::u16string, int, std::u16string, std::u16string>;

// Runs one search to its end, as the window does, and gives its results in a fixed order.
class Searching : public ::testing::Test {
protected:
    // Six values in Run, one of them empty, and the unnamed value of HKCR .txt.
    void SetUp() override {
        const auto hkcu = reg::Hive::CurrentUser;
        Set(hkcu, kRunKey, u"RunOnce", reg::REG_SZ, reg::StringData(u"x"));
        Set(hkcu, kRunKey, u"Cmd", reg::REG_SZ, reg::StringData(u"C:\\RUN.EXE"));
        Set(hkcu, kRunKey, u"Auto", reg::REG_SZ, reg::StringData(u"autorun.inf"));
        Set(hkcu, kRunKey, u"Bin", reg::REG_BINARY, {0x0A, 0xFF, 0x10});
        Set(hkcu, kRunKey, u"Max", reg::REG_DWORD, reg::DwordData(4294967295u));
        Set(hkcu, kRunKey, u"Empty", reg::REG_SZ, {});
        Set(reg::Hive::ClassesRoot, u".txt", u"", reg::REG_SZ, reg::StringData(u"txtfile"));
    }

    // The second callback of CSearch's callbacks counts finishes, under the mutex so the waiting
    // thread sees them. The test waits up to 30 s for the first finish, then StopAndWait waits for
    // the searchers before the count is checked to be exactly 1. Rows are sorted as tuples, so
    // each case lists them in that order, with "DATA" < "KEY" < "VALUE" and then image, matched
    // text and path.
    std::vector<Row> Search(SearchOptions options, SearchCounters* counters = nullptr) {
        std::mutex m;
        std::condition_variable cv;
        int finished = 0;
        CSearch search({nullptr,
                        [&] {
                            std::lock_guard lock(m);
                            ++finished;
                            cv.notify_all();
                        },
                        nullptr});
        search.Start(options);
        {
            std::unique_lock lock(m);
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }));
        }
        search.StopAndWait();
        EXPECT_EQ(finished, 1);
        if (counters) *counters = search.Totals();
        std::vector<Row> rows;
        for (auto& r : search.TakeResults())
            rows.emplace_back(r.type, r.image, r.matched, r.keyPath);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    qvtest::TempDevice dev;
};

// The three kinds keep their defaults, which these cases use as all on.
SearchOptions Options(std::u16string text, bool matchCase = false) {
    SearchOptions o;
    o.text = std::move(text);
    o.matchCase = matchCase;
    return o;
}

// A VALUE row's path is its key's path, and a DATA row's path adds the value name. "FF 1" matches
// the binary value's formatted text "0A FF 10 ", so data is searched as it is displayed. The
// unnamed value's data is reported with a path ending in a backslash, since the name is empty.
TEST_F(Searching, TextInKeysValuesAndDataWithAndWithoutMatchCase) {
    const std::u16string run = kRunPath + std::u16string(u"\\Run");
    struct Case {
        const char* what;
        SearchOptions options;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"run, any case",
         Options(u"run"),
         {{u"DATA", kImageString, u"C:\\RUN.EXE", run + u"\\Cmd"},
          {u"DATA", kImageString, u"autorun.inf", run + u"\\Auto"},
          {u"KEY", kImageSelectedKey, u"Run", kRunPath},
          {u"VALUE", kImageString, u"RunOnce", run}}},
        {"run, Match Case", Options(u"run", true), {{u"DATA", 2, u"autorun.inf", run + u"\\Auto"}}},
        {"Run, Match Case",
         Options(u"Run", true),
         {{u"KEY", kImageSelectedKey, u"Run", kRunPath}, {u"VALUE", 2, u"RunOnce", run}}},
        {"binary as text",
         Options(u"FF 1"),
         {{u"DATA", kImageBinary, u"0A FF 10 ", run + u"\\Bin"}}},
        {"largest number",
         Options(u"4294967295"),
         {{u"DATA", kImageNumber, u"4294967295", run + u"\\Max"}}},
        // "(value not set)" is what the list shows for no data, not data to be found.
        {"empty data has no text", Options(u"not set"), {}},
        {"the unnamed value's data",
         Options(u"TXTFILE"),
         {{u"DATA", 2, u"txtfile", u"HKEY_CLASSES_ROOT\\.txt\\"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Search(c.options), c.rows);
    }
}

TEST_F(Searching, AllKindsUncheckedSearchesKeyNamesOnly) {
    SearchOptions o = Options(u"run");
    // With every kind off, keys are searched anyway, as the window's Keys box is checked again.
    o.keys = o.values = o.data = false;
    SearchCounters counters;
    EXPECT_EQ(Search(o, &counters),
              (std::vector<Row>{{u"KEY", kImageSelectedKey, u"Run", kRunPath}}));
    // Each hive's root and every key beneath it: 2 + 6 + 1.
    EXPECT_EQ(counters.keysSearched, 9u);
    EXPECT_EQ(counters.keysFound, 1u);
    EXPECT_EQ(counters.valuesSearched, 0u);
    EXPECT_EQ(counters.dataSearched, 0u);
}

TEST_F(Searching, CountersOfAFullSearch) {
    SearchCounters c;
    // The 7 values and 7 data are the six in Run plus the one in .txt, with the empty value
    // counted too. The 2 data found are "C:\\RUN.EXE" and "autorun.inf".
    Search(Options(u"run"), &c);
    EXPECT_EQ(c.keysSearched, 9u);
    EXPECT_EQ(c.valuesSearched, 7u);
    EXPECT_EQ(c.dataSearched, 7u);
    EXPECT_EQ(c.keysFound, 1u);
    EXPECT_EQ(c.valuesFound, 1u);
    EXPECT_EQ(c.dataFound, 2u);
}

TEST_F(Searching, AFoundKeyIsPlacedInItsParentEvenWhenItsNameOccursAbove) {
    reg::Key k;
    // Adds three nested keys named Run under HKLM.
    ASSERT_TRUE(reg::CreateKey(reg::Key::Root(reg::Hive::LocalMachine), u"Run\\Run\\Run", k).ok());
    SearchOptions o = Options(u"Run", true);
    o.values = o.data = false;
    // Each Run key is reported with its own parent's path: HKLM, HKLM\Run and HKLM\Run\Run.
    EXPECT_EQ(Search(o), (std::vector<Row>{{u"KEY", 1, u"Run", kRunPath},
                                           {u"KEY", 1, u"Run", u"HKEY_LOCAL_MACHINE"},
                                           {u"KEY", 1, u"Run", u"HKEY_LOCAL_MACHINE\\Run"},
                                           {u"KEY", 1, u"Run", u"HKEY_LOCAL_MACHINE\\Run\\Run"}}));
}

TEST_F(Searching, LongTextsAreCutToTheirFields) {
    const std::u16string longName(300, u'n');
    Set(reg::Hive::LocalMachine, u"Deep", longName, reg::REG_SZ, reg::StringData(u"v"));
    // The 300-unit name is cut to 127 units.
    const auto rows = Search(Options(u"nnn"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<2>(rows[0]), std::u16string(127, u'n'));
    // Never inside a surrogate pair.
    EXPECT_EQ(CutToField(u"ab\U0001F600", 4), u"ab");
    EXPECT_EQ(CutToField(u"ab\U0001F600", 5), u"ab\U0001F600");
    EXPECT_EQ(CutToField(u"abc", 0), u"");
}

TEST(SearchSort, EachColumnBothWays) {
    std::vector<SearchResult> r = {{u"VALUE", kImageString, u"b", u"HKEY_LOCAL_MACHINE\\x"},
                                   {u"KEY", kImageSelectedKey, u"A", u"HKEY_CURRENT_USER"},
                                   {u"DATA", kImageString, u"c", u"HKEY_CLASSES_ROOT\\y"}};
    auto column = [&](int c) {
        std::vector<std::u16string> out;
        for (const auto& x : r) out.push_back(c == 0 ? x.type : c == 1 ? x.matched : x.keyPath);
        return out;
    };
    // The last argument is the direction, 1 for ascending and -1 for descending, and each call
    // sorts the results in place by the column it is given.
    SortResults(r, kColumnType, 1);
    EXPECT_EQ(column(0), (std::vector<std::u16string>{u"DATA", u"KEY", u"VALUE"}));
    SortResults(r, kColumnType, -1);
    EXPECT_EQ(column(0), (std::vector<std::u16string>{u"VALUE", u"KEY", u"DATA"}));
    SortResults(r, kColumnMatched, 1);
    EXPECT_EQ(column(1), (std::vector<std::u16string>{u"A", u"b", u"c"}));
    SortResults(r, kColumnKeyPath, -1);
    EXPECT_EQ(column(2)[0], u"HKEY_LOCAL_MACHINE\\x");
}

// A registry large enough that a search is still running when the test acts.
class BigRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // 40 keys of 250 values each make 10 000 values, named V000 to V249. Every value's data,
        // such as "data 7 12", contains "data".
        for (int k = 0; k < 40; ++k) {
            reg::Key key;
            ASSERT_TRUE(reg::CreateKey(reg::Key::Root(reg::Hive::ClassesRoot),
                                       qv::text::Format("Big\\K%02d", k), key)
                            .ok());
            for (int v = 0; v < 250; ++v) {
                const auto d = reg::StringData(qv::text::Format("data %d %d", k, v));
                ASSERT_TRUE(reg::SetValue(key, qv::text::Format("V%03d", v), reg::REG_SZ, d.data(),
                                          static_cast<uint32_t>(d.size()))
                                .ok());
            }
        }
        // The only value named "needle" is in HKLM Target.
        Set(reg::Hive::LocalMachine, u"Target", u"needle", reg::REG_SZ, reg::StringData(u"x"));
    }
    qvtest::TempDevice dev;
};

TEST_F(BigRegistry, ANewSearchStopsThePreviousSearchersAndWaitsForThem) {
    std::atomic<int> finished{0};
    CSearch search({nullptr, [&] { ++finished; }, nullptr});
    search.Start(Options(u"data"));  // thousands of hits
    // A second Start while the first search is running stops the first. Only the needle value is
    // found, and the stopped search never calls the finish callback.
    search.Start(Options(u"needle"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return !search.Running(); }, 30000));
    search.StopAndWait();
    const auto results = search.TakeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].matched, u"needle");
    EXPECT_EQ(finished.load(), 1);  // the stopped search is not reported as finished
}

TEST_F(BigRegistry, CancelFinishesAtOnceAndTheSearchersStop) {
    std::atomic<int> finished{0};
    std::atomic<int> counterCalls{0};
    CSearch search({[&](const SearchCounters&) { ++counterCalls; }, [&] { ++finished; }, nullptr});
    search.Start(Options(u"data"));
    // Cancel calls the finish callback and makes Running false before it returns.
    search.Cancel();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(search.Running());
    search.StopAndWait();
    // The count stays under all 10 000 values, so the searchers stopped early.
    EXPECT_LT(search.Totals().valuesSearched, 10000u);
    // A Cancel when idle reports no second finish.
    search.Cancel();
    EXPECT_EQ(finished.load(), 1);
}

TEST_F(BigRegistry, AnEmptyTextStartsNothing) {
    std::atomic<int> finished{0};
    CSearch search({nullptr, [&] { ++finished; }, nullptr});
    // An empty text neither runs the search nor calls the finish callback.
    search.Start(Options(u""));
    EXPECT_FALSE(search.Running());
    EXPECT_EQ(finished.load(), 0);
}

}  // namespace
