/*
 * Turns raw registry value data into the one-line text the lists show, and picks a value's display
 * name and image from its type.
 */
#include "regviewer/format.h"

#include <new>

#include "platform/registry.h"
#include "platform/text.h"

namespace qv::regviewer {

namespace reg = qv::registry;

bool IsListedType(uint32_t type) {
    // Only these four types are shown. FormatData turns every other type into nullopt, and callers
    // drop those values.
    return type == reg::REG_SZ || type == reg::REG_BINARY || type == reg::REG_DWORD ||
           type == reg::REG_MULTI_SZ;
}

std::optional<std::u16string> FormatData(uint32_t type, const uint8_t* data, size_t size) {
    if (!IsListedType(type)) return std::nullopt;
    // Empty data shows "0" for a DWORD and kValueNotSet for the other listed types.
    if (size == 0) return std::u16string(type == reg::REG_DWORD ? u"0" : kValueNotSet);
    try {
        switch (type) {
            case reg::REG_SZ:
                return reg::StringFromData(data, size);
            case reg::REG_DWORD:
                return text::Format("%u", reg::DwordFromData(data, size));
            case reg::REG_MULTI_SZ: {
                auto strings = reg::MultiStringFromData(data, size);
                // Only the first string of a multi-string is shown, and data holding no strings
                // shows as empty text.
                return strings.empty() ? std::u16string() : std::move(strings.front());
            }
            default: {
                static constexpr char16_t kHex[] = u"0123456789ABCDEF";
                std::u16string out;
                // Each byte becomes two upper-case hex digits and a space, so bytes 0x1F 0xA0 give
                // "1F A0 ", trailing space included.
                out.reserve(size * 3);
                for (size_t i = 0; i < size; ++i) {
                    out.push_back(kHex[data[i] >> 4]);
                    out.push_back(kHex[data[i] & 0xF]);
                    out.push_back(u' ');
                }
                return out;
            }
        }
    } catch (const std::bad_alloc&) {
        // If memory runs out while the text is built, the row gets kErrorText and the exception
        // goes no further.
        return std::u16string(kErrorText);
    }
}

std::u16string DisplayName(std::u16string_view name) {
    return name.empty() ? std::u16string(kDefaultValueName) : std::u16string(name);
}

Image ValueImage(uint32_t type) {
    switch (type) {
        case reg::REG_BINARY:
            return kImageBinary;
        case reg::REG_DWORD:
            return kImageNumber;
        case reg::REG_MULTI_SZ:
            return kImageMultiString;
        default:
            // REG_SZ and any other type get the string image.
            return kImageString;
    }
}

}  // namespace qv::regviewer
