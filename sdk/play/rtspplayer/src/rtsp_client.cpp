/*
 * Drives one stream client handle on behalf of a player. Opening it only starts the session: the
 * first PLAY goes out when the ready state arrives on a callback, which enables the media and then
 * plays from the stored start time. The three static callbacks each look the object up in
 * CPlayHandleSet before touching it, then pass bytes and codes to the listener. Each PLAY is
 * preceded by askStart, so the message callback can compare the server's reply with what was
 * asked; the outcome waits in atomics until the player takes it.
 */
#include "rtspplayer/rtsp_client.h"

#include <stdio.h>
#include <string.h>

#include <json/json.h>

#include <memory>

#include "infra/time.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "rtspplayer/obtainer_listener.h"
#include "sdklog/sdk_log.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtsp/rtsp_range.h"
#include "streamapp_rtsp/rtsp_scanner.h"
#include "streamapp_streamclient/stream_client.h"
#include "webutil/json_text.h"

using namespace Korvex;

#define RTSPCLIENT_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "RTSPClient", __VA_ARGS__)

namespace {

StreamClientHandle handleOf(const std::atomic<StreamClientHandleBlock*>& block) { return block.load(); }

// Farther than this from the asked time the reply's start is not a key frame
// before it but another position: nothing is skipped.
const double kMaxSkipSeconds = 600;

// The memset gives fields not named here a defined zero. A start of 0 or more is a position in
// seconds; resumeStream passes -1 to ask for a PLAY without a range.
StreamClientPlayParam playValues(float start)
{
    StreamClientPlayParam p;
    memset(&p, 0, sizeof p);
    p.mode = 0;
    p.start = start;
    p.end = 0.0f;
    p.speed = 1.0f;
    return p;
}

}  // namespace

const char RTSPClient::kUserAgent[] = "Rtsp Client/2.0 RBNK";

RTSPClient::RTSPClient() = default;

// A close that already happened is harmless here: the second one finds a null handle and only
// clears the context again.
RTSPClient::~RTSPClient() { closeStream(); }

// Must come before getStream, because the callbacks read m_listener without a lock. The listener
// is not owned and is never deleted here.
void RTSPClient::init(int flag, CObtainerListener* listener)
{
    m_flag = flag;
    m_listener = listener;
    m_startTime = 0.0f;
}

bool RTSPClient::isLocalTunnel(const std::string& url)
{
    size_t at = url.find("://");
    at = at == std::string::npos ? 0 : at + 3;
    const size_t end = url.find_first_of("/?#", at);
    std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Credentials are percent-encoded, so the last '@' ends them.
    const size_t credentials = authority.rfind('@');
    if (credentials != std::string::npos) authority.erase(0, credentials + 1);
    std::string host;
    // A bracketed IPv6 host contains colons itself, so it is taken up to its ']'; the port cut
    // below would leave only "[".
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    // An exact text match: another spelling such as "localhost" counts as remote and keeps the
    // default connect type in getStream.
    return host == "127.0.0.1" || host == "[::1]";
}

int RTSPClient::relayRefusal(const char* text)
{
    if (text == nullptr || strstr(text, "x-pcs-mts") == nullptr) return 0;
    RTSPCLIENT_LOG(SDK_LOG_INFO, "find keywords:x-pcs-mts:\r\n");
    const char* blank = strstr(text, "\r\n\r\n");
    if (blank == nullptr) return 0;
    // The body is the server's: a parse that fails in any way (jsoncpp
    // throws on deep nesting) is no refusal.
    const char* body = blank + 4;
    Json::Value root;
    if (!QZCommon::parseJson(body, strlen(body), &root) || !root.isObject()) return 0;
    const Json::Value& codeValue = root["code"];
    // A missing "code" reads as a JSON null and ends here too, so asString is only reached for a
    // real string.
    if (!codeValue.isString()) return 0;
    const std::string code = codeValue.asString();
    if (code == "ExceedMaxFlowLimit") return 101;
    if (code == "ExceedMaxNumOfConnections") return 102;
    RTSPCLIENT_LOG(SDK_LOG_INFO, "Code:%s\r\n", code.c_str());
    return 0;
}

