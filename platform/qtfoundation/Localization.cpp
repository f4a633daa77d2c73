/*
 * Translates English literals through Qt and fills their placeholders. Formats are translated
 * first and filled afterwards, so the lookup key is the unfilled literal.
 */
#include "qtfoundation/Localization.h"

#include "foundation/Bundle.h"

#include <QCoreApplication>
#include <QTranslator>

namespace orvello {

namespace {

// Every text lives in one translation context.
constexpr const char* kContext = "Orvello";

} // namespace

QString localized(const char* englishLiteral)
{
    return QCoreApplication::translate(kContext, englishLiteral);
}

// Scans once from left to right and never rescans inserted text, so an argument that itself
// contains "%@" appears unchanged. "%@ of %@" with the single argument "3" gives "3 of "; surplus
// arguments are ignored.
QString formatPlaceholders(const QString& format, std::initializer_list<QString> arguments)
{
    const QLatin1StringView placeholder("%@");
    QString result;
    result.reserve(format.size());
    auto argument = arguments.begin();
    qsizetype position = 0;
    for (;;) {
        const qsizetype found = format.indexOf(placeholder, position);
        if (found < 0) {
            result += QStringView(format).mid(position);
            return result;
        }
        result += QStringView(format).mid(position, found - position);
        if (argument != arguments.end()) {
            result += *argument++;
        }
        position = found + placeholder.size();
    }
}

QString localizedFormat(const char* englishFormat, std::initializer_list<QString> arguments)
{
    return formatPlaceholders(localized(englishFormat), arguments);
}

bool installTranslations(const QLocale& locale)
{
    static QTranslator* installed = nullptr;
    auto* application = QCoreApplication::instance();
    if (!application) {
        return false;
    }
    // The old translator goes before the new one loads, so a failed load leaves the English
    // literals showing, not the previous language.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    const auto directory = Bundle::main().resourcesDirectory() / "translations";
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(locale, QStringLiteral("orvello"), QStringLiteral("_"),
                          QString::fromStdString(directory.string()))) {
        return false;
    }
    // Qt does not take ownership of an installed translator; the static pointer keeps it alive
    // until the next call replaces it.
    installed = translator.release();
    return QCoreApplication::installTranslator(installed);
}

} // namespace orvello
