/*
 * Runs a talk over an RTSP stream with a back channel. getStream only creates and starts the
 * client handle; the rest follows from its state callbacks. The ready state picks the media and
 * the rate, prepares the talker and asks for play, and the playing state opens the way for
 * sendAudioData and tells the listener. m_streamLock guards the handle and the ready flag between
 * the work thread, the callbacks and closeStream. A handle closed from inside its own state
 * callback is stopped at once but destroyed with the talker.
 */
#include <cstring>

#include "infra/recursive_mutex.h"
#include "rtspplayer/rtsp_players.h"
#include "sdklog/sdk_log.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr/sdpparser.h"
#include "talk/talkers.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CRecursiveGuard;

namespace {

#define RTSP_TALKER_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "RTSPTalker", __VA_ARGS__)

const char kTalkUserAgent[] = "Rtsp Client/2.0 RBNK";

// Used for both the start and the later play call, so the two ask for the same thing: position 0
// at normal speed.
StreamClientPlayParam talkPlayValues()
{
    StreamClientPlayParam p;
    std::memset(&p, 0, sizeof p);
    p.mode = 0;
    p.start = 0.0f;
    p.end = 0.0f;
    p.speed = 1.0f;
    return p;
}

// Compares the host as text after removing scheme, path, credentials and port. Just the two
// literal forms below count; a host name that resolves to loopback does not.
bool isLoopbackAddress(const std::string& url)
{
    size_t at = url.find("://");
    at = at == std::string::npos ? 0 : at + 3;
    const size_t end = url.find_first_of("/?#", at);
    std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The last @ is taken because a password may hold one itself; the path was cut off before, so
    // an @ there does no harm.
    const size_t credentials = authority.rfind('@');
    if (credentials != std::string::npos) authority.erase(0, credentials + 1);
    // An IPv6 host has colons of its own, so it is cut at its bracket instead of the first colon.
    // If the bracket is not closed, npos + 1 is 0 and the host comes out empty, which matches
    // nothing.
    const std::string host = !authority.empty() && authority[0] == '['
                                 ? authority.substr(0, authority.find(']') + 1)
                                 : authority.substr(0, authority.find(':'));
    return host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

RTSPTalker::RTSPTalker(const std::string& url, bool isEncrypt, const std::string& psk)
    : m_url(url), m_isEncrypt(isEncrypt), m_psk(psk)
{
    // Log just the length, since the URL may carry credentials.
    RTSP_TALKER_LOG(SDK_LOG_INFO, "RTSPTalker url of %d bytes, isEncrypt %d\r\n", static_cast<int>(url.size()),
                    isEncrypt ? 1 : 0);
    setupRtspStack(false, false);
    registerTalker(this);
}

RTSPTalker::~RTSPTalker()
{
    // Unregistering comes first so that no new callback enters the talker. The parked handles come
    // last because closeStream may add one.
    unregisterTalker(this);
    closeStream();
    for (StreamClientHandleBlock* h : m_parked) StreamClient_destroy(h);
}

// Returns 1 once the start is accepted, which does not yet mean that talk is possible; that is
// reported later through the listener. No stream may be open on entry, as m_handle is overwritten.
int RTSPTalker::getStream()
{
    StreamClientStartParam start;
    std::memset(&start, 0, sizeof start);
    // A URL of exactly the field's size is refused too: the zeroed struct must keep a last 0 byte
    // as terminator.
    if (m_url.empty() || m_url.size() >= sizeof start.url) {
        RTSP_TALKER_LOG(SDK_LOG_ERROR, "url of %d bytes does not fit\r\n", static_cast<int>(m_url.size()));
        return -1;
    }
    std::memcpy(start.url, m_url.data(), m_url.size());
    StreamClientCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.frameProc = &RTSPTalker::onFrameProc;
    callbacks.stateProc = &RTSPTalker::onStateProc;
    callbacks.flag = STREAM_CLIENT_FLAG_BACK_CHANNEL;
    StreamClientHandle handle = StreamClient_create(&callbacks, this);
    if (handle == nullptr) {
        RTSP_TALKER_LOG(SDK_LOG_ERROR, "create_handler failed !\r\n");
        return -1;
    }
    StreamClient_setUserAgent(handle, kTalkUserAgent);
    if (m_isEncrypt) {
        StreamClientEncryptParam encrypt;
        std::memset(&encrypt, 0, sizeof encrypt);
        encrypt.encryptLevel = 2;
        // A longer key is cut to leave a terminating 0, and pskLen gives the length after the cut.
        const size_t keyLength = m_psk.size() < sizeof encrypt.psk - 1 ? m_psk.size() : sizeof encrypt.psk - 1;
        std::memcpy(encrypt.psk, m_psk.data(), keyLength);
        encrypt.pskLen = static_cast<int32_t>(keyLength);
        StreamClient_setEncryptInfo(handle, &encrypt, static_cast<int>(sizeof encrypt));
        std::memset(&encrypt, 0, sizeof encrypt);
    }
    start.connectType = STREAM_CLIENT_CONNECT_TCP_KX;
    start.playParam = talkPlayValues();
    // A loopback URL changes both the handle's connect type and the start parameter, so keep the
    // two together.
    if (isLoopbackAddress(m_url)) {
        RTSP_TALKER_LOG(SDK_LOG_INFO, "set_connectInfo start !\r\n");
        StreamClient_setConnectType(handle, "p2p");
        start.connectType = STREAM_CLIENT_CONNECT_TCP;
    }
    {
        // Stored before the start, so that a state callback arriving while StreamClient_start
        // still runs finds the handle in setupStream. Clearing the flag keeps sends out until this
        // stream plays.
        CGuard g(m_streamLock);
        m_talkReady = false;
        m_handle = handle;
    }
    if (StreamClient_start(handle, &start) == 0) {
        RTSP_TALKER_LOG(SDK_LOG_INFO, "getStream OK !\r\n");
        return 1;
    }
    RTSP_TALKER_LOG(SDK_LOG_ERROR, "stream start failed !\r\n");
    // Takes the handle back out of m_handle and frees it, so a failed start leaves nothing open.
    closeStream();
    return -1;
}

int RTSPTalker::talkRateOf(const char* sdp, int sampleDepth)
{
    int rate = -1;
    if (sdp != nullptr) {
        Korvex::StreamSvr::CSdpParser parser;
        if (parser.attach(sdp) == 0) {
            // The back channel's rate is the one we send at; without one
            // marked, the description's audio.
            int media = -1;
            for (int i = 0; i < parser.getMediaCount(); ++i) {
                if (parser.getMediaType(i) == Korvex::StreamSvr::SDP_MEDIA_AUDIO &&
                    parser.getMediaDirection(i) == Korvex::StreamSvr::SDP_DIR_SENDONLY) {
                    media = i;
                    break;
                }
            }
            // Reached only when no audio media is marked send-only. A result of 4 discards
            // whatever index the call wrote, which leads to the 8000 default.
            if (media < 0 && parser.getAudioEncodeType(&media) == 4) {
                media = -1;
            }
            if (media >= 0) {
                rate = parser.getClockRate(media);
            }
        }
    }
    if (rate == -1) {
        RTSP_TALKER_LOG(SDK_LOG_WARN, "get sampleRate failed, set to default 8000. \r\n");
        return 8000;
    }
    // A rate of 90000, or any rate at a depth other than 16, ends in the default.
    if (!talkFormatUsable(rate, sampleDepth)) {
        // The peer's rate, unchecked, could give a chunk of nothing or one
        // the capture ring never holds.
        RTSP_TALKER_LOG(SDK_LOG_WARN, "sampleRate %d not usable, set to default 8000. \r\n", rate);
        return 8000;
    }
    return rate;
}

int RTSPTalker::setupStream()
{
    StreamClientHandle handle;
    {
        // Only the copy is made under the lock. Calling the stream client with it held could block
        // against a thread that waits for it in sendAudioData or closeStream.
        CGuard g(m_streamLock);
        handle = m_handle;
    }
    const int count = StreamClient_getMediaCount(handle);
    if (count < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // Filled with a value other than 1, so an entry the call does not write is not enabled by
        // chance.
        int info[2] = {3, 3};
        if (StreamClient_getMediaInfo(handle, i, info) == 0 && info[0] == 1) {
            StreamClient_enableMedia(handle, i);
        }
    }
    const int rate = talkRateOf(StreamClient_getSdp(handle), sampleDepth);
    RTSP_TALKER_LOG(SDK_LOG_INFO, "get sampleRate %d. \r\n", rate);
    // Must be set before talkPrepare, as the chunk and ring sizes depend on the rate.
    sampleRate = rate;
    if (talkPrepare() != 1) {
        RTSP_TALKER_LOG(SDK_LOG_ERROR, "talkPrepare failed!\r\n");
        return -1;
    }
    const StreamClientPlayParam p = talkPlayValues();
    // Play comes last, so the talker is prepared before the stream runs. The playing state then
    // arrives through onState.
    StreamClient_play(handle, &p);
    return 1;
}

void RTSPTalker::onStateProc(int code, void* user)
{
    // Not under the registry lock: the state handling calls into the stream
    // client, whose frame delivery holds its locks while it takes ours.
    Talker* talker = enterCallback(user);
    if (talker == nullptr) {
        RTSP_TALKER_LOG(SDK_LOG_WARN, "!!!!!!Waring: rtspTalker is null, but callback still come!!!!!!");
        return;
    }
    // Saved and put back rather than set to null, because this callback may run inside another
    // talker's on the same thread. closeStream compares the marker with this to decide whether it
    // may destroy the handle.
    const void* outer = talkerGatedCallbackOf();
    setTalkerGatedCallbackOf(talker);
    static_cast<RTSPTalker*>(talker)->onState(code);
    setTalkerGatedCallbackOf(outer);
    leaveCallback(talker);
}

void RTSPTalker::onState(int code)
{
    RTSP_TALKER_LOG(SDK_LOG_INFO, "onState: %d\r\n", code);
    // Read once: a listener set meanwhile waits for this callback to end.
    ITalkerListener* l = listener();
    if (code == STREAM_CLIENT_STATE_READY) {
        // setupStream stands first in the condition so that it runs even without a listener.
        // Success is not reported here; the listener hears of it in the playing state.
        if (setupStream() != 1 && l != nullptr) {
            l->onTalkResult(1, 0);
        }
        return;
    }
    if (code == STREAM_CLIENT_STATE_PLAYING) {
        {
            // Set before the listener is told, so audio sent in response to onTalkBegan is not
            // refused.
            CGuard g(m_streamLock);
            m_talkReady = true;
        }
        if (l != nullptr) {
            l->onTalkBegan();
            l->onTalkResult(4, 0);
        }
        return;
    }
    // Every other state code is passed on unchanged as the result.
    if (l != nullptr) {
        l->onTalkResult(code, 0);
    }
}

void RTSPTalker::onFrameProc(const char* data, int len, void* user)
{
    // Unlike the state procedure, this keeps the registry lock for the whole call, so the talker
    // stays alive during recvAudioData. That path must not wait for a thread that needs the
    // registry.
    CRecursiveGuard reg(registryMutex());
    if (!isRegistered(user)) {
        RTSP_TALKER_LOG(SDK_LOG_WARN, "!!!!!!Waring: rtspTalker is null, but callback still come!!!!!!");
        return;
    }
    static_cast<RTSPTalker*>(user)->recvAudioData(data, 0, len);
}

int RTSPTalker::sendAudioData(const char* data, int, int len)
{
    CGuard g(m_streamLock);
    // Refuses audio until the playing state has come, and again after closeStream.
    if (m_handle == nullptr || !m_talkReady) {
        return -1;
    }
    StreamClient_sendTalkData(m_handle, data, len);
    // The full length is returned whatever the stream client did with the data.
    return len;
}

int RTSPTalker::closeStream()
{
    RTSP_TALKER_LOG(SDK_LOG_INFO, "close Stream !\r\n");
    StreamClientHandle handle;
    {
        // A send of the work thread finishes before the handle goes.
        CGuard g(m_streamLock);
        handle = m_handle;
        m_handle = nullptr;
        m_talkReady = false;
    }
    if (handle != nullptr) {
        StreamClient_stop(handle);
        // Inside its own state procedure the stream client is still using the handle further up
        // the stack, so destroying it here would free it under the caller. It is kept for the
        // destructor instead.
        if (talkerGatedCallbackOf() == this) {
            CGuard g(m_streamLock);
            m_parked.push_back(handle);
        } else {
            StreamClient_destroy(handle);
        }
    }
    return 1;
}
