#include "../TestModel.h"
#include "../UiTestEnvironment.h"
#include "foundation/Bundle.h"
#include "qtfoundation/Localization.h"
#include "ui/controls/PopUpButton.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/SegmentedControl.h"
#include "ui/controls/SettingsSliderRow.h"
#include "ui/controls/SettingsToggleRow.h"
#include "ui/controls/SwitchToggle.h"
#include "ui/controls/SymbolLabel.h"
#include "ui/controls/TextLabel.h"
#include "ui/controls/ValueSlider.h"
#include "ui/pages/AboutPage.h"
#include "ui/pages/EffectsPage.h"
#include "ui/pages/GeneralPage.h"
#include "ui/pages/TrackingPage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

using namespace orvello;
using namespace orvello::test;

namespace {

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override { viewModel_ = model_.makeModel(); }
    // The pages are gone by now. Releasing the view model first and then running the event loop
    // handles what is still queued while model_ exists.
    void TearDown() override
    {
        viewModel_.reset();
        pumpEvents();
    }

    // Takes ownership, gives the page a real size and hands it back. Mouse positions are computed
    // from widget sizes, so the layout has to be settled by the event loop before a test clicks or
    // drags.
    template <typename Page> std::unique_ptr<Page> show(std::unique_ptr<Page> page)
    {
        page->resize(500, page->sizeHint().height());
        page->show();
        pumpEvents();
        return page;
    }

    // Moves a slider's knob with the mouse from its position to x.
    static void dragKnob(ValueSlider* slider, int x, const std::function<void()>& whileHeld = {})
    {
        const int y = slider->height() / 2;
        // The knob's centre travels from 9 to width - 9, hence the 18 taken off the width. In a
        // slider 218 wide at half its range that is 0.5 * 200 + 9 = 109. QSlider::value() is named
        // explicitly because ValueSlider has its own value(), which returns the setting and not
        // the integer position. The formula relies on the integer range starting at 0.
        const int knob = int(std::lround(double(slider->QSlider::value()) / slider->maximum() *
                                         (slider->width() - 18))) +
                         9;
        QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, QPoint(knob, y));
        QTest::mouseMove(slider, QPoint(x, y));
        // Runs between move and release, so a caller can see what the model holds while the button
        // is still down.
        if (whileHeld) {
            whileHeld();
        }
        QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
    }

    TestModel model_;
    std::shared_ptr<AppViewModel> viewModel_;
};

} // namespace

TEST_F(PagesTest, MovingASliderAssignsTheModelAtOnce)
{
    auto tracking = show(std::make_unique<TrackingPage>(*viewModel_));
    ValueSlider* zoom = tracking->zoomSlider();
    double whileDragging = 0;
    // width - 2 lies to the right of the centre's last position, width - 9, so the slider stops at
    // its maximum. The exact comparison with 3.0 shows that the end of the range is reached
    // without a rounding remainder.
    dragKnob(zoom, zoom->width() - 2, [&] { whileDragging = viewModel_->zoomFactor.get(); });
    EXPECT_EQ(whileDragging, 3.0) << "written before the release, without a turn of the event loop";
    EXPECT_EQ(viewModel_->zoomFactor.get(), 3.0);
    // The assignment went through to the defaults as well, under this key.
    EXPECT_EQ(model_.defaults->doubleForKey(QStringLiteral("zoomFactor")), 3.0);

    // x = 0 is left of the centre's first position, 9, so this reaches the minimum.
    dragKnob(tracking->smoothingSlider(), 0);
    EXPECT_EQ(viewModel_->smoothing.get(), 0.02);

    auto effects = show(std::make_unique<EffectsPage>(*viewModel_));
    ValueSlider* warmth = effects->warmthRow()->slider();
    double warmthWhileDragging = 0;
    // effects is one record that the page replaces as a whole. A slider has to change its own
    // field and carry the others over.
    dragKnob(warmth, warmth->width() - 2,
             [&] { warmthWhileDragging = viewModel_->effects.get().warmth; });
    EXPECT_EQ(warmthWhileDragging, 1.0);
    EXPECT_EQ(viewModel_->effects.get().warmth, 1.0);
    // The rest of the record is untouched.
    VideoEffects expected;
    expected.warmth = 1.0;
    EXPECT_EQ(viewModel_->effects.get(), expected);
}

