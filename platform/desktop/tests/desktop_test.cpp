// The desktop back end on Qt's offscreen platform: message boxes, bubbles in our own window (no
// notification service runs here), the notification-area stand-in, windows and the screen.
#include "platform/desktop.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <atomic>
#include <functional>
#include <thread>

using namespace qv::ui;

namespace {

// One desktop shared by every test, made on first use and never deleted. The environment is set
// before it exists: the offscreen platform, and no session bus address, so no notification service
// is found and bubbles use their own window.
CDesktop& Desktop() {
    static CDesktop* desktop = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        SetProgramName("QVTest");
        return new CDesktop;
    }();
    return *desktop;
}

// Answers the next message box with the given button once it is shown, after recording it.
struct BoxSeen {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};
// Polls every 5 ms from a timer parented to qApp; the ticks only run while an event loop does,
// which is the modal box's own loop. The first modal widget that is a QMessageBox is recorded and
// answered, and the timer then stops and deletes itself, so each call answers one box. seen is
// held by reference and must outlive the box.
void AnswerNextBox(QMessageBox::StandardButton button, BoxSeen& seen) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, button, &seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        timer->stop();
        timer->deleteLater();
        seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
        // NoButton stands for closing the box; the cases show this gives IDNO for a yes/no box and
        // IDOK for an OK box.
        if (button == QMessageBox::NoButton)
            box->reject();
        else
            box->button(button)->click();
    });
    timer->start();
}

}  // namespace

TEST(DesktopTest, MessageBoxesShowTheirCaptionIconAndButtonsAndGiveTheAnswer) {
    CDesktop& d = Desktop();
    // type holds the MB_ flags passed in, icon and buttons what the box must show, press the
    // button clicked and answer the value MessageBox must return.
    struct Case {
        uint32_t type;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton press;
        int answer;
    } cases[] = {
        {MB_OK | MB_ICONSTOP, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, IDOK},
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
         QMessageBox::Yes, IDYES},
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
         QMessageBox::No, IDNO},
        {MB_YESNO, QMessageBox::NoIcon, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton,
         IDNO},
        {MB_OK | MB_ICONEXCLAMATION, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::NoButton,
         IDOK},
        {MB_OKCANCEL | MB_ICONINFORMATION, QMessageBox::Information,
         QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel, IDCANCEL},
        {MB_YESNOCANCEL, QMessageBox::NoIcon,
         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel, IDCANCEL},
    };
    for (const Case& c : cases) {
        BoxSeen seen;
        AnswerNextBox(c.press, seen);
        // The caption is passed with blanks around it and must be shown trimmed, while the text's
        // markup must pass through unchanged.
        EXPECT_EQ(d.MessageBox(0, u"Are you sure <b>?</b>", u" SentryWatch ", c.type), c.answer)
            << c.type;
        EXPECT_EQ(seen.caption, "SentryWatch");  // without the handheld's padding
        EXPECT_EQ(seen.text, "Are you sure <b>?</b>");
        EXPECT_EQ(seen.icon, c.icon);
        EXPECT_EQ(seen.buttons, c.buttons);
    }
}

// The worker calls MessageBox while this thread keeps running events with qWait, so the box can
// only appear if the desktop hands the call to this thread and holds the worker until it is
// answered.
TEST(DesktopTest, MessageBoxFromAnotherThreadIsShownByTheWindowThread) {
    CDesktop& d = Desktop();
    BoxSeen seen;
    AnswerNextBox(QMessageBox::Yes, seen);
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = d.MessageBox(0, u"from a worker", u"QVGuard", MB_YESNO); });
    while (answer == 0) QTest::qWait(5);
    worker.join();
    EXPECT_EQ(answer, IDYES);
    EXPECT_EQ(seen.text, "from a worker");
}

