/*
 * Shows either a frame or a placeholder in a centred 16 : 9 area. setImage() wraps the frame's
 * pixels without copying them and setStatusLine() stores the placeholder text; each asks for a
 * repaint only when the visible result can change. paintEvent() takes the area from pictureRect(),
 * clips to its rounded shape, draws one of the two contents and then strokes the outline on top.
 */
#include "ui/controls/PreviewPicture.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Symbols.h"
#include "ui/controls/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

namespace orvello {

namespace {

constexpr double kAspect = 16.0 / 9.0;
constexpr int kPlaceholderPadding = 16;
constexpr int kPlaceholderSpacing = 8;

// QImage calls this when the last copy sharing the buffer is gone. It deletes the heap-allocated
// shared_ptr made in wrap(), which gives up that one reference to the frame.
void releaseFrame(void* shared)
{
    delete static_cast<std::shared_ptr<const std::uint8_t[]>*>(shared);
}

} // namespace

QImage PreviewPicture::wrap(const PreviewImage& image)
{
    dispatch::assertOnMainQueue();
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN,
                  "BGRA bytes are ARGB32 only on little-endian machines");
    // Rows may be padded but not short: a width of 1920 needs at least 7680 bytes per row.
    // Widening before the multiplication keeps it from overflowing int. A frame that fails gives a
    // null image, which paints as the placeholder.
    if (image.width() <= 0 || image.height() <= 0 || !image.pixels() ||
        image.bytesPerRow() < std::size_t(image.width()) * 4) {
        return {};
    }
    // The QImage keeps a reference to the frame's pixels until it is gone.
    auto* keepAlive = new std::shared_ptr<const std::uint8_t[]>(image.sharedPixels());
    return QImage(image.pixels(), image.width(), image.height(), qsizetype(image.bytesPerRow()),
                  QImage::Format_ARGB32, releaseFrame, keepAlive);
}

PreviewPicture::PreviewPicture(QWidget* parent) : QWidget(parent)
{
    dispatch::assertOnMainQueue();
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Layouts consult heightForWidth() only when the size policy carries this flag.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void PreviewPicture::setImage(const std::optional<PreviewImage>& image)
{
    dispatch::assertOnMainQueue();
    const void* pixels = image ? static_cast<const void*>(image->pixels()) : nullptr;
    // Frames are told apart by buffer address, so a new picture must come in a new buffer. While
    // image_ holds the old pixels, their address can't be reused for another frame. An empty
    // optional counts as a null address and brings back the placeholder.
    if (pixels == imagePixels_) {
        return;
    }
    imagePixels_ = pixels;
    image_ = image ? wrap(*image) : QImage();
    update();
}

void PreviewPicture::setStatusLine(const QString& statusLine)
{
    dispatch::assertOnMainQueue();
    if (statusLine == statusLine_) {
        return;
    }
    statusLine_ = statusLine;
    // Behind a picture the text is just stored; it appears when the picture goes away.
    if (image_.isNull()) {
        update();
    }
}

int PreviewPicture::heightForWidth(int width) const
{
    dispatch::assertOnMainQueue();
    // Rounded up so that the area isn't cut short: a width of 300 gives 168.75, hence 169. A width
    // of 800 would need 450 and is held at 280.
    return qMin(maximumHeight, int(std::ceil(width / kAspect)));
}

QSize PreviewPicture::sizeHint() const
{
    dispatch::assertOnMainQueue();
    return {480, heightForWidth(480)};
}

QSize PreviewPicture::minimumSizeHint() const
{
    dispatch::assertOnMainQueue();
    return {160, 90};
}

QRectF PreviewPicture::pictureRect() const
{
    dispatch::assertOnMainQueue();
    // The tightest of three limits sets the height, and the width follows from it. A widget of 600
    // by 300 would allow 337.5 by its width, so 280 wins; the area is then about 497.8 wide and
    // starts near 51.1, 10.
    const double height =
        qMin<double>(this->height(), qMin<double>(maximumHeight, width() / kAspect));
    const double width = height * kAspect;
    return {(this->width() - width) / 2.0, (this->height() - height) / 2.0, width, height};
}

void PreviewPicture::paintEvent(QPaintEvent*)
{
    dispatch::assertOnMainQueue();
    const ThemeColors& colors = Theme::shared().colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area = pictureRect();
    QPainterPath shape;
    shape.addRoundedRect(area, cornerRadius, cornerRadius);

    painter.save();
    painter.setClipPath(shape);
    // Stays visible as bars where the frame's proportions differ: a 640 by 480 frame in a 320 by
    // 180 area becomes 240 by 180, with 40 points free on either side.
    painter.fillRect(area, colors.controlBackground);
    if (!image_.isNull()) {
        // Scaled to fit, centred.
        QSizeF fitted = QSizeF(image_.size()).scaled(area.size(), Qt::KeepAspectRatio);
        const QRectF target(area.center().x() - fitted.width() / 2.0,
                            area.center().y() - fitted.height() / 2.0, fitted.width(),
                            fitted.height());
        painter.drawImage(target, image_);
    } else {
        const QFont titleFont = Theme::font(TextStyle::title);
        const int symbolSize = QFontMetrics(titleFont).height();
        const QFont textFont = Theme::font(TextStyle::body);
        const QFontMetrics metrics(textFont);
        const QRectF textBox = area.adjusted(kPlaceholderPadding, 0, -kPlaceholderPadding, 0);
        // Measured with the width and wrapping used for drawing below, so the height fits the
        // wrapped lines.
        const QRect textBounds = metrics.boundingRect(
            textBox.toAlignedRect(), Qt::AlignHCenter | Qt::TextWordWrap, statusLine_);
        const double total = symbolSize + kPlaceholderSpacing + textBounds.height();
        // Symbol, gap and text are centred as one block: with a symbol of 20 and text of 16 the
        // total is 44, so it starts 22 above the centre.
        const double top = area.center().y() - total / 2.0;
        const QColor secondary = colors.secondaryText;
        painter.drawPixmap(
            QPointF(std::round(area.center().x() - symbolSize / 2.0), std::round(top)),
            Symbols::pixmap(QStringLiteral("video.slash"), symbolSize, secondary,
                            devicePixelRatioF()));
        painter.setFont(textFont);
        painter.setPen(secondary);
        painter.drawText(QRectF(textBox.left(), top + symbolSize + kPlaceholderSpacing,
                                textBox.width(), textBounds.height()),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, statusLine_);
    }
    // Drops the clip before the outline is drawn.
    painter.restore();

    QColor outline = colors.primaryText;
    outline.setAlphaF(float(outlineOpacity));
    painter.setPen(QPen(outline, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-point inset keeps the one-point stroke wholly inside the area.
    painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

} // namespace orvello
