/*
 * Paints and measures horizontal sliders and scroll bars, and leaves the painting of other
 * controls, vertical sliders included, to the base style. subControlRect() is the shared source of
 * geometry: drawComplexControl() paints into its rectangles and hitTestComplexControl() tests the
 * pointer against them, so a change there moves the picture and the click area together.
 * pixelMetric() reports matching sizes, and styleHint() decides what a click on a groove does.
 * Colours are read from Theme at each paint.
 */
#include "ui/controls/SettingsStyle.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionSlider>

namespace orvello {

namespace {

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

// The thumb of a scroll bar in the groove, or an empty rectangle when there
// is nothing to scroll.
QRect scrollBarThumb(const QStyleOptionSlider& bar)
{
    const bool horizontal = bar.orientation == Qt::Horizontal;
    const QRect groove = bar.rect;
    const int length = horizontal ? groove.width() : groove.height();
    const int range = bar.maximum - bar.minimum;
    // The empty result makes the painting skip the thumb and leaves the page areas empty too.
    if (range <= 0 || length <= 0) {
        return {};
    }
    // The thumb takes the share of the groove that one page takes of the whole content, but at
    // least 24. With a groove of 200, a range of 300 and a page step of 100 it is 200 * 100 / 400
    // = 50. The product is formed in 64 bits so that long documents don't overflow it.
    const int thumbLength =
        qBound(24, int(qint64(length) * bar.pageStep / qMax(1, range + bar.pageStep)), length);
    // The thumb can travel only the groove minus its own length. In the example above that is 150,
    // so slider position 150 of 300 puts the thumb at 75.
    const int position = QStyle::sliderPositionFromValue(
        bar.minimum, bar.maximum, bar.sliderPosition, length - thumbLength, bar.upsideDown);
    return horizontal ? QRect(groove.x() + position, groove.y(), thumbLength, groove.height())
                      : QRect(groove.x(), groove.y() + position, groove.width(), thumbLength);
}

} // namespace

SettingsStyle::SettingsStyle(QStyle* base) : QProxyStyle(base)
{
    dispatch::assertOnMainQueue();
}

void SettingsStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                       QPainter* painter, const QWidget* widget) const
{
    dispatch::assertOnMainQueue();
    // The cast gives null for options of other control types, which go to the base style
    // untouched.
    const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (!slider) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const ThemeColors& colors = Theme::shared().colors();
    const bool enabled = option->state & State_Enabled;
    // Each path below restores the painter before it returns; a new branch must do the same.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (control == CC_Slider && slider->orientation == Qt::Horizontal) {
        const QRect handle = subControlRect(CC_Slider, option, SC_SliderHandle, widget);
        const QRect groove = subControlRect(CC_Slider, option, SC_SliderGroove, widget);
        // The groove rectangle is as tall as the knob, so the thin track is centred inside it
        // here.
        const QRectF track(groove.left() + 1, groove.center().y() - trackThickness / 2.0 + 0.5,
                           groove.width() - 2, trackThickness);
        painter->setPen(Qt::NoPen);
        painter->setBrush(colors.controlFill);
        painter->drawRoundedRect(track, trackThickness / 2.0, trackThickness / 2.0);
        QRectF filled = track;
        // Only the right edge moves, so the filled part runs from the start of the track to the
        // knob's centre, where the knob hides its end.
        filled.setRight(handle.center().x() + 0.5);
        painter->setBrush(enabled ? colors.accent : withAlpha(colors.secondaryText, 0.8));
        painter->drawRoundedRect(filled, trackThickness / 2.0, trackThickness / 2.0);

        const QRectF knob = QRectF(handle).adjusted(0.5, 0.5, -0.5, -0.5);
        // The shadow is painted first, slightly larger and 0.8 lower, so that only a soft rim
        // shows around the knob.
        painter->setBrush(colors.shadow);
        painter->drawEllipse(knob.translated(0, 0.8).adjusted(-0.3, -0.3, 0.3, 0.3));
        painter->setBrush(colors.knob);
        painter->setPen(QPen(colors.controlBorder, 0.8));
        if (slider->state & State_Sunken) {
            painter->setBrush(colors.knob.darker(106));
        }
        painter->drawEllipse(knob);
        // The ring needs both states, so a slider that got its focus from a mouse click shows
        // none.
        if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) {
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(colors.focusRing, 3));
            painter->drawEllipse(knob.adjusted(-1, -1, 1, 1));
        }
        painter->restore();
        return;
    }
    if (control == CC_ScrollBar) {
        const QRect thumb = subControlRect(CC_ScrollBar, option, SC_ScrollBarSlider, widget);
        if (!thumb.isEmpty()) {
            const bool active = option->state & (State_MouseOver | State_Sunken);
            // The uneven insets slim the thumb across the bar: a thickness of 10 loses 2.5 and 1.5
            // and leaves 6, which gives a radius of 3. No groove is painted behind it.
            const QRectF shape = slider->orientation == Qt::Horizontal
                                     ? QRectF(thumb).adjusted(1, 2.5, -1, -1.5)
                                     : QRectF(thumb).adjusted(2.5, 1, -1.5, -1);
            const double radius = qMin(shape.width(), shape.height()) / 2.0;
            painter->setPen(Qt::NoPen);
            painter->setBrush(withAlpha(colors.primaryText, active ? 0.45 : 0.28));
            painter->drawRoundedRect(shape, radius, radius);
        }
        painter->restore();
        return;
    }
    // Restored before the base style paints, so that antialiasing doesn't carry over into its
    // drawing.
    painter->restore();
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QRect SettingsStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                    SubControl subControl, const QWidget* widget) const
{
    dispatch::assertOnMainQueue();
    const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control == CC_Slider && slider && slider->orientation == Qt::Horizontal) {
        const QRect rect = option->rect;
        // The knob's left edge travels the width minus the knob. A slider 180 wide has 162 of
        // travel, so the middle value puts the knob at 81.
        const int available = rect.width() - knobDiameter;
        const int position =
            sliderPositionFromValue(slider->minimum, slider->maximum, slider->sliderPosition,
                                    available, slider->upsideDown);
        // QRect::center() rounds down for even heights, which the added 1 makes up for. In a
        // rectangle 22 high starting at 0 the centre is 10, so top is 10 - 9 + 1 = 2, with 2
        // pixels left above and below the knob.
        const int top = rect.center().y() - knobDiameter / 2 + 1;
        switch (subControl) {
        case SC_SliderHandle:
            return QRect(rect.x() + position, top, knobDiameter, knobDiameter);
        // As tall as the knob, so a click just beside the thin track still counts as a hit on the
        // groove.
        case SC_SliderGroove:
            return QRect(rect.x(), top, rect.width(), knobDiameter);
        default:
            return {};
        }
    }
    if (control == CC_ScrollBar && slider) {
        const QRect thumb = scrollBarThumb(*slider);
        const bool horizontal = slider->orientation == Qt::Horizontal;
        switch (subControl) {
        case SC_ScrollBarSlider:
            return thumb;
        case SC_ScrollBarGroove:
            return option->rect;
        // The page areas end one pixel before the thumb and start one pixel after it. In a
        // horizontal bar starting at 0, a thumb covering 75 to 124 leaves 0 to 74 here and 125
        // onwards for the other side.
        case SC_ScrollBarSubPage:
            if (thumb.isEmpty()) {
                return {};
            }
            return horizontal ? QRect(option->rect.topLeft(),
                                      QPoint(thumb.left() - 1, option->rect.bottom()))
                              : QRect(option->rect.topLeft(),
                                      QPoint(option->rect.right(), thumb.top() - 1));
        case SC_ScrollBarAddPage:
            if (thumb.isEmpty()) {
                return {};
            }
            return horizontal ? QRect(QPoint(thumb.right() + 1, option->rect.top()),
                                      option->rect.bottomRight())
                              : QRect(QPoint(option->rect.left(), thumb.bottom() + 1),
                                      option->rect.bottomRight());
        // The arrow buttons get empty rectangles, so they take up no room.
        default:
            return {};
        }
    }
    return QProxyStyle::subControlRect(control, option, subControl, widget);
}

