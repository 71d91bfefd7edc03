// Text at the suite's boundaries is UTF-16; 8-bit text is UTF-8. One lowering and one
// case-insensitive comparison serve every caller, so paths and names compare alike everywhere.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace qv::text {

// Lossless for every byte string: each byte that is not part of valid UTF-8 becomes the lone
// surrogate U+DC80 + (byte - 0x80) and turns back into that byte, so a host name always leads back
// to its file. Other lone surrogates, which no byte string gives, become U+FFFD. Shown text may
// render the escapes as replacement characters; paths must not.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// Host names hold characters that a device name cannot: the separator '\', the wildcard and
// reserved characters * ? : " < > | and control characters 1-31. Each travels in a device name as
// the private-use character U+F000 + its code. A host name that already holds one of those
// private-use characters keeps it as the escapes of its three bytes, so that every host name has
// exactly one device name and leads back to itself. A raw reserved character in a device name
// (typed by a person) stays itself on the host.
std::u16string HostNameToDevice(std::string_view hostName);
std::string DeviceNameToHost(std::u16string_view deviceName);
// Whether a device name may not hold c raw (the characters above).
bool IsReservedInDeviceName(char16_t c);
inline constexpr char16_t kReservedNameBase = 0xF000;

// Each byte becomes one code unit (the database's "widened character by character").
std::u16string WidenLatin1(std::string_view s);

char LowerAscii(char c);
std::string LowerAscii(std::string_view s);

// Simple one-to-one Unicode lower-casing of a code unit; surrogates are left alone.
char16_t LowerUtf16(char16_t c);
std::u16string LowerUtf16(std::u16string_view s);

// <0, 0 or >0 as a compares to b after LowerUtf16 of both.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return CompareNoCase(a, b) == 0;
}

// printf formats, produced with snprintf and then widened from UTF-8, so padding and rounding
// are those of the C library. A %s argument is 8-bit (UTF-8) text.
std::string FormatA(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatAV(const char* format, va_list args);
std::u16string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Length of a NUL-terminated UTF-16 string held in a fixed field (the field's size if no NUL).
size_t FieldLength(const char16_t* field, size_t capacity);
// Copies s into a fixed field of `capacity` code units, truncating to capacity-1 and terminating.
// Returns false when s had to be truncated.
bool CopyToField(char16_t* field, size_t capacity, std::u16string_view s);

// Text as a person reads it in a log or on a terminal, escaped as `ls -b` escapes names: control
// characters as \n, \r, \t, \e, ... or octal, a backslash doubled, bytes that are not UTF-8 in
// octal. A name shown this way can neither drive the terminal nor forge a line.
std::string Escaped(std::string_view utf8);
// The words of a small piece of HTML (a notification's body): tags dropped, the common entities
// decoded, runs of blanks made one.
std::string HtmlWords(std::string_view html);

}  // namespace qv::text
