#include "streamapp_rtspclient/rtsp_client_session_impl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "client_log.h"
#include "client_media.h"
#include "infra/clock.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtspclient/rtsp_announcement.h"
#include "streamapp_rtspclient/rtsp_url_credentials.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_session/rtsp_url_parser.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport_channel.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamApp {

using Ravud::CGuard;

namespace {

uint64_t nowMillis() { return Ravud::Clock::monotonicMillis(); }

std::atomic<int> g_instances{0};

// What every session needs from the component registry: the transformats of
// its media and the decryption adapter's creator. Registered once, by the
// first session of the process, so that a user of the client needs no
// registration call of its own.
void registerSessionComponents() {
    static std::once_flag once;
    std::call_once(once, [] {
        StreamSvr::initStreamSvrParseCreaterComponent();
        registerClientEncryptCreater();
    });
}

}  // namespace

CRtspClientSessionImpl::CRtspClientSessionImpl(int transport)
    : m_context(new CRtspInfo), m_transport(transport), m_lastActivity(nowMillis()), m_stateMachine(this) {
    registerSessionComponents();
    ++g_instances;
    CLIENT_LOG(CLIENT_DEBUG, "Rtsp client session create!\n");
}

int CRtspClientSessionImpl::instances() { return g_instances.load(); }

CRtspClientSessionImpl::~CRtspClientSessionImpl() {
    dropTalkSource();
    if (m_media != nullptr) {
        m_media->destroy();
        m_media = nullptr;
    }
    CLIENT_LOG(CLIENT_DEBUG, "Rtsp client session closed!\n");
    // Last: waiters on the count may tear down what the log line used.
    --g_instances;
}

// ---------------------------------------------------------------------------
// Options

void CRtspClientSessionImpl::setRecvBuffers(int udp, int tcp) {
    if (udp != 0) m_udpRecvBuffer = udp;
    if (tcp != 0) m_tcpRecvBuffer = tcp;
}

void CRtspClientSessionImpl::setEncryptParams(const StreamClientEncryptParam& params) {
    CGuard guard(m_lock);
    m_encryptParams.reset(new StreamClientEncryptParam(params));
    m_sessionEncrypt = true;
}

void CRtspClientSessionImpl::setNextCSeq(uint32_t cseq) {
    CGuard guard(m_lock);
    m_context->nextCSeq = cseq;
}

void CRtspClientSessionImpl::setEventCallback(bool enabled, const RtspEventProc& proc) {
    CGuard guard(m_ownerLock);
    m_eventCallbackEnabled = enabled;
    m_eventCallback = proc;
}

int CRtspClientSessionImpl::requestedState() { return m_stateMachine.requestedState(); }

// ---------------------------------------------------------------------------
// Address, credentials and connection

void CRtspClientSessionImpl::SetAuthrization(const char* user, const char* password) {
    if (user == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::SetAuthrization >>> invalid parameter.\n");
        return;
    }
    CGuard guard(m_lock);
    m_auth.username = user;
    m_auth.password = password == nullptr ? "" : password;
}

int CRtspClientSessionImpl::init_client_request(const char* url, const RtspMessageProc& messageProc) {
    if (url == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "invalid parameter\n");
        return -1;
    }
    if (m_media != nullptr) {
        m_media->destroy();
        m_media = nullptr;
    }
    m_media = CClientMedia::create(CClientMedia::EventProc(&CRtspClientSessionImpl::onMediaEvent, this));
    if (m_media == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::Init >>> create media session failed. \n");
        return -1;
    }
    m_media->setOption(0, m_optimizeFlags & 1);
    {
        CGuard guard(m_ownerLock);
        if (m_eventCallbackEnabled) m_media->setOption(2, 1);
    }

    // Credentials before the host: "rtsp://user:password@host/..." or
    // "rtsp://user:@host/..." (empty password).
    std::string address = url;
    RtspUrlCredentials credentials;
    if (splitUrlCredentials(url, credentials)) {
        address = credentials.address;
        SetAuthrization(credentials.user.c_str(), credentials.password.c_str());
    }

    {
        CGuard guard(m_ownerLock);
        m_messageProc = messageProc;
    }
    m_context->url = address;
    m_lastUrl = address;
    m_context->userAgent = "Rtsp Client/3.0";
    m_urlInfo = RtspUrlInfo();
    CRtspUrlParser::parseUrl(address, m_urlInfo);
    return 0;
}

