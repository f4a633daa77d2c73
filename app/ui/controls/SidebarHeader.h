#pragma once

#include <QLabel>

namespace orvello {

// A group heading of the sidebar: subheadline, semibold, secondary colour,
// padded 8 left and right, 18 at the top and 4 at the bottom.
//
// Thread-bound to the main thread.
class SidebarHeader final : public QLabel {
    Q_OBJECT
public:
    explicit SidebarHeader(const QString& text, QWidget* parent = nullptr);
};

} // namespace orvello
