#include "ui/shell/MenuBarController.h"

#include "../TestModel.h"
#include "../UiTestEnvironment.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/SidebarRow.h"
#include "ui/controls/SwitchToggle.h"
#include "ui/shell/AutostartLoginItem.h"
#include "ui/shell/ContentView.h"
#include "ui/shell/PreviewPanel.h"
#include "ui/shell/SettingsWindow.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>

using namespace orvello;
using namespace orvello::test;

namespace {

// The controller owns the view model and the login item; loginItem_ is only a borrowed pointer for
// setting states and reading calls.
class MenuBarControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto loginItem = std::make_unique<FakeLoginItem>();
        // The raw pointer is taken before the move, which leaves the local unique_ptr empty. It is
        // valid only as long as the controller keeps the item.
        loginItem_ = loginItem.get();
        controller_ =
            std::make_unique<MenuBarController>(model_.environment(), std::move(loginItem));
    }

    void TearDown() override
    {
        // The controller ends while model_, whose environment it was given, still exists. After
        // this, neither loginItem_ nor a reference from viewModel() may be used.
        controller_.reset();
        pumpEvents();
    }

    AppViewModel& viewModel() { return controller_->viewModel(); }

    // Opens the menu as the tray does: it is rebuilt just before it shows.
    std::vector<QAction*> openMenu()
    {
        QMenu* menu = controller_->menu();
        // Emitting the signal runs the rebuild without popping the menu up, so no test has to
        // dismiss it. Treat actions from an earlier call as stale after this.
        Q_EMIT menu->aboutToShow();
        const QList<QAction*> actions = menu->actions();
        return {actions.begin(), actions.end()};
    }

    // Opens the menu anew on each call, so the action shows the state of that moment. A missing
    // title records a failure and returns null, and callers that go straight on to trigger() rely
    // on the title being there.
    QAction* item(const QString& title)
    {
        for (QAction* action : openMenu()) {
            if (action->text() == title) {
                return action;
            }
        }
        ADD_FAILURE() << "no menu item " << title.toStdString();
        return nullptr;
    }

    TestModel model_;
    FakeLoginItem* loginItem_ = nullptr;
    std::unique_ptr<MenuBarController> controller_;
};

} // namespace

