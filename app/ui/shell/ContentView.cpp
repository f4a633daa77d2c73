#include "ui/shell/ContentView.h"

#include "dispatch/QueueChecks.h"
#include "foundation/Bundle.h"
#include "link/ExtensionManager.h"
#include "model/AppViewModel.h"
#include "qtfoundation/Localization.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/SidebarBackground.h"
#include "ui/controls/SidebarHeader.h"
#include "ui/controls/SidebarRow.h"
#include "ui/controls/SymbolTile.h"
#include "ui/controls/Symbols.h"
#include "ui/controls/TextLabel.h"
#include "ui/controls/Theme.h"
#include "ui/pages/AboutPage.h"
#include "ui/pages/EffectsPage.h"
#include "ui/pages/GeneralPage.h"
#include "ui/pages/TrackingPage.h"
#include "ui/shell/PreviewPanel.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace orvello {

namespace {

// The line between the sidebar and the detail column.
class VerticalDivider final : public QWidget {
public:
    VerticalDivider() { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The colour is read at paint time, so a theme change shows at the next repaint.
        QPainter painter(this);
        painter.fillRect(rect(), Theme::shared().colors().separator);
    }
};

// A scroll area that shows what is behind it and has no frame.
QScrollArea* makeScrollArea()
{
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->viewport()->setAutoFillBackground(false);
    area->setAutoFillBackground(false);
    return area;
}

QWidget* transparentContent()
{
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    return content;
}

} // namespace

ContentView::ContentView(AppViewModel& viewModel, QWidget* parent)
    : ContentView(viewModel, Bundle::main(), parent)
{
    dispatch::assertOnMainQueue();
}

// The model and the bundle are kept by reference, so both must outlive the view.
ContentView::ContentView(AppViewModel& viewModel, const Bundle& bundle, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), extensionManager_(viewModel.extensionManager()),
      bundle_(bundle)
{
    dispatch::assertOnMainQueue();
    setMinimumSize(minimumWidth, minimumHeight);
    build();

    // Changes are announced before they happen: redraw on a later turn.
    modelChanges_ = viewModel_.objectWillChange().subscribe([this] { scheduleRefresh(); });
    extensionChanges_ =
        extensionManager_.objectWillChange().subscribe([this] { scheduleRefresh(); });
    // The preview follows the page: a preview wanted while a page without
    // one is selected shows the Tracking page.
    previewRequests_ = viewModel_.isPreviewEnabled.observe([this](const bool& isPreviewEnabled) {
        if (isPreviewEnabled && !showsPreview(page_)) {
            setPage(SettingsPage::tracking);
        }
    });
    // If the preview observer has already switched to the Tracking page, a page view exists and a
    // second build is skipped. Otherwise the initial page is built here.
    if (!pageView_) {
        showPage();
    }
}

ContentView::~ContentView() = default;

void ContentView::build()
{
    dispatch::assertOnMainQueue();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // Sidebar.
    auto* sidebar = new SidebarBackground;
    sidebar->setFixedWidth(sidebarWidth);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    auto* sidebarScroll = makeScrollArea();
    auto* sidebarContent = transparentContent();
    auto* entries = new QVBoxLayout(sidebarContent);
    // The window's own title bar sits above the content: the sidebar has its
    // ordinary padding at the top as on its other edges.
    entries->setContentsMargins(12, 12, 12, 12);
    entries->setSpacing(2);
    for (std::size_t index = 0; index < allSettingsPages.size(); ++index) {
        auto* sidebarRow = new SidebarRow(allSettingsPages[index]);
        connect(sidebarRow, &SidebarRow::selected, this, &ContentView::setPage);
        sidebarRows_[index] = sidebarRow;
    }
    entries->addWidget(sidebarRows_[0]);
    entries->addWidget(new SidebarHeader(localized("Camera")));
    entries->addWidget(sidebarRows_[1]);
    entries->addWidget(sidebarRows_[2]);
    entries->addWidget(new SidebarHeader(QStringLiteral("Orvello")));
    entries->addWidget(sidebarRows_[3]);
    entries->addStretch(1);
    sidebarScroll->setWidget(sidebarContent);
    sidebarLayout->addWidget(sidebarScroll);
    row->addWidget(sidebar);

    row->addWidget(new VerticalDivider);

    // Detail column over the window background.
    auto* detail = new QWidget;
    detail->setBackgroundRole(QPalette::Window);
    detail->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(24, 26, 24, 14);
    headerLayout->setSpacing(10);
    pageTile_ = new SymbolTile(QString(), QColor(), 26);
    pageTitle_ = new TextLabel(QString(), TextStyle::title3, TextLabel::Tone::primary, QFont::Bold);
    headerLayout->addWidget(pageTile_, 0, Qt::AlignVCenter);
    headerLayout->addWidget(pageTitle_, 0, Qt::AlignVCenter);
    headerLayout->addStretch(1);
    column->addWidget(header);

    previewPanel_ = new PreviewPanel(viewModel_);
    column->addWidget(previewPanel_);

    pageArea_ = makeScrollArea();
    auto* pageContent = transparentContent();
    pageLayout_ = new QVBoxLayout(pageContent);
    pageLayout_->setContentsMargins(24, 0, 24, 24);
    pageLayout_->setSpacing(0);
    pageLayout_->addStretch(1);
    pageArea_->setWidget(pageContent);
    column->addWidget(pageArea_, 1);

    row->addWidget(detail, 1);
}

SidebarRow* ContentView::sidebarRow(SettingsPage page) const
{
    dispatch::assertOnMainQueue();
    for (SidebarRow* row : sidebarRows_) {
        // The null check covers slots that are not filled yet; a page without a row gives nullptr.
        if (row && row->page() == page) {
            return row;
        }
    }
    return nullptr;
}

