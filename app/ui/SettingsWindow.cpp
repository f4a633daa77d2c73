/*
 * Builds the window around a content view that fills it to the edges, and handles closing and
 * dragging. A close runs the stored callback first and then the base class, and a left press that
 * reaches the window itself starts a move by the window system.
 */
#include "ui/SettingsWindow.h"

#include "ui/ContentView.h"
#include "ui/Symbols.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace orvello {

SettingsWindow::SettingsWindow(AppViewModel& viewModel, QWidget* parent)
    : QWidget(parent, Qt::Window), contentView_(new ContentView(viewModel))
{
    setWindowTitle(QStringLiteral("Orvello"));
    setWindowIcon(Symbols::applicationIcon());
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The content view is created without a parent; adding it to this layout makes the window its
    // owner.
    layout->addWidget(contentView_);
    setMinimumSize(minimumWidth, minimumHeight);
    resize(initialWidth, initialHeight);
}

void SettingsWindow::center()
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        return;
    }
    const QRect available = screen->availableGeometry();
    // The frame geometry includes the title bar, matching move(), which places the frame's corner.
    QRect frame = frameGeometry();
    frame.moveCenter(available.center());
    move(frame.topLeft());
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    if (willClose_) {
        willClose_();
    }
    QWidget::closeEvent(event);
}

void SettingsWindow::mousePressEvent(QMouseEvent* event)
{
    // A press that no control took lands here: drag the window by it.
    if (event->button() == Qt::LeftButton && windowHandle()) {
        // Where the platform cannot start a move, the press goes on to the base class.
        if (windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

} // namespace orvello
