/*
 * Builds the registry viewer's two Qt dialogs. The main window shows the roots, a tree of keys
 * filled one level at a time as keys become current, and the current key's values. A search window
 * runs a search on other threads and lists its hits. Search callbacks are queued onto the window's
 * thread, where results move from m_pending into m_results in bounded batches and CResultModel
 * shows the first m_nShown of them. RunDesktop shows the main window, sets up the viewer channel
 * and window requests, runs the event loop, and falls back to headless without a desktop.
 */
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "installation/regviewer.h"
#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "regviewer/desktop.h"

namespace qv::regviewer {

namespace {

using ui::BoldFont;
using ui::Control;
using ui::Q;
using ui::ReportList;

// The windows open this large when their least size is smaller.
constexpr QSize kMainSize(420, 520);
constexpr QSize kSearchSize(520, 520);
// What the type column adds to its text: the picture and the cell's margins.
constexpr int kTypeColumnExtra = 40;
const QColor kLabelColour(0, 0, 255);
// How many pending results ShowPending moves into the list per turn of the event loop: 12000
// waiting hits take three turns of 5000, 5000 and 2000.
constexpr size_t kRowsPerTurn = 5000;
const QColor kMainBackground(170, 170, 170);
const QColor kSearchBackground(200, 200, 200);
const char kButtonStyle[] = "background: rgb(192, 192, 255);";
const char kLabelStyle[] = "color: rgb(0, 0, 255); background: transparent;";
const char kCounterStyle[] = "color: black; background: transparent;";

// Copies the QString's UTF-16 units as they are, so surrogate pairs pass through unchanged.
std::u16string U(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                          static_cast<size_t>(s.size()));
}

void SetBackground(QWidget* w, QColor colour) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, colour);
    w->setPalette(palette);
    // Without auto-fill the palette's window colour is not painted behind the widget.
    w->setAutoFillBackground(true);
}

// Paints on a transparent pixmap, 16 by 16 unless a size is given, without antialiasing so that
// small shapes stay on whole pixels.
QPixmap Draw(const std::function<void(QPainter&)>& paint, QSize size = QSize(16, 16)) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, false);
    paint(p);
    return pixmap;
}

// A folder: a tab and a body, with a lighter slanted front when open.
QPixmap Folder(bool open) {
    return Draw([open](QPainter& p) {
        p.setPen(QColor(128, 96, 0));
        p.setBrush(QColor(240, 200, 80));
        p.drawRect(1, 3, 6, 2);
        p.drawRect(1, 4, 13, 10);
        if (open) {
            p.setBrush(QColor(255, 230, 140));
            p.drawPolygon(QPolygon({QPoint(3, 8), QPoint(15, 8), QPoint(13, 14), QPoint(1, 14)}));
        }
    });
}

// A white square framed in a darker shade of the colour, holding a short text in the colour
// itself.
QPixmap Badge(QColor colour, const char* text) {
    return Draw([colour, text](QPainter& p) {
        p.setPen(colour.darker(150));
        p.setBrush(Qt::white);
        p.drawRect(1, 1, 13, 13);
        p.setPen(colour);
        QFont font("Sans");
        font.setPixelSize(8);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, text);
    });
}

// One icon with two states: the view itself switches to the second picture for a selected row,
// with no code on selection changes.
QIcon KeyIcon() {
    QIcon icon(Images()[kImageKey].pixmap(16, 16));
    icon.addPixmap(Images()[kImageSelectedKey].pixmap(16, 16), QIcon::Selected);
    return icon;
}

}  // namespace

// Built on first use, once the application object exists; entries are indexed by the image numbers
// that rows and results carry, so their order must match.
const std::vector<QIcon>& Images() {
    // Never destroyed: pictures must not outlive the application object, which goes first.
    static const auto* images = new std::vector<QIcon>{
        QIcon(Folder(false)),                           // 133: a key
        QIcon(Folder(true)),                            // 132: the selected key
        QIcon(Badge(QColor(160, 0, 0), "ab")),          // 130: a string
        QIcon(Badge(QColor(0, 0, 160), "12")),          // 131: a number
        QIcon(Badge(QColor(0, 110, 0), "01")),          // 135: binary
        QIcon(Badge(QColor(128, 0, 128), "ab\u2026")),  // 134: a multi-string
    };
    return *images;
}

