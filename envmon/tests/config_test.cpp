// QVConfig driven through its interface on a temporary device: the paths before and after
// Initialize, the working folders, the pictures as they are found and left, and the loader's event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "automation/holders.h"
#include "bitmap.h"
#include "config.h"
#include "pictures.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "qvtest/undeletable.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::envmon;
using qv::text::Utf16ToUtf8;
using qv::text::Utf8ToUtf16;

const char kUserKey[] = "HKCU\\Software\\Quorvantis Corp.\\Mobile Antivirus";
const char kSuite[] = "\\Storage Card\\QV";
const char kImages[] = "\\Storage Card\\QV\\_qvpics_";

// Calls one BSTR getter through a member pointer and expects S_OK. It copies the text out as UTF-8
// before SysFreeString releases the BSTR, so callers compare plain strings.
std::string Read(HRESULT (IQVConfig::*getter)(BSTR*), IQVConfig* config) {
    qv::com::BSTR value = nullptr;
    EXPECT_EQ((config->*getter)(&value), qv::com::S_OK);
    const std::string text = Utf16ToUtf8(qv::com::BstrView(value));
    qv::com::SysFreeString(value);
    return text;
}

struct Paths {
    std::string install, images, quarantine, updates;
};
Paths PathsOf(IQVConfig* c) {
    return {Read(&IQVConfig::get_InstallPath, c), Read(&IQVConfig::get_ImagesPath, c),
            Read(&IQVConfig::get_QuarantinePath, c), Read(&IQVConfig::get_OnLineUpdatePath, c)};
}

std::string Bytes(const PictureEntry& p) {
    return std::string(reinterpret_cast<const char*>(p.bytes), p.byteCount);
}

// Walks the generated table up to its null-name terminator; an unknown name throws, which fails
// the test instead of reading past the table.
const PictureEntry& Picture(const std::string& name) {
    for (const PictureEntry* p = kPictureTable; p->fileName; ++p)
        if (name == p->fileName) return *p;
    throw std::runtime_error("no picture " + name);
}

// Each test gets a fresh CQVConfig and its own dev. No install folder is registered unless
// UseSuiteFolder is called, so Initialize otherwise falls back to the default folder.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        config = qv::com::MakeObject<CQVConfig>();
        ASSERT_TRUE(config);
    }
    // Registers kSuite as the install folder and creates it on the host, because Initialize makes
    // only the last level of each working folder.
    void UseSuiteFolder() {
        ASSERT_TRUE(qv::registry::SetString(qv::registry::Hive::CurrentUser,
                                            u"Software\\Quorvantis Corp.\\Mobile Antivirus",
                                            u"InstallDir", Utf8ToUtf16(kSuite))
                        .ok());
        fs::create_directories(dev.Host(kSuite));
    }
    // Image gives a picture's device path with backslashes; HostImage maps it to the host for
    // std::filesystem checks.
    std::string Image(const std::string& name) const { return std::string(kImages) + "\\" + name; }
    fs::path HostImage(const std::string& name) const { return dev.Host(Image(name)); }
    void Initialize() { ASSERT_EQ(config->Initialize(), qv::com::S_OK); }

    qvtest::TempDevice dev;
    qv::com::CRef<CQVConfig> config;
};

TEST_F(Config, PathsAreEmptyBeforeInitialize) {
    UseSuiteFolder();
    const Paths p = PathsOf(config.Get());
    EXPECT_EQ(p.install, "");
    EXPECT_EQ(p.images, "");
    EXPECT_EQ(p.quarantine, "");
    EXPECT_EQ(p.updates, "");
    // Reading the paths alone creates no folder; only Initialize touches the device.
    EXPECT_FALSE(fs::exists(dev.Host(kImages)));
}

