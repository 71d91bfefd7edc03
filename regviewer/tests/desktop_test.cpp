// The viewer's windows on Qt's offscreen platform: controls, texts and identifiers, browsing (the
// same root twice, the same item twice, new sub-keys, value formatting), the search window (an
// empty text, all kinds unchecked, results, sorting, cancel) and the main window's OK.
#include "regviewer/desktop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include "installation/regviewer.h"
#include "platform/objects.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "qvtest/device.h"
#include "qvtest/widgets.h"

using namespace qv;
using namespace qv::regviewer;
namespace reg = qv::registry;

namespace {

// Creates the one QApplication on the first call and returns the same one on every later call.
// QT_QPA_PLATFORM is set before the application is built because Qt reads it at construction, so
// the windows draw offscreen with no display. argc and argv are static because QApplication keeps
// referring to them while it lives.
QApplication& App() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "regviewer_desktop_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Looks a control up by its object name, which is its id in decimal (1001 becomes "1001"). A
// missing control is a non-fatal failure that names the id, and the result is then nullptr, which
// the caller gets back unchecked.
template <class T>
T* Find(QWidget* w, int id) {
    T* control = w->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Converts to std::string so that EXPECT_EQ compares with string literals and prints both sides as
// text.
std::string S(const QString& s) {
    return s.toStdString();
}

// Always creates the key path. Only a REG_NONE type with empty data stops there, as for
// "Software\\Apps", which yields a key with no values. Any other call also writes the value, so an
// empty REG_SZ gives a value that exists but has no data. An ASSERT failure here returns from this
// helper only, and the test goes on.
void Set(reg::Hive hive, std::u16string_view path, std::u16string_view name, uint32_t type,
         const std::vector<uint8_t>& data) {
    reg::Key key;
    ASSERT_TRUE(reg::CreateKey(reg::Key::Root(hive), path, key).ok());
    if (type == reg::REG_NONE && data.empty()) return;
    ASSERT_TRUE(
        reg::SetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size())).ok());
}

// Checks done every 10 ms, and qWait processes Qt events in between, so the search's queued
// updates reach the widgets. It stops after ms (20 000 by default) and returns one last check, so
// a condition met during the final wait still counts.
bool Until(const std::function<bool()>& done, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        QTest::qWait(10);
    }
    return done();
}

// Each test gets its own dev, built with the fixture before SetUp writes the keys, together with a
// headless ui and the registry contents below.
class RegViewerDesktop : public ::testing::Test {
protected:
    // The program name set here is what a message box's journal entry reports as its caption. HKCU
    // Software\Run gets five values: a string, an unnamed value with no data, binary, the largest
    // DWORD, and type 11, which the value list leaves out. Software\Apps is a key with no values.
    // HKLM System\Run\Path is the string that the double-click test searches for.
    void SetUp() override {
        App();
        ui::SetProgramName("QVRegViewer");
        ui::Install(ui::MakeHeadless());
        const auto hkcu = reg::Hive::CurrentUser;
        Set(hkcu, u"Software\\Run", u"RunOnce", reg::REG_SZ, reg::StringData(u"setup.exe"));
        // An empty name with no data becomes the "(Default)" row showing "(value not set)".
        Set(hkcu, u"Software\\Run", u"", reg::REG_SZ, {});
        Set(hkcu, u"Software\\Run", u"Bin", reg::REG_BINARY, {0x0A, 0xFF, 0x10});
        Set(hkcu, u"Software\\Run", u"Max", reg::REG_DWORD, reg::DwordData(4294967295u));
        Set(hkcu, u"Software\\Run", u"Other", 11, {1, 2});
        Set(hkcu, u"Software\\Apps", u"", reg::REG_NONE, {});
        Set(reg::Hive::LocalMachine, u"System\\Run", u"Path", reg::REG_SZ,
            reg::StringData(u"C:\\RUN"));
    }
    // Uninstalls the headless ui that SetUp installed, so each test starts with its own.
    void TearDown() override { ui::Install(nullptr); }

