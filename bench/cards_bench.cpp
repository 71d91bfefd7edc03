// A walk that reads every file of a tree (what a scan does to the file system), on a storage card
// beside the same tree under fs/: the card's table lookup per path should cost next to nothing.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace fs = std::filesystem;
using namespace qv::files;

namespace {

constexpr int kFolders = 20, kFilesPerFolder = 50;

void MakeTree(const fs::path& root) {
    for (int d = 0; d < kFolders; ++d) {
        fs::create_directories(root / ("d" + std::to_string(d)));
        for (int f = 0; f < kFilesPerFolder; ++f)
            std::ofstream(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin"))
                << std::string(4096, 'x');
    }
}

int64_t Walk(const std::u16string& folder) {
    int64_t bytes = 0;
    FindData d;
    auto finder = Finder::First(folder + u"\\*.*", d);
    if (!finder) return 0;
    do {
        const std::u16string path = folder + u"\\" + d.name;
        if (d.attributes & kAttrDirectory) {
            bytes += Walk(path);
        } else if (auto content = ReadAll(path)) {
            bytes += static_cast<int64_t>(content->size());
        }
    } while (finder->Next(d));
    return bytes;
}

void ScanTree(benchmark::State& state, bool card) {
    qvtest::TempDevice dev;
    MakeTree(card ? dev.Root() / "host" : dev.Fs() / "Tree");
    // The registry holds a card in both runs, so only where the tree lies differs.
    if (!qv::registry::SetString(qv::registry::Hive::LocalMachine, kStorageCardsKey,
                                 card ? u"Tree" : u"Other",
                                 qv::text::Utf8ToUtf16((dev.Root() / "host").string()))
             .ok())
        std::abort();
    int64_t bytes = 0;
    for (auto _ : state) bytes += Walk(u"\\Tree");
    if (bytes == 0) state.SkipWithError("nothing read");
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
    state.SetBytesProcessed(bytes);
}

void ScanUnderFs(benchmark::State& state) {
    ScanTree(state, false);
}
void ScanOnCard(benchmark::State& state) {
    ScanTree(state, true);
}

}  // namespace

BENCHMARK(ScanUnderFs)->Unit(benchmark::kMillisecond);
BENCHMARK(ScanOnCard)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
