#include "ui/shell/MiranoApp.h"

#include "model/AppViewModel.h"
#include "pipeline/FramePathThreads.h"
#include "qtfoundation/Localization.h"
#include "qtfoundation/QtPlatform.h"
#include "shared/CommonConfig.h"
#include "ui/controls/ColorSchemeObserver.h"
#include "ui/controls/Symbols.h"
#include "ui/controls/Theme.h"
#include "ui/shell/LoginItemControl.h"
#include "ui/shell/MenuBarController.h"
#include "ui/shell/SingleInstance.h"
#include "ui/shell/SystemCheckCommand.h"
#include "ui/shell/TerminationSignal.h"

#include <QApplication>
#include <QLocale>

namespace orvello {

int MiranoApp::main(int argc, char** argv)
{
    applyFramePathThreadPolicy();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("io.orvello"));
    QApplication::setApplicationName(QStringLiteral("MiranoApp"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvello"));
    const QString appId = QString::fromLatin1(CommonConfig::appBundleId.data(),
                                              qsizetype(CommonConfig::appBundleId.size()));
    QGuiApplication::setDesktopFileName(appId);
    installQtPlatform();
    installTranslations(QLocale::system());
    // Closing the settings window never ends the application.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance(appId);
    switch (instance.acquire()) {
    case SingleInstance::Role::secondary:
        return 0;
    case SingleInstance::Role::refused:
        return 1;
    case SingleInstance::Role::primary:
    case SingleInstance::Role::unavailable:
        break;
    }

    const ColorScheme platformScheme = ColorSchemeObserver::platformPaletteScheme();
    Theme::shared().install(platformScheme);
    ColorSchemeObserver colorScheme;
    colorScheme.start(platformScheme);
    QApplication::setWindowIcon(Symbols::applicationIcon());

    MenuBarController controller(AppViewModel::defaultEnvironment(), makeLoginItemControl());
    QObject::connect(&instance, &SingleInstance::reopenRequested, &controller,
                     [&controller] { controller.applicationShouldHandleReopen(); });
    instance.setCameraAnswer([&controller] { return cameraAnswer(controller.viewModel()); });
    // Ending the session quits like "Quit Orvello" does.
    TerminationSignal termination;
    QObject::connect(&termination, &TerminationSignal::received, &application,
                     &QCoreApplication::quit);
    controller.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    controller.applicationWillTerminate();
    return status;
}

} // namespace orvello
