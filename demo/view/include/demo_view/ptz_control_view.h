// The pan-tilt-zoom panel of the live video page: a 246 x 209 panel with a
// "PTZ" title band and an arrow that expands or collapses it, and a pad of
// eight direction buttons. A click asks for one step (type 0); a press held
// 450 ms starts a movement (type 1) and its end, however it comes (release,
// leave, hide, disable), stops it (type 2). Directions: 0 up, 1 left, 2 down,
// 3 right, 4 left-up, 5 left-down, 6 right-up, 7 right-down.
#pragma once

#include <QWidget>

class IconBtn;
class QLabel;

class PtzControlView : public QWidget {
    Q_OBJECT
public:
    explicit PtzControlView(QWidget* parent);

    int init();
    void refreshLayout();
    bool isShowWhole() const { return isWhole; }
    void setShowWhole(bool whole);

    IconBtn* arrowButton() const { return arrow_; }
    IconBtn* directionButton(int direction) const
    {
        return direction >= 0 && direction < 8 ? buttons_[direction] : nullptr;
    }
    QLabel* titleLabel() const { return title_; }

signals:
    void sgnShowWhole(bool isWhole);
    void sgnPtzControl(int ptzCtrl, int ptzCtrlType);

public slots:
    void slotArrowClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void longPress(int direction, bool isPress);

    QLabel* title_ = nullptr;
    IconBtn* arrow_ = nullptr;
    bool isWhole = false;
    QLabel* pad_ = nullptr;
    QLabel* circle_ = nullptr;
    IconBtn* buttons_[8] = {};
};
