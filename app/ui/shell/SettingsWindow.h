#pragma once

#include <QWidget>
#include <functional>

class QAction;

namespace orvello {

class AppViewModel;
class ContentView;
class PushButton;

// The settings window: 780 × 780 at first, at least 720 × 600, titled
// "Orvello", hosting the ContentView. It is created once and only hidden
// when closed, so its content (the selected page) and its size and position
// survive. Dragging the window's background moves the window.
//
// Thread-bound to the main thread.
class SettingsWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int initialWidth = 780;
    static constexpr int initialHeight = 780;
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 600;

    explicit SettingsWindow(AppViewModel& viewModel, QWidget* parent = nullptr);

    ContentView* contentView() const { return contentView_; }

    // Runs when the user closes the window, before it hides.
    void setWillClose(std::function<void()> willClose) { willClose_ = std::move(willClose); }

    // Without a tray menu the window is the only way to reach Orvello, so it
    // offers "Quit Orvello" itself: a button below the content and the
    // menu's shortcut (Ctrl+Q). Off at first.
    void setOffersQuit(bool isOffered);
    bool offersQuit() const;
    void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }
    QAction* quitAction() const { return quitAction_; }
    PushButton* quitButton() const { return quitButton_; }

    // Places the window in the middle of its screen's available area.
    void center();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    ContentView* contentView_;
    QWidget* quitBar_;
    PushButton* quitButton_;
    QAction* quitAction_;
    std::function<void()> willClose_;
    std::function<void()> quit_;
};

} // namespace orvello