TEST(DesktopTest, BubbleInItsOwnWindowOneAtATimeRemovableById) {
    CDesktop& d = Desktop();
    d.ShowNotification({12300, u"SentryWatch Notification",
                        u"<HTML><BODY>\r\nQuorvantis <b>SentryWatch</b> is protecting your "
                        u"device.\r\n<p align=right><input type=button name='cmd:10' "
                        u"value='Close'>&nbsp;</BODY></HTML>",
                        10, 0});
    // No service is used because Desktop() cleared the session bus address.
    EXPECT_FALSE(d.NotificationServiceUsed());
    QPointer<QWidget> first = d.BubbleWindow();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->objectName(), "notification-12300");
    EXPECT_EQ(first->findChild<QLabel*>("title")->text(), "SentryWatch Notification");
    const QString html = first->findChild<QLabel*>("html")->text();
    EXPECT_TRUE(html.contains("<b>SentryWatch</b>"));
    // The input does not reach the label; it becomes a push button named after it, clicked below.
    EXPECT_FALSE(html.contains("input"));

    d.ShowNotification({12301, u"Second", u"<b>two</b>", 60, 2});
    // The short wait lets a deferred delete run so the QPointer turns null.
    QTest::qWait(10);
    EXPECT_FALSE(first);  // the first one went
    QPointer<QWidget> second = d.BubbleWindow();
    ASSERT_TRUE(second);
    // Removing an id that is not on show must leave the current bubble alone.
    d.RemoveNotification(12300);  // not the one on show
    EXPECT_TRUE(second && second->isVisible());
    second->findChild<QPushButton*>("cmd:10")->click();
    QTest::qWait(10);
    EXPECT_FALSE(second);

    d.ShowNotification({12302, u"Third", u"x", 1, 0});
    QPointer<QWidget> third = d.BubbleWindow();
    d.RemoveNotification(12302);
    QTest::qWait(10);
    EXPECT_FALSE(third);
}

TEST(DesktopTest, BubbleGoesAfterItsDuration) {
    CDesktop& d = Desktop();
    // Durations are in seconds (10 arrives at the service as 10000 ms), so this bubble should go
    // after about 1 s, within the 3 s wait.
    d.ShowNotification({12310, u"Short", u"x", 1, 0});
    QPointer<QWidget> bubble = d.BubbleWindow();
    ASSERT_TRUE(bubble);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bubble.isNull(); }, 3000));
}

TEST(DesktopTest, NotificationAreaIconIsTappableAndRemovable) {
    CDesktop& d = Desktop();
    QSignalSpy tapped(&d, &CDesktop::TrayActivated);
    auto find = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "trayicon-10572") return qobject_cast<QToolButton*>(w);
        return static_cast<QToolButton*>(nullptr);
    };
    // Modify on an id never added creates nothing.
    d.TrayIcon(TrayAction::Modify, 10572, u"");  // nothing to modify yet
    EXPECT_EQ(find(), nullptr);
    d.TrayIcon(TrayAction::Add, 10572, u"");
    QToolButton* standIn = find();
    ASSERT_TRUE(standIn);  // offscreen has no notification area
    EXPECT_TRUE(standIn->isVisible());
    QPointer<QToolButton> guard = standIn;
    // The place is in global coordinates, as TrayIconGeometry and the tap signal must report it.
    const QRect place(standIn->mapToGlobal(QPoint(0, 0)), standIn->size());
    EXPECT_EQ(d.TrayIconGeometry(10572), place);
    // Either button taps it, and the menu's anchor is the stand-in itself.
    standIn->click();
    // A left click and a context-menu request each emit one TrayActivated with the id and that
    // rectangle.
    emit standIn->customContextMenuRequested(QPoint(3, 3));
    ASSERT_EQ(tapped.count(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tapped.at(i).at(0).value<uint32_t>(), 10572u);
        EXPECT_EQ(tapped.at(i).at(1).value<QRect>(), place);
    }
    d.TrayIcon(TrayAction::Modify, 10572, u"tip");
    EXPECT_EQ(standIn->toolTip(), "tip");
    // The alert look differs from the usual one and goes again.
    QPixmap alert(16, 16);
    alert.fill(Qt::red);
    d.SetAlertIcon(QIcon(alert));
    const QImage usual = standIn->icon().pixmap(16, 16).toImage();
    d.TrayIconState(TrayAction::Modify, 10572, u"alert", true);
    // The red alert icon is checked at the pixel in the middle of the 16 by 16 image.
    EXPECT_EQ(standIn->icon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    d.TrayIconState(TrayAction::Modify, 10572, u"calm", false);
    EXPECT_EQ(standIn->icon().pixmap(16, 16).toImage(), usual);
    // Clearing the alert icon keeps the shared desktop as it was for later tests.
    d.SetAlertIcon(QIcon());
    d.TrayIcon(TrayAction::Remove, 10572, u"");
    EXPECT_FALSE(guard);
    EXPECT_FALSE(d.TrayIconGeometry(10572).isValid());
}

