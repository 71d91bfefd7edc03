/*
 * Writes and removes the user's desktop autostart entries and builds the Exec line that goes in
 * one. Folder picks the autostart folder from XDG_CONFIG_HOME or HOME, and both WriteEntry and
 * RemoveEntry check the entry name before touching it. ExecLine quotes each argument, then escapes
 * the whole line as a string value, so the caller gets text ready to follow "Exec=". WriteEntry
 * writes to a temporary file beside the entry and renames it over the entry, so readers see either
 * the old entry or the whole new one.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::autostart {

namespace fs = std::filesystem;

namespace {

// A name is accepted only as a plain file name in the folder: at least one character before
// ".desktop", no separator or NUL, and no leading dot.
bool EntryName(std::string_view name) {
    return name.size() > 8 && name.ends_with(".desktop") && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.front() != '.';
}

// Inside double quotes the format reserves ", `, $ and \ and wants each escaped by a backslash.
std::string Quoted(std::string_view arg) {
    std::string out = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// A string value's own escapes, and '%' that would start a field code.
std::string StringValue(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<fs::path> Folder() {
    // A relative XDG_CONFIG_HOME is ignored and HOME is tried next; nullopt when neither holds an
    // absolute path.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "autostart";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".config" / "autostart";
    return std::nullopt;
}

std::string ExecLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        line += Quoted(arg);
    }
    // The backslashes that Quoted adds are doubled once more here. For example, the argument a"b
    // becomes "a\"b" after quoting and "a\\"b" in the returned line.
    return StringValue(line);
}

Status WriteEntry(std::string_view name, std::string_view contents) {
    if (!EntryName(name)) return Status(EINVAL, "not an autostart entry name");
    const std::optional<fs::path> folder = Folder();
    if (!folder) return Status(ENOENT, "no configuration folder (XDG_CONFIG_HOME, HOME)");
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return Status(ec.value(), "cannot make " + folder->string());
    const fs::path path = *folder / std::string(name);
    // The temporary name lies in the same folder, so the rename below stays on one file system and
    // replaces the entry in one step.
    const fs::path temporary = path.string() + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Status::FromErrno("cannot write " + temporary.string());
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        // A write interrupted by a signal is retried. Any other failure, or a write that makes no
        // progress, drops the temporary file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const Status failed = Status::FromErrno("cannot write " + temporary.string());
            ::close(fd);
            ::unlink(temporary.c_str());
            return failed;
        }
        done += static_cast<size_t>(n);
    }
    // A failed close or rename removes the temporary file and leaves any earlier entry as it was.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const Status failed = Status::FromErrno("cannot put " + path.string() + " in place");
        ::unlink(temporary.c_str());
        return failed;
    }
    return {};
}

Status RemoveEntry(std::string_view name) {
    if (!EntryName(name)) return Status(EINVAL, "not an autostart entry name");
    const std::optional<fs::path> folder = Folder();
    // With no configuration folder there is nothing to remove, and an entry already gone also
    // counts as removed.
    if (!folder) return {};
    const fs::path path = *folder / std::string(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Status::FromErrno("cannot remove " + path.string());
    return {};
}

}  // namespace qv::autostart
