// How the viewer shows a registry value: its name, its data as text by type, and its picture.
// Pure: bytes in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::regviewer {

inline constexpr char16_t kDefaultValueName[] = u"(Default)";
inline constexpr char16_t kValueNotSet[] = u"(value not set)";
inline constexpr char16_t kErrorText[] = u"(QVRegViewer ERROR !)";

// Indices into the image list both windows share.
enum Image : int {
    kImageKey = 0,
    kImageSelectedKey = 1,
    kImageString = 2,
    kImageNumber = 3,
    kImageBinary = 4,
    kImageMultiString = 5,
};

// String, binary, 32-bit number and multi-string values are listed and searched; others are not.
bool IsListedType(uint32_t type);
// The value list's text for the data: the string; every byte as two upper-case hex digits and a
// blank; the number in decimal (shorter data zero-extended); the first string of a
// multi-string. No data: "(value not set)", a number "0". nullopt for a type that is not listed.
std::optional<std::u16string> FormatData(uint32_t type, const uint8_t* data, size_t size);
// "(Default)" for the unnamed value.
std::u16string DisplayName(std::u16string_view name);
// Binary 4, number 3, multi-string 5, anything else 2.
Image ValueImage(uint32_t type);

}  // namespace qv::regviewer
