/*
 * Clickable widgets whose look follows the mouse. One is a push button recoloured through its
 * style sheet, two are labels that swap pictures by file suffix, and the last two are plain labels
 * that just report the mouse. The enter and leave handlers change the look, and the release
 * handlers send the click. The coloured and picture buttons take their look from setColors or
 * setParams, which should therefore be called before they are used.
 */
#include "demo_widgets/text_buttons.h"

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>

namespace {

const char kFamily[] = "Microsoft YaHei";

// After a press Qt keeps sending mouse events to the same widget, even with the cursor outside it.
// Testing the position lets the user cancel a click by dragging away.
bool releasedInside(const QWidget* w, const QMouseEvent* event)
{
    return event->button() == Qt::LeftButton && w->rect().contains(event->position().toPoint());
}

}  // namespace

// Two hex digits for each channel, padded with zero: (5, 160, 255) gives #05a0ff. Alpha is
// dropped.
QString colorText(const QColor& color)
{
    return QStringLiteral("#%1%2%3")
        .arg(color.red(), 2, 16, QLatin1Char('0'))
        .arg(color.green(), 2, 16, QLatin1Char('0'))
        .arg(color.blue(), 2, 16, QLatin1Char('0'));
}

// ---- BgColorBtn ----

BgColorBtn::BgColorBtn(QWidget* parent) : QPushButton(parent) {}

// Gives the whole style sheet, since setStyleSheet replaces the old one. With background (50, 52,
// 54), white text and size 10 it starts "background-color:#323436;color:#ffffff;font:10pt".
QString BgColorBtn::styleFor(const QColor& background) const
{
    return QStringLiteral("background-color:") + colorText(background) + QStringLiteral(";color:") +
           colorText(text_) + QStringLiteral(";font:") + QString::number(fontSize_) +
           QStringLiteral("pt;font-family:") + QLatin1String(kFamily) + QLatin1Char(';');
}

void BgColorBtn::setColors(const QColor& normal, const QColor& hover, const QColor& text, int fontSize)
{
    normal_ = normal;
    hover_ = hover;
    text_ = text;
    fontSize_ = fontSize;
    // styleFor reads text_ and fontSize_, so they have to be stored before this call.
    setStyleSheet(styleFor(normal_));
}

void BgColorBtn::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    setStyleSheet(styleFor(hover_));
    setCursor(Qt::PointingHandCursor);
}

void BgColorBtn::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    setStyleSheet(styleFor(normal_));
    setCursor(Qt::ArrowCursor);
}

// ---- IconTextBtn ----

IconTextBtn::IconTextBtn(QWidget* parent) : QLabel(parent)
{
    // Plain labels ignore mouse buttons, so a click on the icon or the text reaches the handlers
    // of this widget.
    icon_ = new QLabel(this);
    text_ = new QLabel(this);
}

void IconTextBtn::showIcon(const char* suffix)
{
    const QString file = iconPath_ + QLatin1String(suffix);
    QPixmap pixmap;
    // If the picture for a state cannot be loaded, the last one stays, and shownFile_ still names
    // it.
    if (pixmap.load(file)) {
        icon_->setPixmap(pixmap);
        shownFile_ = file;
    }
}

// The normal picture sets the height and the text starts 6 pixels to its right. A 24 by 24 icon
// with text 50 wide makes a button of 80 by 24.
void IconTextBtn::setParams(const QString& iconPath, const QString& text, int fontSize, const QColor& color,
                            const QString& family)
{
    if (!icon_ || !text_) {
        return;
    }
    iconPath_ = iconPath;
    QPixmap pixmap(iconPath + QStringLiteral("_n.png"));
    icon_->resize(pixmap.size());
    icon_->move(0, 0);
    icon_->setPixmap(pixmap);
    shownFile_ = iconPath + QStringLiteral("_n.png");
    text_->setFixedHeight(pixmap.height());
    text_->move(pixmap.width() + 6, 0);
    text_->setStyleSheet(QStringLiteral("color:") + colorText(color) + QStringLiteral(";font:") +
                         QString::number(fontSize) + QStringLiteral("pt;font-family:") + family + QLatin1Char(';'));
    text_->setText(text);
    // Comes after the font and the text, as the width depends on both; the total below uses the
    // result.
    text_->adjustSize();
    resize(icon_->width() + text_->width() + 6, pixmap.height());
}

