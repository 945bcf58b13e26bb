// The engine of one RTSP client session: it connects to the server (or adopts
// a connected socket), runs the conversation over the interleaved transport
// channel, lets the client state machine decide when each request leaves,
// follows the answers through description, set-up and play, answers the few
// requests a server sends on its own, watches the server with two timers and
// tells its owner (a reactor handler) what happened through posted notices.
//
// It lives on the reactor: never delete it; close() ends it and the reactor
// deletes it once its timers are gone. Connection events and timer ticks run
// on reactor threads, received texts on the channel's receive thread, media
// events on the media session's threads; one lock serialises the conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_req_parser.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"
#include "streamapp_rtsp/rtsp_url_info.h"
#include "streamapp_session/rtsp_client_auth.h"
#include "streamapp_session/rtsp_state.h"
#include "streamapp_session/session_alive_timer.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/sdpparser.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamSvr {
class CTransportChannelInterleave;
class IMediaAdapter;
class ILiveStreamSource;
}  // namespace StreamSvr

namespace StreamApp {

class CClientMedia;
class COnvifTalkStreamSource;
struct StreamClientEncryptParam;

// The audio back channel as the description gave it (a back-channel session
// whose description has a "sendonly" medium).
struct RtspTalkInfo {
    bool present = false;
    int mediaIndex = -1;  // -1: no talk medium
    int clockRate = 0;
    int channels = 0;
    int codec = 4;  // 0 PCMU, 1 PCMA, 4 another
    int dataSourceKind = 1;  // 1 receive only, 2 send only, 3 both
    std::string dataSourceUrl;  // empty when nothing is sent
};

// Notices posted to the owner's handler (message id; the parameter is 0
// unless said otherwise).
enum RtspClientNotice {
    MSG_RTSP_FAIL = 4096,  // parameter: the error code; the last notice of a session
    MSG_RTSP_READY = 4097,
    MSG_RTSP_PAUSE = 4098,
    MSG_RTSP_PLAY = 4099,
    MSG_RTSP_FINISH = 4100,
    MSG_RTSP_AUTH = 4101,
    MSG_RTSP_USRMSG = 4102,  // parameter: the user code, 0..999
    MSG_RTSP_REDIRECT = 4104,
};

// Error codes of MSG_RTSP_FAIL. 0x1009NNNN: an RTSP status NNNN (hex).
enum RtspClientError : uint32_t {
    RTSP_ERR_BAD_ANSWER = 0x10090190,   // 400: an answer that cannot be used
    RTSP_ERR_AUTH = 0x10090191,         // 401: authorization failed or exhausted
    RTSP_ERR_FORBIDDEN = 0x10090193,    // 403
    RTSP_ERR_SERVER = 0x100901F4,       // 500: RTCP BYE or "Internal Error"
    RTSP_ERR_UNAVAILABLE = 0x100901F7,  // 503
    RTSP_ERR_STATUS = 0x100903E8,       // any other status of 400 or more
    RTSP_ERR_REDIRECT = 0x1009012E,     // a redirect that could not be followed
    RTSP_ERR_PARSE = 0x110A0001,
    RTSP_ERR_CONNECT = 0x110A0002,
    RTSP_ERR_SEND = 0x110A0003,
    RTSP_ERR_TIMEOUT = 0x110A0004,
    RTSP_ERR_KEY = 0x110A0005,
};

// Transports of a session.
enum RtspClientTransport {
    RTSP_CLIENT_UDP = 0,
    RTSP_CLIENT_TCP = 1,
    RTSP_CLIENT_MULTICAST = 2,
};

// Packet types of the media path.
enum RtspPacketType {
    RTSP_PACKET_KX = 0,           // private frames ("KX")
    RTSP_PACKET_KX_INTERLEAVED = 1,
    RTSP_PACKET_RTP = 2,
    RTSP_PACKET_KX_IN_RTP = 5,
    RTSP_PACKET_KX_OVER_TCP = 9,
    RTSP_PACKET_UNDECIDED = 11,
};

// One RTSP text that passed the client (sent, received, or sent to it).
typedef Ravud::TFunction<void, const char*> RtspMessageProc;
// One frame: (media index, frame); the result is not used.
typedef Ravud::TFunction<int, int, StreamSvr::CMediaFrame&> RtspFrameProc;
// Option 9's callback: (event, media index).
typedef Ravud::TFunction<void, int, int> RtspEventProc;

class CRtspClientSessionImpl : public VarEdovuradi::CNetHandler, public IClientStateOwner {
public:
    // The first-reply watchdog's limit and the connect time-out.
    static constexpr uint64_t kFirstReplyMillis = 10000;
    static constexpr int32_t kConnectTimeoutMicros = 5000000;
    // Redirects followed per session before it fails.
    static constexpr int kMaxRedirects = 5;
    // Messages the session posts itself.
    enum { kMsgClosed = 1, kMsgRedirect = 2, kMsgKeepAlive = 3 };