QStyle::SubControl SettingsStyle::hitTestComplexControl(ComplexControl control,
                                                        const QStyleOptionComplex* option,
                                                        const QPoint& position,
                                                        const QWidget* widget) const
{
    dispatch::assertOnMainQueue();
    if (control == CC_ScrollBar || control == CC_Slider) {
        const SubControl order[] = {SC_ScrollBarSlider, SC_ScrollBarSubPage, SC_ScrollBarAddPage};
        if (control == CC_ScrollBar) {
            for (SubControl part : order) {
                if (subControlRect(control, option, part, widget).contains(position)) {
                    return part;
                }
            }
            return SC_None;
        }
        // The handle is tested before the groove because the groove's rectangle contains it; in
        // the other order a press on the knob would be reported as the groove and could not start
        // a drag.
        if (subControlRect(control, option, SC_SliderHandle, widget).contains(position)) {
            return SC_SliderHandle;
        }
        if (subControlRect(control, option, SC_SliderGroove, widget).contains(position)) {
            return SC_SliderGroove;
        }
        return SC_None;
    }
    return QProxyStyle::hitTestComplexControl(control, option, position, widget);
}

int SettingsStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                               const QWidget* widget) const
{
    dispatch::assertOnMainQueue();
    switch (metric) {
    case PM_SliderLength:
    case PM_SliderControlThickness:
        return knobDiameter;
    // The extra 4 gives the 2 pixels of room above and below the knob.
    case PM_SliderThickness:
        return knobDiameter + 4;
    case PM_ScrollBarExtent:
        return scrollBarExtent;
    // Equals the lower bound in scrollBarThumb(); change both together.
    case PM_ScrollBarSliderMin:
        return 24;
    case PM_ScrollView_ScrollBarSpacing:
        return 0;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int SettingsStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                             QStyleHintReturn* returnData) const
{
    dispatch::assertOnMainQueue();
    switch (hint) {
    // A left click moves the knob straight to the pointer, and with no page buttons set below, no
    // click moves it by a page step.
    case SH_Slider_AbsoluteSetButtons:
        return Qt::LeftButton;
    case SH_Slider_PageSetButtons:
        return Qt::NoButton;
    // Non-transient scroll bars stay visible instead of fading out after scrolling.
    case SH_ScrollBar_Transient:
        return 0;
    case SH_ScrollBar_ContextMenu:
        return 0;
    // A left click in the groove jumps to that position instead of scrolling by one page.
    case SH_ScrollBar_LeftClickAbsolutePosition:
        return 1;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

} // namespace orvello
