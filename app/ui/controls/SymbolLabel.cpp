/*
 * Paints one named symbol into a fixed square of logical pixels. The setters store a value and
 * schedule a repaint; paintEvent then reads the palette and asks Symbols::pixmap for the picture,
 * so a new palette, enabled state or screen ratio takes effect at the next paint without any
 * colour being kept here.
 */
#include "ui/controls/SymbolLabel.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Symbols.h"

#include <QPainter>

namespace orvello {

SymbolLabel::SymbolLabel(const QString& symbol, int pixelSize, QWidget* parent)
    : QWidget(parent), symbol_(symbol), pixelSize_(pixelSize)
{
    dispatch::assertOnMainQueue();
    setFixedSize(pixelSize, pixelSize);
}

void SymbolLabel::setSymbol(const QString& symbol)
{
    dispatch::assertOnMainQueue();
    if (symbol == symbol_) {
        return;
    }
    symbol_ = symbol;
    update();
}

void SymbolLabel::setColorRole(QPalette::ColorRole role)
{
    dispatch::assertOnMainQueue();
    colorRole_ = role;
    update();
}

QSize SymbolLabel::sizeHint() const
{
    dispatch::assertOnMainQueue();
    return {pixelSize_, pixelSize_};
}

void SymbolLabel::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    QPainter painter(this);
    const QColor color =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, colorRole_);
    painter.drawPixmap(0, 0, Symbols::pixmap(symbol_, pixelSize_, color, devicePixelRatioF()));
}

} // namespace orvello