int CRtspClientSessionImpl::Init(const char* url, int ownerId, int socketFd, const RtspMessageProc& messageProc) {
    std::shared_ptr<VarEdovuradi::CSockStream> adopted;
    std::string address;
    {
        CGuard guard(m_lock);
        if (init_client_request(url, messageProc) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "init_client_request failed\n");
            return -1;
        }
        if (ownerId != 0) {
            CGuard owner(m_ownerLock);
            m_clientSink = ownerId;
        } else {
            CLIENT_LOG(CLIENT_WARN, "ownerID is 0 \n");
        }
        if (socketFd > 0) {
            adopted.reset(new (std::nothrow) VarEdovuradi::CSockStream);
            if (adopted && adopted->Attach(socketFd) != 0) adopted.reset();
        } else {
            address = m_context->url;
        }
    }
    if (socketFd <= 0) {
        // A host name is looked up here, on the starting thread, and without
        // the session's locks: the resolver may take its time.
        VarEdovuradi::CSockAddrStorage addr;
        if (CRtspParser::resolveUrlHost(address.c_str(), this, addr) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "getIPFromUrl failed. \n");
            return -1;
        }
        m_addressFamily = addr.GetFamilyType() == VarEdovuradi::SOCKADDR_TYPE_IPV6 ? 2 : 1;
        CGuard guard(m_lock);
        CGuard state(m_stateLock);
        if (m_state == 2) return -1;
        if (m_connectSocket.Connect(addr) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "Connect failed. \n");
            return -1;
        }
        m_state = 0;
        if (RegisterSock(m_connectSocket, VarEdovuradi::NET_MASK_WRITE, kConnectTimeoutMicros) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "Connect failed. \n");
            m_connectSocket.Close();
            return -1;
        }
        return 0;
    }
    if (openChannel(adopted) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::Init >>> create_trans_channel failed. \n");
        return -1;
    }
    return 0;
}

int CRtspClientSessionImpl::openChannel(const std::shared_ptr<VarEdovuradi::CSockStream>& sock) {
    StreamSvr::CTransportChannelInterleave* channel;
    {
        CGuard guard(m_lock);
        if (create_trans_channel(sock) != 0) return -1;
        channel = m_channel;
    }
    // The options and the start of receiving go outside the conversation
    // lock: they take the transport's lock, and a delivery holds that one
    // when it takes ours.
    const int type = m_packetType;
    if (type == RTSP_PACKET_RTP || type == RTSP_PACKET_KX_IN_RTP) {
        int on = 1;
        channel->setOption("TransportRtpPacketOptimizing", &on, 4);
    }
    if (m_tcpRecvBuffer != 0) {
        int size = m_tcpRecvBuffer;
        channel->setOption("TransportOptRecvBuffer", &size, 4);
    }
    StreamSvr::CRtspSeparator* separator = new (std::nothrow) StreamSvr::CRtspSeparator;
    if (separator == nullptr || channel->setStreamSeparator(separator, true) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSession::create_trans_channel >>> setStreamSeparator failed.\n");
        delete separator;
        return -1;
    }
    SendFirstCmd();
    return 0;
}

