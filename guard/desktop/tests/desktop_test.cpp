// The guard's windows on Qt's offscreen platform, with message boxes answered by the journal: the
// controls, texts, geometry and colours of each dialog, the popup menu, the refreshers, Delete
// Infected File and the settings dialog's message sequences.
#include "guard/desktop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guard/pictures.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "qvtest/device.h"
#include "qvtest/undeletable.h"
#include "qvtest/widgets.h"

using namespace qv;
using namespace qv::guard;

namespace {

// Device path of the install folder given to each fixture's CGuardApp; SetUp also creates its host
// counterpart under the temporary device.
constexpr char16_t kInstall[] = u"\\Program Files\\QV";

// One QApplication for the whole test process, made on the first call and never deleted, since Qt
// allows only one per process and it must exist before any widget is built.
QApplication& App() {
    static QApplication* app = [] {
        // Qt reads the platform when the QApplication is constructed, so the variable is set
        // first; offscreen lets widgets be built, shown and painted without a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so they are statics
        // rather than locals of the lambda.
        static int argc = 1;
        static char name[] = "guard_desktop_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Device figures for the information dialog, fixed per test; the battery is atomic so a test may
// change it while the dialog keeps refreshing.
class FakeQueries final : public IDeviceQueries {
public:
    std::optional<Pair> Memory() override { return memory; }
    std::optional<Pair> Store() override { return store; }
    uint8_t BatteryPercent() override { return battery.load(); }
    // Read as total, then free: the dialog shows 256 − 64 = 192 used, as "192.00MB/256.00MB".
    std::optional<Pair> memory = Pair{256ull << 20, 64ull << 20};
    // 1024 − 1000 = 24 used, shown as "24.00MB/1024.00MB".
    std::optional<Pair> store = Pair{1024ull << 20, 1000ull << 20};
    // 87 appears as "87%"; the unreadable-figures test sets 255, which the values show as
    // "Unknown".
    std::atomic<uint8_t> battery{87};
};

// Controls carry their numeric resource id as object name; a missing one is a non-fatal failure
// naming the id, and null comes back, so callers ASSERT before dereferencing.
template <class T>
T* Find(QWidget* dialog, int id) {
    T* control = dialog->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Each test gets empty answers, a new CGuardApp set to the install folder, that folder on the host
// and the settings key, all inside its own temporary device.
class GuardDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ensures the single QApplication exists before any widget of the test.
        App();
        ui::SetProgramName("QVGuard");
        // Clears the answers the headless message boxes give, so no list from an earlier test
        // carries over.
        Answers("");
        app = std::make_unique<CGuardApp>();
        app->SetInstallFolder(kInstall);
        std::filesystem::create_directories(dev.Host("\\Program Files\\QV"));
        registry::Key key;
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(registry::CreateKey(registry::Key::Root(registry::Hive::CurrentUser),
                                        kGuardSettingsKey, key)
                        .ok());
    }
    // The answers go through the environment, and the headless UI is installed anew so that the
    // new list applies; each call replaces the previous list.
    void Answers(const char* list) {
        setenv("QV_UI_ANSWERS", list, 1);
        ui::Install(ui::MakeHeadless());
    }
    // Message boxes from the journal in the order shown, other kinds skipped. The journal is not
    // cleared between calls, so counts are cumulative: two Deletes that each ask and then tell
    // make four boxes.
    std::vector<nlohmann::json> Boxes() {
        std::vector<nlohmann::json> out;
        for (auto& line : dev.JournalLines())
            if (line["kind"] == "messagebox") out.push_back(line);
        return out;
    }
    // Rebuilds the snapshot from the device root, recursing, then sorts it; record indices from
    // RecordOf depend on this, so files are written first and indices taken after.
    void Snapshot() {
        app->Snapshot().ResetSnapshot();
        app->Snapshot().WalkFolder(u"\\", true);
        app->Snapshot().SortSnapshot();
    }
    // Linear search by device path; -1 when the path is not in the snapshot, such as a file
    // written after the last Snapshot().
    int32_t RecordOf(std::u16string_view path) {
        for (int32_t i = 0; i < app->Snapshot().RecordCount(); ++i)
            if (app->Snapshot().Record(i).PathView() == path) return i;
        return -1;
    }

    qvtest::TempDevice dev;
    std::unique_ptr<CGuardApp> app;
};

// simplified() collapses whitespace, so comparisons ignore how the style sheet is spaced.
QString Style(QWidget* w) {
    return w->styleSheet().simplified();
}

}  // namespace

TEST_F(GuardDesktopTest, PopupMenuItemsInOrderGreyedWhileBusy) {
    // The menu is built twice, busy and then not; only Settings and Exit grey while busy, and
    // every other item stays enabled in both rounds.
    for (bool busy : {true, false}) {
        app->SetBusy(busy);
        const auto menu = MakeGuardMenu(*app);
        EXPECT_EQ(menu->objectName(), "QVGuardMainMenu");
        QStringList seen;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) {
                seen << "-";
                continue;
            }
            // Object name is the command id, so each entry pairs id and text, e.g. 32774 with the
            // Exit item, which is kCmdExit.
            seen << a->objectName() + " " + a->text();
            // The command id is also carried in the action's data, which is what decides greying
            // here.
            const bool greyable =
                a->data().toUInt() == kCmdSettings || a->data().toUInt() == kCmdExit;
            EXPECT_EQ(a->isEnabled(), !(busy && greyable)) << a->text().toStdString();
        }
        EXPECT_EQ(seen,
                  QStringList({"32777 Quorvantis Mobile Antivirus", "-", "32776 Open SentryWatch",
                               "-", "32781 SentryWatch Device Information", "-",
                               "32780 SentryWatch Settings ...", "-", "32774 Exit SentryWatch"}));
    }
}

