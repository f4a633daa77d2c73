#pragma once

#include <QWidget>

class QVBoxLayout;

namespace orvello {

class SettingsSection;

// The content of one settings page: its sections stacked top to bottom,
// 22 points apart. A page keeps no state; refresh() shows the model's.
//
// Thread-bound to the main thread.
class SettingsPageView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPageView(QWidget* parent = nullptr);

    // Reads every field the page shows, without writing any.
    virtual void refresh() = 0;

    static constexpr int sectionSpacing = 22;

protected:
    void addSection(SettingsSection* section);
    void addWidget(QWidget* widget, Qt::Alignment alignment = {});

private:
    QVBoxLayout* layout_;
};

} // namespace orvello
