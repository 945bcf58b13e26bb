/*
 * Plays one live channel on top of PlayCtrl and adds two-way talk and camera movement. play() ends
 * what ran before, copies the chosen device entry and asks the kit to start; success or failure of
 * the stream then comes back through the callbacks and the status signal. A failure leads to
 * stopPlay(), which ends talk, recording and sound as well. Movement commands wait in a queue and
 * run one at a time on a worker thread, each result starting the next.
 */
#include "demo_ctrl/real_play_ctrl.h"

#include <cstdint>
#include <cstdlib>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_ctrl/thread_ctrl.h"

namespace {

const char kLiveNoInit[] = "please call init() first!!!\n";

// Each row holds the horizontal, then the vertical speed: direction 1 gives -5 and 0, direction 4
// gives -5 and 5. Values outside 0 to 7 give zero for both, so no index leaves the table.
void directionSpeeds(int direction, double* horizontal, double* vertical)
{
    static const double table[8][2] = {{0, 5.0},  {-5.0, 0},   {0, -5.0}, {5.0, 0},
                                       {-5.0, 5.0}, {-5.0, -5.0}, {5.0, 5.0}, {5.0, -5.0}};
    if (direction >= 0 && direction < 8) {
        *horizontal = table[direction][0];
        *vertical = table[direction][1];
    } else {
        *horizontal = 0;
        *vertical = 0;
    }
}

int sendPtz(const QString& deviceId, int channelId, double horizontal, double vertical, int duration)
{
    PtzCommand c;
    c.deviceId = deviceId;
    c.channelId = channelId;
    c.operation = QStringLiteral("move");
    c.horizontal = horizontal;
    c.vertical = vertical;
    c.zoom = 1.0;
    c.duration = duration;
    return OpenApiCtrl::getInstance()->controlPTZ(&c);
}

}  // namespace

RealPlayCtrl::RealPlayCtrl() : PlayCtrl(0)
{
    // After PlayCtrl's own slot, before any page's.
    connect(this, &PlayCtrl::sgnPlayerStatusChanged, this, &RealPlayCtrl::slotPlayerStatusChanged);
    connect(this, &RealPlayCtrl::sgnTalkerStatusChanged, this, &RealPlayCtrl::slotTalkerStatus);
}

// The talk object and the thread may still be null when init() did not get that far. PlayCtrl's
// destructor runs after this one and releases the player.
RealPlayCtrl::~RealPlayCtrl()
{
    if (audioTalk) {
        (void)audioTalk->stopTalk();
        audioTalk->setTalkerListener(nullptr);  // the talk object outlives us
    }
    if (ptzThread) {
        ptzThread->wait();  // its task calls back into this controller
    }
}

int RealPlayCtrl::init(void* window)
{
    if (PlayCtrl::init(window) != 0) {
        isInit = false;
        return -3;
    }
    // PlayCtrl::init() has just set the flag; it is taken back until the talk object and the
    // thread exist too, since the methods here use audioTalk without a null check once isInit is
    // true.
    isInit = false;
    audioTalk = QZOpenSDK_AudioTalk::GetInstance();
    if (!audioTalk) {
        return -1;
    }
    audioTalk->setTalkerListener(this);
    // Made and connected once: a second connection after a repeated init() would run
    // slotPtzResult() twice for each result.
    if (!ptzThread) {
        ptzThread = new ThreadCtrl(this, 11);
        connect(ptzThread, &ThreadCtrl::resultReady, this, &RealPlayCtrl::slotPtzResult, Qt::QueuedConnection);
    }
    isInit = true;
    return 0;
}