TEST_F(GuardDesktopTest, SettingsDialogControlsReflectTheSettings) {
    // Values in GuardSetting order, which is the boxes' top-to-bottom order, not their id order:
    // setting 3 is box 1015 (checked) and setting 4 is box 1014 (unchecked).
    const uint32_t values[kGuardSettingCount] = {1, 0, 1, 1, 0, 1};
    for (size_t i = 0; i < kGuardSettingCount; ++i)
        app->Settings().Set(static_cast<GuardSetting>(i), values[i]);
    CSettingsDialog dialog(*app);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "SentryWatch Settings");
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(220, 220, 220));
    struct Box {
        int id;
        const char* text;
        bool checked;
    } boxes[] = {
        {1011, "Show SentryWatch when virus found", true},
        {1012, "Keep scanning in background", false},
        {1013, "Notify when virus detected", true},
        {1015, "Notify on I/O operations", true},
        {1014, "Load SentryWatch after SOFT reset", false},
        {1016, "Log I/O operations in file", true},
    };
    // Each control's top must exceed the previous one's, so the rows stand in the listed order
    // whatever their ids.
    int previousY = -1;
    for (const Box& b : boxes) {
        auto* box = Find<QCheckBox>(&dialog, b.id);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), b.text);
        EXPECT_EQ(box->isChecked(), b.checked) << b.id;
        EXPECT_EQ(box->palette().color(QPalette::WindowText), QColor(Qt::black)) << b.id;
        EXPECT_GT(box->y(), previousY) << b.id;  // one below the other, in this order
        previousY = box->y();
    }
    struct Button {
        int id;
        const char* text;
    } buttons[] = {
        {1024, "Zero Log I/O File"},
        {1023, "Export Log I/O File To Text Format"},
    };
    for (const Button& b : buttons) {
        auto* button = Find<QPushButton>(&dialog, b.id);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->text(), b.text);
        // previousY carries over from the check boxes, so both buttons must lie below all six
        // boxes.
        EXPECT_GT(button->y(), previousY);
        previousY = button->y();
        EXPECT_EQ(Style(button), "background: rgb(192, 192, 255);");
        // Not auto-default, so a focused button does not take Enter from the OK button.
        EXPECT_FALSE(button->autoDefault());
    }
}

