/*
 * Turns SVG files into pixmaps and icons. Symbols come from compiled-in resources, are rendered
 * once per name, size, colour and ratio, and are then served from a cache; the application icon is
 * a file in the main bundle, keeps its own colours and is looked up again on each call. Both
 * pixmap paths share renderSvg.
 */
#include "ui/controls/Symbols.h"

#include "dispatch/QueueChecks.h"
#include "foundation/Bundle.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <memory>

namespace orvello {

namespace {

QString resourcePath(const QString& name)
{
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

QPixmap renderSvg(QSvgRenderer& renderer, int pixelSize, qreal devicePixelRatio)
{
    // At least one pixel, since an image of zero size is null and cannot be painted on.
    const int devicePixels = qMax(1, qRound(pixelSize * devicePixelRatio));
    QImage image(devicePixels, devicePixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, devicePixels, devicePixels));
    }
    // Set only after painting, so the renderer works in raw device pixels. A 16 pixel symbol at
    // ratio 1.5 is drawn 24 by 24 and then reports a logical size of 16.
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(std::move(image));
}

std::optional<QString> applicationIconFile()
{
    const Bundle icons(Bundle::main().resourcesDirectory() / "icons");
    if (const auto path = icons.pathForResource("Orvello", "svg")) {
        return QString::fromStdString(path->string());
    }
    return std::nullopt;
}

} // namespace

bool Symbols::contains(const QString& name)
{
    dispatch::assertOnMainQueue();
    return QFile::exists(resourcePath(name));
}

QPixmap Symbols::pixmap(const QString& name, int pixelSize, const QColor& color,
                        qreal devicePixelRatio)
{
    dispatch::assertOnMainQueue();
    static QHash<QString, QPixmap> cache;
    // Everything that affects the pixels is in the key: an opaque white "trash" of 16 pixels at
    // ratio 1 is "trash|16|ffffffff|1".
    const QString key = name + QLatin1Char('|') + QString::number(pixelSize) + QLatin1Char('|') +
                        QString::number(color.rgba(), 16) + QLatin1Char('|') +
                        QString::number(devicePixelRatio);
    if (const auto it = cache.constFind(key); it != cache.constEnd()) {
        return *it;
    }
    QSvgRenderer renderer(resourcePath(name));
    // Failures are not cached, so an unknown name tries to load again on each call.
    if (!renderer.isValid()) {
        return {};
    }
    QPixmap shape = renderSvg(renderer, pixelSize, devicePixelRatio);
    {
        // A template image: keep the shape's coverage, take the colour.
        QPainter painter(&shape);
        // SourceIn multiplies the colour by the alpha already in the image, so transparent areas
        // stay transparent and smooth edges survive.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRectF(0, 0, shape.width(), shape.height()), color);
    }
    // Bounds the memory: once 513 entries exist, the next new one empties the cache first. Pixmaps
    // already handed out stay valid, as QPixmap shares its data by reference count.
    if (cache.size() > 512) {
        cache.clear();
    }
    cache.insert(key, shape);
    return shape;
}

QIcon Symbols::icon(const QString& name, const QColor& color)
{
    dispatch::assertOnMainQueue();
    QIcon icon;
    // Rendered at ratio 1. An unknown name gives null pixmaps, which QIcon ignores, so the icon
    // stays empty.
    for (int size : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(pixmap(name, size, color));
    }
    return icon;
}

QIcon Symbols::applicationIcon()
{
    dispatch::assertOnMainQueue();
    const auto file = applicationIconFile();
    if (!file) {
        return {};
    }
    return QIcon(*file);
}

QPixmap Symbols::applicationIconPixmap(int pixelSize, qreal devicePixelRatio)
{
    dispatch::assertOnMainQueue();
    const auto file = applicationIconFile();
    if (!file) {
        return {};
    }
    QSvgRenderer renderer(*file);
    if (!renderer.isValid()) {
        return {};
    }
    return renderSvg(renderer, pixelSize, devicePixelRatio);
}

} // namespace orvello
