#pragma once

#include <QWidget>

namespace orvello {

// The rounded card behind the rows of a SettingsSection.
//
// Thread-bound to the main thread.
class SettingsCard final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvello
