/*
 * Draws one alarm as a small tile and shows an alarm picture in a frameless modal dialog with its
 * own title bar. Both widgets are built in two steps: the constructor leaves them bare and init()
 * creates the children, so the picture and time setters test their pointers first. The tile sends
 * out its index on a confirmed delete or a double click, and the dialog sends bare previous and
 * next signals. The list of alarms and the position in it therefore stay with the receiver, which
 * passes pictures back in.
 */
#include "demo_view/alarm_msg_view.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>

#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"

namespace {

constexpr int kAlarmTileWidth = 230;
constexpr int kAlarmTileHeight = 168;
// The picture takes the top 132 of the tile's 168 pixels, which leaves a 36 pixel bar for the time
// and the delete button.
constexpr int kAlarmPictureHeight = 132;
constexpr int kAlarmTitleHeight = 48;
constexpr int kAlarmButtonFlags = ICON_NORMAL | ICON_HOVER | ICON_PRESSED;

}  // namespace

// ---- AlarmMsgView ----

AlarmMsgView::AlarmMsgView(QWidget* parent) : QWidget(parent) {}

int AlarmMsgView::init()
{
    setGeometry(0, 0, kAlarmTileWidth, kAlarmTileHeight);

    picture_ = new QLabel(this);
    picture_->setGeometry(0, 0, kAlarmTileWidth, kAlarmPictureHeight);
    picture_->setScaledContents(true);
    // QLabel has no double-click signal, so the tile watches the label's events in eventFilter.
    picture_->installEventFilter(this);

    bar_ = new QWidget(this);
    bar_->setGeometry(0, kAlarmPictureHeight, width(), kAlarmTileHeight - kAlarmPictureHeight);
    bar_->setStyleSheet(QStringLiteral("background-color:#2c2d30;"));
    bar_->setAttribute(Qt::WA_StyledBackground);

    caption_ = new QLabel(bar_);
    caption_->setStyleSheet(QStringLiteral("color:#e2e2e2;font:9pt;font-family:Microsoft YaHei;"));
    caption_->setText(tr("Alarm Time : "));
    caption_->adjustSize();
    caption_->setFixedHeight(18);
    caption_->move(14, 9);

    time_ = new QLabel(bar_);
    time_->setStyleSheet(QStringLiteral("color:#a4a4a5;font:9pt;font-family:Microsoft YaHei;"));
    // Time and caption share 178 pixels, so a longer translation narrows the time: a caption 80
    // wide gives x 94 and width 98. Both end at 192, just short of the delete button at 196.
    time_->setGeometry(caption_->width() + 14, 9, qMax(0, 178 - caption_->width()), 18);

    delete_ = new IconBtn(bar_, QStringLiteral("Skin/devicelist_icon_delete"), kAlarmButtonFlags);
    delete_->move(196, 3);
    connect(delete_, &IconBtn::clicked, this, &AlarmMsgView::slotRemoveAlarmMsg);
    return 0;
}

void AlarmMsgView::setPicture(const QPixmap& picture)
{
    if (picture_) {
        picture_->setPixmap(picture);
    }
}

void AlarmMsgView::setAlarmTime(const QString& time)
{
    if (time_) {
        time_->setText(time);
    }
}

void AlarmMsgView::slotRemoveAlarmMsg()
{
    // Only the answer 1 goes on, and the tile stays in place: removing the alarm is left to
    // whoever receives the index.
    if (MyMessageBox::confirm(this, tr("Prompt"), tr("Be Sure to Delete This Alarm Message?")) == 1) {
        emit sgnRemoveAlarmMsg(index_);
    }
}

bool AlarmMsgView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == picture_ && event->type() == QEvent::MouseButtonDblClick) {
        emit sgnAlarmSmallPicLblDblClicked(index_);
    }
    return QWidget::eventFilter(watched, event);
}

// ---- AlarmMsgBigPicView ----

AlarmMsgBigPicView::AlarmMsgBigPicView(QWidget* parent) : QDialog(parent) {}

