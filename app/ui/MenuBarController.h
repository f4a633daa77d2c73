#pragma once

#include "foundation/Observable.h"
#include "model/AppViewModel.h"
#include "ui/LoginItemControl.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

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

    // Creates the tray icon and its menu, subscribes to the model and starts
    // it. Where the desktop has no system tray, the settings window opens so
    // the application can still be reached.
    void applicationDidFinishLaunching();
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

    // The check state a menu action shows: 1 on, 0 off, -1 mixed.
    static int controlState(const QAction* action);

private:
    void scheduleStatusRefresh();
    void refreshStatusItem();
    QColor panelSymbolColor() const;
    void showError(const QString& message);

    std::shared_ptr<AppViewModel> viewModel_;
    std::unique_ptr<LoginItemControl> loginItem_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    Subscription observation_;
    QString statusSymbol_;
    QRgb statusSymbolColor_ = 0;
    bool isRefreshPending_ = false;
    bool isTerminated_ = false;
};

} // namespace orvello
