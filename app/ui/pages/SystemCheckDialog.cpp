#include "ui/pages/SystemCheckDialog.h"

#include "dispatch/MainQueue.h"
#include "dispatch/QueueChecks.h"
#include "dispatch/SerialQueue.h"
#include "model/AppViewModel.h"
#include "qtfoundation/Localization.h"
#include "systemcheck/SystemCheck.h"
#include "ui/controls/TextLabel.h"
#include "ui/shell/CommandLine.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvello {

SystemCheckDialog::SystemCheckDialog(Preparation prepare, QWidget* parent)
    : QDialog(parent), prepare_(std::move(prepare)),
      queue_(std::make_unique<dispatch::SerialQueue>("io.orvello.systemCheck"))
{
    dispatch::assertOnMainQueue();
    setWindowTitle(localized("Why a program does not see Orvello Camera"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(10);

    auto* intro = new TextLabel(
        localized("One line per step between Orvello and the programs that read Orvello Camera. "
                  "The report is in English so that you can paste it into a bug report."),
        TextStyle::body, TextLabel::Tone::secondary);
    intro->setWrapping(true);
    layout->addWidget(intro);

    summary_ = new TextLabel(QString(), TextStyle::body);
    summary_->setWrapping(true);
    layout->addWidget(summary_);

    report_ = new QPlainTextEdit;
    report_->setReadOnly(true);
    report_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    report_->setMinimumSize(640, 320);
    layout->addWidget(report_, 1);

    auto* buttons = new QDialogButtonBox;
    checkAgain_ = buttons->addButton(localized("Check again"), QDialogButtonBox::ActionRole);
    copy_ = buttons->addButton(localized("Copy"), QDialogButtonBox::ActionRole);
    auto* close = buttons->addButton(localized("Close"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    connect(checkAgain_, &QPushButton::clicked, this, [this] { startCheck(); });
    connect(copy_, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(reportText());
        summary_->setText(localized("Copied to the clipboard."));
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    resize(760, 520);
}

SystemCheckDialog::~SystemCheckDialog()
{
    // The queue's destructor runs a check in progress to its end; its
    // report then finds the dialog gone.
    queue_.reset();
}

SystemCheckDialog::Preparation SystemCheckDialog::systemCheck(AppViewModel& viewModel)
{
    return [&viewModel] {
        dispatch::assertOnMainQueue();
        // What the model knows of its camera, copied now: the check reads
        // it on its own queue.
        systemcheck::ApplicationCamera camera;
        camera.isCapturing = viewModel.isCaptureActive.get();
        const QString selected = viewModel.selectedCameraID.get();
        for (const auto& device : viewModel.availableCameras.get()) {
            if (device.id == selected) {
                camera.name = device.name.toStdString();
            }
        }
        return [camera] {
            systemcheck::SystemProbes probes;
            auto version = orvelloVersionText();
            while (!version.empty() && version.back() == '\n') {
                version.pop_back();
            }
            auto environment = probes.environment(version);
            environment.applicationCamera = [camera] {
                return camera;
            };
            return systemcheck::SystemCheck(std::move(environment)).run();
        };
    };
}

void SystemCheckDialog::startCheck()
{
    dispatch::assertOnMainQueue();
    if (isChecking_) {
        return;
    }
    isChecking_ = true;
    checkAgain_->setEnabled(false);
    copy_->setEnabled(false);
    summary_->setText(localized("Checking..."));
    report_->clear();
    auto work = prepare_();
    QPointer<SystemCheckDialog> dialog(this);
    queue_->async([work = std::move(work), dialog] {
        auto report = std::make_shared<systemcheck::CheckReport>(work());
        dispatch::mainQueue().async([dialog, report] {
            if (dialog) {
                dialog->showReport(*report);
            }
        });
    });
}

QString SystemCheckDialog::reportText() const
{
    return report_->toPlainText();
}

void SystemCheckDialog::showReport(const systemcheck::CheckReport& report)
{
    dispatch::assertOnMainQueue();
    isChecking_ = false;
    checkAgain_->setEnabled(true);
    copy_->setEnabled(true);
    summary_->setText(report.isHealthy()
                          ? localized("Every step is fine.")
                          : localized("Some steps need attention: each PROBLEM line ends with "
                                      "its fix."));
    report_->setPlainText(QString::fromStdString(report.text()));
    Q_EMIT checkFinished();
}

} // namespace orvello