// The main window (dialog 102).

CMainWindow::CMainWindow(CViewerChannel* channel) : QDialog(nullptr), m_pChannel(channel) {
    setObjectName("102");
    setWindowTitle(Q(kWindowTitle));
    SetBackground(this, kMainBackground);
    auto* layout = new QVBoxLayout(this);

    m_pRoots = Control<QListWidget>(this, 1001, QRect());
    m_pRoots->setFont(BoldFont(m_pRoots->font(), 12));
    for (const RootEntry& root : kRoots) {
        auto* item = new QListWidgetItem(Q(root.text), m_pRoots);
        item->setData(Qt::UserRole, root.code);
    }
    // The handheld's height: every root, and half a row more.
    const int row = m_pRoots->sizeHintForRow(0);
    // Every root's row, half a row more and both frame edges: with six roots of 20 pixels and a
    // 1-pixel frame that is 120 + 10 + 2 = 132.
    m_pRoots->setFixedHeight(row * static_cast<int>(kRoots.size()) + row / 2 +
                             2 * m_pRoots->frameWidth());
    // No scroll bar, since the height already shows every root.
    m_pRoots->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_pRoots);

    m_pTree = Control<QTreeWidget>(this, 1003, QRect());
    m_pTree->setHeaderHidden(true);
    m_pTree->setRootIsDecorated(true);
    m_pTree->setIconSize(QSize(16, 16));

    m_pValues = ReportList(this, 1004, QRect(), {{"Name", 150}, {"Data", 2000}});
    m_pValues->header()->setSectionsClickable(false);
    ui::FitColumns(m_pValues);
    // The tree and the values share the height; the user moves the line between them.
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(m_pTree);
    split->addWidget(m_pValues);
    // Neither pane can be dragged down to nothing.
    split->setChildrenCollapsible(false);
    layout->addWidget(split, 1);

    auto* row2 = new QHBoxLayout;
    m_pFind = Control<QPushButton>(this, 1008, QRect());
    m_pFind->setText("Find Tool");
    m_pFind->setStyleSheet(kButtonStyle);
    // Not auto-default, so Enter goes to OK, the default button.
    m_pFind->setAutoDefault(false);
    row2->addWidget(m_pFind, 1);
    auto* picture = Control<QLabel>(this, 1005, QRect());
    picture->setPixmap(Draw(
        [](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(40, 60, 160));
            p.drawRoundedRect(0, 0, 70, 24, 4, 4);
            p.setPen(Qt::white);
            QFont font("Sans");
            font.setPixelSize(12);
            font.setBold(true);
            p.setFont(font);
            p.drawText(QRect(0, 0, 70, 24), Qt::AlignCenter, "QV-Reg");
        },
        QSize(70, 24)));
    row2->addWidget(picture);
    layout->addLayout(row2);

    auto* buttons = new QDialogButtonBox(this);
    m_pOk = buttons->addButton(QDialogButtonBox::Ok);
    m_pOk->setObjectName(QString::number(ui::IDOK));
    m_pOk->setDefault(true);
    layout->addWidget(buttons);
    resize(minimumSizeHint().expandedTo(kMainSize));

    // Both signals are needed: currentRowChanged misses a click on the row already current, and
    // OnRootChanged ignores a root already shown, so the double call reloads nothing.
    connect(m_pRoots, &QListWidget::currentRowChanged, this, [this](int r) { OnRootChanged(r); });
    connect(m_pRoots, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { OnRootChanged(m_pRoots->row(item)); });
    // A null current item comes when the tree is emptied; there is then no key to read.
    connect(m_pTree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        if (current) FillKey(current);
    });
    connect(m_pFind, &QPushButton::clicked, this, [this] { OpenSearch(); });
    connect(m_pOk, &QPushButton::clicked, this, [this] { PressOk(); });

    // Fires currentRowChanged, which fills the first root's top keys, unless m_nRoot already holds
    // that root's code.
    m_pRoots->setCurrentRow(static_cast<int>(kFirstRoot));
}

