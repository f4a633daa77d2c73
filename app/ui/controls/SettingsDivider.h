#pragma once

#include <QWidget>

namespace orvello {

// A hairline between two rows of a card. It starts 16 points in, where the
// row titles start, and runs to the card's trailing edge.
//
// Thread-bound to the main thread.
class SettingsDivider final : public QWidget {
    Q_OBJECT
public:
    static constexpr int leadingInset = 16;

    explicit SettingsDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvello
