// The base controller of one video window: the kit's play object bound to a
// render target, its listener, snapshots, local recordings and sound. The
// kit's asynchronous results become status numbers (sgnPlayerStatusChanged):
// 0 request accepted, 1 video started, 2 finished, 3 failed, 4 paused,
// 5 resumed, 6 seek succeeded, 7 seek failed.
//
// Listener calls come on the kit's threads: they only set atomic flags and
// emit, so the GUI thread receives the numbers queued, in the kit's order.
// A failure's clean-up (stopping a local recording) runs on the GUI thread,
// from the controller's own slot, which is connected before any page's.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

#include "demo_ctrl/demo_records.h"
#include "qzopensdk/qzopensdk_class.h"

class PlayCtrl : public QObject, public QZOpenSDK_PlayerListener {
    Q_OBJECT
public:
    explicit PlayCtrl(int playType);
    ~PlayCtrl() override;

    // window: what the kit draws into (the demo's video widget hands its
    // render sink). 0; -1 no window or no play object; -2 the kit refused it.
    virtual int init(void* window);
    virtual void onPlayCloudRecordResult(int index, int code, int resultSource);

    int snapShot();
    QString getSnapShotPath();
    int startRecord();
    int stopRecord();
    QString getRecordPath();
    int playAudio();
    int stopAudio();

    static bool parseAbility(const QString& deviceAbility, const QString& channelAbility, bool* out);
    static bool isNumber(const char* code);
    // The file name part made from service data: characters outside
    // [A-Za-z0-9._-] become '_', and "." or ".." become "_".
    static QString safeNamePart(const QString& text);

    // Why the last play failed, in a few words ("wrong decryption key",
    // "the stream ended", "service code OP1003", ...); empty after a start.
    QString lastFailure() const;

    bool isPlaying() const { return playing_.load(); }
    bool isRecording() const { return recording_.load(); }
    bool isAudioOn() const { return audioOn_.load(); }
    bool isPause() const { return pause_.load(); }
    void setPlayType(int type) { playType_.store(type); }
    int playType() const { return playType_.load(); }
    // For tests: folders of snapshots and recordings (default "./data/...").
    void setFolders(const QString& pictures, const QString& records);

    // QZOpenSDK_PlayerListener, on the kit's threads.
    void onPlayerResult(int index, const char* code, int resultSource) override;
    void onResolutionChanged(int index, int width, int height) override;
    void onPlayBegan(int index) override;
    void onReceiveData(int index, int dataLen) override;
    void onStreamCallback(int index, const unsigned char* data, int dataLen) override;
    void onPlayFinished(int index) override;
    void onPlayerTime(int index, long time) override;
    void onIVSInfo(int index, int type, int param1, int param2, int param3) override;

signals:
    void sgnPlayerStatusChanged(int status);
    void sgnRecorderStatusChanged(int status);

protected slots:
    void slotOwnStatus(int status);

protected:
    QString fileName(const QString& folder, const char* suffix, const char* what);
    void fail(const QString& why);
    void setFailure(const QString& why);

    bool isInit = false;
    QZOpenSDK_VideoPlay* videoPlay = nullptr;
    const DeviceChannelInfo* deviceInfo = nullptr;  // a copy the controller owns (see play)
    DeviceChannelInfo deviceCopy_;
    bool canTalk = false;
    bool canPtz = false;
    QString picturePath;
    QString recordPath;
    std::atomic<bool> playing_{false};
    std::atomic<bool> recording_{false};
    std::atomic<bool> audioOn_{false};
    std::atomic<bool> pause_{false};
    std::atomic<int> playType_{0};
    mutable std::mutex failureLock_;
    QString failure_;  // guarded by failureLock_
};
