// The camera check's window: the General page's button opens it and runs
// the check off the main thread; the report, its summary and "Copy"; both
// colour schemes and German rendered for a look.

#include "ui/pages/SystemCheckDialog.h"

#include "../TestModel.h"
#include "../UiTestEnvironment.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/TextLabel.h"
#include "ui/controls/Theme.h"
#include "ui/pages/GeneralPage.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace orvello;
using namespace orvello::test;
using namespace orvello::systemcheck;

namespace {

CheckReport reportWith(CheckStatus status)
{
    CheckReport report;
    report.lines.push_back({"PipeWire", CheckStatus::ok, "PipeWire 1.0.5 answers.", ""});
    report.lines.push_back({"Firefox profile \"default-release\"", status,
                            "media.webrtc.camera.allow-pipewire is not set.",
                            "In Firefox open about:config, set it to true."});
    return report;
}

bool waitForCheck(SystemCheckDialog& dialog)
{
    QElapsedTimer timer;
    timer.start();
    while (dialog.isChecking() && timer.elapsed() < 20000) {
        pumpEvents();
        QTest::qWait(5);
    }
    return !dialog.isChecking();
}

class SystemCheckDialogTest : public ::testing::TestWithParam<ColorScheme> {
protected:
    void SetUp() override
    {
        ensureApplication();
        Theme::shared().setScheme(GetParam());
    }
    void TearDown() override
    {
        Theme::shared().setScheme(ColorScheme::light);
        pumpEvents();
    }
    QString schemeName() const
    {
        return GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    }
};

TEST_P(SystemCheckDialogTest, runsTheCheckOffTheMainThreadAndShowsAndCopiesTheReport)
{
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> isOnMainThread{true};
    CheckStatus status = CheckStatus::problem;
    SystemCheckDialog dialog([&] {
        const auto prepared = status;
        return [&isOnMainThread, mainThread, prepared] {
            isOnMainThread = std::this_thread::get_id() == mainThread;
            return reportWith(prepared);
        };
    });
    dialog.show();
    dialog.startCheck();
    EXPECT_FALSE(dialog.checkAgainButton()->isEnabled()) << "one check at a time";
    ASSERT_TRUE(waitForCheck(dialog));
    EXPECT_FALSE(isOnMainThread);
    EXPECT_EQ(dialog.reportText().toStdString(), reportWith(CheckStatus::problem).text());
    EXPECT_TRUE(dialog.summaryLabel()->text().contains(QStringLiteral("PROBLEM")));
    EXPECT_TRUE(dialog.checkAgainButton()->isEnabled());

    dialog.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dialog.reportText());

    status = CheckStatus::ok;
    dialog.checkAgainButton()->click();
    ASSERT_TRUE(waitForCheck(dialog));
    EXPECT_EQ(dialog.summaryLabel()->text(), QStringLiteral("Every step is fine."));

    ASSERT_TRUE(QDir().mkpath(QStringLiteral(ORVELLO_UI_ARTEFACT_DIR)));
    pumpEvents();
    EXPECT_TRUE(dialog.grab().save(QStringLiteral(ORVELLO_UI_ARTEFACT_DIR "/system-check-") +
                                   schemeName() + QStringLiteral(".png")));
}

TEST_P(SystemCheckDialogTest, speaksGermanAroundTheEnglishReport)
{
    const ScopedLocale locale(QLocale(QLocale::German, QLocale::Germany));
    SystemCheckDialog dialog([] {
        return [] {
            return reportWith(CheckStatus::problem);
        };
    });
    dialog.show();
    dialog.startCheck();
    ASSERT_TRUE(waitForCheck(dialog));
    EXPECT_EQ(dialog.copyButton()->text(), QStringLiteral("Kopieren"));
    EXPECT_TRUE(dialog.summaryLabel()->text().startsWith(QStringLiteral("Einige Schritte")));
    EXPECT_TRUE(dialog.reportText().startsWith(QStringLiteral("OK      PipeWire:")));
    pumpEvents();
    EXPECT_TRUE(dialog.grab().save(QStringLiteral(ORVELLO_UI_ARTEFACT_DIR "/system-check-de-") +
                                   schemeName() + QStringLiteral(".png")));
}

TEST_P(SystemCheckDialogTest, theGeneralPagesButtonOpensTheCheckOfThisMachine)
{
    TestModel model;
    auto viewModel = model.makeModel();
    {
        GeneralPage page(*viewModel, viewModel->extensionManager(), [] {});
        page.show();
        pumpEvents();
        EXPECT_EQ(page.systemCheckDialog(), nullptr);
        page.checkButton()->click();
        auto* dialog = page.systemCheckDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        ASSERT_TRUE(waitForCheck(*dialog));
        // This machine's report, whatever it holds: the first line names the
        // program and the kernel.
        EXPECT_TRUE(dialog->reportText().startsWith(QStringLiteral("NOTE    System: orvello ")))
            << dialog->reportText().toStdString();
        RecordProperty("report", dialog->reportText().toStdString());
        // A second press reuses the window.
        page.checkButton()->click();
        EXPECT_EQ(page.systemCheckDialog(), dialog);
        ASSERT_TRUE(waitForCheck(*dialog));
    }
    viewModel.reset();
    pumpEvents();
}

INSTANTIATE_TEST_SUITE_P(Schemes, SystemCheckDialogTest,
                         ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const auto& testParam) {
                             return testParam.param == ColorScheme::dark ? "Dark" : "Light";
                         });

} // namespace