TEST_F(GuardDesktopTest, SettingsOkWritesTheSettingsAndTheShortcutOtherClosingChangesNothing) {
    // Cancel, Escape and the window's close store nothing.
    for (const char* how : {"Cancel", "Escape", "close"}) {
        CSettingsDialog dialog(*app);
        dialog.show();
        Find<QCheckBox>(&dialog, 1014)->setChecked(true);
        Find<QCheckBox>(&dialog, 1016)->setChecked(true);
        ASSERT_TRUE(dialog.CancelButton()) << how;
        // remove('&') drops a mnemonic marker, so "&Cancel" passes as well.
        EXPECT_EQ(dialog.CancelButton()->text().remove('&'), "Cancel");
        // Compared through std::string, because comparing the two char pointers would compare
        // addresses.
        if (how == std::string("Cancel"))
            dialog.CancelButton()->click();
        else if (how == std::string("Escape"))
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
        EXPECT_EQ(dialog.result(), QDialog::Rejected) << how;
        EXPECT_FALSE(app->Settings().On(GuardSetting::LogIOOperations)) << how;
        EXPECT_FALSE(std::filesystem::exists(dev.Host("\\Windows\\StartUp\\QVGuard.lnk"))) << how;
        EXPECT_FALSE(
            registry::GetDword(registry::Hive::CurrentUser, kGuardSettingsKey, u"LogIOOperations"))
            << how;
    }
    {
        CSettingsDialog dialog(*app);
        dialog.show();
        Find<QCheckBox>(&dialog, 1014)->setChecked(true);
        Find<QCheckBox>(&dialog, 1016)->setChecked(true);
        // Enter is OK, also with the focus on a check box.
        EXPECT_TRUE(dialog.OkButton()->isDefault());
        // Return on a focused check box reaches the default OK button, and the dialog is accepted
        // within keyClick.
        QTest::keyClick(Find<QCheckBox>(&dialog, 1016), Qt::Key_Return);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // After OK, both checked boxes are stored in the settings and the registry, and the startup
    // shortcut now exists.
    EXPECT_TRUE(app->Settings().On(GuardSetting::LogIOOperations));
    EXPECT_TRUE(app->Settings().On(GuardSetting::LoadAfterReset));
    EXPECT_FALSE(app->Settings().On(GuardSetting::BackgroundScanning));
    EXPECT_EQ(
        registry::GetDword(registry::Hive::CurrentUser, kGuardSettingsKey, u"LogIOOperations"), 1u);
    // The shortcut's target is the quoted path of the guard program below the install folder.
    const auto target = shell::ReadShortcut(u"\\Windows\\StartUp\\QVGuard.lnk");
    ASSERT_TRUE(target);
    EXPECT_EQ(text::Utf16ToUtf8(*target), "\"\\Program Files\\QV\\\\QVGuard.exe\"");
}

TEST_F(GuardDesktopTest, ExportAndZeroButtonsAskAsTheLogRequires) {
    CSettingsDialog dialog(*app);
    dialog.show();
    // With an empty log, Export only warns and asks nothing, so it needs no answer; Zero asks
    // yes/no, and the journal records the "no" it was given.
    Find<QPushButton>(&dialog, 1023)->click();  // the log is empty
    Answers("no");
    Find<QPushButton>(&dialog, 1024)->click();
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0]["text"], "Log I/O File is empty.\nit can not be exported.");
    EXPECT_EQ(boxes[0]["icon"], "exclamation");
    // This caption has a space on both sides; the gone-file and device-row boxes below have one
    // only before it, and each is compared exactly.
    EXPECT_EQ(boxes[0]["caption"], " SentryWatch ");
    EXPECT_EQ(boxes[1]["text"], "Are you sure you want to zero I/O Log File ?");
    EXPECT_EQ(boxes[1]["buttons"], "yesno");
    EXPECT_EQ(boxes[1]["answer"], "no");
}

