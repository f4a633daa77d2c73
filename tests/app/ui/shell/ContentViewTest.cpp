#include "ui/shell/ContentView.h"

#include "../TestModel.h"
#include "../UiTestEnvironment.h"
#include "link/ExtensionManager.h"
#include "ui/controls/PreviewPicture.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/SidebarRow.h"
#include "ui/controls/SwitchToggle.h"
#include "ui/controls/TextLabel.h"
#include "ui/pages/GeneralPage.h"
#include "ui/shell/PreviewPanel.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>

using namespace orvello;
using namespace orvello::test;
using Kind = sysext::SystemExtensionRequest::Kind;

namespace {

// The members depend on each other from top to bottom: the view is built on the view model, which
// is made by model_. Keep that order, and the reverse one in TearDown(), when adding a member.
class ContentViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewModel_ = model_.makeModel();
        view_ = std::make_unique<ContentView>(*viewModel_);
        // The view is shown because isVisible() is false for a child of a hidden window, which
        // would make the preview panel checks fail whatever the page.
        view_->resize(780, 780);
        view_->show();
        pumpEvents();
    }

    void TearDown() override
    {
        // The view goes first because it was built on a reference to the view model. The events
        // are pumped last, so work still queued by either runs while model_ exists.
        view_.reset();
        viewModel_.reset();
        pumpEvents();
    }

    // Looks the button up by its exact text in the box that is open now. Null means either that no
    // box is open or that it has no such button, and a result must be fetched again once the box
    // has closed and reopened.
    QAbstractButton* confirmationButton(const QString& title) const
    {
        QMessageBox* box = view_->uninstallConfirmation();
        if (!box) {
            return nullptr;
        }
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == title) {
                return button;
            }
        }
        return nullptr;
    }

    TestModel model_;
    std::shared_ptr<AppViewModel> viewModel_;
    std::unique_ptr<ContentView> view_;
};

} // namespace

TEST_F(ContentViewTest, OpensOnGeneralAndShowsThePreviewOnlyWithTrackingAndEffects)
{
    EXPECT_EQ(view_->page(), SettingsPage::general);
    EXPECT_TRUE(view_->sidebarRow(SettingsPage::general)->isSelected());
    EXPECT_EQ(view_->pageTitle()->text(), QStringLiteral("General"));
    EXPECT_TRUE(view_->findChild<GeneralPage*>());

    struct Case {
        SettingsPage page;
        const char* title;
        bool hasPreview;
    } const cases[] = {
        {SettingsPage::tracking, "Tracking", true},
        {SettingsPage::effects, "Effects", true},
        {SettingsPage::about, "About", false},
        {SettingsPage::general, "General", false},
    };
    // The order of the cases matters: tracking to effects keeps the panel, effects to about has to
    // hide it, and the last step returns to the page the view opened on.
    for (const Case& c : cases) {
        QTest::mouseClick(view_->sidebarRow(c.page), Qt::LeftButton);
        EXPECT_EQ(view_->page(), c.page);
        EXPECT_EQ(view_->pageTitle()->text(), QString::fromLatin1(c.title));
        EXPECT_EQ(view_->previewPanel()->isVisible(), c.hasPreview) << c.title;
        // Every row is checked, not just the clicked one, so a previous row that stays selected
        // fails the test. No events are pumped here, so the change of page must be complete when
        // the click returns.
        for (SettingsPage other : allSettingsPages) {
            EXPECT_EQ(view_->sidebarRow(other)->isSelected(), other == c.page);
        }
        // Only the selected page exists.
        EXPECT_EQ(view_->findChildren<SettingsPageView*>().size(), 1);
    }
}

TEST_F(ContentViewTest, TurningThePreviewOnShowsAPageWithThePreview)
{
    struct Case {
        SettingsPage from;
        SettingsPage shown;
    } const cases[] = {
        {SettingsPage::general, SettingsPage::tracking},
        {SettingsPage::about, SettingsPage::tracking},
        {SettingsPage::effects, SettingsPage::effects},
        {SettingsPage::tracking, SettingsPage::tracking},
    };
    for (const Case& c : cases) {
        // The preview goes off before each case so that the assignment after setPage() is a real
        // change from off to on. From general it must lead to tracking, while effects already has
        // the panel and stays.
        viewModel_->isPreviewEnabled = false;
        view_->setPage(c.from);
        viewModel_->isPreviewEnabled = true;
        EXPECT_EQ(view_->page(), c.shown) << int(c.from);
        EXPECT_TRUE(view_->previewPanel()->isVisible());
    }
    // Turning it off changes no page.
    view_->setPage(SettingsPage::effects);
    viewModel_->isPreviewEnabled = false;
    EXPECT_EQ(view_->page(), SettingsPage::effects);
}

