// Storage cards: host folders seen as folders of the device's root, by the same rules as fs/.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

using namespace qv::files;
namespace fs = std::filesystem;
namespace reg = qv::registry;

namespace {

void WriteHost(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadHost(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds a card by writing a value under kStorageCardsKey in the local-machine hive. The value's
// name becomes the root folder's name, and its data is the host folder's path in UTF-16.
void Insert(std::u16string_view name, const fs::path& host) {
    ASSERT_TRUE(reg::SetString(reg::Hive::LocalMachine, kStorageCardsKey, name,
                               qv::text::Utf8ToUtf16(host.string()))
                    .ok());
}

// Ejects by deleting that value. The key must already exist, which holds once Insert has run.
void Eject(std::u16string_view name) {
    reg::Key key;
    ASSERT_TRUE(reg::OpenKey(reg::Key::Root(reg::Hive::LocalMachine), kStorageCardsKey, key).ok());
    ASSERT_TRUE(reg::DeleteValue(key, name).ok());
}

class CardsTest : public ::testing::Test {
protected:
    // The device gets its own \Storage Card folder before a card with the same name goes in, so
    // tests can tell which of the two a path reaches.
    void SetUp() override {
        host = dev.Root() / "card-host";
        fs::create_directories(host / "sub");
        WriteHost(host / "sub" / "a.txt", "on the card");
        dev.WriteFile("\\Storage Card\\hidden.txt", "device's own");
        dev.WriteFile("\\Windows\\w.txt", "w");
        dev.WriteFile("\\z.txt", "z");
        Insert(u"Storage Card", host);
    }
    qvtest::TempDevice dev;
    fs::path host;
};

}  // namespace

TEST_F(CardsTest, CardIsAFolderOfTheRootWinningOverTheDevicesEntry) {
    // The root lists that name once, though both the card and the device's own folder carry it.
    // Entries come in byte order.
    EXPECT_EQ(qvtest::FoundNames(u"\\*.*"),
              (std::vector<std::u16string>{u"Storage Card", u"Windows", u"z.txt"}));
    auto st = Stat(u"\\Storage Card");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->attributes & kAttrDirectory);
    EXPECT_EQ(qvtest::FoundNames(u"\\Storage Card\\*.*"), std::vector<std::u16string>{u"sub"});
    EXPECT_EQ(ReadAll(u"\\Storage Card\\sub\\a.txt"), "on the card");
    // The device's own file under the same folder name is out of reach while the card is in.
    EXPECT_FALSE(ReadAll(u"\\Storage Card\\hidden.txt"));
    EXPECT_TRUE(WriteAll(u"\\Storage Card\\sub\\new.txt", "written"));
    EXPECT_EQ(ReadHost(host / "sub" / "new.txt"), "written");
    EXPECT_TRUE(CreateDirectory(u"\\Storage Card\\made"));
    EXPECT_TRUE(fs::is_directory(host / "made"));
    // The card's folder itself is not removed, moved or recreated from the device.
    EXPECT_FALSE(RemoveDirectory(u"\\Storage Card"));
    EXPECT_FALSE(MoveFile(u"\\Storage Card", u"\\elsewhere"));
    EXPECT_FALSE(CreateDirectory(u"\\Storage Card"));
    EXPECT_TRUE(fs::is_directory(host));
    // A device path on the card resolves to the file inside the card's host folder.
    EXPECT_EQ(fs::path(*HostPathBeneath(u"\\Storage Card\\sub\\a.txt")),
              fs::canonical(host / "sub" / "a.txt"));
    // The fs/ entry comes back when the card is ejected.
    Eject(u"Storage Card");
    // After Eject the same path reaches fs/ again, and the card's files are gone from it.
    EXPECT_EQ(ReadAll(u"\\Storage Card\\hidden.txt"), "device's own");
    EXPECT_FALSE(ReadAll(u"\\Storage Card\\sub\\a.txt"));
}

TEST_F(CardsTest, ARemovedCardIsNotListedAndItsPathsAreNotFound) {
    // Card2 is in the table, but its host folder never exists. Renaming the first card's folder
    // away makes that card vanish the same way.
    Insert(u"Card2", dev.Root() / "never-there");
    const fs::path away = dev.Root() / "away";
    fs::rename(host, away);
    // The device's own \Storage Card folder stays out of the listing as well: a card entry in the
    // table hides it whether or not the card's host folder is there.
    EXPECT_EQ(qvtest::FoundNames(u"\\*.*"), (std::vector<std::u16string>{u"Windows", u"z.txt"}));
    EXPECT_EQ(qvtest::ErrorOf(ReadAll(u"\\Storage Card\\sub\\a.txt")), ENOENT);
    EXPECT_FALSE(Stat(u"\\Storage Card"));
    EXPECT_FALSE(Stat(u"\\Card2"));
    EXPECT_FALSE(WriteAll(u"\\Storage Card\\x.txt", "x"));
    EXPECT_FALSE(CreateDirectory(u"\\Card2"));
    // A failed CreateDirectory on a missing card creates no host folder for it.
    EXPECT_FALSE(fs::exists(dev.Root() / "never-there"));
    fs::rename(away, host);
    // Putting the folder back makes the card readable again with no change to the table.
    EXPECT_EQ(ReadAll(u"\\Storage Card\\sub\\a.txt"), "on the card");
}

TEST_F(CardsTest, LinksResolveBeneathTheCardsHostFolder) {
    WriteHost(dev.Root() / "outside.txt", "host secret");
    fs::create_symlink("sub/a.txt", host / "in.txt");
    fs::create_symlink(host / "sub" / "a.txt", host / "abs-in.txt");
    fs::create_symlink("../sub/a.txt", host / "sub" / "up.txt");
    fs::create_symlink("../outside.txt", host / "rel-out.txt");
    fs::create_symlink("../../outside.txt", host / "sub" / "deep-out.txt");
    fs::create_symlink(dev.Root() / "outside.txt", host / "abs-out.txt");
    // A link into the device's own fs/ still counts as leaving the card: links on a card must stay
    // beneath the card's host folder, not merely inside the device.
    fs::create_symlink(dev.Fs() / "z.txt", host / "to-device.txt");
    fs::create_symlink(dev.Root(), host / "out-dir");
    for (const char16_t* path : {u"\\Storage Card\\in.txt", u"\\Storage Card\\abs-in.txt",
                                 u"\\Storage Card\\sub\\up.txt"}) {
        SCOPED_TRACE(qv::text::Utf16ToUtf8(path));
        EXPECT_EQ(ReadAll(path), "on the card");
    }
    for (const char16_t* path :
         {u"\\Storage Card\\rel-out.txt", u"\\Storage Card\\sub\\deep-out.txt",
          u"\\Storage Card\\abs-out.txt", u"\\Storage Card\\to-device.txt",
          u"\\Storage Card\\out-dir\\outside.txt"}) {
        SCOPED_TRACE(qv::text::Utf16ToUtf8(path));
        EXPECT_FALSE(ReadAll(path));
        EXPECT_FALSE(WriteAll(path, "overwritten"));
    }
    // A link that leads out shows as a plain, empty file rather than as its target.
    auto st = Stat(u"\\Storage Card\\abs-out.txt");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->attributes, kAttrNormal);
    EXPECT_EQ(st->size, 0u);
    EXPECT_TRUE(qvtest::FoundNames(u"\\Storage Card\\out-dir\\*.*").empty());
    // The failed writes changed neither the outside file nor the device file.
    EXPECT_EQ(ReadHost(dev.Root() / "outside.txt"), "host secret");
    EXPECT_EQ(dev.ReadFile("\\z.txt"), "z");
}

