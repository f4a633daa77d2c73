/*
 * Lets the user pick one of a fixed list of titles by mouse or keyboard. Both kinds of input end
 * in choose(), which stores the index, repaints and emits activated() if the index changed, while
 * setCurrentIndex() bypasses it and stays silent. segmentRect() is the shared geometry: hit
 * testing and painting both use it, so a click lands on the segment that is drawn there. An index
 * of -1 means no segment, for the selection as well as for the press.
 */
#include "ui/controls/SegmentedControl.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Theme.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace orvello {

namespace {

constexpr int kHeight = 24;
constexpr int kMargin = 2;        // room for the focus ring
constexpr int kTitlePadding = 14; // either side of the widest title
constexpr double kRadius = 6.0;

} // namespace

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent)
    : QWidget(parent), titles_(titles)
{
    dispatch::assertOnMainQueue();
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(Theme::font(TextStyle::body));
    setAttribute(Qt::WA_Hover);
}

void SegmentedControl::setCurrentIndex(int index)
{
    dispatch::assertOnMainQueue();
    // -1 is accepted and clears the selection; other values out of range are ignored.
    if (index < -1 || index >= count() || index == currentIndex_) {
        return;
    }
    currentIndex_ = index;
    update();
}

int SegmentedControl::segmentWidth() const
{
    dispatch::assertOnMainQueue();
    int widest = 0;
    for (const QString& title : titles_) {
        widest = qMax(widest, fontMetrics().horizontalAdvance(title));
    }
    return widest + 2 * kTitlePadding;
}

QSize SegmentedControl::sizeHint() const
{
    dispatch::assertOnMainQueue();
    // An empty control still takes the room of one segment, and qMax in segmentRect() likewise
    // avoids a division by zero.
    return {segmentWidth() * qMax(1, count()) + 2 * kMargin, kHeight + 2 * kMargin};
}

QSize SegmentedControl::minimumSizeHint() const
{
    dispatch::assertOnMainQueue();
    return sizeHint();
}

QRect SegmentedControl::segmentRect(int index) const
{
    dispatch::assertOnMainQueue();
    // Whole-point division can leave a remainder at the right: a width of 206 with three segments
    // gives 67 each and one point over. At the hinted width it divides evenly.
    const int width = (this->width() - 2 * kMargin) / qMax(1, count());
    return {kMargin + index * width, (height() - kHeight) / 2, width, kHeight};
}

int SegmentedControl::segmentAt(const QPoint& position) const
{
    dispatch::assertOnMainQueue();
    for (int index = 0; index < count(); ++index) {
        if (segmentRect(index).contains(position)) {
            return index;
        }
    }
    // The margins and any leftover strip belong to no segment.
    return -1;
}

void SegmentedControl::choose(int index)
{
    dispatch::assertOnMainQueue();
    if (index < 0 || index >= count()) {
        return;
    }
    const bool changed = index != currentIndex_;
    currentIndex_ = index;
    update();
    if (changed) {
        // Emitted last, so a slot that reads currentIndex() gets the new choice.
        Q_EMIT activated(index);
    }
}

void SegmentedControl::mousePressEvent(QMouseEvent* event)
{
    dispatch::assertOnMainQueue();
    if (event->button() != Qt::LeftButton) {
        // Other buttons are passed on to the parent widget.
        event->ignore();
        return;
    }
    pressedIndex_ = segmentAt(event->position().toPoint());
    update();
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event)
{
    dispatch::assertOnMainQueue();
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const int released = segmentAt(event->position().toPoint());
    // Cleared before choose() runs, so the pressed look is gone whatever the outcome and slots
    // don't meet a stale press.
    const int pressed = std::exchange(pressedIndex_, -1);
    update();
    // A choice needs press and release on the same segment; sliding from 1 to 2 cancels it. The
    // first test rules out two misses, which are equal at -1.
    if (released >= 0 && released == pressed) {
        choose(released);
    }
}

void SegmentedControl::keyPressEvent(QKeyEvent* event)
{
    dispatch::assertOnMainQueue();
    switch (event->key()) {
    case Qt::Key_Left:
        // The arrows stop at the ends instead of wrapping, and choosing the end again emits
        // nothing. With no selection, both arrows pick segment 0. In an empty control, choose()
        // rejects the index.
        choose(qMax(0, currentIndex_ - 1));
        return;
    case Qt::Key_Right:
        choose(qMin(count() - 1, currentIndex_ + 1));
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void SegmentedControl::focusInEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void SegmentedControl::focusOutEvent(QFocusEvent* event)
{
    dispatch::assertOnMainQueue();
    showsFocusRing_ = false;
    update();
    QWidget::focusOutEvent(event);
}

void SegmentedControl::changeEvent(QEvent* event)
{
    dispatch::assertOnMainQueue();
    if (event->type() == QEvent::FontChange) {
        // Segment widths are measured in the current font, so the layout must ask for the size
        // again.
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        // Applies to everything drawn after it, titles included.
        painter.setOpacity(0.45);
    }
    const QRectF well = QRectF(kMargin, (height() - kHeight) / 2.0, width() - 2 * kMargin, kHeight)
                            .adjusted(0.5, 0.5, -0.5, -0.5);
    if (showsFocusRing_ && hasFocus()) {
        painter.setPen(QPen(colors.focusRing, 3));
        painter.setBrush(Qt::NoBrush);
        // At the hinted height the well's edge lies at 2.5 and this line at 1.5; its 3-point pen
        // reaches exactly to 0, filling the margin without being cut off.
        painter.drawRoundedRect(well.adjusted(-1, -1, 1, 1), kRadius + 1, kRadius + 1);
    }
    painter.setPen(QPen(colors.controlBorder, 0.8));
    painter.setBrush(colors.controlFill);
    painter.drawRoundedRect(well, kRadius, kRadius);

    // Hairlines between two segments that are both unselected.
    painter.setPen(QPen(colors.separator, 1));
    for (int index = 1; index < count(); ++index) {
        // Skips both edges of the selected segment. With three segments and 0 selected, only the
        // line between 1 and 2 remains.
        if (index == currentIndex_ || index - 1 == currentIndex_) {
            continue;
        }
        const double x = segmentRect(index).left() + 0.5;
        painter.drawLine(QPointF(x, well.top() + 5), QPointF(x, well.bottom() - 5));
    }

    for (int index = 0; index < count(); ++index) {
        const QRectF segment = QRectF(segmentRect(index)).adjusted(0.5, 0.5, -0.5, -0.5);
        if (index == currentIndex_) {
            const QRectF raised = segment.adjusted(1.5, 1.5, -1.5, -1.5);
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors.shadow);
            painter.drawRoundedRect(raised.translated(0, 0.6), kRadius - 1.5, kRadius - 1.5);
            painter.setBrush(colors.selectedSegment);
            painter.drawRoundedRect(raised, kRadius - 1.5, kRadius - 1.5);
        } else if (index == pressedIndex_) {
            // Reached only for an unselected segment; pressing the selected one changes nothing
            // visible.
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors.controlFill);
            painter.drawRoundedRect(segment.adjusted(1.5, 1.5, -1.5, -1.5), kRadius - 1.5,
                                    kRadius - 1.5);
        }
        // Set again for each title, since the branches above leave the painter without a pen.
        painter.setPen(colors.primaryText);
        painter.drawText(segment, Qt::AlignCenter, titles_[index]);
    }
}

} // namespace orvello
