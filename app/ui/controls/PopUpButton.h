#pragma once

#include <QComboBox>

namespace orvello {

// A pop-up menu button: a rounded bezel showing the chosen entry with the
// accent-coloured up-and-down chevrons at its trailing end, sized to its
// widest entry. The list itself is the style's. Scrolling the wheel over it
// does not change the choice (the page scrolls instead).
//
// Thread-bound to the main thread.
class PopUpButton final : public QComboBox {
    Q_OBJECT
public:
    explicit PopUpButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool showsFocusRing_ = false;
};

} // namespace orvello
