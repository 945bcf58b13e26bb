/*
 * Runs one client session on behalf of a handle. The setters store texts and encryption bytes that
 * start reads when it creates the session, so they must come first. Session notices reach
 * handle_message, which prepares frame delivery or talk and reports a state code, while frames and
 * RTSP texts come in through onFrame and onMessage. All three call the application between
 * enterCall and leaveCall, so Close can shut the gate and wait. m_lock guards the session pointer
 * and the settings, and the reference count decides when the object goes.
 */
#include "streamapp_streamclient/rtsp_client_wrapper.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "client_log.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/sdpparser.h"

namespace Korvex {
namespace StreamApp {

using Ravud::CGuard;

#define WRAPPER_LOG(level, ...) STREAMCLIENT_LOG(this, level, __VA_ARGS__)

namespace {

// Texts that would end the header line they go into.
bool forgesLines(const char* text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Gate

bool CCallbackGate::enter() {
    // Test and registration share one lock hold, so a call is either refused or already listed
    // when waitIdle looks.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_open) return false;
    m_inside.push_back(std::this_thread::get_id());
    return true;
}

// Removes one entry only: a thread that has entered twice through nested calls stays listed until
// its outer call leaves too.
void CCallbackGate::leave() {
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto it = std::find(m_inside.begin(), m_inside.end(), std::this_thread::get_id());
    if (it != m_inside.end()) m_inside.erase(it);
    m_idle.notify_all();
}

// Must come before waitIdle, or new calls could enter while it waits.
void CCallbackGate::close() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_open = false;
}

// With A, A and B inside and A shutting, it waits until B has left and returns with both entries
// of A still listed. Waiting for its own entries would hang, since they end only after this
// returns. An empty list passes at once.
void CCallbackGate::waitIdle() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_mutex);
    m_idle.wait(guard, [&] {
        return std::all_of(m_inside.begin(), m_inside.end(), [&](const std::thread::id& t) { return t == self; });
    });
}

// ---------------------------------------------------------------------------
// Wrapper

CRtspClientWrapper::CRtspClientWrapper(StreamClientFrameProc frameProc, StreamClientStateProc stateProc, int flag,
                                       void* user, StreamClientMsgProc msgProc)
    : m_user(user), m_stateProc(stateProc), m_frameProc(frameProc), m_flag(flag), m_msgProc(msgProc) {}

// Private, so that the object can't be deleted directly by its owners; unref does it.
CRtspClientWrapper::~CRtspClientWrapper() = default;

int CRtspClientWrapper::start(int connectType, const StreamClientStartParam* param, int socketFd) {
    CGuard guard(m_lock);
    if (param == nullptr || m_closed) {
        WRAPPER_LOG(STREAMCLIENT_ERROR, "param is error!this: %p\n", static_cast<void*>(this));
        return -1;
    }
    // Headers and encryption are applied only while the session is being created. A setter called
    // after a successful start doesn't change the running session.
    if (!m_session) {
        int transport = 3;  // invalid: creation fails
        bool rtpFixed = false;
        switch (connectType) {
        case STREAM_CLIENT_CONNECT_TCP:
        case STREAM_CLIENT_CONNECT_TCP_KX:
            transport = RTSP_CLIENT_TCP;
            break;
        case STREAM_CLIENT_CONNECT_UDP:
            transport = RTSP_CLIENT_UDP;
            break;
        case STREAM_CLIENT_CONNECT_TCP_RTP:
            transport = RTSP_CLIENT_TCP;
            rtpFixed = true;
            break;
        default:
            break;
        }
        m_session.reset(CRtspClientSession::create(transport, rtpFixed));
        if (!m_session) {
            WRAPPER_LOG(STREAMCLIENT_ERROR, "param is error!this: %p\n", static_cast<void*>(this));
            return -1;
        }
        if (connectType == STREAM_CLIENT_CONNECT_TCP_KX) {
            const int32_t type = RTSP_PACKET_KX_OVER_TCP;
            m_session->setOption(CRtspClientSession::OPT_PACKET_TYPE, 4, &type);
        }
        if (!m_userAgent.empty()) m_session->addHeader("User-Agent", m_userAgent.c_str(), RTSP_METHOD_REPLY);
        if (!m_connectTypeText.empty()) {
            m_session->addHeader("Connect-Type", m_connectTypeText.c_str(), RTSP_METHOD_REPLY);
        }
        // The record is handed on only when it has exactly 1044 bytes and the transport is TCP,
        // which holds for connect types 0, 3 and 4 but not for 1.
        if (m_haveEncryptData) {
            const int need = static_cast<int>(sizeof(::StreamClientEncryptParam));
            if (static_cast<int>(m_encryptData.size()) != need) {
                WRAPPER_LOG(STREAMCLIENT_ERROR, "Invalid parameter, optLen=%d, need %d bytes \n",
                            static_cast<int>(m_encryptData.size()), need);
            } else if (transport != RTSP_CLIENT_TCP) {
                WRAPPER_LOG(STREAMCLIENT_ERROR, "encrpt support tcp only! now transtye is %d\n", transport);
            } else {
                m_session->setOption(CRtspClientSession::OPT_ENCRYPT, need, m_encryptData.data());
            }
        }
    }
    if (m_flag == STREAM_CLIENT_FLAG_BACK_CHANNEL) {
        m_session->setOption(CRtspClientSession::OPT_BACK_CHANNEL, 0, nullptr);
    }
    const RtspMessageProc messageProc =
        m_msgProc != nullptr ? RtspMessageProc(&CRtspClientWrapper::onMessage, this) : RtspMessageProc();
    // GetID() makes this handler the receiver of the session's notices. A notice handled on
    // another thread waits for m_lock in handle_message until start is through.
    if (m_session->start(param->url, GetID(), socketFd, messageProc) != 0) {
        m_session->close();
        WRAPPER_LOG(STREAMCLIENT_ERROR, "m_client: %p start failed!this: %p\n", static_cast<void*>(m_session.get()),
                    static_cast<void*>(this));
        // Dropping the failed session lets a later start create a fresh one with the settings of
        // that moment.
        m_session.reset();
        return -1;
    }
    return 0;
}

// The range and speed are stored in the session first, because its play call takes no arguments. A
// start of 0 still counts as a position, and only values below 0 select the resume case.
int CRtspClientWrapper::play(float start, float end, float speed, uint8_t mode) {
    CGuard guard(m_lock);
    if (!m_session) return -1;
    RangeInfo range{};
    // No Range header for a negative start: the server goes on where it is.
    range.setNpt(start >= 0 ? 0 : 5, start, end);
    m_session->setPlayParams(range, speed, mode);
    return m_session->play();
}

void CRtspClientWrapper::pause() {
    CGuard guard(m_lock);
    if (m_session) m_session->pause();
}

// Data is dropped silently until the play notice has set m_talkReady, and again after Close. A
// frame that can't be allocated or filled completely is not sent. m_lock is held throughout, so
// Close can't take the session away during the send.
void CRtspClientWrapper::sendTalkData(const void* data, int len) {
    CGuard guard(m_lock);
    if (!m_session || !m_talkReady || data == nullptr || len <= 0) return;
    StreamSvr::CMediaFrame frame(len, StreamSvr::MEDIA_MEMORY_PACKET);
    if (!frame.valid() || frame.putBuffer(data, len) != len) return;
    m_session->sendTalkFrame(frame);
}

// The session is moved out under m_lock but closed after the lock is released. A frame callback
// may be waiting for m_lock in mediaCount, say, while closing waits for that callback; holding the
// lock here would block both. Once the pointer is moved, other methods find no session.
void CRtspClientWrapper::Close() {
    bool first;
    std::unique_ptr<CRtspClientSession> session;
    {
        CGuard guard(m_lock);
        first = !m_closed;
        m_closed = true;
        m_talkReady = false;
        if (m_session) {
            m_session->detachFrameProc(m_frameDestType);
            session = std::move(m_session);
        }
        m_stateProc = nullptr;
        m_gate.close();
    }
    // TEARDOWN; stopping the channel waits for a delivery in progress, which
    // takes no lock of ours.
    if (session) session->close();
    session.reset();
    // Only the first Close waits. If callbacks on two threads both call Close, the second returns
    // and lets its callback end, which the first is waiting for; if both waited, neither would
    // finish.
    if (first) m_gate.waitIdle();
    CNetHandler::Close();
}

// The handle's reference is held until Close is done, so the object can't vanish in the middle of
// it. The caller must not use the pointer afterwards.
void CRtspClientWrapper::release() {
    Close();
    unref();
}

// The count starts at 2. A callback raises it to 3, a release inside that callback lowers it to 2,
// handle_close to 1, and leaveCall to 0, which frees the object. Nothing may touch a member after
// this call.
void CRtspClientWrapper::unref() {
    if (--m_refs == 0) delete this;
}

// The reference is taken only once the gate has let the call in, so a refused call needs no
// leaveCall and a successful one needs exactly one.
bool CRtspClientWrapper::enterCall() {
    if (!m_gate.enter()) return false;
    ++m_refs;
    return true;
}

// The gate is left first, because unref may free the object and the gate with it.
void CRtspClientWrapper::leaveCall() {
    m_gate.leave();
    unref();
}

// Drops the reactor's reference; the object may be gone on return.
int CRtspClientWrapper::handle_close(VarEdovuradi::CNetHandler*) {
    unref();
    return 0;
}

// A refused text leaves the earlier one in place, while null replaces it with the empty text, for
// which start adds no header.
int CRtspClientWrapper::setUserAgent(const char* text) {
    if (forgesLines(text)) {
        WRAPPER_LOG(STREAMCLIENT_ERROR, "invalid parameter!\n");
        return -1;
    }
    CGuard guard(m_lock);
    m_userAgent = text == nullptr ? "" : text;
    return 0;
}

int CRtspClientWrapper::setConnectTypeText(const char* text) {
    if (forgesLines(text)) {
        WRAPPER_LOG(STREAMCLIENT_ERROR, "invalid parameter!\n");
        return -1;
    }
    CGuard guard(m_lock);
    m_connectTypeText = text == nullptr ? "" : text;
    return 0;
}

// The old copy goes first, so null data or a length of 0 or less removes the parameters. The flag
// is set only after the copy has succeeded.
void CRtspClientWrapper::setEncryptInfo(const void* data, int len) {
    CGuard guard(m_lock);
    m_encryptData.clear();
    m_haveEncryptData = false;
    if (data == nullptr || len <= 0) return;
    try {
        m_encryptData.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + len);
        m_haveEncryptData = true;
    } catch (const std::bad_alloc&) {
        // The copy stays absent.
    }
}

