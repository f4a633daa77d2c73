/*
 * Turns the desktop's colour preference into a scheme for Theme along two routes: one asynchronous
 * read made by start(), and the change signal after that. Both unwrap the value with
 * portalValue(), map it with schemeForPortalValue() and the fallback that start() stored, and set
 * the result. Without a bus connection, or with an error reply or a value that isn't a number,
 * Theme keeps the scheme it has.
 */
#include "ui/controls/ColorSchemeObserver.h"

#include "dispatch/QueueChecks.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <optional>

namespace orvello {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants.
std::optional<uint> portalValue(QVariant value)
{
    // At most three wrappers come off. The number 1 inside two variants takes two passes; anything
    // wrapped deeper fails toUInt() below and gives nullopt.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint number = value.toUInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return number;
}

} // namespace

ColorSchemeObserver::ColorSchemeObserver(QObject* parent) : QObject(parent)
{
    dispatch::assertOnMainQueue();
}

ColorScheme ColorSchemeObserver::platformPaletteScheme()
{
    dispatch::assertOnMainQueue();
    const QPalette palette = QGuiApplication::palette();
    // Lightness runs from 0 to 255, so 127 still counts as dark and 128 as light.
    return palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::dark
                                                             : ColorScheme::light;
}

ColorScheme ColorSchemeObserver::schemeForPortalValue(uint value, ColorScheme fallback)
{
    dispatch::assertOnMainQueue();
    switch (value) {
    case 1:
        return ColorScheme::dark;
    case 2:
        return ColorScheme::light;
    // Besides 0, a value outside the known ones, such as 3, also ends here.
    default:
        return fallback;
    }
}

void ColorSchemeObserver::start(ColorScheme fallback)
{
    dispatch::assertOnMainQueue();
    // Stored first, because the reply and later signals both need it after this call has returned.
    fallback_ = fallback;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Subscribing before the read means a change made in between still arrives. The slot is
    // matched by its text, so this signature must follow settingChanged().
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"),
                this, SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kSettingsInterface, QStringLiteral("Read"));
    read << kAppearance << kColorScheme;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<QVariant> reply = *call;
                if (reply.isError()) {
                    return;
                }
                if (const auto value = portalValue(reply.value())) {
                    Theme::shared().setScheme(schemeForPortalValue(*value, fallback_));
                }
            });
}

void ColorSchemeObserver::settingChanged(const QString& nameSpace, const QString& key,
                                         const QDBusVariant& value)
{
    dispatch::assertOnMainQueue();
    // The signal reports other settings too, so both names must match.
    if (nameSpace != kAppearance || key != kColorScheme) {
        return;
    }
    if (const auto number = portalValue(value.variant())) {
        Theme::shared().setScheme(schemeForPortalValue(*number, fallback_));
    }
}

} // namespace orvello
