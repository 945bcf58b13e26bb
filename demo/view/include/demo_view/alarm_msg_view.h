// The alarm page's two widgets: an alarm as a tile (picture, time, delete
// with confirmation; a double click on the picture asks for the big picture)
// and the frameless dialog that shows an alarm's big picture with last and
// next arrows. Neither knows the alarm records: the tile carries its list
// index and the dialog reports the arrows; the page decides what to show.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

class IconBtn;
class QLabel;

class AlarmMsgView : public QWidget {
    Q_OBJECT
public:
    explicit AlarmMsgView(QWidget* parent);

    int init();
    void setIndex(int index) { index_ = index; }
    int index() const { return index_; }
    void setPicture(const QPixmap& picture);
    void setAlarmTime(const QString& time);
    void setBigPicture(const QPixmap& picture) { bigPicture_ = picture; }
    QPixmap bigPicture() const { return bigPicture_; }

    // For tests.
    QLabel* pictureLabel() const { return picture_; }
    QLabel* captionLabel() const { return caption_; }
    QLabel* timeLabel() const { return time_; }
    IconBtn* deleteButton() const { return delete_; }

signals:
    void sgnRemoveAlarmMsg(int alarmMsgIndex);
    void sgnAlarmSmallPicLblDblClicked(int alarmMsgIndex);

public slots:
    void slotRemoveAlarmMsg();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int index_ = -1;
    QLabel* picture_ = nullptr;
    QWidget* bar_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* time_ = nullptr;
    IconBtn* delete_ = nullptr;
    QPixmap bigPicture_;
};

class AlarmMsgBigPicView : public QDialog {
    Q_OBJECT
public:
    explicit AlarmMsgBigPicView(QWidget* parent);

    int init();
    void setPicture(const QPixmap& picture);
    void setLastDisabled(bool disabled);
    void setNextDisabled(bool disabled);

    // For tests.
    QWidget* titleBar() const { return titleBar_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* pictureLabel() const { return picture_; }
    IconBtn* maxButton() const { return max_; }
    IconBtn* closeButton() const { return close_; }
    IconBtn* lastArrow() const { return last_; }
    IconBtn* nextArrow() const { return next_; }
    bool maximizedNow() const { return isMaximized_; }

signals:
    void sgnLast();
    void sgnNext();

public slots:
    void slotMaxOrRestore();
    void slotClose();
    void slotLast();
    void slotNext();
    void slotReply(const QPixmap& alarmMsgBigPic);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    QWidget* titleBar_ = nullptr;
    QLabel* title_ = nullptr;
    IconBtn* max_ = nullptr;
    IconBtn* close_ = nullptr;
    QLabel* picture_ = nullptr;
    IconBtn* last_ = nullptr;
    IconBtn* next_ = nullptr;
    QPoint pressPoint_;
    bool isDragging_ = false;
    bool isMaximized_ = false;
};