TEST_F(CardsTest, PipesNeverBlockAndNamesAreLossless) {
    ASSERT_EQ(mkfifo((host / "pipe").c_str(), 0644), 0);
    // The open runs on another thread and must finish within ten seconds. Opening a pipe that has
    // no writer must fail rather than wait.
    auto opening = std::async(std::launch::async, [] { return ReadAll(u"\\Storage Card\\pipe"); });
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(opening.get());
    // A lone byte 0xE9 is not valid UTF-8, so the device name carries it as U+DCE9, that is 0xDC00
    // + 0xE9.
    WriteHost(host / "caf\xE9.txt", "bytes");
    const std::vector<std::u16string> names = qvtest::FoundNames(u"\\Storage Card\\*.*");
    // Byte order puts the escaped name first: 'c' sorts before 'p' and 's'.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"caf\xDCE9.txt", u"pipe", u"sub"}));
    EXPECT_EQ(ReadAll(u"\\Storage Card\\caf\xDCE9.txt"), "bytes");
}

TEST_F(CardsTest, ATableChangeIsSeenAtOnce) {
    const fs::path other = dev.Root() / "other";
    fs::create_directories(other);
    WriteHost(other / "o.txt", "other");
    EXPECT_FALSE(ReadAll(u"\\Other\\o.txt"));
    // The very next call sees the new card, and after Eject the next call no longer does.
    Insert(u"Other", other);
    EXPECT_EQ(ReadAll(u"\\Other\\o.txt"), "other");
    Eject(u"Other");
    EXPECT_FALSE(ReadAll(u"\\Other\\o.txt"));
}

