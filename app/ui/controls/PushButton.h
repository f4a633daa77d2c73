#pragma once

#include <QPushButton>

namespace orvello {

// A push button in one of the settings window's styles: the default bezel,
// the prominent bordered style (accent fill, white title) and the
// destructive role (default bezel, red title and icon). An optional system
// symbol is drawn before the title in the title's colour.
//
// Thread-bound to the main thread.
class PushButton final : public QPushButton {
    Q_OBJECT
public:
    enum class Kind { standard, prominent, destructive };

    explicit PushButton(const QString& title, Kind kind = Kind::standard,
                        QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    void setSymbol(const QString& symbolName);
    const QString& symbol() const { return symbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    Kind kind_;
    QString symbol_;
    bool showsFocusRing_ = false;
};

} // namespace orvello