    // Returns the column-0 texts of item's children in tree order, or of the top-level items when
    // item is null.
    static QStringList Children(QTreeWidget* tree, QTreeWidgetItem* item) {
        QStringList out;
        const int n = item ? item->childCount() : tree->topLevelItemCount();
        for (int i = 0; i < n; ++i) out << (item ? item->child(i) : tree->topLevelItem(i))->text(0);
        return out;
    }

    // The device whose JournalLines the search test reads the message box from.
    qvtest::TempDevice dev;
};

}  // namespace

TEST_F(RegViewerDesktop, MainWindowControlsAndTheFirstFill) {
    CMainWindow w;
    EXPECT_EQ(S(w.windowTitle()), "QV-RegViewer");
    auto* roots = Find<QListWidget>(&w, 1001);
    // Three roots, each text starting with a space. Item 2's UserRole is -3, the same number
    // CurrentRoot returns once that row is chosen.
    ASSERT_EQ(roots->count(), 3);
    EXPECT_EQ(S(roots->item(0)->text()), " HKEY_CLASSES_ROOT");
    EXPECT_EQ(S(roots->item(1)->text()), " HKEY_CURRENT_USER");
    EXPECT_EQ(S(roots->item(2)->text()), " HKEY_LOCAL_MACHINE");
    EXPECT_EQ(roots->item(2)->data(Qt::UserRole).toInt(), -3);
    // Row 1 is current from the start and CurrentRoot is -2, so the first fill shows
    // HKEY_CURRENT_USER's top level, which here is only "Software".
    EXPECT_EQ(roots->currentRow(), 1);
    EXPECT_EQ(w.CurrentRoot(), -2);
    EXPECT_TRUE(roots->font().bold());
    auto* tree = Find<QTreeWidget>(&w, 1003);
    EXPECT_EQ(Children(tree, nullptr), QStringList{"Software"});
    auto* values = Find<QTreeWidget>(&w, 1004);
    EXPECT_EQ(S(values->headerItem()->text(0)), "Name");
    EXPECT_EQ(S(values->headerItem()->text(1)), "Data");
    // The Name column sizes to its content and Data takes the remaining width.
    EXPECT_EQ(values->header()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    EXPECT_TRUE(values->header()->stretchLastSection());
    EXPECT_EQ(S(Find<QPushButton>(&w, 1008)->text()), "Find Tool");
    EXPECT_NE(Find<QLabel>(&w, 1005), nullptr);
    EXPECT_EQ(S(Find<QPushButton>(&w, 1)->text()), "OK");
    // The handheld's order, top to bottom; the roots shown whole without scrolling.
    w.show();
    QApplication::processEvents();
    // Gives a control's top edge in the window's own coordinates, so controls nested in different
    // layouts can be compared.
    const auto y = [&](QWidget* c) { return c->mapTo(&w, QPoint(0, 0)).y(); };
    EXPECT_LT(y(roots), y(tree));
    EXPECT_LT(y(tree), y(values));
    EXPECT_LT(y(values), y(Find<QPushButton>(&w, 1008)));
    // The viewport must reach down to the bottom of the last root's rectangle, so all three roots
    // are visible.
    EXPECT_GE(roots->viewport()->height(), roots->visualItemRect(roots->item(2)).bottom());
    // Resizable: the tree and the values grow with the window.
    const int treeHeight = tree->height() + values->height();
    w.resize(w.width() + 100, w.height() + 200);
    QApplication::processEvents();
    EXPECT_GT(tree->height() + values->height(), treeHeight);
    EXPECT_EQ(Find<QPushButton>(&w, 1)->isDefault(), true);
}

TEST_F(RegViewerDesktop, BothWindowsShowEveryTextWholeAndTheirBoxes) {
    CMainWindow w;
    // Run on the main window as built, then again on the search window once it is open.
    qvtest::ExpectTextsWholeAtLeastSize(w);
    // OpenSearch builds the search window, and SearchWindow returns it. SearchWindow is null when
    // no search window is open.
    w.OpenSearch();
    CSearchWindow* s = w.SearchWindow();
    ASSERT_NE(s, nullptr);
    qvtest::ExpectTextsWholeAtLeastSize(*s);
    // These are the Keys, Values, Data and Match Case boxes, with the ids the search window test
    // binds them to.
    for (int id : {1024, 1025, 1026, 1027})
        qvtest::ExpectCheckBoxDrawnInBothStates(*s, *Find<QCheckBox>(s, id));
    // "In Key Path" starts inside the list's width: no scrolling to reach it.
    auto* list = Find<QTreeView>(s, 1023);
    // The window is made at least 520x400, or its minimum hint if that is larger. Column 2's left
    // edge plus 40 pixels of its text must then fall inside the viewport.
    s->resize(s->minimumSizeHint().expandedTo(QSize(520, 400)));
    QApplication::processEvents();
    EXPECT_LT(list->header()->sectionViewportPosition(2) + 40, list->viewport()->width());
    // "QV-RegViewer Find Tool" against "QV-RegViewer".
    EXPECT_NE(s->windowTitle(), w.windowTitle());
    s->close();
}

TEST(RegViewerPlacement, TheSearchWindowGoesBesideTheMainOne) {
    const QRect screen(0, 0, 1000, 800);
    // The screen is 1000x800 and each worked case keeps an 8-pixel gap. Right: 100+300+8 = 408.
    // Left: 600-8-300 = 292. Middle: the pair is 420+8+520 = 948 wide, so the main window goes to
    // (1000-948)/2 = 26 and the search window to 26+420+8 = 454. Too wide, at 1108 in all: the
    // main window stays and the search window goes to 1000-600 = 400. Low: the search window's top
    // is raised to 800-400 = 400 while the main window stays at 600.
    struct Case {
        const char* what;
        QRect main;
        QSize window;
        QPoint mainAt, windowAt;
    } cases[] = {
        {"room on the right", {100, 100, 300, 400}, {300, 400}, {100, 100}, {408, 100}},
        {"room on the left only", {600, 100, 300, 400}, {300, 400}, {600, 100}, {292, 100}},
        {"no room beside: the pair in the middle",
         {300, 100, 420, 400},
         {520, 400},
         {26, 100},
         {454, 100}},
        {"too wide for both: the window at the right edge",
         {200, 100, 500, 400},
         {600, 400},
         {200, 100},
         {400, 100}},
        {"low on the screen: moved up to fit",
         {100, 600, 300, 400},
         {300, 400},
         {100, 600},
         {408, 400}},
    };
    for (const Case& c : cases) {
        const BesidePlaces places = PlaceBeside(c.main, c.window, screen);
        EXPECT_EQ(places.main, c.mainAt) << c.what;
        EXPECT_EQ(places.window, c.windowAt) << c.what;
    }
}

// The first part of keyPath picks the root index: CLASSES_ROOT is 0, CURRENT_USER 1 and
// LOCAL_MACHINE 2. A KEY result appends its matched name to the path's keys, and a VALUE result
// makes matched the value name. A DATA result takes the path's last part as the value name, so a
// trailing backslash gives "", the unnamed value. An unknown hive name gives no place at all.
TEST(RegViewerPlacement, AResultLeadsToItsKeyAndValue) {
    struct Case {
        SearchResult result;
        int root;
        std::vector<std::u16string> keys;
        std::optional<std::u16string> value;
    } cases[] = {
        {{u"KEY", kImageSelectedKey, u"Run", u"HKEY_CURRENT_USER\\Software"},
         1,
         {u"Software", u"Run"},
         std::nullopt},
        {{u"KEY", kImageSelectedKey, u"Software", u"HKEY_CURRENT_USER"},
         1,
         {u"Software"},
         std::nullopt},
        {{u"VALUE", kImageString, u"RunOnce", u"HKEY_CURRENT_USER\\Software\\Run"},
         1,
         {u"Software", u"Run"},
         u"RunOnce"},
        {{u"DATA", kImageString, u"C:\\RUN", u"HKEY_LOCAL_MACHINE\\System\\Run\\Path"},
         2,
         {u"System", u"Run"},
         u"Path"},
        {{u"DATA", kImageString, u"x", u"HKEY_CLASSES_ROOT\\.txt\\"}, 0, {u".txt"}, u""},
        {{u"VALUE", kImageString, u"Top", u"HKEY_CLASSES_ROOT\\"}, 0, {}, u"Top"},
    };
    for (const Case& c : cases) {
        const auto place = PlaceOfResult(c.result);
        // A failing case is reported with its key path.
        ASSERT_TRUE(place) << S(QString::fromStdU16String(c.result.keyPath));
        EXPECT_EQ(place->root, c.root);
        EXPECT_EQ(place->keys, c.keys);
        EXPECT_EQ(place->value, c.value);
    }
    EXPECT_FALSE(PlaceOfResult({u"KEY", kImageKey, u"x", u"HKEY_NOWHERE\\a"}));
}

TEST_F(RegViewerDesktop, DoubleClickOnAResultShowsItInTheMainWindow) {
    CMainWindow w;
    w.show();
    w.OpenSearch();
    CSearchWindow* s = w.SearchWindow();
    ASSERT_NE(s, nullptr);
    Find<QLineEdit>(s, 57636)->setText("C:\\RUN");
    Find<QPushButton>(s, 1016)->click();
    // The results arrive asynchronously, so the test waits for the searcher to stop and for Find
    // to be enabled again.
    ASSERT_TRUE(Until([&] { return !s->Searching() && Find<QPushButton>(s, 1016)->isEnabled(); }));
    auto* list = Find<QTreeView>(s, 1023);
    ASSERT_EQ(list->model()->rowCount(), 1);
    // The test emits the signal directly on column 1 rather than simulating the mouse. The main
    // window then switches to root -3, selects System\Run in the tree and selects Path among the
    // values.
    emit list->doubleClicked(list->model()->index(0, 1));
    EXPECT_EQ(w.CurrentRoot(), -3);
    auto* tree = Find<QTreeWidget>(&w, 1003);
    ASSERT_TRUE(tree->currentItem());
    EXPECT_EQ(S(tree->currentItem()->text(0)), "Run");
    ASSERT_TRUE(tree->currentItem()->parent());
    EXPECT_EQ(S(tree->currentItem()->parent()->text(0)), "System");
    auto* values = Find<QTreeWidget>(&w, 1004);
    ASSERT_TRUE(values->currentItem());
    EXPECT_EQ(S(values->currentItem()->text(0)), "Path");
    s->close();
}

TEST_F(RegViewerDesktop, BrowsingFillsOnceAndFormatsTheValues) {
    CMainWindow w;
    auto* tree = Find<QTreeWidget>(&w, 1003);
    auto* values = Find<QTreeWidget>(&w, 1004);
    // Making an item current fills its children, here Apps then Run in name order, so Run is child
    // 1.
    QTreeWidgetItem* software = tree->topLevelItem(0);
    tree->setCurrentItem(software);
    EXPECT_EQ(Children(tree, software), (QStringList{"Apps", "Run"}));
    QTreeWidgetItem* run = software->child(1);
    tree->setCurrentItem(run);
    ASSERT_EQ(values->topLevelItemCount(), 4);  // the type 11 value is not listed
    // The rows follow the order SetUp wrote the values in. Binary shows two hex digits per byte,
    // each followed by a space. A DWORD shows as unsigned decimal.
    const char* expected[4][2] = {{"RunOnce", "setup.exe"},
                                  {"(Default)", "(value not set)"},
                                  {"Bin", "0A FF 10 "},
                                  {"Max", "4294967295"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(S(values->topLevelItem(i)->text(0)), expected[i][0]);
        EXPECT_EQ(S(values->topLevelItem(i)->text(1)), expected[i][1]);
    }

    // The same item twice: its children are not duplicated; a new sub-key joins in its place.
    tree->setCurrentItem(software);
    // FillKey on an item already filled adds nothing.
    w.FillKey(software);
    EXPECT_EQ(Children(tree, software), (QStringList{"Apps", "Run"}));
    Set(reg::Hive::CurrentUser, u"Software\\Books", u"", reg::REG_NONE, {});
    // After Books is written to the registry, a refill inserts it between Apps and Run. Run is
    // still the same item object, now at index 2, so existing children are kept and not rebuilt.
    w.FillKey(software);
    EXPECT_EQ(Children(tree, software), (QStringList{"Apps", "Books", "Run"}));
    EXPECT_EQ(software->child(2), run);

    // The same root again: the tree is not filled anew.
    auto* roots = Find<QListWidget>(&w, 1001);
    // Both the direct call and the click name the current row, and neither rebuilds the tree. The
    // Software item object and its three children survive.
    w.OnRootChanged(1);
    QTest::mouseClick(roots->viewport(), Qt::LeftButton, {},
                      roots->visualItemRect(roots->item(1)).center());
    EXPECT_EQ(tree->topLevelItem(0), software);
    EXPECT_EQ(software->childCount(), 3);
    // Another root: its own top level.
    roots->setCurrentRow(2);
    EXPECT_EQ(w.CurrentRoot(), -3);
    EXPECT_EQ(Children(tree, nullptr), QStringList{"System"});
    EXPECT_EQ(values->topLevelItemCount(), 0);
}

TEST_F(RegViewerDesktop, SearchWindow) {
    CMainWindow w;
    w.show();
    // The Find Tool button opens the search window that SearchWindow returns.
    Find<QPushButton>(&w, 1008)->click();
    CSearchWindow* s = w.SearchWindow();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(S(s->windowTitle()), "QV-RegViewer Find Tool");
    auto* keys = Find<QCheckBox>(s, 1024);
    auto* values = Find<QCheckBox>(s, 1025);
    auto* data = Find<QCheckBox>(s, 1026);
    auto* matchCase = Find<QCheckBox>(s, 1027);
    EXPECT_TRUE(keys->isChecked() && values->isChecked() && data->isChecked());
    EXPECT_FALSE(matchCase->isChecked());
    EXPECT_EQ(S(Find<QLabel>(s, 1009)->text()), "Find:");
    EXPECT_EQ(S(Find<QLabel>(s, 1013)->text()), "Searched");
    EXPECT_EQ(S(Find<QLabel>(s, 1019)->text()), "Found");
    // The six counter labels start as five zero digits.
    for (int id : {1014, 1015, 1018, 1020, 1021, 1022})
        EXPECT_EQ(S(Find<QLabel>(s, id)->text()), "00000");
    auto* find = Find<QPushButton>(s, 1016);
    auto* cancel = Find<QPushButton>(s, 1017);
    EXPECT_FALSE(cancel->isEnabled());
    auto* list = Find<QTreeView>(s, 1023);
    const QAbstractItemModel* rows = list->model();
    // Returns a model cell's display text as std::string.
    auto cell = [&](int row, int column) { return S(rows->index(row, column).data().toString()); };
    EXPECT_EQ(S(rows->headerData(0, Qt::Horizontal).toString()), "Type");
    EXPECT_EQ(S(rows->headerData(1, Qt::Horizontal).toString()), "Contains");
    EXPECT_EQ(S(rows->headerData(2, Qt::Horizontal).toString()), "In Key Path");
    // The Type column is wide enough to show "VALUE" whole.
    EXPECT_GE(list->columnWidth(0), list->fontMetrics().horizontalAdvance("VALUE"));

    // An empty text: the message, and no search.
    find->click();
    const auto lines = dev.JournalLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["text"], "Type in a string first !");
    EXPECT_EQ(lines[0]["caption"], "QVRegViewer");
    EXPECT_EQ(lines[0]["icon"], "information");

    // All kinds unchecked: "Keys" is checked and only key names are searched.
    keys->setChecked(false);
    values->setChecked(false);
    data->setChecked(false);
    Find<QLineEdit>(s, 57636)->setText("run");
    find->click();
    EXPECT_TRUE(keys->isChecked());
    ASSERT_TRUE(Until([&] { return !s->Searching() && find->isEnabled(); }));
    EXPECT_FALSE(cancel->isEnabled());
    ASSERT_EQ(rows->rowCount(), 2);
    EXPECT_EQ(S(Find<QLabel>(s, 1020)->text()), "00002");
    EXPECT_EQ(S(Find<QLabel>(s, 1015)->text()), "00000");

    // Every kind: the key names, the value name and the data.
    values->setChecked(true);
    data->setChecked(true);
    find->click();
    ASSERT_TRUE(Until([&] { return !s->Searching() && find->isEnabled(); }));
    ASSERT_EQ(rows->rowCount(), 4);
    EXPECT_EQ(S(Find<QLabel>(s, 1014)->text()), "00008");  // 3 roots and 5 keys
    // Sorting by "In Key Path": the first click ascending, the second descending.
    list->header()->sectionClicked(2);
    EXPECT_EQ(cell(0, 2), "HKEY_CURRENT_USER\\Software");
    EXPECT_EQ(cell(3, 2), "HKEY_LOCAL_MACHINE\\System\\Run\\Path");
    list->header()->sectionClicked(2);
    EXPECT_EQ(cell(0, 2), "HKEY_LOCAL_MACHINE\\System\\Run\\Path");
    ASSERT_EQ(s->Results().size(), 4u);
    EXPECT_EQ(s->Results()[0].type, u"DATA");
    list->header()->sectionClicked(0);
    EXPECT_EQ(cell(0, 0), "DATA");
    EXPECT_EQ(cell(3, 0), "VALUE");

    // Cancel right after Find: idle again at once.
    find->click();
    // The button states change within the click. Cancel returns to idle at once, with no polling.
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_FALSE(find->isEnabled());
    cancel->click();
    EXPECT_TRUE(find->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_FALSE(s->Searching());

    s->close();
    // The window is gone only after events are processed, so the test polls until SearchWindow is
    // null.
    ASSERT_TRUE(Until([&] { return w.SearchWindow() == nullptr; }));
}

TEST_F(RegViewerDesktop, OkReportsLeavingAndHidesTheWindow) {
    CViewerChannel channel;
    CMainWindow w(&channel);
    w.show();
    // The channel is set up with window number 0x1234 and announced. The status event is opened by
    // name and reset, so the later Wait(0) sees only a signal caused by the click on OK.
    ASSERT_TRUE(channel.Setup(0x1234, nullptr));
    channel.Announce();
    const auto status = qvtest::ValueOf(objects::Event::Open(kStatusEvent));
    ASSERT_TRUE(status.Reset());
    // OK hides the window, signals the event, and writes kStatusLeft with window 0x1234 into the
    // shared block.
    Find<QPushButton>(&w, 1)->click();
    EXPECT_TRUE(w.isHidden());
    EXPECT_EQ(status.Wait(0), objects::WaitResult::Signaled);
    const auto block =
        qvtest::ValueOf(qvtest::ValueOf(objects::Section::Open(kBlockName)).MapView());
    EXPECT_EQ(DecodeBlock(block.Data()).status, kStatusLeft);
    EXPECT_EQ(DecodeBlock(block.Data()).window, 0x1234u);

    ASSERT_TRUE(status.Reset());
    // An activation request shows the window again and reports kStatusActive through the same
    // event and block.
    w.OnActivationRequest();
    EXPECT_FALSE(w.isHidden());
    EXPECT_EQ(status.Wait(0), objects::WaitResult::Signaled);
    EXPECT_EQ(DecodeBlock(block.Data()).status, kStatusActive);

    // With the search window open the activation goes to it, and nothing is reported.
    w.OpenSearch();
    ASSERT_TRUE(status.Reset());
    w.OnActivationRequest();
    // Wait(0) returns TimedOut because the event stayed reset.
    EXPECT_EQ(status.Wait(0), objects::WaitResult::TimedOut);
    w.SearchWindow()->close();
    channel.Cleanup();
}
