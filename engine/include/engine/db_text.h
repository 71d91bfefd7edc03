// The text form of a virus database that qvdb builds from and dumps to: one record a line, four
// tab-separated fields: Id (decimal), Name (8-bit text, 1 to 63 characters, written as UTF-8),
// FileTypeMask (decimal or 0x hex) and Signature (hex pairs, 1 to 256 bytes). Blank lines and
// lines starting with '#' are skipped. In a Name, "\\", "\t", "\n", "\r" and "\xHH" (01 to FF)
// stand for the character; the dump writes control characters and a leading or trailing space so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/virus_db.h"

namespace qv::engine {

struct DatabaseTextError {
    size_t line = 0;  // from 1
    std::string reason;
};

struct DatabaseText {
    std::vector<VirusRecord> records;
    std::optional<DatabaseTextError> error;  // the first bad line; records are then incomplete
};

DatabaseText ParseDatabaseText(std::string_view text);
// One line (without its newline) that ParseDatabaseText reads back as the same record.
std::string FormatDatabaseLine(const VirusRecord& record);

}  // namespace qv::engine