TEST_F(PagesTest, ValueLabelsFollowTheLocale)
{
    // The expected strings are in the order of the seven numbers and of shown[] below. Brightness
    // is shown relative to its limit of 0.3, so 0.15 gives +50%. Contrast and saturation are shown
    // as the distance from 1.0, so 1.4 gives +40% and 0.0 gives -100%. Warmth is a signed
    // percentage as it stands, where -0.004 rounds to 0% without a sign, and blur strength is a
    // plain one.
    struct Case {
        double zoom;
        double smoothing;
        double brightness;
        double contrast;
        double saturation;
        double warmth;
        double blur;
        const char16_t* english[7];
        const char16_t* german[7];
    } const cases[] = {
        {1.6,
         0.08,
         0.15,
         1.0,
         1.0,
         -0.004,
         0.5,
         {u"1.6x", u"0.08", u"+50%", u"0%", u"0%", u"0%", u"50%"},
         {u"1,6x", u"0,08", u"+50\u00a0%", u"0\u00a0%", u"0\u00a0%", u"0\u00a0%", u"50\u00a0%"}},
        {1.0,
         0.02,
         -0.3,
         0.7,
         0.0,
         -1.0,
         0.0,
         {u"1.0x", u"0.02", u"-100%", u"-30%", u"-100%", u"-100%", u"0%"},
         {u"1,0x", u"0,02", u"-100\u00a0%", u"-30\u00a0%", u"-100\u00a0%", u"-100\u00a0%",
          u"0\u00a0%"}},
        {3.0,
         0.25,
         0.3,
         1.4,
         2.0,
         0.25,
         1.0,
         {u"3.0x", u"0.25", u"+100%", u"+40%", u"+100%", u"+25%", u"100%"},
         {u"3,0x", u"0,25", u"+100\u00a0%", u"+40\u00a0%", u"+100\u00a0%", u"+25\u00a0%",
          u"100\u00a0%"}},
    };
    for (const bool isGerman : {false, true}) {
        // The locale is in place before the pages of this pass are built.
        const ScopedLocale locale(isGerman ? QLocale(QLocale::German, QLocale::Germany)
                                           : QLocale(QLocale::English, QLocale::UnitedStates));
        for (const Case& c : cases) {
            viewModel_->zoomFactor = c.zoom;
            viewModel_->smoothing = c.smoothing;
            VideoEffects effects;
            effects.isBackgroundBlurEnabled = true;
            effects.blurStrength = c.blur;
            effects.brightness = c.brightness;
            effects.contrast = c.contrast;
            effects.saturation = c.saturation;
            effects.warmth = c.warmth;
            viewModel_->effects = effects;
            // The pages are built after the model is filled and are neither shown nor refreshed,
            // so the constructors alone must set the label texts.
            const TrackingPage tracking(*viewModel_);
            const EffectsPage effectsPage(*viewModel_);
            const QString shown[7] = {tracking.zoomLabel()->text(),
                                      tracking.smoothingLabel()->text(),
                                      effectsPage.brightnessRow()->valueLabel()->text(),
                                      effectsPage.contrastRow()->valueLabel()->text(),
                                      effectsPage.saturationRow()->valueLabel()->text(),
                                      effectsPage.warmthRow()->valueLabel()->text(),
                                      effectsPage.blurStrengthRow()->valueLabel()->text()};
            for (int index = 0; index < 7; ++index) {
                EXPECT_EQ(shown[index],
                          QString::fromUtf16(isGerman ? c.german[index] : c.english[index]))
                    << (isGerman ? "German " : "English ") << index << " zoom " << c.zoom;
            }
        }
    }
}

TEST_F(PagesTest, ValueLabelsFitTheirColumn)
{
    const ScopedLocale locale(QLocale(QLocale::German, QLocale::Germany));
    VideoEffects effects;
    // -0.3 gives -100% with a no-break space before the percent sign, one of the longest texts
    // this column has to hold.
    effects.brightness = -0.3;
    viewModel_->effects = effects;
    auto page = show(std::make_unique<EffectsPage>(*viewModel_));
    for (SettingsSliderRow* row :
         {page->brightnessRow(), page->contrastRow(), page->saturationRow(), page->warmthRow(),
          page->blurStrengthRow()}) {
        QLabel* label = row->valueLabel();
        EXPECT_GE(label->width(), SettingsSliderRow::labelWidth);
        // Measures the text with the label's own font, since a label would cut off a wider text
        // silently.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
            << label->text().toStdString();
        EXPECT_EQ(row->slider()->width(), SettingsSliderRow::sliderWidth);
    }
    // The labels line up.
    const int right = page->brightnessRow()->valueLabel()->mapTo(page.get(), QPoint(0, 0)).x();
    // Compares the labels' left edges in the page's coordinates, because positions within their
    // own rows would say nothing about alignment.
    EXPECT_EQ(page->warmthRow()->valueLabel()->mapTo(page.get(), QPoint(0, 0)).x(), right);
}

