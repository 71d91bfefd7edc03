// What could not be read is said, never taken for clean: files and folders that permissions keep
// closed, the list's capacity, and files that grow while they are read.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "engine/guard_engine.h"
#include "engine/scan_job.h"
#include "engine_fixture.h"
#include "platform/files.h"
#include "qvtest/permissions.h"

using namespace qv::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kExe = 0x1;

class UnreadableTest : public ScanEngineTest {
protected:
    ScanCounters RunAll(const std::string& root, const std::string& pattern = "") {
        return Run(root, "*.*", 1, pattern);
    }
};

}  // namespace

// Each way permissions keep something closed, with the test virus inside, as an ordinary user
// meets it; the virus scan and the string search both say so.
TEST_F(UnreadableTest, ClosedFilesAndFoldersAreListedWithTheirReason) {
    struct Case {
        const char* name;
        const char* file;     // holds the virus
        const char* chmoded;  // what loses its permissions
        fs::perms perms;
        UnreadableKind kind;
        int folders;  // entered and counted
        int files;
    } cases[] = {
        {"file of mode 000", "\\t\\a.exe", "\\t\\a.exe", fs::perms::none, UnreadableKind::File, 1,
         1},
        {"folder without read", "\\t\\d\\a.exe", "\\t\\d",
         fs::perms::owner_write | fs::perms::owner_exec, UnreadableKind::Folder, 2, 0},
        {"folder without execute", "\\t\\d\\a.exe", "\\t\\d",
         fs::perms::owner_read | fs::perms::owner_write, UnreadableKind::Folder, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dev.Host("\\t"));
        dev.WriteFile(c.file, "xx EXE-SIG xx");
        fs::permissions(dev.Host(c.chmoded), c.perms);
        for (const std::string& pattern : {std::string(), std::string("EXE-SIG")}) {
            ScanCounters counters;
            {
                qvtest::PermissionsApply closed;
                if (!closed.Active())
                    GTEST_SKIP() << "permissions cannot be made to bind here (root without the "
                                    "right to drop its capabilities)";
                counters = RunAll("\\t", pattern);
            }
            EXPECT_EQ(counters.TotalFoldersScanned, c.folders);
            EXPECT_EQ(counters.TotalFilesScanned, c.files);
            EXPECT_EQ(counters.TotalFilesInfected, 0);
            ASSERT_EQ(engine.TotalUnreadable(), 1);
            const auto unread = Unread();
            ASSERT_EQ(unread.size(), 1u);
            EXPECT_EQ(unread[0].Kind, c.kind);
            EXPECT_EQ(unread[0].Path, U(c.chmoded));
            EXPECT_EQ(unread[0].Error, EACCES);
        }
        fs::permissions(dev.Host(c.chmoded), fs::perms::owner_all);
    }
}

// The list keeps its first 1024 in walk order with whole paths, however long; the count goes on.
TEST_F(UnreadableTest, ListKeeps1024AndCountsEveryOne) {
    const std::string folder = "\\u\\" + std::string(200, 'p') + "\\" + std::string(200, 'q');
    fs::create_directories(dev.Host(folder));
    constexpr int kLinks = 1030;
    for (int i = 0; i < kLinks; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%05d.bin", i);
        fs::create_symlink("missing", dev.Host(folder) / name);
    }
    const ScanCounters c = RunAll("\\u");
    EXPECT_EQ(c.TotalFilesScanned, kLinks);
    EXPECT_EQ(engine.TotalUnreadable(), kLinks);
    const auto unread = Unread();
    ASSERT_EQ(unread.size(), kUnreadableListSize);
    EXPECT_EQ(unread.back().Index, 1023);
    EXPECT_EQ(unread.back().Path, U(folder + "\\01023.bin"));
    EXPECT_EQ(unread.back().Error, ENOENT);
    EXPECT_FALSE(engine.ReadUnreadEntry(1024));
    // The next job starts with an empty list.
    dev.WriteFile("\\v\\a.bin", "clean");
    RunAll("\\v");
    EXPECT_EQ(engine.TotalUnreadable(), 0);
    EXPECT_FALSE(engine.ReadUnreadEntry(0));
}

