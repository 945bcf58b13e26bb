/*
 * Connects the HLS and RTSP stream clients to a recorder and to the manager's listener. A start
 * opens the recorder first and the client second, so the first block already has a file to go to.
 * Blocks are written under the obtainer's lock and announced to the listener after it is released;
 * m_stopped, read under that lock, turns away what comes after a stop. The two kinds end
 * differently: an HLS download hands itself to the manager for release, while an RTSP one marks
 * its recorder complete, reports the state and stays in the table until it is stopped.
 */
#include "download/download_obtainers.h"

#include <string.h>

#include "download/download_recorders.h"
#include "hls/hls_client.h"
#include "infra/redact.h"
#include "rtspplayer/rtsp_client.h"
#include "rtspplayer/rtsp_players.h"
#include "sdklog/sdk_log.h"
#include "streamapp_streamclient/stream_client.h"

using Korvex::Ravud::CRecursiveGuard;

#define OBTAINER_LOG(level, ...) \
    log_print(__FILE__, __LINE__, __FUNCTION__, (level), "DownloadComponent", __VA_ARGS__)

namespace {

// State code the listener gets when the recorder answers a block with status 14.
const int kHlsKeyRefused = 11;
// Last argument of onDownloadState: it tells the listener whether a code is an HLS message or an
// RTSP client state.
const int kHlsTypeOfState = 1;
const int kRtspTypeOfState = 0;

// HLS messages after which nothing more comes of the download.
bool endsHlsDownload(int code)
{
    // Of these codes only HLS_MSG_DONE makes the file complete; after the others the recorder
    // keeps it under its temporary name.
    return code == QZHLS::HLS_MSG_FAILED || code == QZHLS::HLS_MSG_DONE || code == QZHLS::HLS_MSG_SEEK_FAILED ||
           code == 7;
}

}  // namespace

// ---- HLS ----

CHlsObtainer::CHlsObtainer() = default;

CHlsObtainer::~CHlsObtainer()
{
    // m_lock is not held here: a data callback that the client waits for may itself be waiting for
    // that lock.
    if (m_handle != nullptr) {
        // Waits for the client's threads: no callback comes after this.
        QZHLS::hls_client_stop_download(m_handle);
        QZHLS::hls_client_destroy(m_handle);
        m_handle = nullptr;
    }
    OBTAINER_LOG(SDK_LOG_INFO, "~HlsObtainer\r\n");
}

// Only stores the values, so it has to come before startDownload, which passes them to the client.
// Nothing is checked yet: a missing key is noticed at the start.
void CHlsObtainer::setDownLoadParams(const std::string& m3uUrl, const std::string& slicePrefix, int protocolType,
                                     bool needDecrypt, const std::string& decryptKey, int timeout,
                                     const std::string& extraInfo, const std::string& token)
{
    m_m3uUrl = m3uUrl;
    m_slicePrefix = slicePrefix;
    m_protocolType = protocolType;
    m_needDecrypt = needDecrypt;
    m_decryptKey = decryptKey;
    m_timeout = timeout;
    m_extraInfo = extraInfo;
    m_token = token;
    OBTAINER_LOG(SDK_LOG_INFO, "setCloudCamera success!\r\n");
}

