// A value query and a value set per second through the registry, beside the same operations on a
// plain SQLite table (same file settings: WAL, synchronous NORMAL), so the layer's cost shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/device.h"
#include "platform/registry.h"
#include "qvtest/device.h"

namespace reg = qv::registry;

namespace {

constexpr const char16_t* kKey = u"Software\\Quorvantis Corp.\\Mobile Antivirus\\QVGuard";

// Creates or opens the key and sets BackgroundScanning to 1, so that every benchmark reads an
// existing 4-byte value. It aborts on any failure rather than timing a broken setup.
reg::Key OpenProductKey() {
    reg::Key key;
    if (!reg::CreateKey(reg::Key::Root(reg::Hive::CurrentUser), kKey, key).ok() ||
        !reg::SetDword(reg::Hive::CurrentUser, kKey, u"BackgroundScanning", 1).ok())
        std::abort();
    return key;
}

void RegistryQueryValue(benchmark::State& state) {
    const reg::Key key = OpenProductKey();
    // Four bytes, the size of the DWORD stored by OpenProductKey.
    uint8_t buffer[4] = {};
    for (auto _ : state) {
        // Both are passed by pointer to the query, so they are set afresh each round before the
        // call.
        uint32_t type = 0, size = sizeof buffer;
        if (!reg::QueryValue(key, u"BackgroundScanning", &type, buffer, &size).ok())
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

void RegistryGetDwordByPath(benchmark::State& state) {
    // The key is discarded. The call only ensures the value exists, and each GetDword below names
    // the key by its full path, so the path lookup is timed with the read.
    OpenProductKey();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            reg::GetDword(reg::Hive::CurrentUser, kKey, u"BackgroundScanning"));
    state.SetItemsProcessed(state.iterations());
}

void RegistrySetValue(benchmark::State& state) {
    const reg::Key key = OpenProductKey();
    uint32_t n = 0;
    for (auto _ : state) {
        // The value changes every round (1, 2, 3 and so on), so no set writes the same data twice
        // in a row.
        const auto data = reg::DwordData(++n);
        if (!reg::SetValue(key, u"BackgroundScanning", reg::REG_DWORD, data.data(), 4).ok())
            state.SkipWithError("set failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// The plain table: one row per value, looked up by its name.
class PlainTable {
public:
    PlainTable() {
        const auto path = qv::device::Root() / "plain.db";
        sqlite3_open(path.c_str(), &db_);
        // With the 30-second busy timeout, a locked file makes a call wait instead of failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 30000);
        sqlite3_exec(db_,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE IF NOT EXISTS kv(name TEXT PRIMARY KEY, value BLOB);"
                     "INSERT OR REPLACE INTO kv VALUES('BackgroundScanning', x'01000000')",
                     nullptr, nullptr, nullptr);
        // Both statements are prepared once here. Query and Set then only bind, step and reset, so
        // only that per-call work is timed.
        sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE name = ?1", -1, &select_, nullptr);
        sqlite3_prepare_v2(db_,
                           "INSERT INTO kv VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = "
                           "excluded.value",
                           -1, &upsert_, nullptr);
        if (!select_ || !upsert_) std::abort();
    }
    ~PlainTable() {
        sqlite3_finalize(select_);
        sqlite3_finalize(upsert_);
        sqlite3_close(db_);
    }
    bool Query(uint8_t* buffer) {
        // SQLITE_STATIC is used because the literal lives for the whole program, so SQLite need
        // not copy it.
        sqlite3_bind_text(select_, 1, "BackgroundScanning", -1, SQLITE_STATIC);
        const bool ok =
            sqlite3_step(select_) == SQLITE_ROW && sqlite3_column_bytes(select_, 0) == 4;
        if (ok) std::memcpy(buffer, sqlite3_column_blob(select_, 0), 4);
        // The reset lets the next call run the query again from the start.
        sqlite3_reset(select_);
        return ok;
    }
    bool Set(uint32_t value) {
        sqlite3_bind_text(upsert_, 1, "BackgroundScanning", -1, SQLITE_STATIC);
        // The blob points at the parameter itself. SQLite reads it only during the step below,
        // within this call.
        sqlite3_bind_blob(upsert_, 2, &value, 4, SQLITE_STATIC);
        // The upsert inserts the row if the name is new and otherwise replaces the value, so every
        // round ends in SQLITE_DONE.
        const bool ok = sqlite3_step(upsert_) == SQLITE_DONE;
        sqlite3_reset(upsert_);
        return ok;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
};

void SqliteQuery(benchmark::State& state) {
    PlainTable table;
    uint8_t buffer[4] = {};
    for (auto _ : state) {
        if (!table.Query(buffer)) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

void SqliteSet(benchmark::State& state) {
    PlainTable table;
    uint32_t n = 0;
    // Each round writes a new number, as RegistrySetValue does, so the two set benchmarks do the
    // same work.
    for (auto _ : state)
        if (!table.Set(++n)) state.SkipWithError("set failed");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Registered in pairs, so each registry figure sits next to its SQLite counterpart in the report.
BENCHMARK(RegistryQueryValue);
BENCHMARK(SqliteQuery);
BENCHMARK(RegistryGetDwordByPath);
BENCHMARK(RegistrySetValue);
BENCHMARK(SqliteSet);

int main(int argc, char** argv) {
    // It lives until main returns, so it covers every benchmark run inside RunSpecifiedBenchmarks.
    qvtest::TempDevice device;  // a scratch device for the run
    benchmark::Initialize(&argc, argv);
    // Any argument the library does not recognise ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
