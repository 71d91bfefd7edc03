/*
 * Writes an 8-bit palette bitmap into a zero-filled byte vector sized by FileBytes, and reads back
 * the header fields that a check needs. Encode stores both headers at fixed offsets, then the 256
 * palette entries, then the pixel rows. The caller gives rows top first and the file stores them
 * bottom first, so Encode reverses their order. ParseHeader reads the same offsets after it checks
 * the mark and the length, and it returns the fields as they are stored.
 */
#include "bitmap.h"

#include <stdexcept>

#include "platform/bytes.h"

namespace qv::bitmap {

namespace {

namespace bytes = qv::bytes;

// File header.
constexpr size_t kMark = 0;  // "BM"
constexpr size_t kFileSize = 2;
constexpr size_t kReserved = 6;
constexpr size_t kOffBits = 10;
// Information header.
constexpr size_t kInfo = kFileHeaderBytes;
// Offsets in the information header count from its start at byte 14, so kWidth is 18, kBitCount is
// 28 and kPalette is 54.
constexpr size_t kInfoSize = kInfo + 0;
constexpr size_t kWidth = kInfo + 4;
constexpr size_t kHeight = kInfo + 8;
constexpr size_t kPlanes = kInfo + 12;
constexpr size_t kBitCount = kInfo + 14;
constexpr size_t kCompression = kInfo + 16;
constexpr size_t kSizeImage = kInfo + 20;
constexpr size_t kXPelsPerMeter = kInfo + 24;
constexpr size_t kYPelsPerMeter = kInfo + 28;
constexpr size_t kClrUsed = kInfo + 32;
constexpr size_t kClrImportant = kInfo + 36;
constexpr size_t kPalette = kInfo + kInfoHeaderBytes;
// These tie the field offsets to the sizes in bitmap.h. Adding or resizing a field without moving
// kPalette, or changing the palette size, fails the build instead of shifting the pixels.
static_assert(kClrImportant + 4 == kPalette);
static_assert(kPalette + kPaletteBytes == kPixelOffset);

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kPelsPerMeter = 2835;  // 72 dots per inch

}  // namespace

std::vector<uint8_t> Encode(uint32_t width, uint32_t height, const Palette& palette,
                            const std::vector<uint8_t>& indices) {
    // This check also guards the row loop, which reads indices[y × width + x] unchecked;
    // size_t{width} widens the product before the multiplication.
    if (width == 0 || height == 0 || indices.size() != size_t{width} * height)
        throw std::invalid_argument("bitmap: the pixels do not match the size");
    // Rows are padded to a multiple of four: width 150 gives 152 bytes, so the 150×50 logo takes
    // 1078 + 152 × 50 = 8678 bytes.
    const size_t rowBytes = RowBytes(width);
    // Zero-filled, so the padding at the end of each row needs no writing.
    std::vector<uint8_t> out(FileBytes(width, height), 0);
    uint8_t* p = out.data();
    p[kMark] = 'B';
    p[kMark + 1] = 'M';
    bytes::PutU32(p + kFileSize, static_cast<uint32_t>(out.size()));
    bytes::PutU32(p + kReserved, 0);
    bytes::PutU32(p + kOffBits, kPixelOffset);
    bytes::PutU32(p + kInfoSize, kInfoHeaderBytes);
    bytes::PutU32(p + kWidth, width);
    bytes::PutU32(p + kHeight, height);  // positive: bottom row first
    bytes::PutU16(p + kPlanes, 1);
    bytes::PutU16(p + kBitCount, 8);
    bytes::PutU32(p + kCompression, kBiRgb);
    // This counts the padded rows, not width × height.
    bytes::PutU32(p + kSizeImage, static_cast<uint32_t>(rowBytes * height));
    bytes::PutU32(p + kXPelsPerMeter, kPelsPerMeter);
    bytes::PutU32(p + kYPelsPerMeter, kPelsPerMeter);
    bytes::PutU32(p + kClrUsed, kPaletteEntries);
    bytes::PutU32(p + kClrImportant, 0);
    for (size_t i = 0; i < kPaletteEntries; ++i) {
        // Palette values are 0xRRGGBB, so the low byte is blue and the shifts by 8 and 16 give
        // green and red, in the file's blue-first order.
        uint8_t* entry = p + kPalette + 4 * i;  // blue, green, red, reserved
        entry[0] = static_cast<uint8_t>(palette[i]);
        entry[1] = static_cast<uint8_t>(palette[i] >> 8);
        entry[2] = static_cast<uint8_t>(palette[i] >> 16);
        entry[3] = 0;
    }
    for (uint32_t y = 0; y < height; ++y) {
        // Source row y lands at file row height − 1 − y: with height 24 and rowBytes 24, the top
        // row starts at 1078 + 24 × 23 = 1630.
        uint8_t* row = p + kPixelOffset + rowBytes * (height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) row[x] = indices[size_t{y} * width + x];
    }
    return out;
}

std::optional<Header> ParseHeader(const uint8_t* data, size_t size) {
    // Only the 54 header bytes must be present. The palette and pixels go unchecked, and the size
    // fields are not compared with size.
    if (size < kPalette || data[kMark] != 'B' || data[kMark + 1] != 'M') return std::nullopt;
    Header h;
    h.fileSize = bytes::GetU32(data + kFileSize);
    h.pixelOffset = bytes::GetU32(data + kOffBits);
    // Read as signed, because the format allows a negative height for top-first rows; Encode
    // writes only positive ones.
    h.width = static_cast<int32_t>(bytes::GetU32(data + kWidth));
    h.height = static_cast<int32_t>(bytes::GetU32(data + kHeight));
    h.bitCount = bytes::GetU16(data + kBitCount);
    h.compression = bytes::GetU32(data + kCompression);
    return h;
}

}  // namespace qv::bitmap
