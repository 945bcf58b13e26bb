// The RTSP client the remote stream sources pull with. On top of one client
// session it keeps a queue of control requests (play with a range, pause,
// stop) that go to the session one at a time, each only after the session
// answered the previous one; it remembers the User-Agent, a buffer strategy
// and a forced I frame until the session can take them; and it reports a
// session failure once per start to the frame consumer as an empty frame,
// with the error code as the thread's last error.
//
// It lives on the reactor: the owner ends it with Close(), which stops it;
// the reactor deletes it in handle_close. Notices arrive on reactor threads,
// the owner's calls on any other thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "infra/function.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtsp/rtsp_range.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {

class CRtspClientSession;

class CRtspClient : public VarEdovuradi::CNetHandler {
public:
    // Kinds of control request.
    enum { kPlayClock = 0, kPlayNpt = 1, kPlayByte = 2, kPause = 3, kStop = 4 };
    enum { kCreated = 0, kStarted = 1, kStopped = 2 };
    // How long a stop waits for another thread's hand-over before it goes on.
    static constexpr uint64_t kStopWaitLimitMillis = 5000;

    struct Request {
        int type = kPlayNpt;
        RangeInfo range{};
        float speed = 1.0f;
        uint8_t flag = 0;
    };

    // Frames and error reports go to owner->*function (media index, frame),
    // called as the given kind (1, or a caller's tag from 16 up); typeName
    // names the owner in the complaint about a kind that cannot be called
    // (null: the owner's own type; the text must outlive the client). A null
    // function or owner, or kind 0, binds nothing: the client then reports
    // to nobody. Null when memory runs out. The reactor pool must be built.
    template <class Owner>
    static CRtspClient* create(int (Owner::*function)(int, StreamSvr::CMediaFrame&), Owner* owner,
                               int kind = RtspFrameProc::kindMember, const char* typeName = nullptr)
    {
        RtspFrameProc proc(function, owner, kind);
        proc.setTypeName(typeName);
        return create(proc);
    }

    // transport: "RtpOverRtsp" interleaved TCP, "MultiCast", anything else UDP.
    bool start(const char* url, const char* user, const char* password, const char* transport);
    // 2 when already stopped, else 0.
    int stop_session();
    void setUserAgent(const char* text);
    bool forceIFrame();
    // 7 packet type, 10 buffer strategy; 0, -1 or -2.
    int setOption(int id, const int32_t* value);
    bool setSpeed(float speed);
    bool seek(float nptSeconds);
    bool seekByTime(const ClockTime& start);
    bool seekByPos(int64_t position);
    bool pause();
    // Plays the current request again after a pause; false when not started
    // or already playing.
    bool resume();
    void setRecvBuffers(int udp, int tcp);

    int reportedError();
    float speed();
    bool playing();
    bool started();
    // Requests waiting for the session (tests).
    int queued();

    int handle_message(int fromId, int msg, int attach) override;
    void Close() override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

private:
    static CRtspClient* create(const RtspFrameProc& proc);
    explicit CRtspClient(const RtspFrameProc& proc);
    ~CRtspClient() override;

    void queueEvent(const Request& request);
    // Changes the current play request under the lock; a playing stream is
    // then paused and played again with it.
    void replay(const Ravud::TFunction<void, Request&>& change);
    void handle_event();
    void report_error(int code);
    void applyPending();

    const RtspFrameProc m_frameProc;
    std::mutex m_lock;  // the queue, the busy state and the session pointer
    std::condition_variable m_handed;
    CRtspClientSession* m_session = nullptr;
    std::string m_url;
    std::string m_user;
    std::string m_password;
    int m_transport = 3;
    std::list<Request> m_events;
    Request m_current;
    int m_runState = kCreated;
    bool m_playing = false;
    bool m_playAnswered = false;
    bool m_iFramePending = false;
    // 1 waiting for the session's answer, 2 answered (the next event may go).
    int m_busy = 2;
    // Hand-overs in progress (the lock is released while the session is called).
    int m_handing = 0;
    int m_reportedError = -1;
    int m_errorMediaIndex = -1;
    int m_udpRecvBuffer = 0;
    int m_tcpRecvBuffer = 0;
    bool m_strategyPending = false;
    int32_t m_strategy = 0;
    std::string m_userAgent;
    bool m_closed = false;
    int m_reporting = 0;  // error reports running
    std::thread::id m_reportingThread;
};

}  // namespace StreamApp
}  // namespace Korvex
