// The viewer's windows on the desktop back end: the main window (root list, key tree, value list,
// "Find Tool") and the search window. Every control carries its identifier as its object name
// ("1001", "1003", ...); the title-bar OK of the handheld sits in a bar below ("1").
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <memory>
#include <vector>

#include "regviewer/browse.h"
#include "regviewer/channel.h"
#include "regviewer/search.h"
#include "regviewer/viewer.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::regviewer {

// Runs the viewer with its windows; returns the exit code.
int RunDesktop();

// The six pictures of the image list, in index order (Image).
const std::vector<QIcon>& Images();

class CSearchWindow;

// The search window's title: its own, so that the two windows are told apart.
inline constexpr char16_t kSearchTitle[] = u"QV-RegViewer Find Tool";

// Where a window of that size goes beside the main window (top-left corners of both): to its right
// when it fits on the screen, else to its left; else the main window moves so that the two stand
// side by side in the middle; else (a screen too narrow for both) the window goes to the right
// edge. Never above or below the screen.
struct BesidePlaces {
    QPoint main;
    QPoint window;
    bool operator==(const BesidePlaces&) const = default;
};
BesidePlaces PlaceBeside(QRect main, QSize window, QRect screen);

class CMainWindow final : public QDialog {
    Q_OBJECT
public:
    // `channel` is null for a window without a starter (tests).
    explicit CMainWindow(CViewerChannel* channel = nullptr);
    ~CMainWindow() override;

    // The hive code of the root on show (-1, -2, -3).
    int32_t CurrentRoot() const { return m_nRoot; }
    CSearchWindow* SearchWindow() const { return m_pSearch; }
    // Another process asked for the window: show it, bring it forward and report it.
    void OnActivationRequest();
    // Opens the search window modally.
    void OpenSearch();
    // Releases the channel and ends the program's loop.
    void EndViewer();
    // The OK of the bar below, as a tap on it.
    void PressOk();
    // Reports status 1 when the channel has announced the viewer and no search window is open.
    void ReportActive();
    // Fills the key of a tree item (nullptr: the hive's top level).
    void FillKey(QTreeWidgetItem* item);
    // A search result's key selected in the tree (opened down to it) and its value in the list.
    void ShowResult(const SearchResult& result);
    void OnRootChanged(int row);

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override {}  // Escape does not leave the viewer

private:
    CViewerChannel* m_pChannel;
    QListWidget* m_pRoots = nullptr;
    QTreeWidget* m_pTree = nullptr;
    QTreeWidget* m_pValues = nullptr;
    QPushButton* m_pFind = nullptr;
    QPushButton* m_pOk = nullptr;
    QPointer<CSearchWindow> m_pSearch;
    int32_t m_nRoot = 0;
    bool m_bEnded = false;
};

// The result list's rows: the search window's records, shown without copying them into items, so
// that a search with a hundred thousand hits fills the list in moments.
class CResultModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CResultModel(const std::vector<SearchResult>& results, QObject* parent)
        : QAbstractTableModel(parent), m_results(results) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The records grew from `from` rows; or changed wholly.
    void Appended(size_t from);
    void Reset();

private:
    const std::vector<SearchResult>& m_results;
    size_t m_nShown = 0;
};

class CSearchWindow final : public QDialog {
    Q_OBJECT
public:
    explicit CSearchWindow(QWidget* parent);
    ~CSearchWindow() override;

    void OnFind();
    void OnCancel();
    void SortBy(int column);
    // The records of the rows on show, in row order.
    const std::vector<SearchResult>& Results() const { return m_results; }
    bool Searching() const { return m_search.Running() || !m_pending.empty(); }

    void done(int result) override;

private:
    void SetIdle(bool idle);
    void ShowCounters(const SearchCounters& c);
    void TakeResults();
    void ShowPending();
    void DropPending();
    void AddRows(size_t from);

    QCheckBox* m_pKeys = nullptr;
    QCheckBox* m_pValues = nullptr;
    QCheckBox* m_pData = nullptr;
    QCheckBox* m_pMatchCase = nullptr;
    QLineEdit* m_pText = nullptr;
    QPushButton* m_pFind = nullptr;
    QPushButton* m_pCancel = nullptr;
    std::array<QLabel*, 6> m_apCounters{};
    std::vector<SearchResult> m_results;
    CResultModel* m_pModel = nullptr;
    QTreeView* m_pList = nullptr;
    // Taken from the search, not yet on show.
    std::vector<SearchResult> m_pending;
    size_t m_nPendingShown = 0;
    bool m_bPendingQueued = false;
    std::array<int, 3> m_anDirection = {-1, -1, -1};
    CSearch m_search;
};

}  // namespace qv::regviewer