TEST_F(GuardDesktopTest, MainDialogLayoutTextsAndColours) {
    CMainDialog dialog(*app);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "SentryWatch");
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(200, 200, 200));
    // The handheld's order: picture beside the three info lines, then the file, the list, the
    // total and the button, one below the other.
    EXPECT_EQ(Find<QWidget>(&dialog, 1015)->size(), QSize(38, 45));
    // The three info lines start right of the picture's right edge.
    for (int id : {1003, 1017, 1018})
        EXPECT_GT(Find<QWidget>(&dialog, id)->x(),
                  Find<QWidget>(&dialog, 1015)->geometry().right());
    // Starting from the picture's bottom, each later widget's top must lie below the previous
    // bottom, so none overlap vertically.
    int previousY = Find<QWidget>(&dialog, 1015)->geometry().bottom();
    for (int id : {1014, 1023, 1012, 1001}) {
        EXPECT_GT(Find<QWidget>(&dialog, id)->y(), previousY) << id;
        previousY = Find<QWidget>(&dialog, id)->geometry().bottom();
    }
    EXPECT_EQ(Find<QLabel>(&dialog, 1003)->text(), "Background Scan Info");
    for (int id : {1003, 1017, 1018, 1012})
        EXPECT_EQ(Style(Find<QLabel>(&dialog, id)),
                  "color: rgb(100, 255, 255); background: black;");
    EXPECT_EQ(Style(Find<QLineEdit>(&dialog, 1014)), "color: black; background: white;");
    EXPECT_TRUE(Find<QLineEdit>(&dialog, 1014)->isReadOnly());
    EXPECT_EQ(Find<QPushButton>(&dialog, 1001)->text(), "Delete Infected File");
    EXPECT_EQ(Style(Find<QPushButton>(&dialog, 1001)), "background: rgb(192, 192, 255);");
    auto* list = Find<QTreeWidget>(&dialog, 1023);
    EXPECT_EQ(list->headerItem()->text(0), "Virus");
    EXPECT_EQ(list->headerItem()->text(1), "Infected File");
    EXPECT_EQ(list->header()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    EXPECT_TRUE(list->header()->stretchLastSection());
    EXPECT_EQ(list->textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->font().pixelSize(), 14);
    EXPECT_EQ(list->font().weight(), QFont::Bold);
    const QImage first = Find<QLabel>(&dialog, 1015)->pixmap().toImage();
    // Converted to the shown image's format, so a mere format difference cannot fail the
    // comparison.
    EXPECT_EQ(first, QImage(":/guard/157.png").convertToFormat(first.format()));
    EXPECT_EQ(Find<QLabel>(&dialog, 1012)->text(), " Total Infected: 0 file(s)");
    dialog.reject();
}

TEST_F(GuardDesktopTest, MainDialogRefresherFollowsTheListAndTheBackgroundScan) {
    dev.WriteFile("\\a.txt", "a");
    dev.WriteFile("\\b.txt", "bb");
    Snapshot();
    app->Settings().Set(GuardSetting::BackgroundScanning, 0);
    CMainDialog dialog(*app);
    dialog.show();
    auto* list = Find<QTreeWidget>(&dialog, 1023);
    auto* total = Find<QLabel>(&dialog, 1012);
    // Waited for, since a periodic refresher fills the line rather than the constructor.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Find<QLineEdit>(&dialog, 1014)->text() == "(no background scan)"; }, 1000));
    // Five-digit figures: 0 files scanned this round of the 2 in the snapshot; the scan count has
    // four digits.
    EXPECT_EQ(Find<QLabel>(&dialog, 1017)->text(), " Files/Total: 00000/00002");
    EXPECT_EQ(Find<QLabel>(&dialog, 1018)->text(), " Device Total Scans: 0000");
    // -1: the animation stays stopped while background scanning is off.
    EXPECT_EQ(dialog.FramePosition(), -1);  // frozen

    // A hit while the dialog is open adds a row within the refresher's period.
    app->Infected().AddGuardInfectedEntry(u"\\a.txt", u"EICAR-Test-File", RecordOf(u"\\a.txt"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, 1000));
    EXPECT_EQ(list->topLevelItem(0)->text(0), "EICAR-Test-File");
    EXPECT_EQ(list->topLevelItem(0)->text(1), "\\a.txt");
    EXPECT_EQ(total->text(), " Total Infected: 1 file(s)");

    app->Settings().Set(GuardSetting::BackgroundScanning, 1);
    // Scanning turned on starts the animation; reaching frame 2 or more shows it advances, not
    // merely that it was set.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.FramePosition() >= 2; }, 2000));
    // Empty because no scanning thread has fetched a file in this test.
    EXPECT_EQ(Find<QLineEdit>(&dialog, 1014)->text(), "");  // nothing fetched yet
    dialog.reject();
}

