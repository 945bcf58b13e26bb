/*
 * Shows the live video page and ties its buttons to a RealPlayCtrl. A button's slot calls the
 * control, whose status signals come back to set the status line and the buttons' state. Player
 * status 0 is loading, 1 playing, 2 stopped and 3 failed; only 1 enables the play buttons. init()
 * builds the control and the children and sets isInit near its end; until then the layout, play
 * and status line methods log and return. showRealPlayView starts a stream and hidePage stops it.
 */
#include "demo_view/real_play_view.h"

#include <QLabel>
#include <QPainter>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/real_play_ctrl.h"
#include "demo_view/ptz_control_view.h"
#include "demo_view/video_widget.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

const char kPageNoInit[] = "please call init() first!!!\n";
const char kSoundOff[] = "Skin/real-time vedio/video_sound_off";
const char kSoundOn[] = "Skin/real-time vedio/video_sound_on";
const char kFull[] = "Skin/real-time vedio/video_icon_full_screen";
const char kHd[] = "Skin/real-time vedio/video_hd";
const char kSd[] = "Skin/real-time vedio/video_sd";

}  // namespace

RealPlayView::RealPlayView(QWidget* parent) : QWidget(parent)
{
    hidePage();
}

RealPlayView::~RealPlayView()
{
    // The play object goes first, then the sink it drew into (a child).
    if (realPlayCtrl) {
        realPlayCtrl->stopPlay();
        delete realPlayCtrl;
        realPlayCtrl = nullptr;
    }
}

int RealPlayView::init()
{
    fillBackground(this, QColor(38, 39, 42));
    videoWidget = new VideoWidget(this);
    fillBackground(videoWidget, Qt::black);
    realPlayCtrl = new RealPlayCtrl;
    // The sink is registered (by the widget) before its address goes to the kit.
    int result = realPlayCtrl->init(videoWidget->window());
    // When the control fails to start, the buttons and the panel are not created and isInit stays
    // unset, so the two calls at the end only log.
    if (result == 0) {
        connect(realPlayCtrl, &PlayCtrl::sgnPlayerStatusChanged, this, &RealPlayView::slotPlayerStatusChanged);
        connect(realPlayCtrl, &PlayCtrl::sgnRecorderStatusChanged, this, &RealPlayView::slotRecorderStatusChanged);
        connect(realPlayCtrl, &RealPlayCtrl::sgnTalkerStatusChanged, this, &RealPlayView::slotTalkerStatusChanged);

        status_ = new QLabel(this);
        split_ = new SplitLine(this, QColor(253, 139, 48), 1);
        back_ = backTo(this, tr("Back to Devices List"));
        connect(back_, &IconTextBtn::clicked, this, &RealPlayView::slotBackBtnClicked);
        snap_ = new IconBtn(this, QStringLiteral("Skin/real-time vedio/video_icon_screenshot"), 15);
        record_ = new IconBtn(this, QStringLiteral("Skin/real-time vedio/video_icon_takevideo"), 31);
        definition_ = new IconBtn(this, QLatin1String(kHd), 15);
        talk_ = new IconBtn(this, QStringLiteral("Skin/real-time vedio/video_icon_speak"), 31);
        sound_ = new IconBtn(this, QLatin1String(kSoundOff), 15);
        full_ = new IconBtn(this, QLatin1String(kFull), 7);
        connect(snap_, &IconBtn::clicked, this, &RealPlayView::slotSnapBtnClicked);
        connect(record_, &IconBtn::clicked, this, &RealPlayView::slotRecordBtnClicked);
        connect(definition_, &IconBtn::clicked, this, &RealPlayView::slotDefinitionBtnClicked);
        connect(talk_, &IconBtn::clicked, this, &RealPlayView::slotTalkBtnClicked);
        connect(sound_, &IconBtn::clicked, this, &RealPlayView::slotAudioBtnClicked);
        connect(full_, &IconBtn::clicked, this, &RealPlayView::slotFullScreenBtnClicked);

        ptz_ = new PtzControlView(this);
        if (ptz_->init() != 0) {
            result = -1;
        } else {
            connect(ptz_, &PtzControlView::sgnShowWhole, this, &RealPlayView::slotPtzViewState);
            connect(ptz_, &PtzControlView::sgnPtzControl, this, &RealPlayView::slotPtzControl);
            // Set only once the panel is up too, because the guarded methods use the labels,
            // buttons and ptz_ without null checks.
            isInit = true;
        }
    }
    // Nothing plays yet, so the page begins in the stopped state with its play buttons disabled.
    onPlayerStatusChanged(2);
    refreshLayout();
    return result;
}

void RealPlayView::setViewRect(const QRect& rect)
{
    placePage(this, rect);
}

void RealPlayView::refreshLayout()
{
    if (!isInit) {
        DEMO_LOG("RealPlayView::refreshLayout", kPageNoInit);
        return;
    }
    // Has to come first: the width and height read next are those of the fitted page.
    fitParent(this, isFullScreen);
    const int w = width(), h = height();
    // The 108 is 44 above the video and 64 below it, the band where the buttons stand and
    // paintEvent draws.
    videoWidget->setGeometry(2, 44, w - 4, h - 108);
    fillBackground(videoWidget, Qt::black);
    split_->setGeometry(0, 0, w, 1);
    back_->move(22, 6);
    int x = 20;
    // Each button starts 14 after the one before it: with buttons 40 wide, x runs 20, 74, 128 and
    // so on.
    for (IconBtn* b : {snap_, record_, definition_, talk_, sound_, full_}) {
        b->move(x, h - 52);
        x += b->width() + 14;
    }
    status_->setStyleSheet(QStringLiteral("color:#B0AFAF;font:11pt;font-family:Microsoft YaHei;"));
    status_->adjustSize();
    status_->move(w - status_->width() - 16, (42 - status_->height()) / 2);
    // Expanded, the panel's 209 pixels all fit above the page's bottom edge. Collapsed, its top 48
    // show and the rest is cut off by that edge. raise() keeps the expanded panel above the video.
    ptz_->move(w - ptz_->width(), ptz_->isShowWhole() ? h - 209 : h - 48);
    ptz_->raise();
}

void RealPlayView::showRealPlayView(int index, int def)
{
    if (!isInit) {
        DEMO_LOG("RealPlayView::showRealPlayView", kPageNoInit);
        return;
    }
    // Kept because slotDefinitionBtnClicked replays the same device and startPlayText names the
    // definition when the playing status arrives.
    deviceIndex = index;
    definition = def;
    showPage();
    realPlayCtrl->play(index, def);
}

void RealPlayView::stopPlay()
{
    if (!isInit) {
        DEMO_LOG("RealPlayView::stopPlay", kPageNoInit);
        return;
    }
    realPlayCtrl->stopPlay();
}

void RealPlayView::hidePage()
{
    hide();
    if (isInit) {
        stopPlay();
        // Applied directly, so the buttons are reset without waiting for a signal from the
        // control.
        onPlayerStatusChanged(2);
    }
}

void RealPlayView::showPage() { show(); }

void RealPlayView::setShowInfo(const QString& info)
{
    if (!isInit) {
        DEMO_LOG("RealPlayView::setShowInfo", kPageNoInit);
        return;
    }
    // Passes the label's present y, so a new text changes only its width and x.
    showStatus(status_, tr("Status>>>") + info, status_->y());
}

void RealPlayView::setFullScreen(bool full)
{
    isFullScreen = full;
    if (!isInit) {
        return;
    }
    setShowInfo(full ? tr("Full screen.") : tr("Normal window."));
    switchFullScreen(this, full_, full);
    // The switch changes the page's size, so the children are placed anew. This also realigns the
    // status text, which was set against the old width.
    refreshLayout();
}