void IconTextBtn::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    if (icon_) {
        showIcon("_p.png");
        setCursor(Qt::PointingHandCursor);
    }
}

void IconTextBtn::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    if (icon_) {
        showIcon("_n.png");
        setCursor(Qt::ArrowCursor);
    }
}

void IconTextBtn::mousePressEvent(QMouseEvent* event)
{
    if (icon_) {
        showIcon("_h.png");
    }
    // The base handler is not called: it would ignore the press and let it travel on to the
    // parent.
    event->accept();
}

void IconTextBtn::mouseReleaseEvent(QMouseEvent* event)
{
    if (icon_ && releasedInside(this, event)) {
        // The cursor is still over the button, so it returns to the hover picture, not the normal
        // one. After a release outside, leaveEvent restores the normal one.
        showIcon("_p.png");
        emit clicked();
    }
}

// ---- RoundRectTextBtn ----

RoundRectTextBtn::RoundRectTextBtn(QWidget* parent) : QLabel(parent) {}

// The picture is the background brush and the label's own text is drawn over it. iconPath_ and
// fontSize_ must be set before.
void RoundRectTextBtn::applyLook(const char* suffix, const QColor& textColor)
{
    const QString file = iconPath_ + QLatin1String(suffix);
    QPixmap pixmap(file);
    QPalette pal = palette();
    pal.setBrush(QPalette::Window, QBrush(pixmap));
    setPalette(pal);
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral("color:") + colorText(textColor) + QStringLiteral(";font:") +
                  QString::number(fontSize_) + QStringLiteral("pt;font-family:") + QLatin1String(kFamily) +
                  QLatin1Char(';'));
    shownFile_ = file;
}

void RoundRectTextBtn::setParams(const QString& iconPath, const QColor& textColor, const QColor& hoverTextColor,
                                 int fontSize)
{
    iconPath_ = iconPath;
    textColor_ = textColor;
    hoverTextColor_ = hoverTextColor;
    fontSize_ = fontSize;
    setAlignment(Qt::AlignCenter);
    const QPixmap normal(iconPath + QStringLiteral("_n.png"));
    // The normal picture alone fixes the size; the hover picture is painted into the same area.
    resize(normal.size());
    applyLook("_n.png", textColor_);
}

void RoundRectTextBtn::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    applyLook("_p.png", hoverTextColor_);
    setCursor(Qt::PointingHandCursor);
}

void RoundRectTextBtn::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    applyLook("_n.png", textColor_);
    setCursor(Qt::ArrowCursor);
}

void RoundRectTextBtn::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
    }
    event->accept();
}

void RoundRectTextBtn::mouseReleaseEvent(QMouseEvent* event)
{
    const bool wasPressed = pressed_;
    // Cleared on each release, inside or not and with any button, so an old press cannot turn a
    // later release into a click. It is also done before the signal, so slots find the button at
    // rest.
    pressed_ = false;
    if (wasPressed && releasedInside(this, event)) {
        emit clicked();
    }
}

// ---- CheckBtn ----

CheckBtn::CheckBtn(QWidget* parent) : QLabel(parent) {}

void CheckBtn::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    setCursor(Qt::PointingHandCursor);
}

void CheckBtn::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
}

// Only reports the click; no checked state or picture is changed here.
void CheckBtn::mouseReleaseEvent(QMouseEvent* event)
{
    if (releasedInside(this, event)) {
        emit clicked();
    }
}

// ---- BaseWidget ----

BaseWidget::BaseWidget(QWidget* parent) : QLabel(parent) {}

void BaseWidget::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    // Passes itself along, so one slot can serve several widgets.
    emit sgnMouseEvent(this, true);
}

// A leave event carries no position, so the current cursor position is fetched and mapped into
// this widget.
void BaseWidget::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    // Moving onto a child is not leaving.
    if (rect().contains(mapFromGlobal(QCursor::pos()))) {
        return;
    }
    emit sgnMouseEvent(this, false);
}

void BaseWidget::mouseReleaseEvent(QMouseEvent* event)
{
    // Unlike in the buttons above, the place of the release is not tested.
    if (event->button() == Qt::LeftButton) {
        emit sgnClicked();
    }
}
