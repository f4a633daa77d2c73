#pragma once

#include <QWidget>

namespace orvello {

// The sidebar's backdrop: the sidebar colour of the scheme behind the rows.
//
// Thread-bound to the main thread.
class SidebarBackground final : public QWidget {
    Q_OBJECT
public:
    explicit SidebarBackground(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvello
