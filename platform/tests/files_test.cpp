/*
 * Tests the device file layer in qv::files against a temporary device: wildcard masks, searches
 * and their order, attributes and file times, moves, replaces, copies, folders, reads and writes.
 * It also covers how host names that a device name cannot hold are mapped. Much of it checks
 * containment: links, special files and escaped names must not let a call read, write or block on
 * anything outside the device's fs/ folder. Each test builds its files directly on the host and
 * then drives the API by device path.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/device.h"
#include "platform/identity.h"
#include "platform/text.h"
#include "qvtest/device.h"

using namespace qv::files;
namespace fs = std::filesystem;

namespace {

// Sets both the access and the modification time to the given whole second; utimensat takes them
// in that order.
void SetHostMtime(const fs::path& p, time_t seconds) {
    const timespec t[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

}  // namespace

// Matching is case-sensitive, '?' takes exactly one character, and "*.*" also matches names
// without a dot, such as README.
TEST(Mask, Matching) {
    struct Case {
        std::u16string mask, name;
        bool match;
    } cases[] = {
        {u"*.*", u"README", true},
        {u"*.*", u"a.b.c", true},
        {u"*.*", u".hidden", true},
        {u"*", u"x", true},
        {u"*.exe", u"a.exe", true},
        {u"*.exe", u"a.exe.txt", false},
        {u"*.exe", u"a.EXE", false},
        {u"?.txt", u"a.txt", true},
        {u"?.txt", u"ab.txt", false},
        {u"?.txt", u".txt", false},
        {u"a?c", u"abc", true},
        {u"a?c", u"abbc", false},
        {u"a*c", u"ac", true},
        {u"a*c", u"abXc", true},
        {u"a*c", u"abXd", false},
        {u"name", u"name", true},
        {u"name", u"names", false},
        {u"r*.*", u"readme", true},
        {u"*.txt", u"txt", false},
        // A name may hold '*' and '?' itself: the mask's star stays a wildcard there.
        {u"*", u"*\x02", true},
        {u"*.*", u"*evil.exe", true},
        {u"*.exe", u"**.exe", true},
        {u"?*", u"?x", true},
        {u"*x", u"*y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchMask(c.mask, c.name), c.match)
            << qv::text::Utf16ToUtf8(c.mask) << " ~ " << qv::text::Utf16ToUtf8(c.name);
}

class FilesTest : public ::testing::Test {
protected:
    qvtest::TempDevice dev;
};

TEST_F(FilesTest, SearchReturnsEntriesInByteOrderWithoutDotEntries) {
    dev.WriteFile("\\d\\b.txt", "bb");
    dev.WriteFile("\\d\\README", "r");
    dev.WriteFile("\\d\\a.exe", "a");
    dev.WriteFile("\\d\\.cfg", "");
    fs::create_directories(dev.Host("\\d\\sub"));
    // Byte order, not folded by case: '.' (0x2E) < 'R' (0x52) < 'a' < 'b' < 's', so .cfg leads and
    // README comes before a.exe.
    EXPECT_EQ(qvtest::FoundNames(u"\\d\\*.*"),
              (std::vector<std::u16string>{u".cfg", u"README", u"a.exe", u"b.txt", u"sub"}));
    EXPECT_EQ(qvtest::FoundNames(u"\\d\\*.txt"), (std::vector<std::u16string>{u"b.txt"}));
    EXPECT_EQ(qvtest::FoundNames(u"\\d\\?.exe"), (std::vector<std::u16string>{u"a.exe"}));
    EXPECT_TRUE(qvtest::FoundNames(u"\\d\\*.zip").empty());
    FindData none;
    // A search with no match gives FoundNames an empty list, but First fails with ENOENT because
    // it has no first entry to fill.
    EXPECT_EQ(qvtest::ErrorOf(Finder::First(u"\\d\\*.zip", none)), ENOENT);
    // A missing folder is also just empty to FoundNames.
    EXPECT_TRUE(qvtest::FoundNames(u"\\missing\\*.*").empty());
    // All at once: the same entries in the same order, and the same errors.
    for (const std::u16string pattern : {u"\\d\\*.*", u"\\d\\*.txt", u"\\d\\b.txt"}) {
        // Finder::All must list the same names, in the same order, as stepping through with First
        // and Next.
        const qv::Result<std::vector<FindData>> all = Finder::All(pattern);
        ASSERT_TRUE(all);
        std::vector<std::u16string> names;
        for (const FindData& e : *all) names.push_back(e.name);
        EXPECT_EQ(names, qvtest::FoundNames(pattern));
    }
    EXPECT_EQ(qvtest::ErrorOf(Finder::All(u"\\d\\*.zip")), ENOENT);
    // All reports ENOENT both when nothing matches and when the folder is missing.
    EXPECT_EQ(qvtest::ErrorOf(Finder::All(u"\\missing\\*.*")), ENOENT);
}

// Host names with characters a device name cannot hold are listed, opened and read under their
// private-use stand-ins and lead back to their own host files; none reaches another folder.
TEST_F(FilesTest, NamesWithReservedCharactersLeadBackToTheirFiles) {
    // Each case puts one file in a host folder and says under which device folder and name it
    // should appear.
    struct Case {
        std::string folder;  // host folder beneath fs/
        std::string name;    // host name
        std::u16string deviceFolder;
        std::u16string deviceName;
    } cases[] = {
        {"d", "evil\\x.com", u"\\d", u"evil\xF05Cx.com"},
        {"hidden\\tree", "a.com", u"\\hidden\xF05Ctree", u"a.com"},
        {"d", "*a.exe", u"\\d",
         u"\xF02A"
         u"a.exe"},
        {"d", "?b", u"\\d",
         u"\xF03F"
         u"b"},
        {"d", "line\nfeed:\"<>|", u"\\d",
         u"line\xF00A"
         u"feed\xF03A\xF022\xF03C\xF03E\xF07C"},
        {"d", "..\\..\\..\\outside\\victim.txt", u"\\d",
         u"..\xF05C..\xF05C..\xF05Coutside\xF05Cvictim.txt"},
        {"d", "\xEF\x81\x9C", u"\\d", u"\xDCEF\xDC81\xDC9C"},  // the stand-in itself
    };
    // What a name that climbed out would reach instead.
    fs::create_directories(dev.Root() / "outside");
    std::ofstream(dev.Root() / "outside" / "victim.txt") << "outside";
    for (const auto& c : cases) {
        fs::create_directories(dev.Fs() / c.folder);
        // Each file holds its own host name, so reading it shows which file was reached.
        std::ofstream(dev.Fs() / c.folder / c.name, std::ios::binary) << c.name;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + "/" + c.name);
        const std::vector<std::u16string> names = qvtest::FoundNames(c.deviceFolder + u"\\*.*");
        EXPECT_NE(std::find(names.begin(), names.end(), c.deviceName), names.end());
        const std::u16string path = JoinDevice(c.deviceFolder, c.deviceName);
        EXPECT_EQ(ReadAll(path), c.name);
        auto st = Stat(path);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->name, c.deviceName);
        EXPECT_EQ(st->size, c.name.size());
        // All three mappings agree: the resolved host path, the plain host path, and the way back
        // from the host path to the device path.
        EXPECT_EQ(fs::path(*HostPathBeneath(path)), fs::canonical(dev.Fs() / c.folder / c.name));
        EXPECT_EQ(qv::device::ToHostPath(path), dev.Fs() / c.folder / c.name);
        EXPECT_EQ(qv::device::FromHostPath(dev.Fs() / c.folder / c.name), path);
        // No listed name holds a reserved character, whichever case produced it.
        for (const auto& found : names)
            for (const char16_t u : found) EXPECT_FALSE(qv::text::IsReservedInDeviceName(u));
    }
    // The stand-in names a file, the raw character a separator: no name holds both meanings.
    EXPECT_FALSE(ReadAll(u"\\hidden\\tree\\a.com"));
    EXPECT_EQ(qvtest::FoundNames(u"\\d\\*.exe"), std::vector<std::u16string>{u"\xF02A"
                                                                             u"a.exe"});
    // Written, moved and deleted under the stand-in names, on the host under the real ones.
    EXPECT_TRUE(
        WriteAll(u"\\d\\new\xF03A"
                 u"file",
                 "n"));
    EXPECT_TRUE(fs::exists(dev.Fs() / "d" / "new:file"));
    EXPECT_TRUE(
        MoveFile(u"\\d\\new\xF03A"
                 u"file",
                 u"\\d\\moved\xF05C"
                 u"file"));
    EXPECT_TRUE(fs::exists(dev.Fs() / "d" / "moved\\file"));
    EXPECT_TRUE(
        DeleteFile(u"\\d\\moved\xF05C"
                   u"file"));
    EXPECT_FALSE(fs::exists(dev.Fs() / "d" / "moved\\file"));
    // The file that a climbing name would reach is untouched.
    std::ifstream in(dev.Root() / "outside" / "victim.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
}

TEST_F(FilesTest, PatternWithoutWildcardsFindsThatEntry) {
    dev.WriteFile("\\d\\file.txt", "x");
    fs::create_directories(dev.Host("\\d\\folder"));
    FindData d;
    // A pattern with no wildcard finds that one entry, folders included, and Next then reports
    // nothing more.
    auto f = Finder::First(u"\\d\\folder", d);
    ASSERT_TRUE(f);
    EXPECT_EQ(d.name, u"folder");
    EXPECT_EQ(d.attributes & kAttrDirectory, kAttrDirectory);
    EXPECT_FALSE(f->Next(d));
    EXPECT_EQ(qvtest::FoundNames(u"\\d\\file.txt"), (std::vector<std::u16string>{u"file.txt"}));
    EXPECT_TRUE(
        qvtest::FoundNames(u"\\d\\FILE.TXT").empty());  // the host compares names case-sensitively
}

TEST_F(FilesTest, EntryAttributesAndSizes) {
    dev.WriteFile("\\a.txt", std::string(70000, 'x'));
    dev.WriteFile("\\.hidden", "h");
    dev.WriteFile("\\ro.txt", "r");
    // Without the owner's write bit the file reports as read-only; a leading dot marks a file
    // hidden.
    fs::permissions(dev.Host("\\ro.txt"), fs::perms::owner_write, fs::perm_options::remove);
    fs::create_directories(dev.Host("\\dir"));
    fs::create_symlink("/", dev.Host("\\loop"));
    struct Case {
        std::u16string path;
        uint32_t attributes;
        uint64_t size;
    } cases[] = {
        {u"\\a.txt", kAttrNormal, 70000}, {u"\\.hidden", kAttrHidden, 1},
        {u"\\ro.txt", kAttrReadOnly, 1},  {u"\\dir", kAttrDirectory, 0},
        {u"\\loop", kAttrNormal, 0},  // a link to a folder is a plain file: walks cannot loop
    };
    for (const auto& c : cases) {
        auto st = Stat(c.path);
        ASSERT_TRUE(st) << qv::text::Utf16ToUtf8(c.path);
        EXPECT_EQ(st->attributes, c.attributes) << qv::text::Utf16ToUtf8(c.path);
        EXPECT_EQ(st->size, c.size) << qv::text::Utf16ToUtf8(c.path);
    }
    // A missing path has no stat result.
    EXPECT_FALSE(Stat(u"\\nope"));
}

TEST_F(FilesTest, FileTimeOfAKnownModificationTime) {
    dev.WriteFile("\\t.txt", "t");
    SetHostMtime(dev.Host("\\t.txt"), 1577934245);  // 2020-01-02 03:04:05 UTC
    // File times count 100-nanosecond ticks from an origin 11644473600 seconds before the Unix
    // epoch: (1577934245 + 11644473600) × 10^7 = 132224078450000000.
    EXPECT_EQ(FileTime(u"\\t.txt"), 132224078450000000ULL);
    FindData d;
    ASSERT_TRUE(Finder::First(u"\\*.txt", d));
    // Search entries carry the same time.
    EXPECT_EQ(d.fileTime, 132224078450000000ULL);
    // 10'000'000 ticks are one second, so the host time moves to 1577934246.
    ASSERT_TRUE(SetFileTime(u"\\t.txt", 132224078450000000ULL + 10'000'000ULL));
    struct stat st {};
    ASSERT_EQ(stat(dev.Host("\\t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1577934246);
}

TEST_F(FilesTest, MoveNeverOverwrites) {
    dev.WriteFile("\\a.txt", "A");
    dev.WriteFile("\\b.txt", "B");
    // Moving onto an existing name fails with EEXIST and leaves both files.
    EXPECT_EQ(qvtest::ErrorOf(MoveFile(u"\\a.txt", u"\\b.txt")), EEXIST);
    EXPECT_EQ(dev.ReadFile("\\a.txt"), "A");
    EXPECT_EQ(dev.ReadFile("\\b.txt"), "B");
    EXPECT_TRUE(MoveFile(u"\\a.txt", u"\\c.txt"));
    EXPECT_FALSE(fs::exists(dev.Host("\\a.txt")));
    EXPECT_EQ(dev.ReadFile("\\c.txt"), "A");
    fs::create_directories(dev.Host("\\d1\\inner"));
    // Folders move whole, with their contents.
    EXPECT_TRUE(MoveFile(u"\\d1", u"\\d2"));
    EXPECT_TRUE(fs::is_directory(dev.Host("\\d2\\inner")));
    EXPECT_EQ(qvtest::ErrorOf(MoveFile(u"\\missing", u"\\x")), ENOENT);
}

// A verdict about what was read is kept under the open file's version, not under what the path
// leads to: a file swapped in under the path between a look and the read is another version.
TEST_F(FilesTest, AnOpenFileKeepsTheIdentityOfWhatItReads) {
    dev.WriteFile("\\x.txt", "the file that was opened");
    // IdentityOf gives the path's current identity, while the open file keeps the one it had when
    // opened.
    const std::optional<FileIdentity> before = IdentityOf(u"\\x.txt");
    ASSERT_TRUE(before);
    qv::Result<File> opened = File::Open(u"\\x.txt", OpenMode::Read);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->OpenedAs(), before);
    dev.WriteFile("\\y.txt", "swapped in");
    // Replacing x.txt puts another file, with another inode, under the same path while the first
    // file is still open.
    ASSERT_TRUE(ReplaceFile(u"\\y.txt", u"\\x.txt"));
    const std::optional<FileIdentity> now = IdentityOf(u"\\x.txt");
    ASSERT_TRUE(now);
    EXPECT_NE(now->inode, before->inode);
    // Still the file that was opened: the look the open took, where a reader of it stops.
    const std::optional<FileIdentity> read = opened->OpenedAs();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->inode, before->inode);
    EXPECT_EQ(read->size, before->size);
    // A default File has no identity; a File moved into takes it over; Close drops it; and a file
    // opened for writing has none.
    EXPECT_FALSE(File().OpenedAs());
    EXPECT_EQ(opened->OpenedAs(), before);
    File moved = std::move(*opened);
    EXPECT_EQ(moved.OpenedAs(), before);
    moved.Close();
    EXPECT_FALSE(moved.OpenedAs());
    qv::Result<File> written = File::Open(u"\\w.txt", OpenMode::Write);
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->OpenedAs());
}

TEST_F(FilesTest, ReplaceTakesTheTargetsPlaceOrLeavesBothAlone) {
    dev.WriteFile("\\a.txt", "A");
    dev.WriteFile("\\b.txt", "B");
    // ReplaceFile moves the source over the target, so the source name is gone afterwards.
    EXPECT_TRUE(ReplaceFile(u"\\a.txt", u"\\b.txt"));
    EXPECT_FALSE(fs::exists(dev.Host("\\a.txt")));
    EXPECT_EQ(dev.ReadFile("\\b.txt"), "A");
    // A target that does not exist yet is simply created.
    EXPECT_TRUE(ReplaceFile(u"\\b.txt", u"\\new.txt"));
    EXPECT_EQ(dev.ReadFile("\\new.txt"), "A");
    // A missing source, a missing target folder or a folder at either end change nothing.
    EXPECT_EQ(qvtest::ErrorOf(ReplaceFile(u"\\missing", u"\\new.txt")), ENOENT);
    EXPECT_EQ(qvtest::ErrorOf(ReplaceFile(u"\\new.txt", u"\\nowhere\\x.txt")), ENOENT);
    fs::create_directories(dev.Host("\\dir"));
    EXPECT_EQ(qvtest::ErrorOf(ReplaceFile(u"\\new.txt", u"\\dir")), EISDIR);
    EXPECT_EQ(qvtest::ErrorOf(ReplaceFile(u"\\dir", u"\\new.txt")), EISDIR);
    // None of the failed calls changed either file.
    EXPECT_EQ(dev.ReadFile("\\new.txt"), "A");
    EXPECT_TRUE(fs::is_directory(dev.Host("\\dir")));
}

TEST_F(FilesTest, CopyKeepsContentAndTimeAndHonoursFailIfExists) {
    // Leading NUL bytes and 100003 bytes in all check that the copy is binary and complete.
    dev.WriteFile("\\src.bin", std::string("\0\1\2", 3) + std::string(100000, 'z'));
    SetHostMtime(dev.Host("\\src.bin"), 1000000000);
    dev.WriteFile("\\dst.bin", "old");
    // The third argument is fail-if-exists: true keeps the existing target.
    EXPECT_FALSE(CopyFile(u"\\src.bin", u"\\dst.bin", true));
    EXPECT_EQ(dev.ReadFile("\\dst.bin"), "old");
    EXPECT_TRUE(CopyFile(u"\\src.bin", u"\\dst.bin", false));
    EXPECT_EQ(dev.ReadFile("\\dst.bin"), dev.ReadFile("\\src.bin"));
    // The copy carries over the source's time.
    EXPECT_EQ(FileTime(u"\\dst.bin"), FileTime(u"\\src.bin"));
    EXPECT_FALSE(CopyFile(u"\\missing", u"\\x", false));
}

// A failure says what it was, which call and which path: a caller's message needs no more.
TEST_F(FilesTest, AFailureCarriesItsKindTheCallAndThePath) {
    dev.WriteFile("\\there.txt", "x");
    struct Case {
        const char* call;
        qv::Status status;
        qv::Status::Kind kind;
        const char* text;
    } cases[] = {
        {"delete", DeleteFile(u"\\gone.txt"), qv::Status::Kind::kNotFound, "delete \\gone.txt"},
        {"move", MoveFile(u"\\there.txt", u"\\there.txt"), qv::Status::Kind::kExists,
         "move \\there.txt to \\there.txt"},
        {"open", File::Open(u"\\gone.txt", OpenMode::Read).status(), qv::Status::Kind::kNotFound,
         "open \\gone.txt"},
        {"read", ReadAll(u"\\gone.txt").status(), qv::Status::Kind::kNotFound, "open \\gone.txt"},
        {"folder", CreateDirectory(u"\\a\\b"), qv::Status::Kind::kNotFound, "create folder \\a\\b"},
    };
    // context() names the call and the device path. ReadAll reports its failing open, so its text
    // is the open's, and a move onto itself counts as kExists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.status.kind(), c.kind);
        EXPECT_EQ(c.status.context(), c.text);
    }
}

TEST_F(FilesTest, FoldersOneLevelAtATimeAndRemovedOnlyWhenEmpty) {
    // CreateDirectory makes one level only, so the parent must exist.
    EXPECT_EQ(qvtest::ErrorOf(CreateDirectory(u"\\a\\b")), ENOENT);
    EXPECT_TRUE(CreateDirectory(u"\\a"));
    EXPECT_EQ(qvtest::ErrorOf(CreateDirectory(u"\\a")), EEXIST);
    EXPECT_TRUE(CreateDirectory(u"\\a\\b"));
    dev.WriteFile("\\a\\b\\f", "f");
    // A folder with a file in it is not removed.
    EXPECT_FALSE(RemoveDirectory(u"\\a\\b"));
    EXPECT_FALSE(DeleteFile(u"\\a\\b"));  // a folder is not deleted as a file
    EXPECT_TRUE(DeleteFile(u"\\a\\b\\f"));
    // A second delete of the same file fails.
    EXPECT_FALSE(DeleteFile(u"\\a\\b\\f"));
    EXPECT_TRUE(RemoveDirectory(u"\\a\\b"));
    EXPECT_FALSE(fs::exists(dev.Host("\\a\\b")));
}

TEST_F(FilesTest, ReadWriteAppendAndSeek) {
    {
        // Append creates the file when it is missing.
        auto f = File::Open(u"\\log.bin", OpenMode::Append);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->Write("abc", 3));
    }
    {
        auto f = File::Open(u"\\log.bin", OpenMode::Append);
        ASSERT_TRUE(f->Write("def", 3));
        // The second append writes after the first, so the size is 3 + 3.
        EXPECT_EQ(f->Size(), 6);
    }
    auto f = File::Open(u"\\log.bin", OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    // ReadWrite opens without truncating, so writing X at offset 2 replaces the 'c'.
    ASSERT_TRUE(f->Seek(2));
    ASSERT_TRUE(f->Write("X", 1));
    ASSERT_TRUE(f->Seek(0));
    char buf[16] = {};
    EXPECT_EQ(f->Read(buf, sizeof buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "abXdef");
    // At the end of the file a read returns 0.
    EXPECT_EQ(f->Read(buf, sizeof buf), 0u);
    EXPECT_FALSE(File::Open(u"\\none", OpenMode::Read));
    EXPECT_FALSE(File::Open(u"\\none", OpenMode::ReadWrite));
    fs::create_directories(dev.Host("\\dir"));
    // A folder cannot be opened as a file.
    EXPECT_FALSE(File::Open(u"\\dir", OpenMode::Read));
    EXPECT_EQ(FileSize(u"\\log.bin"), 6u);
    EXPECT_TRUE(WriteAll(u"\\w", "whole"));
    EXPECT_EQ(ReadAll(u"\\w"), "whole");
}

// Links on the device: one that stays inside works as its target; one that leads out (by an
// absolute target, by "..", through a folder) is an entry that cannot be opened, and no call
// reads, writes, creates or deletes anything outside through it.
class LinksTest : public FilesTest {
protected:
    // Builds links of each kind. Inside: relative, absolute and climbing targets, and a folder
    // link. Outside: absolute and relative targets and a folder. Also a dangling link to a name
    // outside, and a two-link loop.
    void SetUp() override {
        outside = dev.Root() / "outside";  // the device's folder, but not its file system
        fs::create_directories(outside / "folder");
        WriteHost(outside / "secret.txt", "host secret");
        WriteHost(outside / "folder" / "inner.txt", "inner");
        // A known time on the outside file lets the test see that no SetFileTime reached it.
        SetHostMtime(outside / "secret.txt", 1000000000);
        dev.WriteFile("\\real.txt", "device file");
        fs::create_directories(dev.Host("\\d\\e"));
        fs::create_symlink("real.txt", dev.Host("\\in.txt"));
        fs::create_symlink(dev.Host("\\real.txt"), dev.Host("\\abs.txt"));
        fs::create_symlink("../../real.txt", dev.Host("\\d\\e\\up.txt"));
        fs::create_symlink("d", dev.Host("\\dlink"));
        fs::create_symlink(outside / "secret.txt", dev.Host("\\out.txt"));
        fs::create_symlink("../outside/secret.txt", dev.Host("\\rel-out.txt"));
        fs::create_symlink("../../../outside/secret.txt", dev.Host("\\d\\e\\deep-out.txt"));
        fs::create_symlink(outside / "folder", dev.Host("\\outdir"));
        fs::create_symlink(outside / "new.txt", dev.Host("\\dangling"));
        fs::create_symlink("loop2", dev.Host("\\loop1"));
        fs::create_symlink("loop1", dev.Host("\\loop2"));
    }
    static void WriteHost(const fs::path& p, std::string_view bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string ReadHost(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path outside;
};

TEST_F(LinksTest, LinksInsideTheDeviceWorkAsTheirTargets) {
    for (const char16_t* path :
         {u"\\in.txt", u"\\abs.txt", u"\\d\\e\\up.txt", u"\\dlink\\e\\up.txt"}) {
        SCOPED_TRACE(qv::text::Utf16ToUtf8(path));
        EXPECT_EQ(ReadAll(path), "device file");
        auto st = Stat(path);
        ASSERT_TRUE(st);
        // 11 is the length of the target's text, "device file".
        EXPECT_EQ(st->size, 11u);
    }
    // A folder reached through a link inside the device can be searched and written to.
    EXPECT_EQ(qvtest::FoundNames(u"\\dlink\\*.*"), std::vector<std::u16string>{u"e"});
    EXPECT_TRUE(WriteAll(u"\\dlink\\made.txt", "m"));
    EXPECT_EQ(dev.ReadFile("\\d\\made.txt"), "m");
    // loop1 and loop2 point at each other, so the open ends with ELOOP.
    EXPECT_EQ(qvtest::ErrorOf(File::Open(u"\\loop1", OpenMode::Read)), ELOOP);
}

TEST_F(LinksTest, NothingOutsideTheDeviceIsReachedThroughALink) {
    // The last path climbs out through a folder link that itself stays inside.
    const std::u16string outFiles[] = {u"\\out.txt", u"\\rel-out.txt", u"\\d\\e\\deep-out.txt",
                                       u"\\outdir\\inner.txt", u"\\dlink\\e\\deep-out.txt"};
    for (const auto& path : outFiles) {
        SCOPED_TRACE(qv::text::Utf16ToUtf8(path));
        EXPECT_FALSE(File::Open(path, OpenMode::Read));
        EXPECT_FALSE(ReadAll(path));
        EXPECT_FALSE(File::Open(path, OpenMode::Write));
        EXPECT_FALSE(File::Open(path, OpenMode::Append));
        EXPECT_FALSE(File::Open(path, OpenMode::ReadWriteCreate));
        EXPECT_FALSE(WriteAll(path, "overwritten"));
        EXPECT_FALSE(CopyFile(u"\\real.txt", path, false));
        EXPECT_FALSE(CopyFile(path, u"\\copy.txt", false));
        // 116444736000000000 is the Unix epoch as a file time: 11644473600 seconds in ticks.
        EXPECT_FALSE(SetFileTime(path, 116444736000000000ULL));
    }
    // The links themselves are plain files with nothing to read.
    auto st = Stat(u"\\out.txt");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->attributes, kAttrNormal);
    EXPECT_EQ(st->size, 0u);
    // A folder outside is neither searched nor changed.
    EXPECT_TRUE(qvtest::FoundNames(u"\\outdir\\*.*").empty());
    EXPECT_FALSE(Stat(u"\\outdir\\inner.txt"));
    EXPECT_FALSE(CreateDirectory(u"\\outdir\\made"));
    EXPECT_FALSE(DeleteFile(u"\\outdir\\inner.txt"));
    EXPECT_FALSE(MoveFile(u"\\outdir\\inner.txt", u"\\taken.txt"));
    EXPECT_FALSE(MoveFile(u"\\real.txt", u"\\outdir\\real.txt"));
    // The dangling link names a file outside. Opening it for writing would create that file, so
    // the open fails with EXDEV.
    EXPECT_EQ(qvtest::ErrorOf(File::Open(u"\\dangling", OpenMode::Write)), EXDEV);

    EXPECT_EQ(ReadHost(outside / "secret.txt"), "host secret");
    EXPECT_EQ(ReadHost(outside / "folder" / "inner.txt"), "inner");
    EXPECT_FALSE(fs::exists(outside / "folder" / "made"));
    EXPECT_FALSE(fs::exists(outside / "folder" / "real.txt"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    struct stat hs {};
    ASSERT_EQ(stat((outside / "secret.txt").c_str(), &hs), 0);
    // The outside file's time is still the one set up, so no SetFileTime got through.
    EXPECT_EQ(hs.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(dev.ReadFile("\\real.txt"), "device file");

    // Deleting a link removes the link, never its target.
    EXPECT_TRUE(DeleteFile(u"\\out.txt"));
    EXPECT_FALSE(fs::is_symlink(dev.Host("\\out.txt")));
    EXPECT_EQ(ReadHost(outside / "secret.txt"), "host secret");
    EXPECT_TRUE(HostPathBeneath(u"\\in.txt"));
    // A link that stays inside resolves to its target's host path; one that leaves resolves to
    // nothing.
    EXPECT_EQ(fs::path(*HostPathBeneath(u"\\in.txt")), fs::canonical(dev.Host("\\real.txt")));
    EXPECT_FALSE(HostPathBeneath(u"\\rel-out.txt"));
}

// Only regular files are opened for their bytes, and opening never waits: a named pipe without a
// writer, a socket, a link to a device node are entries that cannot be opened.
TEST_F(FilesTest, SpecialFilesCannotBeOpenedAndNeverBlock) {
    const fs::path fifo = dev.Host("\\pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The socket is bound to a path inside fs/, so an entry of that kind exists there.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dev.Host("\\sock").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // One link leads to a device node outside the device, the other to the pipe inside it.
    fs::create_symlink("/dev/zero", dev.Host("\\zero"));
    fs::create_symlink("pipe", dev.Host("\\pipe-link"));

    for (const char16_t* path : {u"\\pipe", u"\\sock", u"\\zero", u"\\pipe-link"}) {
        SCOPED_TRACE(qv::text::Utf16ToUtf8(path));
        for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::Write,
                              OpenMode::Append, OpenMode::ReadWriteCreate}) {
            // Each open, in every mode on every entry, runs on another thread with ten seconds to
            // finish.
            auto opening = std::async(std::launch::async, [&] { return File::Open(path, mode); });
            if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "opening blocked";
                // Release the blocked open so that the test can end.
                const int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
                // The read-write open above counts as both a reader and a writer of the pipe,
                // which lets either kind of blocked open finish here.
                opening.wait();
                ::close(w);
                continue;
            }
            EXPECT_FALSE(opening.get());
        }
        EXPECT_FALSE(ReadAll(path));
        auto st = Stat(path);
        ASSERT_TRUE(st);
        // Stat still works on each entry and does not call it a folder.
        EXPECT_EQ(st->attributes & kAttrDirectory, 0u);
    }
    ::close(sock);
}

// Host names that are not UTF-8 map to device names that lead back to the same file.
TEST_F(FilesTest, NamesThatAreNotUtf8LeadBackToTheirFiles) {
    const std::string hostName = "caf\xE9 \xFF.txt";
    fs::create_directories(dev.Fs() / "d\xE9");
    std::ofstream(dev.Fs() / ("d\xE9") / hostName, std::ios::binary) << "bytes";
    // The host bytes 0xE9 and 0xFF are not valid UTF-8 and show as U+DCE9 and U+DCFF; ASCII bytes
    // keep their own values.
    const std::u16string folder = u"\\d\xDCE9";
    const std::u16string name = u"caf\xDCE9 \xDCFF.txt";
    EXPECT_EQ(qvtest::FoundNames(u"\\*.*"), std::vector<std::u16string>{u"d\xDCE9"});
    EXPECT_EQ(qvtest::FoundNames(folder + u"\\*.*"), std::vector<std::u16string>{name});
    const std::u16string path = folder + u"\\" + name;
    EXPECT_EQ(ReadAll(path), "bytes");
    ASSERT_TRUE(Stat(path));
    EXPECT_EQ(Stat(path)->size, 5u);
    EXPECT_TRUE(MoveFile(path, folder + u"\\b\xDCE9"));
    // The new name's escaped character is written on the host as the raw byte 0xE9.
    EXPECT_TRUE(fs::exists(dev.Fs() / "d\xE9" / "b\xE9"));
    EXPECT_TRUE(DeleteFile(folder + u"\\b\xDCE9"));
    EXPECT_TRUE(RemoveDirectory(folder));
    EXPECT_FALSE(fs::exists(dev.Fs() / "d\xE9"));
}

TEST_F(FilesTest, FreeSpaceIsWhatAWriterMayStillUse) {
    fs::create_directories(dev.Fs() / "d");
    const auto free = FreeSpace(u"\\d");
    ASSERT_TRUE(free);
    const auto space = fs::space(dev.Fs());
    // Others write to the same file system meanwhile: the two looks agree within a margin.
    const auto diff = *free > space.available ? *free - space.available : space.available - *free;
    // FreeSpace must match the space available to unprivileged writers, not the capacity, within
    // 64 MiB.
    EXPECT_LT(diff, 64u * 1024 * 1024);
    EXPECT_LE(*free, space.capacity);
    // A missing folder is ENOENT, not zero free space.
    EXPECT_EQ(qvtest::ErrorOf(FreeSpace(u"\\missing")), ENOENT);
}
