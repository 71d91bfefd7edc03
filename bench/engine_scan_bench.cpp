// Scan throughput of the engine over a generated corpus, side by side with reading the same files
// (cat to /dev/null, the limit) and with a general literal search of the same signatures
// (grep -F, where every signature has no newline or NUL byte); with --service, also with the same
// scan through the scanner service (QVFileScanner, polled for its counters as a client does, with
// the database of 16 records). Pacing is off in the engine; the service reads the device's
// setting as a user's would (off unless set).
//
//   engine_scan_bench [--files N] [--mb M] [--keep] [--sizes 16,1000,...] [--service]
//   engine_scan_bench --export DIR [--files N] [--mb M] [--sizes ...]
//   engine_scan_bench --scan DIR N
//   engine_scan_bench --search DIR PATTERN [--ignore-case] [--threads T]
//   engine_scan_bench --tree DIR DATABASE [--threads T]
//
// The corpus (by default 5000 files, at least 500 MB, eight of them infected) is written into a
// temporary folder that is removed at the end unless --keep is given. --export writes the corpus
// and, for each size, the database (db-N.dat), the same signatures for clamscan (sigs-N.ndb),
// yara (sigs-N.yar) and grep (grep-N.txt), and the infected files (infected.txt), for
// bench/compare.sh. --scan loads DIR/db-N.dat as the service does (from its cache when one is
// there) and scans DIR's corpus once, so that each run's peak memory is its own. --search runs
// the service's search scan for PATTERN (8-bit text) over DIR/fs and lists the files found.
// --tree runs the service's virus scan over DIR/fs with the database at the device path DATABASE
// and lists the infected files. --threads sets the job's pool (the registry value ScanThreads of
// the device DIR; 1 is the single thread); by default every core.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan_job.h"
#include "engine/virus_db.h"
#include "installation/service_contract.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"
#include "scanner/frames.h"
#include "scanner/protocol.h"

namespace fs = std::filesystem;
using namespace qv::engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kInfected = 8;
// The processor time of the last ScanWithEngine's load.
double loadCpuSeconds = 0;

struct Options {
    size_t files = 5000;
    size_t megabytes = 500;
    bool keep = false;
    bool service = false;
    std::vector<size_t> sizes{16, 64, 1000, 100000};
    std::string exportDir;
    std::string scanDir;
    size_t scanCount = 0;
};

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Signatures as a real database holds them: 8 to 64 bytes, half printable text, half binary;
// none holds a newline or a NUL, so grep -F can take the same list.
std::vector<std::string> MakeSignatures(std::mt19937_64& rng, size_t count) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    while (out.size() < count) {
        std::string s(8 + rng() % 57, '\0');
        const bool printable = out.size() % 2 == 0;
        for (auto& c : s) {
            if (printable) {
                c = static_cast<char>(' ' + rng() % 95);
            } else {
                do c = static_cast<char>(rng());
                while (c == '\n' || c == '\0');
            }
        }
        if (seen.insert(s).second) out.push_back(s);
    }
    return out;
}

struct Corpus {
    fs::path root;
    uint64_t bytes = 0;
    size_t files = 0;
    std::set<std::string> infected;  // paths relative to the corpus root
};

