// What the scanner service and the programs that start and stop it agree on: its program name,
// its command line, its stop event and its database file. Both sides include this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/virus_db.h"

namespace qv::scanner {

constexpr char16_t kProgramName[] = u"QVFileScanner.exe";
constexpr char16_t kStartSwitch[] = u"-kt6271";
constexpr int32_t kDefaultPort = 3333;
// The database file in the root folder.
constexpr const char16_t* kDatabaseName = engine::kVirusDatabaseName;

// The service's switches, found by searching the command line for their text.
struct StartOptions {
    bool hasStartSwitch = false;  // "-kt6271"
    int32_t port = kDefaultPort;
    std::u16string root;        // installation folder; empty: no database
    std::u16string quarantine;  // the folder scans never enter
};

// "-kt6271 -port=%ld -root=[%s] -quarantine=%s".
std::u16string BuildCommandLine(int32_t port, std::u16string_view root,
                                std::u16string_view quarantine);
StartOptions ParseCommandLine(std::u16string_view commandLine);

// "QVFS_%d" with the port: set it to end the service on that port.
std::u16string StopEventName(int32_t port);
// The root folder, a backslash and the database name; empty for an empty root.
std::u16string DatabasePath(std::u16string_view root);

}  // namespace qv::scanner