// With 100 asked and a reply that starts at npt 97.5, the skip is 2.5 s and the result 2500. The
// conditions are written as !(x >= 0) and !(x > 0) so that a NaN, for which every such comparison
// is false, is refused as well.
int RTSPClient::startSkipMs(const char* text, double askedNpt)
{
    if (text == nullptr || strncmp(text, "RTSP/", 5) != 0 || !(askedNpt >= 0)) return -1;
    // The head only: a description's "a=range" line is no Range header.
    const char* blank = strstr(text, "\r\n\r\n");
    // The 2 extra bytes keep the line end of the last header, so the head still consists of whole
    // lines.
    const std::string head(text, blank == nullptr ? strlen(text) : static_cast<size_t>(blank - text) + 2);
    StreamApp::CStrParser scanner(head.c_str());
    StreamApp::RangeInfo range;
    if (StreamApp::getRange(scanner, range) != 0 || range.kind != StreamApp::RTSP_RANGE_NPT) return -1;
    const double skip = askedNpt - range.npt.start;
    if (!(range.npt.start >= 0) || !(skip > 0) || skip > kMaxSkipSeconds) return -1;
    return static_cast<int>(skip * 1000 + 0.5);
}

// Call it before StreamClient_play: the reply arrives on another thread, and a reset made after
// the send could wipe its result. A negative npt makes startSkipMs return -1, so a resume yields
// no skip.
void RTSPClient::askStart(double npt)
{
    m_startSkipMs = -1;
    m_playAnswered = false;
    m_playCSeq = 0;
    m_askedStart = npt;
}

// The start of the text decides: "PLAY " is a request, "RTSP/" a reply, and a request of another
// method gives 0. For a null text the flag is left unwritten.
uint32_t RTSPClient::playCSeqOf(const char* text, bool* request)
{
    if (text == nullptr || request == nullptr) return 0;
    *request = strncmp(text, "PLAY ", 5) == 0;
    if (!*request && strncmp(text, "RTSP/", 5) != 0) return 0;
    const char* blank = strstr(text, "\r\n\r\n");
    const std::string head(text, blank == nullptr ? strlen(text) : static_cast<size_t>(blank - text) + 2);
    StreamApp::CStrParser scanner(head.c_str());
    uint32_t cseq = 0;
    return StreamApp::CRtspParser::getHeaderNumber(scanner, "CSeq:", cseq) == 0 ? cseq : 0;
}

// Matches the answer of a PLAY by its CSeq. The request passes here only once
// the session runs, so the first PLAY is not matched (nothing needs it).
void RTSPClient::notePlayAnswer(const char* text)
{
    bool request = false;
    const uint32_t cseq = playCSeqOf(text, &request);
    if (cseq == 0) return;
    // A newer PLAY replaces the number, so after requests 7 and 8 the reply to 7 is ignored and
    // only the reply to 8 counts as the answer.
    if (request) {
        m_playCSeq = cseq;
    } else if (cseq == m_playCSeq.load()) {
        m_playAnswered = true;
    }
}

// Returns a copy, so the lock is not held while the caller formats and logs.
std::string RTSPClient::context()
{
    Ravud::CGuard guard(m_contextLock);
    return m_context;
}

void RTSPClient::playStep(const char* step)
{
    log_print(__FILE__, __LINE__, __FUNCTION__, SDK_LOG_INFO, "LOG_PLAY_STEP", "%s_%s_%lld\n", context().c_str(), step,
              static_cast<long long>(Ravud::CTime::getCurrentUTCtimeMs()));
}

