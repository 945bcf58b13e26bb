// The live video controller: live play of one devices list channel in HD (0)
// or SD (1), two-way audio through the kit's talk object, and pan-tilt-zoom
// commands to the Open API on a task thread, one at a time and in order.
// Talk status numbers (sgnTalkerStatusChanged): 0 request accepted,
// 1 talking, 3 failed or ended by the device side.
//
// A play failure (status 3) stops talk, recording, sound and the play on the
// GUI thread before the page hears of it: the controller's own slots are
// connected first.
#pragma once

#include <QList>

#include <deque>

#include "demo_ctrl/play_ctrl.h"

class ThreadCtrl;

class RealPlayCtrl : public PlayCtrl, public QZOpenSDK_TalkerListener, public PtzExecutor {
    Q_OBJECT
public:
    // Queued pan-tilt-zoom commands beyond this drop their oldest step or
    // start; a stop is never dropped.
    static constexpr int kMaxQueuedPtz = 8;

    RealPlayCtrl();
    ~RealPlayCtrl() override;

    // 0; -3 the play object refused the window; -1 no talk object.
    int init(void* window) override;
    // 0; -1 before init; -4 no such devices list entry; or the kit's refusal.
    int play(int deviceIndex, int definition);
    int stopPlay();
    int playTalk();
    int stopTalk();
    // 0 queued; -2 no video plays; -3 the channel has no pan-tilt-zoom.
    int ptzControlAsyn(int direction, int type);

    int ptzStep(const QString& deviceId, int channelId, int direction) override;
    int ptzStart(const QString& deviceId, int channelId, int direction) override;
    int ptzStop(const QString& deviceId, int channelId, int direction) override;

    bool isTalking() const { return talking_.load(); }
    void setRestoreTalk(bool restore) { restoreTalk = restore; }
    bool isRestoreTalk() const { return restoreTalk; }
    bool canTalkNow() const { return canTalk; }
    bool canPtzNow() const { return canPtz; }
    const DeviceChannelInfo* channel() const { return deviceInfo; }
    int queuedPtz() const { return static_cast<int>(ptzQueue_.size()); }
    bool ptzBusy() const { return ptzRunning_; }

    // QZOpenSDK_TalkerListener, on the kit's thread.
    void onTalkResult(const char* error, int type) override;

signals:
    void sgnTalkerStatusChanged(int status);
    // After each pan-tilt-zoom command: its direction, type and result.
    void sgnPtzDone(int direction, int type, int result);

public slots:
    void slotPlayerStatusChanged(int status);

private slots:
    void slotTalkerStatus(int status);
    void slotPtzResult(int result);

private:
    void startNextPtz();

    QZOpenSDK_AudioTalk* audioTalk = nullptr;
    std::atomic<bool> talking_{false};
    std::atomic<bool> talkClosed_{false};
    bool restoreTalk = false;
    ThreadCtrl* ptzThread = nullptr;
    std::deque<PtzControlInfo> ptzQueue_;
    bool ptzRunning_ = false;
    PtzControlInfo ptzCurrent_;
};