TEST_F(MenuBarControllerTest, MenuListsItsItemsInOrder)
{
    controller_->applicationDidFinishLaunching();
    const std::vector<QAction*> actions = openMenu();
    // This stops the test when the count is wrong, since the fixed indexes below would otherwise
    // run past the end or hit the wrong item.
    ASSERT_EQ(actions.size(), 9u);
    EXPECT_EQ(actions[0]->text(), viewModel().statusLine());
    EXPECT_FALSE(actions[0]->isEnabled()) << "the status line is informational";
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Automatic capture"));
    EXPECT_EQ(actions[3]->text(), QStringLiteral("Preview"));
    EXPECT_EQ(actions[4]->text(), QStringLiteral("Settings..."));
    EXPECT_TRUE(actions[5]->isSeparator());
    EXPECT_EQ(actions[6]->text(), QStringLiteral("Launch at login"));
    EXPECT_TRUE(actions[7]->isSeparator());
    EXPECT_EQ(actions[8]->text(), QStringLiteral("Quit Orvello"));
    EXPECT_EQ(actions[8]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Starts at 2 because item 0 is the disabled status line and item 1 is a separator.
    for (std::size_t index = 2; index < actions.size(); ++index) {
        if (!actions[index]->isSeparator()) {
            EXPECT_TRUE(actions[index]->isEnabled()) << actions[index]->text().toStdString();
        }
    }
}

TEST_F(MenuBarControllerTest, MenuShowsTheStateAtTheMomentItOpens)
{
    controller_->applicationDidFinishLaunching();
    // Automatic capture off: "Paused", no check mark, and the tool tip says so.
    viewModel().isEnabled = false;
    // The tool tip belongs to the tray icon and is not rebuilt with the menu, so queued updates
    // must run before it is read.
    pumpEvents();
    std::vector<QAction*> actions = openMenu();
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Paused"));
    // controlState() tells three states apart: 1 for on, 0 for off and -1 for mixed, which
    // isChecked() alone cannot express.
    EXPECT_EQ(MenuBarController::controlState(actions[2]), 0);
    EXPECT_FALSE(actions[2]->isChecked());
    EXPECT_EQ(controller_->trayIcon()->toolTip(), QStringLiteral("Orvello: Paused"));

    // Preview on: checked; the open menu is not updated, the next one is.
    viewModel().isEnabled = true;
    viewModel().isPreviewEnabled = true;
    // This reads an action of the earlier opening, so it must come before the next openMenu(),
    // which replaces the list.
    EXPECT_FALSE(actions[3]->isChecked());
    actions = openMenu();
    // No events are pumped since the properties changed, so the rebuild has to read the view model
    // directly.
    EXPECT_EQ(MenuBarController::controlState(actions[2]), 1);
    EXPECT_EQ(MenuBarController::controlState(actions[3]), 1);
    EXPECT_TRUE(actions[3]->isChecked());
}

TEST_F(MenuBarControllerTest, LaunchAtLoginIsACheckBoxShowingTheLoginItemStatus)
{
    // An autostart entry is in effect as soon as it is written: nothing
    // awaits approval, and the item is a check box like the others.
    controller_->applicationDidFinishLaunching();
    struct Case {
        LoginItemControl::Status status;
        bool isChecked;
    } const cases[] = {
        {LoginItemControl::Status::enabled, true},
        {LoginItemControl::Status::notRegistered, false},
        {LoginItemControl::Status::notFound, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status));
        loginItem_->status_ = c.status;
        QAction* login = item(QStringLiteral("Launch at login"));
        ASSERT_NE(login, nullptr);
        EXPECT_TRUE(login->isCheckable());
        EXPECT_EQ(login->isChecked(), c.isChecked);
        EXPECT_EQ(MenuBarController::controlState(login), c.isChecked ? 1 : 0);
        EXPECT_TRUE(login->icon().isNull()) << "no dash in place of the check box";
    }
}

TEST_F(MenuBarControllerTest, LaunchAtLoginRegistersAndUnregisters)
{
    controller_->applicationDidFinishLaunching();
    loginItem_->status_ = LoginItemControl::Status::notRegistered;
    item(QStringLiteral("Launch at login"))->trigger();
    EXPECT_EQ(loginItem_->calls, (std::vector<std::string>{"register"}));
    EXPECT_EQ(MenuBarController::controlState(item(QStringLiteral("Launch at login"))), 1);

    item(QStringLiteral("Launch at login"))->trigger();
    EXPECT_EQ(loginItem_->calls, (std::vector<std::string>{"register", "unregister"}));
}

