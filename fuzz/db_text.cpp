// The text form of a virus database that `qvdb build` reads: any text parses or names its first
// bad line, and every record read formats to a line that reads back as the same record.
#include <cstring>
#include <string>

#include "engine/db_text.h"
#include "fuzz_device.h"

namespace engine = qv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const engine::DatabaseText parsed = engine::ParseDatabaseText(text);
    if (parsed.error) QVFUZZ_CHECK(parsed.error->line >= 1);
    for (const engine::VirusRecord& r : parsed.records) {
        const std::string line = engine::FormatDatabaseLine(r);
        QVFUZZ_CHECK(line.find('\n') == std::string::npos);
        const engine::DatabaseText again = engine::ParseDatabaseText(line);
        QVFUZZ_CHECK(!again.error);
        QVFUZZ_CHECK(again.records.size() == 1);
        const auto a = engine::EncodeRecord(r);
        const auto b = engine::EncodeRecord(again.records[0]);
        QVFUZZ_CHECK(a == b);
    }
    return 0;
}