// Returns before the session is up; later progress and failures arrive through state_procc. Every
// failure path leaves m_handle null, so a later pause returns -1 and a close has nothing to stop.
int RTSPClient::getStream(CRTSPCamera* camera)
{
    if (camera == nullptr) return -1;
    if (m_handle != nullptr) closeStream();
    m_startTime = camera->startTime;
    StreamClientStartParam start;
    memset(&start, 0, sizeof start);
    // A cut address could name another resource: refuse it instead.
    if (camera->rtspURL.empty() || camera->rtspURL.size() >= sizeof start.url) {
        RTSPCLIENT_LOG(SDK_LOG_ERROR, "url of %d bytes does not fit\r\n", static_cast<int>(camera->rtspURL.size()));
        return -1;
    }
    memcpy(start.url, camera->rtspURL.data(), camera->rtspURL.size());

    StreamClientCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.frameProc = &RTSPClient::frame_procc;
    callbacks.stateProc = &RTSPClient::state_procc;
    callbacks.flag = m_flag != 0 ? 1 : 0;
    StreamClientHandle handle = StreamClient_createWithMsg(&callbacks, this, &RTSPClient::msg_callback_proc);
    if (handle == nullptr) {
        RTSPCLIENT_LOG(SDK_LOG_ERROR, "create stream client failed\r\n");
        return -1;
    }
    StreamClient_setUserAgent(handle, kUserAgent);
    if (camera->isEncrypt) {
        StreamClientEncryptParam encrypt;
        memset(&encrypt, 0, sizeof encrypt);
        encrypt.encryptLevel = 2;
        encrypt.kxEncryptAlg = 0;
        encrypt.keyExchangeType = 0;
        // A longer key is cut to leave the last byte of the zeroed array as terminator; pskLen
        // carries the length really copied.
        const size_t keyLength = camera->psk.size() < sizeof encrypt.psk - 1 ? camera->psk.size() : sizeof encrypt.psk - 1;
        memcpy(encrypt.psk, camera->psk.data(), keyLength);
        encrypt.pskLen = static_cast<int32_t>(keyLength);
        encrypt.dataUnvarnished = 0;
        StreamClient_setEncryptInfo(handle, &encrypt, static_cast<int>(sizeof encrypt));
        memset(&encrypt, 0, sizeof encrypt);
    }
    start.connectType = STREAM_CLIENT_CONNECT_TCP_KX;
    start.socketFd = 0;
    start.playParam = playValues(m_startTime);
    if (isLocalTunnel(camera->rtspURL)) {
        RTSPCLIENT_LOG(SDK_LOG_INFO, "set_connectInfo start !\r\n");
        StreamClient_setConnectType(handle, "p2p");
        start.connectType = STREAM_CLIENT_CONNECT_TCP;
    }
    {
        Ravud::CGuard guard(m_contextLock);
        m_context = camera->context;
    }
    playStep("RtspBegin");
    // Stored before the start, because the ready callback may run before StreamClient_start
    // returns; with a null handle playStream would send no PLAY and the stream would never begin.
    m_handle = handle;
    if (StreamClient_start(handle, &start) < 0) {
        RTSPCLIENT_LOG(SDK_LOG_ERROR, "start stream client failed\r\n");
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
        m_handle = nullptr;
        return -1;
    }
    return 0;
}

// Runs on the callback thread once the stream is described. The media are enabled before the PLAY
// that is to deliver them.
void RTSPClient::setupStream()
{
    RTSPCLIENT_LOG(SDK_LOG_INFO, "setupStream\r\n");
    StreamClientHandle handle = handleOf(m_handle);
    const int count = StreamClient_getMediaCount(handle);
    for (int i = 0; i < count; ++i) {
        StreamClient_enableMedia(handle, i);
    }
    playStep("RtspSetup");
    playStream();
}

int RTSPClient::playStream()
{
    RTSPCLIENT_LOG(SDK_LOG_INFO, "stream_play\r\n");
    if (m_handle != nullptr) {
        const StreamClientPlayParam p = playValues(m_startTime);
        // A start of 0 can produce no skip, since the server's start cannot lie before it; only a
        // play from a later position can.
        askStart(m_startTime);
        StreamClient_play(handleOf(m_handle), &p);
    }
    return 0;
}

// 0 means the PAUSE was handed over, not that the stream stands still: that is reported later as
// code 6.
int RTSPClient::pauseStream()
{
    RTSPCLIENT_LOG(SDK_LOG_INFO, "pauseStream\r\n");
    if (m_handle == nullptr) return -1;
    StreamClient_pause(handleOf(m_handle));
    return 0;
}

int RTSPClient::resumeStream()
{
    RTSPCLIENT_LOG(SDK_LOG_INFO, "resumeStream\r\n");
    if (m_handle != nullptr) {
        askStart(-1.0);
        const StreamClientPlayParam p = playValues(-1.0f);
        StreamClient_play(handleOf(m_handle), &p);
    }
    return 0;
}

