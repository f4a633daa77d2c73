/*
 * Holds the current colour scheme and derives the application's look from it. colorsFor is the
 * source of the named colours; paletteFor maps them to palette roles for standard widgets, while
 * colors() serves widgets that paint themselves. install sets the style and the first scheme, and
 * setScheme later switches between schemes and announces it. Fonts are scaled from the application
 * font, so these calls need a running QApplication.
 */
#include "ui/controls/Theme.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/SettingsStyle.h"

#include <QApplication>
#include <QFontInfo>
#include <QStyleFactory>

namespace orvello {

namespace {

QColor rgba(int red, int green, int blue, double alpha = 1.0)
{
    // Channels run from 0 to 255 but alpha from 0 to 1, so 0.55 is about 140 of 255.
    QColor color(red, green, blue);
    color.setAlphaF(float(alpha));
    return color;
}

// Pixel sizes of the text styles for a 13 pixel body font.
double relativeSize(TextStyle style)
{
    // There is no default case, so a compiler can warn when a new style is not handled; the return
    // after the switch covers values outside the enum.
    switch (style) {
    case TextStyle::body:
        return 1.0;
    case TextStyle::title3:
        return 15.0 / 13.0;
    case TextStyle::title:
        return 22.0 / 13.0;
    case TextStyle::subheadline:
        return 11.5 / 13.0;
    case TextStyle::caption:
        return 11.0 / 13.0;
    }
    return 1.0;
}

} // namespace

Theme& Theme::shared()
{
    dispatch::assertOnMainQueue();
    // Created on first use and never deleted, so no destructor runs during static teardown, when
    // QApplication may already be gone.
    static Theme* theme = new Theme();
    return *theme;
}

// Unlike setScheme, this applies the palette even if the scheme is the current one, and it does
// not emit schemeChanged.
void Theme::install(ColorScheme scheme)
{
    dispatch::assertOnMainQueue();
    // If Fusion cannot be created, the present style stays and only the palette changes.
    // QApplication takes ownership of the style it is given.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(new SettingsStyle(fusion));
    }
    scheme_ = scheme;
    colors_ = colorsFor(scheme);
    QApplication::setPalette(paletteFor(scheme));
}

void Theme::setScheme(ColorScheme scheme)
{
    dispatch::assertOnMainQueue();
    // scheme_ starts as light, so setScheme(light) before install would return here without
    // setting a palette. Call install first.
    if (scheme == scheme_) {
        return;
    }
    scheme_ = scheme;
    // Stored before setPalette, because the palette change makes widgets repaint and they read
    // colors() then.
    colors_ = colorsFor(scheme);
    QApplication::setPalette(paletteFor(scheme));
    // Emitted last, so slots see the new scheme, colours and application palette together.
    Q_EMIT schemeChanged(scheme);
}

ThemeColors Theme::colorsFor(ColorScheme scheme)
{
    dispatch::assertOnMainQueue();
    if (scheme == ColorScheme::dark) {
        // Designated initialisers must keep the order in which ThemeColors declares its fields. A
        // field left out becomes an invalid QColor, so add new ones to both schemes.
        return ThemeColors{
            .windowBackground = rgba(0x2b, 0x2b, 0x2d),
            .controlBackground = rgba(0x1e, 0x1e, 0x20),
            .sidebarBackground = rgba(0x24, 0x24, 0x27),
            .primaryText = rgba(0xe8, 0xe8, 0xea),
            .secondaryText = rgba(255, 255, 255, 0.55),
            .separator = rgba(255, 255, 255, 0.11),
            .accent = rgba(0x0a, 0x84, 0xff),
            .accentPressed = rgba(0x09, 0x6b, 0xd1),
            .destructive = rgba(0xff, 0x45, 0x3a),
            .controlFill = rgba(255, 255, 255, 0.16),
            .controlBorder = rgba(255, 255, 255, 0.10),
            .bezel = rgba(0x3d, 0x3d, 0x40),
            .bezelPressed = rgba(0x4c, 0x4c, 0x50),
            .selectedSegment = rgba(0x63, 0x63, 0x67),
            .knob = rgba(0xe6, 0xe6, 0xe8),
            .shadow = rgba(0, 0, 0, 0.45),
            .focusRing = rgba(0x0a, 0x84, 0xff, 0.55),
        };
    }
    return ThemeColors{
        .windowBackground = rgba(0xf0, 0xf0, 0xf2),
        .controlBackground = rgba(0xff, 0xff, 0xff),
        .sidebarBackground = rgba(0xe4, 0xe4, 0xe8),
        .primaryText = rgba(0x1d, 0x1d, 0x1f),
        .secondaryText = rgba(0, 0, 0, 0.52),
        .separator = rgba(0, 0, 0, 0.10),
        .accent = rgba(0x00, 0x7a, 0xff),
        .accentPressed = rgba(0x00, 0x62, 0xcc),
        .destructive = rgba(0xe0, 0x2f, 0x26),
        .controlFill = rgba(0, 0, 0, 0.09),
        .controlBorder = rgba(0, 0, 0, 0.14),
        .bezel = rgba(0xff, 0xff, 0xff),
        .bezelPressed = rgba(0xe6, 0xe6, 0xe8),
        .selectedSegment = rgba(0xff, 0xff, 0xff),
        .knob = rgba(0xff, 0xff, 0xff),
        .shadow = rgba(0, 0, 0, 0.22),
        .focusRing = rgba(0x00, 0x7a, 0xff, 0.45),
    };
}