CMainWindow::~CMainWindow() {
    // m_pSearch becomes null once the search window closes and deletes itself, so this deletes
    // only one still open, before this window's members go.
    delete m_pSearch.data();
}

void CMainWindow::OnRootChanged(int row) {
    // Ignores rows outside the roots, such as -1.
    if (row < 0 || row >= static_cast<int>(kRoots.size())) return;
    const int32_t code = kRoots[static_cast<size_t>(row)].code;
    if (code == m_nRoot) return;
    // Both lists stay disabled for the length of the reload.
    m_pRoots->setEnabled(false);
    m_pTree->setEnabled(false);
    m_nRoot = code;
    {
        // Signals blocked so that clearing does not make currentItemChanged read a key of the new
        // root through an item of the old one.
        const QSignalBlocker block(m_pTree);
        m_pTree->clear();
    }
    m_pValues->clear();
    // A null item stands for the root itself: its sub-keys become top-level items.
    FillKey(nullptr);
    m_pRoots->setEnabled(true);
    m_pTree->setEnabled(true);
}

// Reads the key at an item's path, adds the sub-keys NewChildren gives in case-insensitive order,
// and shows the key's values.
void CMainWindow::FillKey(QTreeWidgetItem* item) {
    std::vector<std::u16string> chain;
    // The path from the top down: for item C under B under A the chain is A, B, C.
    for (QTreeWidgetItem* i = item; i; i = i->parent()) chain.insert(chain.begin(), U(i->text(0)));
    // Root codes are negative, -1 for the first root and -2 for the second, so -code - 1 is the
    // index into kRoots.
    const registry::Hive hive = kRoots[static_cast<size_t>(-m_nRoot - 1)].hive;
    const auto contents = ReadKey(hive, chain);
    m_pValues->clear();
    // A key that cannot be read leaves the values empty and the tree as it was.
    if (!contents) return;

    const int count = item ? item->childCount() : m_pTree->topLevelItemCount();
    auto child = [&](int i) { return item ? item->child(i) : m_pTree->topLevelItem(i); };
    std::vector<std::u16string> present;
    for (int i = 0; i < count; ++i) present.push_back(U(child(i)->text(0)));
    const QIcon icon = KeyIcon();
    for (const auto& name : NewChildren(present, contents->subKeys)) {
        // Sorted as the registry sorts sub-keys: without regard to case.
        int at = 0;
        // Counted again for each name, since each insertion adds a child.
        const int n = item ? item->childCount() : m_pTree->topLevelItemCount();
        while (at < n && text::CompareNoCase(U(child(at)->text(0)), name) < 0) ++at;
        auto* added = new QTreeWidgetItem(QStringList(Q(name)));
        added->setIcon(0, icon);
        if (item)
            item->insertChild(at, added);
        else
            m_pTree->insertTopLevelItem(at, added);
    }
    // Opens the key to show the sub-keys just added.
    if (item) item->setExpanded(true);

    // Rows are gathered and added in one call rather than one insertion each.
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(contents->values.size()));
    for (const ValueRow& v : contents->values) {
        auto* row = new QTreeWidgetItem(QStringList{Q(v.name), Q(v.data)});
        row->setIcon(0, Images()[static_cast<size_t>(v.image)]);
        // Tooltips hold the full text of cells cut off by the column width.
        row->setToolTip(0, row->text(0));
        row->setToolTip(1, row->text(1));
        rows.push_back(row);
    }
    m_pValues->addTopLevelItems(rows);
}

