#ifndef API_SRC_AUDIO_TALK_INSIDE_H
#define API_SRC_AUDIO_TALK_INSIDE_H

#include <string>

#include "api/qzopensdk_class.h"
#include "infra/mutex.h"
#include "talk/talkers.h"

// Two-way audio of the process, one talk at a time: a request starts a
// TalkThread that finds the device's road (a device-library login or an
// RTSP talk address) and calls back doPlayNetSDKTalk or doPlayTalk, which
// make the talker; results reach the application's listener.
class QZOpenSDK_AudioTalk_Inside : public IWinTalkerListener {
public:
    QZOpenSDK_AudioTalk_Inside();
    ~QZOpenSDK_AudioTalk_Inside() override;

    // 0, or -1 for a null argument.
    int playTalk(const char* token, const char* deviceId, const char* key);
    // Ends a running talk; 0.
    int stopTalk();
    void setTalkerListener(QZOpenSDK_TalkerListener* listener);
    QZOpenSDK_TalkerListener* getTalkerListener();
    // The talk worker's generation: moves with every play and stop.
    int getRequestCounter();

    // The worker's hand-overs, under the request registry's mutex. A
    // generation other than -1 must still be the request counter's once the
    // adapter is held, or the hand-over is dropped (a stop got in between).
    void doPlayTalk(const std::string& url, const std::string& psk, bool encrypt, int generation = -1);
    void doPlayNetSDKTalk(int loginHandle, int generation = -1);

    // From the talker's threads.
    void onTalkBegan() override;
    void onTalkResult(int error, int type) override;

    // The listener's result, as text (the worker's failure reports).
    void reportResult(const char* error, int type);

private:
    void doPlay(const char* what, const std::string& description, bool reportStarted, int generation);

    int m_requestCounter = 0;
    Korvex::Ravud::CMutex m_counterMutex;
    // Guards the adapter: a stop on the application's thread and a
    // hand-over on the worker's would otherwise race over it.
    Korvex::Ravud::CMutex m_adapterMutex;
    AudioTalkAdapter* m_hAudioTalkAdapter = nullptr;
    Korvex::Ravud::CMutex m_listenerMutex;
    QZOpenSDK_TalkerListener* m_listener = nullptr;
};

#endif
