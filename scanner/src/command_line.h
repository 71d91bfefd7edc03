// The service's switches, found by searching the command line for their text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::scanner {

struct StartOptions {
    bool hasStartSwitch = false;  // "-kt6271"
    int32_t port = 3333;
    std::u16string root;        // installation folder; empty: no database
    std::u16string quarantine;  // the folder scans never enter
};

StartOptions ParseCommandLine(std::u16string_view commandLine);

}  // namespace qv::scanner