TEST_F(PagesTest, ResetColorsIsEnabledExactlyWhileAColourIsAdjusted)
{
    auto page = show(std::make_unique<EffectsPage>(*viewModel_));
    // Lambdas without captures convert to plain function pointers, so a row can carry its change
    // to the record.
    struct Case {
        const char* what;
        void (*change)(VideoEffects&);
        bool isEnabled;
    } const cases[] = {
        {"defaults", [](VideoEffects&) {}, false},
        {"blur on", [](VideoEffects& e) { e.isBackgroundBlurEnabled = true; }, false},
        {"eye contact and mirror",
         [](VideoEffects& e) {
             e.isEyeContactEnabled = true;
             e.isMirrored = true;
         },
         false},
        {"brightness", [](VideoEffects& e) { e.brightness = 0.1; }, true},
        {"contrast", [](VideoEffects& e) { e.contrast = 1.2; }, true},
        {"saturation", [](VideoEffects& e) { e.saturation = 0.5; }, true},
        {"warmth", [](VideoEffects& e) { e.warmth = -0.2; }, true},
    };
    for (const Case& c : cases) {
        // Starts from the defaults for each row, so one row's change does not leak into the next.
        VideoEffects effects;
        c.change(effects);
        viewModel_->effects = effects;
        pumpEvents();
        // The button follows the model through refresh(), so it is read only after this call.
        page->refresh();
        EXPECT_EQ(page->resetColorsButton()->isEnabled(), c.isEnabled) << c.what;
    }

    // Mixes colour fields with others: after the reset contrast is back at 1.0 and warmth at 0.0,
    // while mirroring and the blur strength of 0.8 must survive.
    VideoEffects adjusted;
    adjusted.isMirrored = true;
    adjusted.blurStrength = 0.8;
    adjusted.contrast = 1.3;
    adjusted.warmth = 0.4;
    viewModel_->effects = adjusted;
    page->refresh();
    QTest::mouseClick(page->resetColorsButton(), Qt::LeftButton);
    VideoEffects expected = adjusted;
    expected.contrast = 1.0;
    expected.warmth = 0.0;
    EXPECT_EQ(viewModel_->effects.get(), expected) << "only the colours are reset";
    page->refresh();
    EXPECT_FALSE(page->resetColorsButton()->isEnabled());

    // Dragging a colour slider away from neutral enables it again.
    dragKnob(page->saturationRow()->slider(), 10);
    page->refresh();
    EXPECT_TRUE(page->resetColorsButton()->isEnabled());
}

TEST_F(PagesTest, BlurStrengthIsLockedWhileBlurIsOff)
{
    auto page = show(std::make_unique<EffectsPage>(*viewModel_));
    SettingsSliderRow* strength = page->blurStrengthRow();
    EXPECT_TRUE(strength->isRowDisabled());
    EXPECT_DOUBLE_EQ(strength->opacity(), 0.5);
    // The same drag as at the end of the test, where it yields 1.0. Here the row is disabled, so
    // the strength has to stay at its default of 0.5.
    dragKnob(strength->slider(), strength->slider()->width() - 2);
    EXPECT_EQ(viewModel_->effects.get().blurStrength, 0.5);
    // The toggle rows are never disabled.
    EXPECT_TRUE(page->blurRow()->toggle()->isEnabled());
    EXPECT_TRUE(page->eyeContactRow()->toggle()->isEnabled());
    // Eye contact is off by default too, and its strength row is locked in the same way.
    EXPECT_TRUE(page->eyeContactStrengthRow()->isRowDisabled());

    // The click writes to the model, and the strength row is unlocked when the page is refreshed
    // from it.
    QTest::mouseClick(page->blurRow()->toggle(), Qt::LeftButton);
    EXPECT_TRUE(viewModel_->effects.get().isBackgroundBlurEnabled);
    pumpEvents();
    page->refresh();
    EXPECT_FALSE(strength->isRowDisabled());
    EXPECT_DOUBLE_EQ(strength->opacity(), 1.0);
    EXPECT_DOUBLE_EQ(strength->slider()->value(), 0.5) << "it keeps its last value";
    dragKnob(strength->slider(), strength->slider()->width() - 2);
    EXPECT_EQ(viewModel_->effects.get().blurStrength, 1.0);
}