// Builds the palette in three steps whose order matters: the Active and Inactive colours, a copy
// of Active into Disabled, then the few roles that look different when disabled.
QPalette Theme::paletteFor(ColorScheme scheme)
{
    dispatch::assertOnMainQueue();
    const ThemeColors colors = colorsFor(scheme);
    const bool dark = scheme == ColorScheme::dark;
    QPalette palette;
    // Both groups get the same colour, so a window keeps its look when it loses focus.
    const auto setBoth = [&palette](QPalette::ColorRole role, const QColor& color) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
    };
    setBoth(QPalette::Window, colors.windowBackground);
    setBoth(QPalette::WindowText, colors.primaryText);
    setBoth(QPalette::Base, colors.controlBackground);
    setBoth(QPalette::AlternateBase, colors.sidebarBackground);
    setBoth(QPalette::Text, colors.primaryText);
    setBoth(QPalette::Button, dark ? QColor(0x48, 0x48, 0x4b) : QColor(0xfa, 0xfa, 0xfb));
    setBoth(QPalette::ButtonText, colors.primaryText);
    setBoth(QPalette::BrightText, Qt::white);
    setBoth(QPalette::Highlight, colors.accent);
    setBoth(QPalette::HighlightedText, Qt::white);
    setBoth(QPalette::Link, colors.accent);
    setBoth(QPalette::LinkVisited, colors.accent);
    setBoth(QPalette::ToolTipBase, dark ? QColor(0x3a, 0x3a, 0x3d) : QColor(0xfd, 0xfd, 0xfd));
    setBoth(QPalette::ToolTipText, colors.primaryText);
    // Secondary labels use the placeholder role, so they follow the scheme
    // like every other text.
    setBoth(QPalette::PlaceholderText, colors.secondaryText);
    setBoth(QPalette::Light, dark ? QColor(0x5a, 0x5a, 0x5e) : QColor(0xff, 0xff, 0xff));
    setBoth(QPalette::Midlight, dark ? QColor(0x46, 0x46, 0x49) : QColor(0xe8, 0xe8, 0xea));
    setBoth(QPalette::Mid, dark ? QColor(0x3a, 0x3a, 0x3d) : QColor(0xc8, 0xc8, 0xcc));
    setBoth(QPalette::Dark, dark ? QColor(0x18, 0x18, 0x1a) : QColor(0xa0, 0xa0, 0xa4));
    setBoth(QPalette::Shadow, QColor(0, 0, 0));

    // The primary text colour made mostly transparent, so it blends with whatever background it is
    // drawn on.
    QColor disabledText = colors.primaryText;
    disabledText.setAlphaF(dark ? 0.35f : 0.3f);
    // Must run after the last setBoth, or it would copy colours not yet set, and before the
    // Disabled overrides below, which it would overwrite.
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        palette.setColor(QPalette::Disabled, QPalette::ColorRole(role),
                         palette.color(QPalette::Active, QPalette::ColorRole(role)));
    }
    // Labels keep their colour when disabled: a disabled settings row fades
    // as a whole instead (see SettingsSliderRow).
    palette.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    // Grey instead of the accent, so a selection in a disabled control does not look active.
    palette.setColor(QPalette::Disabled, QPalette::Highlight,
                     dark ? QColor(0x55, 0x55, 0x58) : QColor(0xb4, 0xb4, 0xb8));
    return palette;
}

QFont Theme::font(TextStyle style, QFont::Weight weight)
{
    dispatch::assertOnMainQueue();
    QFont font = QApplication::font();
    // QFontInfo gives the size in pixels even for a font set in points, where QFont::pixelSize()
    // returns -1.
    const int bodyPixels = QFontInfo(font).pixelSize();
    // With a 16 pixel body font, title is 27 (27.08 rounded) and caption 14 (13.54). Results below
    // 8 are raised: an 8 pixel body would give a caption of 7, which becomes 8.
    font.setPixelSize(qMax(8, qRound(bodyPixels * relativeSize(style))));
    font.setWeight(weight);
    return font;
}

const QColor& Theme::trackingTint()
{
    dispatch::assertOnMainQueue();
    // Independent of the scheme. The static lives until the program ends, so callers may keep the
    // reference.
    static const QColor tint = QColor::fromRgbF(1.0f, 92.0f / 255.0f, 108.0f / 255.0f);
    return tint;
}

const QColor& Theme::effectsTint()
{
    dispatch::assertOnMainQueue();
    static const QColor tint = QColor::fromRgbF(56.0f / 255.0f, 198.0f / 255.0f, 181.0f / 255.0f);
    return tint;
}

} // namespace orvello
