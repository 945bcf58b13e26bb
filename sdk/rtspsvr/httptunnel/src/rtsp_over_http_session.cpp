/*
 * Serves RTSP requests that arrive as Base64 text on a POST socket, while the base session uses
 * the GET socket for answers and media. init attaches both sockets and serves the first body;
 * later bytes come through handle_input or SetPostStream, and all of them pass through decode to
 * recv_request. One mutex guards the pointer to the POST socket, another keeps chunks from mixing
 * in the decoder. Ending goes through exit and destroy_session, and the object deletes itself in
 * handle_close.
 */
#include "rtspsvr_httptunnel/rtsp_over_http_session.h"

#include <cerrno>

#include "rtspsvr_httptunnel/rtsp_over_http_session_manager.h"
#include "streamsvr/svrlog.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamApp {

#define TUNNEL_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

namespace {

// Bytes read from the request connection at a time.
const int kPostReadSize = 2047;

}  // namespace

CRtspOverHttpSession::CRtspOverHttpSession(CRtspOverHttpSessionManager* manager)
    : CRtspSvrSession(manager), m_tunnel_manager(manager) {
    // Has to be set before init, which hands the base session zero first bytes.
    m_first_bytes_optional = true;
    TUNNEL_LOG(StreamSvr::SVR_LOG_INFO, "create RtspOverHttpsession \n");
}

CRtspOverHttpSession::~CRtspOverHttpSession() {
    // Comes first, while this class's members and overrides still exist; once the base destructor
    // runs they are gone.
    stop_requests();
    TUNNEL_LOG(StreamSvr::SVR_LOG_INFO, "destroy RtspOverHttpsession \n");
    std::lock_guard<std::mutex> guard(m_post_lock);
    m_post_stream.reset();
}

int CRtspOverHttpSession::post_handle() const {
    std::lock_guard<std::mutex> guard(m_post_lock);
    return m_post_stream ? m_post_stream->GetHandle() : -1;
}

int CRtspOverHttpSession::decode(const char* text, int length) {
    // Held through recv_request as well, so requests are handled in the order they were decoded.
    // The mutex is not recursive: a request handler must not call back into decode on the same
    // thread.
    std::lock_guard<std::mutex> guard(m_decode_lock);
    const int handed = m_decoder.feed(text, length, [this](const char* message, int size) {
        // Checked for each message, since one chunk may hold several and an earlier one may end
        // the session. Returning 0 lets the rest drain without counting as a decoding failure.
        if (exit_cause() != kRunning) {
            // The session is ending: what still comes is dropped.
            TUNNEL_LOG(StreamSvr::SVR_LOG_WARN, "recv req(len:%d) after the end\n", size);
            return 0;
        }
        if (recv_request(message, size) < 0) {
            TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "handle rtsp request failed\n");
            return -1;
        }
        return 0;
    });
    if (handed < 0 && m_decoder.pending() > 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "request is too long or not Base64, pending len(%d)\n",
                   m_decoder.pending());
    }
    return handed < 0 ? -1 : 0;
}

void CRtspOverHttpSession::dropPost() {
    // A refused POST connection goes back to the caller, not kept here.
    std::shared_ptr<VarEdovuradi::CSock> post;
    // Declared after post and so released before it: the mutex is already free when this reference
    // to the socket goes.
    std::lock_guard<std::mutex> guard(m_post_lock);
    post.swap(m_post_stream);
    if (post) (void)RemoveSock(*post);
}

int CRtspOverHttpSession::init(const std::shared_ptr<VarEdovuradi::CSock>& post,
                               const std::shared_ptr<VarEdovuradi::CSock>& get, const char* body, int length) {
    if (!get || !post || body == nullptr || length < 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "invalid parameter.\n");
        exit(true);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_post_lock);
        m_post_stream = post;
    }
    // The GET connection becomes the session's connection: answers and media
    // go out on it, and plain RTSP from the client is read from it.
    static const char kNothing[] = "";
    if (CRtspSvrSession::init(nullptr, get, kNothing, 0) != 0) {
        dropPost();
        return -1;
    }
    // The body is logged by its length only: it may carry credentials.
    if (length > 0 && decode(body, length) != 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "parse request failed ! request msg(len:%d)\n", length);
        dropPost();
        exit(true);
        return -1;
    }
    // Registered only after the body is decoded: the body precedes whatever the socket still
    // delivers, and the decoder needs the bytes in stream order.
    if (RegisterSock(*post, VarEdovuradi::NET_MASK_READ, 0) != 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "register post stream failed\n");
        dropPost();
        exit(true);
        return -1;
    }
    return 0;
}

