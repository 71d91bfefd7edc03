#include "pictures.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace qv::envmon {

namespace {

namespace files = qv::files;

enum class Placement { Kept, Written, Skipped };

Placement Write(const std::u16string& path, const PictureEntry& picture) {
    Result<files::File> file = files::File::Open(path, files::OpenMode::Write);
    if (!file) return Placement::Skipped;
    if (!file->Write(picture.bytes, picture.byteCount)) {
        // A part-written picture would be found different and rewritten next time anyway.
        file->Close();
        (void)files::DeleteFile(path);
        return Placement::Skipped;
    }
    return Placement::Written;
}

// Whether the stored file begins with the picture. A file shorter than the picture never does,
// even when the missing tail would be zero bytes, as a picture's blank top rows are.
std::optional<bool> Holds(const std::u16string& path, const PictureEntry& picture,
                          std::vector<uint8_t>& buffer) {
    Result<files::File> file = files::File::Open(path, files::OpenMode::Read);
    if (!file) return std::nullopt;
    std::fill(buffer.begin(), buffer.end(), 0);
    const Result<size_t> got = file->Read(buffer.data(), buffer.size());
    if (!got) return std::nullopt;
    return *got >= picture.byteCount &&
           std::equal(picture.bytes, picture.bytes + picture.byteCount, buffer.begin());
}

Placement Place(const std::u16string& path, const PictureEntry& picture,
                std::vector<uint8_t>& buffer) {
    if (!files::Stat(path)) return Write(path, picture);
    const std::optional<bool> holds = Holds(path, picture, buffer);
    if (!holds) return Placement::Skipped;
    if (*holds) return Placement::Kept;
    // A file that cannot be deleted (its folder refuses changes) is skipped, never retried.
    if (!files::DeleteFile(path)) return Placement::Skipped;
    if (files::Stat(path)) return Placement::Skipped;
    return Write(path, picture);
}

}  // namespace

PlacementCounts PlacePictures(std::u16string_view imagesPath) {
    // One buffer per call rather than per library: two objects may initialise at once.
    std::vector<uint8_t> buffer(kComparisonBytes);
    PlacementCounts counts;
    for (const PictureEntry* picture = kPictureTable; picture->fileName; ++picture) {
        const std::u16string path =
            std::u16string(imagesPath) + u"\\" + qv::text::Utf8ToUtf16(picture->fileName);
        switch (Place(path, *picture, buffer)) {
            case Placement::Kept:
                ++counts.kept;
                break;
            case Placement::Written:
                ++counts.written;
                break;
            case Placement::Skipped:
                ++counts.skipped;
                break;
        }
    }
    return counts;
}

}  // namespace qv::envmon