TEST_F(ContentViewTest, AViewCreatedWhileThePreviewIsOnOpensOnTracking)
{
    viewModel_->isPreviewEnabled = true;
    // The preview is on before this second view exists, so no change arrives after its
    // construction. It has to read the current value itself to open on tracking.
    ContentView another(*viewModel_);
    EXPECT_EQ(another.page(), SettingsPage::tracking);
}

TEST_F(ContentViewTest, PreviewSwitchIsBoundAndDisabledWhileAutomaticCaptureIsOff)
{
    view_->setPage(SettingsPage::tracking);
    SwitchToggle* previewSwitch = view_->previewPanel()->previewSwitch();
    EXPECT_TRUE(previewSwitch->isEnabled());
    QTest::mouseClick(previewSwitch, Qt::LeftButton);
    EXPECT_TRUE(viewModel_->isPreviewEnabled.get()) << "the switch writes through at once";
    // One click must start capture exactly once; a second start from the view model writing back
    // to the switch would show up here.
    EXPECT_EQ(model_.pipeline->count("startCapture"), 1);
    QTest::mouseClick(previewSwitch, Qt::LeftButton);
    EXPECT_FALSE(viewModel_->isPreviewEnabled.get());

    viewModel_->isEnabled = false;
    // The switch is bound to the view model, and its enabled state is read only after the queued
    // events have run.
    pumpEvents();
    EXPECT_FALSE(previewSwitch->isEnabled());
    // A click on the disabled switch must change neither side: the property and the check mark are
    // both read afterwards, since one could move without the other.
    QTest::mouseClick(previewSwitch, Qt::LeftButton);
    EXPECT_FALSE(viewModel_->isPreviewEnabled.get());
    EXPECT_FALSE(previewSwitch->isChecked());
}

TEST_F(ContentViewTest, PictureShowsTheFrameOrThePlaceholderWithTheStatusLine)
{
    view_->setPage(SettingsPage::effects);
    PreviewPicture* picture = view_->previewPanel()->picture();
    EXPECT_FALSE(picture->showsImage());
    EXPECT_EQ(picture->statusLine(), viewModel_->statusLine());
    // 16 : 9, at most 280 high.
    const QRectF area = picture->pictureRect();
    EXPECT_LE(area.height(), 280.0);
    // The tolerance leaves room for whole pixels: at a height of 280 the exact width is 497.8, and
    // 498 / 280 = 1.7786 against 1.7778.
    EXPECT_NEAR(area.width() / area.height(), 16.0 / 9.0, 0.01);

    TestModel::deliverFrame(*viewModel_, TestModel::testPicture());
    // The frame is handed to the view model, not to the picture, so the events must run before the
    // picture can be expected to show it.
    pumpEvents();
    EXPECT_TRUE(picture->showsImage());

    // The camera stops: the frame goes, the status line comes back.
    viewModel_->didChangeCaptureActive(false);
    pumpEvents();
    EXPECT_FALSE(picture->showsImage());
    EXPECT_EQ(picture->statusLine(), viewModel_->statusLine());
}

TEST_F(ContentViewTest, PreviewFrameIsWrappedWithoutCopyingItsPixels)
{
    const PreviewImage frame = TestModel::testPicture(64, 36);
    const QImage wrapped = PreviewPicture::wrap(frame);
    ASSERT_FALSE(wrapped.isNull());
    // Equal addresses prove that the image uses the frame's own buffer, so the buffer must outlive
    // the image. constBits() is needed for this, because bits() may detach and return a copy.
    EXPECT_EQ(wrapped.constBits(), frame.pixels());
    // This format takes 4 bytes a pixel, so a row of 64 needs 256 bytes. That is why the row
    // length of 100 below gives a null image.
    EXPECT_EQ(wrapped.format(), QImage::Format_ARGB32);
    // A frame whose rows are shorter than its width says is refused.
    EXPECT_TRUE(PreviewPicture::wrap(PreviewImage(64, 36, 100, frame.sharedPixels())).isNull());
}

