/*
 * Plays one recorded video in a page with a back button, channel name, status text, video area and
 * seek slider. init() builds the controller and the controls and must succeed first; until isInit
 * is set, the other methods return early or do little. A show call stores the record's index and
 * type, starts the controller and reads back the name and times. From then on the controller's
 * signals drive the page: status numbers switch the play button, slider and audio, and time
 * reports move the slider. User clicks and seeks go to the controller, and leaving the page stops
 * playback.
 */
#include "demo_view/record_play_view.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "demo_ctrl/record_play_ctrl.h"
#include "demo_view/video_widget.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

const char kRecordPageNoInit[] = "please call init() first!!!\n";
const char kRecordFull[] = "Skin/real-time vedio/video_icon_full_screen";
// Format in which the controller hands over begin and end times. Text that does not match it
// parses to an invalid QDateTime, which the code below treats as no time known.
const char kRecordTimeText[] = "yyyy-MM-dd hh:mm:ss";
const char kRecordClock[] = "hh:mm:ss";
const char kRecordFont[] = "Microsoft YaHei";
// The 4 px groove plus 3 px of negative margin above and below gives a handle 10 px high, so with
// its 10 px width and 5 px radius it is round. It just fills the slider height fixed in
// refreshLayout.
const char kRecordSliderStyle[] =
    "QSlider::groove:horizontal{border:0px;height:4px;background:rgb(0,0,0);}"
    "QSlider::sub-page:horizontal{background:#fd8b30;}QSlider::add-page:horizontal{background:#141414;}"
    "QSlider::handle:horizontal{background:white;width:10px;border-radius:5px;margin:-3px 0px -3px 0px;}";
// Height of the strip under the video. The 136 in refreshLayout is the 86 px above the video plus
// this 50, so the two must change together.
const int kRecordBottomBand = 50;

// Drops the date and turns an invalid time into an empty string, so callers can pass times that
// failed to parse.
QString recordClockText(const QDateTime& t)
{
    return t.isValid() ? t.toString(QLatin1String(kRecordClock)) : QString();
}

QLabel* recordTimeLabel(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setFont(QFont(QLatin1String(kRecordFont), 11));
    l->setStyleSheet(QStringLiteral("color:#929292;"));
    return l;
}

}  // namespace

RecordPlayView::RecordPlayView(QWidget* parent) : QWidget(parent), channelName(tr("Channel name"))
{
    hidePage();
}

RecordPlayView::~RecordPlayView()
{
    // The play object goes first, then the sink it drew into (a child).
    if (recordPlayCtrl) {
        // A controller whose init() failed is still held here while isInit is unset, so it is
        // deleted without a stop.
        if (isInit) {
            stopPlay();
        }
        delete recordPlayCtrl;
        recordPlayCtrl = nullptr;
    }
}