TEST_F(Config, InitializeSetsThePathsCreatesTheFoldersAndWritesEveryPicture) {
    UseSuiteFolder();
    Initialize();
    const Paths p = PathsOf(config.Get());
    EXPECT_EQ(p.install, "\\Storage Card\\QV");
    EXPECT_EQ(p.images, "\\Storage Card\\QV\\_qvpics_");
    EXPECT_EQ(p.quarantine, "\\Storage Card\\QV\\_quarantine_");
    EXPECT_EQ(p.updates, "\\Storage Card\\QV\\_updates_");
    for (const char* folder : {"_qvpics_", "_quarantine_", "_updates_"})
        EXPECT_TRUE(fs::is_directory(dev.Host(std::string(kSuite) + "\\" + folder))) << folder;
    int pictures = 0;
    for (const PictureEntry* e = kPictureTable; e->fileName; ++e, ++pictures)
        EXPECT_EQ(dev.ReadFile(Image(e->fileName)), Bytes(*e)) << e->fileName;
    // The terminator is not counted, so this matches the 17 entries of the generator's list.
    EXPECT_EQ(pictures, 17);
    // Counting the folder's entries shows that Initialize leaves nothing there beyond the
    // pictures.
    EXPECT_EQ(std::distance(fs::directory_iterator(dev.Host(kImages)), fs::directory_iterator()),
              17);
}

TEST_F(Config, AMissingInstallFolderIsNotCreatedAndNothingIsWritten) {
    // Nothing registered: the default folder, whose parent does not exist.
    Initialize();
    EXPECT_EQ(PathsOf(config.Get()).images,
              "\\Program Files\\Quorvantis Mobile Antivirus\\_qvpics_");
    // MakeFolder makes only the last level, so none of the missing parents appear and no picture
    // is written.
    EXPECT_FALSE(fs::exists(dev.Host("\\Program Files")));
    // Once the folder is there, the working folders beneath it are made.
    fs::create_directories(dev.Host("\\Program Files\\Quorvantis Mobile Antivirus"));
    // Initialize can run again on the same object; it recomputes the paths, now finds the parent,
    // and makes the folders and pictures.
    Initialize();
    EXPECT_TRUE(fs::is_regular_file(
        dev.Host("\\Program Files\\Quorvantis Mobile Antivirus\\_qvpics_\\qv_logo.bmp")));
}

TEST_F(Config, AWorkingFolderThatIsAFileIsLeftAlone) {
    UseSuiteFolder();
    dev.WriteFile(std::string(kSuite) + "\\_quarantine_", "not a folder");
    Initialize();
    // MakeFolder sees that the name exists and creates nothing, so the file keeps its contents
    // while the other folders are still made.
    EXPECT_EQ(dev.ReadFile(std::string(kSuite) + "\\_quarantine_"), "not a folder");
    EXPECT_TRUE(fs::is_directory(dev.Host(std::string(kSuite) + "\\_updates_")));
}

// A stored picture as found before Initialize, and whether Initialize leaves it or writes it.
struct Stored {
    // Names the case in the test name and in failure output.
    const char* what;
    // Turns the picture's correct bytes into what is stored before Initialize.
    std::function<std::string(const std::string& image)> found;
    // Whether Initialize must replace the stored bytes with the picture; otherwise they must stay
    // as found.
    bool rewritten;
};

// Lets gtest print the case by its description instead of the std::function inside it.
void PrintTo(const Stored& s, std::ostream* os) {
    *os << s.what;
}

class StoredPicture : public Config, public ::testing::WithParamInterface<Stored> {};

TEST_P(StoredPicture, IsLeftOrWrittenAnew) {
    UseSuiteFolder();
    fs::create_directories(dev.Host(kImages));
    const std::string image = Bytes(Picture("btn_refresh.bmp"));
    // Each case is a deliberate variation of btn_refresh.bmp's own bytes, which are 1654 bytes
    // long.
    const std::string found = GetParam().found(image);
    dev.WriteFile(Image("btn_refresh.bmp"), found);
    Initialize();
    EXPECT_EQ(dev.ReadFile(Image("btn_refresh.bmp")), GetParam().rewritten ? image : found);
    // The others are written whatever became of this one.
    EXPECT_EQ(dev.ReadFile(Image("onlineupd.bmp")), Bytes(Picture("onlineupd.bmp")));
}

