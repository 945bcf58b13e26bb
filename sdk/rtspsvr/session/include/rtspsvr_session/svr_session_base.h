// The server side of one RTSP client, whatever carries its connection: it
// counts and limits sessions, keeps the client alive, hands every request to
// the server's request serialiser, dispatches the accepted ones, builds and
// sends the answers and lets the application see and replace them. It does
// no I/O of its own: a subclass feeds it the messages read from the
// connection (recv_request) and sends what it gives back (send_msg).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infra/recursive_mutex.h"
#include "rtspsvr_auth/auth_module.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"
#include "streamapp_session/rtsp_state.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamSvr {
class CMediaSession;
class CMediaFrame;
class IMediaAdapter;
class IMediaEventObserver;
struct MediaConfigInfo;
struct MediaEventRecord;
}
namespace StreamApp {

class CSessionAliveTimer;
class IStreamSink;
class CRtspMulticastChannel;

// What identifies a session's stream to the transport strategy.
struct SessionSourceKey {
    int channel = -1;
    int subtype = -1;
    const void* session = nullptr;
};

// Session events given to the application's eventProc.
enum SessionEvent {
    kSessionEventNone = 0,
    kSessionEventLiveDescribe = 1,
    kSessionEventLiveEnd = 2,
    kSessionEventRequest = 3,
    kSessionEventFrameSent = 4,
};

// The data of session event 4.
struct SessionFrameEvent {
    int32_t frameIndex;
    const void* session;
    uint8_t flag;
    uint8_t reserved[63];
};

// The transport of one track.
struct MediaTransportEntry {
    int transportType = -1;
    int packetType = -1;
    int rtpChannelId = -1;   // 2 x track
    int rtcpChannelId = -1;  // 2 x track + 1
    int clientRtpInterleave = 0;
    int clientRtcpInterleave = 0;
    // Closed when the session ends; a transport that takes one over sets
    // it back to 0.
    int serverRtpSock = 0;  // 0 none
    int serverRtcpSock = 0;
    int clientRtpPort = 0;
    int clientRtcpPort = 0;
    int serverRtpPort = 0;
    int serverRtcpPort = 0;
};

// What the request address selects.
struct SessionUrlInfo {
    int urlType = 2;  // 0 live, 1 playback, 2 undecided
    int channel = -1;  // 0-based
    int subtype = -1;  // 0 main .. 4 snapshot
    bool multicast = false;
    bool privateMulticast = false;  // multicast of private frames over RTP
    int proto = 0;  // 0 none, 1 Onvif, 2 Private3, 3 TsOverRtp
    std::string content;
    std::string multicastKey;
};

class CSvrSessionBase : public IServerStateOwner {
public:
    enum { kMaxTracks = 8, kCallbackBufferSize = 4096 };
    // Offline reasons of the end notice.
    enum { kOfflineFileOver = 1, kOfflineInternalError = 2, kOfflineNone = 3 };

    // The reactor's pool must be built (the request serialiser lives on it).
    CSvrSessionBase();
    virtual ~CSvrSessionBase();
    CSvrSessionBase(const CSvrSessionBase&) = delete;
    CSvrSessionBase& operator=(const CSvrSessionBase&) = delete;

    // One complete message from the connection: the serialiser's result for a
    // request, 0 for anything else, -1 on failure (the subclass then ends
    // the session).
    int recv_request(const char* message, int length);
    // One queued request, in arrival order; status 200 or 455.
    int handle_request(uint32_t cseq, int status, int method, const std::string& text);
    // Builds, lets the application filter, and sends the answer to a request.
    void sendResponse(uint32_t cseq, int method, int status);
    // Answers the request at the head of the queue through the serialiser;
    // with close set, a status other than 200 and 401 ends the RTSP state.
    void answerRequest(uint32_t cseq, int method, int status, bool close);
    // Gives a request and its answer to the application's message callback,
    // which may replace the answer.
    void notify_rtsp_msg(const std::string& request, std::string& answer, int method, uint32_t cseq);
    // The same with a request that may be absent (null: nothing is told).
    void notify_rtsp_msg(const char* request, std::string& answer, int method, uint32_t cseq);
    // Fills the record the callbacks see; -1 for a method it has no name for.
    int get_rtspsession_state(int state, RtspSessionInfo& info, int method);
    // Maps the request URL to what the session serves; 0 or -1.
    int parse_url(const char* url);

    // Ends the intake: no request reaches the session afterwards, and one
    // being handled on another thread is waited for, and the keep-alive
    // ticks stop. A subclass calls it first thing in its destructor, while
    // its handlers still exist; the base destructor calls it again.
    void stop_requests();

    // The keep-alive check, run by the session's timer.
    void on_alive_timer();
    // Milliseconds since the client's last activity at now (0 when the
    // activity was stamped after now was read).
    uint64_t idle_millis(uint64_t nowMillis) const;

