// The utility object on a temporary device with the headless user interface: the shared instance
// block, the guard's close request, the wait cursor, window activation, full-row selection over a
// window tree, the folder dialog answered from the scripted answers, and the browser stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "automation/holders.h"
#include "platform/faults.h"
#include "platform/objects.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "qvtest/device.h"
#include "utilpkg.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::com;
using qv::commander::CQVUtilPkg;
namespace objects = qv::objects;
namespace ui = qv::ui;

// Fixture for the utility object. SetUp installs a fresh headless interface before each test and
// TearDown removes it, so no test sees another's journal lines or interface state; `dev` is the
// temporary device whose journal and files the tests read.
class UtilPkg : public ::testing::Test {
protected:
    void SetUp() override { ui::Install(ui::MakeHeadless()); }
    void TearDown() override { ui::Install(nullptr); }

    // Keeps the device journal's lines whose "kind" field equals `kind`, in journal order, so a
    // test looks only at what one part of the interface recorded.
    std::vector<nlohmann::json> Lines(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        for (const auto& l : dev.JournalLines())
            if (l["kind"] == kind) out.push_back(l);
        return out;
    }
    // Attaches the BSTR to a CBstr so it is freed when `owner` leaves scope; each BSTR an
    // out-parameter returns must pass through here exactly once, which lets the tests reuse one
    // variable for every getter.
    static std::string Text(BSTR s) {
        CBstr owner;
        owner.Attach(s);
        return qv::text::Utf16ToUtf8(owner.View());
    }

    qvtest::TempDevice dev;
};

std::string BlockBytes() {
    objects::Section block = qvtest::ValueOf(objects::Section::Open(u"QVShrData"));
    if (!block.Valid()) return "<none>";
    objects::View view = qvtest::ValueOf(block.MapView());
    return std::string(reinterpret_cast<const char*>(view.Data()), view.Size());
}

TEST_F(UtilPkg, SharedInstanceBlockLivesWithTheObjects) {
    EXPECT_EQ(BlockBytes(), "<none>");
    {
        auto first = MakeObject<CQVUtilPkg>();
        // A new object creates the block and fills it with four zero bytes.
        EXPECT_EQ(BlockBytes(), std::string(4, '\0'));
        first->SetTopWindow(0x12345678);
        // 0x12345678 is stored little-endian, so the bytes read 78 56 34 12.
        EXPECT_EQ(BlockBytes(), "\x78\x56\x34\x12");
        // A second object starts the block afresh until the handle is stored again.
        auto second = MakeObject<CQVUtilPkg>();
        EXPECT_EQ(BlockBytes(), std::string(4, '\0'));
        // -2 as a 32-bit two's-complement value is 0xFFFFFFFE, so the stored bytes are FE FF FF
        // FF.
        second->SetTopWindow(-2);
        // Releasing `second` leaves the block in place while `first` still lives; the block goes
        // only when both objects are gone (checked below).
        second = {};
        EXPECT_EQ(BlockBytes(), "\xFE\xFF\xFF\xFF");
    }
    EXPECT_EQ(BlockBytes(), "<none>");
}

// Before the guard event exists, CloseSentryWatch must not create it; otherwise a guard started
// later would find it already there.
TEST_F(UtilPkg, CloseSentryWatchSignalsOnlyARunningGuard) {
    auto util = MakeObject<CQVUtilPkg>();
    util->CloseSentryWatch();
    // No guard: nothing is signalled and nothing stays behind to stop a guard starting later.
    for (const auto& o : qvtest::ValueOf(objects::List())) EXPECT_NE(o.name, u"@QVGuardStarted@");

    objects::Event guard =
        qvtest::ValueOf(objects::Event::Create(u"@QVGuardStarted@", false, false));
    // A zero timeout only polls the event, so the wait cannot block; the event must be unsignalled
    // before the call.
    ASSERT_EQ(guard.Wait(0), objects::WaitResult::TimedOut);
    util->CloseSentryWatch();
    EXPECT_EQ(guard.Wait(0), objects::WaitResult::Signaled);
}

