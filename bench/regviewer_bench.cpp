// The registry viewer on a registry of 100 000 values (1000 keys of 100 under HKLM\Bench, and a
// key of 10 000 values under HKCU\Wide):
// - a search of all three hives by its three searcher threads, beside one SQLite query over the
//   same store (what a user would type into sqlite3), for a rare text and for one in every value;
// - the window thread's longest pause while a search with 100 000 hits fills the result list;
// - filling a key of 10 000 values: read in one pass, the same key read value by value by index
//   (the platform's enumeration), and the value list of the main window filled on Qt's offscreen
//   platform.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/device.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "qvtest/device.h"
#include "regviewer/browse.h"
#include "regviewer/desktop.h"
#include "regviewer/search.h"

namespace reg = qv::registry;
using namespace qv::regviewer;

namespace {

// Together with kWideValues this gives 1000 × 100 + 10 000 = 110 000 values. That total is the
// work counted per search in ViewerSearch.
constexpr int kKeys = 1000;
constexpr int kValuesPerKey = 100;
constexpr int kWideValues = 10000;

// Keys go to Bench\GroupNN\KeyNNNN with NN = k / 100. For example, k = 437 becomes
// Group04\Key0437, so there are 10 groups of 100 keys. Any failed create or set aborts, since
// later counts depend on a complete registry.
void Fill() {
    for (int k = 0; k < kKeys; ++k) {
        reg::Key key;
        if (!reg::CreateKey(reg::Key::Root(reg::Hive::LocalMachine),
                            qv::text::Format("Bench\\Group%02d\\Key%04d", k / 100, k), key)
                 .ok())
            std::abort();
        for (int v = 0; v < kValuesPerKey; ++v) {
            // Every string value contains "value data", which makes it the every-value search
            // text. No key name, value name or data written here contains "needle", which makes
            // that the rare search text.
            const auto data = reg::StringData(qv::text::Format("value data %d of key %d", v, k));
            if (!reg::SetValue(key, qv::text::Format("Value%03d", v), reg::REG_SZ, data.data(),
                               static_cast<uint32_t>(data.size()))
                     .ok())
                std::abort();
        }
    }
    reg::Key wide;
    if (!reg::CreateKey(reg::Key::Root(reg::Hive::CurrentUser), u"Wide", wide).ok()) std::abort();
    // Fills Wide with Number00000 to Number09999, each holding its own index as a DWORD. These
    // values are what the FillKey benchmarks read.
    for (int v = 0; v < kWideValues; ++v) {
        const auto data = reg::DwordData(static_cast<uint32_t>(v));
        if (!reg::SetValue(wide, qv::text::Format("Number%05d", v), reg::REG_DWORD, data.data(), 4)
                 .ok())
            std::abort();
    }
}

// One search to its end; the number of results.
size_t SearchOnce(const std::u16string& text) {
    // The second handler given to CSearch is the one this function treats as the end of the
    // search. The done flag keeps the wait correct even if that handler fires before cv.wait
    // starts, or if the wait wakes spuriously.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    CSearch search({nullptr,
                    [&] {
                        std::lock_guard lock(m);
                        done = true;
                        cv.notify_all();
                    },
                    nullptr});
    SearchOptions options;
    options.text = text;
    search.Start(options);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    lock.unlock();
    // The handler may run on a searcher thread, so StopAndWait runs before the results are taken
    // and before search, m and cv go out of scope.
    search.StopAndWait();
    return search.TakeResults().size();
}

void ViewerSearch(benchmark::State& state, const char16_t* text) {
    size_t hits = 0;
    for (auto _ : state) hits = SearchOnce(text);
    // The hit count is from the last iteration.
    state.counters["hits"] = static_cast<double>(hits);
    // This is an iteration-invariant rate: the library multiplies 110 000 by the iteration count
    // and divides by the elapsed time, which gives values scanned per second.
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(kKeys * kValuesPerKey + kWideValues),
                           benchmark::Counter::kIsIterationInvariantRate);
}

// The same question as one query over the store, without formatting or case folding.
void SqliteSearch(benchmark::State& state, const char* text) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((qv::device::Root() / "registry.db").c_str(), &db, SQLITE_OPEN_READONLY,
                    nullptr);
    sqlite3_stmt* st = nullptr;
    // Sums three counts: keys whose lower-cased name contains ?1, values whose lower-cased name
    // contains ?1, and values of type 1 whose raw data bytes contain ?2.
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT count(*) FROM keys WHERE instr(lower(name), ?1)) + "
                       "(SELECT count(*) FROM vals WHERE instr(lower(name), ?1)) + "
                       "(SELECT count(*) FROM vals WHERE type = 1 AND instr(data, ?2))",
                       -1, &st, nullptr);
    // String data is UTF-16LE in the store: looked for as those bytes (exact case).
    std::string wide;
    // Each character is followed by a zero byte, so "ab" becomes the four bytes 'a', 0, 'b', 0.
    // This matches UTF-16LE only for ASCII text.
    for (const char* c = text; *c; ++c) wide += std::string{*c, '\0'};
    int64_t hits = 0;
    for (auto _ : state) {
        sqlite3_bind_text(st, 1, text, -1, SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, wide.data(), static_cast<int>(wide.size()), SQLITE_STATIC);
        // If no row comes back, the hit count keeps its previous value.
        if (sqlite3_step(st) == SQLITE_ROW) hits = sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
    }
    state.counters["hits"] = static_cast<double>(hits);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// One ReadKey call returns every value of Wide. Any count other than 10 000 marks the run as
