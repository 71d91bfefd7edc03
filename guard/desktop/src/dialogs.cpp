/*
 * Builds the guard's three dialogs on one base. CGuardDialog sets the palette, a content layout
 * and an OK (and optional Cancel) row, and owns a refresher thread that runs a body at a fixed
 * period until done() or the destructor stops it. The main and device information dialogs start
 * their refresher in showEvent. The refresher reads application state off the window thread and
 * hands the finished values back through queued invokeMethod calls, so only the window thread ever
 * touches a widget. The settings dialog copies the settings into check boxes on opening and writes
 * them back only on OK.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

#include "guard/desktop.h"
#include "guard/pictures.h"
#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "platform/time.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so it sits in this free function, which
// LoadPictures calls.
static void InitPicturesResource() {
    Q_INIT_RESOURCE(pictures);
}

namespace qv::guard {

// call_once registers the resource once, even when the window thread and another thread both ask
// first.
void LoadPictures() {
    static std::once_flag once;
    std::call_once(once, InitPicturesResource);
}

namespace {

using ui::Control;
using ui::Q;

const QColor kMainBackground(200, 200, 200);
const QColor kSettingsBackground(220, 220, 220);
const char kInfoStyle[] = "color: rgb(100, 255, 255); background: black;";
const char kButtonStyle[] = "background: rgb(192, 192, 255);";
constexpr uint32_t kMainPeriodMs = 100;
constexpr uint32_t kDeviceInfoPeriodMs = 1000;
// The size of each animation bitmap, so the label keeps the same footprint for every frame.
constexpr QSize kFrameSize(38, 45);
// What a list's cell adds to its text: the style's margins on either side.
constexpr int kCellPadding = 16;
// The main dialog opens this large when its least size is smaller: room for a path or two.
constexpr QSize kMainDialogSize(480, 360);

// Registers the resources first so that ":/guard/N.png" resolves; an id with no picture gives a
// null pixmap.
QPixmap Picture(int id) {
    LoadPictures();
    return QPixmap(QString(kPictureResourceFormat).arg(id));
}

// A report-view list in the bold 14-pixel font.
QTreeWidget* ReportList(QWidget* parent, int id, QRect geometry,
                        std::initializer_list<std::pair<QString, int>> columns) {
    // ui::ReportList builds the list; this only puts the bold 14-pixel font on top of it.
    QTreeWidget* list = ui::ReportList(parent, id, geometry, columns);
    list->setFont(ui::BoldFont(list->font(), 14));
    return list;
}

}  // namespace

// Parentless, so the dialog is a window of its own. The outer layout holds the content with
// stretch 1, so the content takes any extra height and the button row stays at the bottom.
CGuardDialog::CGuardDialog(CGuardApp& app, const QString& title, QColor background, bool cancel)
    : QDialog(nullptr), m_app(app) {
    setWindowTitle(title);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    m_pContent = new QVBoxLayout;
    layout->addLayout(m_pContent, 1);
    auto* buttons = new QDialogButtonBox(this);
    m_pOk = buttons->addButton(QDialogButtonBox::Ok);
    m_pOk->setObjectName(QString::number(ui::IDOK));
    if (cancel) {
        m_pCancel = buttons->addButton(QDialogButtonBox::Cancel);
        m_pCancel->setObjectName(QString::number(ui::IDCANCEL));
        connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
    }
    // Enter is OK, whichever control has the focus.
    m_pOk->setDefault(true);
    layout->addWidget(buttons);
    // OK goes through the virtual OnOk, so a dialog can apply its values before accepting; Cancel
    // goes straight to reject and applies nothing.
    connect(m_pOk, &QPushButton::clicked, this, [this] { OnOk(); });
}

// The refresher's lambda uses this, so it must be joined before any member goes; done() has
// usually stopped it already, and a second stop finds nothing to join.
CGuardDialog::~CGuardDialog() {
    StopRefresher();
}

// Without a desktop the dialog still runs, just without being registered as the current main
// window. Returns exec's result code.
int CGuardDialog::Run() {
    if (ui::CDesktop* desktop = ui::CDesktop::Current())
        m_app.SetCurrentMainWindow(desktop->Register(this));
    return exec();
}

// Centres the dialog on the primary screen's free area: rect().center() is in the dialog's own
// coordinates, so the difference is the top-left corner.
void CGuardDialog::showEvent(QShowEvent* event) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    QDialog::showEvent(event);
}

// A refresher already running is left alone. m_bStop is reset because the last stop left it true.
// The thread copies the text and the body, since the caller's view may not outlive it.
void CGuardDialog::StartRefresher(std::u16string_view faultText, uint32_t periodMs,
                                  std::function<void()> body) {
    if (m_refresher.joinable()) return;
    m_bStop = false;
    m_refresher = std::thread([this, text = std::u16string(faultText), periodMs, body] {
        m_app.RunGuarded(text, [&] {
            std::unique_lock lock(m_mutex);
            // wait_for returns true only when m_bStop is set, which ends the loop; a timeout
            // returns false and runs the body. With a 100 ms period, the body first runs about 100
            // ms after opening, and then every 100 ms plus the time the body takes.
            while (!m_cv.wait_for(lock, std::chrono::milliseconds(periodMs),
                                  [this] { return m_bStop; })) {
                // The lock is dropped while the body runs, so StopRefresher can set the flag
                // without waiting for the body; the next wait sees the flag at once.
                lock.unlock();
                body();
                lock.lock();
            }
        });
    });
}

// The flag is set under the mutex, so the thread cannot check the predicate, miss the change and
// then sleep a whole period; join then waits for a body already running to finish.
void CGuardDialog::StopRefresher() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_cv.notify_all();
    if (m_refresher.joinable()) m_refresher.join();
}

void CGuardDialog::done(int result) {
    // Stopping before QDialog::done means no body runs once the dialog has left exec.
    StopRefresher();
    time::Sleep(15);
    QDialog::done(result);
}

// The settings dialog (resource 131).

CSettingsDialog::CSettingsDialog(CGuardApp& app)
    : CGuardDialog(app, "SentryWatch Settings", kSettingsBackground, true) {
    // Box i feeds setting i through the static_cast, so this array must keep the settings' order;
    // that is why 1015 comes before 1014.
    struct Box {
        int id;
        const char* text;
    };
    // In the settings' order, which is also their order on the screen.
    const Box boxes[kGuardSettingCount] = {
        {1011, "Show SentryWatch when virus found"}, {1012, "Keep scanning in background"},
        {1013, "Notify when virus detected"},        {1015, "Notify on I/O operations"},
        {1014, "Load SentryWatch after SOFT reset"}, {1016, "Log I/O operations in file"},
    };
    for (size_t i = 0; i < kGuardSettingCount; ++i) {
        // Black text on the dialog's own background, from the palette: a style sheet's
        // transparent background would also take the unchecked box's frame away.
        auto* box = Control<QCheckBox>(this, boxes[i].id, QRect());
        box->setText(boxes[i].text);
        box->setChecked(app.Settings().On(static_cast<GuardSetting>(i)));
        Content()->addWidget(box);
        m_apChecks[i] = box;
    }
    Content()->addSpacing(10);
    auto* zero = Control<QPushButton>(this, 1024, QRect());
    zero->setText("Zero Log I/O File");
    auto* exportButton = Control<QPushButton>(this, 1023, QRect());
    exportButton->setText("Export Log I/O File To Text Format");
    // autoDefault is off so that focusing these buttons does not make them take Enter from OK.
    for (QPushButton* b : {zero, exportButton}) {
        b->setStyleSheet(kButtonStyle);
        b->setAutoDefault(false);
        Content()->addWidget(b);
    }
    Content()->addStretch(1);
    connect(zero, &QPushButton::clicked, this, [this] { m_app.OnZeroButton(); });
    connect(exportButton, &QPushButton::clicked, this, [this] { m_app.OnExportButton(); });
}

// Each box becomes 1 or 0, in the settings' order, before ApplySettings; Cancel never gets here,
// so the settings stay as they were.
void CSettingsDialog::OnOk() {
    std::array<uint32_t, kGuardSettingCount> values{};
    for (size_t i = 0; i < kGuardSettingCount; ++i) values[i] = m_apChecks[i]->isChecked() ? 1 : 0;
    m_app.ApplySettings(values);
    accept();
}

// The main dialog (resource 102).

CMainDialog::CMainDialog(CGuardApp& app) : CGuardDialog(app, "SentryWatch", kMainBackground) {
    setWindowIcon(QIcon(Picture(kDialogIcon)));
    auto* top = new QHBoxLayout;
    m_pFrame = Control<QLabel>(this, 1015, QRect());
    // Opens on the first frame and keeps it until background scanning advances the animation.
    m_pFrame->setPixmap(Picture(kAnimationFrames[0]));
    m_pFrame->setFixedSize(kFrameSize);
    top->addWidget(m_pFrame, 0, Qt::AlignTop);
    top->addSpacing(12);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    auto* info = Control<QLabel>(this, 1003, QRect());
    info->setText("Background Scan Info");
    // The texts the refresher writes, so that the dialog's least size holds them from the start.
    m_pFiles = Control<QLabel>(this, 1017, QRect());
    // These widths match the refresher's %05ld and %04ld fields, so the lines never grow once they
    // are shown.
    m_pFiles->setText(" Files/Total: 00000/00000");
    m_pScans = Control<QLabel>(this, 1018, QRect());
    m_pScans->setText(" Device Total Scans: 0000");
    for (QLabel* label : {info, m_pFiles, m_pScans}) lines->addWidget(label);
    lines->addStretch(1);
    top->addLayout(lines, 1);
    Content()->addLayout(top);
    m_pFile = Control<QLineEdit>(this, 1014, QRect());
    m_pFile->setReadOnly(true);
    m_pFile->setStyleSheet("color: black; background: white;");
    Content()->addWidget(m_pFile);
    m_pList = ReportList(this, 1023, QRect(), {{"Virus", 150}, {"Infected File", 2000}});
    ui::FitColumns(m_pList);
    Content()->addWidget(m_pList, 1);
    m_pTotal = Control<QLabel>(this, 1012, QRect());
    m_pTotal->setText(" Total Infected: 0 file(s)");
    Content()->addWidget(m_pTotal);
    auto* remove = Control<QPushButton>(this, 1001, QRect());
    remove->setText("Delete Infected File");
    remove->setStyleSheet(kButtonStyle);
    remove->setAutoDefault(false);
    Content()->addWidget(remove);
    for (QLabel* label : {info, m_pFiles, m_pScans, m_pTotal}) label->setStyleSheet(kInfoStyle);
    connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
    // The list is what the user acts on: the keys move in it at once, and Tab leads to Delete.
    m_pList->setFocus();
    // expandedTo takes the larger value in each dimension: a least size of 300x400 opens at
    // 480x400.
    resize(minimumSizeHint().expandedTo(kMainDialogSize));
}

void CMainDialog::showEvent(QShowEvent* event) {
    CGuardDialog::showEvent(event);
    // The counters are reset for every showing. A count of 0 leaves the list as built; any other
    // count rebuilds it on the first pass. The total is set now because the refresher's first pass
    // comes one period later.
    m_nRows = 0;
    m_nFrame = -1;
    const int32_t count = m_app.Infected().GuardInfectedCount();
    m_pTotal->setText(Q(text::Format(" Total Infected: %ld file(s)", static_cast<long>(count))));
    StartRefresher(u"Exception in DialogThread ! Aborting ...", kMainPeriodMs,
                   [this] { Refresh(); });
}

// Runs on the refresher thread and only builds strings, touching no widget. The list is rebuilt
// only when the infected count differs from the rows gathered last time. The loop stops at the
// current count or at the first missing entry, and m_nRows records what was actually gathered. If
// the count is 3 but entry 2 is missing, m_nRows becomes 2, and the next pass sees 3 != 2 and
// tries again.
void CMainDialog::Refresh() {
    using Rows = std::vector<std::pair<QString, QString>>;
    CGuardInfectedList& infected = m_app.Infected();
    std::optional<Rows> rows;
    if (m_nRows != infected.GuardInfectedCount()) {
        rows.emplace();
        for (int32_t i = 0; static_cast<int32_t>(rows->size()) != infected.GuardInfectedCount();
             ++i) {
            const auto entry = infected.GetGuardInfectedEntry(i);
            if (!entry) break;
            rows->emplace_back(QString::fromUtf16(entry->VirusName),
                               QString::fromUtf16(entry->Path));
        }
        m_nRows = static_cast<int32_t>(rows->size());
    }
    const QString total = Q(text::Format(" Total Infected: %ld file(s)",
                                         static_cast<long>(infected.GuardInfectedCount())));
    const int32_t live = m_app.Snapshot().LiveFileCount();
    QString file;
    int frame = -1;
    int32_t files = 0;
    // Only while scanning is on does the dialog show the last path's name after its final
    // backslash ("\db\sample.bin" gives "sample.bin"; a path with none shows whole), move the
    // frame on from 23 back to 0, and count this round. When scanning is off, frame stays -1, so
    // the picture stays as it is and files reads 0.
    if (m_app.Settings().On(GuardSetting::BackgroundScanning)) {
        const std::u16string last = m_app.Snapshot().LastFetchedPath();
        const size_t slash = last.rfind(u'\\');
        file = Q(slash == std::u16string::npos ? std::u16string_view(last)
                                               : std::u16string_view(last).substr(slash + 1));
        m_nFrame = (m_nFrame + 1) % static_cast<int>(kAnimationFrames.size());
        frame = m_nFrame;
        files = m_app.FilesThisRound();
    } else {
        file = "(no background scan)";
    }
    const QString filesLine = Q(text::Format(" Files/Total: %05ld/%05ld", static_cast<long>(files),
                                             static_cast<long>(live)));
    const int32_t rounds = m_app.Rounds();
    const QString scans =
        Q(text::Format(" Device Total Scans: %04ld", static_cast<long>(rounds < 0 ? 0 : rounds)));
    // Queued, so this runs later on the window thread. The list and the total line change only
    // when rows were gathered; the file line is set only when its text differs. m_nShownFrame is
    // written here, on the thread that reads it through FramePosition.
    QMetaObject::invokeMethod(
        this,
        [this, rows = std::move(rows), total, file, frame, filesLine, scans] {
            if (rows) {
                m_pList->clear();
                for (const auto& [virus, path] : *rows) {
                    auto* item = new QTreeWidgetItem(QStringList{virus, path});
                    item->setToolTip(0, virus);
                    item->setToolTip(1, path);
                    m_pList->addTopLevelItem(item);
                }
                m_pTotal->setText(total);
            }
            if (m_pFile->text() != file) {
                m_pFile->setText(file);
                m_pFile->setToolTip(file);
            }
            if (frame >= 0) {
                m_pFrame->setPixmap(Picture(kAnimationFrames[static_cast<size_t>(frame)]));
                m_nShownFrame = frame;
            }
            m_pFiles->setText(filesLine);
            m_pScans->setText(scans);
        },
        Qt::QueuedConnection);
}

// Only the first selected row counts. Its row index and column-1 path are handed on, and the rows
// are in the order Refresh read the entries.
void CMainDialog::OnDelete() {
    const QList<QTreeWidgetItem*> selected = m_pList->selectedItems();
    if (selected.isEmpty()) return;
    QTreeWidgetItem* item = selected.first();
    const QString path = item->text(1);
    m_app.OnDeleteInfectedFile(m_pList->indexOfTopLevelItem(item), path.toStdU16String());
}

// The device information dialog (resource 134).

CDeviceInfoDialog::CDeviceInfoDialog(CGuardApp& app, IDeviceQueries& queries)
    : CGuardDialog(app, "Device Information", kSettingsBackground), m_queries(queries) {
    // One row per label with an empty value column. The least height is the rows' height plus the
    // header, both frames and 4 pixels: 10 rows of 20 pixels, a 25-pixel header and a 1-pixel
    // frame give 231.
    m_pList = ReportList(this, 1024, QRect(), {{"Information", 175}, {" ", 2000}});
    ui::FitColumns(m_pList);
    for (const char16_t* label : kDeviceInfoLabels)
        m_pList->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromUtf16(label), ""}));
    // Every row in sight without scrolling.
    const int rows = static_cast<int>(kDeviceInfoRows) * m_pList->sizeHintForRow(0);
    m_pList->setMinimumHeight(rows + m_pList->header()->sizeHint().height() +
                              2 * m_pList->frameWidth() + 4);
    m_pList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Content()->addWidget(m_pList, 1);
    connect(m_pList, &QTreeWidget::itemClicked, this, [this] { OnRowTapped(); });
}

// Values are filled in before measuring so the width fits the real texts. The wanted width is both
// frames, the left margin twice, and each column's widest text plus 16. It never shrinks the
// dialog, is capped at 90% of the screen (900 on a 1000-pixel screen), and never goes below the
// least width. The base showEvent then centres the dialog at that size, and the refresher
// recomputes the values every second on its own thread.
void CDeviceInfoDialog::showEvent(QShowEvent* event) {
    SetValues(DeviceInfoValues(m_app.Snapshot(), m_queries));
    // Wide enough for every value as it reads on opening, within the screen.
    const QFontMetrics metrics(m_pList->font());
    int wanted = 2 * m_pList->frameWidth() + 2 * layout()->contentsMargins().left();
    for (int column = 0; column < 2; ++column) {
        int widest = 0;
        for (int row = 0; row < m_pList->topLevelItemCount(); ++row)
            widest = std::max(widest,
                              metrics.horizontalAdvance(m_pList->topLevelItem(row)->text(column)));
        wanted += widest + kCellPadding;
    }
    int w = std::max(width(), wanted);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        w = std::min(w, screen->availableGeometry().width() * 9 / 10);
    resize(std::max(w, minimumSizeHint().width()), height());
    CGuardDialog::showEvent(event);
    StartRefresher(u"Exception in DialogThreadDeviceInfo ! Aborting ...", kDeviceInfoPeriodMs,
                   [this] {
                       const auto values = DeviceInfoValues(m_app.Snapshot(), m_queries);
                       QMetaObject::invokeMethod(
                           this, [this, values] { SetValues(values); }, Qt::QueuedConnection);
                   });
}

// Writes value i into column 1 of row i, with the same text as its tooltip.
void CDeviceInfoDialog::SetValues(const std::array<std::u16string, kDeviceInfoRows>& values) {
    for (size_t row = 0; row < kDeviceInfoRows; ++row) {
        QTreeWidgetItem* item = m_pList->topLevelItem(static_cast<int>(row));
        item->setText(1, Q(values[row]));
        item->setToolTip(1, Q(values[row]));
    }
}

// Shows the label and value of the first selected row, over the current main window.
void CDeviceInfoDialog::OnRowTapped() {
    const QList<QTreeWidgetItem*> selected = m_pList->selectedItems();
    if (selected.isEmpty()) return;
    ui::MessageBox(m_app.CurrentMainWindow(),
                   DeviceInfoRowMessage(selected.first()->text(0).toStdU16String(),
                                        selected.first()->text(1).toStdU16String()),
                   kGuardCaption, ui::MB_OK | ui::MB_ICONINFORMATION);
}

}  // namespace qv::guard
