// Checks of the suite's Qt windows that widget tests share (header only: only tests that link Qt
// include it).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <string>

namespace qvtest {

// Shows the window at its least size and expects every text in it whole: a label's text fits its
// width and height, a button's or check box's size is at least what it asks for, so nothing is
// cut or elided. Hidden controls and pictures are passed over.
inline void ExpectTextsWholeAtLeastSize(QWidget& window) {
    window.show();
    window.resize(window.minimumSizeHint());
    QApplication::processEvents();
    const std::string title = window.windowTitle().toStdString();
    EXPECT_EQ(window.size(), window.minimumSizeHint()) << title;
    int seen = 0;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        const std::string what =
            title + " " + w->objectName().toStdString() + " " + w->metaObject()->className();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->text().isEmpty()) continue;
            ++seen;
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()),
                      label->contentsRect().width())
                << what << " \"" << label->text().toStdString() << "\"";
            EXPECT_GE(label->contentsRect().height(), label->fontMetrics().height()) << what;
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            ++seen;
            EXPECT_GE(button->width(), button->sizeHint().width())
                << what << " \"" << button->text().toStdString() << "\"";
            EXPECT_GE(button->height(), button->sizeHint().height()) << what;
        }
    }
    EXPECT_GT(seen, 0) << title;
}

// The check box's indicator is drawn, checked or not: within its place on the window, enough
// pixels differ from the window's background to make a box, and the two states differ.
inline void ExpectCheckBoxDrawnInBothStates(QWidget& window, QCheckBox& box) {
    const QColor background = window.palette().color(QPalette::Window);
    QStyleOptionButton option;
    option.initFrom(&box);
    const QRect indicator = box.style()
                                ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box)
                                .translated(box.mapTo(&window, QPoint(0, 0)));
    ASSERT_TRUE(indicator.isValid()) << box.objectName().toStdString();
    const bool was = box.isChecked();
    QImage states[2];
    for (int checked = 0; checked < 2; ++checked) {
        box.setChecked(checked == 1);
        const QPixmap shot = window.grab();
        const qreal ratio = shot.devicePixelRatio();
        states[checked] =
            shot.toImage().copy(QRect(indicator.topLeft() * ratio, indicator.size() * ratio));
        int drawn = 0;
        for (int y = 0; y < states[checked].height(); ++y)
            for (int x = 0; x < states[checked].width(); ++x)
                if (states[checked].pixelColor(x, y) != background) ++drawn;
        // At least the box's outline: half its perimeter's pixels.
        EXPECT_GE(drawn, states[checked].width() + states[checked].height())
            << box.objectName().toStdString() << (checked ? " checked" : " unchecked");
    }
    EXPECT_NE(states[0], states[1]) << box.objectName().toStdString();
    box.setChecked(was);
}

}  // namespace qvtest