TEST_F(PagesTest, CameraSourceWaitsForCamerasThenOffersThem)
{
    auto page = show(std::make_unique<TrackingPage>(*viewModel_));
    EXPECT_TRUE(page->lookingForCameras()->isVisible());
    EXPECT_EQ(page->lookingForCameras()->text(), QStringLiteral("Looking for cameras..."));
    EXPECT_FALSE(page->cameraMenu()->isVisible());

    viewModel_->didUpdateCameras({{QStringLiteral("usb-1"), QStringLiteral("Desk Camera")},
                                  {QStringLiteral("usb-2"), QStringLiteral("Room & Hall Camera")}});
    page->refresh();
    EXPECT_FALSE(page->lookingForCameras()->isVisible());
    ASSERT_TRUE(page->cameraMenu()->isVisible());
    ASSERT_EQ(page->cameraMenu()->count(), 2);
    // The ampersand must come through as written, not doubled and not dropped as a shortcut
    // marker.
    EXPECT_EQ(page->cameraMenu()->itemText(1), QStringLiteral("Room & Hall Camera"));
    EXPECT_EQ(page->cameraMenu()->currentIndex(), 0) << "the first camera is chosen";

    // QComboBox emits activated when the user picks an entry, not when code changes the index.
    // Emitting it by hand stands for such a pick without opening the list.
    Q_EMIT page->cameraMenu()->activated(1);
    EXPECT_EQ(viewModel_->selectedCameraID.get(), QStringLiteral("usb-2"));
    // The choice must reach the pipeline exactly once, not merely be stored in the model.
    EXPECT_EQ(model_.pipeline->count("selectCamera usb-2"), 1);
}

// A camera that could not be switched to: the picker goes back to the camera
// in use at once, and the reason stands below it, in the user's language,
// until the notice ends.
TEST_F(PagesTest, AFailedCameraSwitchIsShownUnderThePickerWhichShowsTheCameraInUse)
{
    const ScopedLocale locale(QLocale(QLocale::German, QLocale::Germany));
    auto page = show(std::make_unique<TrackingPage>(*viewModel_));
    model_.pipeline->selected = QStringLiteral("usb-1");
    viewModel_->didUpdateCameras({{QStringLiteral("usb-1"), QStringLiteral("Desk Camera")},
                                  {QStringLiteral("usb-2"), QStringLiteral("Room & Hall Camera")}});
    page->refresh();
    EXPECT_FALSE(page->cameraNotice()->isVisible());

    Q_EMIT page->cameraMenu()->activated(1);
    ASSERT_EQ(model_.pipeline->count("selectCamera usb-2"), 1);
    viewModel_->didFailCameraSwitch(
        localizedFormat("Could not switch to %@", {QStringLiteral("Room & Hall Camera")}));
    pumpEvents();
    page->refresh();
    EXPECT_EQ(page->cameraMenu()->currentIndex(), 0);
    EXPECT_EQ(page->cameraMenu()->currentText(), QStringLiteral("Desk Camera"));
    EXPECT_TRUE(page->cameraNotice()->isVisible());
    EXPECT_EQ(page->cameraNotice()->text(),
              QStringLiteral("Wechsel zu Room & Hall Camera nicht möglich"));
    EXPECT_EQ(model_.pipeline->count("selectCamera usb-1"), 0) << "the camera in use is kept";

    viewModel_->didUpdateStatus(QStringLiteral("Kamera läuft"));
    pumpEvents();
    page->refresh();
    EXPECT_FALSE(page->cameraNotice()->isVisible());
}