void CMainWindow::OpenSearch() {
    // A second request only brings the open window forward.
    if (m_pSearch) {
        m_pSearch->raise();
        m_pSearch->activateWindow();
        return;
    }
    m_pSearch = new CSearchWindow(this);
    // Deleted when closed, which clears m_pSearch, so the next request builds a new one.
    m_pSearch->setAttribute(Qt::WA_DeleteOnClose);
    // The main window takes no input while the search is open; changeEvent passes its activation
    // on.
    m_pSearch->setWindowModality(Qt::ApplicationModal);
    // This window's own geometry serves when no screen can be found.
    QRect screen = geometry();
    if (QScreen* at = QGuiApplication::screenAt(frameGeometry().center()))
        screen = at->availableGeometry();
    else if (QScreen* primary = QGuiApplication::primaryScreen())
        screen = primary->availableGeometry();
    // Both windows may move: PlaceBeside moves the main window only when the pair has to be
    // centred.
    const BesidePlaces places =
        PlaceBeside(frameGeometry(), m_pSearch->frameGeometry().size(), screen);
    move(places.main);
    m_pSearch->move(places.window);
    m_pSearch->show();
}

void CMainWindow::ShowResult(const SearchResult& result) {
    const std::optional<ResultPlace> place = PlaceOfResult(result);
    if (!place) return;
    // Selecting the root reloads the tree when the root differs, so the walk below starts from its
    // top keys.
    m_pRoots->setCurrentRow(place->root);
    QTreeWidgetItem* item = nullptr;
    for (const std::u16string& name : place->keys) {
        const int count = item ? item->childCount() : m_pTree->topLevelItemCount();
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < count && !next; ++i) {
            QTreeWidgetItem* child = item ? item->child(i) : m_pTree->topLevelItem(i);
            // Names compared without case, as sub-keys are sorted.
            if (text::EqualsNoCase(U(child->text(0)), name)) next = child;
        }
        if (!next) break;  // gone since the search, or a path cut short: as far as it leads
        item = next;
        // Setting the current item runs FillKey through currentItemChanged, which adds this key's
        // sub-keys before the next name is looked for.
        m_pTree->setCurrentItem(item);  // fills it, so its sub-keys are there for the next step
    }
    if (item) m_pTree->scrollToItem(item);
    // A result for a key names no value; an empty value name means the default value, listed as
    // kDefaultValueName.
    if (!place->value) return;
    const std::u16string shown = place->value->empty() ? kDefaultValueName : *place->value;
    for (int i = 0; i < m_pValues->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_pValues->topLevelItem(i);
        if (U(row->text(0)) == shown) {
            m_pValues->setCurrentItem(row);
            m_pValues->scrollToItem(row);
            return;
        }
    }
}

// Places the window 8 pixels right of the main window, else 8 left, else centres the pair, else
// right-aligns the window; QRect's right and bottom are the last pixel inside, hence the +1s.
// Screen 1920 wide, main at x 100 and 420 wide: right = 519 + 1 + 8 = 528, and 528 + 520 ≤ 1920,
// so a 520-wide window goes to x 528.
BesidePlaces PlaceBeside(QRect main, QSize window, QRect screen) {
    constexpr int kGap = 8;
    // Top aligned with the main window, raised as far as needed for the bottom to fit; a window
    // taller than the screen goes to the screen's top.
    const int y = std::clamp(main.top(), screen.top(),
                             std::max(screen.top(), screen.bottom() + 1 - window.height()));
    const int right = main.right() + 1 + kGap;
    if (right + window.width() <= screen.right() + 1) return {main.topLeft(), {right, y}};
    const int left = main.left() - kGap - window.width();
    if (left >= screen.left()) return {main.topLeft(), {left, y}};
    // No room on either side where the main window is: the pair side by side in the middle of
    // the screen when they fit, else the window as far to the right as the screen allows.
    const int both = main.width() + kGap + window.width();
    if (both <= screen.width()) {
        // Screen 1280 wide, main 420 and window 520: both = 948 and x = (1280 - 948) / 2 = 166.
        const int x = screen.left() + (screen.width() - both) / 2;
        return {{x, main.top()}, {x + main.width() + kGap, y}};
    }
    // The main window stays and the window overlaps it, at the screen's right edge or its left
    // when wider.
    return {main.topLeft(), {std::max(screen.left(), screen.right() + 1 - window.width()), y}};
}

