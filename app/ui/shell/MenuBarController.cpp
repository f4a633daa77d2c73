#include "ui/shell/MenuBarController.h"

#include "dispatch/QueueChecks.h"
#include "foundation/Log.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"
#include "ui/controls/Symbols.h"
#include "ui/controls/Theme.h"
#include "ui/shell/SettingsWindow.h"

#include <QApplication>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

namespace orvello {

namespace {

// Property name under which addStateAction() stores an entry's state and controlState() reads it
// back.
const char* const kControlState = "controlState";

const Logger& log()
{
    // Allocated once and deliberately never destroyed, so logging still works while other static
    // objects are being torn down.
    static const Logger& logger = *new Logger(std::string(CommonConfig::appBundleId), "MenuBar");
    return logger;
}

QAction* addStateAction(QMenu& menu, const QString& title, bool isOn)
{
    QAction* action = menu.addAction(title);
    action->setProperty(kControlState, isOn ? 1 : 0);
    action->setCheckable(true);
    action->setChecked(isOn);
    return action;
}

// Desktops whose top panel is dark whatever the application scheme.
bool hasDarkPanel()
{
    // The variable may list several names separated by colons, hence the substring test:
    // "ubuntu:GNOME" becomes "UBUNTU:GNOME" and matches.
    const QString desktop = QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).toUpper();
    return desktop.contains(QStringLiteral("GNOME")) || desktop.contains(QStringLiteral("UNITY")) ||
           desktop.contains(QStringLiteral("PANTHEON"));
}

} // namespace

MenuBarController::MenuBarController(AppViewModel::Environment environment,
                                     std::unique_ptr<LoginItemControl> loginItem, QObject* parent)
    : QObject(parent), viewModel_(AppViewModel::create(std::move(environment))),
      loginItem_(std::move(loginItem)),
      isTrayAvailable_([] { return QSystemTrayIcon::isSystemTrayAvailable(); })
{
    dispatch::assertOnMainQueue();
}

// The function is asked once at launch and then at each poll, so it must be set before
// applicationDidFinishLaunching() to influence the first decision. It must not be empty.
void MenuBarController::setTrayAvailability(std::function<bool()> isTrayAvailable)
{
    dispatch::assertOnMainQueue();
    isTrayAvailable_ = std::move(isTrayAvailable);
}

MenuBarController::~MenuBarController()
{
    dispatch::assertOnMainQueue();
    // Polling and observation end first, so neither can call back into objects that are going
    // away. The window goes while the view model it refers to still exists, since members are
    // destroyed after this body.
    trayWatch_.reset();
    observation_.cancel();
    settingsWindow_.reset();
    trayIcon_.reset();
}

void MenuBarController::applicationDidFinishLaunching()
{
    dispatch::assertOnMainQueue();
    menu_ = std::make_unique<QMenu>();
    connect(menu_.get(), &QMenu::aboutToShow, this, &MenuBarController::rebuildMenu);
    trayIcon_ = std::make_unique<QSystemTrayIcon>();
    // The tray icon does not take ownership of the menu; menu_ keeps it alive.
    trayIcon_->setContextMenu(menu_.get());
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A click on the item opens its menu, as the context click does.
                if (reason == QSystemTrayIcon::Trigger && menu_) {
                    menu_->popup(QCursor::pos());
                }
            });
    connect(&Theme::shared(), &Theme::schemeChanged, this, &MenuBarController::refreshStatusItem);
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this,
                &MenuBarController::applicationWillTerminate);
    }

    observation_ = viewModel_->objectWillChange().subscribe([this] { scheduleStatusRefresh(); });
    refreshStatusItem();

    // Settled before showSettings(), which reads hasTray_ to decide whether the window offers
    // Quit.
    hasTray_ = isTrayAvailable_();
    if (hasTray_) {
        trayIcon_->show();
    }
    viewModel_->start();
    if (!hasTray_) {
        log().info("The desktop offers no system tray; opening the settings window so Orvello can "
                   "be reached");
        showSettings();
        watchForTray();
    }
}

