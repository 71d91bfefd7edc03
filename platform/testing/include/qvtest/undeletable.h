// A host file that nothing can delete while the helper lives, for tests of what the suite does
// when a delete fails. An ordinary user gets a read-only folder; root, which permissions do not
// stop, gets the file marked immutable. Both are undone on destruction.
#pragma once

#include <filesystem>

namespace qvtest {

class Undeletable {
public:
    explicit Undeletable(std::filesystem::path file);
    ~Undeletable();
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;

    // False when this host allows neither (a file system without the immutable flag, say).
    bool Valid() const { return immutable_ || folderLocked_; }

private:
    std::filesystem::path file_;
    bool immutable_ = false;
    bool folderLocked_ = false;
};

}  // namespace qvtest