// A card on another file system: the test mounts a small tmpfs, where it may.
class CrossDeviceTest : public CardsTest {
protected:
    void SetUp() override {
        CardsTest::SetUp();
        mnt = dev.Root() / "tmpfs";
        fs::create_directories(mnt);
        // Mounting needs privilege. Where it fails, the test is skipped and mounted stays false,
        // so TearDown leaves the folder alone.
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        Insert(u"Storage Card2", mnt);
    }
    void TearDown() override {
        // MNT_DETACH detaches the mount even while something still holds it open.
        if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    }
    fs::path mnt;
    bool mounted = false;
};

TEST_F(CrossDeviceTest, MoveCopiesFlushesThenRemoves) {
    // 100000 bytes fit in the 256 KiB tmpfs, so this move must succeed even though it crosses file
    // systems.
    dev.WriteFile("\\Windows\\m.bin", std::string(100000, 'm'));
    struct stat before {};
    ASSERT_EQ(::stat(dev.Host("\\Windows\\m.bin").c_str(), &before), 0);
    const qv::Status moved = MoveFile(u"\\Windows\\m.bin", u"\\Storage Card2\\m.bin");
    ASSERT_TRUE(moved) << moved.ToString();
    EXPECT_FALSE(fs::exists(dev.Host("\\Windows\\m.bin")));
    EXPECT_EQ(ReadHost(mnt / "m.bin"), std::string(100000, 'm'));
    struct stat after {};
    ASSERT_EQ(::stat((mnt / "m.bin").c_str(), &after), 0);
    // The moved file keeps the source's modification time, to the second.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // Never over an existing name, on either side.
    dev.WriteFile("\\Windows\\taken.bin", "taken");
    // Moving back onto an existing device file fails and leaves both sides as they were.
    EXPECT_FALSE(MoveFile(u"\\Storage Card2\\m.bin", u"\\Windows\\taken.bin"));
    EXPECT_EQ(dev.ReadFile("\\Windows\\taken.bin"), "taken");
    EXPECT_TRUE(fs::exists(mnt / "m.bin"));
    ASSERT_TRUE(MoveFile(u"\\Storage Card2\\m.bin", u"\\Windows\\back.bin"));
    EXPECT_EQ(dev.ReadFile("\\Windows\\back.bin"), std::string(100000, 'm'));
    EXPECT_FALSE(fs::exists(mnt / "m.bin"));
}