// Holds the lock to the end, so a block that arrives during the start waits in onData until the
// outcome is known. Each failure after startRecord closes the recorder again, so no file stays
// open.
bool CHlsObtainer::startDownload()
{
    CRecursiveGuard guard(m_lock);
    if (m_recorder == nullptr || !m_recorder->startRecord()) return false;
    if (m_needDecrypt) {
        if (m_decryptKey.empty()) {
            OBTAINER_LOG(SDK_LOG_ERROR, "decryptKey is empty!\r\n");
            m_recorder->stopRecord();
            return false;
        }
        if (!m_recorder->setRecordExtInfo(m_decryptKey.data(), static_cast<int>(m_decryptKey.size()))) {
            OBTAINER_LOG(SDK_LOG_ERROR, "setRecordExtInfo error\r\n");
        }
    } else {
        OBTAINER_LOG(SDK_LOG_INFO, "do not need decrypt  key\r\n");
    }
    // Playlist and prefix may carry tokens and signatures: logged masked.
    OBTAINER_LOG(SDK_LOG_INFO, "URL:%s prefix:%s\r\n", Korvex::Ravud::redactUrl(m_m3uUrl).c_str(),
                 Korvex::Ravud::redactUrl(m_slicePrefix).c_str());
    // A client left from a failed start is used again; the destructor frees it.
    if (m_handle == nullptr) m_handle = QZHLS::hls_client_create();
    if (m_handle == nullptr) {
        OBTAINER_LOG(SDK_LOG_ERROR, "hls_client_create error!\r\n");
        m_recorder->stopRecord();
        return false;
    }
    QZHLS::HLSParam param;
    // The pointers lead into this object's own strings, which outlive the client because the
    // destructor destroys it before the members go.
    param.url = m_m3uUrl.c_str();
    param.prefix = m_slicePrefix.c_str();
    param.startTime = 0;
    param.seekTime = 0;
    param.timeout = m_timeout;
    param.protocolType = m_protocolType;
    param.token = m_token.c_str();
    // Comes back as user in onData and onMessage, which cast it straight to CHlsObtainer. It must
    // be this exact pointer: one to a base class could hold another address.
    param.user = this;
    param.dataCallback = &CHlsObtainer::onData;
    param.messageCallback = &CHlsObtainer::onMessage;
    param.logCallback = &CHlsObtainer::onLog;
    param.extInfo = m_extraInfo.c_str();
    // Open before the client runs: its first bytes may come at once.
    m_stopped = 0;
    if (!QZHLS::hls_client_set_param(m_handle, &param) || !QZHLS::hls_client_download(m_handle, 0)) {
        OBTAINER_LOG(SDK_LOG_ERROR, "hls_client_download failed!\r\n");
        // A block already waiting for the lock sees this and is dropped instead of reaching the
        // closed recorder.
        m_stopped = 1;
        m_recorder->stopRecord();
        return false;
    }
    OBTAINER_LOG(SDK_LOG_INFO, "insert handle %p\r\n", static_cast<void*>(m_handle));
    return true;
}

// Closes the file but leaves the client running; blocks that still come are refused by onData. The
// client is ended in the destructor, so only the delete waits for its threads.
void CHlsObtainer::stopDownload()
{
    CRecursiveGuard guard(m_lock);
    m_stopped = 1;
    if (m_recorder != nullptr) m_recorder->stopRecord();
}

int CHlsObtainer::onData(const char* data, int length, void* user)
{
    if (user == nullptr) {
        OBTAINER_LOG(SDK_LOG_ERROR, "userPtr = NULL!\r\n");
        return 0;
    }
    CHlsObtainer* self = static_cast<CHlsObtainer*>(user);
    int status = 0;
    {
        CRecursiveGuard guard(self->m_lock);
        // Read under the lock that stopDownload holds, so no block is written once that call has
        // returned.
        if (self->m_stopped != 0) return 0;
        if (self->m_recorder != nullptr) self->m_recorder->recordData(data, length, &status);
    }
    // The listener is called with no lock held; the obtainer stays until
    // its client's callbacks have ended.
    IDownloadListener* listener = CDownloadManager::instance()->getListener();
    if (listener != nullptr) {
        // Reports what was received, not what was written: a block the recorder refused is counted
        // too.
        listener->onDownloadReceiveData(self->m_index, length);
        // The MP4 recorder gives 14 once per recording. For two blocks refused because of the key,
        // the listener gets both lengths but state 11 only after the first.
        if (status == 14) listener->onDownloadState(self->m_index, kHlsKeyRefused, kHlsTypeOfState);
    }
    return 0;
}

void CHlsObtainer::onMessage(int code, void* user)
{
    OBTAINER_LOG(SDK_LOG_INFO, "rev hls message : %d\r\n", code);
    // A finished slice is only logged; the listener does not hear of it.
    if (user == nullptr || code == QZHLS::HLS_MSG_SLICE_DONE) return;
    CHlsObtainer* self = static_cast<CHlsObtainer*>(user);
    // Index and recorder are set before the client starts and kept until it
    // is gone: no lock here (the client holds its own around this call).
    const int index = self->m_index;
    if (endsHlsDownload(code)) {
        // Must come before endFromCallback: the release thread may close the recorder at once, and
        // stopRecord reads this mark to choose the file's name.
        if (code == QZHLS::HLS_MSG_DONE && self->m_recorder != nullptr) self->m_recorder->markComplete();
        // The index is free at once; the file is finished and the state
        // reported on the manager's thread. Not touched again here.
        CDownloadManager::instance()->endFromCallback(index, self, code, kHlsTypeOfState);
        return;
    }
    IDownloadListener* listener = CDownloadManager::instance()->getListener();
    if (listener != nullptr) listener->onDownloadState(index, code, kHlsTypeOfState);
}