int CRtspClientSessionImpl::handle_output(int handle) {
    std::shared_ptr<VarEdovuradi::CSockStream> sock;
    {
        CGuard state(m_stateLock);
        if (!m_connectSocket.IsValid() || handle != m_connectSocket.GetHandle()) return 0;
        {
            CGuard owner(m_ownerLock);
            if (m_clientSink == 0) {
                // Nobody to report to: the connect is dropped, not left
                // registered to fire again and again.
                RemoveSock(m_connectSocket);
                m_connectSocket.Close();
                return -1;
            }
        }
        if (m_connectSocket.GetConnectStatus() != 0) {
            CLIENT_LOG(CLIENT_ERROR, "rtsp connect failed! url: %s\n", Ravud::redactUrl(m_lastUrl).c_str());
            RemoveSock(m_connectSocket);
            m_connectSocket.Close();
            fail(RTSP_ERR_CONNECT);
            return -1;
        }
        RemoveSock(m_connectSocket);
        sock.reset(new (std::nothrow) VarEdovuradi::CSockStream);
        if (!sock || sock->Attach(m_connectSocket.Detach()) != 0) {
            fail(RTSP_ERR_CONNECT);
            return -1;
        }
    }
    if (openChannel(sock) != 0) fail(RTSP_ERR_CONNECT);
    return -1;
}

void CRtspClientSessionImpl::dropConnect() {
    CGuard state(m_stateLock);
    if (m_connectSocket.IsValid()) {
        RemoveSock(m_connectSocket);
        m_connectSocket.Close();
    }
}

int CRtspClientSessionImpl::handle_output_timeout(int) {
    CLIENT_LOG(CLIENT_ERROR, "rtsp connect timeout! url: %s\n", Ravud::redactUrl(m_lastUrl).c_str());
    // The connect is abandoned: a late completion must not start a session.
    dropConnect();
    fail(RTSP_ERR_TIMEOUT);
    return -1;
}

int CRtspClientSessionImpl::handle_exception(int) {
    int sink;
    {
        CGuard owner(m_ownerLock);
        sink = m_clientSink;
    }
    CLIENT_LOG(CLIENT_ERROR, "rtsp_socket exception! m_client_sink.id = %d \n", sink);
    dropConnect();
    fail(RTSP_ERR_CONNECT);
    return -1;
}

int CRtspClientSessionImpl::create_trans_channel(const std::shared_ptr<VarEdovuradi::CSockStream>& sock) {
    static const char* const kPrefix = "CRtspClientSession::create_trans_channel >>> ";
    if (!sock) {
        CLIENT_LOG(CLIENT_ERROR, "%sargs invalid.\n", kPrefix);
        return -1;
    }
    if (m_channel != nullptr) {
        m_channel->destroy();
        m_channel = nullptr;
    }
    CLIENT_LOG(CLIENT_INFO, "create_trans_channel with fd %d \n", sock->GetHandle());
    StreamSvr::CTransportChannelInterleave* channel = StreamSvr::CTransportChannelInterleave::create();
    if (channel == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "%screate  failed.\n", kPrefix);
        return -1;
    }
    if (channel->setInterleaveChannelSock(sock, true) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "%ssetInterleaveChannelSock failed.\n", kPrefix);
        channel->destroy();
        return -1;
    }
    if (channel->setCommandCallback(StreamSvr::ChannelCommandProc(&CRtspClientSessionImpl::onCommand, this)) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "%ssetCommandCallback failed.\n", kPrefix);
        channel->destroy();
        return -1;
    }
    if (channel->setExceptionCallback(
            StreamSvr::ChannelExceptionProc(&CRtspClientSessionImpl::onChannelException, this)) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "%ssetExceptionCallback failed.\n", kPrefix);
    }
    // Media only on the channels the SETUP answers give (added there).
    channel->setReceiveAddedOnly(true);
    // In place, with the media session behind it, before receiving starts.
    m_channel = channel;
    on_trans_chn_create();
    return 0;
}