TEST_F(CrossDeviceTest, AFailedMoveLeavesTheSourceWholeAndNoTarget) {
    // 1 << 20 is 1 MiB, four times the 256 KiB tmpfs, so the copy runs out of space partway.
    const std::string big(1 << 20, 'b');  // more than the tmpfs holds
    dev.WriteFile("\\Windows\\big.bin", big);
    EXPECT_EQ(qvtest::ErrorOf(MoveFile(u"\\Windows\\big.bin", u"\\Storage Card2\\big.bin")),
              ENOSPC);
    EXPECT_EQ(dev.ReadFile("\\Windows\\big.bin"), big);
    // No partial copy is left on the card, and the source is still whole.
    EXPECT_FALSE(fs::exists(mnt / "big.bin"));
    // Folders do not cross.
    fs::create_directories(dev.Host("\\Windows\\folder"));
    // A folder is not moved to another file system, and it stays where it was.
    EXPECT_FALSE(MoveFile(u"\\Windows\\folder", u"\\Storage Card2\\folder"));
    EXPECT_TRUE(fs::is_directory(dev.Host("\\Windows\\folder")));
}

// Quarantine takes an infected file off a card into the device; restoring replaces it back there.
TEST_F(CrossDeviceTest, QuarantineAndRestoreAcrossFileSystemsLoseNothing) {
    std::string bytes(70000, '\0');
    // Each byte is i*31 mod 251, so values run from 0 to 250 and change with position: byte 1 is
    // 31, byte 9 is 28. A dropped, repeated or misplaced chunk therefore changes the content.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    WriteHost(mnt / "infected.com", bytes);
    // Writing a placeholder makes the quarantine folder exist before anything is moved into it.
    dev.WriteFile("\\Suite\\_quarantine_\\keep", "");
    ASSERT_TRUE(MoveFile(u"\\Storage Card2\\infected.com", u"\\Suite\\_quarantine_\\00000001.qvq"));
    EXPECT_FALSE(fs::exists(mnt / "infected.com"));
    EXPECT_EQ(dev.ReadFile("\\Suite\\_quarantine_\\00000001.qvq"), bytes);
    // ReplaceFile also crosses file systems, putting the quarantined copy back under the card's
    // original name.
    ASSERT_TRUE(
        ReplaceFile(u"\\Suite\\_quarantine_\\00000001.qvq", u"\\Storage Card2\\infected.com"));
    EXPECT_EQ(ReadHost(mnt / "infected.com"), bytes);
    EXPECT_FALSE(fs::exists(dev.Host("\\Suite\\_quarantine_\\00000001.qvq")));
    // No file with the .qvmove suffix is left beside the target.
    EXPECT_FALSE(fs::exists(mnt / "infected.com.qvmove"));
}

TEST_F(CardsTest, NamesWithABackslashAreListedAndReadUnderTheirStandIns) {
    // This backslash is a byte in a host name, not a separator. On the device it shows as U+F05C,
    // that is 0xF000 + 0x5C.
    WriteHost(host / "evil\\x.com", "evil");
    fs::create_directories(host / "hidden\\tree");
    WriteHost(host / "hidden\\tree" / "a.com", "deep");
    EXPECT_EQ(qvtest::FoundNames(u"\\Storage Card\\*.*"),
              (std::vector<std::u16string>{u"evil\xF05Cx.com", u"hidden\xF05Ctree", u"sub"}));
    EXPECT_EQ(ReadAll(u"\\Storage Card\\evil\xF05Cx.com"), "evil");
    EXPECT_EQ(qvtest::FoundNames(u"\\Storage Card\\hidden\xF05Ctree\\*.*"),
              std::vector<std::u16string>{u"a.com"});
    EXPECT_EQ(ReadAll(u"\\Storage Card\\hidden\xF05Ctree\\a.com"), "deep");
    EXPECT_EQ(fs::path(*HostPathBeneath(u"\\Storage Card\\hidden\xF05Ctree\\a.com")),
              fs::canonical(host / "hidden\\tree" / "a.com"));
    EXPECT_EQ(fs::path(*HostPathBeneath(u"\\Storage Card\\evil\xF05Cx.com")),
              fs::canonical(host / "evil\\x.com"));
}
