// Shared libraries loaded at run time, and the host paths that name them. Host paths (UTF-8, '/')
// are what tools and the loader of automation libraries deal in; device paths stay in device.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace qv::library {

// A loaded library. The image stays mapped for the life of the process once loaded (see
// Load); Close only gives up this handle.
class Library {
public:
    Library() = default;
    ~Library() { Close(); }
    Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Resolves every symbol at once and keeps them to the library. The image is never unmapped:
    // platform code linked into a library keeps process-lifetime state (the registry's
    // connection, exit handlers) that an unmapped image would leave dangling.
    [[nodiscard]] static Result<Library> Load(const std::string& hostPath);
    // nullptr when the library has no such symbol.
    void* Symbol(const char* name) const;
    void Close();
    bool Valid() const { return handle_ != nullptr; }

private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// The absolute host path of the library (or program) whose image holds that address; empty when
// none does.
std::string PathOfAddress(const void* address);

}  // namespace qv::library

namespace qv::hostpath {

// Absolute and lexically normal ("a/../b" → "<cwd>/b").
std::string Absolute(std::string_view path);
// The folder that holds it ("/a/b/c.so" → "/a/b").
std::string Parent(std::string_view path);
bool IsRegularFile(std::string_view path);

}  // namespace qv::hostpath
