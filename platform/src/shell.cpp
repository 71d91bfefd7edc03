/*
 * Gives the paths of the shell's special folders, creating any missing level on the way, and
 * stores shortcuts as small files. A shortcut file holds the target's UTF-8 byte length in
 * decimal, a '#', then those bytes, and ReadShortcut accepts only that form.
 */
#include "platform/shell.h"

#include <charconv>

#include "platform/files.h"
#include "platform/text.h"

namespace qv::shell {

std::u16string SpecialFolderPath(SpecialFolder folder) {
    std::u16string path;
    switch (folder) {
        case SpecialFolder::StartUp:
            path = u"\\Windows\\StartUp";
            break;
        case SpecialFolder::StartMenu:
            path = u"\\Windows\\Start Menu";
            break;
        case SpecialFolder::Programs:
            path = u"\\Windows\\Start Menu\\Programs";
            break;
    }
    // One level at a time, as folders are made on the platform.
    for (size_t at = path.find(u'\\', 1);; at = path.find(u'\\', at + 1)) {
        const std::u16string level = path.substr(0, at);
        // A level another process made meanwhile is as good as one made here.
        if (!files::Stat(level)) (void)files::CreateDirectory(level);
        if (at == std::u16string::npos) break;
    }
    return path;
}

Status CreateShortcut(std::u16string_view shortcutPath, std::u16string_view target) {
    const std::string bytes = text::Utf16ToUtf8(target);
    // For the target "a\b" the file holds "3#a\b".
    return files::WriteAll(shortcutPath, std::to_string(bytes.size()) + "#" + bytes);
}

std::optional<std::u16string> ReadShortcut(std::u16string_view shortcutPath) {
    const Result<std::string> content = files::ReadAll(shortcutPath);
    if (!content) return std::nullopt;
    const size_t hash = content->find('#');
    // A '#' in first place means an empty length field and is refused.
    if (hash == std::string::npos || hash == 0) return std::nullopt;
    size_t length = 0;
    const auto [end, ec] = std::from_chars(content->data(), content->data() + hash, length);
    if (ec != std::errc() || end != content->data() + hash) return std::nullopt;
    // Fewer bytes than the stated length reject the file, and bytes past it are ignored; hash is
    // below the size, so the subtraction cannot wrap.
    if (content->size() - hash - 1 < length) return std::nullopt;
    return text::Utf8ToUtf16(std::string_view(*content).substr(hash + 1, length));
}

}  // namespace qv::shell