bool CRtspClientWrapper::hasSession() {
    CGuard guard(m_lock);
    return m_session != nullptr;
}

int CRtspClientWrapper::mediaCount() {
    CGuard guard(m_lock);
    return m_session ? m_session->mediaCount() : -1;
}

// An index without a medium still returns 0, with 3 in both places; -1 means no session or no
// output array. A receive-only video medium gives 0 and 1.
int CRtspClientWrapper::mediaInfo(int index, int out[2]) {
    CGuard guard(m_lock);
    if (!m_session || out == nullptr) return -1;
    int type = 0;
    int direction = 0;
    if (!m_session->mediaInfo(index, type, direction)) {
        out[0] = 3;
        out[1] = 3;
        return 0;
    }
    switch (type) {
    case StreamSvr::SDP_MEDIA_VIDEO:
        out[0] = 0;
        break;
    case StreamSvr::SDP_MEDIA_AUDIO:
        out[0] = 1;
        break;
    case StreamSvr::SDP_MEDIA_APPLICATION:
        out[0] = 2;
        break;
    default:
        out[0] = 3;
        break;
    }
    switch (direction) {
    case StreamSvr::SDP_DIR_RECVONLY:
        out[1] = 1;
        break;
    case StreamSvr::SDP_DIR_SENDONLY:
        out[1] = 2;
        break;
    case StreamSvr::SDP_DIR_NO_MEDIA:
        out[1] = 3;
        break;
    default:
        out[1] = 0;
        break;
    }
    return 0;
}

