// The server session of one client that tunnels RTSP through HTTP: the GET
// connection carries everything the server sends (answers, notices and the
// interleaved media) and may carry plain RTSP from the client too; the POST
// connection carries the client's requests as Base64 text. Only interleaved
// transport is served. Made by the tunnel manager when a GET's POST
// arrives; deleted on the reactor once the manager closes it.
#pragma once

#include <memory>
#include <mutex>

#include "rtspsvr_httptunnel/tunnel_request_decoder.h"
#include "rtspsvr_tcp/rtsp_svr_session.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace VarEdovuradi {
class CSock;
}
namespace StreamApp {

class CRtspOverHttpSessionManager;

class CRtspOverHttpSession : public CRtspSvrSession, public VarEdovuradi::CNetHandler {
public:
    explicit CRtspOverHttpSession(CRtspOverHttpSessionManager* manager);
    ~CRtspOverHttpSession() override;

    // Attaches both connections and serves the requests in body (Base64,
    // may be empty but not null). -1 ends the session (it collects itself).
    int init(const std::shared_ptr<VarEdovuradi::CSock>& post, const std::shared_ptr<VarEdovuradi::CSock>& get,
             const char* body, int length);
    // A later POST connection of the same client: its body is served, then
    // it replaces the request connection. 0 or -1 (the session goes on).
    int SetPostStream(const std::shared_ptr<VarEdovuradi::CSock>& post, int length, const char* body);
    // Ends a running session (the manager stops).
    void kill() { (void)CRtspSvrSession::kill(0); }

    // CSvrSessionBase
    void destroy_session() override;
    int update_transport(int track) override;
    int update_multicast_transport(int track, int transport, int channelId) override { return -1; }
    void create_auth_module(const char* request) override;
    int handle_transportStrategy() override;

    // CNetHandler: the POST connection.
    int handle_input(int handle) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    // The descriptor of the request connection, -1 without one.
    int post_handle() const;

private:
    // Decodes a chunk of the request connection and hands on its messages.
    int decode(const char* text, int length);
    void dropPost();

    CRtspOverHttpSessionManager* const m_tunnel_manager;
    mutable std::mutex m_post_lock;
    std::shared_ptr<VarEdovuradi::CSock> m_post_stream;
    // Held while a chunk is decoded: chunks of a replaced and a new POST
    // connection never mix.
    std::mutex m_decode_lock;
    CTunnelRequestDecoder m_decoder;
};

}  // namespace StreamApp
}  // namespace Korvex
