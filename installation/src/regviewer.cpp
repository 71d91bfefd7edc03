/*
 * Packs and unpacks the 8-byte block that the registry viewer and its starter share,
 * little-endian, with the window at offset 0 and the status at 4. It also builds the viewer's path
 * from an installation folder and tests a command line for its start switch.
 */
#include "installation/regviewer.h"

#include "platform/bytes.h"

namespace qv::regviewer {

std::array<uint8_t, kBlockSize> EncodeBlock(const Block& block) {
    std::array<uint8_t, kBlockSize> out{};
    bytes::PutU32(out.data() + kWindowOffset, block.window);
    bytes::PutU32(out.data() + kStatusOffset, block.status);
    return out;
}

Block DecodeBlock(const uint8_t* bytes) {
    return {bytes::GetLe<uint32_t>(bytes + kWindowOffset),
            bytes::GetLe<uint32_t>(bytes + kStatusOffset)};
}

// Reads only the low 16 bits of the 32-bit status field; in little-endian order these are the
// field's first two bytes.
uint16_t StatusOf(const uint8_t* bytes) {
    return bytes::GetLe<uint16_t>(bytes + kStatusOffset);
}

std::u16string ProgramPath(std::u16string_view installFolder) {
    std::u16string path(installFolder);
    path += kProgram;
    return path;
}

bool HasStartSwitch(std::u16string_view commandLine) {
    // The switch counts anywhere in the line, not only as a separate word.
    return commandLine.find(kStartSwitch) != std::u16string_view::npos;
}

}  // namespace qv::regviewer
