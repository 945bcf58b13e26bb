/*
 * A label that acts as a button and shows its state by swapping pictures. The event handlers
 * change the state flags, and refreshIconStatu turns those flags into one picture file. A press
 * may also start a one-shot timer; when it fires, longPressTrigger(true) is sent, and endLongPress
 * later sends the matching false. A press that became a long press gives no click.
 */
#include "demo_widgets/icon_btn.h"

#include <QBitmap>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>

#include "demo_ctrl/demo_records.h"

// ICON_NORMAL is always added, so the resting picture is never filtered out by refreshIconStatu.
IconBtn::IconBtn(QWidget* parent, const QString& iconPath, int flags)
    : QLabel(parent, Qt::WindowFlags()), flags_(flags | ICON_NORMAL)
{
    setAttribute(Qt::WA_TranslucentBackground);
    longPressTimer_ = new QTimer(this);
    longPressTimer_->setObjectName(QStringLiteral("longPressTimer"));
    longPressTimer_->setSingleShot(true);
    connect(longPressTimer_, &QTimer::timeout, this, &IconBtn::longPressTimeOut);
    setIconPath(iconPath);
}

IconBtn::~IconBtn()
{
    // A long press still running gets its closing signal even when the button is destroyed.
    endLongPress();
}

void IconBtn::setIconPath(const QString& iconPath)
{
    iconPath_ = iconPath;
    refreshIconStatu();
}

// enabled_ is the button's own flag, so a disabled button still receives mouse events and the
// handlers have to test it. Disabling ends a running press or long press.
void IconBtn::setBtnEnabled(bool enabled)
{
    enabled_ = enabled;
    if (!enabled) {
        pressed_ = false;
        endLongPress();
        unsetCursor();
    }
    refreshIconStatu();
}

void IconBtn::setInProgress(bool inProgress)
{
    inProgress_ = inProgress;
    refreshIconStatu();
}

void IconBtn::setPos(const QPoint& pos) { move(pos); }

// The first match wins: disabled, pressed, in progress, hovered, normal. A hovered button in
// progress shows _ing, and _h while pressed. Note that _p is the hover picture and _h the pressed
// one.
void IconBtn::refreshIconStatu()
{
    int flag = ICON_NORMAL;
    const char* suffix = "_n.png";
    if (!enabled_) {
        flag = ICON_DISABLED;
        suffix = "_d.png";
    } else if (pressed_) {
        flag = ICON_PRESSED;
        suffix = "_h.png";
    } else if (inProgress_) {
        flag = ICON_ACTIVE;
        suffix = "_ing.png";
    } else if (hovered_) {
        flag = ICON_HOVER;
        suffix = "_p.png";
    }
    if (!(flags_ & flag)) {
        return;  // no image for this state: the last one stays
    }
    const QString file = iconPath_ + QLatin1String(suffix);
    QPixmap pixmap;
    if (!pixmap.load(file)) {
        printLogMessage(QZ_DEMO_TAG, demoBaseName(__FILE__), __LINE__, "IconBtn::refreshIconStatu",
                        "load icon failed>iconPath[%s]\n", file.toUtf8().constData());
        return;
    }
    setPixmap(pixmap);
    setFixedSize(pixmap.size());
    // The mask limits both painting and mouse hits to the visible part of the picture.
    if (flags_ & ICON_MASK) {
        setMask(pixmap.mask());
    }
    if (flags_ & ICON_OPAQUE) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    shownFile_ = file;
}

void IconBtn::longPressTimeOut()
{
    if (longPressFired_ || !pressed_) {
        return;  // one start per press, and none after the press ended
    }
    longPressFired_ = true;
    emit longPressTrigger(true);
}

void IconBtn::endLongPress()
{
    longPressTimer_->stop();
    if (longPressFired_) {
        // Cleared before the signal: a slot that disables the button comes back into this method
        // and must not send a second false.
        longPressFired_ = false;
        emit longPressTrigger(false);
    }
}

void IconBtn::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    if (!enabled_) {
        return;
    }
    setCursor(Qt::PointingHandCursor);
    hovered_ = true;
    refreshIconStatu();
}

void IconBtn::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
    hovered_ = false;
    // Leaving cancels the press, so a later release is no click.
    pressed_ = false;
    endLongPress();
    refreshIconStatu();
}

void IconBtn::hideEvent(QHideEvent* event)
{
    QLabel::hideEvent(event);
    hovered_ = false;
    pressed_ = false;
    endLongPress();
}

void IconBtn::mousePressEvent(QMouseEvent* event)
{
    if (!enabled_) {
        return;
    }
    pressed_ = true;
    refreshIconStatu();
    if (flags_ & ICON_LONG_PRESS) {
        longPressTimer_->stop();
        longPressTimer_->start(kLongPressMs);
    }
    event->accept();
}

void IconBtn::mouseReleaseEvent(QMouseEvent* event)
{
    if (!enabled_) {
        return;
    }
    longPressTimer_->stop();
    // Copied first, since endLongPress clears the flag and the click test below still needs it.
    const bool fired = longPressFired_;
    const bool wasPressed = pressed_;
    pressed_ = false;
    if (fired) {
        endLongPress();  // wherever and with whichever button it ends
    }
    refreshIconStatu();
    if (!fired && wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
    }
}
