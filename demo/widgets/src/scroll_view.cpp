/*
 * A scroll area with a styled bar, a divider line and a slider that seeks by click. The scroll
 * area owns one content widget, made in init and dropped in release; its width follows the view
 * less the scroll bar, and its height is at least that of the view. The divider is built from one
 * or two coloured strips that are widened with it. The slider maps the click position to a value
 * itself and reports it by its own signal.
 */
#include "demo_widgets/scroll_view.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPalette>
#include <QScrollBar>

namespace {
const QColor kListBackground(32, 34, 36);
const char kScrollBarStyle[] =
    "QScrollBar:vertical{width:8px;background:rgba(0,0,0,0%);margin:0px,0px,0px,0px;padding-top:0px;"
    "padding-bottom:0px;}QScrollBar::handle:vertical{width:8px;background:#444547; border-radius:4px;"
    "min-height:20;}QScrollBar::handle:vertical:hover{width:8px;background:#444547; border-radius:4px;"
    "min-height:20;}QScrollBar::add-line:vertical{height:9px;width:8px;border-image:url(:/images/a/3.png);"
    "subcontrol-position:bottom;}QScrollBar::sub-line:vertical{height:9px;width:8px;"
    "border-image:url(:/images/a/1.png);subcontrol-position:top;}QScrollBar::add-line:vertical:hover{"
    "height:9px;width:8px;border-image:url(:/images/a/4.png);subcontrol-position:bottom;}"
    "QScrollBar::sub-line:vertical:hover{height:9px;width:8px;border-image:url(:/images/a/2.png);"
    "subcontrol-position:top;}QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{"
    "background:rgba(0,0,0,10%);border-radius:4px;}";
}  // namespace

// ---- BaseScrollView ----

BaseScrollView::BaseScrollView(QWidget* parent) : QScrollArea(parent)
{
    // Named with its class because an override in a derived class is not reached from a
    // constructor; the same holds for release in the destructor.
    BaseScrollView::init();
}

BaseScrollView::~BaseScrollView()
{
    BaseScrollView::release();
}

int BaseScrollView::init()
{
    setFrameShape(QFrame::NoFrame);
    setScrollBarStyle();
    setWidgetBackground(this, kListBackground);
    content_ = new QWidget(this);
    // The scroll area now owns content_. It deletes the widget it held before, so a second init
    // replaces the content.
    setWidget(content_);
    initialised_ = true;
    updateContent();
    return 0;
}

void BaseScrollView::updateContent()
{
    if (!initialised_ || !content_) {
        qDebug("please call init() first!!!\n");
        return;
    }
    content_->move(0, 0);
    // The height is only ever raised here. In a view 300 high, content of 200 grows to 300 and
    // content of 500 stays 500 and scrolls.
    content_->resize(width() - kScrollBarWidth, qMax(content_->height(), height()));
    setWidgetBackground(content_, kListBackground);
}

void BaseScrollView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // Resize events can also come while there is no content, as after release.
    if (content_) {
        content_->resize(width() - kScrollBarWidth, qMax(content_->height(), height()));
    }
}

void BaseScrollView::setWidgetBackground(QWidget* widget, const QColor& color)
{
    if (!widget) {
        return;
    }
    // A child widget does not paint its Window colour unless this is on.
    widget->setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, color);
    widget->setPalette(pal);
}

void BaseScrollView::release()
{
    // takeWidget hands ownership back, so the delete is ours; with no widget it deletes null,
    // which does nothing. Clearing content_ makes resizeEvent and updateContent skip it until the
    // next init.
    delete takeWidget();
    content_ = nullptr;
    initialised_ = false;
}

void BaseScrollView::setScrollBarStyle()
{
    verticalScrollBar()->setStyleSheet(QLatin1String(kScrollBarStyle));
}

// ---- SplitLine ----

SplitLine::SplitLine(QWidget* parent) : SplitLine(parent, QColor(0, 0, 0), QColor(50, 52, 54), 2) {}

SplitLine::SplitLine(QWidget* parent, const QColor& top, const QColor& bottom, int thickness) : QWidget(parent)
{
    // Rounded up so that both strips are equally high: a thickness of 2 gives 1 and 1, a thickness
    // of 3 gives 2 and 2, four in all.
    const int half = (thickness + 1) / 2;
    // The size must be set first, because makeStrip reads width().
    resize(parent ? parent->width() : 0, 2 * half);
    first_ = makeStrip(top, 0, half);
    second_ = makeStrip(bottom, half, half);
}

SplitLine::SplitLine(QWidget* parent, const QColor& color, int thickness) : QWidget(parent)
{
    resize(parent ? parent->width() : 0, thickness);
    // Only one strip is made in this form, hence the null test in resizeEvent.
    first_ = makeStrip(color, 0, thickness);
}

QWidget* SplitLine::makeStrip(const QColor& color, int y, int height)
{
    auto* strip = new QWidget(this);
    strip->setAutoFillBackground(true);
    QPalette pal = strip->palette();
    pal.setColor(QPalette::Window, color);
    strip->setPalette(pal);
    strip->setGeometry(0, y, width(), height);
    return strip;
}

void SplitLine::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (QWidget* strip : {first_, second_}) {
        if (strip) {
            strip->setFixedWidth(width());
        }
    }
}

// ---- ProgressSlider ----

ProgressSlider::ProgressSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}

void ProgressSlider::enterEvent(QEnterEvent* event)
{
    QSlider::enterEvent(event);
    if (isEnabled()) {
        setCursor(Qt::PointingHandCursor);
    }
}

void ProgressSlider::leaveEvent(QEvent* event)
{
    QSlider::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
}

void ProgressSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !isEnabled() || width() <= 0) {
        return;
    }
    // 64 bits, so that neither the range nor its product with x can overflow an int.
    const long long range = static_cast<long long>(maximum()) - minimum();
    const long long x = event->position().toPoint().x();
    // With 0 to 100 on a width of 200, a click at x 50 gives 25. A click at x 199 gives 99, which
    // the cap below lowers to 98, since a seek stays at least 2 short of the maximum. A range of 2
    // or less gives 0.
    long long value = minimum() + (x * range) / width();
    if (range <= 2) {
        value = 0;
    } else if (value + 2 > maximum()) {
        value = maximum() - 2;
    }
    // A click on the current position sends no seek. sgnProgressSeek comes from clicks alone, so a
    // setValue made by the program is not mistaken for one.
    if (value != sliderPosition()) {
        setValue(static_cast<int>(value));
        emit sgnProgressSeek(static_cast<int>(value));
    }
}

// The handle is never dragged: a click is the only way to seek.
void ProgressSlider::mouseReleaseEvent(QMouseEvent*) {}
void ProgressSlider::mouseMoveEvent(QMouseEvent*) {}
