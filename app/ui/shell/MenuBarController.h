#pragma once

#include "foundation/Observable.h"
#include "model/AppViewModel.h"
#include "ui/shell/LoginItemControl.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace orvello {

class SettingsWindow;

// The application delegate: owns the one application model, the tray icon
// with its menu, and the settings window. The menu is rebuilt from scratch
// every time it opens, so its titles and check marks show the state of that
// moment. The tray icon ("video", "video.fill" while the camera runs) and
// its tool tip ("Orvello: " + status line) follow every change of the model
// on the next turn of the main queue.
//
// Thread-bound to the main thread.
class MenuBarController final : public QObject {
    Q_OBJECT
public:
    MenuBarController(AppViewModel::Environment environment,
                      std::unique_ptr<LoginItemControl> loginItem, QObject* parent = nullptr);
    ~MenuBarController() override;

    // How often a desktop without a system tray is asked again whether it
    // has one now: at login the panel often starts after Orvello.
    static constexpr int trayPollMilliseconds = 1000;

    // Whether the desktop has a system tray; QSystemTrayIcon's answer unless
    // set (tests). Set before launch.
    void setTrayAvailability(std::function<bool()> isTrayAvailable);

    // Creates the tray icon and its menu, subscribes to the model and starts
    // it. Where the desktop has no system tray, the settings window opens
    // and offers "Quit Orvello", so the application can still be reached and
    // ended; the desktop is asked again every trayPollMilliseconds, and the
    // icon appears as soon as a tray does (the window then closes as usual,
    // leaving Orvello in the tray).
    void applicationDidFinishLaunching();
    bool hasTray() const { return hasTray_; }
    // Stops the model; runs once, when the application quits.
    void applicationWillTerminate();
    // A later launch of the application: shows the settings window.
    bool applicationShouldHandleReopen();

    // Empties the menu and builds it again from the current state.
    void rebuildMenu();

    // The menu actions.
    void toggleAutomatic();
    void togglePreview();
    void showSettings();
    void toggleLogin();
    void quit();

    // The settings window is closing: the preview request ends.
    void windowWillClose();

    AppViewModel& viewModel() const { return *viewModel_; }
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return trayIcon_.get(); }
    SettingsWindow* settingsWindow() const { return settingsWindow_.get(); }

    // The name of the tray icon's symbol and its tool tip, as last set.
    const QString& statusSymbol() const { return statusSymbol_; }
    QString toolTip() const;

    // The check state a menu action shows: 1 on, 0 off.
    static int controlState(const QAction* action);

private:
    void watchForTray();
    void trayDidBecomeAvailable();
    void scheduleStatusRefresh();
    void refreshStatusItem();
    QColor panelSymbolColor() const;
    void showError(const QString& message);

    std::shared_ptr<AppViewModel> viewModel_;
    std::unique_ptr<LoginItemControl> loginItem_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    std::function<bool()> isTrayAvailable_;
    std::unique_ptr<QTimer> trayWatch_;
    bool hasTray_ = false;
    Subscription observation_;
    QString statusSymbol_;
    QRgb statusSymbolColor_ = 0;
    bool isRefreshPending_ = false;
    bool isTerminated_ = false;
};

} // namespace orvello
