// What the scanner service and the programs that start and stop it agree on: its program name,
// its command line, its stop event and its database file. Both sides include this header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "installation/launch.h"

namespace qv::scanner {

constexpr char16_t kProgramName[] = u"QVFileScanner.exe";
constexpr char16_t kStartSwitch[] = u"-kt6271";
constexpr int32_t kDefaultPort = 3333;
// The database file in the root folder.
constexpr const char16_t* kDatabaseName = installation::kVirusDatabaseFile;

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
// The service announces itself in this block of its own device once it listens: its process and
// port. A client acts only on a listener that this process holds, so a program of another user
// (or of another device) on the same port is never taken for the service.
std::u16string ServiceBlockName(int32_t port);
struct ServiceInfo {
    int32_t pid = 0;
    int32_t port = 0;
};
namespace service_block {
constexpr size_t kPid = 0;
constexpr size_t kPort = kPid + 4;
constexpr size_t kSize = kPort + 4;
}  // namespace service_block
// A manual-reset event that a starting client makes before it starts the service; the service
// sets it once it has announced itself, so the client waits for that, not for a fixed time.
std::u16string ReadyEventName(int32_t port);
std::array<uint8_t, service_block::kSize> EncodeServiceInfo(const ServiceInfo& info);
ServiceInfo DecodeServiceInfo(const uint8_t* block);

// The root folder, a backslash and the database name; empty for an empty root.
std::u16string DatabasePath(std::u16string_view root);

}  // namespace qv::scanner
