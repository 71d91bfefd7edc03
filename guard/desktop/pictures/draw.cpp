// Draws the guard's pictures into a folder: the application icon (128), the dialog icon (127) and
// the bitmaps of the main dialog's animation (157 to 179), a radar sweep. Run by hand when the
// drawing changes; its output is kept beside it and carried into the program as Qt resources.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>

#include "guard/pictures.h"

namespace {

QImage Shield(QColor body) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shield;
    shield.moveTo(16, 2);
    shield.lineTo(29, 7);
    shield.cubicTo(29, 19, 23, 26, 16, 30);
    shield.cubicTo(9, 26, 3, 19, 3, 7);
    shield.closeSubpath();
    p.setPen(QPen(QColor(20, 20, 60), 1.5));
    p.setBrush(body);
    p.drawPath(shield);
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(10, 16), QPointF(14.5, 21), QPointF(22, 11)}));
    return image;
}

QImage Sweep(double degrees) {
    QImage image(38, 45, QImage::Format_ARGB32);
    image.fill(QColor(200, 200, 200));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(19, 22.5);
    const double r = 17;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 40, 0));
    p.drawEllipse(centre, r, r);
    // The fading trail behind the beam.
    for (int k = 0; k < 6; ++k) {
        p.setBrush(QColor(0, 255, 80, 150 - k * 25));
        p.drawPie(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r),
                  static_cast<int>((90 - degrees + k * 10) * 16), 10 * 16);
    }
    p.setPen(QPen(QColor(0, 140, 40), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, r * 0.5, r * 0.5);
    p.drawEllipse(centre, r, r);
    const double a = (degrees - 90) * M_PI / 180;
    p.setPen(QPen(QColor(180, 255, 180), 2));
    p.drawLine(centre, centre + QPointF(r * std::cos(a), r * std::sin(a)));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    bool ok = Shield(QColor(40, 90, 200)).save(folder + "/128.png");
    ok = Shield(QColor(30, 150, 70)).save(folder + "/127.png") && ok;
    // Each bitmap is drawn at the angle of its first place in the animation.
    for (int id = qv::guard::kFirstFrameBitmap; id <= qv::guard::kLastFrameBitmap; ++id) {
        size_t place = 0;
        while (qv::guard::kAnimationFrames[place] != id) ++place;
        ok = Sweep(360.0 * static_cast<double>(place) / qv::guard::kAnimationFrames.size())
                 .save(folder + QString("/%1.png").arg(id)) &&
             ok;
    }
    return ok ? 0 : 1;
}