// Returns 0 when the kit took the request, -1 without init(), -4 when the index has no entry, or
// else the kit's own code. The old play is stopped before deviceCopy_ is overwritten.
int RealPlayCtrl::play(int deviceIndex, int definition)
{
    const char* fn = "RealPlayCtrl::play";
    stopPlay();
    int r;
    if (!isInit) {
        DEMO_LOG(fn, kLiveNoInit);
        r = -1;
    } else if (const DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex)) {
        // A copy: the list may be refreshed while this channel plays.
        deviceCopy_ = *d;
        deviceInfo = &deviceCopy_;
        bool abilities[2] = {false, false};
        parseAbility(deviceCopy_.deviceAbility, deviceCopy_.channelAbility, abilities);
        canTalk = abilities[0];
        // Mode 1 allows movement even when neither ability text names it.
        canPtz = abilities[1] || deviceCopy_.mode == 1;
        r = videoPlay->playRtspReal(OpenApiCtrl::getInstance()->getToken().toLatin1().constData(),
                                    deviceCopy_.deviceId.toLatin1().constData(),
                                    deviceCopy_.decryptKey.toLatin1().constData(), deviceCopy_.channelId, definition,
                                    true);
    } else {
        deviceInfo = nullptr;
        r = -4;
    }
    if (r != 0) {
        // The kit may return -1 as well, so isInit decides which text applies.
        setFailure(r == -4  ? QStringLiteral("no such channel in the list")
                   : r == -1 && !isInit ? QStringLiteral("the player is not set up")
                                        : QStringLiteral("the kit refused the play (%1)").arg(r));
        // Clean up first, as the queued path does for the kit's failures.
        stopPlay();
    }
    // Status 0 means only that the request was accepted; status 1 follows from onPlayBegan().
    emit sgnPlayerStatusChanged(r == 0 ? 0 : 3);
    DEMO_LOG(fn, "RealPlayCtrl::play>[%d]\n", r);
    return r;
}

int RealPlayCtrl::stopPlay()
{
    const char* fn = "RealPlayCtrl::stopPlay";
    if (!isInit) {
        DEMO_LOG(fn, kLiveNoInit);
        return -1;
    }
    // Talk goes first because stopTalk() may switch the sound back on through playAudio(); the
    // stopAudio() below then turns it off for good.
    stopTalk();
    // The play is over, talk with it, even when the kit had no talk to stop.
    talking_.store(false);
    stopRecord();
    stopAudio();
    const int r = videoPlay->stopRtspReal();
    if (r == 0) {
        playing_.store(false);
    }
    DEMO_LOG(fn, "RealPlayCtrl::stopPlay>[%d]\n", r);
    return r;
}

// stopPlay() emits no player status itself, so calling it from this slot cannot loop.
void RealPlayCtrl::slotPlayerStatusChanged(int status)
{
    if (status == 3) {
        stopPlay();
    }
}

int RealPlayCtrl::playTalk()
{
    const char* fn = "RealPlayCtrl::playTalk";
    if (!isInit) {
        DEMO_LOG(fn, kLiveNoInit);
        return -1;
    }
    int r = -1;
    if (deviceInfo) {
        // Cleared before the new talk starts; a mark left from an earlier talk would make
        // slotTalkerStatus() stop the new one at its next status 3.
        talkClosed_.store(false);
        r = audioTalk->playTalk(OpenApiCtrl::getInstance()->getToken().toLatin1().constData(),
                                deviceInfo->deviceId.toLatin1().constData(),
                                deviceInfo->decryptKey.toLatin1().constData(), true);
    }
    emit sgnTalkerStatusChanged(r == 0 ? 0 : 3);
    DEMO_LOG(fn, "RealPlayCtrl::playTalk>[%d]\n", r);
    return r;
}

int RealPlayCtrl::stopTalk()
{
    const char* fn = "RealPlayCtrl::stopTalk";
    if (!isInit) {
        DEMO_LOG(fn, kLiveNoInit);
        return -1;
    }
    const int r = audioTalk->stopTalk();
    if (r == 0) {
        talking_.store(false);
        // The sound flag is untouched by talk, so it still tells whether sound is to be played
        // again now.
        if (isAudioOn()) {
            playAudio();
        }
    }
    DEMO_LOG(fn, "RealPlayCtrl::stopTalk>[%d]\n", r);
    return r;
}

// exchange() reads and clears the mark in one step, so one closed talk leads to one stopTalk(). A
// status 3 from a failed start finds no mark and stops nothing.
void RealPlayCtrl::slotTalkerStatus(int status)
{
    // The device side closed the talk: stopped here, on the GUI thread.
    if (status == 3 && talkClosed_.exchange(false)) {
        stopTalk();
    }
}

