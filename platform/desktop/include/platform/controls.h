// Small helpers the suite's Qt windows share: text conversion, a control named by its identifier,
// and the report-view list the handheld's dialogs use.
#pragma once

#include <QFont>
#include <QHeaderView>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTreeView>
#include <QTreeWidget>
#include <QWidget>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qv::ui {

inline QString Q(std::u16string_view s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// A control whose object name is its dialog identifier, so tests and tools find it by number.
template <class T>
T* Control(QWidget* parent, int id, QRect geometry) {
    T* control = new T(parent);
    control->setObjectName(QString::number(id));
    control->setGeometry(geometry);
    return control;
}

inline QFont BoldFont(const QFont& base, int pixels) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(QFont::Bold);
    return font;
}

// A report view: full-row, single selection, the columns given (label, width in pixels).
inline QTreeWidget* ReportList(QWidget* parent, int id, QRect geometry,
                               std::initializer_list<std::pair<QString, int>> columns) {
    auto* list = Control<QTreeWidget>(parent, id, geometry);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setUniformRowHeights(true);
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList labels;
    int column = 0;
    for (const auto& [label, width] : columns) {
        labels << label;
        list->setColumnWidth(column++, width);
    }
    list->setHeaderLabels(labels);
    list->header()->setStretchLastSection(false);
    return list;
}

// A report view laid out for the desktop: every column but the last as wide as its content, the
// last one taking the rest; texts that do not fit lose their middle, so a path keeps its file
// name (the item's tooltip has it whole).
inline void FitColumns(QTreeView* list) {
    QHeaderView* header = list->header();
    for (int c = 0; c + 1 < header->count(); ++c)
        header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    // A width set before (the handheld's 2000 pixels) would stay as the stretched column's.
    if (header->count() > 0)
        header->resizeSection(header->count() - 1, header->minimumSectionSize());
    header->setStretchLastSection(true);
    list->setTextElideMode(Qt::ElideMiddle);
}

}  // namespace qv::ui