    // Face of the concrete sessions.
    virtual int setAlgorithm(int algorithm) { return -1; }
    virtual int send_msg(const char* text, int length) { return -1; }
    virtual void destroy_session() {}
    virtual int update_transport(int track) { return -1; }
    virtual void exit(bool exception) {}
    virtual int update_multicast_transport(int track, int transport, int channelId) { return -1; }
    // Makes the session's authentication module for its first request that
    // needs one; the base uses the plain RTSP entry's type.
    virtual void create_auth_module(const char* request);
    virtual int set_buffer_strategy(int strategy) { return -1; }
    virtual void add_multicast_info(int track, const MulticastCfgInfo& info) {}
    virtual int handle_transportStrategy() { return 0; }
    // A multicast SETUP: send the track to the group (address, port, TTL)
    // under the channel identifier; 0, or negative when it cannot.
    // A session of a shared multicast channel adds the group to the channel;
    // otherwise the concrete session must.
    virtual int update_multicast_group(int track, const MulticastCfgInfo& group, int channelId);

    // The source's description events: 0 (the description, data the
    // address of its SdpInfo) answers the waiting DESCRIBE once with the
    // description adapted to the client; 1 (the source has none) answers it
    // 404 and ends the session. Any thread.
    int onStreamEvent(int event, std::intptr_t data);
    // The media session's transport events: activity, the client's RTCP
    // BYE, a sent frame, a content change. Always -1. Any thread.
    int onMediaEvent(int event, const StreamSvr::MediaEventRecord* record);

    // The end procedure that a subclass's exit runs once: the application
    // and, for the private flavours, the client are told why.
    void end_session(bool exception);
    // Builds the data of a session event and gives it to eventProc. The
    // argument: the method for events 1 and 3, the exception flag for 2,
    // the sent frame's media event record for 4.
    void notify_session_event(int event, std::intptr_t argument);
    // A frame of the back channel, to the talk sink.
    bool on_talk_frame(int track, StreamSvr::CMediaFrame& frame);
    // The same as the receiving side's data procedure: 0 taken, -1 not.
    int talk_frame_proc(int track, StreamSvr::CMediaFrame& frame);
    // The stream of the session for the transport strategy; 0 or -1.
    int get_source_key(SessionSourceKey& key);
    // The adaptive-sending switch of the session's channel and subtype; left
    // as it is when none is published for them. Always 0.
    int get_naa_flag(uint8_t& flag);
    bool playing() const { return m_playing; }

    // Sessions counted so far in the process.
    static int session_count();

    int rtsp_state() const;
    const SessionUrlInfo& url_info() const { return m_url_info; }
    int keep_alive_seconds() const { return m_keep_alive_seconds; }
    int keep_alive_period() const;
    bool keep_alive_tick() const { return m_keep_alive_tick.load(); }

protected:
    // The request handlers of DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN and
    // SET_PARAMETER; each answers through answerRequest. Until a handler is
    // built for a method it is answered 501 and the session ends.
    virtual int deal_describe_request(uint32_t cseq);
    virtual int deal_setup_request(uint32_t cseq);
    virtual int deal_play_request(uint32_t cseq);
    virtual int deal_pause_request(uint32_t cseq);
    virtual int deal_teardown_request(uint32_t cseq);
    virtual int deal_setparameter_request(uint32_t cseq);
    // The authentication step: 1 go on with the handler; -1 when it answered
    // the request itself (401 with the challenge, 403, 404, or 500 when no
    // module can be had).
    virtual int authorize_request(int method, uint32_t cseq, const std::string& text);
    // Makes the module for an entry whose configured type is entryType:
    // "proto=Onvif" in the request line's URL selects the ONVIF type and
    // accounts, "authbasic" there selects Basic where the entry offers it;
    // the configured creator, when allowed and set, makes the module
    // instead. Then the channel whose right is checked.
    void make_auth_module(const char* request, int entryType, bool useCreator);
    // True once a back-channel sink takes the client's audio: the source's
    // sendonly track is then kept in the DESCRIBE answer.
    virtual bool has_talk_sink() const { return m_talk_sink != nullptr; }
    // Starts the media after a PLAY answer; false without a media session.
    virtual bool start_streaming();
    // Playback by token goes through the replay adapter.
    bool is_playback_by_token() const;
    // The replay adapter's parameter: endFlag 0 at PLAY, 1 at the end.
    void hand_replay_parameter(int endFlag);
    // A PLAY that cannot go on: answered (while at the head) and ended.
    int fail_play(uint32_t cseq, int status);
    // The stream events that change or end a running session (not the
    // description's); 0 when it goes on, -1 when it ended.
    int on_session_stream_event(int event, std::intptr_t data);
    // Sends the keep-alive OPTIONS when the configuration asks for it.
    void send_keep_alive();
    // The client was heard from: the keep-alive countdown starts over.
    void mark_activity();
    void stop_alive_timer();
    // Hands a track's set-up to the media session; its SSRC comes back.
    // Negative without a media session or when it refuses.
    virtual int config_media(const StreamSvr::MediaConfigInfo& info, uint32_t* ssrc);
    // The SSRC of the back-channel sink, 0 when it has none.
    virtual uint32_t talk_sink_ssrc() const { return 0; }
    // The source is ready: a SETUP parked before it runs now, once. Any
    // thread.
    void on_source_ready();
    // Frames the back-channel sink hands back; none by default.
    virtual void on_talk_sink_frame(int mediaIndex, StreamSvr::CMediaFrame& frame) {}
    // Stops and releases the media session (leaving a shared channel), the
    // back-channel sink and the multicast groups. A concrete session calls it
    // when it ends, while its handlers still exist; the destructor again.
    void release_media();
    // The destructor's part: release_media, then frees the shared channel
    // this session was the last to leave.
    void finish_media();

