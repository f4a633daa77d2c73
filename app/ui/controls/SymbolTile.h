#pragma once

#include <QColor>
#include <QWidget>

namespace orvello {

// A system symbol in white on a rounded square of the page's tint, as in the
// sidebar (24 points) and the page header (26 points). Decorative: it has no
// accessible name.
//
// Thread-bound to the main thread.
class SymbolTile final : public QWidget {
    Q_OBJECT
public:
    SymbolTile(const QString& symbol, const QColor& tint, double size, QWidget* parent = nullptr);

    void setSymbol(const QString& symbol, const QColor& tint);
    const QString& symbol() const { return symbol_; }
    const QColor& tint() const { return tint_; }

    // Draws a tile into `rect` (a square), for views that paint their own.
    static void paint(QPainter& painter, const QRectF& rect, const QString& symbol,
                      const QColor& tint);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QColor tint_;
    double size_;
};

} // namespace orvello