// Seeking to 90 when the server answers with a start of 88 leaves a skip of 2000 ms for
// takeStartSkipMs. Without a stream nothing is sent and the result is still 0.
int RTSPClient::seekStream(int seconds)
{
    RTSPCLIENT_LOG(SDK_LOG_INFO, "seekStream\r\n");
    if (m_handle != nullptr) {
        const StreamClientPlayParam p = playValues(static_cast<float>(seconds));
        askStart(seconds);
        StreamClient_play(handleOf(m_handle), &p);
    }
    return 0;
}

int RTSPClient::closeStream()
{
    {
        Ravud::CGuard guard(m_contextLock);
        m_context.clear();
    }
    RTSPCLIENT_LOG(SDK_LOG_INFO, "closeStream\r\n");
    if (m_handle != nullptr) {
        StreamClientHandle handle = handleOf(m_handle);
        // Stop comes before destroy, and the pointer is cleared last, so a callback still running
        // during the stop finds a usable handle.
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
        m_handle = nullptr;
    }
    return 0;
}

void RTSPClient::frame_procc(const char* data, int len, void* user)
{
    // The reader holds the set's read lock until it leaves scope, so the owner's removal, and the
    // delete after it, wait for this callback. The cast below is made only after the check because
    // user may already be deleted.
    CPlayHandleReader reader(user);
    if (!reader.isValid()) {
        RTSPCLIENT_LOG(SDK_LOG_WARN, "!!!!!!Waring: rtspclient[%p] is destory, but callback still come!!!!!!\r\n", user);
        return;
    }
    RTSPClient* self = static_cast<RTSPClient*>(user);
    if (self->m_listener != nullptr) self->m_listener->onData(data, len);
}

void RTSPClient::state_procc(int code, void* user)
{
    RTSPCLIENT_LOG(SDK_LOG_INFO, "state_procc state = %d\r\n", code);
    CPlayHandleReader reader(user);
    if (!reader.isValid()) return;
    RTSPClient* self = static_cast<RTSPClient*>(user);
    switch (code) {
    // Ready is handled here and not passed to the listener; the other codes all reach it below.
    case STREAM_CLIENT_STATE_READY:
        self->playStep("RtspDescript");
        self->setupStream();
        return;
    case STREAM_CLIENT_STATE_FAILED:
    case STREAM_CLIENT_STATE_AUTH_RETRY:
    case STREAM_CLIENT_STATE_KEY_REFUSED:
    case STREAM_CLIENT_STATE_BUSY:
        self->playStep("PlayFailed");
        break;
    case STREAM_CLIENT_STATE_PLAYING:
        self->playStep("RtspPlay");
        break;
    default:
        break;
    }
    if (self->m_listener != nullptr) self->m_listener->onMessage(code);
}

void RTSPClient::msg_callback_proc(const char* text, void* user)
{
    if (text == nullptr) return;
    // Requests may carry credentials: only the length is logged.
    const size_t length = strlen(text);
    RTSPCLIENT_LOG(SDK_LOG_DEBUG, "msg_callback_proc len[%d] user[%p]\r\n", static_cast<int>(length), user);
    if (length == 0) return;
    CPlayHandleReader reader(user);
    if (!reader.isValid()) return;
    RTSPClient* self = static_cast<RTSPClient*>(user);
    double asked = self->m_askedStart.load();
    const int skip = startSkipMs(text, asked);
    // The exchange succeeds only if no newer PLAY changed the asked start since it was loaded. It
    // also consumes that start, so a later reply cannot produce a second skip for the same PLAY.
    if (skip > 0 && self->m_askedStart.compare_exchange_strong(asked, -1.0)) {
        RTSPCLIENT_LOG(SDK_LOG_INFO, "server starts %d ms before the asked time\r\n", skip);
        self->m_startSkipMs = skip;
    }
    self->notePlayAnswer(text);
    const int code = relayRefusal(text);
    if (code != 0 && self->m_listener != nullptr) self->m_listener->onMessage(code);
}
