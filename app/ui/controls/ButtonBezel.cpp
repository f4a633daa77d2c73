/*
 * Supplies the shared geometry, focus test and painter setup for drawing button bezels.
 */
#include "ui/controls/ButtonBezel.h"

#include <QFocusEvent>
#include <QPainter>
#include <QWidget>

namespace orvello::ButtonBezel {

QRectF rect(const QWidget& widget)
{
    // The half-pixel inset centres a one-pixel outline on whole pixels, keeping it sharp.
    return QRectF(kMargin, (widget.height() - kHeight) / 2.0, widget.width() - 2 * kMargin, kHeight)
        .adjusted(0.5, 0.5, -0.5, -0.5);
}

bool isKeyboardFocus(const QFocusEvent& event)
{
    return event.reason() == Qt::TabFocusReason || event.reason() == Qt::BacktabFocusReason;
}

void beginPainting(QPainter& painter, const QWidget& widget, const QRectF& bezel,
                   bool showsFocusRing, const QColor& focusRing)
{
    painter.setRenderHint(QPainter::Antialiasing);
    if (!widget.isEnabled()) {
        // The opacity stays set on the painter, so the caller's later drawing is dimmed too.
        painter.setOpacity(0.45);
    }
    if (showsFocusRing && widget.hasFocus()) {
        painter.setPen(QPen(focusRing, 3));
        painter.setBrush(Qt::NoBrush);
        // The ring is drawn first and lies beneath what the caller paints next.
        painter.drawRoundedRect(bezel.adjusted(-1, -1, 1, 1), kRadius + 1, kRadius + 1);
    }
}

} // namespace orvello::ButtonBezel