// Returns 0 on success, -1 when there is no controller, or else the controller's own init code.
// The video area and its sink are built before the controller because its init needs the sink's
// window.
int RecordPlayView::init()
{
    fillBackground(this, QColor(32, 34, 36));
    videoBase = new BaseWidget(this);
    fillBackground(videoBase, QColor(38, 39, 42));
    connect(videoBase, &BaseWidget::sgnClicked, this, &RecordPlayView::slotVideoBaseClicked);
    // The kit draws into this sink; clicks pass through it to the video area.
    videoWidget = new VideoWidget(videoBase);
    videoWidget->setAttribute(Qt::WA_TransparentForMouseEvents);
    recordPlayCtrl = makeController();
    if (!recordPlayCtrl) {
        refreshLayout();
        return -1;
    }
    int result = recordPlayCtrl->init(videoWidget->window());
    // On failure the signals stay unconnected and the remaining controls are never created. isInit
    // then stays unset, which is what keeps the other methods away from those null or unset
    // pointers.
    if (result == 0) {
        connect(recordPlayCtrl, &PlayCtrl::sgnPlayerStatusChanged, this, &RecordPlayView::slotPlayerStatusChanged);
        connect(recordPlayCtrl, &RecordPlayCtrl::sgnPlayerTime, this, &RecordPlayView::slotPlayerTime);
        connect(recordPlayCtrl, &RecordPlayCtrl::sgnPlayerError, this, &RecordPlayView::slotPlayerKeyError);

        topLine = new SplitLine(this, QColor(253, 139, 48), 1);
        bandLine = new SplitLine(this, Qt::black, QColor(50, 52, 54), 2);
        playBtn = new IconBtn(videoBase, QStringLiteral("Skin/common_icon_btn_play"), ICON_MASK | ICON_OPAQUE);
        playBtn->hide();
        playBtn->raise();
        connect(playBtn, &IconBtn::clicked, this, &RecordPlayView::slotPlayBtnClicked);
        backBtn = backTo(this, tr("Back to Records List"));
        connect(backBtn, &IconTextBtn::clicked, this, &RecordPlayView::slotBackBtnClicked);
        channelLbl = new QLabel(this);
        channelLbl->setFont(QFont(QLatin1String(kRecordFont), 12));
        channelLbl->setStyleSheet(QStringLiteral("color:#ffffff;"));
        statusLbl = new QLabel(this);
        statusLbl->setFont(QFont(QLatin1String(kRecordFont), 11));
        statusLbl->setStyleSheet(QStringLiteral("color:#B0AFAF;"));
        progress = new ProgressSlider(Qt::Horizontal, this);
        progress->setSingleStep(1);
        progress->setStyleSheet(QLatin1String(kRecordSliderStyle));
        // Seeking is locked until a playing status (1, 5 or 6) arrives in onPlayerStatusChanged.
        progress->setEnabled(false);
        connect(progress, &ProgressSlider::sgnProgressSeek, this, &RecordPlayView::slotProgressSeek);
        beginLbl = recordTimeLabel(this);
        endLbl = recordTimeLabel(this);
        beginLbl->setText(tr("Begin time"));
        endLbl->setText(tr("End time"));
        fullBtn = new IconBtn(this, QLatin1String(kRecordFull), ICON_NORMAL | ICON_HOVER | ICON_PRESSED);
        connect(fullBtn, &IconBtn::clicked, this, &RecordPlayView::slotFullScreenBtnClicked);
        // Set after the last control exists, because methods that pass this check use the controls
        // without testing them. It must also precede refreshLayout, which would otherwise log and
        // return.
        isInit = true;
    }
    refreshLayout();
    return result;
}

// The controller gets no parent, so this page owns it and the destructor deletes it. A null result
// makes init() fail with -1.
RecordPlayCtrl* RecordPlayView::makeController()
{
    return new RecordPlayCtrl;
}

void RecordPlayView::setViewRect(const QRect& rect)
{
    placePage(this, rect);
}

// Centres an item of height h in the bottom strip. With a page 600 high and h = 10 this gives 600
// - 50 + 20 = 570.
int RecordPlayView::bottomRowY(int h) const
{
    return height() - kRecordBottomBand + (kRecordBottomBand - h) / 2;
}

void RecordPlayView::placeTimeLabel(QLabel* label, int x)
{
    label->adjustSize();
    label->move(x, bottomRowY(label->height()));
}

void RecordPlayView::refreshLayout()
{
    if (!isInit) {
        DEMO_LOG("RecordPlayView::refreshLayout", kRecordPageNoInit);
        return;
    }
    // Must come before the size is read, since the positions below derive from the page's width
    // and height.
    fitParent(this, isFullScreen);
    const int w = width(), h = height();
    topLine->setGeometry(0, 0, w, 1);
    bandLine->setGeometry(0, 84, w, 2);
    // At a page height of 600 the video takes 464 px, from 86 to 550, leaving 50 for the bottom
    // strip. qMax keeps a very small page from giving a negative size.
    videoBase->setGeometry(2, 86, qMax(0, w - 4), qMax(0, h - 136));
    videoWidget->setGeometry(0, 0, videoBase->width(), videoBase->height());
    playBtn->move((videoBase->width() - playBtn->width()) / 2, (videoBase->height() - playBtn->height()) / 2);
    playBtn->raise();
    backBtn->move(22, 6);

    channelLbl->setText(channelName);
    channelLbl->adjustSize();
    channelLbl->move((w - channelLbl->width()) / 2, (42 - channelLbl->height()) / 2 + 44);
    statusLbl->adjustSize();
    statusLbl->move(w - statusLbl->width() - 16, (42 - statusLbl->height()) / 2);

    const int f = fullBtn->width();
    // The left label shows the current position rather than the record's start. While no time is
    // known, the text it already has is kept.
    if (playTime.isValid()) {
        beginLbl->setText(recordClockText(playTime));
    }
    if (endTime.isValid()) {
        endLbl->setText(recordClockText(endTime));
    }
    placeTimeLabel(beginLbl, 30);
    // The slider starts at 104 and ends at w - f - 144, which leaves 28 px before the end label at
    // w - f - 116. A change to one of these offsets needs the others checked.
    progress->setFixedSize(qMax(0, w - f - 248), 10);
    progress->move(104, bottomRowY(10));
    placeTimeLabel(endLbl, w - f - 116);
    fullBtn->move(w - f - 40, bottomRowY(fullBtn->height()));
}