Corpus MakeCorpus(const fs::path& root, const Options& options,
                  const std::vector<std::string>& signatures, std::mt19937_64& rng) {
    static const char* kWords[] = {"the",    "device", "memory", "storage", "card",   "program",
                                   "file",   "report", "value",  "system",  "update", "guard",
                                   "window", "<html>", "</td>",  "0x7f",    "return", "string"};
    static const char* kExtensions[] = {".exe",  ".dll", ".txt", ".dat",
                                        ".html", ".gif", ".bin", ".doc"};
    Corpus corpus;
    corpus.root = root;
    const uint64_t average = options.megabytes * 1000000ULL / options.files + 1;
    std::string content;
    for (size_t i = 0; i < options.files; ++i) {
        const fs::path folder =
            root / ("folder" + std::to_string(i / 100)) / (i % 3 == 0 ? "sub" : "");
        fs::create_directories(folder);
        const std::string name = "file" + std::to_string(i) + kExtensions[i % 8];
        const size_t size = 2048 + rng() % (2 * average - 4096 + 1);
        content.clear();
        if (i % 2 == 0) {
            while (content.size() < size) {
                content += kWords[rng() % 18];
                content += rng() % 12 == 0 ? '\n' : ' ';
            }
            content.resize(size);
        } else {
            content.resize(size);
            for (size_t k = 0; k + 8 <= size; k += 8) {
                const uint64_t v = rng();
                std::memcpy(&content[k], &v, 8);
            }
        }
        // Eight infected files spread through the corpus, the signature at the start, across a
        // block boundary, at the end or in the middle; each with a signature of the first 16.
        const size_t stride = options.files / kInfected;
        if (i % stride == stride / 2 && corpus.infected.size() < kInfected) {
            const std::string& sig = signatures[2 * corpus.infected.size()];
            const size_t where[] = {0, kServiceBlockSize - sig.size() / 2, size - sig.size(),
                                    size / 2};
            const size_t at = std::min(where[corpus.infected.size() % 4], size - sig.size());
            content.replace(at, sig.size(), sig);
            corpus.infected.insert(fs::relative(folder / name, root).lexically_normal().string());
        }
        std::ofstream(folder / name, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(size));
        corpus.bytes += size;
        ++corpus.files;
    }
    return corpus;
}

double RunShell(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
    return Seconds(start);
}

struct Result {
    double seconds = 0;
    double cpuSeconds = 0;  // the process's processor time: steadier on a busy machine
    std::set<std::string> infected;
};

Result RunGrep(const Corpus& corpus, const fs::path& work,
               const std::vector<std::string>& signatures, size_t count) {
    const fs::path patterns = work / "patterns.txt";
    {
        std::ofstream out(patterns, std::ios::binary);
        for (size_t i = 0; i < count; ++i) out << signatures[i] << '\n';
    }
    const fs::path listing = work / "grep.out";
    Result r;
    r.seconds = RunShell("cd '" + corpus.root.string() + "' && LC_ALL=C grep -F -c -a -r -f '" +
                         patterns.string() + "' . > '" + listing.string() + "'; true");
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos || line.substr(colon + 1) == "0") continue;
        r.infected.insert(fs::path(line.substr(0, colon)).lexically_normal().string());
    }
    return r;
}