// A file that grows while it is read is read up to the size it had when opened: the test ends,
// and what was written after is not looked at. Each reader of a file is tried.
TEST_F(UnreadableTest, GrowingFileIsReadUpToItsSizeAtOpen) {
    const std::string start(3 * kServiceBlockSize, '.');
    enum class Reader { Fast, Plain, Guard, Count };
    for (Reader reader : {Reader::Fast, Reader::Plain, Reader::Guard, Reader::Count}) {
        SCOPED_TRACE(static_cast<int>(reader));
        dev.WriteFile("\\g\\grow.exe", start);
        std::atomic<uint32_t> blocks{0};
        // Each block read appends a block holding the signature.
        auto grow = [&](uint32_t) {
            ++blocks;
            if (blocks > 64) return;  // unbounded, the test would never end; this keeps it short
            auto f = qv::files::File::Open(u"\\g\\grow.exe", qv::files::OpenMode::Append);
            ASSERT_TRUE(f);
            const std::string more = std::string(kServiceBlockSize - 7, '.') + "EXE-SIG";
            ASSERT_TRUE(f->Write(more.data(), more.size()));
        };
        bool found = false;
        int error = -1;
        if (reader == Reader::Guard) {
            CGuardEngine guard;
            WriteDatabase("\\QV\\guard.dat", {MakeRecord(10, "Exe.Virus", "EXE-SIG", kExe)});
            ASSERT_EQ(guard.LoadVirusDatabase(u"\\QV\\guard.dat"), 0);
            guard.Matcher().SetPacingHooks({grow, [] {}});
            std::array<char16_t, kVirusNameSize> name{};
            found = guard.MatchSignatures(u"\\g\\grow.exe", name, nullptr, &error);
        } else if (reader == Reader::Count) {
            engine.Matcher().SetPacingHooks({grow, [] {}});
            const std::string pattern = "EXE-SIG";
            found = engine.CountStringMatches(u"\\g\\grow.exe",
                                              reinterpret_cast<const uint8_t*>(pattern.data()), 7,
                                              false, 1, &error) > 0;
        } else {
            engine.Matcher().SetKind(reader == Reader::Fast ? MatcherKind::Fast
                                                            : MatcherKind::Plain);
            engine.Matcher().SetPacingHooks({grow, [] {}});
            const SignatureMatch m = engine.MatchSignatures(u"\\g", u"grow.exe");
            found = m.found;
            error = m.ReadError;
        }
        EXPECT_FALSE(found);
        EXPECT_EQ(error, 0);
        // Three service blocks. The plain matcher reads the file once per record (two here), and
        // after a full block reads 7 bytes short of one, keeping the carried pattern: four blocks
        // a record. The guard reads 8192-byte blocks: seven.
        const uint32_t most[] = {3, 8, 7, 3};
        EXPECT_LE(blocks.load(), most[static_cast<int>(reader)]);
        engine.Matcher().SetPacingHooks({});
    }
}

// The guard's matcher tells a file it could not read from a clean one.
TEST_F(UnreadableTest, GuardTellsUnreadableFromClean) {
    WriteDatabase("\\QV\\guard.dat", {MakeRecord(10, "Exe.Virus", "EXE-SIG", kExe)});
    CGuardEngine guard;
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QV\\guard.dat"), 0);
    dev.WriteFile("\\g\\clean.exe", "nothing");
    dev.WriteFile("\\g\\bad.exe", "EXE-SIG");
    ASSERT_EQ(::mkfifo(dev.Host("\\g\\pipe.exe").c_str(), 0644), 0);
    fs::create_symlink("/etc/hostname", dev.Host("\\g\\out.exe"));
    const struct {
        const char16_t* path;
        bool found;
        int error;
    } cases[] = {
        {u"\\g\\clean.exe", false, 0},        {u"\\g\\bad.exe", true, 0},
        {u"\\g\\pipe.exe", false, EACCES},    {u"\\g\\out.exe", false, EXDEV},
        {u"\\g\\missing.exe", false, ENOENT},
    };
    for (const auto& c : cases) {
        std::array<char16_t, kVirusNameSize> name{};
        int error = -1;
        EXPECT_EQ(guard.MatchSignatures(c.path, name, nullptr, &error), c.found) << A(c.path);
        EXPECT_EQ(error, c.error) << A(c.path);
    }
    // The caller that does not ask keeps today's answer.
    std::array<char16_t, kVirusNameSize> name{};
    EXPECT_FALSE(guard.MatchSignatures(u"\\g\\pipe.exe", name));
}
