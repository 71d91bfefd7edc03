// The cost of the guard's passes over a device of 5 998 files in 200 folders, with the pacing
// yields on (as on the handheld) and off.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "guard/settings.h"
#include "guard/snapshot.h"
#include "platform/time.h"
#include "qvtest/device.h"

namespace {

using namespace qv;

// Files are dealt round-robin by index modulo kFolders, so 5998 files give 30 files to each of
// folders 0 to 197 and 29 to folders 198 and 199.
constexpr int kFolders = 200;
constexpr int kFiles = 5998;

// One device for the whole run, filled once.
qvtest::TempDevice& Device() {
    // The lambda runs on the first call only and the device is never deleted, so every benchmark
    // and fixture in the process walks the same tree. Each file holds its own index as text.
    static qvtest::TempDevice* dev = [] {
        auto* d = new qvtest::TempDevice;
        for (int i = 0; i < kFiles; ++i) {
            const auto dir = d->Fs() / ("folder" + std::to_string(i % kFolders));
            std::filesystem::create_directories(dir);
            std::ofstream(dir / ("file" + std::to_string(i) + ".dat")) << i;
        }
        return d;
    }();
    return *dev;
}

// Replaces the pacing reader with one that always reports 1 (on) or 0 (off). Each benchmark calls
// it just before its timed loop, so the setting holds for every iteration.
void SetPacing(bool on) {
    time::SetPacingReader([on] { return std::optional<uint32_t>(on ? 1 : 0); });
}

// Fixture for the later passes: it builds a full snapshot with one first pass, with pacing off so
// that setup stays short whatever the benchmark's argument.
struct Guard {
    guard::CGuardSettings settings;
    // Declared after settings, so settings is built first and destroyed last, and the pointer
    // handed to SetReports outlives the snapshot.
    guard::CFileSnapshot snapshot;
    Guard() {
        Device();
        SetPacing(false);
        snapshot.SetReports({&settings, nullptr, nullptr, {}});
        snapshot.ResetSnapshot();
        snapshot.WalkFolder(u"\\", true);
        snapshot.SortSnapshot();
        snapshot.MarkDuplicatePaths();
    }
};

// Each iteration rebuilds the snapshot from empty: reset, walk with true, sort, then mark
// duplicates. This is the whole first pass.
void FirstPass(benchmark::State& state) {
    Device();
    SetPacing(state.range(0) != 0);
    guard::CGuardSettings settings;
    auto snapshot = std::make_unique<guard::CFileSnapshot>();
    snapshot->SetReports({&settings, nullptr, nullptr, {}});
    for (auto _ : state) {
        snapshot->ResetSnapshot();
        snapshot->WalkFolder(u"\\", true);
        snapshot->SortSnapshot();
        snapshot->MarkDuplicatePaths();
    }
    // The count comes from the last iteration. Because every iteration starts from a reset, it is
    // the same each time.
    state.counters["files"] = snapshot->RecordCount();
}

void LaterWalk(benchmark::State& state) {
    Guard g;
    SetPacing(state.range(0) != 0);
    // The snapshot is already filled by the fixture, so this walk with false measures a later pass
    // over unchanged files.
    for (auto _ : state) g.snapshot.WalkFolder(u"\\", false);
    state.counters["files"] = g.snapshot.RecordCount();
}

void DeletionPass(benchmark::State& state) {
    Guard g;
    SetPacing(state.range(0) != 0);
    // No file is removed between rounds, so each round checks every record and finds none deleted.
    for (auto _ : state) g.snapshot.CheckDeletedFiles();
    state.counters["files"] = g.snapshot.RecordCount();
}

// Arg: pacing 0 = off, 1 = on. With pacing on a pass takes seconds, so it runs once.
BENCHMARK(FirstPass)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The pacing-on cases are registered separately so they get far fewer iterations, because a paced
// pass takes seconds.
BENCHMARK(LaterWalk)
    ->Arg(0)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(LaterWalk)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(DeletionPass)
    ->Arg(0)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(DeletionPass)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
