// The registry viewer's contract: the block's bytes both ways, the program path and the switch.
#include "installation/regviewer.h"

#include <gtest/gtest.h>

namespace {

using namespace qv::regviewer;

TEST(RegViewerContract, BlockBytesBothWays) {
    const auto bytes = EncodeBlock({0x01A0002Bu, kStatusLeft});
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0x2B, 0x00, 0xA0, 0x01, 0x02, 0x00, 0x00, 0x00}));
    const Block back = DecodeBlock(bytes.data());
    EXPECT_EQ(back.window, 0x01A0002Bu);
    EXPECT_EQ(back.status, kStatusLeft);
    // The starter reads only the low 16 bits of the status.
    const auto wide = EncodeBlock({7, 0x00030001});
    EXPECT_EQ(StatusOf(wide.data()), kStatusActive);
}

TEST(RegViewerContract, ProgramPathAndSwitch) {
    EXPECT_EQ(ProgramPath(u"\\Program Files\\QV"), u"\\Program Files\\QV\\QVRegViewer.exe");
    EXPECT_TRUE(HasStartSwitch(u"-gxiw0599"));
    EXPECT_TRUE(HasStartSwitch(u"x -gxiw0599 y"));
    EXPECT_FALSE(HasStartSwitch(u""));
    EXPECT_FALSE(HasStartSwitch(u"-gxiw059"));
    EXPECT_FALSE(HasStartSwitch(u"-GXIW0599"));
}

}  // namespace
