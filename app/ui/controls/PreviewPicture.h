#pragma once

#include "pipeline/PreviewImage.h"

#include <QImage>
#include <QWidget>
#include <optional>

namespace orvello {

// The live picture of the settings window: a 16 : 9 area as wide as the
// panel but at most 280 points high, centred, with rounded corners (radius
// 10) and a hairline outline. It shows the processed frame scaled to fit,
// or, without a frame, the "video.slash" symbol above the status line.
//
// Thread-bound to the main thread.
class PreviewPicture final : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumHeight = 280;
    static constexpr double cornerRadius = 10.0;
    static constexpr double outlineOpacity = 0.08;

    explicit PreviewPicture(QWidget* parent = nullptr);

    void setImage(const std::optional<PreviewImage>& image);
    void setStatusLine(const QString& statusLine);

    bool showsImage() const { return !image_.isNull(); }
    const QString& statusLine() const { return statusLine_; }

    // The 16 : 9 area inside the widget.
    QRectF pictureRect() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The frame as a QImage that shares the frame's pixels (BGRA in memory
    // is ARGB32 on a little-endian machine).
    static QImage wrap(const PreviewImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    const void* imagePixels_ = nullptr;
    QString statusLine_;
};

} // namespace orvello