// Type 0 marks a device record. The type and index are kept because slotPlayBtnClicked uses them
// to start the same record again.
void RecordPlayView::showDeviceRecordPlayView(int index)
{
    if (!isInit) {
        DEMO_LOG("RecordPlayView::showDeviceRecordPlayView", kRecordPageNoInit);
        return;
    }
    showPage();
    recordIndex = index;
    recordPlayCtrl->setRecordType(0);
    recordPlayCtrl->playDeviceRecord(index);
    refreshChannelName();
    refreshRecordTime();
}

// Same sequence for a cloud record, type 1. The null argument is the key: playback is first tried
// without one, and slotPlayerKeyError repeats the call with what the user types.
void RecordPlayView::showCloudRecordPlayView(int index)
{
    if (!isInit) {
        DEMO_LOG("RecordPlayView::showCloudRecordPlayView", kRecordPageNoInit);
        return;
    }
    showPage();
    recordIndex = index;
    recordPlayCtrl->setRecordType(1);
    recordPlayCtrl->playCloudRecord(index, nullptr);
    refreshChannelName();
    refreshRecordTime();
}

void RecordPlayView::refreshChannelName()
{
    if (!isInit) {
        DEMO_LOG("RecordPlayView::refreshChannelName", kRecordPageNoInit);
        return;
    }
    channelName = RecordListCtrl::getInstance()->getCurrentChannelName();
    channelLbl->setText(channelName);
    channelLbl->adjustSize();
    // Repeats the centring from refreshLayout because the new text changes the label's width. Both
    // places must stay in step.
    channelLbl->move((width() - channelLbl->width()) / 2, (42 - channelLbl->height()) / 2 + 44);
}

void RecordPlayView::refreshRecordTime()
{
    if (!isInit) {
        DEMO_LOG("RecordPlayView::refreshRecordTime", kRecordPageNoInit);
        return;
    }
    // The position starts from the begin this page had before (the previous
    // record's); the first time report moves it.
    playTime = beginTime;
    beginTime = QDateTime::fromString(recordPlayCtrl->getRecordBeginTime(), QLatin1String(kRecordTimeText));
    beginLbl->setText(recordClockText(beginTime));
    placeTimeLabel(beginLbl, 30);
    endTime = QDateTime::fromString(recordPlayCtrl->getRecordEndTime(), QLatin1String(kRecordTimeText));
    endLbl->setText(recordClockText(endTime));
    placeTimeLabel(endLbl, width() - fullBtn->width() - 116);
    // One slider step is one second: a record from 10:00:00 to 10:05:30 gives a range of 0 to 330.
    // A missing, equal or reversed pair of times falls back to a maximum of 1, and a length beyond
    // int is capped.
    const qint64 length = beginTime.isValid() && endTime.isValid() ? beginTime.secsTo(endTime) : 0;
    progress->setMinimum(0);
    progress->setMaximum(length > 0 ? static_cast<int>(qMin<qint64>(length, INT32_MAX)) : 1);
}

void RecordPlayView::stopPlay()
{
    if (!isInit) {
        DEMO_LOG("RecordPlayView::stopPlay", kRecordPageNoInit);
        return;
    }
    recordPlayCtrl->stopPlay();
}

