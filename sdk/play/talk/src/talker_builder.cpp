/*
 * Builds a talker from a JSON description and wraps it for callers that use the IWinTalkerListener
 * interface. AudioTalkAdapter owns the talker and a TalkerListenerAdapter, which passes the
 * talker's events on to the caller's listener. createAudioTalker has to succeed before the other
 * calls do anything; stopTalk frees both objects, so a new talk needs a new createAudioTalker.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include <json/json.h>

#include "sdklog/sdk_log.h"
#include "talk/talkers.h"
#include "webutil/json_text.h"

namespace {

#define BUILDER_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "AudioTalk", __VA_ARGS__)

// A missing member reads as null, and a value of another type or outside the int range also fails
// isInt(), so all of these give the fallback. The root must be an object, which createAudioTalker
// checks first.
int intMember(const Json::Value& root, const char* name, int fallback)
{
    const Json::Value& v = root[name];
    return v.isInt() ? v.asInt() : fallback;
}

// Accepts true or a nonzero integer; anything else, including the string "true", counts as false.
bool boolMember(const Json::Value& root, const char* name)
{
    const Json::Value& v = root[name];
    return v.isBool() ? v.asBool() : (v.isInt() ? v.asInt() != 0 : false);
}

std::string stringMember(const Json::Value& root, const char* name)
{
    const Json::Value& v = root[name];
    return v.isString() ? v.asString() : std::string();
}

}  // namespace

Talker* CAudioTalkerBuilder::createAudioTalker(const char* json)
{
    Json::Value root;
    if (json == nullptr || !Korvex::QZCommon::parseJson(json, std::strlen(json), &root) || !root.isObject()) {
        BUILDER_LOG(SDK_LOG_ERROR, "createAudioTalker: the description does not parse\r\n");
        return nullptr;
    }
    Talker* talker = nullptr;
    const int type = intMember(root, "talkerType", -1);
    if (type == 0) {
        talker = new (std::nothrow)
            RTSPTalker(stringMember(root, "url"), boolMember(root, "isEncrypt"), stringMember(root, "psk"));
    } else if (type == 1) {
        const std::string login = stringMember(root, "loginHandle");
        char* end = nullptr;
        const long handle = std::strtol(login.c_str(), &end, 10);
        // The whole string must be a number: "12a" stops at the 'a' and is refused. Empty text
        // needs its own test because strtol leaves end at the terminator there. A loginHandle
        // given as a JSON number reads as empty text and is refused too.
        if (login.empty() || end == nullptr || *end != '\0') {
            BUILDER_LOG(SDK_LOG_ERROR, "createAudioTalker error: loginHandle is not a number!\r\n");
            return nullptr;
        }
        talker = new (std::nothrow) DeviceTalker(handle, boolMember(root, "isTalkWithChannel"),
                                                 intMember(root, "talkChannel", 0), boolMember(root, "isAutoDecideParam"));
    } else {
        BUILDER_LOG(SDK_LOG_ERROR, "createAudioTalker error: talkerType is undefine!\r\n");
        return nullptr;
    }
    if (talker == nullptr) {
        return nullptr;
    }
    // Missing members become -1 and are not rejected here. A rate and depth of -1 are refused
    // later by talkPrepare, while a packType of -1 is nonzero and so selects OldPacker.
    talker->encodeType = intMember(root, "encodeType", -1);
    talker->sampleRate = intMember(root, "sampleRate", -1);
    talker->sampleDepth = intMember(root, "sampleDepth", -1);
    talker->packType = intMember(root, "packType", -1);
    talker->streamSaveDirectory = stringMember(root, "streamSaveDirectory");
    BUILDER_LOG(SDK_LOG_INFO, "createAudioTalker success, talkerType %d\r\n", type);
    return talker;
}

void TalkerListenerAdapter::onTalkBegan()
{
    // The owner is asked at each event, so a listener replaced through setListener takes effect
    // without touching the talker.
    if (IWinTalkerListener* l = m_owner->listener()) {
        l->onTalkBegan();
    }
}

void TalkerListenerAdapter::onTalkResult(int error, int type)
{
    if (IWinTalkerListener* l = m_owner->listener()) {
        l->onTalkResult(error, type);
    }
}

AudioTalkAdapter::AudioTalkAdapter() {}

AudioTalkAdapter::~AudioTalkAdapter()
{
    stopTalk();
}

void AudioTalkAdapter::createAudioTalker(const char* json)
{
    m_talker = CAudioTalkerBuilder::createAudioTalker(json);
}

void AudioTalkAdapter::setListener(IWinTalkerListener* listener)
{
    if (m_talker == nullptr) {
        return;
    }
    m_listener = listener;
    // The adapter is made and attached once; later calls just change m_listener. Without a talker
    // the listener is not remembered, so createAudioTalker must come first.
    if (m_listenerAdapter == nullptr) {
        m_listenerAdapter = new TalkerListenerAdapter(this);
        m_talker->setListener(m_listenerAdapter);
    }
}

int AudioTalkAdapter::startTalk()
{
    return m_talker != nullptr ? m_talker->startTalk() : -1;
}

int AudioTalkAdapter::playSound()
{
    return m_talker != nullptr ? m_talker->playSound() : -1;
}

int AudioTalkAdapter::startSampleAudio()
{
    return m_talker != nullptr ? m_talker->startSampleAudio() : -1;
}

int AudioTalkAdapter::stopSampleAudio()
{
    return m_talker != nullptr ? m_talker->stopSampleAudio() : -1;
}

// Returns -1 when there is no talker, which makes the destructor's call harmless after an explicit
// stop. The talker's own result is not passed on.
int AudioTalkAdapter::stopTalk()
{
    if (m_talker == nullptr) {
        return -1;
    }
    // The talker's setListener waits for a callback in progress, so the
    // listener adapter is not freed under it.
    m_talker->setListener(nullptr);
    delete m_listenerAdapter;
    m_listenerAdapter = nullptr;
    m_talker->stopTalk();
    delete m_talker;
    m_talker = nullptr;
    return 1;
}