void RealPlayView::onPlayerStatusChanged(int status)
{
    if (!isInit) {
        DEMO_LOG("RealPlayView::onPlayerStatusChanged", kPageNoInit);
        return;
    }
    const bool on = status == 1;
    // A wish to resume talking outlives loading and playing, the steps of a definition change; any
    // other status drops it.
    if (status != 0 && status != 1) {
        realPlayCtrl->setRestoreTalk(false);
    }
    // full_ is left out: full screen works whether or not a stream plays.
    for (IconBtn* b : {snap_, record_, definition_, talk_, sound_}) {
        b->setBtnEnabled(on);
    }
    if (on) {
        definition_->setIconPath(QLatin1String(definition == 0 ? kHd : kSd));
    } else {
        // Sound, talk and recording marks belong to the stream that is gone, so they must not
        // still look active when the next one enables the buttons.
        sound_->setIconPath(QLatin1String(kSoundOff));
        talk_->setInProgress(false);
        record_->setInProgress(false);
    }
    // Comes after the loop above, so that a talker status reported from here on has the last word
    // on talk_ and sound_.
    if (status == 1 && realPlayCtrl->isRestoreTalk()) {
        realPlayCtrl->playTalk();
    }
}

// While talk is starting (0), talk_ is locked against a second click. While it runs (1), talk_
// shows progress and sound_ is locked. Stopped (2) and failed (3) release both.
void RealPlayView::onTalkerStatusChanged(int status)
{
    talk_->setBtnEnabled(status != 0);
    talk_->setInProgress(status == 1);
    sound_->setBtnEnabled(status != 1);
}

QString RealPlayView::startPlayText() const
{
    return tr("Start play") + QStringLiteral("[") + (definition == 0 ? tr("HD") : tr("SD")) + QStringLiteral("].");
}

void RealPlayView::slotBackBtnClicked()
{
    DEMO_LOG("RealPlayView::slotBackBtnClicked", "slotBackBtnClicked\n");
    // Collapses the panel without a signal; the refreshLayout inside setFullScreen then moves it.
    // Both are reset before hiding, so the next visit opens as a normal window with the panel
    // folded.
    ptz_->setShowWhole(false);
    setFullScreen(false);
    hidePage();
    emit sgnReturnToDevicesList(false);
}

void RealPlayView::slotSnapBtnClicked()
{
    DEMO_LOG("RealPlayView::slotSnapBtnClicked", "slotSnapBtnClicked\n");
    setShowInfo(realPlayCtrl->snapShot() == 0 ? tr("Snapshot succeed.") : tr("Snapshot failed!"));
}

void RealPlayView::slotRecordBtnClicked()
{
    DEMO_LOG("RealPlayView::slotRecordBtnClicked", "slotRecordBtnClicked\n");
    // A click updates the mark and the text itself; slotRecorderStatusChanged does the same for a
    // stop that the control reports.
    if (realPlayCtrl->isRecording()) {
        (void)realPlayCtrl->stopRecord();
        record_->setInProgress(false);
        setShowInfo(tr("Stop recording."));
    } else {
        (void)realPlayCtrl->startRecord();
        record_->setInProgress(true);
        setShowInfo(tr("Start recording."));
    }
}

void RealPlayView::slotDefinitionBtnClicked()
{
    DEMO_LOG("RealPlayView::slotDefinitionBtnClicked", "slotDefinitionBtnClicked\n");
    // Read before showRealPlayView starts the new stream; onPlayerStatusChanged(1) then uses the
    // flag to start talking again.
    realPlayCtrl->setRestoreTalk(realPlayCtrl->isTalking());
    showRealPlayView(deviceIndex, definition == 0 ? 1 : 0);
}