void CRtspClientSessionImpl::SendFirstCmd() {
    CGuard guard(m_lock);
    sendState(RTSP_METHOD_OPTIONS);
    {
        CGuard state(m_stateLock);
        if (m_state != 2) {
            if (m_firstReplyTimer == nullptr) {
                m_firstReplyTimer = CSessionAliveTimer::create(GetID());
                if (m_firstReplyTimer != nullptr) {
                    m_messageTimeoutId = m_firstReplyTimer->GetID();
                    m_firstReplyTimer->start(2, CSessionAliveTimer::Procedure(
                                                    &CRtspClientSessionImpl::onFirstReplyTimer, this));
                }
                CLIENT_LOG(CLIENT_INFO, "SendFirstCmd, message_timeoutid:%ld \n",
                           static_cast<long>(m_messageTimeoutId));
            }
            m_state = 1;
        }
    }
    touch();
}

int CRtspClientSessionImpl::attachFrameProc(int packetType, const RtspFrameProc& proc) {
    CGuard guard(m_lock);
    if (m_media == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "media layer not initialized \n");
        return -1;
    }
    m_frameProc = proc;
    m_frameType = packetType;
    // Before the description there is nothing to receive with: the
    // procedure is attached once the media are made (after a redirect too).
    if (m_sdpInfo.valid == 0) return 0;
    return m_media->attachFrameProc(packetType, proc);
}

int CRtspClientSessionImpl::detachFrameProc(int packetType) {
    CGuard guard(m_lock);
    if (m_media == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "not initialized yet\n");
        return -1;
    }
    m_frameProc = RtspFrameProc();
    return m_media->detachFrameProc(packetType);
}

// ---------------------------------------------------------------------------
// Requests

int CRtspClientSessionImpl::sendState(int method) {
    CGuard guard(m_lock);
    const uint32_t cseq = m_context->nextCSeq++;
    if (m_stateMachine.request(cseq, method) != 0) {
        const int last = m_stateMachine.requestedState();
        CLIENT_LOG(CLIENT_ERROR, "state machine fail! seq:%u, method:%d last_state:%d \n", cseq, method, last);
        if (last != S_FINISH) fail(RTSP_ERR_SEND);
    }
    return static_cast<int>(cseq);
}

bool CRtspClientSessionImpl::add_digest_auth(std::string& request) {
    // Method and URI of the request line.
    const size_t sp1 = request.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : request.find(' ', sp1 + 1);
    const size_t end = request.find("\r\n\r\n");
    if (sp2 == std::string::npos || end == std::string::npos) return false;
    m_auth.setMethodName(request.substr(0, sp1));
    m_auth.uri = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string value;
    if (!m_auth.getAuthorization(value)) return false;
    request.insert(end, "\r\nAuthorization: " + value);
    return true;
}

