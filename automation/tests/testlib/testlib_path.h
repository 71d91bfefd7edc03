// Where the tests find the built QVAutoTest library.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "qvtest/device.h"

namespace qvautotest {

// QV_LIB_DIR, else the lib folder beside the programs' folder.
inline std::filesystem::path LibraryPath() {
    const char* dir = std::getenv("QV_LIB_DIR");
    const std::filesystem::path lib =
        dir && *dir ? std::filesystem::path(dir) : qvtest::BinDir().parent_path() / "lib";
    return lib / "QVAutoTest.so";
}

}  // namespace qvautotest