// The menu with the real autostart entry: the check box shows what the
// entry on disk says, also after the desktop's startup applications switch
// the entry off.
TEST_F(MenuBarControllerTest, LaunchAtLoginShowsTheAutostartEntryAsItIs)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const std::filesystem::path program = home.filePath(QStringLiteral("orvello")).toStdString();
    {
        QFile file(QString::fromStdString(program.string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const sysext::LoginItemService service("io.orvello.MiranoApp", program,
                                           home.filePath(QStringLiteral("config")).toStdString());
    controller_.reset();
    controller_ = std::make_unique<MenuBarController>(
        model_.environment(), std::make_unique<AutostartLoginItem>(service));
    controller_->applicationDidFinishLaunching();
    const auto isChecked = [&] {
        QAction* login = item(QStringLiteral("Launch at login"));
        EXPECT_TRUE(login && login->isCheckable());
        return login && login->isChecked();
    };
    EXPECT_FALSE(isChecked());
    item(QStringLiteral("Launch at login"))->trigger();
    ASSERT_TRUE(std::filesystem::exists(service.entryPath()));
    EXPECT_TRUE(isChecked());

    {
        // Switched off as GNOME's startup applications do it.
        QFile entry(QString::fromStdString(service.entryPath().string()));
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        QByteArray text = entry.readAll();
        entry.close();
        ASSERT_TRUE(text.contains("X-GNOME-Autostart-enabled=true"));
        text.replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false");
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        entry.write(text);
    }
    EXPECT_FALSE(isChecked()) << "the entry no longer starts Orvello";
    item(QStringLiteral("Launch at login"))->trigger();
    EXPECT_TRUE(isChecked());

    item(QStringLiteral("Launch at login"))->trigger();
    EXPECT_FALSE(std::filesystem::exists(service.entryPath()));
    EXPECT_FALSE(isChecked());
}

TEST_F(MenuBarControllerTest, LoginItemErrorIsShownInAnAlert)
{
    controller_->applicationDidFinishLaunching();
    loginItem_->status_ = LoginItemControl::Status::notRegistered;
    loginItem_->error = QStringLiteral("The autostart folder is not writable.");
    QString shownText;
    // The alert is modal; read it and dismiss it from the event loop.
    QTimer::singleShot(0, [&shownText] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // The controller hands out no pointer to the alert, so it is found among the top-level
            // widgets. The visibility check passes over boxes that exist but are not showing.
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                shownText = box->text();
                box->accept();
            }
        }
    });
    // trigger() does not return until the alert is dismissed. The timer set above fires in the
    // alert's own event loop, so it must be queued before this line, and shownText is filled in by
    // the next one.
    item(QStringLiteral("Launch at login"))->trigger();
    EXPECT_EQ(shownText, QStringLiteral("The autostart folder is not writable."));
    EXPECT_EQ(loginItem_->calls, (std::vector<std::string>{"register"})) << "nothing is retried";
}

TEST_F(MenuBarControllerTest, PreviewFromTheMenuTurnsBothOnAndOpensTheWindow)
{
    controller_->applicationDidFinishLaunching();
    if (SettingsWindow* window = controller_->settingsWindow()) {
        // With this window closed, a visible window later in the test can only come from the
        // Preview item.
        window->close(); // opened at launch: the offscreen desktop has no tray
    }
    // Automatic capture is turned off so that the item has two things to turn on; the preview
    // switch would be disabled without it.
    viewModel().isEnabled = false;
    pumpEvents();

    item(QStringLiteral("Preview"))->trigger();
    pumpEvents();
    EXPECT_TRUE(viewModel().isPreviewEnabled.get());
    EXPECT_TRUE(viewModel().isEnabled.get());
    // Two properties change, yet capture may start only once.
    EXPECT_EQ(model_.pipeline->count("startCapture"), 1);
    SettingsWindow* window = controller_->settingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // The window shows the preview with its switch on and usable.
    ContentView* content = window->contentView();
    EXPECT_EQ(content->page(), SettingsPage::tracking);
    SwitchToggle* previewSwitch = content->previewPanel()->previewSwitch();
    EXPECT_TRUE(previewSwitch->isChecked());
    EXPECT_TRUE(previewSwitch->isEnabled());
    std::vector<QAction*> actions = openMenu();
    EXPECT_TRUE(actions[2]->isChecked());
    EXPECT_TRUE(actions[3]->isChecked());

    // Again: the preview goes off, the window stays.
    item(QStringLiteral("Preview"))->trigger();
    pumpEvents();
    EXPECT_FALSE(viewModel().isPreviewEnabled.get());
    // The item works as a toggle for the preview alone: the second trigger turns it off but must
    // not close the window it opened.
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(previewSwitch->isChecked());
}