    // 0 when connecting has begun or the socket (socketFd > 0) was adopted
    // and the first request sent; -1 on failure (nothing is notified).
    int Init(const char* url, int ownerId, int socketFd, const RtspMessageProc& messageProc);
    // Credentials for a 401; a null password is empty.
    void SetAuthrization(const char* user, const char* password);
    int attachFrameProc(int packetType, const RtspFrameProc& proc);
    int detachFrameProc(int packetType);

    // Sets up one medium of the description (its SETUP waits for its turn).
    int send_setup_request(int mediaIndex);
    // Sets up every medium not set up yet, then PLAY.
    int Play();
    // PAUSE without a Range.
    int Pause();
    // Ends the session: forgets the owner, sends TEARDOWN, stops the channel
    // and the timers; the reactor deletes the object afterwards. Any thread
    // but the owner's notices stop at once. A second call does nothing.
    void close();

    // One talk frame (its bytes as the application gave them) for the back
    // channel: marked as audio and handed to the talk source, which delivers
    // it once the media session streams. -1 without a talk medium or source.
    int sendTalkFrame(StreamSvr::CMediaFrame& frame);
    // The media session's create procedure of its live source: the talk
    // source, made on demand with the received description.
    StreamSvr::ILiveStreamSource* getSdpSource(const char* sourceId);
    RtspTalkInfo talkInfo();

    // SET_PARAMETER requests to servers of the maker's kind.
    bool forceIFrame();
    int setBufferStrategy(int len, const int* strategy);

    // Options (the session layer checks the values).
    void setKeepAliveMethod(int method) { m_keepAliveMethod = method; }
    void setKeepAliveInterval(int seconds) { m_aliveInterval = seconds; }
    void setPacketType(int type) { m_packetType = type; }
    void setPacketOption(uint8_t option) { m_packetOption = option; }
    void setRedirectDisabled(bool disabled) { m_redirectDisabled = disabled; }
    void setOptimizeFlags(int flags) { m_optimizeFlags = flags; }
    void setRecvBuffers(int udp, int tcp);
    void setEncryptParams(const StreamClientEncryptParam& params);
    void setNextCSeq(uint32_t cseq);
    void setEventCallback(bool enabled, const RtspEventProc& proc);
    // Copies of the session's state, for its holder and tests.
    int packetType() const { return m_packetType; }
    int transport() const { return m_transport; }
    int keepAliveInterval() const { return m_aliveInterval; }
    int udpRecvBuffer() const { return m_udpRecvBuffer; }
    int requestedState();
    CRtspInfo* context() { return m_context.get(); }
    // Sessions alive in the process (built and not yet freed by the reactor).
    static int instances();

    // What the session layer (CRtspClientSession) reads and sets.
    void setBackChannel(bool on) {
        Ravud::CGuard guard(m_lock);
        m_backChannel = on;
    }
    // Runs f(context) under the conversation lock.
    template <class F>
    void withContext(F f) {
        Ravud::CGuard guard(m_lock);
        f(*m_context);
    }
    // Media of the received description: 0 until it has arrived.
    int mediaCount() {
        Ravud::CGuard guard(m_lock);
        return m_sdp.getMediaCount();
    }
    // The medium's type and direction as the description parser gives them;
    // false when there is no such medium.
    bool mediaInfo(int index, int& type, int& direction) {
        Ravud::CGuard guard(m_lock);
        if (index < 0 || index >= m_sdp.getMediaCount()) return false;
        type = m_sdp.getMediaType(index);
        direction = m_sdp.getMediaDirection(index);
        return true;
    }
    // The received description; null before it arrived. Valid until the
    // next description (a redirect) or the session's end.
    const char* sdpText() {
        Ravud::CGuard guard(m_lock);
        return m_sdpInfo.valid != 0 ? m_sdpInfo.text.c_str() : nullptr;
    }

    // The media session's events (see the table in the .cpp).
    int onMediaEvent(int event, void* data);
    // One RTSP text as the connection delivers it (the channel's command
    // callback calls it): a reply, or a request of the server.
    void recv_rtsp_msg(const char* text, int length);

    // IClientStateOwner
    int SendRequest(uint32_t cseq, int method) override;
    int handleResponse(uint32_t cseq, int status, int method, const char* text) override;

    // CNetHandler
    int handle_output(int handle) override;
    int handle_exception(int handle) override;
    int handle_output_timeout(int handle) override;
    int handle_message(int fromId, int msg, int attach) override;

protected:
    explicit CRtspClientSessionImpl(int transport);
    ~CRtspClientSessionImpl() override;

    // Transport hooks.
    virtual int set_setup_info(int mediaIndex) = 0;
    virtual int on_describe_rsp() { return 0; }
    virtual int on_setup_rsp(uint32_t, int) { return 0; }
    virtual int on_play_rsp(int, uint16_t) { return 0; }
    // Stops the media and the timers, then asks the session's own thread to
    // close it.
    virtual void stop();
    virtual int stop_media();
    virtual int on_trans_chn_create() { return 0; }
    virtual void set_media_adapter(StreamSvr::IMediaAdapter*) {}
    // A redirect is about to replace the media session (no lock held).
    virtual void on_redirect() {}

