/*
 * Maps a range of doubles onto the integer positions of a QSlider, 0 to steps_, with valueAt() and
 * positionOf() as the two directions. A user's move arrives as valueChanged, goes through
 * valueAt() and leaves as valueEdited. A value set by code goes through positionOf() and is stored
 * with signals blocked.
 */
#include "ui/controls/ValueSlider.h"

#include "dispatch/QueueChecks.h"

#include <QWheelEvent>
#include <cmath>

namespace orvello {

// An upper bound below the lower one is raised to it, which leaves an empty range. A step that is
// zero, negative or NaN selects the continuous mode.
ValueSlider::ValueSlider(double lower, double upper, double step, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), lower_(lower), upper_(qMax(lower, upper)),
      step_(step > 0 ? step : 0.0)
{
    dispatch::assertOnMainQueue();
    if (step_ > 0) {
        // The smallest power of ten that makes the step a whole number, so
        // positions map back to decimal values exactly.
        for (int digits = 0; digits < 7; ++digits) {
            const double scaled = step_ * decimalScale_;
            if (std::fabs(scaled - std::round(scaled)) < 1e-9) {
                break;
            }
            decimalScale_ *= 10;
        }
        // At least one step is kept, because valueAt() and positionOf() both scale by steps_.
        steps_ = qMax(1, int(std::lround((upper_ - lower_) / step_)));
    } else {
        steps_ = continuousSteps;
    }
    QSlider::setRange(0, steps_);
    setSingleStep(1);
    setPageStep(step_ > 0 ? 1 : steps_ / 10);
    setTracking(true);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QSlider::valueChanged, this,
            [this](int position) { Q_EMIT valueEdited(valueAt(position)); });
}

double ValueSlider::valueAt(int position) const
{
    dispatch::assertOnMainQueue();
    position = qBound(0, position, steps_);
    if (step_ > 0) {
        const double scale = decimalScale_;
        // Both terms are whole numbers, so only the division rounds: from 1 with step 0.05 the
        // scale is 100, and position 7 gives (100 + 35) / 100 = 1.35.
        return (std::round(lower_ * scale) + std::round(position * step_ * scale)) / scale;
    }
    if (position == 0) {
        return lower_;
    }
    if (position == steps_) {
        return upper_;
    }
    // Weighted from both ends, so the middle of a symmetric range is 0.
    return (lower_ * (steps_ - position) + upper_ * position) / steps_;
}

int ValueSlider::positionOf(double value) const
{
    dispatch::assertOnMainQueue();
    // An empty range would divide by zero below, and NaN has no nearest position.
    if (std::isnan(value) || upper_ <= lower_) {
        return 0;
    }
    const double fraction = (qBound(lower_, value, upper_) - lower_) / (upper_ - lower_);
    return int(std::lround(fraction * steps_));
}

double ValueSlider::value() const
{
    dispatch::assertOnMainQueue();
    return valueAt(QSlider::value());
}

void ValueSlider::setValue(double value)
{
    dispatch::assertOnMainQueue();
    // Without the blocker a rounded value would come back as an edit: on a continuous range of 0
    // to 1, 0.1234 lands on position 123 and would return as 0.123.
    const QSignalBlocker blocker(this);
    QSlider::setValue(positionOf(value));
}

void ValueSlider::wheelEvent(QWheelEvent* event)
{
    dispatch::assertOnMainQueue();
    event->ignore();
}

} // namespace orvello