std::string StoredDatabase(const std::vector<std::string>& signatures, size_t count) {
    std::string stored;
    for (size_t i = 0; i < count; ++i) {
        VirusRecord r;
        r.Id = static_cast<int32_t>(i);
        std::snprintf(reinterpret_cast<char*>(r.Name.data()), r.Name.size(), "Bench.%zu", i);
        std::memcpy(r.Signature.data(), signatures[i].data(), signatures[i].size());
        r.SignatureLength = static_cast<int32_t>(signatures[i].size());
        r.FileTypeMask = kAnyFileType;
        RecordBytes b = EncodeRecord(r);
        ScrambleRecord(b.data());
        stored.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return stored;
}

Result ScanWithEngine(const Corpus& corpus, const std::u16string& database, MatcherKind kind,
                      double& loadSeconds) {
    CScanEngine engine;
    const auto loadStart = Clock::now();
    const std::clock_t loadCpu = std::clock();
    if (qv::Status loaded = engine.LoadVirusDatabase(database); !loaded.ok())
        std::fprintf(stderr, "database not loaded: %s\n", loaded.ToString().c_str());
    loadSeconds = Seconds(loadStart);
    loadCpuSeconds = static_cast<double>(std::clock() - loadCpu) / CLOCKS_PER_SEC;
    engine.Matcher().SetKind(kind);
    ScanParameters p;
    p.root = u"\\" + qv::text::Utf8ToUtf16(corpus.root.filename().string());
    p.mask = u"*.*";
    p.subFolders = 1;
    Result r;
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    engine.StartScanJob(p);
    engine.WaitForScanJob();
    r.seconds = Seconds(start);
    r.cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    for (int32_t i = 0; auto e = engine.ReadInfectedEntry(i); ++i) {
        std::string folder = qv::text::Utf16ToUtf8(e->Path.data());
        folder.erase(0, p.root.size());
        for (auto& c : folder)
            if (c == '\\') c = '/';
        if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
        r.infected.insert((fs::path(folder) / qv::text::Utf16ToUtf8(e->FileName.data()))
                              .lexically_normal()
                              .string());
    }
    const ScanCounters c = engine.ReadScanCounters();
    if (static_cast<size_t>(c.TotalFilesScanned) != corpus.files)
        std::fprintf(stderr, "engine scanned %d of %zu files\n", c.TotalFilesScanned, corpus.files);
    return r;
}

Result RunEngine(const Corpus& corpus, const std::vector<std::string>& signatures, size_t count,
                 MatcherKind kind, double& loadSeconds) {
    std::ofstream(corpus.root.parent_path() / "QVVirusDB.dat", std::ios::binary)
        << StoredDatabase(signatures, count);
    std::error_code ec;
    fs::remove(corpus.root.parent_path() / "QVVirusDB.dat.cache", ec);
    return ScanWithEngine(corpus, u"\\QVVirusDB.dat", kind, loadSeconds);
}

std::string Hex(const std::string& bytes, const char* separator) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += separator;
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The same signatures in each tool's own form, all of them literal byte strings.
void ExportSignatures(const fs::path& dir, const std::vector<std::string>& signatures,
                      size_t count) {
    const std::string n = std::to_string(count);
    std::ofstream(dir / ("db-" + n + ".dat"), std::ios::binary)
        << StoredDatabase(signatures, count);
    std::ofstream ndb(dir / ("sigs-" + n + ".ndb"), std::ios::binary);
    std::ofstream yar(dir / ("sigs-" + n + ".yar"), std::ios::binary);
    std::ofstream grep(dir / ("grep-" + n + ".txt"), std::ios::binary);
    for (size_t i = 0; i < count; ++i) {
        ndb << "Bench." << i << ":0:*:" << Hex(signatures[i], "") << "\n";
        yar << "rule r" << i << " { strings: $s = { " << Hex(signatures[i], " ")
            << " } condition: $s }\n";
        grep << signatures[i] << "\n";
    }
}

Corpus ReadCorpus(const fs::path& root) {
    Corpus c;
    c.root = root;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        c.bytes += e.file_size();
        ++c.files;
    }
    std::ifstream in(root.parent_path().parent_path() / "infected.txt");
    for (std::string line; std::getline(in, line);) c.infected.insert(line);
    return c;
}

