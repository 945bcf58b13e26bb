/*
 * Runs one two-way audio talk at a time, on an adapter that is built from a JSON description. A
 * play request ends the current talk and starts a worker thread; the talk itself begins when
 * doPlayTalk or doPlayNetSDKTalk is called with a url or a login handle, and both end in doPlay. A
 * request counter ties the two halves together, so a hand-over whose number is out of date is
 * dropped. Locks nest in one order: m_adapterMutex first, then m_counterMutex or m_listenerMutex.
 */
#include "audio_talk_inside.h"

#include <json/json.h>

#include "release_thread.h"
#include "sdklog/sdk_log.h"
#include "talk_thread.h"

using Korvex::Ravud::CGuard;

QZOpenSDK_AudioTalk_Inside::QZOpenSDK_AudioTalk_Inside()
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::created.\r\n");
}

QZOpenSDK_AudioTalk_Inside::~QZOpenSDK_AudioTalk_Inside()
{
    // The adapter holds this object as its listener, so it has to be gone before the members are
    // destroyed.
    stopTalk();
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::destroyed.\r\n");
}

void QZOpenSDK_AudioTalk_Inside::setTalkerListener(QZOpenSDK_TalkerListener* listener)
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::setTalkerListener.\r\n");
    CGuard g(m_listenerMutex);
    m_listener = listener;
}

QZOpenSDK_TalkerListener* QZOpenSDK_AudioTalk_Inside::getTalkerListener()
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::getTalkerListener.\r\n");
    CGuard g(m_listenerMutex);
    return m_listener;
}

int QZOpenSDK_AudioTalk_Inside::getRequestCounter()
{
    CGuard g(m_counterMutex);
    return m_requestCounter;
}

int QZOpenSDK_AudioTalk_Inside::playTalk(const char* token, const char* deviceId, const char* key)
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::playTalk.\r\n");
    // A null key is refused here, so replacing it by the device serial is up to the caller.
    // Refused arguments return before the counter moves and leave a running talk alone.
    if (token == nullptr || deviceId == nullptr || key == nullptr) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSDK_AudioTalk_Inside::playTalk param error!!!\r\n");
        return -1;
    }
    {
        // Released before stopTalk, which takes m_adapterMutex and then this mutex; holding it
        // across that call would reverse the order doPlay uses and could deadlock.
        CGuard g(m_counterMutex);
        ++m_requestCounter;
    }
    stopTalk();
    // The number is read after stopTalk because stopTalk moves the counter too: from 5, the lines
    // above make it 7 and the worker carries 7. A later stopTalk makes it 8, and the hand-over
    // with 7 is dropped.
    TalkThread* worker = new TalkThread(token, deviceId, key, getRequestCounter());
    ReleaseThread::instance()->addThread(worker, this);
    return 0;
}

int QZOpenSDK_AudioTalk_Inside::stopTalk()
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::stopTalk.\r\n");
    // The counter moves under the adapter's lock: a hand-over either comes
    // first (and is ended here) or finds the counter moved (and drops).
    CGuard g(m_adapterMutex);
    {
        CGuard c(m_counterMutex);
        ++m_requestCounter;
    }
    if (m_hAudioTalkAdapter == nullptr) {
        return 0;
    }
    // A failure to stop capturing is only logged; the talk is still ended and the adapter deleted,
    // so the result is 0 either way.
    if (m_hAudioTalkAdapter->stopSampleAudio() != 1) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSDK_AudioTalk_Inside::stopTalk AudioTalkAdapter::stopSampleAudio failed!!!\r\n");
    }
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::stopTalk AudioTalkAdapter::stopTalk.\r\n");
    m_hAudioTalkAdapter->stopTalk();
    delete m_hAudioTalkAdapter;
    m_hAudioTalkAdapter = nullptr;
    return 0;
}