    // IServerStateOwner
    int handleRequest(uint32_t cseq, int status, int method, const std::string& text) override;
    void responseSent(uint32_t cseq, int method, int status) override;

    enum { kAuthStateNone = 0, kAuthStatePresented = 2, kAuthStateAuthorised = 4, kAuthStateRefused = 8 };
    // Credential checks that may fail on one connection before it is closed.
    enum { kMaxAuthFailures = 5 };
    IAuthModule* m_auth_module = nullptr;
    int m_auth_state = kAuthStateNone;
    int m_auth_type = kAuthUnset;
    int m_auth_failures = 0;

    int m_packet_type = 0;
    bool m_back_channel = false;
    Ravud::CRecursiveMutex m_lock;
    MediaTransportEntry m_media_entries[kMaxTracks];
    VarEdovuradi::CSockAddrStorage m_peer_addr;
    SessionUrlInfo m_url_info;
    CRtspRspParser m_rsp_parser;
    CRtspInfo m_rtsp_info;
    int m_offline_reason = kOfflineNone;
    int m_transport_type = 5;
    int m_keep_alive_method = 0;
    uint32_t m_keep_alive_cseq = 0;
    int m_keep_alive_seconds = 0;
    std::atomic<uint64_t> m_request_ts{0};
    std::atomic<bool> m_keep_alive_tick{true};
    std::atomic<bool> m_playing{false};
    // The DESCRIBE that the description event answers.
    uint32_t m_describe_cseq = 0;
    // The description is taken once; later ones are changes, not answers.
    bool m_sdp_taken = false;
    int32_t m_sdp_mark = 0;
    // The description the DESCRIBE was answered with: SETUP finds its
    // tracks there.
    std::string m_session_sdp;
    // A SETUP that came before the source was ready waits at the head of the
    // queue; readiness runs it.
    bool m_source_ready = false;
    bool m_setup_pending = false;
    uint32_t m_setup_cseq = 0;
    // Receives the media session's events for the session.
    StreamSvr::IMediaEventObserver* m_media_observer = nullptr;
    // Set when the media session is a shared multicast channel.
    CRtspMulticastChannel* m_multicast_channel = nullptr;
    std::string m_source_name;
    bool m_left_channel = false;
    std::vector<std::pair<MulticastCfgInfo, int>> m_multicast_groups;

    // The media of the session (or the shared channel), made by DESCRIBE and
    // let go by release_media.
    StreamSvr::CMediaSession* m_media_session = nullptr;
    // The back channel's sink, when the client talks to the device.
    IStreamSink* m_talk_sink = nullptr;
    // The media session's adapter (not owned): the replay adapter of
    // playback by token.
    StreamSvr::IMediaAdapter* m_media_adapter = nullptr;
    // "EncodeChange: Disconnect" in a PLAY: a change of the encoding ends
    // the session.
    bool m_disconnect_on_encode_change = false;
    // The zone of playback clock ranges, taken from the configuration at PLAY.
    int m_time_zone = 13;

private:
    int refuseOverload(const char* message, int length, const RtspMessageHead& head);
    void buildNotice(int userCode, std::string& answer);
    void answer_describe(const SdpInfo& sdp);
    // The authentication step's refusals.
    int refuse_auth(uint32_t cseq, int method, int status, bool close);
    // Puts the module's challenge into the answers' extra headers.
    bool install_challenge();
    void remove_challenge();

    CServerStateMachine* m_machine;
    CSessionAliveTimer* m_alive_timer = nullptr;
    bool m_counted = false;
    // Held by a keep-alive check while it runs, so that stop_requests waits
    // for one running on the timer's thread; after it no check acts.
    std::recursive_mutex m_alive_lock;
    bool m_alive_stopped = false;
    // The request being handled: its text goes to the message callback with
    // its own answer.
    std::string m_request_in_hand;
};

}  // namespace StreamApp
}  // namespace Korvex
