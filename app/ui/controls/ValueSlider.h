#pragma once

#include <QSlider>

namespace orvello {

// A horizontal slider over a closed range of doubles. With a step it snaps
// to lower + k × step (values come out as the nearest double of the decimal,
// so 1 + 6 × 0.1 is exactly 1.6); without one it is continuous at a
// resolution of 1/1000 of the range. valueEdited() is sent on every change
// of the position while the user moves it (tracking is on), not only on
// release; setValue(double) is silent. The wheel scrolls the page, not the
// slider.
//
// Thread-bound to the main thread.
class ValueSlider final : public QSlider {
    Q_OBJECT
public:
    static constexpr int continuousSteps = 1000;

    ValueSlider(double lower, double upper, double step = 0.0, QWidget* parent = nullptr);

    double lower() const { return lower_; }
    double upper() const { return upper_; }
    double step() const { return step_; }

    // The value at the slider's position.
    double value() const;
    // Moves the slider to the position nearest to the value, clamped to the
    // range, without sending valueEdited().
    void setValue(double value);

    // The value of a slider position, and the position of a value.
    double valueAt(int position) const;
    int positionOf(double value) const;

Q_SIGNALS:
    void valueEdited(double value);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    double lower_;
    double upper_;
    double step_;
    int decimalScale_ = 1; // 10^d with step × 10^d whole
    int steps_;
};

} // namespace orvello