// Also called from the constructor, when no controls exist yet and hiding is all it does. After
// init it stops playback and puts the slider and time labels back to their idle look.
void RecordPlayView::hidePage()
{
    hide();
    if (isInit) {
        stopPlay();
        playBtn->hide();
        progress->setValue(0);
        beginLbl->setText(tr("Begin time"));
        beginLbl->adjustSize();
        endLbl->setText(tr("End time"));
        endLbl->adjustSize();
    }
}

void RecordPlayView::showPage()
{
    show();
}

void RecordPlayView::setShowInfo(const QString& info)
{
    if (!isInit) {
        DEMO_LOG("RecordPlayView::setShowInfo", kRecordPageNoInit);
        return;
    }
    showStatus(statusLbl, tr("Status>>>") + info);
}

void RecordPlayView::setFullScreen(bool full)
{
    // Stored even before init, so that the first real layout already uses it.
    isFullScreen = full;
    if (!isInit) {
        return;
    }
    setShowInfo(full ? tr("Full screen.") : tr("Normal window."));
    // The switch comes before the layout so that the controls are placed for the new window state.
    switchFullScreen(this, fullBtn, full);
    refreshLayout();
}

// Sets the controls for a status; slotPlayerStatusChanged has the matching texts. A status with no
// case here, such as 0 for loading, leaves the controls as they are.
void RecordPlayView::onPlayerStatusChanged(int status)
{
    if (!isInit) {
        return;
    }
    switch (status) {
    case 1:
    case 5:
    case 6:
        playBtn->hide();
        progress->setEnabled(true);
        (void)recordPlayCtrl->playAudio();
        break;
    // Finished and failed playback both end the session, so the controller is stopped and the play
    // button offers a fresh start.
    case 2:
    case 3:
        stopPlay();
        playBtn->show();
        playBtn->raise();
        progress->setEnabled(false);
        videoBase->repaint();
        (void)recordPlayCtrl->stopAudio();
        break;
    // A failed seek looks the same to the user as a finished record, but this case does not call
    // stopPlay.
    case 7:
        playBtn->show();
        playBtn->raise();
        progress->setEnabled(false);
        videoBase->repaint();
        (void)recordPlayCtrl->stopAudio();
        break;
    // Pausing leaves the slider's enabled state alone, unlike the end and failure cases.
    case 4:
        playBtn->show();
        playBtn->raise();
        (void)recordPlayCtrl->stopAudio();
        break;
    default:
        break;
    }
}

void RecordPlayView::slotPlayerStatusChanged(int status)
{
    if (status == 2 && endTime.isValid()) {
        // The end: the position jumps to the record's end first.
        slotPlayerTime(static_cast<long>(endTime.toSecsSinceEpoch()));
    }
    switch (status) {
    case 0: setShowInfo(tr("Loading video...")); break;
    case 1: setShowInfo(tr("Start play.")); break;
    case 2: setShowInfo(tr("Record playback finished.")); break;
    case 3: setShowInfo(tr("Play failed!")); break;
    case 4: setShowInfo(tr("Pausing.")); break;
    case 5: setShowInfo(tr("Resume.")); break;
    case 6: setShowInfo(tr("Seek succeed.")); break;
    case 7: setShowInfo(tr("Seek failed!")); break;
    default: setShowInfo(tr("Unknown status.")); break;
    }
    onPlayerStatusChanged(status);
}

// Takes seconds since the epoch. With a begin of 10:00:00, a report for 10:01:30 sets the slider
// to 90. The slider itself limits the value to its range, so a time before the begin shows as 0.
void RecordPlayView::slotPlayerTime(long time)
{
    if (!isInit) {
        return;
    }
    playTime = QDateTime::fromSecsSinceEpoch(time);
    if (beginTime.isValid()) {
        const qint64 offset = beginTime.secsTo(playTime);
        progress->setValue(static_cast<int>(qBound<qint64>(qint64(INT32_MIN), offset, qint64(INT32_MAX))));
    }
    beginLbl->setText(recordClockText(playTime));
    beginLbl->adjustSize();
}