void ContentView::setPage(SettingsPage page)
{
    dispatch::assertOnMainQueue();
    // Choosing the current page again keeps its widgets and scroll position. The second condition
    // lets the very first call through, when page_ already has its default value but no view
    // exists.
    if (page == page_ && pageView_) {
        return;
    }
    page_ = page;
    // Before build() has made the layout the choice is only recorded.
    if (pageLayout_) {
        showPage();
    }
}

void ContentView::showPage()
{
    dispatch::assertOnMainQueue();
    // Needs build() to have filled all four slots; unlike sidebarRow(), this loop does not check
    // for null.
    for (SidebarRow* row : sidebarRows_) {
        row->setSelected(row->page() == page_);
    }
    const SettingsPageAppearance look = appearance(page_);
    pageTile_->setSymbol(QString::fromLatin1(look.symbol), look.tint);
    pageTitle_->setText(localizedTitle(page_));
    previewPanel_->setVisible(showsPreview(page_));

    // Only the selected page exists.
    if (pageView_) {
        // The old page is deleted at once, not on a later turn, so two pages never exist side by
        // side. A pointer obtained earlier from pageView() is invalid from here on.
        pageLayout_->removeWidget(pageView_);
        delete pageView_;
        pageView_ = nullptr;
    }
    switch (page_) {
    case SettingsPage::general:
        // The callback captures this view, which is fine because the page becomes its descendant
        // through the layout and cannot outlive it.
        pageView_ = new GeneralPage(viewModel_, extensionManager_,
                                    [this] { setShowsUninstallConfirmation(true); });
        break;
    case SettingsPage::tracking:
        pageView_ = new TrackingPage(viewModel_);
        break;
    case SettingsPage::effects:
        pageView_ = new EffectsPage(viewModel_);
        break;
    case SettingsPage::about:
        pageView_ = new AboutPage(bundle_);
        break;
    }
    pageLayout_->insertWidget(0, pageView_);
    // The scroll area is shared by the pages, so without this a new page would open at the old
    // one's scroll offset.
    pageArea_->verticalScrollBar()->setValue(0);
    // Fills the new page now; otherwise it would wait for the next announced change.
    refresh();
}

void ContentView::scheduleRefresh()
{
    dispatch::assertOnMainQueue();
    // Several announcements in one turn lead to one redraw: the first sets the flag and starts the
    // timer, the others return here.
    if (isRefreshPending_) {
        return;
    }
    isRefreshPending_ = true;
    // Passing this as the context drops the pending call if the view is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before redrawing, so that a change announced during refresh() can schedule
        // another round.
        isRefreshPending_ = false;
        refresh();
    });
}

void ContentView::refresh()
{
    dispatch::assertOnMainQueue();
    // A hidden preview is skipped. It does not go stale on screen, because showPage() makes it
    // visible and then calls refresh().
    if (showsPreview(page_)) {
        previewPanel_->refresh();
    }
    if (pageView_) {
        pageView_->refresh();
    }
}

QMessageBox* ContentView::uninstallConfirmation() const
{
    dispatch::assertOnMainQueue();
    // Null when no confirmation is open, as the guarded pointer is also cleared when the box is
    // deleted.
    return confirmation_.data();
}

void ContentView::setShowsUninstallConfirmation(bool shows)
{
    dispatch::assertOnMainQueue();
    // A repeated request is ignored, so a second box cannot be stacked on the first.
    if (shows == showsUninstallConfirmation_) {
        return;
    }
    showsUninstallConfirmation_ = shows;
    if (!shows) {
        if (confirmation_) {
            // reject() emits finished, so confirmationFinished() clears the remaining state. The
            // uninstall button was not clicked, so nothing is removed.
            confirmation_->reject();
        }
        return;
    }
    auto* box = new QMessageBox(this);
    box->setWindowTitle(QStringLiteral("Orvello"));
    box->setIconPixmap(Symbols::applicationIconPixmap(64, devicePixelRatioF()));
    box->setTextFormat(Qt::PlainText);
    box->setText(localized("Uninstall virtual camera?"));
    box->setInformativeText(
        localized("Orvello Camera will be removed: its user service stops and no longer starts at "
                  "login. The Orvello app and your physical camera will remain available. Apps "
                  "using Orvello Camera may need to be reopened."));
    auto* cancel = new PushButton(localized("Cancel"));
    auto* uninstall = new PushButton(localized("Uninstall"), PushButton::Kind::destructive);
    box->addButton(cancel, QMessageBox::RejectRole);
    box->addButton(uninstall, QMessageBox::DestructiveRole);
    // Return and Escape both lead to Cancel; uninstalling takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The box deletes itself after closing, which is why it and its button are held in guarded
    // pointers.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The question in bold above the explanation, as alerts show it.
    if (auto* question = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        question->setFont(Theme::font(TextStyle::body, QFont::Bold));
    }
    confirmation_ = box;
    uninstallChoice_ = uninstall;
    connect(box, &QMessageBox::finished, this, [this, box] { confirmationFinished(box); });
    // open() returns at once, so the answer arrives through the finished signal connected above.
    box->open();
}

void ContentView::confirmationFinished(QMessageBox* box)
{
    dispatch::assertOnMainQueue();
    // Dismissed by either button: the confirmation is over first, then the
    // chosen action runs.
    const bool uninstall = uninstallChoice_ && box->clickedButton() == uninstallChoice_.data();
    showsUninstallConfirmation_ = false;
    confirmation_ = nullptr;
    uninstallChoice_ = nullptr;
    if (uninstall) {
        // Runs after the state is reset, so anything that reacts to the deactivation already sees
        // the confirmation as closed.
        extensionManager_.deactivate();
    }
}

} // namespace orvello