void CMainWindow::ReportActive() {
    // Reports only while no search window is open and after the channel has announced.
    if (m_pSearch || !m_pChannel || !m_pChannel->Announced()) return;
    m_pChannel->Report(kStatusActive);
}

void CMainWindow::OnActivationRequest() {
    if (isHidden()) showNormal();
    raise();
    activateWindow();
    // The modal search window keeps the focus; the main window only comes forward beneath it.
    if (m_pSearch) {
        m_pSearch->raise();
        m_pSearch->activateWindow();
        return;
    }
    ReportActive();
}

void CMainWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // When the main window is activated while a search is open, the activation passes to the
    // search window.
    if (event->type() != QEvent::ActivationChange || !isActiveWindow()) return;
    if (m_pSearch) {
        m_pSearch->activateWindow();
        return;
    }
    ReportActive();
}

// OK hides the viewer rather than ending it, after reporting kStatusLeft; ignored while a search
// is open.
void CMainWindow::PressOk() {
    if (m_pSearch) return;
    if (m_pChannel) m_pChannel->Report(kStatusLeft);
    hide();
    lower();
}

void CMainWindow::closeEvent(QCloseEvent* event) {
    // Closing the main window ends the whole viewer.
    EndViewer();
    event->accept();
}

void CMainWindow::EndViewer() {
    // Runs once, whichever of the close event and the channel's end request comes first.
    if (m_bEnded) return;
    m_bEnded = true;
    if (m_pSearch) m_pSearch->close();
    if (m_pChannel) m_pChannel->Cleanup();
    hide();
    QApplication::quit();
}

// The search window (dialog 137).