TEST_F(GuardDesktopTest, DeleteInfectedFileAsksDeletesAndEmptiesTheList) {
    dev.WriteFile("\\v.com", "virus");
    Snapshot();
    app->Infected().AddGuardInfectedEntry(u"\\v.com", u"EICAR-Test-File", RecordOf(u"\\v.com"));
    CMainDialog dialog(*app);
    dialog.show();
    auto* list = Find<QTreeWidget>(&dialog, 1023);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, 1000));
    auto* remove = Find<QPushButton>(&dialog, 1001);

    // With no current row nothing is asked and nothing deleted.
    remove->click();  // nothing selected: nothing happens
    EXPECT_TRUE(Boxes().empty());

    list->setCurrentItem(list->topLevelItem(0));
    // "no" keeps the file; that ask is the first of the two boxes checked below.
    Answers("no");
    remove->click();
    EXPECT_TRUE(std::filesystem::exists(dev.Host("\\v.com")));
    Answers("yes");
    remove->click();
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\v.com")));
    // The row leaves on the refresher's next period, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 0; }, 1000));
    EXPECT_EQ(Find<QLabel>(&dialog, 1012)->text(), " Total Infected: 0 file(s)");
    const auto boxes = Boxes();
    // The two asks, "no" and then "yes"; a successful delete adds no box of its own.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1]["text"], "Are you sure you want to delete \\v.com ?");
    EXPECT_EQ(boxes[1]["caption"], " SentryWatch ");
    EXPECT_EQ(boxes[1]["icon"], "question");
    dialog.reject();
}

// A file gone before the user's Delete leaves the list, and the user is told so; one that cannot
// be deleted stays, with the message it always had.
TEST_F(GuardDesktopTest, DeleteOfAGoneFileTakesTheRowOffAndOneThatFailsKeepsIt) {
    // Only kept.com is written; gone.com never exists, so its row points at nothing.
    dev.WriteFile("\\kept.com", "x");
    Snapshot();
    // Both entries pass record 0 rather than looking up their records.
    app->Infected().AddGuardInfectedEntry(u"\\gone.com", u"EICAR-Test-File", 0);
    app->Infected().AddGuardInfectedEntry(u"\\kept.com", u"EICAR-Test-File", 0);
    // Makes the host file resist deletion where the host allows; when Valid() is false, the
    // failing half below is skipped.
    qvtest::Undeletable keep(dev.Host("\\kept.com"));
    CMainDialog dialog(*app);
    dialog.show();
    auto* list = Find<QTreeWidget>(&dialog, 1023);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 2; }, 1000));
    // Row 0 is gone.com, the entry added first.
    list->setCurrentItem(list->topLevelItem(0));
    Answers("yes");
    Find<QPushButton>(&dialog, 1001)->click();
    auto boxes = Boxes();
    // The ask and then the information box; the count drops from 2 to 1.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1]["text"], "\\gone.com was already deleted.\nIt is taken off the list.");
    EXPECT_EQ(boxes[1]["caption"], " SentryWatch");
    EXPECT_EQ(boxes[1]["icon"], "information");
    EXPECT_EQ(app->Infected().GuardInfectedCount(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, 1000));

    if (keep.Valid()) {
        list->setCurrentItem(list->topLevelItem(0));
        Answers("yes");
        Find<QPushButton>(&dialog, 1001)->click();
        boxes = Boxes();
        // Cumulative: the two earlier boxes plus this ask and its stop box, while the row stays.
        ASSERT_EQ(boxes.size(), 4u);
        EXPECT_EQ(boxes[3]["text"], "Could not delete \\kept.com !");
        EXPECT_EQ(boxes[3]["icon"], "stop");
        EXPECT_EQ(app->Infected().GuardInfectedCount(), 1);
    }
    dialog.reject();
}