int CRtspClientWrapper::enableMedia(int index) {
    CGuard guard(m_lock);
    return m_session ? m_session->enableMedia(index) : -1;
}

// The text belongs to the session, and m_lock no longer protects it after the return, so the
// pointer must not be used once Close has run.
const char* CRtspClientWrapper::sdp() {
    CGuard guard(m_lock);
    const char* text = m_session ? m_session->sdpText() : nullptr;
    if (text == nullptr) WRAPPER_LOG(STREAMCLIENT_WARN, "sdpparser is null!\n");
    return text;
}

int CRtspClientWrapper::stateCode(int msg, int param) {
    switch (msg) {
    case MSG_RTSP_FAIL:
        if (static_cast<uint32_t>(param) == RTSP_ERR_UNAVAILABLE) return STREAM_CLIENT_STATE_BUSY;
        if (static_cast<uint32_t>(param) == RTSP_ERR_KEY) return STREAM_CLIENT_STATE_KEY_REFUSED;
        return STREAM_CLIENT_STATE_FAILED;
    case MSG_RTSP_READY:
        return STREAM_CLIENT_STATE_READY;
    case MSG_RTSP_AUTH:
        return STREAM_CLIENT_STATE_AUTH_RETRY;
    case MSG_RTSP_PLAY:
        return STREAM_CLIENT_STATE_PLAYING;
    case MSG_RTSP_FINISH:
        return STREAM_CLIENT_STATE_FINISHED;
    case MSG_RTSP_PAUSE:
        return STREAM_CLIENT_STATE_PAUSED;
    case MSG_RTSP_USRMSG:
        // User codes 0 to 999 become 100 to 1099, clear of the fixed codes up to 99. A param of
        // 1000 or -1 is not reported.
        return param >= 0 && param <= 999 ? STREAM_CLIENT_STATE_USER + param : -1;
    default:
        return -1;
    }
}