// Toggles the lowest bit of one byte, so the length stays the same and exactly that byte differs.
std::string Flip(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// The cases mirror Holds. Only the first kComparisonBytes are read, so the 20000 zeros after the
// 1654-byte picture never reach the comparison and that file is kept. A difference inside the
// picture's bytes, or a file shorter than the picture, leads to a rewrite. Offset 1300 lies in the
// pixels, past 1078, and cutting 24 bytes removes one 24-byte row.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredPicture,
    ::testing::Values(
        Stored{"equal", [](const std::string& i) { return i; }, false},
        Stored{"longer, beginning with the picture",
               [](const std::string& i) { return i + std::string(300, 'x'); }, false},
        Stored{"longer than the comparison buffer",
               [](const std::string& i) { return i + std::string(20000, '\0'); }, false},
        Stored{"differing in its first byte", [](const std::string& i) { return Flip(i, 0); },
               true},
        Stored{"differing in the middle", [](const std::string& i) { return Flip(i, 1300); }, true},
        Stored{"differing in its last byte",
               [](const std::string& i) { return Flip(i, i.size() - 1); }, true},
        Stored{"differing in its last byte and longer",
               [](const std::string& i) { return Flip(i, i.size() - 1) + "tail"; }, true},
        // The top rows of a picture are its last bytes and blank, so zeros: the buffer's own.
        Stored{"cut short by its blank top row",
               [](const std::string& i) { return i.substr(0, i.size() - 24); }, true},
        Stored{"empty", [](const std::string&) { return std::string(); }, true},
        Stored{"another picture", [](const std::string&) { return Bytes(Picture("btn_back.bmp")); },
               true}),
    [](const ::testing::TestParamInfo<Stored>& info) {
        // Replaces every character that is not a letter or digit with an underscore: "longer,
        // beginning with the picture" becomes "longer__beginning_with_the_picture".
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Guards the cut-short case. If the top row were not zero bytes, the comparison itself would catch
// the cut file, and the case would no longer show that the length check alone rejects it.
TEST_F(Config, TheTruncatedCaseReallyEndsInZeros) {
    const std::string image = Bytes(Picture("btn_refresh.bmp"));
    EXPECT_EQ(image.substr(image.size() - 24), std::string(24, '\0'));
}

TEST_F(Config, APictureThatCannotBeReadIsSkipped) {
    UseSuiteFolder();
    // A folder with the picture's name: Stat finds it, but it cannot be read as a file, so it is
    // skipped while the other pictures are still written.
    fs::create_directories(HostImage("module.bmp"));
    Initialize();
    EXPECT_TRUE(fs::is_directory(HostImage("module.bmp")));
    EXPECT_EQ(dev.ReadFile(Image("window.bmp")), Bytes(Picture("window.bmp")));
}

TEST_F(Config, ADifferingPictureThatCannotBeDeletedIsSkippedNotRetried) {
    UseSuiteFolder();
    fs::create_directories(dev.Host(kImages));
    dev.WriteFile(Image("thread.bmp"), "an older picture");
    PlacementCounts counts;
    {
        // The file resists deletion only within this scope; the checks below run after it is
        // released.
        qvtest::Undeletable locked(HostImage("thread.bmp"));
        // Skips instead of passing when the host cannot refuse the deletion.
        if (!locked.Valid()) GTEST_SKIP() << "this host cannot make a file undeletable";
        // Called directly for the counts, which Initialize does not return.
        counts = PlacePictures(Utf8ToUtf16(kImages));
        Initialize();  // returns, as the status says
    }
    EXPECT_EQ(dev.ReadFile(Image("thread.bmp")), "an older picture");
    EXPECT_GE(counts.skipped, 1);
}

TEST_F(Config, ASecondInitializeWritesNothing) {
    UseSuiteFolder();
    Initialize();
    // A longer file that begins with the picture must be kept, so it is written between the two
    // calls.
    dev.WriteFile(Image("qv_logo.bmp"), Bytes(Picture("qv_logo.bmp")) + "longer");
    // Old times, so that any write would show whatever the clock's resolution.
    constexpr uint64_t kOld = 125000000000000000ull;  // 2001
    std::map<std::string, std::string> before;
    std::vector<std::string> entries{kImages, std::string(kSuite) + "\\_quarantine_",
                                     std::string(kSuite) + "\\_updates_"};
    for (const PictureEntry* e = kPictureTable; e->fileName; ++e)
        entries.push_back(Image(e->fileName));
    // With every folder and picture set to one old time, a second Initialize that re-created a
    // folder or rewrote a file would change that time.
    for (const std::string& entry : entries)
        ASSERT_TRUE(qv::files::SetFileTime(Utf8ToUtf16(entry), kOld)) << entry;

    Initialize();
    const Paths p = PathsOf(config.Get());
    EXPECT_EQ(p.images, kImages);
    for (const std::string& entry : entries)
        EXPECT_EQ(qv::files::FileTime(Utf8ToUtf16(entry)), kOld) << entry;
    EXPECT_EQ(dev.ReadFile(Image("qv_logo.bmp")), Bytes(Picture("qv_logo.bmp")) + "longer");
    const PlacementCounts counts = PlacePictures(Utf8ToUtf16(kImages));
    // A further placement still keeps all 17, including the longer logo.
    EXPECT_EQ(counts.kept, 17);
    EXPECT_EQ(counts.written, 0);
}

TEST_F(Config, InitializeFollowsAChangedRegistry) {
    UseSuiteFolder();
    Initialize();
    // Created first, because Initialize makes only the working folders beneath the install folder.
    fs::create_directories(dev.Host("\\Elsewhere"));
    ASSERT_TRUE(qv::registry::SetString(qv::registry::Hive::CurrentUser,
                                        u"Software\\Quorvantis Corp.\\Mobile Antivirus",
                                        u"InstallDir", u"\\Elsewhere")
                    .ok());
    // The install folder is looked up again on each call, so the new registry value moves every
    // path.
    Initialize();
    EXPECT_EQ(PathsOf(config.Get()).updates, "\\Elsewhere\\_updates_");
    EXPECT_TRUE(fs::is_regular_file(dev.Host("\\Elsewhere\\_qvpics_\\sysinfo.bmp")));
}

// The table that the script relies on: names, order, sizes and byte counts, and each entry a
// complete 8-bit bitmap whose header states its own size.
TEST(PictureTable, HoldsTheSeventeenPicturesAsTheScriptKnowsThem) {
    struct Expected {
        const char* name;
        int width, height;
        uint32_t bytes;
    };
    // Byte counts follow FileBytes: 24-pixel rows need no padding, so 1078 + 24 × 24 = 1654, and
    // 16×16 gives 1078 + 256 = 1334.
    const Expected expected[] = {
        {"qv_logo.bmp", 150, 50, 8678},     {"btn_back.bmp", 24, 24, 1654},
        {"btn_killproc.bmp", 24, 24, 1654}, {"btn_refresh.bmp", 24, 24, 1654},
        {"btn_switchto.bmp", 24, 24, 1654}, {"config.bmp", 16, 16, 1334},
        {"exit_app.bmp", 16, 16, 1334},     {"module.bmp", 16, 16, 1334},
        {"process.bmp", 16, 16, 1334},      {"property.bmp", 16, 16, 1334},
        {"strshr.bmp", 16, 16, 1334},       {"sysinfo.bmp", 16, 16, 1334},
        {"thread.bmp", 16, 16, 1334},       {"virusscan.bmp", 16, 16, 1334},
        {"window.bmp", 16, 16, 1334},       {"regviewer.bmp", 16, 16, 1334},
        {"onlineupd.bmp", 16, 16, 1334},
    };
    std::set<std::string> contents;
    size_t n = 0;
    for (; kPictureTable[n].fileName; ++n) {
        const PictureEntry& e = kPictureTable[n];
        // Asserted before expected is indexed, so a table longer than 17 stops here.
        ASSERT_LT(n, std::size(expected));
        SCOPED_TRACE(e.fileName);
        EXPECT_STREQ(e.fileName, expected[n].name);
        EXPECT_EQ(e.byteCount, expected[n].bytes);
        // Matches the generator's own check, since Holds reads at most kComparisonBytes of a
        // stored file.
        EXPECT_LT(e.byteCount, kComparisonBytes);
        const auto h = qv::bitmap::ParseHeader(e.bytes, e.byteCount);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->fileSize, e.byteCount);
        EXPECT_EQ(h->pixelOffset, 1078u);
        EXPECT_EQ(h->width, expected[n].width);
        EXPECT_EQ(h->height, expected[n].height);
        EXPECT_EQ(h->bitCount, 8);
        EXPECT_EQ(h->compression, 0u);
        // Drawn, not blank: several palette indices among the pixels.
        const std::set<uint8_t> inks(e.bytes + 1078, e.bytes + e.byteCount);
        EXPECT_GE(inks.size(), 3u);
        contents.insert(Bytes(e));
    }
    EXPECT_EQ(n, std::size(expected));
    // Comparing whole files catches two names generated from the same art.
    EXPECT_EQ(contents.size(), n) << "two pictures are the same";
}

TEST(IsNormalStartUp, IsZeroWithoutALauncherAndLeavesNoEvent) {
    qvtest::TempDevice dev;
    auto config = qv::com::MakeObject<CQVConfig>();
    qv::com::LONG value = -1;
    EXPECT_EQ(config->get_IsNormalStartUp(&value), qv::com::S_OK);
    EXPECT_EQ(value, 0);
    // With no loader holding the event, the call creates it and drops it again, so nothing named
    // StartedByQVLoader remains.
    for (const auto& object : qvtest::ValueOf(qv::objects::List()))
        EXPECT_NE(Utf16ToUtf8(object.name), "StartedByQVLoader");
}

TEST(IsNormalStartUp, IsOneAndReleasesTheWaitingLauncher) {
    qvtest::TempDevice dev;
    // Starts true so that the check below shows Create set it: the test's own event must come
    // first.
    bool existed = true;
    const auto launcher = qv::objects::Event::Create(u"StartedByQVLoader", false, false, &existed);
    ASSERT_TRUE(launcher);
    ASSERT_FALSE(existed);
    // Starts as an error, so a wait that never finished cannot pass as Signaled.
    qv::Result<qv::objects::WaitResult> waited = qv::Status(EINVAL, "not waited");
    // Blocks for up to 5000 ms on the event created above; get_IsNormalStartUp finds that it
    // existed and sets it, which releases this thread.
    std::thread waiter([&] { waited = launcher->Wait(5000); });
    auto config = qv::com::MakeObject<CQVConfig>();
    qv::com::LONG value = -1;
    EXPECT_EQ(config->get_IsNormalStartUp(&value), qv::com::S_OK);
    // Joined before the checks, so waited is read only after the thread has written it.
    waiter.join();
    EXPECT_EQ(value, 1);
    EXPECT_EQ(waited, qv::objects::WaitResult::Signaled);
    // Independent of Initialize; each read sets the event again.
    EXPECT_EQ(config->get_IsNormalStartUp(&value), qv::com::S_OK);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(launcher->Wait(0), qv::objects::WaitResult::Signaled);
}

}  // namespace
