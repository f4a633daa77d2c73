#pragma once

#include <QWidget>
#include <functional>

namespace orvello {

class AppViewModel;
class ContentView;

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

    // Places the window in the middle of its screen's available area.
    void center();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    ContentView* contentView_;
    std::function<void()> willClose_;
};

} // namespace orvello