// failed.
void ReadKeyWhole(benchmark::State& state) {
    for (auto _ : state) {
        auto contents = ReadKey(reg::Hive::CurrentUser, {u"Wide"});
        if (!contents || contents->values.size() != kWideValues) state.SkipWithError("short");
        benchmark::DoNotOptimize(contents);
    }
}

// Reads only the first range(0) values (1000 in main), one EnumValue call per index, and stops at
// the first failure. The values counter still reports the requested count.
void ReadKeyByIndex(benchmark::State& state) {
    reg::Key key;
    if (!reg::OpenKey(reg::Key::Root(reg::Hive::CurrentUser), u"Wide", key).ok()) std::abort();
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        std::u16string name;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < count; ++i)
            if (!reg::EnumValue(key, i, name, &type, &data).ok()) break;
    }
    state.counters["values"] = count;
}

// Created once per process. The platform variable is set before construction so that Qt picks the
// offscreen platform. argc and argv are static because QApplication keeps using them for its whole
// lifetime.
QApplication& App() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "regviewer_bench";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Finds the key tree and the value list by their object names, then times FillKey on the top-level
// item named Wide. The rows counter reads the value list after the last fill.
void WindowFillKey(benchmark::State& state) {
    App();
    CMainWindow window;
    auto* tree = window.findChild<QTreeWidget*>("1003");
    auto* values = window.findChild<QTreeWidget*>("1004");
    QTreeWidgetItem* wide = nullptr;
    // If more than one top-level item is named Wide, the last one found is used.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == "Wide") wide = tree->topLevelItem(i);
    if (!wide) {
        state.SkipWithError("no key Wide");
        return;
    }
    for (auto _ : state) window.FillKey(wide);
    state.counters["rows"] = values->topLevelItemCount();
}

// The window thread's longest pause while a search that finds every value runs in the window.
void WindowDuringSearch(benchmark::State& state) {
    App();
    CMainWindow window;
    window.OpenSearch();
    CSearchWindow* s = window.SearchWindow();
    s->findChild<QLineEdit*>("57636")->setText("e");
    auto* find = s->findChild<QPushButton*>("1016");
    auto* list = s->findChild<QTreeView*>("1023");
    double longest = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 worst = 0;
        QTimer tick;
        clock.start();
        QObject::connect(&tick, &QTimer::timeout, [&] {
            worst = std::max(worst, clock.elapsed() - last);
            last = clock.elapsed();
        });
        tick.start(5);
        find->click();
        // The mark is taken again after click(), so work done synchronously inside the click is
        // not counted as a pause.
        last = clock.elapsed();
        while (!find->isEnabled() || s->Searching()) QTest::qWait(5);
        // The fill time is overwritten each iteration. With Iterations(1) it is the time of the
        // one run.
        state.counters["fill_s"] = clock.elapsed() / 1000.0;
        // Keeps the largest pause over all iterations.
        longest = std::max(longest, static_cast<double>(worst));
    }
    state.counters["rows"] = list->model()->rowCount();
    state.counters["longest_pause_ms"] = longest;
    s->close();
}

}  // namespace

// Fill runs before Initialize, so the whole registry is written even when a filter selects a
// single benchmark. Its duration goes to stderr, outside the benchmark report.
int main(int argc, char** argv) {
    qvtest::TempDevice device;
    qv::ui::Install(qv::ui::MakeHeadless());
    const auto t0 = std::chrono::steady_clock::now();
    Fill();
    std::fprintf(stderr, "registry of %d values filled in %.1f s\n",
                 kKeys * kValuesPerKey + kWideValues,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Benchmarks are registered before Initialize so that command-line filters apply to them.
    benchmark::RegisterBenchmark("Search/viewer/rare", ViewerSearch, u"needle")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Search/sqlite-query/rare", SqliteSearch, "needle")
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Search/viewer/every-value", ViewerSearch, u"value data")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Search/sqlite-query/every-value", SqliteSearch, "value data")
        ->Unit(benchmark::kMillisecond);
    // A single iteration, because one search with every value as a hit fills the whole result
    // list.
    benchmark::RegisterBenchmark("Search/window-thread-pause/every-value", WindowDuringSearch)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("FillKey10000/read-whole", ReadKeyWhole)
        ->Unit(benchmark::kMillisecond);
    // Only 1000 of the key's 10 000 values are read by index, in one timed iteration.
    benchmark::RegisterBenchmark("FillKey10000/read-by-index", ReadKeyByIndex)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("FillKey10000/main-window", WindowFillKey)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