TEST_F(GuardDesktopTest, DeviceInformationRowsRefreshAndRepeatOnTap) {
    dev.WriteFile("\\small.txt", "1");
    // 3000 bytes against small.txt's 1 makes big.bin the largest file.
    dev.WriteFile("\\big.bin", std::string(3000, 'x'));
    Snapshot();
    FakeQueries queries;
    CDeviceInfoDialog dialog(*app, queries);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Device Information");
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(220, 220, 220));
    auto* list = Find<QTreeWidget>(&dialog, 1024);
    EXPECT_EQ(list->headerItem()->text(0), "Information");
    EXPECT_EQ(list->headerItem()->text(1), " ");
    EXPECT_EQ(list->header()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    EXPECT_TRUE(list->header()->stretchLastSection());
    ASSERT_EQ(list->topLevelItemCount(), 8);
    const char* labels[] = {"Total Files:",
                            "Latest I/O (W/C):",
                            "Latest I/O Time:",
                            "Largest File Path:",
                            "Largest File Size:",
                            "MEM App Used/Total:",
                            "MEM Storage Used/Total:",
                            "Battery Life Time:"};
    // Eight rows, always in this order.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(list->topLevelItem(i)->text(0), labels[i]);
    // Two files were in the snapshot.
    EXPECT_EQ(list->topLevelItem(0)->text(1), "2");
    EXPECT_EQ(list->topLevelItem(3)->text(1), "\\big.bin");
    EXPECT_EQ(list->topLevelItem(5)->text(1), "192.00MB/256.00MB");
    EXPECT_EQ(list->topLevelItem(6)->text(1), "24.00MB/1024.00MB");
    EXPECT_EQ(list->topLevelItem(7)->text(1), "87%");
    // Every value reads whole on opening: its column is wide enough, unless the dialog already
    // takes the screen's width (a small screen at twice the scale); the tooltip has it too.
    QTest::qWait(20);
    // A dialog at 9/10 of the available width or more counts as screen-wide, and then only
    // tooltips and row visibility are checked.
    const bool screenWide = dialog.width() >= dialog.screen()->availableGeometry().width() * 9 / 10;
    for (int i = 0; i < 8; ++i) {
        const QString value = list->topLevelItem(i)->text(1);
        if (!screenWide) {
            EXPECT_GE(list->columnWidth(1), list->fontMetrics().horizontalAdvance(value)) << i;
        }
        EXPECT_EQ(list->topLevelItem(i)->toolTip(1), value) << i;
        // Every row's bottom lies within the viewport, so no row needs scrolling on opening.
        EXPECT_GE(list->viewport()->height(), list->visualItemRect(list->topLevelItem(i)).bottom())
            << "row " << i << " needs scrolling";
    }

    queries.battery = 40;
    // The new figure shows within 2.5 s, so the rows are re-read periodically.
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->topLevelItem(7)->text(1) == "40%"; }, 2500));

    list->setCurrentItem(list->topLevelItem(7));
    // Emits the signal a tap sends on the current row.
    emit list->itemClicked(list->topLevelItem(7), 0);
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // Format: space, label, blank line, space, value, newline.
    EXPECT_EQ(boxes[0]["text"], " Battery Life Time:\n\n 40%\n");
    EXPECT_EQ(boxes[0]["caption"], " SentryWatch");
    EXPECT_EQ(boxes[0]["icon"], "information");
    dialog.reject();
}

TEST_F(GuardDesktopTest, DeviceInformationFiguresThatCannotBeReadAreEmpty) {
    Snapshot();
    FakeQueries queries;
    queries.memory.reset();
    queries.store.reset();
    // 255 is shown as "Unknown", as the values check below.
    queries.battery = 255;
    const auto values = DeviceInfoValues(app->Snapshot(), queries);
    EXPECT_EQ(text::Utf16ToUtf8(values[0]), "0");
    // Rows 1 to 6 are empty: no I/O logged, no files for a largest one, and memory and store
    // unreadable.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], u"") << i;
    EXPECT_EQ(values[7], u"Unknown");
    // A label of 70 characters is cut to its first 64: one space, then 64 'a'.
    EXPECT_EQ(DeviceInfoRowMessage(std::u16string(70, u'a'), u"v"),
              u" " + std::u16string(64, u'a') + u"\n\n v\n");
}

TEST_F(GuardDesktopTest, TheAlertLookIsTheIconWithARedMark) {
    LoadPictures();
    const QIcon usual(QString(kPictureResourceFormat).arg(kApplicationIcon));
    const QIcon alert = AlertLook(usual);
    for (int size : {16, 32}) {
        const QImage a = alert.pixmap(size, size).toImage();
        const QImage u = usual.pixmap(size, size).toImage().convertToFormat(a.format());
        ASSERT_EQ(a.size(), u.size()) << size;
        int red = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QColor c = a.pixelColor(x, y);
                // Counts strongly red pixels; at least one per pixel of side (16 or 32) means a
                // visible mark, and the images must differ.
                if (c.red() > 170 && c.green() < 70 && c.blue() < 70) ++red;
            }
        EXPECT_GE(red, size) << size;
        EXPECT_NE(a, u) << size;
    }
}

