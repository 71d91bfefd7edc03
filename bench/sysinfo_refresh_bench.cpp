// What one Refresh of each QVSysInfo view costs on this machine, beside the commands a user would
// run instead for the same figures (free -b, df -B1, uname -r). The guard's device information
// refresher takes these readings once a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "sysinfo.h"

using namespace qv::sysinfo;

namespace {

template <class T>
void BM_Refresh(benchmark::State& state) {
    auto object = qv::com::MakeObject<T>();
    for (auto _ : state) benchmark::DoNotOptimize(object->Refresh());
}
BENCHMARK(BM_Refresh<CPhysicalMemory>);
BENCHMARK(BM_Refresh<CMemoryStorage>);
BENCHMARK(BM_Refresh<CBattery>);
BENCHMARK(BM_Refresh<CGeneral>);

void BM_Command(benchmark::State& state, const char* command) {
    char buffer[4096];
    for (auto _ : state) {
        FILE* pipe = popen(command, "r");
        while (fread(buffer, 1, sizeof buffer, pipe) > 0) {
        }
        pclose(pipe);
    }
}
BENCHMARK_CAPTURE(BM_Command, free, "free -b");
BENCHMARK_CAPTURE(BM_Command, df, "df -B1 /");
BENCHMARK_CAPTURE(BM_Command, uname, "uname -r");

}  // namespace

BENCHMARK_MAIN();
