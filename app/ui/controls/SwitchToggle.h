#pragma once

#include <QAbstractButton>

class QVariantAnimation;

namespace orvello {

// A switch-style toggle: a rounded track with a sliding knob, the accent
// colour when on. It has no label of its own; set its accessible name.
// clicked(bool) and toggled(bool) come from QAbstractButton; a click
// anywhere on it flips it, and Space flips it when it has keyboard focus.
//
// Thread-bound to the main thread.
class SwitchToggle final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchToggle(QWidget* parent = nullptr);
    ~SwitchToggle() override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int trackWidth = 36;
    static constexpr int trackHeight = 20;

protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;
    bool hitButton(const QPoint& position) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void animateTo(bool isOn);

    QVariantAnimation* knobAnimation_;
    double knobPosition_ = 0.0; // 0 off, 1 on
    bool showsFocusRing_ = false;
};

} // namespace orvello
