/*
 * Implements an on/off switch whose look follows one number, knobPosition_, from 0 (off) to 1
 * (on). A click goes through nextCheckState() and lets the animation move that number; a state set
 * from code goes through checkStateSet() and jumps to the end. Each change requests a repaint, and
 * paintEvent() derives the knob's place and the track's colours from it.
 */
#include "ui/controls/SwitchToggle.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Theme.h"

#include <QFocusEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace orvello {

namespace {

constexpr int kMargin = 2; // room for the focus ring

// Mixes each channel, alpha included, in a straight line: from 0.2 to 0.6 at amount 0.25 gives
// 0.3.
QColor blend(const QColor& from, const QColor& to, double amount)
{
    const auto mix = [amount](float a, float b) {
        return a + (b - a) * float(amount);
    };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                            mix(from.blueF(), to.blueF()), mix(from.alphaF(), to.alphaF()));
}

} // namespace

SwitchToggle::SwitchToggle(QWidget* parent)
    : QAbstractButton(parent), knobAnimation_(new QVariantAnimation(this))
{
    dispatch::assertOnMainQueue();
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    knobAnimation_->setDuration(140);
    knobAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(knobAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knobPosition_ = value.toDouble();
        update();
    });
}

SwitchToggle::~SwitchToggle() = default;

QSize SwitchToggle::sizeHint() const
{
    dispatch::assertOnMainQueue();
    return {trackWidth + 2 * kMargin, trackHeight + 2 * kMargin};
}

QSize SwitchToggle::minimumSizeHint() const
{
    dispatch::assertOnMainQueue();
    return sizeHint();
}

void SwitchToggle::checkStateSet()
{
    dispatch::assertOnMainQueue();
    // Set from outside (the model): no animation, the switch shows the state.
    QAbstractButton::checkStateSet();
    // A slide still running would overwrite the position set below with its next step.
    knobAnimation_->stop();
    knobPosition_ = isChecked() ? 1.0 : 0.0;
    update();
}

void SwitchToggle::nextCheckState()
{
    dispatch::assertOnMainQueue();
    // A click animates from where the knob is now.
    const double from = knobPosition_;
    QAbstractButton::nextCheckState();
    // The base step can pass through checkStateSet(), which puts the knob at its end; restoring
    // the saved position lets the slide start where the knob was last seen.
    knobPosition_ = from;
    animateTo(isChecked());
}

// Starts from the current position, so a second click during a slide turns the knob round without
// a jump: caught at 0.4 on its way to on, it runs from 0.4 back to 0.
void SwitchToggle::animateTo(bool isOn)
{
    dispatch::assertOnMainQueue();
    knobAnimation_->stop();
    knobAnimation_->setStartValue(knobPosition_);
    knobAnimation_->setEndValue(isOn ? 1.0 : 0.0);
    knobAnimation_->start();
}

bool SwitchToggle::hitButton(const QPoint& position) const
{
    dispatch::assertOnMainQueue();
    return rect().contains(position);
}

void SwitchToggle::focusInEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void SwitchToggle::focusOutEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ = false;
    QAbstractButton::focusOutEvent(event);
}

void SwitchToggle::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so that track and knob fade together.
    if (!isEnabled()) {
        painter.setOpacity(0.45);
    }
    const QRectF track(kMargin + 0.5, (height() - trackHeight) / 2.0 + 0.5, trackWidth - 1,
                       trackHeight - 1);
    const double radius = track.height() / 2.0;

    // The ring's line is 3 thick and centred 1 outside the track, so it reaches 2.5 beyond it. The
    // track starts at 2.5, which means the ring just fits; a thicker one needs a larger kMargin.
    if (showsFocusRing_ && hasFocus()) {
        painter.setPen(QPen(colors.focusRing, 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }

    // Border and fill shift towards the accent colours in step with the knob.
    painter.setPen(QPen(blend(colors.controlBorder, colors.accentPressed, knobPosition_), 0.8));
    painter.setBrush(blend(colors.controlFill, colors.accent, knobPosition_));
    painter.drawRoundedRect(track, radius, radius);

    // Leaves a gap of 1.5 around the knob at both ends. A track of 35 by 21, for example, gives a
    // knob of 18 and a travel of 14: the knob starts at 1.5 when off and at 15.5 when on, where it
    // ends at 33.5.
    const double knobDiameter = track.height() - 3.0;
    const double travel = track.width() - knobDiameter - 3.0;
    const QRectF knob(track.left() + 1.5 + travel * knobPosition_, track.top() + 1.5, knobDiameter,
                      knobDiameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.shadow);
    painter.drawEllipse(knob.translated(0, 0.7).adjusted(-0.4, -0.4, 0.4, 0.4));
    painter.setBrush(isDown() ? colors.knob.darker(105) : colors.knob);
    painter.drawEllipse(knob);
}

} // namespace orvello