void CHlsObtainer::onLog(unsigned int level, const char* text)
{
    // Level 1 is logged as an error, 2 as a warning and 3 to 5 as information; 0 and anything
    // above 5 is dropped. The text is passed as an argument, so a percent sign in it is not read
    // as a format.
    if (text == nullptr) return;
    if (level == 1) {
        OBTAINER_LOG(SDK_LOG_ERROR, "%s", text);
    } else if (level == 2) {
        OBTAINER_LOG(SDK_LOG_WARN, "%s", text);
    } else if (level >= 3 && level <= 5) {
        OBTAINER_LOG(SDK_LOG_INFO, "%s", text);
    }
}

// ---- RTSP ----

RTSPDownloadClient::RTSPDownloadClient(int flag, CDownloadObtainerListener* listener)
    : m_flag(flag), m_listener(listener)
{
}

RTSPDownloadClient::~RTSPDownloadClient() { closeStream(); }

// Returns 0 once the client is started and -1 on failure. Playing is asked for later, in
// setupStream, when the client reports that it is ready. A stream still open is closed first.
int RTSPDownloadClient::getStream(const std::string& url, bool isEncrypt, const std::string& psk, int startMs,
                                  float speed)
{
    if (m_handle != nullptr) closeStream();
    // Milliseconds become seconds: 1500 gives 1.5. Kept in a member for setupStream, which may run
    // on a callback before this method returns.
    m_startTime = static_cast<float>(startMs) / 1000.0f;
    m_speed = speed;
    StreamClientStartParam start;
    memset(&start, 0, sizeof start);
    // A cut address could name another resource: refuse it instead.
    if (url.empty() || url.size() >= sizeof start.url) {
        OBTAINER_LOG(SDK_LOG_ERROR, "url of %d bytes does not fit\r\n", static_cast<int>(url.size()));
        return -1;
    }
    // At most one byte less than the field is copied, so the zero left by memset still ends the
    // string.
    memcpy(start.url, url.data(), url.size());
    StreamClientCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.frameProc = &RTSPDownloadClient::frame_procc;
    callbacks.stateProc = &RTSPDownloadClient::state_procc;
    callbacks.flag = m_flag != 0 ? 1 : 0;
    StreamClientHandle handle = StreamClient_create(&callbacks, this);
    if (handle == nullptr) {
        OBTAINER_LOG(SDK_LOG_ERROR, "create stream client failed\r\n");
        return -1;
    }
    StreamClient_setUserAgent(handle, RTSPClient::kUserAgent);
    if (isEncrypt) {
        StreamClientEncryptParam encrypt;
        memset(&encrypt, 0, sizeof encrypt);
        encrypt.encryptLevel = 2;
        // A key longer than the field is cut, leaving room for the closing zero, and pskLen
        // carries the length after the cut.
        const size_t keyLength = psk.size() < sizeof encrypt.psk - 1 ? psk.size() : sizeof encrypt.psk - 1;
        memcpy(encrypt.psk, psk.data(), keyLength);
        encrypt.pskLen = static_cast<int32_t>(keyLength);
        StreamClient_setEncryptInfo(handle, &encrypt, static_cast<int>(sizeof encrypt));
        memset(&encrypt, 0, sizeof encrypt);
    }
    start.connectType = STREAM_CLIENT_CONNECT_TCP_KX;
    if (RTSPClient::isLocalTunnel(url)) {
        StreamClient_setConnectType(handle, "p2p");
        start.connectType = STREAM_CLIENT_CONNECT_TCP;
    }
    // Set before the client starts: the ready state may arrive before StreamClient_start returns,
    // and setupStream would find no handle and never ask for playing.
    m_handle = handle;
    if (StreamClient_start(handle, &start) < 0) {
        // The address may carry credentials: never logged.
        OBTAINER_LOG(SDK_LOG_ERROR, "start stream client failed\r\n");
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
        m_handle = nullptr;
        return -1;
    }
    return 0;
}

void RTSPDownloadClient::setupStream()
{
    StreamClientHandle handle = m_handle.load();
    // closeStream has already taken the handle, so there is nothing left to play.
    if (handle == nullptr) return;
    const int count = StreamClient_getMediaCount(handle);
    for (int i = 0; i < count; ++i) StreamClient_enableMedia(handle, i);
    StreamClientPlayParam p;
    memset(&p, 0, sizeof p);
    p.mode = 0;
    p.start = m_startTime;
    p.end = 0.0f;
    p.speed = m_speed;
    StreamClient_play(handle, &p);
}

