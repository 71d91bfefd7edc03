// The guard's pictures, by their resource numbers, and the order of the main dialog's animation.
#pragma once

#include <array>

namespace qv::guard {

constexpr int kApplicationIcon = 128;
constexpr int kDialogIcon = 127;
constexpr int kFirstFrameBitmap = 157;
constexpr int kLastFrameBitmap = 179;
// Bitmap 162 twice and the others once, in the order they were drawn to be shown.
constexpr std::array<int, 24> kAnimationFrames = {157, 158, 159, 160, 161, 162, 162, 163,
                                                  164, 166, 165, 176, 168, 169, 170, 171,
                                                  172, 173, 174, 175, 167, 179, 178, 177};

// ":/guard/N.png".
inline constexpr char kPictureResourceFormat[] = ":/guard/%1.png";

// Registers the pictures' resources; they live in a static library, which nothing else would
// pull into the program.
void LoadPictures();

}  // namespace qv::guard
