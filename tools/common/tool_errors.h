// The error style the device tools share: one line on standard error, "TOOL: message", and an
// exit code of the tool's own.
#pragma once

#include <cstdio>
#include <string>

#include "platform/status.h"

namespace qv::tools {

// A user's text inside a message, kept on one line whatever was typed.
inline std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out + "'";
}

inline int Error(const char* tool, int code, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return code;
}

// What the registry said about a failure: which file, what SQLite said.
inline int RegistryError(const char* tool, int code, const Status& status,
                         const std::string& what) {
    return Error(tool, code, what + ": " + status.ToString());
}

}  // namespace qv::tools
