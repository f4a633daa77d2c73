#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace orvello {

// The system symbols of the user interface ("video", "video.fill",
// "video.slash", "gearshape.fill", "viewfinder", "wand.and.stars",
// "info.circle.fill", "trash", "minus"): monochrome SVGs compiled into the
// program. They are template images: drawn in whatever colour the caller
// asks for, so they follow the light or dark scheme.
//
// Thread-bound to the main thread (the rendered images are cached).
class Symbols final {
public:
    // Whether a symbol of that name exists.
    static bool contains(const QString& name);

    // The symbol in a square of `pixelSize` logical pixels, in `color`.
    // An unknown name gives a null pixmap.
    static QPixmap pixmap(const QString& name, int pixelSize, const QColor& color,
                          qreal devicePixelRatio = 1.0);

    // An icon of the symbol in several sizes, in `color`.
    static QIcon icon(const QString& name, const QColor& color);

    // The application icon, the image resource "Orvello" of the main
    // bundle (share/orvello/icons/Orvello.svg); empty if the file is
    // missing.
    static QIcon applicationIcon();
    static QPixmap applicationIconPixmap(int pixelSize, qreal devicePixelRatio = 1.0);
};

} // namespace orvello
