/*
 * Builds the top-level window around the content view and adds an optional way to quit from it.
 * The owner supplies two callbacks, one for closing and one for quitting, and the window calls
 * them without knowing what they do. The quit button and the keyboard shortcut run the same
 * callback and are switched on and off together. Closing hides the window and keeps the object, so
 * it can be shown again.
 */
#include "ui/shell/SettingsWindow.h"

#include "dispatch/QueueChecks.h"
#include "qtfoundation/Localization.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/Symbols.h"
#include "ui/shell/ContentView.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace orvello {

SettingsWindow::SettingsWindow(AppViewModel& viewModel, QWidget* parent)
    : QWidget(parent, Qt::Window), contentView_(new ContentView(viewModel)), quitBar_(new QWidget),
      quitButton_(new PushButton(localized("Quit Orvello"))),
      quitAction_(new QAction(localized("Quit Orvello"), this))
{
    dispatch::assertOnMainQueue();
    setWindowTitle(QStringLiteral("Orvello"));
    setWindowIcon(Symbols::applicationIcon());
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(contentView_, 1);

    auto* quitLayout = new QHBoxLayout(quitBar_);
    quitLayout->setContentsMargins(16, 8, 16, 12);
    quitLayout->addStretch(1);
    quitLayout->addWidget(quitButton_);
    layout->addWidget(quitBar_);
    quitBar_->hide();
    quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction_->setShortcutContext(Qt::WindowShortcut);
    quitAction_->setEnabled(false);
    addAction(quitAction_);
    // The callback is looked up when the user quits, not when the window is built, so setQuit()
    // may come later. Until then the button and shortcut do nothing.
    const auto quit = [this] {
        if (quit_) {
            quit_();
        }
    };
    connect(quitAction_, &QAction::triggered, this, quit);
    connect(quitButton_, &QPushButton::clicked, this, quit);

    setMinimumSize(minimumWidth, minimumHeight);
    resize(initialWidth, initialHeight);
}

void SettingsWindow::setOffersQuit(bool isOffered)
{
    dispatch::assertOnMainQueue();
    quitBar_->setVisible(isOffered);
    quitAction_->setEnabled(isOffered);
}

// Asks the action and not the bar, because a child widget counts as invisible while its window is
// hidden.
bool SettingsWindow::offersQuit() const
{
    dispatch::assertOnMainQueue();
    return quitAction_->isEnabled();
}

// Uses the frame with its title bar, not just the content. A 780 × 780 frame on an available area
// of 1920 × 1040 at the origin ends up at 570, 130. Without any screen the window stays where it
// is.
void SettingsWindow::center()
{
    dispatch::assertOnMainQueue();
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        return;
    }
    const QRect available = screen->availableGeometry();
    QRect frame = frameGeometry();
    frame.moveCenter(available.center());
    move(frame.topLeft());
}

// The callback runs while the window is still visible; the base class then accepts the event,
// which lets Qt hide it.
void SettingsWindow::closeEvent(QCloseEvent* event)
{
    dispatch::assertOnMainQueue();
    if (willClose_) {
        willClose_();
    }
    QWidget::closeEvent(event);
}

void SettingsWindow::mousePressEvent(QMouseEvent* event)
{
    dispatch::assertOnMainQueue();
    // A press that no control took lands here: drag the window by it.
    if (event->button() == Qt::LeftButton && windowHandle()) {
        // Returns false where the platform cannot move windows this way, and the press then gets
        // the default treatment.
        if (windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

} // namespace orvello