TEST_F(PagesTest, SwitchesAndSegmentsWriteTheirFields)
{
    auto tracking = show(std::make_unique<TrackingPage>(*viewModel_));
    EXPECT_EQ(tracking->eyeLine()->currentIndex(), 1) << "upper third";
    EXPECT_EQ(tracking->eyeLine()->title(0), QStringLiteral("Center"));
    // The segment's own rectangle supplies the click position, so the test does not depend on the
    // titles' widths.
    QTest::mouseClick(tracking->eyeLine(), Qt::LeftButton, Qt::NoModifier,
                      tracking->eyeLine()->segmentRect(0).center());
    EXPECT_EQ(viewModel_->headPosition.get(), HeadPosition::center);
    QTest::mouseClick(tracking->faceTrackingRow()->toggle(), Qt::LeftButton);
    EXPECT_FALSE(viewModel_->isFaceTrackingEnabled.get());

    auto general =
        show(std::make_unique<GeneralPage>(*viewModel_, viewModel_->extensionManager(), [] {}));
    // Capture is enabled to begin with, so one click pauses it. The status line and symbol are
    // derived from the model and change on refresh().
    QTest::mouseClick(general->automaticCaptureRow()->toggle(), Qt::LeftButton);
    EXPECT_FALSE(viewModel_->isEnabled.get());
    general->refresh();
    EXPECT_EQ(general->statusLineLabel()->text(), QStringLiteral("Paused"));
    EXPECT_EQ(general->statusSymbol()->symbol(), QStringLiteral("video.slash"));
    // The preview status is checked with capture enabled, the preview switched on and the camera
    // reported as running. The event loop runs before the page is refreshed.
    viewModel_->isEnabled = true;
    viewModel_->isPreviewEnabled = true;
    viewModel_->didChangeCaptureActive(true);
    pumpEvents();
    general->refresh();
    EXPECT_EQ(general->statusSymbol()->symbol(), QStringLiteral("video.fill"));
    EXPECT_EQ(general->statusLineLabel()->text(), QStringLiteral("Preview active"));
}

TEST_F(PagesTest, AboutShowsVersionBuildAndWebsite)
{
    EXPECT_EQ(AboutPage::websiteLinkText(AboutPage::websiteUrl()), QStringLiteral("orvello.io"));
    // The link text leaves out the scheme, so that is checked on the address itself.
    EXPECT_EQ(AboutPage::websiteUrl().scheme(), QStringLiteral("https"));

    QTemporaryDir resources;
    // Truncate removes the previous contents, so a key from an earlier call cannot linger. The
    // file is closed when the QFile goes out of scope, which puts the text on disk before a Bundle
    // reads it. A failed ASSERT leaves only the lambda.
    const auto writeInfo = [&resources](const QByteArray& text) {
        QFile info(resources.filePath(QStringLiteral("Info")));
        ASSERT_TRUE(info.open(QIODevice::WriteOnly | QIODevice::Truncate));
        info.write(text);
    };
    writeInfo("CFBundleShortVersionString=1.2\nCFBundleVersion=34\n");
    // A new Bundle is built for each check, so values read from an earlier version of the file
    // cannot be reused.
    EXPECT_EQ(AboutPage::versionText(Bundle(resources.path().toStdString())),
              QStringLiteral("1.2 (34)"));
    // A missing key shows as a question mark in its place and leaves the other part alone: without
    // the build number 1.2 (34) becomes 1.2 (?).
    writeInfo("CFBundleShortVersionString=1.2\n");
    EXPECT_EQ(AboutPage::versionText(Bundle(resources.path().toStdString())),
              QStringLiteral("1.2 (?)"));
    writeInfo("");
    EXPECT_EQ(AboutPage::versionText(Bundle(resources.path().toStdString())),
              QStringLiteral("? (?)"));

    // The program's own bundle has both.
    AboutPage page(Bundle::main());
    EXPECT_EQ(page.versionLabel()->text(), AboutPage::versionText(Bundle::main()));
    // A question mark here would mean that the running program's own bundle lacks the version or
    // the build number.
    EXPECT_FALSE(page.versionLabel()->text().contains(QLatin1Char('?')));
    // The angle brackets tie the match to the visible text between the link's tags. The address
    // inside the tag would not satisfy it.
    EXPECT_TRUE(page.websiteLabel()->text().contains(QStringLiteral(">orvello.io<")));
    EXPECT_EQ(page.wordmarkLabel()->accessibleName(), QStringLiteral("Orvello"));
    ASSERT_FALSE(page.iconLabel()->pixmap().isNull()) << "the bundle's icon resource";
}
