// Saves the whole screen of the display, or one window of it, as a PNG file: the smoke tests'
// camera.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: qvscreenshot FILE.png [WINDOW]\n");
        return 2;
    }
    const WId window = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : 0;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(window).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "qvscreenshot: cannot grab the screen into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
