// The client object behind one StreamClient handle: it makes the client
// session of the kind the start parameters ask for, hands it the caller's
// header texts, encryption parameters and back-channel mode, turns the
// session's notices (reactor messages to this handler) into state codes, and
// passes frames and RTSP texts to the caller's C callbacks.
//
// It lives on the reactor and has two owners, the handle and the reactor:
// Close ends the session, and the object is freed when both have let go
// (handle_close and release).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/mutex.h"
#include "streamapp_rtspclient/rtsp_client_session.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr/mediaframe.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {

// Calls out to the application pass through a gate: once it is shut no call
// starts, and shutting waits for the calls in flight on other threads (a
// call on the shutting thread itself is the caller's own frame).
class CCallbackGate {
public:
    bool enter();
    void leave();
    // No call starts after it.
    void close();
    // Returns once no call is in flight on another thread.
    void waitIdle();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_open = true;
    std::vector<std::thread::id> m_inside;
};

class CRtspClientWrapper : public VarEdovuradi::CNetHandler {
public:
    // The reactor's pool must be built.
    CRtspClientWrapper(StreamClientFrameProc frameProc, StreamClientStateProc stateProc, int flag, void* user,
                       StreamClientMsgProc msgProc);

    // 0 when connecting has begun; -1 (and no session) otherwise.
    int start(int connectType, const StreamClientStartParam* param, int socketFd);
    int play(float start, float end, float speed, uint8_t mode);
    void pause();
    void sendTalkData(const void* data, int len);
    // Ends the session; no callback starts after it returns. Any thread, also
    // from inside a callback.
    void Close() override;
    // The handle lets go; the object is freed once the reactor has too.
    void release();

    // -1 for texts holding CR or LF (they would forge header lines).
    int setUserAgent(const char* text);
    int setConnectTypeText(const char* text);
    void setEncryptInfo(const void* data, int len);

    // -1 without a session.
    int mediaCount();
    int mediaInfo(int index, int out[2]);
    int enableMedia(int index);
    const char* sdp();
    bool hasSession();

    // The state code of a session notice; -1 when the notice is not reported.
    static int stateCode(int msg, int param);

    int handle_message(int fromId, int msg, int attach) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

private:
    ~CRtspClientWrapper() override;
    int onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    void onMessage(const char* text);
    void unref();
    // A call out to the application: it holds a reference, so that the
    // handle may be destroyed from inside it.
    bool enterCall();
    void leaveCall();

    Ravud::CMutex m_lock;
    std::unique_ptr<CRtspClientSession> m_session;
    void* const m_user;
    StreamClientStateProc m_stateProc;
    const StreamClientFrameProc m_frameProc;
    const int m_flag;
    bool m_talkReady = false;
    bool m_closed = false;
    std::string m_userAgent;
    std::string m_connectTypeText;
    const int m_frameDestType = 0;  // the private frame format
    std::vector<unsigned char> m_encryptData;
    bool m_haveEncryptData = false;
    const StreamClientMsgProc m_msgProc;

    CCallbackGate m_gate;
    std::atomic<int> m_refs{2};
};

}  // namespace StreamApp
}  // namespace Korvex
