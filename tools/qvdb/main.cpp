// qvdb: the only producer of virus database files.
//   qvdb build [--cache] INPUT OUTPUT
//                             text (one record a line) -> scrambled database; with --cache also
//                             OUTPUT.cache, the compiled matcher, so the first load is instant
//   qvdb dump DB              database -> the same text form
// Paths are host paths. A bad input line stops the build; no output file is written then.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/db_text.h"
#include "engine/matcher_cache.h"
#include "engine/virus_db.h"

namespace fs = std::filesystem;
using namespace qv::engine;

namespace {

int Usage() {
    std::cerr << "usage: qvdb build [--cache] INPUT OUTPUT\n       qvdb dump DB\n";
    return 2;
}

int Fail(const std::string& message) {
    std::cerr << "qvdb: " << message << "\n";
    return 1;
}

std::optional<std::string> ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// Written beside the target and renamed over it, so a failed write leaves no partial file.
bool WriteAtomically(const fs::path& target, const std::string& bytes) {
    const fs::path temporary =
        target.parent_path() / (target.filename().string() + ".tmp" + std::to_string(getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temporary, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) fs::remove(temporary, ec);
    return !ec;
}

int Build(const std::string& input, const std::string& output, bool cache) {
    const std::optional<std::string> text = ReadHostFile(input);
    if (!text) return Fail("cannot read " + input);
    const DatabaseText parsed = ParseDatabaseText(*text);
    if (parsed.error)
        return Fail(input + ":" + std::to_string(parsed.error->line) + ": " + parsed.error->reason);

    std::string bytes;
    for (const VirusRecord& record : parsed.records) {
        RecordBytes stored = EncodeRecord(record);
        ScrambleRecord(stored.data());
        bytes.append(reinterpret_cast<const char*>(stored.data()), stored.size());
    }
    if (!WriteAtomically(output, bytes)) return Fail("cannot write " + output);
    std::cout << parsed.records.size() << " records written to " << output << "\n";
    if (!cache) return 0;
    const std::string cachePath = output + ".cache";
    if (const std::optional<std::string> built = BuildMatcherCache(bytes)) {
        if (!WriteAtomically(cachePath, *built)) return Fail("cannot write " + cachePath);
        std::cout << "compiled matcher written to " << cachePath << "\n";
    } else {
        // No usable record: nothing is compiled, and an old cache would only be ignored.
        std::error_code ec;
        fs::remove(cachePath, ec);
    }
    return 0;
}

int Dump(const std::string& path) {
    const std::optional<std::string> bytes = ReadHostFile(path);
    if (!bytes) return Fail("cannot read " + path);
    int status = 0;
    const size_t count = bytes->size() / kVirusRecordSize;
    for (size_t i = 0; i < count; ++i) {
        RecordBytes stored;
        std::copy_n(reinterpret_cast<const uint8_t*>(bytes->data()) + i * kVirusRecordSize,
                    kVirusRecordSize, stored.begin());
        ScrambleRecord(stored.data());
        const VirusRecord record = DecodeRecord(stored.data());
        if (!record.HasUsableSignature()) {
            status = Fail(path + ": record " + std::to_string(i + 1) + ": signature length " +
                          std::to_string(record.SignatureLength) + " is outside 1 to 256");
            continue;
        }
        std::cout << FormatDatabaseLine(record) << "\n";
    }
    if (const size_t rest = bytes->size() % kVirusRecordSize)
        std::cerr << "qvdb: " << path << ": " << rest << " trailing bytes ignored\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "build" && argc == 4) return Build(argv[2], argv[3], false);
    if (command == "build" && argc == 5 && std::string(argv[2]) == "--cache")
        return Build(argv[3], argv[4], true);
    if (command == "dump" && argc == 3) return Dump(argv[2]);
    return Usage();
}