int RTSPDownloadClient::closeStream()
{
    // The exchange gives the handle to one caller only. stopDownload and both destructors can all
    // come here, and the client is still stopped and destroyed just once.
    StreamClientHandle handle = m_handle.exchange(nullptr);
    if (handle != nullptr) {
        OBTAINER_LOG(SDK_LOG_INFO, "closeStream\r\n");
        // Waits for a callback in progress: none runs once it returns.
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
    }
    return 0;
}

void RTSPDownloadClient::frame_procc(const char* data, int len, void* user)
{
    RTSPDownloadClient* self = static_cast<RTSPDownloadClient*>(user);
    if (self != nullptr && self->m_listener != nullptr) self->m_listener->onData(data, len);
}

void RTSPDownloadClient::state_procc(int code, void* user)
{
    OBTAINER_LOG(SDK_LOG_INFO, "state_procc state = %d\r\n", code);
    RTSPDownloadClient* self = static_cast<RTSPDownloadClient*>(user);
    if (self == nullptr) return;
    // Playing is requested before the state is passed on, so the listener hears of the ready state
    // after that request.
    if (code == STREAM_CLIENT_STATE_READY) self->setupStream();
    if (self->m_listener != nullptr) self->m_listener->onMessage(code);
}

// The client gets a pointer to an obtainer that is still being built. Its constructor only stores
// it, and no callback can come before getStream.
RTSPObtainer::RTSPObtainer(const std::string& url, bool isEncrypt, const std::string& psk, int startMs, float speed)
    : m_client(0, this), m_url(url), m_isEncrypt(isEncrypt), m_psk(psk), m_startMs(startMs), m_speed(speed)
{
    setupRtspStack(false, true);
}

RTSPObtainer::~RTSPObtainer()
{
    // Before the members go: no stream callback reaches a half-destroyed
    // obtainer.
    m_client.closeStream();
}

bool RTSPObtainer::startDownload()
{
    {
        CRecursiveGuard guard(m_lock);
        if (m_recorder == nullptr || !m_recorder->startRecord()) return false;
        // Reset before the client runs: a value left from an earlier start would make onMessage
        // swallow a real failure.
        m_fileOver = false;
        m_stopped = 0;
    }
    // Without the lock: the stream client's callbacks take it.
    if (m_client.getStream(m_url, m_isEncrypt, m_psk, m_startMs, m_speed) == -1) {
        OBTAINER_LOG(SDK_LOG_ERROR, "RTSPObtainer::startDownload getStream failed!!!\n");
        // getStream has already destroyed its client on failure, so no callback competes for the
        // recorder now.
        CRecursiveGuard guard(m_lock);
        m_stopped = 1;
        m_recorder->stopRecord();
        return false;
    }
    OBTAINER_LOG(SDK_LOG_INFO, "startDownload success.\n");
    return true;
}

// Refuses new blocks, ends the client, then closes the file. With the recorder last, an end
// message handled while the client is closing can still mark the download complete before
// stopRecord looks.
void RTSPObtainer::stopDownload()
{
    {
        CRecursiveGuard guard(m_lock);
        m_stopped = 1;
    }
    // Outside the lock: closing waits for a callback in progress, which may
    // be waiting for that lock.
    m_client.closeStream();
    CRecursiveGuard guard(m_lock);
    if (m_recorder != nullptr) m_recorder->stopRecord();
}

void RTSPObtainer::onData(const char* data, int len)
{
    {
        CRecursiveGuard guard(m_lock);
        if (m_stopped != 0) return;
        int status = 0;
        if (m_recorder != nullptr) m_recorder->recordData(data, len, &status);
    }
    IDownloadListener* listener = CDownloadManager::instance()->getListener();
    if (listener != nullptr) listener->onDownloadReceiveData(m_index, len);
}

void RTSPObtainer::onMessage(int code)
{
    {
        CRecursiveGuard guard(m_lock);
        // The mark alone does not rename the file; that happens when a stop closes the recorder. A
        // failure reported before the end goes on to the listener, one after it is dropped here.
        if (code == STREAM_CLIENT_STATE_FINISHED) {
            m_fileOver = true;
            if (m_recorder != nullptr) m_recorder->markComplete();
            OBTAINER_LOG(SDK_LOG_INFO, "Receive Rtsp File Over.\r\n");
        } else if (code == STREAM_CLIENT_STATE_FAILED && m_fileOver) {
            // The server closing after the file's end is no failure.
            return;
        }
    }
    // With no lock held: the SDK layer may start a stop or a new download.
    IDownloadListener* listener = CDownloadManager::instance()->getListener();
    if (listener != nullptr) listener->onDownloadState(m_index, code, kRtspTypeOfState);
}
