#pragma once

#include <QStringList>
#include <QWidget>

namespace orvello {

// A segmented control: a row of mutually exclusive segments of equal width,
// sized to the widest title. A click or the arrow keys choose a segment.
// activated(int) is sent for the user's choices only; setCurrentIndex() is
// silent.
//
// Thread-bound to the main thread.
class SegmentedControl final : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& titles, QWidget* parent = nullptr);

    int currentIndex() const { return currentIndex_; }
    void setCurrentIndex(int index);
    int count() const { return int(titles_.size()); }
    QString title(int index) const { return titles_.value(index); }

    // The segment's area in widget coordinates.
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int segmentWidth() const;
    int segmentAt(const QPoint& position) const;
    void choose(int index);

    QStringList titles_;
    int currentIndex_ = -1;
    int pressedIndex_ = -1;
    bool showsFocusRing_ = false;
};

} // namespace orvello
