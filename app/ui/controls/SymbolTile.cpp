/*
 * Paints a white symbol centred on a rounded, tinted tile. The static paint() does all the drawing
 * from its arguments alone, so other views can call it with their own painter; paintEvent passes
 * it the widget's stored symbol and tint. The widget's size is fixed at construction, and
 * setSymbol only changes what is drawn.
 */
#include "ui/controls/SymbolTile.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Symbols.h"

#include <QPainter>

namespace orvello {

namespace {

// The symbol takes a little more than half of the tile, as a symbol in a
// font of half the tile's size does.
constexpr double kSymbolScale = 0.6;
constexpr double kCornerScale = 0.27;

} // namespace

SymbolTile::SymbolTile(const QString& symbol, const QColor& tint, double size, QWidget* parent)
    : QWidget(parent), symbol_(symbol), tint_(tint), size_(size)
{
    dispatch::assertOnMainQueue();
    setFixedSize(qRound(size), qRound(size));
}

void SymbolTile::setSymbol(const QString& symbol, const QColor& tint)
{
    dispatch::assertOnMainQueue();
    symbol_ = symbol;
    tint_ = tint;
    update();
}

QSize SymbolTile::sizeHint() const
{
    dispatch::assertOnMainQueue();
    return {qRound(size_), qRound(size_)};
}

void SymbolTile::paint(QPainter& painter, const QRectF& rect, const QString& symbol,
                       const QColor& tint)
{
    dispatch::assertOnMainQueue();
    // The caller's hints, pen and brush are changed below, so they are saved here and restored at
    // the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const double radius = rect.width() * kCornerScale;
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(rect, radius, radius);
    // A 24 wide tile gets a 14 pixel symbol (14.4 rounded) and a corner radius of 6.48.
    const int symbolSize = qRound(rect.width() * kSymbolScale);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap glyph = Symbols::pixmap(symbol, symbolSize, Qt::white, ratio);
    const QPointF origin(rect.center().x() - symbolSize / 2.0,
                         rect.center().y() - symbolSize / 2.0);
    // Rounded so the pixmap starts on a whole logical pixel: a 22 wide tile at 0 has a 13 pixel
    // symbol, whose origin 11 - 6.5 = 4.5 becomes 5.
    painter.drawPixmap(QPointF(std::round(origin.x()), std::round(origin.y())), glyph);
    painter.restore();
}

void SymbolTile::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    QPainter painter(this);
    paint(painter, QRectF(0, 0, width(), height()), symbol_, tint_);
}

} // namespace orvello
