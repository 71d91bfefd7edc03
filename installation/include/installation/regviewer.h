// What the registry viewer and the utility object that starts it agree on: the program, its
// start-up switch, the control file, the named block and events of the channel, and the block's
// layout. Both sides include this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::regviewer {

// Appended to the installation folder ("%s\QVRegViewer.exe").
constexpr std::u16string_view kProgram = u"\\QVRegViewer.exe";
constexpr std::u16string_view kStartSwitch = u"-gxiw0599";

// The control file in the root folder that backs the block.
inline constexpr char16_t kControlFile[] = u"\\_QVRV_$_ctrl";
inline constexpr char16_t kBlockName[] = u"QVRVShrData";
// Viewer to starter: the status in the block has changed (manual reset).
inline constexpr char16_t kStatusEvent[] = u"QVRV_EVT";
// Starter to viewer: end now (automatic reset).
inline constexpr char16_t kEndEvent[] = u"QVRV_END";
// Viewer to starter: the window and the channel are ready (automatic reset).
inline constexpr char16_t kStartupEvent[] = u"QVRVStartup";

// The block, little-endian: the viewer's main window, then its status.
constexpr size_t kWindowOffset = 0;
constexpr size_t kStatusOffset = 4;
constexpr size_t kBlockSize = 8;
static_assert(kStatusOffset + 4 == kBlockSize);

// 0 is what the starter reports while it is not connected.
constexpr uint16_t kStatusNotConnected = 0;
constexpr uint16_t kStatusActive = 1;
constexpr uint16_t kStatusLeft = 2;

struct Block {
    uint32_t window = 0;
    uint32_t status = 0;
};

std::array<uint8_t, kBlockSize> EncodeBlock(const Block& block);
Block DecodeBlock(const uint8_t* bytes);
// The starter reads the status as a 16-bit value.
uint16_t StatusOf(const uint8_t* bytes);

// The viewer's path in an installation folder, and whether a command line lets it run.
std::u16string ProgramPath(std::u16string_view installFolder);
bool HasStartSwitch(std::u16string_view commandLine);

}  // namespace qv::regviewer
