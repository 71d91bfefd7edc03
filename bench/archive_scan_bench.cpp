// Driver for bench/archives.sh: scans a device folder with the scanner service's engine and
// archives on, as a scan job does, and prints the time, what it found and what it gave up.
//   archive_scan_bench DEVICE_DIR DATABASE_DEVICE_PATH ROOT_DEVICE_PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/scan_job.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: archive_scan_bench DEVICE_DIR DATABASE ROOT\n");
        return 2;
    }
    setenv("QV_DEVICE", argv[1], 1);
    using namespace qv;
    engine::CScanEngine scanner;
    if (Status loaded = scanner.LoadVirusDatabase(text::Utf8ToUtf16(argv[2])); !loaded.ok()) {
        std::fprintf(stderr, "%s\n", loaded.ToString().c_str());
        return 1;
    }
    engine::ScanParameters params;
    params.root = text::Utf8ToUtf16(argv[3]);
    params.mask = u"*.*";
    params.subFolders = 1;
    const auto start = std::chrono::steady_clock::now();
    if (!scanner.StartScanJob(params)) return 2;
    scanner.WaitForScanJob();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const engine::ScanCounters c = scanner.ReadScanCounters();
    const engine::ArchiveReport report = scanner.ReadArchiveReport();
    std::printf(
        "scan %.2f s, files %d, infected %d, given up: limit %d, encrypted %d, damaged %d\n",
        seconds, c.TotalFilesScanned, c.TotalFilesInfected, report.counts[0], report.counts[1],
        report.counts[2]);
    for (const engine::ArchiveHit& h : report.hits)
        std::printf("FOUND %s in %s: %s\n", text::Utf16ToUtf8(h.path).c_str(),
                    text::Utf16ToUtf8(h.member).c_str(), text::Utf16ToUtf8(h.virus).c_str());
    return 0;
}