// The state machine calls it from calls the session makes with m_lock held.
int CRtspClientSessionImpl::SendRequest(uint32_t cseq, int method) {
    if (m_channel == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::SendRequest >>> trans_chn_tcp is NULL!\n");
        return -1;
    }
    RtspText built = m_reqParser.getRequest(method, cseq, m_context.get());
    if (!built) {
        CLIENT_LOG(CLIENT_ERROR, "req is NULL.\n");
        fail(RTSP_ERR_SEND);
        return -1;
    }
    m_context->lastMethod = method;
    std::string text = built.get();
    // Every request once a challenge was answered, TEARDOWN too: a server
    // refuses an unauthorised TEARDOWN and keeps the session until it times out.
    if (m_auth.scheme() == CRtspClientAuth::schemeDigest) {
        if (!add_digest_auth(text)) {
            CLIENT_LOG(CLIENT_ERROR, "CRtspClientSession::SendRequest >>> add_digest_auth failed.\n");
            fail(RTSP_ERR_SEND);
            return -1;
        }
    }
    if (method == RTSP_METHOD_PLAY || method == RTSP_METHOD_RECORD) {
        if (m_media == nullptr || m_media->playAll() != 0) {
            CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::Play >>> playMedia failed. \n");
            return -1;
        }
    }
    StreamSvr::CMediaFrame frame(static_cast<int>(text.size()) + 1, StreamSvr::MEDIA_MEMORY_PACKET);
    if (!frame.valid() || frame.putBuffer(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
        CLIENT_LOG(CLIENT_ERROR, "req is NULL.\n");
        fail(RTSP_ERR_SEND);
        return -1;
    }
    bool begun;
    {
        CGuard state(m_stateLock);
        begun = m_state == 1;
    }
    if (begun) passText(text.c_str());
    CLIENT_LOG(CLIENT_INFO, "req seq:%u, method:%d \n", cseq, method);
    CLIENT_LOG(CLIENT_DEBUG, "CRtspClientSession::SendRequest >>> \n%s \n", Ravud::redactText(text).c_str());
    if (m_channel->sendCommand(frame) < 0) {
        CLIENT_LOG(CLIENT_ERROR,
                   "CRtspClientSession::SendRequest >>> m_trans_chn_tcp is nil or sendCommand failed.\n");
        fail(RTSP_ERR_SEND);
        return -1;
    }
    return 0;
}

void CRtspClientSessionImpl::passText(const char* text) {
    RtspMessageProc proc;
    {
        CGuard owner(m_ownerLock);
        proc = m_messageProc;
    }
    if (!proc.empty()) proc(text);
}

// ---------------------------------------------------------------------------
// Receiving

void CRtspClientSessionImpl::onCommand(StreamSvr::CMediaFrame& frame) {
    if (!frame.valid()) {
        CLIENT_LOG(CLIENT_WARN, "recv invalid frame, igored...\n");
        return;
    }
    const char* text = reinterpret_cast<const char*>(frame.getBuffer());
    const int length = static_cast<int>(frame.size());
    if (text != nullptr) {
        CLIENT_LOG(CLIENT_DEBUG, "RtspClient recv message:\n%s\n",
                   Ravud::redactText(std::string(text, static_cast<size_t>(length))).c_str());
    }
    recv_rtsp_msg(text, length);
}

void CRtspClientSessionImpl::onChannelException(int) {
    CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::exception_callback:url:%s\n",
               Ravud::redactUrl(m_lastUrl).c_str());
    fail(RTSP_ERR_SEND);
}

void CRtspClientSessionImpl::recv_rtsp_msg(const char* text, int length) {
    if (text == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSession::recv_rtsp_msg >>> invalid parameter.\n");
        fail(RTSP_ERR_PARSE);
        return;
    }
    if (length <= 0) return;
    CGuard guard(m_lock);
    if (m_redirectPending) return;  // texts of the connection being left
    // The frame's bytes are NUL-terminated after the last one, but the
    // parsers get a copy of their own.
    const std::string message(text, static_cast<size_t>(length));
    int size = length;
    RtspMessageHead head = {};
    const int kind = m_reqParser.preParse(message.c_str(), size, head);
    if (kind == RTSP_PREPARSE_INCOMPLETE) {
        CLIENT_LOG(CLIENT_WARN, "In CRtspClientSessionImpl::recv_rtsp_msg >>> preParse return NONE. \n");
        return;
    }
    if (kind == RTSP_PREPARSE_MALFORMED) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSession::recv_rtsp_msg >>> preParse return WRONG.\n");
        fail(RTSP_ERR_PARSE);
        return;
    }
    CLIENT_LOG(CLIENT_INFO, "recv: seq:%u, method:%d, code:%u \n", head.cseq, m_context->lastMethod,
               static_cast<unsigned>(head.status));
    if (kind == RTSP_PREPARSE_REQUEST) {
        onServerRequest(message.c_str(), head.cseq, head.method);
        return;
    }
    if (head.status == 401) {
        if (m_authTries > 0) notifyOwner(MSG_RTSP_AUTH, 0);
        const int last = m_context->lastMethod;
        // Every challenge of the reply is looked at: Digest is answered when
        // offered, Basic (the password in clear) only when nothing else is.
        if (last == RTSP_METHOD_OPTIONS || last == RTSP_METHOD_DESCRIBE) {
            std::string challenge;
            if (CRtspClientAuth::pickChallenge(message.c_str(), challenge)) m_challenge = challenge;
        }
        if (retryAuth(last) < 0) {
            fail(RTSP_ERR_AUTH);
            CLIENT_LOG(CLIENT_ERROR, "rtspclient Authorization failed!\n");
        }
        return;
    }
    if (m_stateMachine.onResponse(head.cseq, head.status, message.c_str()) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSession::recv_rtsp_msg >>> response is not valid\n ");
        fail(RTSP_ERR_PARSE);
    }
}