TEST_F(ContentViewTest, CancelRemovesNothingAndUninstallAsksOnce)
{
    auto* general = view_->findChild<GeneralPage*>();
    ASSERT_NE(general, nullptr);

    QTest::mouseClick(general->uninstallButton(), Qt::LeftButton);
    ASSERT_TRUE(view_->showsUninstallConfirmation());
    QMessageBox* box = view_->uninstallConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Uninstall virtual camera?"));
    EXPECT_EQ(
        box->informativeText(),
        QStringLiteral("Orvello Camera will be removed: its user service stops and no longer "
                       "starts at login. The Orvello app and your physical camera will remain "
                       "available. Apps using Orvello Camera may need to be reopened."));
    // With the count fixed at two, the lookups by title below cover the whole box, and an extra
    // button would fail here.
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->buttonRole(confirmationButton(QStringLiteral("Cancel"))),
              QMessageBox::RejectRole);
    EXPECT_EQ(box->buttonRole(confirmationButton(QStringLiteral("Uninstall"))),
              QMessageBox::DestructiveRole);
    // The cast is not checked at run time; it relies on the box creating this button as a
    // PushButton.
    EXPECT_EQ(static_cast<PushButton*>(confirmationButton(QStringLiteral("Uninstall")))->kind(),
              PushButton::Kind::destructive);

    QTest::mouseClick(confirmationButton(QStringLiteral("Cancel")), Qt::LeftButton);
    pumpEvents();
    EXPECT_FALSE(view_->showsUninstallConfirmation());
    EXPECT_TRUE(model_.systemExtensions.requests.empty());

    QTest::mouseClick(general->uninstallButton(), Qt::LeftButton);
    // The box of the first round is closed, so the button is looked up again, and checked for null
    // before it is clicked.
    ASSERT_NE(confirmationButton(QStringLiteral("Uninstall")), nullptr);
    QTest::mouseClick(confirmationButton(QStringLiteral("Uninstall")), Qt::LeftButton);
    pumpEvents();
    EXPECT_FALSE(view_->showsUninstallConfirmation());
    EXPECT_EQ(model_.systemExtensions.count(Kind::Deactivation), 1);
    // One deactivation and one request in total together mean that nothing else was sent, neither
    // by Cancel nor by the second round.
    EXPECT_EQ(model_.systemExtensions.requests.size(), 1u);
}

TEST_F(ContentViewTest, InstallButtonsWaitForThePendingRequest)
{
    auto* general = view_->findChild<GeneralPage*>();
    ASSERT_NE(general, nullptr);
    EXPECT_TRUE(general->buttonRow()->isEnabled());
    EXPECT_EQ(general->extensionStatusLabel()->text(),
              viewModel_->extensionManager().statusMessage.get());

    QTest::mouseClick(general->registerButton(), Qt::LeftButton);
    // The count is read before any events are pumped, so the request has to go out during the
    // click itself.
    EXPECT_EQ(model_.systemExtensions.count(Kind::Activation), 1)
        << "no confirmation for registering";
    pumpEvents();
    EXPECT_FALSE(general->registerButton()->isEnabled());
    EXPECT_FALSE(general->uninstallButton()->isEnabled());
    EXPECT_EQ(general->extensionStatusLabel()->text(),
              QStringLiteral("Requesting installation..."));
    // The first request is still pending, so this click lands on a disabled button and the total
    // must stay at one.
    QTest::mouseClick(general->registerButton(), Qt::LeftButton);
    EXPECT_EQ(model_.systemExtensions.requests.size(), 1u);
}

// The window has a title bar of its own above the content: the sidebar's
// first row sits at the sidebar's ordinary padding, as on its other edges,
// with no blank band above it.
TEST_F(ContentViewTest, TheSidebarStartsAtItsOrdinaryPadding)
{
    const QPoint corner = view_->sidebarRow(SettingsPage::general)->mapTo(view_.get(), QPoint());
    EXPECT_EQ(corner, QPoint(12, 12));
}