void RealPlayCtrl::onTalkResult(const char* error, int type)
{
    const char* fn = "RealPlayCtrl::onTalkResult";
    DEMO_LOG(fn, "onTalkResult-%s-%d\n", error ? error : "(null)", type);
    if (!isNumber(error)) {
        DEMO_LOG(fn, "business error[%s]!!!\n", error ? error : "(null)");
        emit sgnTalkerStatusChanged(3);
        return;
    }
    const long long wide = std::strtoll(error, nullptr, 10);
    const int value = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int>(wide);
    if (type == 0) {
        if (value == 2) {
            DEMO_LOG(fn, "talk ready\n");
            // Ready is not yet talking, so no status is sent.
            return;
        }
        if (value == 4) {
            DEMO_LOG(fn, "start to talk\n");
            talking_.store(true);
        } else {
            DEMO_LOG(fn, "talk rtsp connection closed\n");
            talking_.store(false);
            // Set before the signal below, as slotTalkerStatus() looks for it on status 3.
            talkClosed_.store(true);
        }
    } else if (type == 99) {
        if (value == -1000) {
            DEMO_LOG(fn, "rest timeout\n");
        } else {
            DEMO_LOG(fn, "rest errcode[%d]\n", value);
        }
    }
    emit sgnTalkerStatusChanged(talking_.load() ? 1 : 3);
}

// Returns -2 when nothing plays and -3 when the channel cannot move. 0 means the command was
// accepted; its outcome comes later with sgnPtzDone.
int RealPlayCtrl::ptzControlAsyn(int direction, int type)
{
    const char* fn = "RealPlayCtrl::ptzControlAsyn";
    if (!isPlaying()) {
        DEMO_LOG(fn, "video not playing!!!\n");
        return -2;
    }
    if (!canPtz || !deviceInfo) {
        DEMO_LOG(fn, "does not support PTZ!!!\n");
        return -3;
    }
    // The command carries its own device id and channel, so a later play() of another channel does
    // not redirect it.
    PtzControlInfo c;
    c.deviceId = deviceInfo->deviceId;
    c.channelId = deviceInfo->channelId;
    c.direction = direction;
    c.type = type;
    c.ctrl = this;
    ptzQueue_.push_back(c);
    // Bounded: the oldest steps and starts go first, stops stay.
    while (static_cast<int>(ptzQueue_.size()) > kMaxQueuedPtz) {
        // Finds the oldest entry that is not a stop: with a limit of 2 and types 2, 0, 1 in the
        // queue, the 0 is erased. When only stops are left, the queue may stay above its limit.
        auto it = ptzQueue_.begin();
        while (it != ptzQueue_.end() && it->type == 2) {
            ++it;
        }
        if (it == ptzQueue_.end()) {
            break;
        }
        ptzQueue_.erase(it);
    }
    startNextPtz();
    return 0;
}

// Called after each new command and after each result. While one command runs it returns at once,
// which keeps the order of the queue.
void RealPlayCtrl::startNextPtz()
{
    if (ptzRunning_ || ptzQueue_.empty() || !ptzThread) {
        return;
    }
    // Kept as a member because slotPtzResult() needs its direction and type for the signal.
    ptzCurrent_ = ptzQueue_.front();
    ptzQueue_.pop_front();
    ptzRunning_ = true;
    ptzThread->wait();  // resultReady came; the thread may not quite have ended
    ptzThread->setType(11);
    ptzThread->setParam(new PtzControlInfo(ptzCurrent_), nullptr);
    ptzThread->start();
}

void RealPlayCtrl::slotPtzResult(int result)
{
    // Cleared before the signal, so a receiver that queues a new command can start the next one
    // directly; the call below then finds the flag set and returns.
    ptzRunning_ = false;
    emit sgnPtzDone(ptzCurrent_.direction, ptzCurrent_.type, result);
    startNextPtz();
}

// Direction 3 sends speeds 5 and 0 with duration 100. An unknown direction is still sent, with
// both speeds zero.
int RealPlayCtrl::ptzStep(const QString& deviceId, int channelId, int direction)
{
    double h = 0, v = 0;
    directionSpeeds(direction, &h, &v);
    return sendPtz(deviceId, channelId, h, v, 100);
}

// Uses the same speeds as ptzStep() but passes -1 as the duration; ptzStop() is its counterpart.
int RealPlayCtrl::ptzStart(const QString& deviceId, int channelId, int direction)
{
    double h = 0, v = 0;
    directionSpeeds(direction, &h, &v);
    return sendPtz(deviceId, channelId, h, v, -1);
}

// The direction is ignored, since both speeds and the duration are zero whichever way the camera
// was moving.
int RealPlayCtrl::ptzStop(const QString& deviceId, int channelId, int)
{
    return sendPtz(deviceId, channelId, 0, 0, 0);
}