    int sendState(int method);
    void notifyOwner(int id, uint32_t parameter);
    // Closes one session timer (its close message clears bit).
    void closeTimer(CSessionAliveTimer*& timer, int bit);
    void markPending(int bit);
    // The family of the server's address as it was connected to: 1 IPv4,
    // 2 IPv6, 0 when the socket was adopted.
    int addressFamily() const { return m_addressFamily.load(); }

    // What the subclasses share. m_lock guards the conversation: the
    // context, the parsers, the media records, the channel pointer.
    Ravud::CMutex m_lock;
    std::unique_ptr<CRtspInfo> m_context;
    StreamSvr::CSdpParser m_sdp;
    SdpInfo m_sdpInfo;
    CClientMedia* m_media = nullptr;
    RtspFrameProc m_frameProc;
    int m_frameType = -1;  // the destination packet type of m_frameProc
    StreamSvr::CTransportChannelInterleave* m_channel = nullptr;
    const int m_transport;
    std::atomic<int> m_packetType{RTSP_PACKET_UNDECIDED};
    uint8_t m_packetOption = 1;
    bool m_backChannel = false;

    Ravud::CMutex m_stateLock;
    int m_state = 3;  // 3 created, 0 connecting, 1 conversation begun, 2 closed
    Ravud::CMutex m_timerLock;
    int m_sessionResource = 0;  // pending closes: 1 self, 2 first-reply timer, 4 keep-alive timer
    CSessionAliveTimer* m_keepAliveTimer = nullptr;
    CSessionAliveTimer* m_firstReplyTimer = nullptr;
    int m_aliveTimerId = 0;
    int m_messageTimeoutId = 0;

private:
    int init_client_request(const char* url, const RtspMessageProc& messageProc);
    int create_trans_channel(const std::shared_ptr<VarEdovuradi::CSockStream>& sock);
    // Creates the channel on sock, starts receiving and sends the first request.
    int openChannel(const std::shared_ptr<VarEdovuradi::CSockStream>& sock);
    void SendFirstCmd();
    // Unregisters and closes the socket still connecting, if any.
    void dropConnect();
    bool add_digest_auth(std::string& request);
    int retryAuth(int method);
    void onServerRequest(const char* text, uint32_t cseq, int method);
    void onGetParameter(const char* text, uint32_t cseq);
    void passText(const char* text);
    void onCommand(StreamSvr::CMediaFrame& frame);
    void onChannelException(int code);
    void onFirstReplyTimer();
    void onKeepAliveTimer();
    void keepAlive();
    void touch();
    void fail(uint32_t code) { notifyOwner(MSG_RTSP_FAIL, code); }

    // Answers (media negotiation).
    void deal_options_rsp(int status);
    void deal_describe_rsp(int status);
    int deal_setup_rsp(uint32_t cseq, int status);
    void deal_play_rsp();
    void deal_pause_rsp(int status);
    void deal_teardown_rsp();
    int create_media();
    int redirect(int status);
    void runRedirect();
    bool makerServer();
    int sendParameter(const char* body);
    // Forgets the talk source (the media session owns it and may end it next).
    void dropTalkSource();

    int m_keepAliveMethod = RTSP_METHOD_OPTIONS;
    uint32_t m_keepAliveCSeq = 0;
    int m_aliveInterval = -1;
    std::atomic<uint64_t> m_lastActivity;
    std::atomic<bool> m_keepAlivePending{true};

    CRtspClientAuth m_auth;
    std::string m_challenge;
    int m_authTries = 0;
    CClientStateMachine m_stateMachine;
    CRtspReqParser m_reqParser;
    CRtspRspParser m_rspBuilder;
    RtspUrlInfo m_urlInfo;

    VarEdovuradi::CSockStream m_connectSocket;
    // The connected server's family (1 IPv4, 2 IPv6), 0 for an adopted socket.
    std::atomic<int> m_addressFamily{0};

    Ravud::CMutex m_ownerLock;
    int m_clientSink = 0;
    RtspMessageProc m_messageProc;
    bool m_eventCallbackEnabled = false;
    RtspEventProc m_eventCallback;

    std::unique_ptr<StreamClientEncryptParam> m_encryptParams;
    bool m_sessionEncrypt = false;
    int m_optimizeFlags = 0;
    int m_udpRecvBuffer = 0;
    int m_tcpRecvBuffer = 0;


    // The talk path. m_talkLock is taken after m_lock, never before it; a
    // talk frame is delivered under it, so the source is not forgotten (and
    // then ended by the media session) while a frame is in delivery.
    Ravud::CMutex m_talkLock;
    RtspTalkInfo m_talk RAVUD_GUARDED_BY(m_talkLock);
    COnvifTalkStreamSource* m_talkSource RAVUD_GUARDED_BY(m_talkLock) = nullptr;
    bool m_talkStreaming RAVUD_GUARDED_BY(m_talkLock) = false;

    Ravud::CMutex m_parameterLock;
    bool m_redirectDisabled = false;
    int m_redirects = 0;
    std::string m_redirectUrl;
    std::string m_lastUrl;  // the address of the current connection
    bool m_redirectPending = false;
};

}  // namespace StreamApp
}  // namespace Korvex