int AlarmMsgBigPicView::init()
{
    resize(926, 546);
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

    titleBar_ = new QWidget(this);
    titleBar_->setStyleSheet(QStringLiteral("background-color:#2c2d30;"));
    titleBar_->setAttribute(Qt::WA_StyledBackground);

    title_ = new QLabel(titleBar_);
    title_->setStyleSheet(QStringLiteral("color:#aaaaaa;font:12pt;font-family:Microsoft YaHei;"));
    title_->setText(tr("Alarm Message Picture"));
    title_->adjustSize();
    title_->setFixedHeight(36);
    title_->move(16, 6);

    max_ = new IconBtn(titleBar_, QStringLiteral("Skin/conmmon_icon_max"), kAlarmButtonFlags);
    connect(max_, &IconBtn::clicked, this, &AlarmMsgBigPicView::slotMaxOrRestore);
    close_ = new IconBtn(titleBar_, QStringLiteral("Skin/conmmon_icon_close"), kAlarmButtonFlags);
    connect(close_, &IconBtn::clicked, this, &AlarmMsgBigPicView::slotClose);

    picture_ = new QLabel(this);
    picture_->setScaledContents(true);

    // The arrows are children of the picture, so they lie over it and their positions count from
    // its corner.
    last_ = new IconBtn(picture_, QStringLiteral("Skin/icon_left"), kAlarmButtonFlags);
    connect(last_, &IconBtn::clicked, this, &AlarmMsgBigPicView::slotLast);
    next_ = new IconBtn(picture_, QStringLiteral("Skin/icon_right"), kAlarmButtonFlags);
    connect(next_, &IconBtn::clicked, this, &AlarmMsgBigPicView::slotNext);
    layOut();
    return 0;
}

void AlarmMsgBigPicView::layOut()
{
    // A resize event can arrive before init() has made the children, and titleBar_ stands for all
    // of them.
    if (!titleBar_) {
        return;
    }
    const int w = width();
    titleBar_->setGeometry(0, 0, w, kAlarmTitleHeight);
    max_->move(w - 70, 9);
    close_->move(w - 38, 9);
    // At the initial 926 by 546 the picture gets 926 by 498 below the title.
    picture_->setGeometry(0, kAlarmTitleHeight, w, qMax(0, height() - kAlarmTitleHeight));
    last_->move(0, (picture_->height() - last_->height()) / 2);
    next_->move(w - next_->width(), (picture_->height() - next_->height()) / 2);
}

void AlarmMsgBigPicView::setPicture(const QPixmap& picture)
{
    if (picture_) {
        picture_->setPixmap(picture);
    }
}

void AlarmMsgBigPicView::setLastDisabled(bool disabled)
{
    if (last_) {
        last_->setBtnEnabled(!disabled);
    }
}

void AlarmMsgBigPicView::setNextDisabled(bool disabled)
{
    if (next_) {
        next_->setBtnEnabled(!disabled);
    }
}

// Showing the window maximized or normal changes its size, so resizeEvent places the children
// again; only the flag and the icon are kept in step here.
void AlarmMsgBigPicView::slotMaxOrRestore()
{
    if (isMaximized_) {
        showNormal();
        isMaximized_ = false;
        max_->setIconPath(QStringLiteral("Skin/conmmon_icon_max"));
    } else {
        showMaximized();
        isMaximized_ = true;
        max_->setIconPath(QStringLiteral("Skin/conmmon_icon_huanyuan"));
    }
}

// Only hidden, so the same dialog can be shown again for another alarm.
void AlarmMsgBigPicView::slotClose() { hide(); }

void AlarmMsgBigPicView::slotLast() { emit sgnLast(); }

void AlarmMsgBigPicView::slotNext() { emit sgnNext(); }

void AlarmMsgBigPicView::slotReply(const QPixmap& alarmMsgBigPic) { setPicture(alarmMsgBigPic); }

void AlarmMsgBigPicView::mousePressEvent(QMouseEvent* event)
{
    pressPoint_ = event->position().toPoint();
    if (event->button() == Qt::LeftButton && titleBar_ && titleBar_->geometry().contains(pressPoint_)) {
        isDragging_ = true;
    }
    QDialog::mousePressEvent(event);
}

void AlarmMsgBigPicView::mouseMoveEvent(QMouseEvent* event)
{
    if (isDragging_) {
        const QPoint p = event->position().toPoint();
        // Both points are relative to the dialog, so their difference is the distance to move.
        // Pressed at (100, 20) with the pointer now at (130, 25), the window moves by (30, 5) and
        // the press point is under the pointer again.
        move(x() + p.x() - pressPoint_.x(), y() + p.y() - pressPoint_.y());
    }
    QDialog::mouseMoveEvent(event);
}

void AlarmMsgBigPicView::mouseReleaseEvent(QMouseEvent* event)
{
    isDragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

void AlarmMsgBigPicView::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    layOut();
}