// The same scan through QVFileScanner on this device, with the database RunEngine left at the
// root: from the request to the counters saying the job ended, then the list read back.
Result RunService(const Corpus& corpus) {
    namespace protocol = qv::protocol;
    Result r;
    const fs::path suite = corpus.root.parent_path() / "svc";
    fs::create_directories(suite);
    fs::copy_file(corpus.root.parent_path() / "QVVirusDB.dat", suite / "QVVirusDB.dat",
                  fs::copy_options::overwrite_existing);
    // A link out of the device could not be run: a copy.
    fs::copy_file(qvtest::BinDir() / "QVFileScanner.exe", suite / "QVFileScanner.exe",
                  fs::copy_options::overwrite_existing);
    const int port = qvtest::FreePort();
    auto service = qvtest::StartProcess(u"\\svc\\QVFileScanner.exe",
                                        qv::scanner::BuildCommandLine(port, u"\\svc", u"\\Q"));
    qv::net::Socket fd = qvtest::ConnectLoopback(port, 10000);
    if (!service || !fd.Valid()) {
        std::fprintf(stderr, "the service did not start\n");
        return r;
    }
    auto ask = [&](const protocol::Frame& f) {
        protocol::FrameReceiver rx;
        if (!protocol::SendFrame(fd, f) ||
            rx.Receive(fd) != protocol::FrameReceiver::Result::Complete)
            return protocol::Body{};
        return rx.body();
    };
    ScanParameters p;
    p.root = u"\\" + qv::text::Utf8ToUtf16(corpus.root.filename().string());
    p.mask = u"*.*";
    p.subFolders = 1;
    const auto start = Clock::now();
    protocol::SendFrame(fd, protocol::EncodeScan(p));
    protocol::CountersReply counters{};
    for (;;) {
        const protocol::Body b = ask(protocol::EncodeCountersRequest());
        if (protocol::MessageId(b) != protocol::kMsgCounters) break;
        counters = protocol::DecodeCountersReply(b);
        if (counters.ScanInProgress == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.seconds = Seconds(start);
    if (static_cast<size_t>(counters.TotalFilesScanned) != corpus.files)
        std::fprintf(stderr, "service scanned %d of %zu files\n", counters.TotalFilesScanned,
                     corpus.files);
    for (int32_t i = 0;; ++i) {
        const protocol::InfectedReply e =
            protocol::DecodeInfectedReply(ask(protocol::EncodeNextInfected(i)));
        if (e.endOfList) break;
        std::string folder = qv::text::Utf16ToUtf8(e.entry.Path.data());
        folder.erase(0, p.root.size());
        for (auto& c : folder)
            if (c == '\\') c = '/';
        if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
        r.infected.insert((fs::path(folder) / qv::text::Utf16ToUtf8(e.entry.FileName.data()))
                              .lexically_normal()
                              .string());
    }
    if (auto stop = qv::objects::Event::Open(qv::scanner::StopEventName(port)))
        (void)stop->Set();  // the wait below shows whether the service ended
    service->Wait(qv::process::kInfinite);
    return r;
}

const char* Same(const Result& r, const Corpus& corpus) {
    return r.infected == corpus.infected ? "same" : "DIFFERENT";
}

// The scan job's pool for the device DIR: the registry value a user would set. Spelled out here
// because compare.sh also builds this driver against revisions that have no pool.
void SetThreads(unsigned threads) {
    if (threads == 0) return;
    // Not checked: compare.sh builds this file against revisions whose registry answers a number.
    (void)qv::registry::SetDword(qv::registry::Hive::CurrentUser,
                                 u"Software\\Quorvantis Corp.\\Mobile Antivirus", u"ScanThreads",
                                 threads);
}

// A job over every file under DIR/fs, as the service runs it; prints each file found (relative to
// DIR/fs) and, on standard error, the time taken.
int ScanDevice(const fs::path& dir, const ScanParameters& p, const std::u16string& database,
               unsigned threads, const char* what) {
    setenv("QV_DEVICE", dir.c_str(), 1);
    SetThreads(threads);
    CScanEngine engine;
    if (!database.empty())
        if (qv::Status loaded = engine.LoadVirusDatabase(database); !loaded.ok())
            std::fprintf(stderr, "database not loaded: %s\n", loaded.ToString().c_str());
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    engine.StartScanJob(p);
    engine.WaitForScanJob();
    const double seconds = Seconds(start);
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const ScanCounters c = engine.ReadScanCounters();
    for (int32_t i = 0; auto e = engine.ReadInfectedEntry(i); ++i) {
        std::string folder = qv::text::Utf16ToUtf8(e->Path.data());
        for (auto& ch : folder)
            if (ch == '\\') ch = '/';
        while (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
        std::printf("%s\n", (fs::path(folder) / qv::text::Utf16ToUtf8(e->FileName.data()))
                                .lexically_normal()
                                .c_str());
    }
    std::fprintf(stderr, "%s: %d files, %d found, %.2f s, cpu %.2f s\n", what, c.TotalFilesScanned,
                 c.TotalFilesInfected, seconds, cpu);
    return c.TotalFilesInfected <= static_cast<int32_t>(kInfectedListSize) ? 0 : 3;
}

ScanParameters WholeDevice() {
    ScanParameters p;
    p.root = u"\\";
    p.mask = u"*.*";
    p.subFolders = 1;
    return p;
}

int SearchCorpus(const fs::path& dir, const std::string& pattern, bool ignoreCase,
                 unsigned threads) {
    ScanParameters p = WholeDevice();
    p.patternLength = static_cast<int32_t>(std::min(pattern.size(), p.pattern.size()));
    std::copy_n(pattern.begin(), p.patternLength, p.pattern.begin());
    p.ignoreCase = ignoreCase ? 1 : 0;
    p.textType = 1;
    return ScanDevice(dir, p, {}, threads,
                      ignoreCase ? "search ignoring case" : "search with case");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files" && i + 1 < argc)
            options.files = std::stoul(argv[++i]);
        else if (a == "--mb" && i + 1 < argc)
            options.megabytes = std::stoul(argv[++i]);
        else if (a == "--keep")
            options.keep = true;
        else if (a == "--service")
            options.service = true;
        else if (a == "--sizes" && i + 1 < argc) {
            options.sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                options.sizes.push_back(std::stoul(item));
        } else if (a == "--export" && i + 1 < argc)
            options.exportDir = argv[++i];
        else if ((a == "--search" || a == "--tree") && i + 2 < argc) {
            const std::string dir = argv[i + 1], what = argv[i + 2];
            bool ignoreCase = false;
            unsigned threads = 0;
            for (int k = i + 3; k < argc; ++k) {
                if (std::string(argv[k]) == "--ignore-case") ignoreCase = true;
                if (std::string(argv[k]) == "--threads" && k + 1 < argc)
                    threads = static_cast<unsigned>(std::stoul(argv[++k]));
            }
            qv::time::SetPacingReader([] { return std::optional<uint32_t>(0); });
            if (a == "--tree")
                return ScanDevice(fs::absolute(dir), WholeDevice(), qv::text::Utf8ToUtf16(what),
                                  threads, "virus scan");
            return SearchCorpus(fs::absolute(dir), what, ignoreCase, threads);
        } else if (a == "--scan" && i + 2 < argc) {
            options.scanDir = argv[++i];
            options.scanCount = std::stoul(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: engine_scan_bench [--files N] [--mb M] [--keep] [--sizes LIST] "
                         "[--service]\n"
                         "       engine_scan_bench --export DIR [--files N] [--mb M] [--sizes "
                         "LIST]\n       engine_scan_bench --scan DIR N\n"
                         "       engine_scan_bench --search DIR PATTERN [--ignore-case] "
                         "[--threads T]\n       engine_scan_bench --tree DIR DATABASE "
                         "[--threads T]\n");
            return 2;
        }
    }
    if (options.sizes.empty() ||
        *std::min_element(options.sizes.begin(), options.sizes.end()) < 2 * kInfected) {
        std::fprintf(stderr, "engine_scan_bench: every size must be at least %zu\n", 2 * kInfected);
        return 2;
    }
    options.files = std::max<size_t>(options.files, 2 * kInfected);
    qv::time::SetPacingReader([] { return std::optional<uint32_t>(0); });
    const size_t maxRecords = *std::max_element(options.sizes.begin(), options.sizes.end());

    if (!options.scanDir.empty()) {
        const fs::path dir = fs::absolute(options.scanDir);
        setenv("QV_DEVICE", dir.c_str(), 1);
        const Corpus corpus = ReadCorpus(dir / "fs" / "corpus");
        double loadSeconds = 0;
        const std::string db = "db-" + std::to_string(options.scanCount) + ".dat";
        const bool cached = fs::exists(dir / "fs" / (db + ".cache")) &&
                            fs::file_size(dir / "fs" / (db + ".cache")) > 0;
        const Result r = ScanWithEngine(corpus, u"\\" + qv::text::Utf8ToUtf16(db),
                                        MatcherKind::Fast, loadSeconds);
        std::printf(
            "engine %zu records: load %.3f s (%s, cpu %.3f s), scan %.3f s, %.1f MB/s, "
            "cpu %.3f s, %s\n",
            options.scanCount, loadSeconds, cached ? "cache" : "no cache", loadCpuSeconds,
            r.seconds, static_cast<double>(corpus.bytes) / 1e6 / r.seconds, r.cpuSeconds,
            Same(r, corpus));
        return r.infected == corpus.infected ? 0 : 1;
    }
    if (!options.exportDir.empty()) {
        const fs::path dir = fs::absolute(options.exportDir);
        fs::create_directories(dir / "fs");
        std::mt19937_64 rng(20240611);
        const std::vector<std::string> signatures = MakeSignatures(rng, maxRecords);
        const Corpus corpus = MakeCorpus(dir / "fs" / "corpus", options, signatures, rng);
        for (size_t count : options.sizes) ExportSignatures(dir / "fs", signatures, count);
        std::ofstream infected(dir / "infected.txt");
        for (const auto& f : corpus.infected) infected << f << "\n";
        std::printf("corpus: %zu files, %.1f MB, %zu infected, in %s\n", corpus.files,
                    static_cast<double>(corpus.bytes) / 1e6, corpus.infected.size(), dir.c_str());
        return 0;
    }

    std::string tmpl = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path work = tmpl;
    setenv("QV_DEVICE", work.c_str(), 1);
    std::mt19937_64 rng(20240611);
    const std::vector<std::string> signatures = MakeSignatures(rng, maxRecords);

    std::printf("generating %zu files, about %zu MB, in %s\n", options.files, options.megabytes,
                work.c_str());
    const Corpus corpus = MakeCorpus(work / "fs" / "corpus", options, signatures, rng);
    const double mb = static_cast<double>(corpus.bytes) / 1e6;
    std::printf("corpus: %zu files, %.1f MB, %zu infected\n\n", corpus.files, mb,
                corpus.infected.size());

    const std::string cat =
        "find '" + corpus.root.string() + "' -type f -print0 | xargs -0 cat > /dev/null";
    RunShell(cat);  // into the page cache
    const double catSeconds = RunShell(cat);
    const double catRate = mb / catSeconds;
    std::printf("%-28s %9s %10s %8s %8s  %s\n", "run", "seconds", "MB/s", "x cat", "x grep",
                "infected files");
    std::printf("%-28s %9.2f %10.1f %8.2f %8s\n", "cat > /dev/null", catSeconds, catRate, 1.0, "");

    double rate16 = 0;
    for (size_t count : options.sizes) {
        const Result grep = RunGrep(corpus, work, signatures, count);
        double loadSeconds = 0;
        const Result ours = RunEngine(corpus, signatures, count, MatcherKind::Fast, loadSeconds);
        const double grepRate = mb / grep.seconds, ourRate = mb / ours.seconds;
        if (count == 16) rate16 = ourRate;
        std::printf("%-28s %9.2f %10.1f %8.2f %8s  %s\n",
                    ("grep -F, " + std::to_string(count) + " strings").c_str(), grep.seconds,
                    grepRate, grepRate / catRate, "", Same(grep, corpus));
        std::printf("%-28s %9.2f %10.1f %8.2f %8.2f  %s (load %.2f s; x16 records %.2f)\n",
                    ("engine, " + std::to_string(count) + " records").c_str(), ours.seconds,
                    ourRate, ourRate / catRate, ourRate / grepRate, Same(ours, corpus), loadSeconds,
                    ourRate / rate16);
        if (count == 16 && options.service) {
            // Best of three each, taken in turns: on a shared machine one run may be slowed.
            double engineBest = ours.seconds;
            Result service;
            for (int round = 0; round < 3; ++round) {
                if (round > 0) {
                    double seconds = 0;
                    engineBest = std::min(
                        engineBest,
                        RunEngine(corpus, signatures, count, MatcherKind::Fast, seconds).seconds);
                }
                // The database of 16 records is in place at the device's root.
                const Result r = RunService(corpus);
                if (r.seconds > 0 && (service.seconds == 0 || r.seconds < service.seconds))
                    service = r;
            }
            const double rate = service.seconds > 0 ? mb / service.seconds : 0;
            std::printf("%-28s %9.2f %10.1f %8.2f %8s  (best of 3)\n", "engine, 16, again",
                        engineBest, mb / engineBest, mb / engineBest / catRate, "");
            std::printf("%-28s %9.2f %10.1f %8.2f %8s  %s (best of 3; x engine %.2f)\n",
                        "service, 16 records", service.seconds, rate, rate / catRate, "",
                        Same(service, corpus), rate / (mb / engineBest));
        }
    }
    double loadSeconds = 0;
    const Result plain = RunEngine(corpus, signatures, 16, MatcherKind::Plain, loadSeconds);
    std::printf("%-28s %9.2f %10.1f %8.2f %8s  %s\n", "plain block search, 16", plain.seconds,
                mb / plain.seconds, mb / plain.seconds / catRate, "", Same(plain, corpus));

    if (options.keep) {
        std::printf("\ncorpus kept in %s\n", work.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return 0;
}
