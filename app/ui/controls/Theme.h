#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>

namespace orvello {

enum class ColorScheme { light, dark };

// The platform text styles the settings window uses, scaled from the
// application font (body is the application font itself).
enum class TextStyle { body, title3, title, subheadline, caption };

// The named colours of one colour scheme. Translucent colours are drawn over
// whatever lies below them, like the platform's label and fill colours.
struct ThemeColors {
    QColor windowBackground;  // the detail column
    QColor controlBackground; // cards, preview picture
    QColor sidebarBackground;
    QColor primaryText;
    QColor secondaryText;
    QColor separator;
    QColor accent;
    QColor accentPressed;
    QColor destructive;
    QColor controlFill;   // switch track when off, slider track, segment well
    QColor controlBorder; // bezel outlines
    QColor bezel;         // push button and pop-up face
    QColor bezelPressed;
    QColor selectedSegment;
    QColor knob;
    QColor shadow;
    QColor focusRing;
};

// The look of the user interface: the Fusion style with our own painting of
// sliders and scroll bars, and one palette per colour scheme. Widgets that
// paint themselves read colors() at paint time; switching the scheme sets
// the application palette, which repaints every widget.
//
// Thread-bound to the main thread.
class Theme final : public QObject {
    Q_OBJECT
public:
    static Theme& shared();

    // Sets the style and the palette of the running QApplication.
    void install(ColorScheme scheme);
    void setScheme(ColorScheme scheme);

    ColorScheme scheme() const { return scheme_; }
    const ThemeColors& colors() const { return colors_; }

    static ThemeColors colorsFor(ColorScheme scheme);
    static QPalette paletteFor(ColorScheme scheme);

    // A font of the text style, in the given weight.
    static QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);

    // The page tints of the sidebar and the page header.
    static const QColor& trackingTint();
    static const QColor& effectsTint();

Q_SIGNALS:
    void schemeChanged(orvello::ColorScheme scheme);

private:
    Theme() = default;

    ColorScheme scheme_ = ColorScheme::light;
    ThemeColors colors_ = colorsFor(ColorScheme::light);
};

} // namespace orvello
