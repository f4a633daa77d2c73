#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <initializer_list>

namespace orvello {

// User-visible texts are looked up with their English literal as the key, in
// the translations of the current locale (German ships). A text without a
// translation is shown as is.
//
// Thread-safe once translations are installed (at start-up).

// The translation of the English literal.
QString localized(const char* englishLiteral);

// Looks the format up first, then replaces each "%@" in order with the next
// argument; missing arguments leave the placeholder empty.
QString localizedFormat(const char* englishFormat, std::initializer_list<QString> arguments);

// Replaces "%@" placeholders in an already localised text.
QString formatPlaceholders(const QString& format, std::initializer_list<QString> arguments);

// Loads the translation for the locale from the bundle's translations
// (share/orvello/translations/orvello_<lang>.qm) into the running
// QCoreApplication; returns whether one was found. English needs none.
bool installTranslations(const QLocale& locale);

} // namespace orvello
