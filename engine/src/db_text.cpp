/*
 * Reads and writes the database's text form, one record per line as four tab-separated fields: id,
 * name, file type mask and signature hex. ParseDatabaseText walks the lines, skips blank and '#'
 * lines and hands every other line to ParseRecord, stopping at the first bad one with its line
 * number and reason. FormatDatabaseLine writes the form ParseRecord reads back, and FormatName and
 * UnescapeName escape and unescape a name so it survives splitting and trimming.
 */
#include "engine/db_text.h"

#include <charconv>
#include <cstdio>

#include "platform/text.h"

namespace qv::engine {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = s.find(separator);
        // Each part is trimmed, and a trailing separator still yields an empty last part: "a\tb\t"
        // gives three parts.
        parts.push_back(Trim(s.substr(0, at)));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

template <typename T>
bool ParseWhole(std::string_view s, T& value, int base) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // Requiring the end at the last character refuses trailing text such as "12ab", which
    // from_chars alone would read as 12.
    return ec == std::errc() && end == s.data() + s.size();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Reads the escapes FormatName writes; a raw control character is refused, as an editor may have
// mangled it.
std::optional<std::string> UnescapeName(std::u16string_view in, std::u16string& out) {
    for (size_t i = 0; i < in.size(); ++i) {
        const char16_t c = in[i];
        if (IsControl(c)) return "Name holds a control character (write it as \\xHH)";
        if (c != u'\\') {
            out += c;
            continue;
        }
        // A backslash at the very end sees '\0' here and falls through to the bad-escape error.
        const char16_t e = i + 1 < in.size() ? in[i + 1] : u'\0';
        if (e == u'\\' || e == u't' || e == u'n' || e == u'r') {
            out += e == u't' ? u'\t' : e == u'n' ? u'\n' : e == u'r' ? u'\r' : u'\\';
            ++i;
            continue;
        }
        const int high = e == u'x' && i + 2 < in.size() && in[i + 2] < 0x80
                             ? HexDigit(static_cast<char>(in[i + 2]))
                             : -1;
        const int low = high >= 0 && i + 3 < in.size() && in[i + 3] < 0x80
                            ? HexDigit(static_cast<char>(in[i + 3]))
                            : -1;
        // \x needs exactly two hex digits and \x00 is refused, so "\x7" or a trailing "\x" fails;
        // the position reported is the backslash's, counted from one.
        if (low < 0 || high * 16 + low == 0)
            return "Name holds a bad escape at character " + std::to_string(i + 1) +
                   " (use \\\\, \\t, \\n, \\r or \\x01 to \\xFF)";
        out += static_cast<char16_t>(high * 16 + low);
        i += 3;
    }
    return std::nullopt;
}

// A name as one field of a line: what a line or field would split, what trimming would drop and
// what would not show is escaped.
std::string FormatName(std::u16string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        // A space is escaped only at either end, since Trim would drop it there: " a b" is written
        // as "\x20a b".
        const bool edge = i == 0 || i + 1 == name.size();
        if (c == u'\\')
            out += "\\\\";
        else if (c == u'\t')
            out += "\\t";
        else if (c == u'\n')
            out += "\\n";
        else if (c == u'\r')
            out += "\\r";
        else if (IsControl(c) || (edge && c == u' '))
            out += text::FormatA("\\x%02X", static_cast<unsigned>(c));
        else
            out += text::Utf16ToUtf8(std::u16string_view(&c, 1));
    }
    return out;
}

std::optional<std::string> ParseRecord(std::string_view line, VirusRecord& record) {
    const std::vector<std::string_view> fields = Split(line, '\t');
    if (fields.size() != 4)
        return "expected 4 tab-separated fields (Id, Name, FileTypeMask, Signature), found " +
               std::to_string(fields.size());

    if (!ParseWhole(fields[0], record.Id, 10))
        return "Id '" + std::string(fields[0]) + "' is not a 32-bit decimal number";

    std::u16string name;
    if (auto reason = UnescapeName(text::Utf8ToUtf16(fields[1]), name)) return reason;
    if (name.empty()) return "Name is empty";
    if (name.size() > kVirusNameSize - 1)
        return "Name has " + std::to_string(name.size()) + " characters, at most 63 are allowed";
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] > 0xFF) return "Name holds a character that is not 8-bit text";
        record.Name[i] = static_cast<uint8_t>(name[i]);
    }

    std::string_view mask = fields[2];
    // The prefix is taken only with a digit after it, so a bare "0x" is parsed as decimal and
    // refused.
    const bool hex = mask.size() > 2 && mask[0] == '0' && (mask[1] == 'x' || mask[1] == 'X');
    if (hex) mask.remove_prefix(2);
    if (!ParseWhole(mask, record.FileTypeMask, hex ? 16 : 10))
        return "FileTypeMask '" + std::string(fields[2]) +
               "' is not a 32-bit number (decimal or 0x hex)";

    size_t length = 0;
    std::string_view sig = fields[3];
    // Spaces may separate pairs but not split one: "4D 5A90" gives three bytes, while "4 D" fails.
    for (size_t i = 0; i < sig.size();) {
        if (sig[i] == ' ') {
            ++i;
            continue;
        }
        const int high = HexDigit(sig[i]);
        const int low = i + 1 < sig.size() ? HexDigit(sig[i + 1]) : -1;
        if (high < 0 || low < 0)
            return "Signature must be hex pairs; bad text at character " + std::to_string(i + 1);
        // The check comes before each store, so exactly kSignatureSize bytes are accepted and one
        // more fails.
        if (length == kSignatureSize) return "Signature is longer than 256 bytes";
        record.Signature[length++] = static_cast<uint8_t>(high * 16 + low);
        i += 2;
    }
    if (length == 0) return "Signature is empty";
    record.SignatureLength = static_cast<int32_t>(length);
    return std::nullopt;
}

}  // namespace

DatabaseText ParseDatabaseText(std::string_view text) {
    DatabaseText out;
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line with no newline is still read, and a final newline adds no empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Every line is counted from one, blank and comment lines too, so the number matches an
        // editor's.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only a '#' in the first column marks a comment; an indented one is parsed as a record.
        // Trimming first also keeps front() from being called on an empty line.
        if (Trim(line).empty() || line.front() == '#') continue;
        VirusRecord record;
        if (auto reason = ParseRecord(line, record)) {
            // Records parsed before the bad line stay in out.records.
            out.error = DatabaseTextError{number, *reason};
            return out;
        }
        out.records.push_back(record);
    }
    return out;
}

std::string FormatDatabaseLine(const VirusRecord& record) {
    // The mask is written as 0x and eight hex digits, the form ParseRecord's hex branch reads.
    std::string line = std::to_string(record.Id) + '\t' + FormatName(record.WideName()) + '\t' +
                       text::FormatA("0x%08X", record.FileTypeMask) + '\t';
    // The cast keeps a byte above 0x7F from widening to a negative value; the pairs come out
    // lowercase with no spaces, and ParseRecord accepts both.
    for (char c : record.SignatureBytes()) line += text::FormatA("%02x", static_cast<uint8_t>(c));
    return line;
}

}  // namespace qv::engine
