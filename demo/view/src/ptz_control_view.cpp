/*
 * Draws a 246 by 209 control panel and turns clicks and long presses on its eight direction
 * buttons into sgnPtzControl, leaving the actual device call to the owner. An arrow in the 32
 * pixel title strip flips isWhole and reports it through sgnShowWhole; the panel doesn't move
 * itself, so the owner must place it. init() creates the children and has to run before the arrow
 * or the pad can be used.
 */
#include "demo_view/ptz_control_view.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include "demo_ctrl/demo_records.h"
#include "demo_widgets/icon_btn.h"

namespace {

// The index is the direction number that sgnPtzControl carries. kSlotNames, buttons_ and the moves
// in refreshLayout use the same order, so a change here needs the same change there.
const char* const kImages[8] = {"Skin/real-time vedio/PTZ/up",    "Skin/real-time vedio/PTZ/left",
                                "Skin/real-time vedio/PTZ/down",  "Skin/real-time vedio/PTZ/right",
                                "Skin/real-time vedio/PTZ/upl",   "Skin/real-time vedio/PTZ/downl",
                                "Skin/real-time vedio/PTZ/upr",   "Skin/real-time vedio/PTZ/downr"};
const char* const kSlotNames[8] = {"slotPtzUpLongPress",     "slotPtzLeftLongPress",    "slotPtzDownLongPress",
                                   "slotPtzRightLongPress",  "slotPtzLeftUpLongPress",  "slotPtzLeftDownLongPress",
                                   "slotPtzRightUpLongPress", "slotPtzRightDownLongPress"};
QString arrowImage(bool whole)
{
    return whole ? QStringLiteral("Skin/real-time vedio/PTZ/yuntai_icon_unfold_down")
                 : QStringLiteral("Skin/real-time vedio/PTZ/yuntai_icon_unfold_up");
}

}  // namespace

PtzControlView::PtzControlView(QWidget* parent) : QWidget(parent) {}

int PtzControlView::init()
{
    title_ = new QLabel(this);
    arrow_ = new IconBtn(this, arrowImage(false), ICON_NORMAL | ICON_HOVER | ICON_PRESSED);
    connect(arrow_, &IconBtn::clicked, this, &PtzControlView::slotArrowClicked);
    pad_ = new QLabel(this);
    circle_ = new QLabel(pad_);
    for (int d = 0; d < 8; ++d) {
        auto* b = new IconBtn(pad_, QLatin1String(kImages[d]),
                              ICON_NORMAL | ICON_HOVER | ICON_PRESSED | ICON_MASK | ICON_LONG_PRESS);
        // The second argument tells the gesture: 0 for a click, 1 for the start of a long press, 2
        // for its release. d is captured by value because the loop variable is gone when the
        // signal fires.
        connect(b, &IconBtn::clicked, this, [this, d] { emit sgnPtzControl(d, 0); });
        connect(b, &IconBtn::longPressTrigger, this, [this, d](bool isPress) { longPress(d, isPress); });
        buttons_[d] = b;
    }
    refreshLayout();
    return 0;
}

void PtzControlView::longPress(int direction, bool isPress)
{
    const QByteArray fn = QByteArray("PtzControlView::") + kSlotNames[direction];
    printLogMessage(QZ_DEMO_TAG, demoBaseName(__FILE__), __LINE__, fn.constData(), "%s-%s\n", kSlotNames[direction],
                    isPress ? "press" : "release");
    emit sgnPtzControl(direction, isPress ? 1 : 2);
}

void PtzControlView::refreshLayout()
{
    setFixedSize(246, 209);
    // Before init() there are no children to place, so only the size is set.
    if (!title_) {
        return;
    }
    title_->setStyleSheet(QStringLiteral("color:#b0afaf;font:11pt;font-family:Microsoft YaHei;"));
    title_->setText(tr("PTZ"));
    title_->adjustSize();
    title_->move(12, (32 - title_->height()) / 2);
    arrow_->setIconPath(arrowImage(isWhole));
    arrow_->move(246 - arrow_->width() - 6, (32 - arrow_->height()) / 2);

    const QPixmap shadow(QStringLiteral("Skin/real-time vedio/PTZ/shadow.png"));
    pad_->setPixmap(shadow);
    pad_->setFixedSize(shadow.size());
    const int pw = pad_->width(), ph = pad_->height();
    // Centres the pad below the strip: a pad 157 high lands at (209 - 157 - 32) / 2 + 32 = 42.
    pad_->move((246 - pw) / 2, (209 - ph - 32) / 2 + 32);
    const QPixmap circle(QStringLiteral("Skin/real-time vedio/PTZ/circle.png"));
    circle_->setPixmap(circle);
    circle_->setFixedSize(circle.size());
    circle_->move(35, 40);

    IconBtn* up = buttons_[0];
    IconBtn* left = buttons_[1];
    IconBtn* down = buttons_[2];
    IconBtn* right = buttons_[3];
    // up and left come first, since the other six are placed from them: with up at 18 and 20 high,
    // down lands at 18 + 20 + 60 = 98.
    up->move((pw - up->width()) / 2 + 3, 18);
    left->move(16, (ph - left->height()) / 2 + 4);
    down->move((pw - down->width()) / 2 + 3, up->y() + up->height() + 60);
    right->move(left->x() + left->width() + 60, (ph - right->height()) / 2 + 6);
    buttons_[4]->move(left->x() + 6, up->y() + 6);
    buttons_[5]->move(left->x() + 6, down->y() - 18);
    buttons_[6]->move(right->x() - 18, up->y() + 6);
    buttons_[7]->move(right->x() - 16, down->y() - 17);
}

// Emits nothing, unlike slotArrowClicked, so the caller has to lay out the owner itself.
void PtzControlView::setShowWhole(bool whole)
{
    isWhole = whole;
    refreshLayout();
}

void PtzControlView::slotArrowClicked()
{
    isWhole = !isWhole;
    arrow_->setIconPath(arrowImage(isWhole));
    emit sgnShowWhole(isWhole);
}

void PtzControlView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(45, 46, 49));
    if (isWhole) {
        p.fillRect(QRect(0, 32, width(), height() - 32), QColor(38, 39, 42));
    }
}
