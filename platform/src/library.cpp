/*
 * Loads shared libraries with dlopen, and a Library owns one handle that it closes on Close or on
 * move assignment. PathOfAddress finds the file behind a loaded address, and the hostpath helpers
 * use std::filesystem without throwing.
 */
#include "platform/library.h"

#include <dlfcn.h>

#include <filesystem>

namespace qv::library {

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Result<Library> Library::Load(const std::string& hostPath) {
    // RTLD_NOW makes a missing symbol fail the load rather than a later call. RTLD_NODELETE keeps
    // the code mapped after dlclose, so pointers taken from Symbol stay usable.
    void* handle = ::dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = ::dlerror();
        return Status(ENOENT, why ? why : "cannot load " + hostPath);
    }
    return Library(handle);
}

void* Library::Symbol(const char* name) const {
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

void Library::Close() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

std::string PathOfAddress(const void* address) {
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname) return {};
    return hostpath::Absolute(info.dli_fname);
}

}  // namespace qv::library

namespace qv::hostpath {

std::string Absolute(std::string_view path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    // If the path cannot be made absolute, it is returned unchanged.
    return ec ? std::string(path) : absolute.lexically_normal().string();
}

std::string Parent(std::string_view path) {
    return std::filesystem::path(path).parent_path().string();
}

bool IsRegularFile(std::string_view path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

}  // namespace qv::hostpath