// The session is prepared before the state is reported: a caller that plays from inside the state
// 2 callback already has its frame procedure attached, and one that talks from inside state 4
// finds m_talkReady set. The m_closed test keeps a late play notice from setting it again.
int CRtspClientWrapper::handle_message(int, int msg, int attach) {
    {
        CGuard guard(m_lock);
        if (msg == MSG_RTSP_READY && m_session) {
            m_session->attachFrameProc(m_frameDestType, RtspFrameProc(&CRtspClientWrapper::onFrame, this));
        } else if (msg == MSG_RTSP_PLAY && !m_closed) {
            m_talkReady = true;
        }
    }
    const int code = stateCode(msg, attach);
    if (code < 0) return 0;
    StreamClientStateProc proc;
    {
        // Close clears m_stateProc under the same lock, hence the copy.
        CGuard guard(m_lock);
        proc = m_stateProc;
    }
    // No lock of ours is held: the callback may call back in, stop included.
    if (proc == nullptr || !enterCall()) return 0;
    proc(code, m_user);
    leaveCall();
    return 0;
}

// Needs no lock, as m_frameProc never changes after construction. The data pointer leads into the
// frame's own buffer and is not copied here.
int CRtspClientWrapper::onFrame(int, StreamSvr::CMediaFrame& frame) {
    if (m_frameProc == nullptr || !enterCall()) return 0;
    m_frameProc(reinterpret_cast<const char*>(frame.getBuffer()), static_cast<int>(frame.size()), m_user);
    leaveCall();
    return 0;
}

void CRtspClientWrapper::onMessage(const char* text) {
    if (m_msgProc == nullptr) {
        WRAPPER_LOG(STREAMCLIENT_WARN, "invalid parameter!\n");
        return;
    }
    if (!enterCall()) return;
    m_msgProc(text, m_user);
    leaveCall();
}

}  // namespace StreamApp
}  // namespace Korvex