CSearchWindow::CSearchWindow(QWidget* parent)
    : QDialog(parent),
      m_search({[this](const SearchCounters& c) {
                    // The callbacks run on search threads, so each only queues work onto this
                    // window's thread: new counters with results, the last results then idle, or
                    // results alone; the counters are copied because the queued call runs later.
                    QMetaObject::invokeMethod(
                        this,
                        [this, c] {
                            ShowCounters(c);
                            TakeResults();
                        },
                        Qt::QueuedConnection);
                },
                [this] {
                    QMetaObject::invokeMethod(
                        this,
                        [this] {
                            TakeResults();
                            SetIdle(true);
                        },
                        Qt::QueuedConnection);
                },
                [this] {
                    QMetaObject::invokeMethod(
                        this, [this] { TakeResults(); }, Qt::QueuedConnection);
                }}) {
    setObjectName("137");
    setWindowTitle(Q(kSearchTitle));
    SetBackground(this, kSearchBackground);
    const QFont bold = BoldFont(font(), 14);

    auto check = [&](int id, const char* text, bool on) {
        auto* box = Control<QCheckBox>(this, id, QRect());
        box->setText(text);
        box->setFont(bold);
        // Blue text from the palette: a style sheet would take the unchecked box's frame away.
        QPalette palette = box->palette();
        palette.setColor(QPalette::WindowText, kLabelColour);
        box->setPalette(palette);
        box->setChecked(on);
        return box;
    };
    auto label = [&](int id, const char* text, const char* style) {
        auto* l = Control<QLabel>(this, id, QRect());
        l->setText(text);
        l->setFont(bold);
        l->setStyleSheet(style);
        return l;
    };
    auto* layout = new QVBoxLayout(this);
    auto* kinds = new QHBoxLayout;
    m_pKeys = check(1024, "Keys", true);
    m_pValues = check(1025, "Values", true);
    m_pData = check(1026, "Data", true);
    for (QCheckBox* box : {m_pKeys, m_pValues, m_pData}) kinds->addWidget(box);
    kinds->addStretch(1);
    layout->addLayout(kinds);
    auto* findRow = new QHBoxLayout;
    findRow->addWidget(label(1009, "Find:", kLabelStyle));
    m_pText = Control<QLineEdit>(this, 57636, QRect());
    m_pText->setFont(bold);
    m_pText->setMaxLength(static_cast<int>(kSearchTextChars - 1));
    findRow->addWidget(m_pText, 1);
    layout->addLayout(findRow);
    auto* actions = new QHBoxLayout;
    m_pMatchCase = check(1027, "Match Case", false);
    actions->addWidget(m_pMatchCase);
    actions->addStretch(1);
    m_pFind = Control<QPushButton>(this, 1016, QRect());
    m_pFind->setText("Find");
    m_pCancel = Control<QPushButton>(this, 1017, QRect());
    m_pCancel->setText("Cancel");
    for (QPushButton* b : {m_pFind, m_pCancel}) {
        b->setStyleSheet(kButtonStyle);
        b->setAutoDefault(false);
        actions->addWidget(b);
    }
    m_pFind->setDefault(true);
    // Cancel is enabled only while a search runs; SetIdle switches it with the rest.
    m_pCancel->setEnabled(false);
    layout->addLayout(actions);
    auto* counters = new QGridLayout;
    counters->addWidget(label(1010, "Keys", kLabelStyle), 0, 1);
    counters->addWidget(label(1011, "Values", kLabelStyle), 0, 2);
    counters->addWidget(label(1012, "Data", kLabelStyle), 0, 3);
    counters->addWidget(label(1013, "Searched", kLabelStyle), 1, 0);
    counters->addWidget(label(1019, "Found", kLabelStyle), 2, 0);
    // The first three counters go on the Searched row and the last three on the Found row, in
    // column 1 + i % 3: id 1020 (i = 3) lands at row 2, column 1.
    const int ids[6] = {1014, 1015, 1018, 1020, 1021, 1022};
    for (int i = 0; i < 6; ++i) {
        QLabel* counter = label(ids[i], "00000", kCounterStyle);
        m_apCounters[static_cast<size_t>(i)] = counter;
        counters->addWidget(counter, i < 3 ? 1 : 2, 1 + i % 3);
    }
    // A stretching empty column keeps the counters packed to the left.
    counters->setColumnStretch(4, 1);
    layout->addLayout(counters);
    // The model reads m_results by reference and shows only its first m_nShown rows, so results
    // can be appended before the view is told.
    m_pModel = new CResultModel(m_results, this);
    m_pList = Control<QTreeView>(this, 1023, QRect());
    m_pList->setModel(m_pModel);
    m_pList->setRootIsDecorated(false);
    m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pList->setUniformRowHeights(true);
    m_pList->setFont(bold);
    m_pList->header()->setSectionsClickable(true);
    // "Type" as wide as its longest word, "Contains" a share of the rest and "In Key Path" all
    // that is left, so that every column is in sight; none sized by content, which would read
    // every row of a search with a hundred thousand hits.
    const QFontMetrics metrics(bold);
    m_pList->setColumnWidth(kColumnType, metrics.horizontalAdvance("VALUE") + kTypeColumnExtra);
    m_pList->setColumnWidth(kColumnMatched, metrics.horizontalAdvance(QString(14, 'M')));
    m_pList->header()->setStretchLastSection(true);
    m_pList->setTextElideMode(Qt::ElideMiddle);
    layout->addWidget(m_pList, 1);
    resize(minimumSizeHint().expandedTo(kSearchSize));
    // What the user came for: typing the text at once.
    m_pText->setFocus();

    connect(m_pFind, &QPushButton::clicked, this, [this] { OnFind(); });
    // Enter starts a search only while Find is enabled, which is never while one runs.
    connect(m_pText, &QLineEdit::returnPressed, this, [this] {
        if (m_pFind->isEnabled()) OnFind();
    });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_pList->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { SortBy(column); });
    connect(m_pList, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!index.isValid() || static_cast<size_t>(index.row()) >= m_results.size()) return;
        // Only a window whose parent is the main window can show a result there.
        if (auto* main = qobject_cast<CMainWindow*>(parentWidget()))
            main->ShowResult(m_results[static_cast<size_t>(index.row())]);
    });
}

