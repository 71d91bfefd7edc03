// The 8-bit bitmap file of the interface's pictures: file header, information header, a palette of
// 256 entries and uncompressed rows, bottom row first, each padded to four bytes. A pure codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv::bitmap {

constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kInfoHeaderBytes = 40;
constexpr size_t kPaletteEntries = 256;
constexpr size_t kPaletteBytes = kPaletteEntries * 4;
constexpr size_t kPixelOffset = kFileHeaderBytes + kInfoHeaderBytes + kPaletteBytes;
static_assert(kPixelOffset == 1078);

// Palette colours as 0xRRGGBB.
using Palette = std::array<uint32_t, kPaletteEntries>;

constexpr size_t RowBytes(uint32_t width) {
    return (width + 3) / 4 * 4;
}
constexpr size_t FileBytes(uint32_t width, uint32_t height) {
    return kPixelOffset + RowBytes(width) * height;
}

// `indices` holds width × height palette indices, top row first.
std::vector<uint8_t> Encode(uint32_t width, uint32_t height, const Palette& palette,
                            const std::vector<uint8_t>& indices);

struct Header {
    uint32_t fileSize = 0;
    uint32_t pixelOffset = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitCount = 0;
    uint32_t compression = 0;
};
// nullopt unless the bytes begin with "BM" and hold both headers.
std::optional<Header> ParseHeader(const uint8_t* data, size_t size);

}  // namespace qv::bitmap