TEST_F(MenuBarControllerTest, ClosingTheWindowEndsThePreview)
{
    controller_->applicationDidFinishLaunching();
    item(QStringLiteral("Preview"))->trigger();
    pumpEvents();
    // Both conditions are required before the close. Without a running preview, the checks after
    // it would hold even if closing did nothing.
    ASSERT_TRUE(viewModel().isPreviewEnabled.get());
    ASSERT_EQ(model_.pipeline->count("startCapture"), 1);

    controller_->settingsWindow()->close();
    // Nothing is pumped after close(), so the preview and the capture must have ended by the time
    // it returns.
    EXPECT_FALSE(controller_->settingsWindow()->isVisible());
    EXPECT_FALSE(viewModel().isPreviewEnabled.get());
    EXPECT_EQ(model_.pipeline->count("stopCapture"), 1);
    EXPECT_FALSE(item(QStringLiteral("Preview"))->isChecked());
}

TEST_F(MenuBarControllerTest, SettingsWindowIsCreatedOnceAndKeepsItsPage)
{
    controller_->applicationDidFinishLaunching();
    item(QStringLiteral("Settings..."))->trigger();
    SettingsWindow* window = controller_->settingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(780, 780));
    EXPECT_EQ(window->minimumSize(), QSize(720, 600));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Orvello"));
    EXPECT_EQ(window->contentView()->page(), SettingsPage::general);

    // A page other than the opening one is chosen, because a newly created window would show
    // General and so could not pass for the old one.
    window->contentView()->sidebarRow(SettingsPage::about)->click();
    // This size differs from the initial 780 by 780 and respects the minimum of 720 by 600, so it
    // is neither the default nor clamped.
    window->resize(900, 700);
    window->close();
    item(QStringLiteral("Settings..."))->trigger();
    EXPECT_EQ(controller_->settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->contentView()->page(), SettingsPage::about);
    EXPECT_EQ(window->size(), QSize(900, 700));

    // A second launch of the application shows the same window.
    window->close();
    // The result is true and the closed window is shown again, as the same object, so its page and
    // size survive this route as well.
    EXPECT_TRUE(controller_->applicationShouldHandleReopen());
    EXPECT_EQ(controller_->settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MenuBarControllerTest, WithoutASystemTrayTheWindowOpensAtLaunch)
{
    // This test uses the real answer of the desktop rather than setTrayAvailability(), so it can
    // only run where no tray exists.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this desktop has a system tray";
    }
    controller_->applicationDidFinishLaunching();
    ASSERT_NE(controller_->settingsWindow(), nullptr);
    EXPECT_TRUE(controller_->settingsWindow()->isVisible());
    // The devicesChanged call stands as evidence that launching also started the model, and did so
    // once.
    EXPECT_EQ(model_.pipeline->count("devicesChanged"), 1) << "the model is started";
}

