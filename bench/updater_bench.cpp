// The updater's download rate: a 100 MB update file from a loopback server, fetched by QVUpdater
// (pacing off, from StartOnlineUpdate to state 10, its fixed 500 ms start wait included and also
// shown apart) and by curl writing the same file, side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "installation/updates.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"
#include "qvtest/http_server.h"
#include "updater.h"

namespace {

// 100 MiB (100 × 1,048,576 = 104,857,600 bytes) sets the size of the served body, the bytes
// counted per iteration in SetRate and the file size checked after each QVUpdater download.
constexpr size_t kSize = 100u << 20;

// Holds the state that both benchmarks share: the files the loopback server serves, the registry
// value that points the updater at that server, and the device folder the updater downloads into.
struct Fixture {
    Fixture() {
        qv::time::SetPacingReader([] { return std::optional<uint32_t>(0); });
        std::string body(kSize, '\0');
        // Each byte comes from its index and its 4096-byte block (i >> 12), so the body is not
        // uniform; byte 1 holds 131, and byte 2 holds 262, which the cast to char cuts to 6.
        for (size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>(i * 131 + (i >> 12));
        // The index names big.exe, which is the second path served and the file whose size is
        // checked after each QVUpdater iteration.
        server.Serve("/downloads/av/updv27/qvmupdi.dat", "ID=QVUPD-2.7-0100\r\nEXEC=big.exe\r\n");
        server.Serve("/downloads/av/updv27/big.exe", std::move(body));
        // The benchmarks cannot run without this value, so a failed write ends the whole process
        // instead of producing numbers.
        if (!qv::registry::SetString(qv::registry::Hive::CurrentUser, qv::updates::kUpdatesKey,
                                     qv::updates::kServerAddress,
                                     qv::text::Utf8ToUtf16(server.Address()))
                 .ok())
            std::abort();
        std::filesystem::create_directories(dev.Host("\\Updates"));
    }
    qvtest::TempDevice dev;
    qvtest::HttpServer server;
};

// A function-local static, so the 100 MiB body is built and the server started on the first call
// only, and curl and QVUpdater fetch from the same server.
Fixture& Shared() {
    static Fixture f;
    return f;
}

// With manual time the library divides these bytes by the summed iteration times; 3 iterations
// give 3 × 104,857,600 = 314,572,800 bytes.
void SetRate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_QVUpdater(benchmark::State& state) {
    Fixture& f = Shared();
    // Adds up each iteration's time minus the fixed 500 ms wait; it is the divisor of the
    // MB_per_s_after_wait counter.
    double transferSeconds = 0;
    for (auto _ : state) {
        auto* u = new qv::commander::CQVUpdater;
        qv::com::CBstr path(u"\\Updates");
        u->put_DownloadPath(path.Get());
        const auto start = std::chrono::steady_clock::now();
        u->StartOnlineUpdate();
        qv::com::SHORT s = 0;
        // Polls the state every 2 ms until it reaches 10 or one of the two negative end states, so
        // each measured time can run up to about 2 ms past the real end.
        do {
            qv::time::Sleep(2);
            u->get_State(&s);
        } while (s != 10 && s != -3 && s != -4);
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        // A 1.3 s iteration adds 0.8 s here; over three iterations of 100 MiB each, 2.4 s in all
        // gives 300 / 2.4 = 125 MB per second.
        transferSeconds += seconds - 0.5;
        u->Release();
        // Any end state other than 10 counts as a failed download.
        if (s != 10) state.SkipWithError("the download failed");
        if (std::filesystem::file_size(f.dev.Host("\\Updates\\big.exe")) != kSize)
            state.SkipWithError("short file");
    }
    SetRate(state);
    // The rate once the fixed start wait is taken away.
    state.counters["MB_per_s_after_wait"] =
        static_cast<double>(state.iterations() * kSize) / (1 << 20) / transferSeconds;
}

// The -f option makes curl exit nonzero on an HTTP error, and --noproxy '*' keeps any proxy
// setting out of the loopback fetch; the file goes beside the updater's download in the same
// folder.
void BM_Curl(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string out = f.dev.Host("\\Updates\\curl.exe").string();
    const std::string cmd = "curl -s -f --noproxy '*' -o '" + out + "' " + f.server.Address() +
                            "/downloads/av/updv27/big.exe";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(cmd.c_str());
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (rc != 0) state.SkipWithError("curl failed");
    }
    SetRate(state);
}

// With UseManualTime only the times given to SetIterationTime count, and a fixed 3 iterations
// keeps the three 100 MiB downloads short.
BENCHMARK(BM_QVUpdater)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
