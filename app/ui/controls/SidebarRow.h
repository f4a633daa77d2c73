#pragma once

#include "ui/controls/SettingsPage.h"

#include <QAbstractButton>

namespace orvello {

// One selectable entry of the sidebar: the page's symbol tile (24 points)
// and title over a rounded highlight (radius 8, the primary colour at 10 %)
// while it is the selected page. The whole row reacts to clicks; a click
// sends selected(page). It is checkable so assistive technology reads the
// selection, but only setSelected() changes that state.
//
// Thread-bound to the main thread.
class SidebarRow final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SidebarRow(SettingsPage page, QWidget* parent = nullptr);

    SettingsPage page() const { return page_; }
    void setSelected(bool isSelected);
    bool isSelected() const { return isChecked(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int tileSize = 24;
    static constexpr int spacing = 10;
    static constexpr int horizontalPadding = 8;
    static constexpr int verticalPadding = 6;
    static constexpr double cornerRadius = 8.0;
    static constexpr double selectionOpacity = 0.1;

Q_SIGNALS:
    void selected(orvello::SettingsPage page);

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;
    bool hitButton(const QPoint& position) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    SettingsPage page_;
    bool showsFocusRing_ = false;
};

} // namespace orvello