int CRtspClientSessionImpl::retryAuth(int method) {
    if (m_authTries >= 2) {
        CLIENT_LOG(CLIENT_ERROR, "Authenticate failed! aready tried %d times, this:%p\n", m_authTries,
                   static_cast<void*>(this));
        return -1;
    }
    if (method == RTSP_METHOD_TEARDOWN) {
        CLIENT_LOG(CLIENT_WARN, "now is teardown, no need to get auth..\n");
        return -1;
    }
    m_auth.setChallenge(m_challenge);
    m_auth.setMethod(method);
    std::string value;
    if (!m_auth.getAuthorization(value)) {
        CLIENT_LOG(CLIENT_ERROR, "RtspClient get Authorization failed!\n");
        method = RTSP_METHOD_OPTIONS;
    } else if (m_auth.scheme() != CRtspClientAuth::schemeDigest) {
        addExtraHeader(m_context->commonHeaders, "Authorization", value, EXTRA_HEADER_REPLACE);
    }
    ++m_authTries;
    return sendState(method);
}

void CRtspClientSessionImpl::onServerRequest(const char* text, uint32_t cseq, int method) {
    int size = static_cast<int>(std::strlen(text));
    RtspMessageHead head = {};
    if (m_rspBuilder.preParse(text, size, head) != RTSP_PREPARSE_REQUEST) {
        CLIENT_LOG(CLIENT_ERROR, "In CRtspClientSessionImpl::recv_rtsp_msg >>> preParse return Fail. \n");
        return;
    }
    passText(text);
    if (method == RTSP_METHOD_OPTIONS) {
        // Only the session id goes into the answer, none of our own headers.
        CRtspInfo answer;
        answer.sessionId = m_context->sessionId;
        RtspText reply = m_rspBuilder.buildError(405, cseq, &answer);
        if (reply && m_channel != nullptr) {
            const int n = static_cast<int>(std::strlen(reply.get()));
            StreamSvr::CMediaFrame frame(n + 1, StreamSvr::MEDIA_MEMORY_PACKET);
            if (frame.valid() && frame.putBuffer(reply.get(), n) == n) m_channel->sendCommand(frame);
        }
        return;
    }
    if (method == RTSP_METHOD_GET_PARAMETER) onGetParameter(text, cseq);
}

