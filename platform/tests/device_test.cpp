/*
 * Tests device paths. NormalizePath joins separators, drops '.' and empty parts, and clamps ".."
 * at the device root. ToHostPath and FromHostPath map between device paths and host paths under
 * the device's fs/ folder. Root picks the device folder from the environment.
 */
#include "platform/device.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "qvtest/device.h"

using qv::device::FromHostPath;
using qv::device::NormalizePath;
using qv::device::ToHostPath;

TEST(DevicePath, NormalizesAndClampsAtTheRoot) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"\\", u"\\"},
        {u"", u"\\"},
        {u"\\My Documents\\report.txt", u"\\My Documents\\report.txt"},
        {u"Temp\\a", u"\\Temp\\a"},  // no current folder: taken from the root
        {u"\\a\\\\b\\.\\c\\", u"\\a\\b\\c"},
        {u"\\a\\..\\b", u"\\b"},
        {u"\\..\\..\\etc\\passwd", u"\\etc\\passwd"},
        {u"\\a\\..\\..\\..\\x", u"\\x"},
        {u"/a/b/../c", u"\\a\\c"},
        {u"\\..", u"\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizePath(c.in), c.out) << qv::text::Utf16ToUtf8(c.in);
}

TEST(DevicePath, HostPathsStayInsideTheDevice) {
    qvtest::TempDevice dev;
    EXPECT_EQ(ToHostPath(u"\\"), dev.Fs());
    EXPECT_EQ(ToHostPath(u"\\Temp\\x.txt"), dev.Fs() / "Temp" / "x.txt");
    // ".." past the root is clamped, so the host path stays inside fs/.
    EXPECT_EQ(ToHostPath(u"\\..\\..\\x"), dev.Fs() / "x");
    EXPECT_EQ(ToHostPath(u"\\Käse"), dev.Fs() / "Käse");
}

TEST(DevicePath, FromHostPath) {
    qvtest::TempDevice dev;
    EXPECT_EQ(FromHostPath(dev.Fs()), u"\\");
    EXPECT_EQ(FromHostPath(dev.Fs() / "a" / "b.txt"), u"\\a\\b.txt");
    // The device root holds fs/ but is not itself on the device, so it has no device path.
    EXPECT_EQ(FromHostPath(dev.Root()), std::nullopt);
    EXPECT_EQ(FromHostPath("/etc/passwd"), std::nullopt);
}

TEST(DevicePath, DefaultDeviceFollowsXdgDataHome) {
    qvtest::TempDevice dev;  // restores QV_DEVICE afterwards
    // With QV_DEVICE unset, Root is taken from XDG_DATA_HOME, and the fs/ folder is created there.
    unsetenv("QV_DEVICE");
    const auto xdg = dev.Root() / "xdg";
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    EXPECT_EQ(qv::device::Root(), xdg / "quorvantis");
    EXPECT_TRUE(std::filesystem::is_directory(xdg / "quorvantis" / "fs"));
    // Without XDG_DATA_HOME, Root falls back to .local/share under HOME.
    unsetenv("XDG_DATA_HOME");
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dev.Root().c_str(), 1);
    EXPECT_EQ(qv::device::Root(), dev.Root() / ".local" / "share" / "quorvantis");
    setenv("HOME", home.c_str(), 1);
}
