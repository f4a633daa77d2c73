#include "../TestModel.h"
#include "../UiTestEnvironment.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/Theme.h"
#include "ui/pages/GeneralPage.h"
#include "ui/shell/ContentView.h"
#include "ui/shell/MenuBarController.h"
#include "ui/shell/SettingsWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <set>

using namespace orvello;
using namespace orvello::test;

namespace {

// Renders the settings window's pages in both colour schemes into
// tests/artefacts/ui/ of the build tree, to be looked at.
class PageRenderTest : public ::testing::TestWithParam<ColorScheme> {
protected:
    // The scheme is set before a test body builds its widgets. mkpath also succeeds when the
    // directory is already there, and a failure here makes GoogleTest skip the body, so no test
    // goes on to save into a missing directory.
    void SetUp() override
    {
        viewModel_ = model_.makeModel();
        Theme::shared().setScheme(GetParam());
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(ORVELLO_UI_ARTEFACT_DIR)));
    }

    // Windows are locals of the test body and hold a reference to the view model, so they are gone
    // by the time it is released here. The event loop then runs once more while model_ still
    // exists.
    void TearDown() override
    {
        Theme::shared().setScheme(ColorScheme::light);
        viewModel_.reset();
        pumpEvents();
    }

    QString schemeName() const
    {
        return GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    }

    // Saves the window's content and checks it shows more than a blank.
    void render(SettingsWindow& window, const QString& name)
    {
        // Layout and repaint requests wait in the event queue, so they have to be handled before
        // the grab.
        pumpEvents();
        const QImage image = window.contentView()->grab().toImage();
        // The grab is in device pixels: at a ratio of 2 the image is 1560 by 1560. Callers must
        // therefore have sized the window to 780 by 780. A failed ASSERT leaves this helper but
        // not the test that called it.
        ASSERT_EQ(image.size(), QSize(780, 780) * image.devicePixelRatio());
        // Looking at one pixel in 7 along both axes keeps this cheap: at ratio 1 that is 112 by
        // 112 samples. A blank page has a single colour or very few, whereas text, its smoothed
        // edges and controls bring more than 20.
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7) {
            for (int x = 0; x < image.width(); x += 7) {
                colours.insert(image.pixel(x, y));
            }
        }
        EXPECT_GT(colours.size(), 20u) << name.toStdString();
        // The scheme is part of the name, so the dark run does not overwrite the light run's
        // picture.
        const QString path = QStringLiteral(ORVELLO_UI_ARTEFACT_DIR "/") + name + QLatin1Char('-') +
                             schemeName() + QStringLiteral(".png");
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }

    TestModel model_;
    std::shared_ptr<AppViewModel> viewModel_;
};

} // namespace

TEST_P(PageRenderTest, EveryPage)
{
    viewModel_->didUpdateCameras({{QStringLiteral("usb-1"), QStringLiteral("Integrated Camera")}});
    // Values away from their defaults, so that the effects page is drawn with moved sliders and
    // changed labels.
    VideoEffects effects;
    effects.isBackgroundBlurEnabled = false;
    effects.isEyeContactEnabled = true;
    effects.eyeContactStrength = 0.35;
    effects.brightness = 0.06;
    effects.warmth = -0.25;
    viewModel_->effects = effects;

    SettingsWindow window(*viewModel_);
    window.resize(780, 780);
    window.show();
    const struct {
        SettingsPage page;
        const char* name;
    } pages[] = {
        {SettingsPage::general, "general"},
        {SettingsPage::tracking, "tracking"},
        {SettingsPage::effects, "effects"},
        {SettingsPage::about, "about"},
    };
    for (const auto& page : pages) {
        window.contentView()->setPage(page.page);
        render(window, QString::fromLatin1(page.name));
    }
}

TEST_P(PageRenderTest, TrackingWithALivePicture)
{
    SettingsWindow window(*viewModel_);
    window.resize(780, 780);
    window.show();
    // The frame arrives after the window is shown, and render() runs the event loop before it
    // grabs, which gives the preview time to paint it.
    TestModel::deliverFrame(*viewModel_, TestModel::testPicture(1280, 720));
    render(window, QStringLiteral("tracking-live"));
}