TEST(DesktopTest, PopupsOpenAtTheirAnchorAndStayOnTheScreen) {
    // PopupPosition centres on QRect::center, where right is x+width-1. Icon at x 400, width 24:
    // centre (400+423)/2 = 411, minus half the 200 wide menu gives 311, and y is the bottom 23
    // plus 1 = 24. In a bottom panel y is 576-150 = 426. In the corner x 679 is pulled back to
    // 800-200 = 600 and y is 560-150 = 410.
    const QRect screen(0, 0, 800, 600);
    const QSize menu(200, 150);
    struct Case {
        const char* what;
        QRect anchor;
        QPoint at;
    } cases[] = {
        {"icon in a top panel: below it", {400, 0, 24, 24}, {311, 24}},
        {"icon in a bottom panel: above it", {400, 576, 24, 24}, {311, 426}},
        {"icon in the bottom right corner: above, inside the screen",
         {760, 560, 40, 40},
         {600, 410}},
        {"cursor in the top left corner", {0, 0, 1, 1}, {0, 1}},
        {"cursor near the left edge: below it, inside the screen", {10, 100, 1, 1}, {0, 101}},
    };
    for (const Case& c : cases) EXPECT_EQ(PopupPosition(c.anchor, menu, screen), c.at) << c.what;
    // A menu taller than the screen starts at the top, y 0, and x is kept at 0 as well.
    EXPECT_EQ(PopupPosition({10, 100, 1, 1}, QSize(100, 700), screen), QPoint(0, 0));
}

TEST(DesktopTest, WindowsHaveHandlesAndTheScreenHasASize) {
    CDesktop& d = Desktop();
    const WindowHandle a = d.CreateWindowHandle();
    const WindowHandle b = d.CreateWindowHandle();
    // Handles are never 0; 0 maps to no window, as checked below.
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    ASSERT_TRUE(d.Window(a));
    EXPECT_FALSE(d.Window(a)->isVisible());
    EXPECT_EQ(d.Window(0), nullptr);
    d.ActivateWindow(a);
    EXPECT_TRUE(d.Window(a)->isVisible());
    // Hidden again so the visible window does not stay open in the shared desktop.
    d.Window(a)->hide();
    const ScreenSize screen = d.Screen();
    EXPECT_GT(screen.width, 0);
    EXPECT_GT(screen.height, 0);
    EXPECT_FALSE(d.Headless());
}

// Acts on the next folder dialog once it is shown; `act` gets the dialog and its tree.
void OnNextFolderDialog(std::function<void(QDialog&, QTreeWidget&)> act) {
    // Same polling as AnswerNextBox, but it acts only on the modal dialog named "folderdialog",
    // passing the tree named "folders"; act is copied into the lambda, so the caller's function
    // may go away.
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != "folderdialog") return;
        timer->stop();
        timer->deleteLater();
        act(*box, *box->findChild<QTreeWidget*>("folders"));
    });
    timer->start();
}

