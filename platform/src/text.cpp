#include "platform/text.h"

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cwctype>
#include <vector>

namespace qv::text {

namespace {

// A byte that is not part of valid UTF-8 travels as a lone low surrogate and comes back as itself.
constexpr char16_t kEscapeBase = 0xDC00;
// Only bytes 0x80 to 0xFF are ever escaped, since every byte below 0x80 is valid on its own, so
// escapes fall between kEscapeFirst and kEscapeLast.
constexpr char16_t kEscapeFirst = 0xDC80;
constexpr char16_t kEscapeLast = 0xDCFF;

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        size_t len = 0;  // 0: not the start of a valid sequence
        auto cont = [&](size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        auto bits = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
            // Lead bytes 0xC0 and 0xC1 are excluded above because they can only start overlong
            // forms.
            cp = ((b0 & 0x1Fu) << 6) | bits(1);
            len = 2;
        } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
            cp = ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
            // A three-byte form must give at least 0x800 and no surrogate; E0 80 80, say, gives 0,
            // so each of its bytes is escaped instead.
            if (cp >= 0x800 && !(cp >= 0xD800 && cp < 0xE000)) len = 3;
        } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
            cp = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
            // Leads stop at 0xF4 and the value at 0x10FFFF, the last code point a surrogate pair
            // can carry.
            if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
        }
        // Only the lead byte is consumed here, so the bytes after it are each judged again, and
        // stray continuation bytes get escaped in turn.
        if (len == 0) {
            out.push_back(static_cast<char16_t>(kEscapeBase + b0));
            ++i;
            continue;
        }
        i += len;
        // Example: U+1F600 less 0x10000 is 0xF600, giving the pair 0xD83D, 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate followed by any low surrogate is read as a pair before the escape test,
        // so an escape only turns back into a byte when it stands alone.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= kEscapeFirst && cp <= kEscapeLast) {
            // An escape writes its original byte without UTF-8 encoding: 0xDCFF gives the byte
            // 0xFF.
            out.push_back(static_cast<char>(cp - kEscapeBase));
            continue;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;  // no byte string gives this lone surrogate
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool IsReservedInDeviceName(char16_t c) {
    // Codes 1 to 31 and the eight listed punctuation marks count; NUL and '/' do not.
    return (c >= 1 && c <= 31) ||
           std::u16string_view(u"\\*?:\"<>|").find(c) != std::u16string_view::npos;
}

namespace {

// A private-use character that stands for a reserved one.
bool IsReservedStandIn(char16_t c) {
    // A character counts only when it lies in the 0x80 slots after kReservedNameBase and its
    // offset there is itself reserved, so unused slots pass through unchanged.
    return c >= kReservedNameBase && c < kReservedNameBase + 0x80 &&
           IsReservedInDeviceName(static_cast<char16_t>(c - kReservedNameBase));
}

}  // namespace