TEST_F(GuardDesktopTest, PicturesAreCarriedAsResources) {
    LoadPictures();
    // Both icons are 32 by 32; each animation frame is 38 by 45, matching the main dialog's
    // picture label.
    for (int id : {kApplicationIcon, kDialogIcon}) {
        const QImage icon(QString(kPictureResourceFormat).arg(id));
        EXPECT_EQ(icon.size(), QSize(32, 32)) << id;
    }
    for (int id : kAnimationFrames) {
        const QImage frame(QString(kPictureResourceFormat).arg(id));
        EXPECT_EQ(frame.size(), QSize(38, 45)) << id;
    }
}

// Every text of a dialog whole at its least size, and OK its default button.
void ExpectReadable(QDialog& dialog) {
    qvtest::ExpectTextsWholeAtLeastSize(dialog);
    // The OK button is found by its object name "1", its id.
    auto* ok = dialog.findChild<QPushButton*>("1");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->isDefault()) << dialog.windowTitle().toStdString();
    // The title carries no surrounding spaces, unlike some message box captions.
    EXPECT_EQ(dialog.windowTitle(), dialog.windowTitle().trimmed());
}

TEST_F(GuardDesktopTest, EveryDialogShowsEveryTextWholeAndOkIsTheDefault) {
    FakeQueries queries;
    Snapshot();
    {
        CSettingsDialog dialog(*app);
        ExpectReadable(dialog);
        dialog.reject();
    }
    {
        CMainDialog dialog(*app);
        ExpectReadable(dialog);
        // The main dialog can be resized by the user: a size grip, or a width range.
        EXPECT_TRUE(dialog.isSizeGripEnabled() || dialog.maximumWidth() > dialog.minimumWidth());
        dialog.reject();
    }
    {
        CDeviceInfoDialog dialog(*app, queries);
        ExpectReadable(dialog);
        dialog.reject();
    }
}

TEST_F(GuardDesktopTest, CheckBoxesAreDrawnInBothStates) {
    CSettingsDialog dialog(*app);
    dialog.show();
    QApplication::processEvents();
    for (int id : {1011, 1012, 1013, 1014, 1015, 1016}) {
        auto* box = Find<QCheckBox>(&dialog, id);
        ASSERT_TRUE(box);
        qvtest::ExpectCheckBoxDrawnInBothStates(dialog, *box);
    }
}

TEST_F(GuardDesktopTest, ListsFitTheirColumnsAndKeepWholePathsInTooltips) {
    dev.WriteFile("\\v.com", "virus");
    Snapshot();
    // A long path, so the second column has to elide it, and only the tooltip keeps it whole.
    const std::u16string path =
        u"\\My Documents\\Projects\\Quarterly reports\\2024\\drafts\\old\\eicar-test-file.com";
    app->Infected().AddGuardInfectedEntry(path, u"EICAR-Test-File", 0);
    CMainDialog dialog(*app);
    dialog.show();
    auto* list = Find<QTreeWidget>(&dialog, 1023);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, 1000));
    QApplication::processEvents();
    // The first column is at least as wide as the virus name.
    EXPECT_GE(list->columnWidth(0), list->fontMetrics().horizontalAdvance("EICAR-Test-File"));
    EXPECT_EQ(list->topLevelItem(0)->toolTip(1), QString::fromStdU16String(path));
    // The last column takes what is left of the list's width, and no more: nothing to scroll to.
    EXPECT_GE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width() - 1);
    EXPECT_LE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    dialog.reject();
}