void QZOpenSDK_AudioTalk_Inside::doPlayTalk(const std::string& url, const std::string& psk, bool encrypt,
                                            int generation)
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::doPlayTalk.\r\n");
    Json::Value d;
    d["talkerType"] = 0;
    d["isEncrypt"] = encrypt;
    d["url"] = url;
    d["psk"] = psk;
    d["encodeType"] = 14;
    d["sampleRate"] = 8000;
    d["sampleDepth"] = 16;
    d["packType"] = 0;
    doPlay("doPlayTalk", Json::StyledWriter().write(d), false, generation);
}

void QZOpenSDK_AudioTalk_Inside::doPlayNetSDKTalk(int loginHandle, int generation)
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::doPlayNetSDKTalk.\r\n");
    Json::Value d;
    d["talkerType"] = 1;
    // The handle goes in as decimal text, unlike the other numbers here.
    d["loginHandle"] = std::to_string(loginHandle);
    d["isTalkWithChannel"] = false;
    d["talkChannel"] = 0;
    d["isAutoDecideParam"] = true;
    d["encodeType"] = 14;
    d["sampleRate"] = 8000;
    d["sampleDepth"] = 16;
    d["packType"] = 0;
    doPlay("doPlayNetSDKTalk", Json::StyledWriter().write(d), true, generation);
}

void QZOpenSDK_AudioTalk_Inside::doPlay(const char* what, const std::string& description, bool reportStarted,
                                        int generation)
{
    CGuard g(m_adapterMutex);
    // A generation of -1 skips the check and starts the talk whatever the counter says.
    if (generation != -1 && getRequestCounter() != generation) {
        SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::%s dropped: the request was replaced.\r\n", what);
        return;
    }
    // A talk the worker hands over replaces one still standing (the adapter
    // would otherwise be lost with its talker running).
    if (m_hAudioTalkAdapter != nullptr) {
        m_hAudioTalkAdapter->stopSampleAudio();
        m_hAudioTalkAdapter->stopTalk();
        delete m_hAudioTalkAdapter;
        m_hAudioTalkAdapter = nullptr;
    }
    m_hAudioTalkAdapter = new (std::nothrow) AudioTalkAdapter;
    if (m_hAudioTalkAdapter == nullptr) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSDK_AudioTalk_Inside::%s create m_hAudioTalkAdapter failed!!!\r\n", what);
        return;
    }
    m_hAudioTalkAdapter->createAudioTalker(description.c_str());
    // Set before startTalk, so that results raised during the start already reach onTalkResult.
    m_hAudioTalkAdapter->setListener(this);
    if (m_hAudioTalkAdapter->startTalk() != 1) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSDK_AudioTalk_Inside::%s AudioTalkAdapter::startTalk failed!!!\r\n", what);
        // The adapter stays in the member after a failed start; the next stopTalk or doPlay
        // deletes it.
        reportResult("1", 0);
        return;
    }
    if (m_hAudioTalkAdapter->playSound() != 1) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSDK_AudioTalk_Inside::%s AudioTalkAdapter::playSound failed!!!\r\n", what);
        return;
    }
    if (m_hAudioTalkAdapter->startSampleAudio() != 1) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSDK_AudioTalk_Inside::%s AudioTalkAdapter::startSampleAudio failed!!!\r\n", what);
        return;
    }
    // True only for the login-handle talk, which gets its "4" here once capturing has started; the
    // url talk gets no start report from this method.
    if (reportStarted) {
        reportResult("4", 0);
    }
}

void QZOpenSDK_AudioTalk_Inside::onTalkBegan() {}

void QZOpenSDK_AudioTalk_Inside::onTalkResult(int error, int type)
{
    const std::string text = std::to_string(error);
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk_Inside::onTalkResult[error = %d, type = %d].\r\n", error, type);
    reportResult(text.c_str(), type);
}

void QZOpenSDK_AudioTalk_Inside::reportResult(const char* error, int type)
{
    // Held during the listener call, so a setTalkerListener on another thread returns only after a
    // delivery in progress has ended, and the old listener gets no call after that.
    CGuard g(m_listenerMutex);
    if (m_listener != nullptr) {
        m_listener->onTalkResult(error, type);
    }
}
