#pragma once

#include "systemcheck/CheckReport.h"

#include <QDialog>
#include <functional>
#include <memory>

class QPlainTextEdit;
class QPushButton;

namespace orvello {

namespace dispatch {
class SerialQueue;
}

class AppViewModel;
class TextLabel;

// The system check's report in a window: a summary, the report as
// read-only text (English, to be pasted into a bug report), and "Check
// again", "Copy" and "Close". The check runs on a queue of the dialog's
// own, so the window stays responsive while PipeWire and the session bus
// are asked; its report is shown on the main thread.
//
// Thread-bound to the main thread. Destroying the dialog while a check runs
// waits for that check (a few seconds at most: each probe has a timeout).
class SystemCheckDialog final : public QDialog {
    Q_OBJECT
public:
    // Called on the main thread at every start of a check: the work for the
    // check's queue, with whatever it needs of the main thread's state
    // already copied into it.
    using Preparation = std::function<std::function<systemcheck::CheckReport()>()>;

    explicit SystemCheckDialog(Preparation prepare, QWidget* parent = nullptr);
    ~SystemCheckDialog() override;

    // The check of this machine, with the application's camera as the
    // model knows it.
    static Preparation systemCheck(AppViewModel& viewModel);

    // Starts a check unless one runs.
    void startCheck();

    bool isChecking() const { return isChecking_; }
    QString reportText() const;
    TextLabel* summaryLabel() const { return summary_; }
    QPushButton* checkAgainButton() const { return checkAgain_; }
    QPushButton* copyButton() const { return copy_; }

Q_SIGNALS:
    void checkFinished();

private:
    void showReport(const systemcheck::CheckReport& report);

    Preparation prepare_;
    std::unique_ptr<dispatch::SerialQueue> queue_;
    bool isChecking_ = false;
    TextLabel* summary_;
    QPlainTextEdit* report_;
    QPushButton* checkAgain_;
    QPushButton* copy_;
};

} // namespace orvello