CSearchWindow::~CSearchWindow() {
    // Before any member goes: the threads call back into this window.
    m_search.StopAndWait();
}

// Refuses an empty text, then starts over from nothing before the new search begins.
void CSearchWindow::OnFind() {
    const QString text = m_pText->text();
    if (text.isEmpty()) {
        ui::MessageBox(0, kTypeFirst, kCaption, ui::MB_OK | ui::MB_ICONINFORMATION);
        m_pText->setFocus();
        return;
    }
    // With no kind ticked, Keys is ticked so that the search looks at something.
    if (!m_pKeys->isChecked() && !m_pValues->isChecked() && !m_pData->isChecked())
        m_pKeys->setChecked(true);
    m_search.StopAndWait();
    // Taken and dropped, with the pending queue, so that results of the old search never reach the
    // new list.
    m_search.TakeResults();
    DropPending();
    m_results.clear();
    m_pModel->Reset();
    ShowCounters({});
    SetIdle(false);
    SearchOptions options;
    options.text = U(text);
    options.keys = m_pKeys->isChecked();
    options.values = m_pValues->isChecked();
    options.data = m_pData->isChecked();
    options.matchCase = m_pMatchCase->isChecked();
    m_search.Start(options);
}

void CSearchWindow::OnCancel() {
    // Results already found stay; those the search still held are taken before the window goes
    // idle.
    m_search.Cancel();
    TakeResults();
    SetIdle(true);
}

void CSearchWindow::SetIdle(bool idle) {
    m_pCancel->setEnabled(!idle);
    for (QWidget* w : std::initializer_list<QWidget*>{m_pFind, m_pKeys, m_pValues, m_pData,
                                                      m_pMatchCase, m_pText, m_pList})
        w->setEnabled(idle);
}

void CSearchWindow::ShowCounters(const SearchCounters& c) {
    const uint32_t values[6] = {c.keysSearched, c.valuesSearched, c.dataSearched,
                                c.keysFound,    c.valuesFound,    c.dataFound};
    // Five digits, zero-filled: 42 shows as 00042, while larger counts widen the field.
    for (size_t i = 0; i < 6; ++i)
        m_apCounters[i]->setText(QString::asprintf("%05ld", static_cast<long>(values[i])));
}

void CSearchWindow::TakeResults() {
    // Moves what the search has gathered so far to the end of the pending queue, then shows a
    // batch.
    auto fresh = m_search.TakeResults();
    for (auto& r : fresh) m_pending.push_back(std::move(r));
    ShowPending();
}

void CSearchWindow::ShowPending() {
    if (m_nPendingShown >= m_pending.size()) return;
    // A bounded batch per turn of the window thread, so that it stays responsive while a search
    // with many hits fills the list; the rest follows on the next turns.
    const size_t end = std::min(m_pending.size(), m_nPendingShown + kRowsPerTurn);
    // Where the new rows start, for the model's insertion.
    const size_t from = m_results.size();
    for (size_t i = m_nPendingShown; i < end; ++i) m_results.push_back(std::move(m_pending[i]));
    m_nPendingShown = end;
    // All shown: the queue empties and its index resets, so the next batch starts at 0.
    if (m_nPendingShown == m_pending.size()) {
        m_pending.clear();
        m_nPendingShown = 0;
    } else if (!m_bPendingQueued) {
        m_bPendingQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_bPendingQueued = false;
            ShowPending();
        });
    }
    AddRows(from);
}

void CSearchWindow::DropPending() {
    // A timer still queued finds an empty queue and returns at once.
    m_pending.clear();
    m_nPendingShown = 0;
}

void CSearchWindow::AddRows(size_t from) {
    m_pModel->Appended(from);
}

int CResultModel::rowCount(const QModelIndex& parent) const {
    // Only m_nShown rows, so results appended before Appended or Reset stay unseen.
    return parent.isValid() ? 0 : static_cast<int>(m_nShown);
}

int CResultModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 3;
}

QVariant CResultModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<size_t>(index.row()) >= m_nShown) return {};
    const SearchResult& r = m_results[static_cast<size_t>(index.row())];
    // Display text by column: type, matched text, or key path.
    if (role == Qt::DisplayRole)
        return Q(index.column() == kColumnType      ? r.type
                 : index.column() == kColumnMatched ? r.matched
                                                    : r.keyPath);
    if (role == Qt::DecorationRole && index.column() == kColumnType)
        return Images()[static_cast<size_t>(r.image)];
    if (role == Qt::ToolTipRole && index.column() != kColumnType)
        return Q(index.column() == kColumnMatched ? r.matched : r.keyPath);
    return {};
}

QVariant CResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const char* const kHeaders[3] = {"Type", "Contains", "In Key Path"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 2)
        return {};
    return QString(kHeaders[section]);
}

void CResultModel::Appended(size_t from) {
    // Rows before those shown have changed, so a full reset; otherwise only the new tail is
    // announced.
    if (from < m_nShown) {
        Reset();
        return;
    }
    // Nothing new, so no empty insertion.
    if (m_results.size() <= m_nShown) return;
    // With 5000 shown and 8000 results, rows 5000 to 7999 are inserted.
    beginInsertRows({}, static_cast<int>(m_nShown), static_cast<int>(m_results.size() - 1));
    m_nShown = m_results.size();
    endInsertRows();
}

void CResultModel::Reset() {
    beginResetModel();
    m_nShown = m_results.size();
    endResetModel();
}

void CSearchWindow::SortBy(int column) {
    if (column < 0 || column > 2) return;
    while (!m_pending.empty()) ShowPending();
    int& direction = m_anDirection[static_cast<size_t>(column)];
    // Each click reverses that column's direction.
    direction = -direction;
    SortResults(m_results, column, direction);
    m_pModel->Reset();
}

void CSearchWindow::done(int result) {
    // Closing, by any path, stops the search and waits for its threads, then drops all results
    // before the dialog ends.
    m_search.StopAndWait();
    m_search.TakeResults();
    DropPending();
    m_results.clear();
    m_pModel->Reset();
    QDialog::done(result);
}

int RunDesktop() {
    ui::CDesktop* desktop = ui::CDesktop::Current();
    // No desktop: the viewer runs without windows.
    if (!desktop) return RunHeadless();
    CViewerChannel channel;
    CMainWindow window(&channel);
    // Centred on the primary screen's free area before it is shown.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center());
    window.show();
    const ui::WindowHandle handle = desktop->Register(&window);
    // The end request may come from another thread, so EndViewer is queued onto the window's
    // thread.
    const Status setup = channel.Setup(handle, [&window] {
        QMetaObject::invokeMethod(
            &window, [&window] { window.EndViewer(); }, Qt::QueuedConnection);
    });
    // If setup fails, the window is hidden, the user is told, and the program exits with
    // kCannotStartExitCode.
    if (!setup) {
        window.hide();
        ui::MessageBox(0, kCannotStart, kCaption, ui::MB_OK | ui::MB_ICONSTOP);
        return kCannotStartExitCode;
    }
    // Activation and OK requests are queued onto the window's thread in the same way.
    CWindowRequests requests(
        handle,
        [&window] {
            QMetaObject::invokeMethod(
                &window, [&window] { window.OnActivationRequest(); }, Qt::QueuedConnection);
        },
        [&window] {
            QMetaObject::invokeMethod(
                &window, [&window] { window.PressOk(); }, Qt::QueuedConnection);
        });
    // ReportActive reports only after the announcement, so the next line reports a window that was
    // already active.
    channel.Announce();
    if (window.isActiveWindow()) window.ReportActive();
    const int code = desktop->Exec();
    // Requests stop before the channel is cleaned up, once the event loop has ended.
    requests.Stop();
    channel.Cleanup();
    return code;
}

}  // namespace qv::regviewer
