/*
 * Shows one recording as a tile: a cover picture with play and download buttons, a shade with
 * progress bar and cancel button that lies over it during a download, and two time labels below.
 * The constructor copies what it needs from the record, builds the children and lets refreshLayout
 * place them. Clicks leave as signals carrying index_, and slots that take an index ignore one
 * belonging to another tile, so one sender can serve many tiles.
 */
#include "demo_view/record_thumb_view.h"

#include <QLabel>
#include <QPalette>
#include <QProgressBar>

#include "demo_ctrl/demo_records.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/text_buttons.h"

namespace {

constexpr int kButtonFlags = ICON_NORMAL | ICON_HOVER | ICON_PRESSED;
constexpr int kInset = 6;

// Appends _en in international mode: "Skin/cloud_record_cancel" becomes
// "Skin/cloud_record_cancel_en". The flag is read at the call, so a button already built keeps its
// images.
QString skin(const char* base)
{
    return QString::fromLatin1(base) + (g_isInternational ? QStringLiteral("_en") : QString());
}

QString coverFile()
{
    return g_isInternational ? QStringLiteral("Skin/small_morenfengmian_en.png")
                             : QStringLiteral("Skin/small_morenfengmian.png");
}

QLabel* timeLabel(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, QColor(44, 45, 48));
    l->setPalette(p);
    l->setStyleSheet(QStringLiteral("color:#A4A4A5;font:12px; Microsoft YaHei"));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

RecordThumbView::RecordThumbView(QWidget* parent, int x, int y, int width, int height, RecordThumbInfo* info)
    : QWidget(parent), geometry_(x, y, width, height)
{
    // A null record is accepted; the tile is then built without copying anything.
    if (info) {
        info->view = this;
        beginTime_ = info->beginTime;
        endTime_ = info->endTime;
        thumbUrl_ = info->thumbUrl;
        index_ = info->index;
        recordType_ = info->recordType;
    }
    setFixedSize(width, height);
    move(x, y);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    setAutoFillBackground(true);

    picture_ = new BaseWidget(this);
    picture_->setScaledContents(true);
    connect(picture_, &BaseWidget::sgnMouseEvent, this, &RecordThumbView::slotMouseEvent);
    // The buttons are children of picture_, so they move in its coordinates and the raised shade
    // covers them together with it.
    play_ = new IconBtn(picture_, QStringLiteral("Skin/common_icon_btn_play"), kButtonFlags);
    play_->setAttribute(Qt::WA_TranslucentBackground);
    connect(play_, &IconBtn::clicked, this, &RecordThumbView::slotPlayBtnClicked);
    download_ = new IconBtn(picture_, skin("Skin/cloud_record_download"), kButtonFlags);
    connect(download_, &IconBtn::clicked, this, &RecordThumbView::slotDownloadBtnClicked);

    shade_ = new QWidget(this);
    shade_->setAttribute(Qt::WA_StyledBackground);
    shade_->setStyleSheet(QStringLiteral("background-color:rgba(0, 0, 0, 30%);"));
    cancel_ = new IconBtn(shade_, skin("Skin/cloud_record_cancel"), kButtonFlags);
    connect(cancel_, &IconBtn::clicked, this, &RecordThumbView::slotCancelBtnClicked);
    progress_ = new QProgressBar(shade_);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    progress_->setStyleSheet(QStringLiteral("QProgressBar{background-color:#dedede;border-radius:3px;}"
                                            "QProgressBar::chunk{background-color:#fd8b30;border-radius:3px;}"));

    beginLabel_ = timeLabel(this);
    beginLabel_->setText(tr("Record begin time:") + beginTime_);
    endLabel_ = timeLabel(this);
    endLabel_->setText(tr("Record end time:") + endTime_);

    // Must come before refreshLayout, which returns at once while the flag is unset.
    initialised_ = true;
    refreshLayout();
}

// Resets the look as well as the positions: the default cover replaces a loaded thumbnail and the
// buttons and shade are hidden. To keep a thumbnail, call setPicture again afterwards.
void RecordThumbView::refreshLayout()
{
    if (!initialised_) {
        return;
    }
    const int w = width();
    picture_->setGeometry(0, 0, w, kPictureHeight);
    picture_->setPixmap(QPixmap(coverFile()));
    hasThumbnail_ = false;
    // Centres the button: 40 pixels wide in a 230 pixel tile, it starts at (230 - 40) / 2 = 95.
    play_->move((w - play_->width()) / 2, (kPictureHeight - play_->height()) / 2);
    download_->move(w - download_->width() - kInset, kPictureHeight - download_->height() - kInset);
    play_->hide();
    download_->hide();
    shade_->setGeometry(0, 0, w, kPictureHeight);
    cancel_->move(w - cancel_->width() - kInset, kPictureHeight - cancel_->height() - kInset);
    // Unlike its neighbours the bar does not follow the tile's width; it spans x 10 to 219.
    progress_->setGeometry(10, 62, 210, 8);
    shade_->hide();
    beginLabel_->setGeometry(0, kPictureHeight, w, kLabelHeight);
    endLabel_->setGeometry(0, kPictureHeight + kLabelHeight, w, kLabelHeight);
    show();
}

// A null pixmap is ignored, so a picture that failed to load leaves the cover in place.
void RecordThumbView::setPicture(const QPixmap& picture)
{
    if (!initialised_ || picture.isNull()) {
        return;
    }
    picture_->setPixmap(picture);
    hasThumbnail_ = true;
}

void RecordThumbView::slotPlayBtnClicked() { emit sgnPlayBtnClicked(index_); }

void RecordThumbView::slotDownloadBtnClicked() { emit sgnDownloadBtnClicked(index_); }

void RecordThumbView::slotCancelBtnClicked() { emit sgnCancelBtnClicked(index_); }

void RecordThumbView::slotMouseEvent(void* widget, bool isEnter)
{
    if (widget != picture_) {
        return;
    }
    play_->setVisible(isEnter);
    download_->setVisible(isEnter);
}

void RecordThumbView::slotDownloadPercent(int index, int percent)
{
    if (index == index_) {
        // QProgressBar ignores values outside its range, so they are clamped first: -5 becomes 0
        // and 130 becomes 100.
        progress_->setValue(percent < 0 ? 0 : (percent > 100 ? 100 : percent));
    }
}

// Emits the same signal as a click on the cancel button; the shade stays until slotSetDownloadUI
// is called with false.
void RecordThumbView::slotCancelDownload(int index)
{
    if (index == index_) {
        slotCancelBtnClicked();
    }
}

void RecordThumbView::slotSetDownloadUI(int index, bool flag)
{
    if (index != index_) {
        return;
    }
    if (flag) {
        play_->hide();
        download_->hide();
        shade_->show();
        // Lifts the shade above its siblings so that the picture's buttons cannot be clicked
        // through it.
        shade_->raise();
        cancel_->show();
        progress_->setValue(0);
        // International mode shows the shade and the cancel button without a bar.
        progress_->setVisible(!g_isInternational);
    } else {
        // Play and download stay hidden here; they return when the mouse next enters the picture.
        shade_->hide();
        cancel_->hide();
        progress_->hide();
    }
}
