#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace orvello {

// A grouped card of settings rows with an optional heading above it and an
// optional note below it, 6 points apart. The card is a rounded rectangle
// (radius 10) in the control background colour with a 1 point outline in
// the primary colour at 7 % opacity.
//
// Thread-bound to the main thread.
class SettingsSection final : public QWidget {
    Q_OBJECT
public:
    SettingsSection(std::optional<QString> title, std::optional<QString> footer,
                    QWidget* parent = nullptr);

    // Appends a row (or any view) to the card; the card owns it.
    void addRow(QWidget* row);
    // Appends a SettingsDivider.
    void addDivider();

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* footerLabel() const { return footerLabel_; }
    QWidget* card() const { return card_; }

    static constexpr int spacing = 6;
    static constexpr int textInset = 4;
    static constexpr double cornerRadius = 10.0;
    static constexpr double outlineOpacity = 0.07;

private:
    QLabel* titleLabel_ = nullptr;
    QLabel* footerLabel_ = nullptr;
    QWidget* card_;
    QVBoxLayout* cardLayout_;
};

} // namespace orvello
