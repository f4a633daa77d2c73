// orvello-render-icon SVG OUTPUT SIZE: renders the application icon into a
// square PNG of SIZE pixels for the icon theme's fixed-size folders. Runs at
// build time only; it is not installed.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: orvello-render-icon SVG OUTPUT SIZE\n");
        return 2;
    }
    const int size = std::atoi(argv[3]);
    if (size < 8 || size > 1024) {
        std::fprintf(stderr, "orvello-render-icon: SIZE must be 8 to 1024\n");
        return 2;
    }
    // No window is shown; the offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QGuiApplication application(argc, argv);
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "orvello-render-icon: %s is not a valid SVG file\n", argv[1]);
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter);
    }
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "orvello-render-icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