TEST_P(PageRenderTest, StoreScreenshotWithAPortrait)
{
    // The picture software centres show (packaging/screenshots/settings.png
    // is the light one): the tracking page previewing a framed face.
    QImage portrait(QStringLiteral(ORVELLO_PORTRAIT_FIXTURE));
    // QImage is null when the file is missing or cannot be decoded. The portrait is fetched
    // separately, so its absence skips the test instead of failing it.
    if (portrait.isNull()) {
        GTEST_SKIP() << "no portrait at " ORVELLO_PORTRAIT_FIXTURE "; scripts/setup fetches it";
    }
    // Head and shoulders, 16:9, as the framing shows the portrait.
    QImage frame(1280, 720, QImage::Format_ARGB32);
    {
        // The source rectangle of 512 by 288 is 16:9 like the target, so the picture is scaled by
        // 2.5 both ways without distortion. The inner block ends the painter before the pixels are
        // read.
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(0, 0, 1280, 720), portrait, QRectF(0, 12, 512, 288));
    }
    // The row length comes from the image, since QImage may pad its rows. Here it is 1280 * 4 =
    // 5120 bytes, and the same number goes to PreviewImage so that both agree on where a row
    // starts.
    const std::size_t bytesPerRow = std::size_t(frame.bytesPerLine());
    // The pixels are copied into a buffer with shared ownership, so the preview does not depend on
    // how long the local QImage lives.
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[bytesPerRow * 720]);
    std::memcpy(pixels.get(), frame.constBits(), bytesPerRow * 720);

    viewModel_->didUpdateCameras({{QStringLiteral("usb-1"), QStringLiteral("Integrated Camera")}});
    SettingsWindow window(*viewModel_);
    window.resize(780, 780);
    window.show();
    window.contentView()->setPage(SettingsPage::tracking);
    TestModel::deliverFrame(*viewModel_, PreviewImage(1280, 720, bytesPerRow, pixels));
    render(window, QStringLiteral("screenshot-tracking"));
}

TEST_P(PageRenderTest, GermanAtTheSmallestSize)
{
    // Set before the window is built, so its texts are made in German, and declared first so that
    // it outlives the window.
    const ScopedLocale locale(QLocale(QLocale::German, QLocale::Germany));
    SettingsWindow window(*viewModel_);
    window.show();
    window.resize(720, 600);
    window.contentView()->setPage(SettingsPage::effects);
    pumpEvents();
    const QImage image = window.contentView()->grab().toImage();
    // Equality also shows that the window accepted this size: a content minimum above 720 by 600
    // would have made the grab larger. render() is not used because it insists on 780 by 780.
    EXPECT_EQ(image.size(), QSize(720, 600) * image.devicePixelRatio());
    EXPECT_TRUE(image.save(QStringLiteral(ORVELLO_UI_ARTEFACT_DIR "/effects-de-small-") +
                           schemeName() + QStringLiteral(".png")));
}