TEST_F(MenuBarControllerTest, ATrayThatAppearsAfterLaunchGetsTheIcon)
{
    // At login the panel often starts after the autostart programs.
    bool isTrayThere = false;
    // The answer must be replaced before launch, which is when the controller first asks. The
    // lambda refers to the local variable, so setting it to true later changes what the next poll
    // sees.
    controller_->setTrayAvailability([&] { return isTrayThere; });
    controller_->applicationDidFinishLaunching();
    SettingsWindow* window = controller_->settingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(controller_->trayIcon()->isVisible());
    // With no icon to reach the menu by, the window has to carry Quit itself.
    EXPECT_TRUE(window->offersQuit());

    isTrayThere = true;
    QElapsedTimer waited;
    waited.start();
    // Waits until the icon shows, for at most five poll intervals. Each pass handles events for up
    // to 20 ms, which lets the controller's poll run while the loop keeps checking.
    while (!controller_->trayIcon()->isVisible() &&
           waited.elapsed() < 5 * MenuBarController::trayPollMilliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(controller_->trayIcon()->isVisible());
    EXPECT_TRUE(controller_->hasTray());
    EXPECT_EQ(controller_->trayIcon()->toolTip(), controller_->toolTip());
    // The window stays until the user closes it, which now leaves Orvello
    // in the tray; it no longer needs to offer Quit.
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->offersQuit());
    window->close();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MenuBarControllerTest, WithoutATrayTheWindowOffersQuitWithTheMenusShortcut)
{
    controller_->setTrayAvailability([] { return false; });
    controller_->applicationDidFinishLaunching();
    SettingsWindow* window = controller_->settingsWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->offersQuit());
    EXPECT_TRUE(window->quitButton()->isVisible());
    EXPECT_EQ(window->quitButton()->text(), QStringLiteral("Quit Orvello"));
    QAction* menuQuit = item(QStringLiteral("Quit Orvello"));
    ASSERT_NE(menuQuit, nullptr);
    EXPECT_FALSE(menuQuit->shortcut().isEmpty());
    // Comparing with the menu's action instead of a fixed key keeps the two in step if the
    // shortcut changes; the check above rules out that both are empty.
    EXPECT_EQ(window->quitAction()->shortcut(), menuQuit->shortcut());
    // A QAction's shortcut works only once the action has been added to a widget, so holding it in
    // the window object would not be enough.
    EXPECT_TRUE(window->actions().contains(window->quitAction()));

    // Choosing it ends the application, which stops the model.
    viewModel().isPreviewEnabled = true;
    // Capture must be requested before quitting, or the check after the event loop would pass
    // without anything having been stopped.
    ASSERT_TRUE(viewModel().captureRequested());
    // The click is queued because it has to happen inside exec(): a quit asked for before the loop
    // runs has no loop to end.
    QTimer::singleShot(0, window->quitButton(), &QPushButton::click);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool isTimedOut = false;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        isTimedOut = true;
        QCoreApplication::exit(1);
    });
    // If Quit fails, the watchdog leaves the loop after 5 seconds, so the test reports a failure
    // instead of hanging.
    watchdog.start(5000);
    QApplication::exec();
    EXPECT_FALSE(isTimedOut) << "Quit did not end the event loop";
    EXPECT_FALSE(viewModel().captureRequested());
    EXPECT_GE(model_.pipeline->count("stopCapture"), 1);
}

TEST_F(MenuBarControllerTest, WithATrayTheWindowLeavesQuitToTheMenu)
{
    controller_->setTrayAvailability([] { return true; });
    controller_->applicationDidFinishLaunching();
    // The window is not merely hidden at this point: it is created on first use, here by
    // showSettings().
    EXPECT_EQ(controller_->settingsWindow(), nullptr) << "no window at launch";
    controller_->showSettings();
    ASSERT_NE(controller_->settingsWindow(), nullptr);
    EXPECT_FALSE(controller_->settingsWindow()->offersQuit());
    // The button exists even when Quit is not offered, so quitButton() can be called without a
    // null check and only its visibility differs.
    EXPECT_FALSE(controller_->settingsWindow()->quitButton()->isVisible());
}

TEST_F(MenuBarControllerTest, TrayIconFollowsTheCamera)
{
    controller_->applicationDidFinishLaunching();
    EXPECT_EQ(controller_->statusSymbol(), QStringLiteral("video"));
    EXPECT_FALSE(controller_->trayIcon()->icon().isNull());
    viewModel().isPreviewEnabled = true;
    // Turning the preview on only asks for capture. The icon and the tool tip are checked once the
    // camera is reported active and the events have run.
    viewModel().didChangeCaptureActive(true);
    pumpEvents();
    EXPECT_EQ(controller_->statusSymbol(), QStringLiteral("video.fill"));
    EXPECT_EQ(controller_->trayIcon()->toolTip(), QStringLiteral("Orvello: Preview active"));
}

TEST_F(MenuBarControllerTest, TerminationStopsTheModelOnce)
{
    controller_->applicationDidFinishLaunching();
    viewModel().isPreviewEnabled = true;
    ASSERT_TRUE(viewModel().captureRequested());
    controller_->applicationWillTerminate();
    // The second call must find nothing left to stop, so the count below stays at 1.
    controller_->applicationWillTerminate();
    EXPECT_FALSE(viewModel().captureRequested());
    EXPECT_EQ(model_.pipeline->count("stopCapture"), 1);
}
