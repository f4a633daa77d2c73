#pragma once

#include <QPalette>
#include <QWidget>

namespace orvello {

// A system symbol drawn in a palette colour (the secondary text colour by
// default), so it follows the colour scheme like the text beside it.
//
// Thread-bound to the main thread.
class SymbolLabel final : public QWidget {
    Q_OBJECT
public:
    SymbolLabel(const QString& symbol, int pixelSize, QWidget* parent = nullptr);

    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }
    void setColorRole(QPalette::ColorRole role);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    int pixelSize_;
    QPalette::ColorRole colorRole_ = QPalette::PlaceholderText;
};

} // namespace orvello