// Every text of every page is shown whole at the smallest window size, in
// English and German: no label cut off at the window's edge or by its own
// box, and no button, sidebar row or pop-up shortening its title.
TEST_P(PageRenderTest, NoTextIsClippedOrElidedAtTheSmallestSize)
{
    for (const QLocale& language : {QLocale(QLocale::English, QLocale::UnitedStates),
                                    QLocale(QLocale::German, QLocale::Germany)}) {
        const ScopedLocale locale(language);
        SCOPED_TRACE(language.name().toStdString());
        // A new view model per language. The previous pass's window referred to the old one and
        // was destroyed at the end of that pass, so replacing it here leaves no dangling
        // reference.
        viewModel_ = model_.makeModel();
        viewModel_->didUpdateCameras(
            {{QStringLiteral("usb-1"), QStringLiteral("Integrated Camera")}});
        SettingsWindow window(*viewModel_);
        window.show();
        window.resize(SettingsWindow::minimumWidth, SettingsWindow::minimumHeight);
        for (const SettingsPage page : {SettingsPage::general, SettingsPage::tracking,
                                        SettingsPage::effects, SettingsPage::about}) {
            window.contentView()->setPage(page);
            pumpEvents();
            // findChildren goes through the whole widget tree, including pages that are not
            // selected. Those are hidden and may not be laid out, so the visibility check below
            // leaves them out.
            for (QWidget* widget : window.findChildren<QWidget*>()) {
                if (!widget->isVisibleTo(&window) || widget->width() <= 0) {
                    continue;
                }
                // Widget positions are relative to their parent, so they are mapped to the window
                // before being compared with its edge.
                const QRect inWindow(widget->mapTo(&window, QPoint(0, 0)), widget->size());
                if (auto* label = qobject_cast<QLabel*>(widget);
                    label && !label->text().isEmpty()) {
                    const std::string text = label->text().toStdString();
                    EXPECT_LE(inWindow.right(), window.width()) << "beyond the window: " << text;
                    const QRect box = label->contentsRect();
                    if (label->wordWrap()) {
                        // A wrapped label grows downwards, so its height is what can fall short:
                        // heightForWidth gives the height its text needs at the present width. One
                        // pixel of difference is tolerated.
                        EXPECT_LE(label->heightForWidth(label->width()), label->height() + 1)
                            << "cut off below: " << text;
                    } else if (label->pixmap().isNull()) {
                        // Rich text (a link, a coloured letter) is measured as
                        // the label lays it out.
                        QTextDocument document;
                        document.setDefaultFont(label->font());
                        // QTextDocument adds a margin around its text by default, which would make
                        // the measured width larger than the text itself.
                        document.setDocumentMargin(0);
                        // Follows QLabel's own choice: automatic format counts as rich text only
                        // if it looks like markup. Parsing plain text as HTML could swallow
                        // characters and measure too little.
                        if (label->textFormat() == Qt::PlainText ||
                            (label->textFormat() == Qt::AutoText &&
                             !Qt::mightBeRichText(label->text()))) {
                            document.setPlainText(label->text());
                        } else {
                            document.setHtml(label->text());
                        }
                        // idealWidth is fractional, so 101.2 needs 102 whole pixels. The contents
                        // rectangle already excludes the label's margins.
                        EXPECT_LE(std::ceil(document.idealWidth()), box.width())
                            << "cut off at the side: " << text;
                    }
                } else if (qobject_cast<QAbstractButton*>(widget) ||
                           qobject_cast<QComboBox*>(widget)) {
                    // Buttons and pop-ups may shorten a title to fit, which leaves text()
                    // unchanged. Being narrower than the size hint is the sign of it.
                    EXPECT_LE(widget->sizeHint().width(), widget->width())
                        << "shortened: " << widget->metaObject()->className() << " "
                        << widget->property("text").toString().toStdString();
                    EXPECT_LE(inWindow.right(), window.width())
                        << "beyond the window: " << widget->metaObject()->className();
                }
            }
        }
    }
}

TEST_P(PageRenderTest, UninstallConfirmationAndTrayMenu)
{
    SettingsWindow window(*viewModel_);
    window.resize(780, 780);
    window.show();
    auto* general = window.contentView()->findChild<GeneralPage*>();
    ASSERT_NE(general, nullptr);
    general->uninstallButton()->click();
    QMessageBox* box = window.contentView()->uninstallConfirmation();
    ASSERT_NE(box, nullptr);
    pumpEvents();
    EXPECT_TRUE(box->grab().save(QStringLiteral(ORVELLO_UI_ARTEFACT_DIR "/uninstall-") +
                                 schemeName() + QStringLiteral(".png")));
    box->reject();

    auto loginItem = std::make_unique<FakeLoginItem>();
    loginItem->status_ = LoginItemControl::Status::enabled;
    MenuBarController controller(model_.environment(), std::move(loginItem));
    controller.applicationDidFinishLaunching();
    QMenu* menu = controller.menu();
    Q_EMIT menu->aboutToShow();
    menu->adjustSize();
    EXPECT_TRUE(menu->grab().save(QStringLiteral(ORVELLO_UI_ARTEFACT_DIR "/menu-") + schemeName() +
                                  QStringLiteral(".png")));
}

INSTANTIATE_TEST_SUITE_P(Schemes, PageRenderTest,
                         ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const auto& testParam) {
                             // The returned word ends the test's name, as in
                             // Schemes/PageRenderTest.EveryPage/Dark. GoogleTest requires it to be
                             // unique and made of letters, digits or underscores.
                             return testParam.param == ColorScheme::dark ? "Dark" : "Light";
                         });
