#pragma once

#include "ui/controls/Theme.h"

#include <QObject>

class QDBusVariant;

namespace orvello {

// Follows the desktop's light or dark preference and hands it to Theme:
// the XDG desktop portal's "org.freedesktop.appearance" "color-scheme"
// setting (read at start and watched for changes); without a portal answer,
// the platform palette the application started with decides.
//
// Thread-bound to the main thread.
class ColorSchemeObserver final : public QObject {
    Q_OBJECT
public:
    explicit ColorSchemeObserver(QObject* parent = nullptr);

    // The scheme the platform palette suggests (dark when its window colour
    // is dark). Read it before Theme replaces the application palette.
    static ColorScheme platformPaletteScheme();

    // Reads the portal setting and starts watching it.
    void start(ColorScheme fallback);

    // The portal's value: 1 prefers dark, 2 prefers light, 0 has no
    // preference (the fallback applies).
    static ColorScheme schemeForPortalValue(uint value, ColorScheme fallback);

private Q_SLOTS:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    ColorScheme fallback_ = ColorScheme::light;
};

} // namespace orvello