// "Quorvantis Mobile Antivirus" of the menu opens the loader in a terminal window; a host without
// a terminal program gets a message that says so.
TEST_F(GuardDesktopTest, TheSuiteOpensInATerminalOrTheMenuSaysThereIsNone) {
    // A fake terminal program goes in its own bin folder, which alone makes up PATH below.
    const std::filesystem::path bin = dev.Root() / "bin";
    const std::filesystem::path record = dev.Root() / "terminal.txt";
    std::filesystem::create_directories(bin);
    {
        std::ofstream out(bin / "x-terminal-emulator");
        // The script writes each argument on its own line to a .tmp file and then moves it into
        // place, so the wait below sees either no record or a whole one.
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\n/bin/mv '"
            << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    // owner_all makes the script executable.
    std::filesystem::permissions(bin / "x-terminal-emulator", std::filesystem::perms::owner_all);
    dev.WriteFile("\\Program Files\\QV\\QVLoader.exe", "#!/bin/sh\n");
    // PATH is saved so it can be restored after the second call.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::unique_ptr<IGuardInterface> desktop =
        MakeDesktopGuardInterface(std::make_unique<FakeQueries>());
    setenv("PATH", bin.c_str(), 1);
    // Unset, so only the PATH lookup can find a terminal.
    unsetenv("TERMINAL");
    desktop->OpenSuite(*app);
    // Up to 10 s, since the terminal runs as a separate process.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record); }, 10000));
    std::ifstream in(record);
    std::string e, program;
    std::getline(in, e);
    std::getline(in, program);
    EXPECT_EQ(e, "-e");
    // canonical resolves links and dots on both sides, so the argument must name the loader's host
    // file itself.
    EXPECT_EQ(std::filesystem::canonical(program),
              std::filesystem::canonical(dev.Host("\\Program Files\\QV\\QVLoader.exe")));
    EXPECT_TRUE(Boxes().empty());

    // A folder that was never created: no terminal, no $TERMINAL and no xterm can be found.
    setenv("PATH", (dev.Root() / "empty").c_str(), 1);
    desktop->OpenSuite(*app);
    // Restored before any assertion, so a failing ASSERT cannot leave PATH changed for later
    // tests.
    setenv("PATH", path.c_str(), 1);
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // rfind at 0 tests for a prefix: the message may go on after the list of names.
    EXPECT_EQ(boxes[0]["text"].get<std::string>().rfind(
                  "Could not open Quorvantis Mobile Antivirus: no terminal program found "
                  "(x-terminal-emulator, $TERMINAL, xterm)",
                  0),
              0u)
        << boxes[0]["text"];
    EXPECT_EQ(boxes[0]["icon"], "stop");
}

// After a virus hit the watcher opens the main dialog: the window thread shows it while the
// watcher waits for it to close; a second request while it is open is ignored.
TEST_F(GuardDesktopTest, MainDialogOpenedFromTheWatcherRunsOnTheWindowThread) {
    auto queries = std::make_unique<FakeQueries>();
    CGuardApp guardApp(MakeDesktopGuardInterface(std::move(queries)));
    guardApp.SetInstallFolder(kInstall);
    std::atomic<bool> closed{false};
    // OpenMainDialog blocks this thread until the dialog closes; closed turns true only after it
    // returns.
    std::thread watcher([&] {
        guardApp.OpenMainDialog();
        closed = true;
    });
    // The dialog runs in a loop of its own on this thread: what the test does meanwhile runs from
    // a timer of that loop.
    bool seen = false;
    bool onWindowThread = false;
    bool stillWaiting = false;
    // Parented to qApp and started on this thread, so it fires inside the dialog's nested loop.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (!dialog || !dialog->isVisible() || dialog->windowTitle() != "SentryWatch") continue;
            // Stopped and deleted at once, so the checks run only once.
            timer->stop();
            timer->deleteLater();
            seen = true;
            onWindowThread = dialog->thread() == QThread::currentThread();
            // A dialog is open, so this second request returns at once instead of opening another.
            guardApp.OpenMainDialog();  // the same dialog is open: ignored at once
            // The watcher's own call has not returned while its dialog is still open.
            stillWaiting = !closed;
            dialog->reject();
            return;
        }
    });
    timer->start(10);
    // qWaitFor processes this thread's events, which lets the dialog be shown here and the timer
    // run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed.load(); }, 5000));
    EXPECT_TRUE(seen);
    EXPECT_TRUE(onWindowThread);
    EXPECT_TRUE(stillWaiting);
    watcher.join();
    // Once the dialog is closed, message boxes are owned by the hidden main window again.
    EXPECT_EQ(guardApp.CurrentMainWindow(), guardApp.MainWindow());
}
