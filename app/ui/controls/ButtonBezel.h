#pragma once

#include <QColor>
#include <QRectF>

class QFocusEvent;
class QPainter;
class QWidget;

namespace orvello {

// The rounded bezel that push buttons and pop-up buttons share: 24 points
// high, 2 points of margin, corner radius 6, and a focus ring that shows only
// when focus came from the keyboard.
namespace ButtonBezel {

inline constexpr int kHeight = 24;
inline constexpr int kMargin = 2;
inline constexpr double kRadius = 6.0;

// The bezel's rectangle in the widget, centred vertically, on half pixels so
// that a one-point outline is crisp.
QRectF rect(const QWidget& widget);

// Whether a focus change came from Tab or Shift+Tab.
bool isKeyboardFocus(const QFocusEvent& event);

// Starts painting a bezel: antialiasing, half opacity while disabled, and the
// focus ring around `bezel` when asked.
void beginPainting(QPainter& painter, const QWidget& widget, const QRectF& bezel,
                   bool showsFocusRing, const QColor& focusRing);

} // namespace ButtonBezel

} // namespace orvello
