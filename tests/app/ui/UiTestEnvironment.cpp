/*
 * Gives the UI tests one QApplication per process with a fixed font and theme, and helpers that
 * run pending events and switch the language for a scope. ensureApplication() has to come before
 * the first widget.
 */
#include "UiTestEnvironment.h"

#include "qtfoundation/Localization.h"
#include "qtfoundation/QtPlatform.h"
#include "ui/controls/Theme.h"

#include <QApplication>
#include <QFont>

namespace orvello::test {

void ensureApplication()
{
    if (QApplication::instance()) {
        return;
    }
    // Must happen before the constructor, which picks the platform. A value already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // QApplication holds on to argc and argv for its whole life, so they are static.
    static int argc = 1;
    static char name[] = "orvello_ui_tests";
    static char* argv[] = {name, nullptr};
    auto* application = new QApplication(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("io.orvello.tests"));
    QApplication::setApplicationName(QStringLiteral("orvello_ui_tests"));
    QApplication::setQuitOnLastWindowClosed(false);
    // A desktop's usual body text, so the layout is the one users see.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    installQtPlatform();
    Theme::shared().install(ColorScheme::light);
    (void)application;
}

void pumpEvents()
{
    // Handling an event can post another, hence several rounds. The fixed number keeps events that
    // repost themselves from hanging a test.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Saves the default before the body replaces it, so nested scopes unwind in order.
ScopedLocale::ScopedLocale(const QLocale& locale) : previous_(QLocale())
{
    QLocale::setDefault(locale);
    installTranslations(locale);
}

ScopedLocale::~ScopedLocale()
{
    QLocale::setDefault(previous_);
    installTranslations(previous_);
}

} // namespace orvello::test
