#pragma once

#include "foundation/Observable.h"
#include "ui/controls/SettingsPage.h"

#include <QPointer>
#include <QWidget>
#include <array>

class QLabel;
class QMessageBox;
class QScrollArea;
class QVBoxLayout;

namespace orvello {

class AppViewModel;
class Bundle;
class ExtensionManager;
class PreviewPanel;
class PushButton;
class SettingsPageView;
class SidebarRow;
class SymbolTile;

// The settings window's content: the sidebar with one row per page, and the
// detail column with the page header, the live preview (Tracking and
// Effects only) and the scrolling page. It redraws from the model and the
// extension manager whenever they announce a change, on the next turn of
// the main queue, and owns the uninstall confirmation.
//
// View state (the selected page) lives as long as the view; the window that
// hosts it is created once, so the page survives closing the window.
//
// Thread-bound to the main thread.
class ContentView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarWidth = 230;
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 600;

    // `bundle` gives the About page its version (the main bundle in the
    // application).
    explicit ContentView(AppViewModel& viewModel, QWidget* parent = nullptr);
    ContentView(AppViewModel& viewModel, const Bundle& bundle, QWidget* parent = nullptr);
    ~ContentView() override;

    SettingsPage page() const { return page_; }
    // Selects a page, as a click on its sidebar row does.
    void setPage(SettingsPage page);

    bool showsUninstallConfirmation() const { return showsUninstallConfirmation_; }
    // Shows or dismisses the uninstall confirmation.
    void setShowsUninstallConfirmation(bool shows);
    // The confirmation while it is shown.
    QMessageBox* uninstallConfirmation() const;

    // Redraws from the model now; changes are otherwise redrawn on the next
    // turn of the main queue.
    void refresh();

    SidebarRow* sidebarRow(SettingsPage page) const;
    SettingsPageView* pageView() const { return pageView_; }
    PreviewPanel* previewPanel() const { return previewPanel_; }
    QLabel* pageTitle() const { return pageTitle_; }
    QScrollArea* pageArea() const { return pageArea_; }

private:
    void build();
    void scheduleRefresh();
    void showPage();
    void confirmationFinished(QMessageBox* box);

    AppViewModel& viewModel_;
    ExtensionManager& extensionManager_;
    const Bundle& bundle_;
    SettingsPage page_ = SettingsPage::general;
    bool showsUninstallConfirmation_ = false;
    bool isRefreshPending_ = false;

    std::array<SidebarRow*, 4> sidebarRows_{};
    SymbolTile* pageTile_ = nullptr;
    QLabel* pageTitle_ = nullptr;
    PreviewPanel* previewPanel_ = nullptr;
    QScrollArea* pageArea_ = nullptr;
    QVBoxLayout* pageLayout_ = nullptr;
    SettingsPageView* pageView_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    QPointer<PushButton> uninstallChoice_;

    Subscription modelChanges_;
    Subscription extensionChanges_;
    Subscription previewRequests_;
};

} // namespace orvello