void MenuBarController::watchForTray()
{
    dispatch::assertOnMainQueue();
    // Qt tells nobody when a tray host appears, so the desktop is asked.
    trayWatch_ = std::make_unique<QTimer>();
    trayWatch_->setInterval(trayPollMilliseconds);
    connect(trayWatch_.get(), &QTimer::timeout, this, [this] {
        if (isTrayAvailable_()) {
            trayDidBecomeAvailable();
        }
    });
    trayWatch_->start();
}

void MenuBarController::trayDidBecomeAvailable()
{
    dispatch::assertOnMainQueue();
    // Stopped but not destroyed: this runs inside the timer's own timeout signal, and resetting
    // trayWatch_ here would delete the sender.
    trayWatch_->stop();
    hasTray_ = true;
    log().info("A system tray is there now; Orvello shows its icon");
    // Brings icon and tooltip up to date before the icon is first shown.
    refreshStatusItem();
    trayIcon_->show();
    if (settingsWindow_) {
        // The tray menu now provides Quit, so an existing window withdraws its own.
        settingsWindow_->setOffersQuit(false);
    }
}

void MenuBarController::applicationWillTerminate()
{
    dispatch::assertOnMainQueue();
    // Makes a repeated call harmless, so the model is stopped once.
    if (isTerminated_) {
        return;
    }
    isTerminated_ = true;
    viewModel_->stop();
}

bool MenuBarController::applicationShouldHandleReopen()
{
    dispatch::assertOnMainQueue();
    showSettings();
    return true;
}

void MenuBarController::scheduleStatusRefresh()
{
    dispatch::assertOnMainQueue();
    if (isRefreshPending_) {
        return;
    }
    isRefreshPending_ = true;
    // Announcements come before the new value is stored, so reading the model right away would
    // show the old state. The flag folds a burst of them into one refresh.
    QTimer::singleShot(0, this, [this] {
        isRefreshPending_ = false;
        refreshStatusItem();
    });
}

QColor MenuBarController::panelSymbolColor() const
{
    dispatch::assertOnMainQueue();
    // The panel test comes first: on such a desktop the symbol is light even when the application
    // scheme is light.
    if (hasDarkPanel() || Theme::shared().scheme() == ColorScheme::dark) {
        return QColor(0xf2, 0xf2, 0xf2);
    }
    return QColor(0x1d, 0x1d, 0x1f);
}

QString MenuBarController::toolTip() const
{
    dispatch::assertOnMainQueue();
    return QStringLiteral("Orvello: ") + viewModel_->statusLine();
}

void MenuBarController::refreshStatusItem()
{
    dispatch::assertOnMainQueue();
    // There is no icon to update until applicationDidFinishLaunching() has created it.
    if (!trayIcon_) {
        return;
    }
    const QString symbol =
        viewModel_->isCaptureActive ? QStringLiteral("video.fill") : QStringLiteral("video");
    const QColor color = panelSymbolColor();
    // Only real changes reach the tray: each one is a round trip to the
    // desktop's tray host.
    if (symbol != statusSymbol_ || color.rgba() != statusSymbolColor_) {
        statusSymbol_ = symbol;
        statusSymbolColor_ = color.rgba();
        trayIcon_->setIcon(Symbols::icon(symbol, color));
    }
    const QString tip = toolTip();
    if (trayIcon_->toolTip() != tip) {
        trayIcon_->setToolTip(tip);
    }
}

int MenuBarController::controlState(const QAction* action)
{
    dispatch::assertOnMainQueue();
    // A null action, or one without the property, gives 0, the same as an entry that is off.
    return action ? action->property(kControlState).toInt() : 0;
}