// Looks only at direct children, by first-column text; a null item or no match gives null.
QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& text) {
    for (int i = 0; item && i < item->childCount(); ++i)
        if (item->child(i)->text(0) == text) return item->child(i);
    return nullptr;
}

TEST(DesktopTest, FolderDialogOpensItemsWhenAskedAndGivesTheChosenChain) {
    CDesktop& d = Desktop();
    std::vector<std::u16string> asked;  // the items whose children were asked for, as paths
    FolderDialog dialog;
    dialog.title = u"Select a Folder";
    dialog.prompt = u"Select a folder and press Ok:";
    dialog.rootText = u"\\";
    // Receives the chain of texts from the root down and records it as a path with each part
    // followed by "/". The root has Alpha and Beta, Alpha has Deep, and every other chain is
    // empty. The expected lists show the root asked for as the dialog opens and other items only
    // once expanded or made current, so Beta is never asked for in the first case.
    dialog.children = [&asked](const std::vector<std::u16string>& chain) {
        std::u16string path;
        for (const auto& part : chain) path += part + u"/";
        asked.push_back(path);
        if (chain.size() == 1) return std::vector<std::u16string>{u"Alpha", u"Beta"};
        if (chain.size() == 2 && chain[1] == u"Alpha") return std::vector<std::u16string>{u"Deep"};
        return std::vector<std::u16string>{};
    };
    struct Case {
        const char* name;
        std::function<void(QDialog&, QTreeWidget&)> act;
        // The chain of texts from the root to the chosen item, or nullopt for Cancel or closing
        // without a button.
        std::optional<std::vector<std::u16string>> chosen;
        std::vector<std::u16string> asked;
    } cases[] = {
        {"a folder two levels down, then OK",
         [](QDialog& box, QTreeWidget& tree) {
             EXPECT_EQ(box.windowTitle(), "Select a Folder");
             EXPECT_EQ(box.findChild<QLabel*>("prompt")->text(), "Select a folder and press Ok:");
             QTreeWidgetItem* alpha = Child(tree.topLevelItem(0), "Alpha");
             ASSERT_TRUE(alpha);
             ASSERT_TRUE(Child(tree.topLevelItem(0), "Beta"));
             alpha->setExpanded(true);
             tree.setCurrentItem(Child(alpha, "Deep"));
             box.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
         },
         std::vector<std::u16string>{u"\\", u"Alpha", u"Deep"},
         {u"\\/", u"\\/Alpha/", u"\\/Alpha/Deep/"}},
        {"the root as it opens, then OK",
         [](QDialog& box, QTreeWidget&) {
             box.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
         },
         std::vector<std::u16string>{u"\\"},
         {u"\\/"}},
        {"a folder, then Cancel",
         [](QDialog& box, QTreeWidget& tree) {
             tree.setCurrentItem(Child(tree.topLevelItem(0), "Beta"));
             box.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
         },
         std::nullopt,
         {u"\\/", u"\\/Beta/"}},
        {"closed without a button",
         [](QDialog& box, QTreeWidget&) { box.reject(); },
         std::nullopt,
         {u"\\/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, since the callback keeps adding to the same vector.
        asked.clear();
        OnNextFolderDialog(c.act);
        EXPECT_EQ(d.ChooseFolder(0, dialog), c.chosen);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(DesktopTest, WindowTreeNamesClassesAndSetsFullRowSelection) {
    CDesktop& d = Desktop();
    const WindowHandle form = d.CreateWindowHandle();
    auto* host = new QWidget(d.Window(form));
    // The windowClass property is what WindowClassName reports; the label has none, so its Qt
    // class name is reported.
    host->setProperty("windowClass", "ATL:Host");
    auto* list = new QTreeWidget(host);
    list->setProperty("windowClass", "ATL:SysListView32");
    list->setSelectionBehavior(QAbstractItemView::SelectItems);
    auto* label = new QLabel("text", host);

    // Only direct children are listed, in the order they were made, and each gets a handle usable
    // with the other calls.
    const std::vector<WindowHandle> top = d.ChildWindows(form);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(d.Window(top[0]), host);
    EXPECT_EQ(d.WindowClassName(top[0]), u"ATL:Host");
    const std::vector<WindowHandle> inner = d.ChildWindows(top[0]);
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(d.Window(inner[0]), list);
    EXPECT_EQ(d.WindowClassName(inner[0]), u"ATL:SysListView32");
    EXPECT_EQ(d.Window(inner[1]), label);
    EXPECT_EQ(d.WindowClassName(inner[1]), u"QLabel");
    EXPECT_EQ(d.WindowClassName(0), u"");

    // The tree starts with item selection, which reads as no extended style; setting full-row
    // selection switches it to row selection. For a widget that is not a list the style reads
    // nullopt and setting it fails.
    EXPECT_EQ(d.ListViewExtendedStyle(inner[0]), 0u);
    EXPECT_TRUE(d.SetListViewExtendedStyle(inner[0], LVS_EX_FULLROWSELECT));
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(d.ListViewExtendedStyle(inner[0]), LVS_EX_FULLROWSELECT);
    EXPECT_EQ(d.ListViewExtendedStyle(inner[1]), std::nullopt);
    EXPECT_FALSE(d.SetListViewExtendedStyle(inner[1], LVS_EX_FULLROWSELECT));
    EXPECT_TRUE(d.ChildWindows(inner[1]).empty());
    // Deleting the form also deletes its children, leaving the shared desktop without the extra
    // widgets.
    delete d.Window(form);
}

TEST(DesktopTest, WaitCursorIsBalanced) {
    CDesktop& d = Desktop();
    // A restore with nothing set leaves the override cursor stack empty, so a stray false cannot
    // unbalance a later true.
    d.WaitCursor(false);  // nothing to restore
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    d.WaitCursor(true);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    d.WaitCursor(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(DesktopTest, NotificationBodyKeepsTheMarkupTheServiceReads) {
    struct Case {
        const char* html;
        const char* body;
    } cases[] = {
        {"<HTML><BODY>\r\nQuorvantis <font color=\"#0000FF\"><b>SentryWatch</b></font> is "
         "protecting your device.\r\n<p align=right><input type=button name='cmd:10' "
         "value='Close'>&nbsp;</BODY></HTML>",
         "Quorvantis <b>SentryWatch</b> is protecting your device."},
        {"<HTML><BODY>\r\nVirus <font color=\"#FF0000\"><b>EICAR</b></font> is infecting:\r\n<p "
         "align=left>\r\n\\My Documents\\a.com</p><p align=right><input type=button "
         "name='cmd:10' value='Close'>&nbsp;</BODY></HTML>",
         "Virus <b>EICAR</b> is infecting:\n\\My Documents\\a.com"},
        {"File <b>DELETED:</b></font><p align=left>\r\n<b>\\a &amp; b &lt;c&gt;</b></p>",
         "File <b>DELETED:</b>\n<b>\\a &amp; b &lt;c&gt;</b>"},
        {"a &copy; b & c", "a &amp;copy; b &amp; c"},
        {"1 < 2", "1 &lt; 2"},
        {"", ""},
    };
    // The outer tags, font tags and the input go, and line breaks between paragraphs become "\n".
    // Bold and the entities &amp;, &lt; and &gt; stay, but other entities and bare & and < are
    // escaped: "a &copy; b & c" becomes "a &amp;copy; b &amp; c".
    for (const Case& c : cases) EXPECT_EQ(NotificationBody(c.html), c.body) << c.html;
    // For the bubble's own window only the input tag goes, matched in either case, and the rest of
    // the markup stays.
    EXPECT_EQ(BubbleWindowHtml("a<p align=right><INPUT type=button name='cmd:10'>&nbsp;</p>"),
              "a<p align=right>&nbsp;</p>");
}

TEST(DesktopTest, LongWordsAreCutInTheMiddleAndKeepTheFileName) {
    struct Case {
        const char* what;
        const char* html;
        size_t max;
        const char* out;
    } cases[] = {
        {"short words stay", "<b>\\My Documents\\a.com</b>", 20, "<b>\\My Documents\\a.com</b>"},
        {"a path keeps its file name", "<p>\\Storage Card\\archive\\2024\\march\\virus.com</p>", 20,
         "<p>\\Storage Card\\arch\u2026\\virus.com</p>"},
        {"a file name too long for that keeps its end", "x\\abcdefghijklmnopqrstuvwxyz.com", 12,
         "x\\a\u2026wxyz.com"},
        {"an entity is one character, never cut",
         "&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;", 8,
         "&amp;&amp;\u2026&amp;&amp;&amp;&amp;&amp;"},
        {"characters, not bytes", "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", 8,
         "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"},
        {"tags and blanks end a word", "aaaaaaaaaa<b>bbbbbbbbbb</b> cccccccccc", 10,
         "aaaaaaaaaa<b>bbbbbbbbbb</b> cccccccccc"},
    };
    // A word is cut by blanks and tags, and backslashes inside it are kept. With max 20,
    // "Card\archive\2024\march\virus.com" becomes 4+1+4+1+1+9 = 20 characters with the file name
    // whole; with max 12 the name itself is cut to x\a, the ellipsis and wxyz.com, 12 in all. Ten
    // &amp; at max 8 give 2, the ellipsis and 5. Eight ä are 8 characters though 16 bytes in
    // UTF-8, so they stay.
    for (const Case& c : cases) EXPECT_EQ(ElideLongWords(c.html, c.max), c.out) << c.what;
}

TEST(DesktopTest, BubbleShowsItsWholeTitleAndTheFileNameOfALongPath) {
    CDesktop& d = Desktop();
    const std::u16string path =
        u"\\My Documents\\Projects\\Quarterly reports\\2024\\drafts\\old\\eicar-test-file.com";
    d.ShowNotification({12320, u"SentryWatch Virus Notification",
                        u"<HTML><BODY>\r\nVirus <b>EICAR-Test-File</b> is infecting:\r\n<p>\r\n" +
                            path + u"</p></BODY></HTML>",
                        60, 2});
    QPointer<QWidget> bubble = d.BubbleWindow();
    ASSERT_TRUE(bubble);
    auto* title = bubble->findChild<QLabel*>("title");
    // The title label must be at least as wide as its whole text, so the title is never cut.
    EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text()));
    auto* body = bubble->findChild<QLabel*>("html");
    EXPECT_TRUE(body->text().contains("\\eicar-test-file.com")) << body->text().toStdString();
    EXPECT_TRUE(body->text().contains(QChar(0x2026)));
    // The body shows the path cut down with its file name kept, while the tooltip holds the whole
    // path.
    EXPECT_TRUE(body->toolTip().contains(QString::fromStdU16String(path)));
    d.RemoveNotification(12320);
}

// The system queries report the screen of the back end in use.
TEST(DesktopTest, SystemQueriesReportTheDesktopScreen) {
    // Makes sure the shared desktop and its application exist before a desktop back end is
    // installed.
    Desktop();
    Install(MakeDesktop());
    const qv::system::ScreenSize screen = qv::system::HostQueries().ScreenMetrics();
    // Installing the headless back end afterwards leaves later tests with the usual queries, which
    // report a width of 0.
    Install(MakeHeadless());
    const QSize size = QGuiApplication::primaryScreen()->size();
    EXPECT_EQ(screen.width, size.width());
    EXPECT_EQ(screen.height, size.height());
    EXPECT_EQ(qv::system::HostQueries().ScreenMetrics().width, 0);
}