void RealPlayView::slotTalkBtnClicked()
{
    DEMO_LOG("RealPlayView::slotTalkBtnClicked", "slotTalkBtnClicked\n");
    if (realPlayCtrl->isTalking()) {
        (void)realPlayCtrl->stopTalk();
        // Called directly, so text and buttons change at once. The start branch relies on the
        // control's talker signals instead.
        slotTalkerStatusChanged(2);
    } else {
        (void)realPlayCtrl->playTalk();
    }
}

void RealPlayView::slotAudioBtnClicked()
{
    DEMO_LOG("RealPlayView::slotAudioBtnClicked", "slotAudioBtnClicked\n");
    if (realPlayCtrl->isAudioOn()) {
        (void)realPlayCtrl->stopAudio();
        sound_->setIconPath(QLatin1String(kSoundOff));
        setShowInfo(tr("Close audio."));
    } else {
        (void)realPlayCtrl->playAudio();
        sound_->setIconPath(QLatin1String(kSoundOn));
        setShowInfo(tr("Open audio."));
    }
}

void RealPlayView::slotFullScreenBtnClicked()
{
    DEMO_LOG("RealPlayView::slotFullScreenBtnClicked", "slotFullScreenBtnClicked\n");
    setFullScreen(!isFullScreen);
}

void RealPlayView::slotPlayerStatusChanged(int status)
{
    switch (status) {
    case 0: setShowInfo(tr("Loading video...")); break;
    case 1: setShowInfo(startPlayText()); break;
    case 2: setShowInfo(tr("Stop play.")); break;
    case 3: {
        // Why, in a few words, after the message.
        const QString why = realPlayCtrl->lastFailure();
        setShowInfo(why.isEmpty() ? tr("Play failed!") : tr("Play failed!") + QStringLiteral("[") + why + QStringLiteral("]"));
        break;
    }
    // An unlisted status leaves the bare "Status>>>" on the line.
    default: setShowInfo(QString()); break;
    }
    onPlayerStatusChanged(status);
}

void RealPlayView::slotRecorderStatusChanged(int status)
{
    // Just the stop is handled; other recorder statuses leave mark and text alone.
    if (status == 2) {
        record_->setInProgress(false);
        setShowInfo(tr("Stop recording."));
    }
}

void RealPlayView::slotTalkerStatusChanged(int status)
{
    switch (status) {
    case 0: setShowInfo(tr("Starting to talk...")); break;
    case 1: setShowInfo(tr("Talk start.")); break;
    case 2: setShowInfo(tr("Talk stop.")); break;
    case 3: setShowInfo(tr("Talk failed!")); break;
    default: setShowInfo(QString()); break;
    }
    onTalkerStatusChanged(status);
}

void RealPlayView::slotPtzViewState(bool isShow)
{
    if (!isShow) {
        // Folding the panel puts the play text back in place of the last PTZ message.
        setShowInfo(startPlayText());
    }
    refreshLayout();
}

void RealPlayView::slotPtzControl(int ptzCtrl, int ptzCtrlType)
{
    // The result covers the request alone. -2 and -3 have their own texts; another value is shown
    // as a number, so -1 reads "PTZ failed[-1]!".
    const int r = realPlayCtrl->ptzControlAsyn(ptzCtrl, ptzCtrlType);
    switch (r) {
    case 0: setShowInfo(tr("PTZing...")); break;
    case -2: setShowInfo(tr("PTZ isn't allowed unless real video is playing!")); break;
    case -3: setShowInfo(tr("The device has no PTZ ability!")); break;
    default: setShowInfo(tr("PTZ failed") + QStringLiteral("[%1]!").arg(r)); break;
    }
}

void RealPlayView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    const int w = width(), h = height();
    p.setPen(QColor(26, 26, 26));
    // The line stands one pixel left of the 246 wide panel. The fill covers the band above the
    // folded panel, whose top is at h - 48.
    p.drawLine(w - 247, h - 64, w - 247, h);
    p.fillRect(QRect(w - 246, h - 64, 246, 42), QColor(45, 46, 49));
}