// The value is an offset in seconds from the record's begin, and it goes to the controller in that
// form. The clock time is worked out for the status text alone and is empty when the begin is
// invalid.
void RecordPlayView::slotProgressSeek(int value)
{
    DEMO_LOG("RecordPlayView::slotProgressSeek", "slotProgressSeek[%d]\n", value);
    if (!isInit) {
        return;
    }
    setShowInfo(QStringLiteral("seek to ") + recordClockText(beginTime.addSecs(value)));
    (void)recordPlayCtrl->seek(value);
}

// Toggles between pause and resume, and does nothing when no record is playing.
void RecordPlayView::slotVideoBaseClicked()
{
    DEMO_LOG("RecordPlayView::slotVideoBaseClicked", "slotVideoBaseClicked\n");
    if (!isInit || !recordPlayCtrl->isPlaying()) {
        return;
    }
    if (recordPlayCtrl->isPause()) {
        (void)recordPlayCtrl->resume();
    } else {
        (void)recordPlayCtrl->pause();
    }
    // The state is asked again after the call, so the button follows what the controller really
    // did. If a pause did not take effect, the button stays hidden.
    if (recordPlayCtrl->isPause()) {
        playBtn->show();
        playBtn->raise();
    } else {
        playBtn->hide();
    }
}

void RecordPlayView::slotPlayBtnClicked()
{
    if (!isInit) {
        return;
    }
    playBtn->hide();
    // A paused record resumes through the same toggle as a click on the video. Otherwise the
    // stored record is started again from the beginning, with the slider back at 0.
    if (recordPlayCtrl->isPause()) {
        slotVideoBaseClicked();
        return;
    }
    switch (recordPlayCtrl->getRecordType()) {
    case 1:
        progress->setValue(0);
        (void)recordPlayCtrl->playCloudRecord(recordIndex, nullptr);
        break;
    case 0:
        progress->setValue(0);
        (void)recordPlayCtrl->playDeviceRecord(recordIndex);
        break;
    default:
        break;
    }
}

// Asks for a key and retries the record with it. Cancelling or leaving the field empty starts
// nothing.
void RecordPlayView::slotPlayerKeyError(int status)
{
    // One question at a time: a second report while the dialog is open adds nothing.
    if (!isInit || askingKey) {
        return;
    }
    askingKey = true;
    QPointer<RecordPlayView> self(this);
    QPointer<QInputDialog> dialog = new QInputDialog(this);
    dialog->setObjectName(QStringLiteral("keyDialog"));
    dialog->setWindowTitle(tr("key changed"));
    dialog->setLabelText(status == 11 ? tr("mobile_common_input_video_Key_tip")
                                      : tr("mobile_common_input_video_password_tip"));
    dialog->setTextEchoMode(QLineEdit::Password);
    dialog->setTextValue(QString());
    // exec() runs its own event loop, so other slots, or even the deletion of this page, can
    // happen before it returns. The two QPointers turn null in that case, and no member may be
    // touched until self has been checked.
    const int answer = dialog->exec();
    // The page may have gone while the dialog was open.
    if (!self) {
        return;
    }
    askingKey = false;
    const QString key = dialog ? dialog->textValue() : QString();
    delete dialog.data();
    if (answer == QDialog::Accepted && !key.isEmpty()) {
        (void)recordPlayCtrl->playCloudRecord(recordIndex, key.toLocal8Bit().constData());
    }
}

void RecordPlayView::slotFullScreenBtnClicked()
{
    DEMO_LOG("RecordPlayView::slotFullScreenBtnClicked", "slotFullScreenBtnClicked\n");
    setFullScreen(!isFullScreen);
}

void RecordPlayView::slotBackBtnClicked()
{
    DEMO_LOG("RecordPlayView::slotBackBtnClicked", "slotBackBtnClicked\n");
    // Full screen is left before hiding, so the page does not come back in that state the next
    // time it is shown.
    setFullScreen(false);
    hidePage();
    // Tells the receiver which kind of record was open, 0 for device or 1 for cloud. The check
    // avoids using a controller that may not exist.
    emit sgnBackToRecordList(isInit ? recordPlayCtrl->getRecordType() : 0);
}

void RecordPlayView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    // Paints the strip from y = 2 to 43 behind the back button and status text. The channel name
    // sits in the band below, on the page's own background.
    p.fillRect(QRect(0, 2, width(), 42), QColor(44, 45, 48));
}
