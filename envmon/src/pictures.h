// The interface's pictures, carried inside the library as complete bitmap files, and their
// placement in the images folder, where the script loads them by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::envmon {

struct PictureEntry {
    const char* fileName;  // nullptr ends the table
    const uint8_t* bytes;
    uint32_t byteCount;  // the file size that the bitmap's header states
};

// Generated at build time from the pictures' art, in the order the script knows them.
extern const PictureEntry kPictureTable[];

// A stored picture is compared within this many bytes; every picture is smaller.
constexpr size_t kComparisonBytes = 10240;

struct PlacementCounts {
    int kept = 0;     // already held the picture: only read
    int written = 0;  // missing or different: written anew
    int skipped = 0;  // could not be read, replaced or written
};

// Makes each file of the table under `imagesPath` begin with its picture. A file that begins with
// it is left as it is, also when longer; one that differs is deleted and written again, once; one
// that cannot be read, deleted or created is skipped. Nothing is reported but the counts.
PlacementCounts PlacePictures(std::u16string_view imagesPath);

}  // namespace qv::envmon
