// The server session of one client that speaks RTSP straight on a TCP
// connection: it attaches the connection, serves the requests read from it
// (the first ones already read by the session manager), sends answers and
// notices on it, sets up the media transport of each track (interleaved in
// the connection, unicast UDP, or a multicast group), paces the media and
// ends exactly once, whatever ends it first.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtspsvr_server/server_session.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace VarEdovuradi {
class CMediaStreamSender;
class CSock;
}  // namespace VarEdovuradi
namespace StreamSvr {
class CMediaSession;
class CTransportChannelInterleave;
class CTransportChannelIndepent;
class CTransportStrategy;
}  // namespace StreamSvr

namespace StreamApp {

class CRtspSvrSession : public CSvrSessionBase, public IServerSession {
public:
    // Why the session ended.
    enum { kRunning = 0, kExited = 1, kNetException = 3, kKilled = 4 };

    explicit CRtspSvrSession(IRtspSessionManager* manager);
    ~CRtspSvrSession() override;

    // IServerSession
    // Attaches the connection and serves the messages already read from it,
    // in order, before the connection is read again. -1 ends the session
    // (it collects itself) and keeps no reference to sock.
    int init(const ConnectAttr* attr, const std::shared_ptr<VarEdovuradi::CSock>& sock, const char* bytes,
             int length) override;
    void notifySvc(bool enable) override;
    void reloadFrameEventFlags() override { update_send_frame_event(); }
    bool isMulticast() const override { return m_url_info.multicast; }
    bool kill(int event) override;
    void sessionInfo(int method, RtspSessionInfo& info) override;
    SessionMediaFacts mediaFacts() override;
    bool isTalk() const override { return m_back_channel; }

    // Whether the multicast groups this session sends to differ from the
    // current configuration.
    bool is_multicast_addr_update();
    void update_send_frame_event();

    // CSvrSessionBase
    int setAlgorithm(int flag) override;
    int send_msg(const char* text, int length) override;
    void destroy_session() override;
    int update_transport(int track) override;
    void exit(bool exception) override;
    int update_multicast_transport(int track, int transport, int channelId) override;
    int set_buffer_strategy(int value) override;
    void add_multicast_info(int track, const MulticastCfgInfo& info) override;
    // A connection the application handed over with kind 1 asks for no
    // credentials; any other the base's choice.
    void create_auth_module(const char* request) override;
    int handle_transportStrategy() override;

    int exit_cause() const;
    int strategy_state() const { return m_strategy_state; }
    int separator_kind() const { return m_separator_kind; }

    // Tracks with a recorded multicast group.
    std::map<int, MulticastCfgInfo> multicast_groups() const;

protected:
    // The media session made by the DESCRIBE and SETUP handlers; null before
    // and after the end.
    virtual StreamSvr::CMediaSession* media_session() { return m_media_session; }
    // The source's mark (1: a source that needs its own sending algorithm)
    // and its adaptive-sending flag.
    virtual int source_mark() const { return m_sdp_mark; }
    virtual bool naa_flag();
    // The shared multicast channel of a multicast address: joins the group
    // (false when refused or there is no such channel) and takes a strategy
    // (0 or more when taken; -1 when refused or there is none: the caller
    // keeps it). The channel is left with the session's media.
    virtual bool join_multicast_group(int track, const MulticastCfgInfo& group, int channelId);
    virtual int offer_multicast_strategy(StreamSvr::CTransportStrategy* strategy);
    virtual void leave_multicast_group(int track, const MulticastCfgInfo& group) {}
    // SETUP's multicast group: recorded for the track, then joined (a
    // multicast URL) or sent to from a socket of this session's own.
    int update_multicast_group(int track, const MulticastCfgInfo& group, int channelId) override;
    // Ends the session: the application is told, then destroy_session. Once.
    virtual void end_session(bool exception);

    StreamSvr::CTransportChannelInterleave* interleave_channel() const { return m_channel; }
    StreamSvr::CTransportChannelIndepent* udp_channel() const { return m_udp_channel; }
    VarEdovuradi::CMediaStreamSender* media_sender() const { return m_sender; }

    int initTransportStrategy(StreamSvr::CTransportStrategy* strategy);
    int setTransportStrategy(StreamSvr::CTransportStrategy* strategy);
    int setTransStrategyProcessor(StreamSvr::CTransportStrategy* strategy);

    // A subclass whose requests come from elsewhere (RTSP tunnelled in HTTP)
    // attaches a connection that has sent nothing yet: init then takes
    // bytes of length 0.
    bool m_first_bytes_optional = false;

private:
    void onCommand(StreamSvr::CMediaFrame& frame);
    void onException(int code);
    void onUdpException(int code);
    // Sets the exit cause unless one is set; true for the caller that set it,
    // with *runNow false when init runs on another thread and ends the
    // session itself once done.
    bool take_exit(int cause, bool* runNow);
    // init is done: whether an end came meanwhile from another thread.
    bool settle_init();
    void set_transportbuff(int track);
    int fill_source_key(int32_t* key);
    bool ensure_udp_channel();

    StreamSvr::CTransportChannelInterleave* m_channel = nullptr;
    StreamSvr::CTransportChannelIndepent* m_udp_channel = nullptr;
    IRtspSessionManager* const m_manager;
    int m_separator_kind = 0;  // 0 RTSP, 1 private frames
    std::map<int, MulticastCfgInfo> m_multicast_groups;
    mutable std::mutex m_exit_lock;
    int m_exit_cause = kRunning;
    bool m_initializing = false;
    bool m_end_pending = false;
    std::thread::id m_init_thread;
    ConnectAttr m_attr;
    VarEdovuradi::CMediaStreamSender* m_sender = nullptr;
    std::shared_ptr<VarEdovuradi::CSock> m_sock;
    int m_strategy_state = 0;
    // Tracks whose UDP data channels exist.
    unsigned m_udp_tracks = 0;
    bool m_destroyed = false;
};

}  // namespace StreamApp
}  // namespace Korvex