int CRtspOverHttpSession::SetPostStream(const std::shared_ptr<VarEdovuradi::CSock>& post, int length,
                                        const char* body) {
    if (!post || body == nullptr || length < 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "set Post Stream failed, invalid param\n");
        return -1;
    }
    if (exit_cause() != kRunning) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "set Post Stream failed, session ended\n");
        return -1;
    }
    // Decoded before the swap, so a body that fails leaves the current POST connection attached.
    if (decode(body, length) != 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "parse base64 request failed\n");
        return -1;
    }
    std::shared_ptr<VarEdovuradi::CSock> old;
    {
        std::lock_guard<std::mutex> guard(m_post_lock);
        old = m_post_stream;
        m_post_stream = post;
    }
    if (old) (void)RemoveSock(*old);
    if (RegisterSock(*post, VarEdovuradi::NET_MASK_READ, 0) != 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "register post stream failed\n");
        return -1;
    }
    return 0;
}

int CRtspOverHttpSession::handle_input(int handle) {
    std::shared_ptr<VarEdovuradi::CSock> post;
    {
        std::lock_guard<std::mutex> guard(m_post_lock);
        // The copy keeps the socket alive during the read even if SetPostStream replaces it
        // meanwhile. An event for a descriptor that is no longer current is then ignored.
        post = m_post_stream;
    }
    if (!post || post->GetHandle() != handle) return 0;
    char buffer[kPostReadSize + 1];
    // Starts as a failure, so a socket that is not a stream ends the session like a failed read. A
    // read of 0 bytes is neither data nor failure.
    int got = -1;
    if (post->GetType() == VarEdovuradi::SOCK_TYPE_STREAM) {
        got = static_cast<VarEdovuradi::CSockStream&>(*post).Recv(buffer, kPostReadSize);
    }
    const char* failure = nullptr;
    if (got < 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "m_post_stream Recv -1,errno=%d\n", errno);
        failure = "recv";
    } else if (got > 0 && decode(buffer, got) != 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "parse request failed\n");
        failure = "decode";
    }
    if (failure == nullptr) return 0;
    (void)RemoveSock(*post);
    exit(true);
    return -1;
}

int CRtspOverHttpSession::handle_close(VarEdovuradi::CNetHandler*) {
    // Requires an object made with new, and nothing may touch the session after this call.
    delete this;
    return 0;
}

void CRtspOverHttpSession::destroy_session() {
    std::shared_ptr<VarEdovuradi::CSock> post;
    {
        std::lock_guard<std::mutex> guard(m_post_lock);
        post = m_post_stream;
    }
    // Stops POST input before the base session is torn down. The member itself stays set, so
    // post_handle still reports the descriptor.
    if (post) (void)RemoveSock(*post);
    TUNNEL_LOG(StreamSvr::SVR_LOG_INFO, "CRtspOverHttpSession::destroy_session \n");
    // Channel, requests and media stop; then the manager collects it.
    CRtspSvrSession::destroy_session();
}

int CRtspOverHttpSession::update_transport(int track) {
    // The range check must come before m_media_entries is indexed with track.
    if (track < 0 || track >= kMaxTracks || interleave_channel() == nullptr) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_ERR, "update transport failed, mediaIndex[%d] is out of range\n", track);
        return -1;
    }
    const int type = m_media_entries[track].transportType;
    if (type != 0) {
        // The tunnel carries media only inside the GET connection: a SETUP
        // for UDP or multicast is refused rather than answered with ports
        // that never receive anything.
        TUNNEL_LOG(StreamSvr::SVR_LOG_WARN, "only support rtpProtocolRtpOverRtsp, trans_type:%d \n", type);
        return -1;
    }
    return CRtspSvrSession::update_transport(track);
}

void CRtspOverHttpSession::create_auth_module(const char* request) {
    // The tunnel's own entry; the configured module creator is not used.
    make_auth_module(request, currentRtspSvrConfig()->RtspSvrConfigRtspOverHttpAuthType, false);
}

int CRtspOverHttpSession::handle_transportStrategy() {
    if (m_transport_type != 0) {
        TUNNEL_LOG(StreamSvr::SVR_LOG_WARN, "only support rtpProtocolRtpOverRtsp, trans_type:%d \n",
                   m_transport_type);
        // Any transport type other than 0 is only logged and reported as success, without reaching
        // the base strategy.
        return 0;
    }
    return CRtspSvrSession::handle_transportStrategy();
}

}  // namespace StreamApp
}  // namespace Korvex