void CRtspClientSessionImpl::onGetParameter(const char* text, uint32_t cseq) {
    const RtspAnnouncement a = readAnnouncement(text, cseq);
    switch (a.kind) {
    case RtspAnnouncement::kInvalid:
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSession::recv_rtsp_msg >>> request is not valid\n ");
        fail(RTSP_ERR_PARSE);
        break;
    case RtspAnnouncement::kFileOver:
        notifyOwner(MSG_RTSP_FINISH, 0);
        break;
    case RtspAnnouncement::kInternalError:
        fail(RTSP_ERR_SERVER);
        break;
    case RtspAnnouncement::kUserCode:
        CLIENT_LOG(CLIENT_INFO, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %d \n", a.code);
        notifyOwner(MSG_RTSP_USRMSG, static_cast<uint32_t>(a.code));
        break;
    case RtspAnnouncement::kBadUserCode:
        CLIENT_LOG(CLIENT_WARN, "CRtspClientSession::MSG_RTSP_USRMSG >>> usrcode: %d is not valid \n", a.code);
        break;
    default:
        break;
    }
}

// Called by the state machine from recv_rtsp_msg, with m_lock held.
int CRtspClientSessionImpl::handleResponse(uint32_t cseq, int status, int method, const char* text) {
    CLIENT_LOG(CLIENT_DEBUG, " seq %d res_code %d method(RtspMethod) %d \n", static_cast<int>(cseq), status, method);
    passText(text);
    if (status >= 400) {
        const char* reason = getRtspStatusText(status);
        CLIENT_LOG(CLIENT_ERROR, "Rtsp response code error : %s!\n", reason == nullptr ? "unknown" : reason);
        fail(status == 503 ? RTSP_ERR_UNAVAILABLE : status == 403 ? RTSP_ERR_FORBIDDEN : RTSP_ERR_STATUS);
        return 0;
    }
    // A 3xx other than a redirect carries nothing to read; its handler fails it.
    // The OPTIONS answer's Public header is optional: a server that leaves it
    // out is still asked for its description.
    if (m_reqParser.parseResponse(method, cseq, text, m_context.get()) != 0 && (status < 300 || status >= 400) &&
        method != RTSP_METHOD_OPTIONS) {
        CLIENT_LOG(CLIENT_ERROR, "Rtsp response parse error!\n");
        fail(RTSP_ERR_PARSE);
        return 0;
    }
    touch();
    switch (method) {
    case RTSP_METHOD_OPTIONS:
        deal_options_rsp(status);
        break;
    case RTSP_METHOD_DESCRIBE:
        deal_describe_rsp(status);
        break;
    case RTSP_METHOD_SETUP:
        // A medium that cannot be configured would play without media.
        if (deal_setup_rsp(cseq, status) != 0) fail(RTSP_ERR_SEND);
        break;
    case RTSP_METHOD_PLAY:
        deal_play_rsp();
        break;
    case RTSP_METHOD_PAUSE:
        deal_pause_rsp(status);
        break;
    case RTSP_METHOD_TEARDOWN:
        deal_teardown_rsp();
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Notices, media events, timers

void CRtspClientSessionImpl::notifyOwner(int id, uint32_t parameter) {
    int sink;
    {
        CGuard owner(m_ownerLock);
        sink = m_clientSink;
        if (id == MSG_RTSP_FAIL) m_clientSink = 0;
    }
    if (sink != 0) Notify(sink, id, static_cast<int>(parameter));
}

void CRtspClientSessionImpl::touch() { m_lastActivity = nowMillis(); }

int CRtspClientSessionImpl::onMediaEvent(int event, void* data) {
    switch (event) {
    case 4:
        CLIENT_LOG(CLIENT_ERROR, "receive event exception. \n");
        fail(RTSP_ERR_PARSE);
        break;
    case 5:
        CLIENT_LOG(CLIENT_WARN, "receive rtcp bye. \n");
        fail(RTSP_ERR_SERVER);
        break;
    case 7:
        touch();
        break;
    case 9: {
        CGuard owner(m_ownerLock);
        if (m_eventCallbackEnabled && !m_eventCallback.empty()) {
            m_eventCallback(event, data == nullptr ? -1 : *static_cast<const int*>(data));
        }
        break;
    }
    case 10:
        if (m_keepAlivePending.exchange(false)) touch();
        break;
    case 15:
        break;
    default:
        CLIENT_LOG(CLIENT_DEBUG, "receive other event %d. \n", event);
        touch();
        break;
    }
    return 0;
}

void CRtspClientSessionImpl::onFirstReplyTimer() {
    if (nowMillis() - m_lastActivity.load() >= kFirstReplyMillis) {
        CLIENT_LOG(CLIENT_ERROR, "Message alive failed!\n");
        fail(RTSP_ERR_TIMEOUT);
    }
}

void CRtspClientSessionImpl::onKeepAliveTimer() {
    // The shared timer calls with its lock held: the work is done from the
    // session's own thread, which may take the conversation lock.
    Notify(GetID(), kMsgKeepAlive, 0);
}

void CRtspClientSessionImpl::keepAlive() {
    CGuard guard(m_lock);
    const uint64_t idle = nowMillis() - m_lastActivity.load();
    if (idle <= static_cast<uint64_t>(m_aliveInterval) * 1000u) {
        m_keepAlivePending = true;
        if (m_keepAliveMethod == -1) {
            CLIENT_LOG(CLIENT_DEBUG, "Request no keepalive. \n");
            return;
        }
        m_keepAliveCSeq = static_cast<uint32_t>(sendState(m_keepAliveMethod));
        return;
    }
    CLIENT_LOG(CLIENT_ERROR, "wait_rsp_timeout!\n");
    CLIENT_LOG(CLIENT_ERROR, "keep alive failed!\n");
    fail(RTSP_ERR_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Close

void CRtspClientSessionImpl::close() {
    {
        CGuard owner(m_ownerLock);
        m_clientSink = 0;
        m_eventCallback = RtspEventProc();
    }
    {
        CGuard state(m_stateLock);
        if (m_state == 2) return;
        m_state = 2;
        if (m_connectSocket.IsValid()) {
            RemoveSock(m_connectSocket);
            m_connectSocket.Close();
        }
    }
    StreamSvr::CTransportChannelInterleave* channel;
    {
        CGuard guard(m_lock);
        sendState(RTSP_METHOD_TEARDOWN);
        channel = m_channel;
    }
    // Outside the conversation lock: stopping waits for a delivery that may
    // be waiting for that lock.
    if (channel != nullptr) channel->stop();
    {
        CGuard owner(m_ownerLock);
        m_messageProc = RtspMessageProc();
    }
    // The last touch of the object: the reactor may free it once stop has
    // posted the session's own close message.
    stop();
}

void CRtspClientSessionImpl::markPending(int bit) {
    CGuard guard(m_timerLock);
    m_sessionResource |= bit;
}

void CRtspClientSessionImpl::closeTimer(CSessionAliveTimer*& timer, int bit) {
    if (timer == nullptr) return;
    if (timer->runState() == CSessionAliveTimer::runStarted) timer->stop();
    markPending(bit);
    timer->Close();
    timer = nullptr;
}

int CRtspClientSessionImpl::handle_message(int fromId, int msg, int) {
    if (msg == kMsgRedirect && fromId == GetID()) {
        runRedirect();
        return 0;
    }
    if (msg == kMsgKeepAlive && fromId == GetID()) {
        keepAlive();
        return 0;
    }
    if (msg != kMsgClosed) return 0;
    int left;
    {
        CGuard guard(m_timerLock);
        int bit = 0;
        if (fromId == GetID()) {
            bit = 1;
        } else if (fromId == m_aliveTimerId && m_aliveTimerId != 0) {
            bit = 4;
        } else if (fromId == m_messageTimeoutId && m_messageTimeoutId != 0) {
            bit = 2;
        }
        m_sessionResource &= ~bit;
        left = m_sessionResource;
        CLIENT_LOG(CLIENT_DEBUG, "from_id:%ld, session_resource:%#x \n", static_cast<long>(fromId),
                   static_cast<unsigned>(left));
    }
    if (left == 0) {
        CGuard state(m_stateLock);
        if (m_state == 2) Close();
    }
    return 0;
}

int CRtspClientSessionImpl::stop_media() {
    // After a talk frame in delivery; the media session may end the source.
    dropTalkSource();
    if (m_media != nullptr) m_media->stopAll();
    return 0;
}

void CRtspClientSessionImpl::stop() {
    {
        CGuard guard(m_lock);
        stop_media();
    }
    markPending(1);
    CSessionAliveTimer* keepAlive;
    CSessionAliveTimer* firstReply;
    {
        CGuard state(m_stateLock);
        keepAlive = m_keepAliveTimer;
        firstReply = m_firstReplyTimer;
        m_keepAliveTimer = nullptr;
        m_firstReplyTimer = nullptr;
    }
    closeTimer(keepAlive, 4);
    closeTimer(firstReply, 2);
    Notify(GetID(), kMsgClosed, 0);
}

}  // namespace StreamApp
}  // namespace Korvex
