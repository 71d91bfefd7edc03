// A task manager's refresh beside `ps -eLf`, which a user would run instead: Refresh lists up to
// 128 processes with all their threads and modules (and reads every process's mappings once for
// the global use counts); ps lists every thread of every process. Counters say how much each
// iteration saw, so the ratio can be read per item too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "processes.h"

extern char** environ;

namespace {

using namespace qv::procmgr;

void BM_Refresh(benchmark::State& state) {
    qv::com::CRef<CProcesses> list = qv::com::MakeObject<CProcesses>();
    LONG processes = 0, threads = 0, modules = 0;
    for (auto _ : state) {
        LONG result = 0;
        list->Refresh(&result);
        if (result != 1) state.SkipWithError("refresh failed");
        list->get_Count(&processes);
    }
    for (LONG i = 0; i < processes; ++i) {
        qv::com::CVariant v;
        list->Process(i, &v);
        auto* p = static_cast<CProcess*>(static_cast<IProcess*>(v.pdispVal));
        LONG n = 0;
        p->ThreadList().get_Count(&n);
        threads += n;
        p->ModuleList().get_Count(&n);
        modules += n;
    }
    state.counters["processes"] = processes;
    state.counters["threads"] = threads;
    state.counters["modules"] = modules;
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A fresh picture of processes without modules, as `ps` gives it: the snapshots alone.
void BM_ProcessAndThreadSnapshots(benchmark::State& state) {
    size_t processes = 0, threads = 0;
    for (auto _ : state) {
        processes = threads = 0;
        auto ps = qv::snapshot::ProcessSnapshot::Take();
        qv::snapshot::ProcessEntry p;
        while ((*ps)->Next(p)) ++processes;
        auto ts = qv::snapshot::ThreadSnapshot::Take();
        qv::snapshot::ThreadEntry t;
        while ((*ts)->Next(t)) ++threads;
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ProcessAndThreadSnapshots)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PsEfL(benchmark::State& state) {
    char arg0[] = "ps", arg1[] = "-eLf";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("ps cannot start");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PsEfL)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