void MenuBarController::rebuildMenu()
{
    dispatch::assertOnMainQueue();
    QMenu& menu = *menu_;
    menu.clear();

    // The status line is the model's text: an "&" in it (a camera name) is
    // shown, not taken as a mnemonic.
    QString statusLine = viewModel_->statusLine();
    statusLine.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* status = menu.addAction(statusLine);
    status->setEnabled(false);
    menu.addSeparator();

    connect(addStateAction(menu, localized("Automatic capture"), viewModel_->isEnabled),
            &QAction::triggered, this, &MenuBarController::toggleAutomatic);
    connect(addStateAction(menu, localized("Preview"), viewModel_->isPreviewEnabled),
            &QAction::triggered, this, &MenuBarController::togglePreview);
    connect(menu.addAction(localized("Settings...")), &QAction::triggered, this,
            &MenuBarController::showSettings);

    // The login item: on while its autostart entry starts Orvello at login.
    menu.addSeparator();
    const bool isLoginItemEnabled =
        loginItem_ && loginItem_->status() == LoginItemControl::Status::enabled;
    connect(addStateAction(menu, localized("Launch at login"), isLoginItemEnabled),
            &QAction::triggered, this, &MenuBarController::toggleLogin);

    menu.addSeparator();
    QAction* quitAction = menu.addAction(localized("Quit Orvello"));
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quitAction, &QAction::triggered, this, &MenuBarController::quit);
}

void MenuBarController::toggleAutomatic()
{
    dispatch::assertOnMainQueue();
    // The model's value is inverted, not the action's check mark, which belongs to the menu as it
    // was last built.
    viewModel_->isEnabled = !viewModel_->isEnabled;
    viewModel_->applyCaptureDemand();
}

void MenuBarController::togglePreview()
{
    dispatch::assertOnMainQueue();
    viewModel_->isPreviewEnabled = !viewModel_->isPreviewEnabled;
    viewModel_->applyCaptureDemand();
    // Switching the preview off ends here: automatic capture keeps its setting and the settings
    // window stays as it is.
    if (viewModel_->isPreviewEnabled) {
        // Turning the preview on from the menu re-enables automatic capture.
        viewModel_->isEnabled = true;
        viewModel_->applyCaptureDemand();
        showSettings();
    }
}

void MenuBarController::showSettings()
{
    dispatch::assertOnMainQueue();
    // The window is created on first use and then kept. Size and position are set only here, so
    // reopening it does not undo what the user arranged.
    if (!settingsWindow_) {
        settingsWindow_ = std::make_unique<SettingsWindow>(*viewModel_);
        settingsWindow_->setWillClose([this] { windowWillClose(); });
        settingsWindow_->setQuit([this] { quit(); });
        settingsWindow_->resize(SettingsWindow::initialWidth, SettingsWindow::initialHeight);
        settingsWindow_->center();
    }
    SettingsWindow& window = *settingsWindow_;
    // Set on each showing, because a tray may have appeared since the window was created.
    window.setOffersQuit(!hasTray_);
    // Clears just the minimized bit, so a maximized window comes back maximized.
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

void MenuBarController::windowWillClose()
{
    dispatch::assertOnMainQueue();
    // With the window closed the preview is no longer wanted. isEnabled is left alone, so
    // automatic capture keeps its setting.
    viewModel_->isPreviewEnabled = false;
    viewModel_->applyCaptureDemand();
}

void MenuBarController::toggleLogin()
{
    dispatch::assertOnMainQueue();
    if (!loginItem_) {
        return;
    }
    std::optional<QString> error;
    switch (loginItem_->status()) {
    case LoginItemControl::Status::enabled:
        error = loginItem_->unregisterItem();
        break;
    case LoginItemControl::Status::notRegistered:
    case LoginItemControl::Status::notFound:
        error = loginItem_->registerItem();
        break;
    }
    if (error) {
        showError(*error);
    }
}

void MenuBarController::showError(const QString& message)
{
    dispatch::assertOnMainQueue();
    // Nothing is retried or remembered: the menu shows the real status the
    // next time it opens.
    QWidget* window =
        settingsWindow_ && settingsWindow_->isVisible() ? settingsWindow_.get() : nullptr;
    // A hidden or absent window gives a null parent, and the alert then stands on its own.
    if (window) {
        window->raise();
        window->activateWindow();
    }
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Orvello"), message, QMessageBox::Ok,
                      window);
    // Markup characters in the error text are shown literally.
    alert.setTextFormat(Qt::PlainText);
    // exec() waits in a nested event loop, so timers and model announcements are still handled
    // while the alert is open.
    alert.exec();
}

void MenuBarController::quit()
{
    dispatch::assertOnMainQueue();
    // Quitting runs applicationWillTerminate through aboutToQuit.
    QCoreApplication::quit();
}

} // namespace orvello
