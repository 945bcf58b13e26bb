/*
 * Shows video frames that a render sink delivers through callbacks. onFrame converts the planes to
 * an RGB image, stores it under lock_ and queues a repaint; paintEvent takes the stored image and
 * draws it centred on black. onClear stores an empty image, which leaves only the black.
 */
#include "demo_view/video_widget.h"

#include <QPainter>

#include <algorithm>

namespace {

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// Planar 4:2:0 (video range, BT.601) to RGB32.
QImage toImage(const QZOpenSDK_RenderFrame* f)
{
    if (!f || f->width <= 0 || f->height <= 0 || f->width > 8192 || f->height > 8192 || !f->planes[0] ||
        !f->planes[1] || !f->planes[2]) {
        return QImage();
    }
    QImage image(f->width, f->height, QImage::Format_RGB32);
    if (image.isNull()) {
        return image;
    }
    for (int y = 0; y < f->height; ++y) {
        const uint8_t* py = f->planes[0] + static_cast<ptrdiff_t>(y) * f->strides[0];
        // One chroma row serves two picture rows: rows 4 and 5 both read row 2. Widening before
        // the multiplication keeps large offsets out of int.
        const uint8_t* pu = f->planes[1] + static_cast<ptrdiff_t>(y / 2) * f->strides[1];
        const uint8_t* pv = f->planes[2] + static_cast<ptrdiff_t>(y / 2) * f->strides[2];
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < f->width; ++x) {
            // Factors are scaled by 256, and the added 128 rounds before the shift. With neutral
            // chroma, luma 235 gives (298 * 219 + 128) >> 8 = 255 and luma 16 gives 0.
            const int c = 298 * (py[x] - 16);
            const int d = pu[x / 2] - 128;
            const int e = pv[x / 2] - 128;
            out[x] = qRgb(clamp8((c + 409 * e + 128) >> 8), clamp8((c - 100 * d - 208 * e + 128) >> 8),
                          clamp8((c + 516 * d + 128) >> 8));
        }
    }
    return image;
}

}  // namespace

VideoWidget::VideoWidget(QWidget* parent) : QWidget(parent)
{
    sink_.onFrame = &VideoWidget::onFrame;
    sink_.onClear = &VideoWidget::onClear;
    // The callbacks are static, so the widget travels as the user pointer.
    sink_.user = this;
    registered_ = QZOpenSDK_RenderSink_Register(&sink_) == 1;
    // Qt no longer clears the background, so paintEvent must fill the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

VideoWidget::~VideoWidget()
{
    if (registered_) {
        QZOpenSDK_RenderSink_Unregister(&sink_);
    }
}

void VideoWidget::onFrame(const QZOpenSDK_RenderFrame* frame, void* user)
{
    auto* self = static_cast<VideoWidget*>(user);
    // Converted before taking the lock, so a paint waits only for the move.
    QImage image = toImage(frame);
    if (image.isNull()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->picture_ = std::move(image);
    }
    ++self->frames_;
    // Queued: painted on the GUI thread; dropped if the widget is gone by then.
    QMetaObject::invokeMethod(self, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

void VideoWidget::onClear(float, float, float, float, void* user)
{
    auto* self = static_cast<VideoWidget*>(user);
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->picture_ = QImage();
    }
    QMetaObject::invokeMethod(self, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

// The copy shares its pixels with picture_, so the lock is held briefly; a later frame replaces
// picture_ and leaves the copy intact.
QImage VideoWidget::lastPicture() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return picture_;
}

void VideoWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QImage image = lastPicture();
    if (image.isNull()) {
        return;
    }
    // A 640 by 480 picture in an 800 by 400 widget becomes 533 by 400 and starts at x = 133.
    const QSize scaled = image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image);
    ++painted_;
}