TEST_F(UtilPkg, WaitCursorNests) {
    auto util = MakeObject<CQVUtilPkg>();
    // Trace: 1 shows the cursor (depth 1), 1 raises the depth to 2, 0 lowers it to 1, and 0 hides
    // it at 0. The third 0 logs nothing because the depth does not go below zero. 5 counts as "on"
    // and shows the cursor, and the last 0 hides it, giving four journal lines.
    for (SHORT onOff : {1, 1, 0, 0, 0, 5, 0}) util->ShowHideWaitCursor(onOff);
    std::vector<bool> shown;
    for (const auto& l : Lines("cursor")) shown.push_back(l["wait"]);
    EXPECT_EQ(shown, (std::vector<bool>{true, false, true, false}));
}

TEST_F(UtilPkg, SetForeWindowActivatesTheWindow) {
    auto util = MakeObject<CQVUtilPkg>();
    // Exactly one "window" journal line is expected, carrying the "foreground" action and the same
    // handle.
    util->SetForeWindow(0x00010005);
    const auto lines = Lines("window");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["action"], "foreground");
    EXPECT_EQ(lines[0]["window"], 0x00010005);
}

TEST_F(UtilPkg, RegistryViewerMembersWithoutAViewerProgram) {
    // Nothing at "\Quorvantis\QVRegViewer.exe": the start fails at once and nothing connects.
    auto util = MakeObject<CQVUtilPkg>();
    // Preset to 7 so the check below proves that the getter wrote 0 instead of leaving the value
    // untouched.
    SHORT status = 7;
    // The start reports S_OK even though no viewer program exists; the failure shows only in the
    // query.
    EXPECT_EQ(util->StartQVRegViewer(), S_OK);
    EXPECT_EQ(util->get_QueryQVRegViewer(&status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(util->StopQVRegViewer(), S_OK);
    // A null out-pointer is rejected with E_POINTER.
    EXPECT_EQ(util->get_QueryQVRegViewer(nullptr), E_POINTER);
}

// Before any lookup the record state is id -1 with an empty date. A lookup that finds nothing
// keeps id -1 and the empty names, but sets the date to its zero-filled form.
TEST_F(UtilPkg, QuarantineStateBeforeAndAfterALookup) {
    auto util = MakeObject<CQVUtilPkg>();
    BSTR s = nullptr;
    LONG id = 0;
    util->get_InstallPath(&s);
    EXPECT_EQ(Text(s), "\\Quorvantis");
    util->get_QuarantinePath(&s);
    EXPECT_EQ(Text(s), "");
    util->get_QRTN_FileID(&id);
    EXPECT_EQ(id, -1);
    util->get_QRTN_DateTime(&s);
    EXPECT_EQ(Text(s), "");
    util->GetRecordFromQDB(1);  // no database: the not-found state
    util->get_QRTN_FileID(&id);
    EXPECT_EQ(id, -1);
    util->get_QRTN_DateTime(&s);
    EXPECT_EQ(Text(s), "00/00/0000  00:00:00");
    // Calls each string getter through a member pointer, so one loop checks all four name fields.
    for (auto get : {&CQVUtilPkg::get_QRTN_OriginalName, &CQVUtilPkg::get_QRTN_QuarantineName,
                     &CQVUtilPkg::get_QRTN_OriginalLocation, &CQVUtilPkg::get_QRTN_VirusName}) {
        (util.Get()->*get)(&s);
        EXPECT_EQ(Text(s), "");
    }
    LONG restored = 0;
    util->RestoreFileFromQDB(3, &restored);
    // With no database, the restore call stores 1 in `restored`.
    EXPECT_EQ(restored, 1);
}

// The quarantine list that cannot be read ends as an empty one would, and FileError says that it
// was no end; a lookup that works clears it.
TEST_F(UtilPkg, AnUnreadableQuarantineListIsSaid) {
    auto util = MakeObject<CQVUtilPkg>();
    // The quarantine folder must be set and must exist before QuarantineFile, which then gives the
    // first record id 1.
    util->put_QuarantinePath(CBstr(u"\\Quorvantis\\_quarantine_").Get());
    dev.WriteFile("\\Docs\\a.exe", "x");
    fs::create_directories(dev.Host("\\Quorvantis\\_quarantine_"));
    LONG id = 0;
    util->QuarantineFile(CBstr(u"\\Docs\\a.exe").Get(), CBstr(u"V").Get(), &id);
    ASSERT_EQ(id, 1);
    BSTR s = nullptr;
    // Read faults are switched on for the list read and switched off again with -1, so the second
    // lookup reads normally.
    qv::faults::SetReadErrorAfter(0);
    util->GetAllFilesIDFromQDB(0);
    qv::faults::SetReadErrorAfter(-1);
    util->get_QRTN_FileID(&id);
    EXPECT_EQ(id, -1);
    util->get_FileError(&s);
    // FileError names the database file and the errno text, which tells the failure apart from an
    // empty list.
    EXPECT_EQ(Text(s), "cannot read \\Quorvantis\\QVQrtnDB.dat: Input/output error");
    util->GetAllFilesIDFromQDB(0);
    util->get_QRTN_FileID(&id);
    EXPECT_EQ(id, 1);
    util->get_FileError(&s);
    EXPECT_EQ(Text(s), "");
}

// Each name must exist in the type description with exactly this dispatch id. The parameter and
// result types checked afterwards cover one method with an argument and two with return values.
TEST_F(UtilPkg, DispatchIdentifiers) {
    const std::map<std::u16string, DISPID> expected{
        {u"StartBrowser", 1},
        {u"SetTopWindow", 2},
        {u"SetForeWindow", 3},
        {u"DoEvents", 4},
        {u"ShowHideWaitCursor", 5},
        {u"StartQVRegViewer", 6},
        {u"InstallPath", 7},
        {u"StopQVRegViewer", 8},
        {u"QueryQVRegViewer", 10},
        {u"QuarantinePath", 11},
        {u"AddRecordToQDB", 12},
        {u"QRTN_FileID", 13},
        {u"QRTN_OriginalName", 14},
        {u"QRTN_QuarantineName", 15},
        {u"QRTN_OriginalLocation", 16},
        {u"GetRecordFromQDB", 17},
        {u"QRTN_VirusName", 18},
        {u"GetAllFilesIDFromQDB", 19},
        {u"QRTN_DateTime", 20},
        {u"DeleteFileFromQDB", 21},
        {u"RestoreFileFromQDB", 22},
        {u"SetAllListsAsFullRowSelect", 23},
        {u"CloseSentryWatch", 24},
        {u"SelectFolder", 25},
    };
    const auto& desc = CQVUtilPkg::Description();
    for (const auto& [name, id] : expected) {
        const auto* m = desc.FindName(name);
        ASSERT_NE(m, nullptr) << qv::text::Utf16ToUtf8(name);
        EXPECT_EQ(m->id, id) << qv::text::Utf16ToUtf8(name);
    }
    // ShowHideWaitCursor takes one VT_I2 argument, which matches the SHORT used in
    // WaitCursorNests.
    EXPECT_EQ(desc.FindName(u"ShowHideWaitCursor")->params, std::vector<VARTYPE>{VT_I2});
    EXPECT_EQ(desc.FindName(u"RestoreFileFromQDB")->result, VT_I4);
    EXPECT_EQ(desc.FindName(u"SelectFolder")->result, VT_BSTR);
}

// A window tree of the test's own, as a windowed back end keeps one.
class FakeWindows : public ui::IUserInterface {
public:
    // One window as a windowed back end would report it: its class name, its child handles in
    // order, and an extended list-view style, which is absent for windows that are not list views.
    struct Window {
        std::u16string cls;
        std::vector<ui::WindowHandle> children;
        std::optional<uint32_t> style;
    };
    // operator[] creates an empty entry for any unknown handle, so a leaf's ChildWindows returns
    // nothing and no lookup throws.
    std::map<ui::WindowHandle, Window> windows;

    int MessageBox(ui::WindowHandle, std::u16string_view, std::u16string_view, uint32_t) override {
        return ui::IDOK;
    }
    void ShowNotification(const ui::Notification&) override {}
    void RemoveNotification(uint32_t) override {}
    void TrayIcon(ui::TrayAction, uint32_t, std::u16string_view) override {}
    void WaitCursor(bool) override {}
    void OpenDialog(std::u16string_view) override {}
    ui::WindowHandle CreateWindowHandle() override { return 0; }
    ui::ScreenSize Screen() override { return {}; }
    bool Headless() const override { return false; }
    std::vector<ui::WindowHandle> ChildWindows(ui::WindowHandle parent) override {
        return windows[parent].children;
    }
    std::u16string WindowClassName(ui::WindowHandle w) override { return windows[w].cls; }
    std::optional<uint32_t> ListViewExtendedStyle(ui::WindowHandle w) override {
        return windows[w].style;
    }
    // Every set succeeds and overwrites the stored style, so a test reads back exactly what was
    // written.
    bool SetListViewExtendedStyle(ui::WindowHandle w, uint32_t style) override {
        windows[w].style = style;
        return true;
    }
};

// Only "ATL:SysListView32" windows whose parent's class begins with "ATL:" (here 10 and 12) gain
// 0x20: 0x1 | 0x20 = 0x21. A plain "SysListView32" (11), a list view directly in the root (3) and
// one under "Static" (13) keep their styles.
TEST(FullRowSelect, OnlyListViewsInsideHostWindows) {
    FakeWindows f;
    f.windows[1] = {u"Dialog", {2, 3, 4, 5}, {}};
    f.windows[2] = {u"ATL:Host", {10, 11}, {}};
    f.windows[3] = {u"ATL:SysListView32", {}, 0x4};  // directly in the container: left alone
    f.windows[4] = {u"ATL:", {12}, {}};
    f.windows[5] = {u"Static", {13}, {}};
    f.windows[10] = {u"ATL:SysListView32", {}, 0x1};
    f.windows[11] = {u"SysListView32", {}, 0x1};
    f.windows[12] = {u"ATL:SysListView32", {}, 0x1};
    f.windows[13] = {u"ATL:SysListView32", {}, 0x1};
    qv::commander::SetAllListsAsFullRowSelect(f, 1);
    EXPECT_EQ(f.windows[10].style, 0x21u);
    EXPECT_EQ(f.windows[11].style, 0x1u);
    EXPECT_EQ(f.windows[3].style, 0x4u);
    EXPECT_EQ(f.windows[12].style, 0x21u);
    EXPECT_EQ(f.windows[13].style, 0x1u);
}

// Seventy hosts, each with one list view starting at style 0. The first 64 (1000 to 1063) become 0
// | 0x20 = 0x20, while 1064 is past the limit and stays at 0.
TEST(FullRowSelect, AtMostSixtyFourHostWindows) {
    FakeWindows f;
    for (ui::WindowHandle h = 0; h < 70; ++h) {
        f.windows[1].children.push_back(100 + h);
        f.windows[100 + h] = {u"ATL:Host", {1000 + h}, {}};
        f.windows[1000 + h] = {u"ATL:SysListView32", {}, 0};
    }
    qv::commander::SetAllListsAsFullRowSelect(f, 1);
    EXPECT_EQ(f.windows[1000 + 63].style, 0x20u);
    EXPECT_EQ(f.windows[1000 + 64].style, 0u);
}

// The root alone is "\"; below it, each name is joined after a backslash. The 20-level path checks
// that no depth cap cuts the result.
TEST(FolderDialog, ItemPaths) {
    using qv::commander::folders::ItemPath;
    EXPECT_EQ(ItemPath({u"\\"}), u"\\");
    EXPECT_EQ(ItemPath({u"\\", u"Windows"}), u"\\Windows");
    EXPECT_EQ(ItemPath({u"\\", u"My Documents", u"Sub"}), u"\\My Documents\\Sub");
    std::vector<std::u16string> deep{u"\\"};
    std::u16string expected;
    for (int i = 0; i < 20; ++i) {
        deep.push_back(u"d" + qv::text::Format("%d", i));
        expected += u"\\" + deep.back();
    }
    EXPECT_EQ(ItemPath(deep), expected);  // every level, not only the nearest sixteen
}

// One SelectFolder case. `name` becomes the test's suffix, `answers` goes into QV_UI_ANSWERS, and
// the last two fields are the expected returned folder and the expected journalled answer.
struct FolderCase {
    const char* name;
    const char* answers;  // nullptr: none
    std::string result;
    std::string journalAnswer;
};

class SelectFolder : public UtilPkg, public ::testing::WithParamInterface<FolderCase> {
protected:
    void SetUp() override {
        // The variable is set before the base SetUp installs the headless interface.
        if (GetParam().answers) setenv("QV_UI_ANSWERS", GetParam().answers, 1);
        UtilPkg::SetUp();
        // The folders, plus one plain file, give the cases an existing folder, a top-level folder,
        // a file and a missing path to answer with.
        for (const char* d :
             {"\\My Documents\\Sub", "\\My Documents\\Empty", "\\windows", "\\Apps"})
            fs::create_directories(dev.Host(d));
        dev.WriteFile("\\My Documents\\note.txt", "not a folder");
    }
};

TEST_P(SelectFolder, AnsweredFromTheScriptedAnswers) {
    auto util = MakeObject<CQVUtilPkg>();
    BSTR folder = nullptr;
    // SelectFolder reports S_OK even when the dialog is cancelled; a cancel shows only as an empty
    // folder.
    ASSERT_EQ(util->SelectFolder(0, &folder), S_OK);
    EXPECT_EQ(Text(folder), GetParam().result);
    const auto lines = Lines("dialog");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["name"], "Select a Folder");
    EXPECT_EQ(lines[0]["answer"], GetParam().journalAnswer);
    EXPECT_EQ(lines[0]["folder"], GetParam().result);
}

// An answer naming an existing folder returns that folder, and "ok" accepts the root "\". A
// cancel, a file, a missing path or no answers at all each return "" and journal "cancel".
INSTANTIATE_TEST_SUITE_P(
    Answers, SelectFolder,
    ::testing::Values(FolderCase{"Walked", "\\My Documents\\Sub", "\\My Documents\\Sub", "ok"},
                      FolderCase{"TopLevel", "\\Apps", "\\Apps", "ok"},
                      FolderCase{"OkOnTheRoot", "ok", "\\", "ok"},
                      FolderCase{"Cancelled", "cancel", "", "cancel"},
                      FolderCase{"NotAFolder", "\\My Documents\\note.txt", "", "cancel"},
                      FolderCase{"Missing", "\\Nowhere", "", "cancel"},
                      FolderCase{"NoAnswer", nullptr, "", "cancel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UtilPkg, SubFoldersAreSortedAndFilesLeftOut) {
    for (const char* d : {"\\b", "\\A", "\\c\\deep", "\\Empty"})
        fs::create_directories(dev.Host(d));
    dev.WriteFile("\\a.txt", "file");
    using qv::commander::folders::SubFolders;
    // Only folders are listed, sorted without regard to case: A, b, c, Empty. The file a.txt is
    // left out, and a missing folder gives an empty list.
    EXPECT_EQ(SubFolders(u"\\"), (std::vector<std::u16string>{u"A", u"b", u"c", u"Empty"}));
    EXPECT_EQ(SubFolders(u"\\c"), std::vector<std::u16string>{u"deep"});
    EXPECT_EQ(SubFolders(u"\\Empty"), std::vector<std::u16string>{});
    EXPECT_EQ(SubFolders(u"\\Missing"), std::vector<std::u16string>{});
}

TEST_F(UtilPkg, StartBrowserHandsTheAddressToTheStandIn) {
    auto util = MakeObject<CQVUtilPkg>();
    // With no browser program installed, the call starts nothing and writes no "browser" line.
    util->StartBrowser(CBstr(u"http://example.org/a?b=1").Get());  // no browser yet: nothing
    dev.InstallProgram("iexplore", "\\Windows\\iexplore.exe");
    util->StartBrowser(CBstr(u"http://example.org/help page.htm").Get());
    ASSERT_TRUE(qvtest::WaitFor([&] { return !Lines("browser").empty(); }, 10000));
    util->StartBrowser(CBstr(u"\\Temp\\SWFileIOLog.txt").Get());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Lines("browser").size() == 2; }, 10000));
    const auto lines = Lines("browser");
    EXPECT_EQ(lines[0]["program"], "iexplore.exe");
    EXPECT_EQ(lines[0]["address"], "http://example.org/help page.htm");
    // A device path is handed to the browser as its host path, while a web address passes
    // unchanged, spaces included.
    EXPECT_EQ(lines[1]["address"], dev.Host("\\Temp\\SWFileIOLog.txt").string());
}

}  // namespace
