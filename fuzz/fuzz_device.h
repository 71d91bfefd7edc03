// A temporary device for the fuzz targets that read files: made once per fuzzing process, removed
// when it ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qvfuzz {

inline const std::filesystem::path& Device() {
    struct Temporary {
        std::filesystem::path root;
        Temporary() {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "qvfuzz.XXXXXX").string();
            if (!mkdtemp(pattern.data())) std::abort();
            root = pattern;
            std::filesystem::create_directories(root / "fs");
            setenv("QV_DEVICE", root.c_str(), 1);
        }
        ~Temporary() {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    };
    static Temporary device;
    return device.root;
}

// Stops the run with a report: a broken invariant is a finding like a crash.
#define QVFUZZ_CHECK(condition) \
    do {                        \
        if (!(condition)) {     \
            __builtin_trap();   \
        }                       \
    } while (0)

}  // namespace qvfuzz
