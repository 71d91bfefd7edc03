/*
 * Maps device paths, which are backslash-separated, to host paths under fs/ of a device root and
 * back again. The root comes from QV_DEVICE, else XDG_DATA_HOME/quorvantis, else
 * ~/.local/share/quorvantis (/tmp when HOME is unset). NormalizePath is the one canonical form:
 * HostNames, ToHostPath and FromHostPath all go through it or produce it. Names cross between host
 * and device through text's lossless name escapes.
 */
#include "platform/device.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace qv::device {

namespace fs = std::filesystem;

namespace {

fs::path FindRoot() {
    fs::path root;
    // QV_DEVICE is used exactly as given, even when it is relative.
    if (const char* dev = std::getenv("QV_DEVICE"); dev && *dev) {
        root = dev;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        root = fs::path(xdg) / "quorvantis";
    } else {
        const char* home = std::getenv("HOME");
        root = fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "quorvantis";
    }
    return root;
}

}  // namespace

// The environment is read again on every call. The fs folder is created only when the root differs
// from the last one seen, and a failure to create it is ignored.
fs::path Root() {
    // Tests switch devices within one process, so the cache is keyed by where the root came from.
    static std::mutex mutex;
    static fs::path cachedRoot;
    std::lock_guard lock(mutex);
    fs::path root = FindRoot();
    if (root != cachedRoot) {
        std::error_code ec;
        fs::create_directories(root / "fs", ec);
        cachedRoot = root;
    }
    return root;
}

bool Exists() {
    std::error_code ec;
    // Unlike Root, this never creates anything.
    return fs::is_directory(FindRoot(), ec);
}

fs::path FsRoot() {
    return Root() / "fs";
}

std::u16string NormalizePath(std::u16string_view devicePath) {
    std::vector<std::u16string_view> parts;
    size_t i = 0;
    // Using <= lets the last part after the final separator be taken, including an empty one.
    while (i <= devicePath.size()) {
        size_t j = i;
        while (j < devicePath.size() && devicePath[j] != u'\\' && devicePath[j] != u'/') ++j;
        const std::u16string_view part = devicePath.substr(i, j - i);
        // Both separators split, and empty and "." parts drop. For example, "a/../..\\b\\." gives
        // "\\b".
        if (part.empty() || part == u".") {
            // nothing
        } else if (part == u"..") {
            if (!parts.empty()) parts.pop_back();  // clamped at the root
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    if (parts.empty()) return u"\\";
    std::u16string out;
    for (auto p : parts) {
        out.push_back(u'\\');
        out.append(p);
    }
    return out;
}

std::vector<std::string> HostNames(std::u16string_view devicePath) {
    const std::u16string norm = NormalizePath(devicePath);
    std::vector<std::string> out;
    // Starts at 1 to skip the leading backslash; the root yields no names.
    size_t i = 1;
    while (i < norm.size()) {
        size_t j = norm.find(u'\\', i);
        if (j == std::u16string::npos) j = norm.size();
        out.push_back(text::DeviceNameToHost(std::u16string_view(norm).substr(i, j - i)));
        i = j + 1;
    }
    return out;
}

fs::path ToHostPath(std::u16string_view devicePath) {
    const std::u16string norm = NormalizePath(devicePath);
    fs::path host = FsRoot();
    if (norm == u"\\") return host;
    for (std::string& name : HostNames(norm)) host /= name;
    return host;
}

std::optional<std::u16string> FromHostPath(const fs::path& hostPath) {
    const fs::path root = fs::weakly_canonical(FsRoot());
    // Both paths are made canonical, so links in them resolve before the components are compared;
    // a path outside the root gives nullopt.
    const fs::path full = fs::weakly_canonical(fs::absolute(hostPath));
    auto r = root.begin();
    auto f = full.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // trailing separator
        if (f == full.end() || *r != *f) return std::nullopt;
    }
    std::u16string out;
    for (; f != full.end(); ++f) {
        if (f->empty()) continue;
        out.push_back(u'\\');
        out.append(text::HostNameToDevice(f->string()));
    }
    // The root's fs folder itself maps to "\\".
    return out.empty() ? u"\\" : out;
}

}  // namespace qv::device