std::u16string HostNameToDevice(std::string_view hostName) {
    const std::u16string wide = Utf8ToUtf16(hostName);
    std::u16string out;
    out.reserve(wide.size());
    for (const char16_t c : wide) {
        // Reserved characters move up by kReservedNameBase, so ':' becomes kReservedNameBase +
        // 0x3A.
        if (IsReservedInDeviceName(c)) {
            out.push_back(static_cast<char16_t>(kReservedNameBase + c));
        } else if (IsReservedStandIn(c)) {
            // The host's own stand-in character goes as its UTF-8 bytes, each escaped.
            out.push_back(static_cast<char16_t>(kEscapeBase + 0xEF));
            // Each escaped byte comes back as itself through Utf16ToUtf8. DeviceNameToHost
            // therefore writes these bytes back instead of turning the character into a reserved
            // one, which would change the host name.
            out.push_back(static_cast<char16_t>(kEscapeBase + (0x80 | ((c >> 6) & 0x3F))));
            out.push_back(static_cast<char16_t>(kEscapeBase + (0x80 | (c & 0x3F))));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string DeviceNameToHost(std::u16string_view deviceName) {
    std::u16string host(deviceName);
    for (char16_t& c : host)
        if (IsReservedStandIn(c)) c = static_cast<char16_t>(c - kReservedNameBase);
    return Utf16ToUtf8(host);
}

std::u16string WidenLatin1(std::string_view s) {
    std::u16string out(s.size(), u'\0');
    for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
    return out;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = LowerAscii(c);
    return out;
}

namespace {

// The C.UTF-8 locale carries the full simple case mapping, independent of the user's locale.
locale_t CaseLocale() {
    static locale_t loc = [] {
        // Made once, on first use, and kept for the life of the process; if C.UTF-8 cannot be
        // made, the plain C locale is used.
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

// Lowering is on every path comparison; a table makes it a lookup.
const std::vector<char16_t>& LowerTable() {
    static const std::vector<char16_t> table = [] {
        std::vector<char16_t> t(0x10000);
        locale_t loc = CaseLocale();
        for (uint32_t c = 0; c < 0x10000; ++c) {
            // Surrogate code units map to themselves; only whole BMP characters are lowered, so
            // characters outside the BMP are never folded.
            if (c >= 0xD800 && c < 0xE000) {
                t[c] = static_cast<char16_t>(c);
                continue;
            }
            const wint_t lower = towlower_l(static_cast<wint_t>(c), loc);
            // A lowercase form outside the BMP cannot fit in one code unit, so the character keeps
            // its own value.
            t[c] = lower < 0x10000 ? static_cast<char16_t>(lower) : static_cast<char16_t>(c);
        }
        return t;
    }();
    return table;
}

}  // namespace

char16_t LowerUtf16(char16_t c) {
    // ASCII is handled inline, so plain names never build the table.
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    return LowerTable()[c];
}

std::u16string LowerUtf16(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = LowerUtf16(c);
    return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = LowerUtf16(a[i]);
        const char16_t y = LowerUtf16(b[i]);
        // Units are compared after lowering; "abc" and "ABD" differ at c and d, giving -1.
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // When one string is a prefix of the other, the shorter sorts first: "ab" before "abc".
    return a.size() < b.size() ? -1 : 1;
}

std::string FormatAV(const char* format, va_list args) {
    va_list copy;
    // The sizing pass spends the copy, which leaves args unspent for the second pass.
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // vsnprintf returns the full length it needs. A 300-character result does not fit in 256
    // bytes, so a 301-byte buffer is filled and cut back to 300 to drop the terminator.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string FormatA(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatAV(format, args);
    va_end(args);
    return out;
}

std::u16string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatAV(format, args);
    va_end(args);
    return Utf8ToUtf16(out);
}

size_t FieldLength(const char16_t* field, size_t capacity) {
    // Without a NUL within capacity, the length is the capacity itself.
    size_t n = 0;
    while (n < capacity && field[n] != u'\0') ++n;
    return n;
}

bool CopyToField(char16_t* field, size_t capacity, std::u16string_view s) {
    // With no room even for a terminator, nothing is written and only an empty string counts as
    // copied.
    if (capacity == 0) return s.empty();
    const size_t n = std::min(s.size(), capacity - 1);
    std::copy(s.begin(), s.begin() + static_cast<ptrdiff_t>(n), field);
    // Everything after the text, terminator included, is zeroed; with capacity 4, "hello" is
    // stored as "hel" and a NUL, and false is returned.
    std::fill(field + n, field + capacity, u'\0');
    return n == s.size();
}

namespace {

// The length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string Escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            const size_t n = Utf8Length(s, i);
            if (n > 0) {
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
        }
        ++i;
        switch (b) {
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\v':
                out += "\\v";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case 0x1B:
                out += "\\e";
                continue;
            // Backslash is doubled, so every escape in the output reads only one way.
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        // Other control bytes, DEL and stray high bytes become three octal digits: 0x01 as "\001",
        // 0xFF as "\377".
        if (b < 0x20 || b >= 0x7F) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", b);
            out += octal;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

std::string HtmlWords(std::string_view html) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'},   {"&gt;", '>'},   {"&amp;", '&'},
        {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
    std::string out;
    bool inTag = false, blank = true;
    for (size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (inTag) {
            // A tag ends at the first '>' and counts as a word break, unless the output is empty
            // or already ends in a space.
            inTag = c != '>';
            if (!inTag && !blank) out += ' ', blank = true;
            continue;
        }
        if (c == '<') {
            inTag = true;
            continue;
        }
        char decoded = c;
        if (c == '&') {
            for (const auto& [name, value] : kEntities) {
                // Only these six entities are decoded; any other '&' stays as a plain character.
                if (html.substr(i, name.size()) == name) {
                    decoded = value;
                    i += name.size() - 1;
                    break;
                }
            }
        }
        // Only the space character is collapsed; tabs and newlines stay. Example:
        // "<b>Virus</b>&nbsp;found" gives "Virus found", because the space from the closing tag
        // swallows the decoded &nbsp;.
        if (decoded == ' ') {
            if (!blank) out += ' ';
            blank = true;
        } else {
            out += decoded;
            blank = false;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace qv::text
