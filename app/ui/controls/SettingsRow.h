#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace orvello {

// One row of a settings card: the title on the left, a flexible space of at
// least 12 points, and the trailing view (a control or a value) on the
// right; padded 16 left and right and 11 top and bottom.
//
// Thread-bound to the main thread.
class SettingsRow : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `trailing` (it may be null and set later).
    SettingsRow(const QString& title, QWidget* trailing, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return titleLabel_; }
    QWidget* trailing() const { return trailing_; }
    // Replaces the trailing view; the previous one is deleted.
    void setTrailing(QWidget* trailing);

    static constexpr int horizontalPadding = 16;
    static constexpr int verticalPadding = 11;
    static constexpr int spacing = 12;
    static constexpr int minimumGap = 12;

private:
    QHBoxLayout* layout_;
    QLabel* titleLabel_;
    QWidget* trailing_ = nullptr;
};

} // namespace orvello
