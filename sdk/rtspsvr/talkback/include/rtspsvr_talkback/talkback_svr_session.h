// The server side of HTTP talkback: one TCP connection handed over by the
// service loader. After the request head is accepted the device's talk
// audio (audio encoders 0 and 1, stream 5) goes to the client and the
// client's audio to the device's decoder.
#pragma once

#include <atomic>
#include <string>

#include "component/com_ptr.h"
#include "devicecomponents/device_components.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "memory/packet.h"
#include "rtspsvr_talkback/talkback_components.h"
#include "streamsvr/mediaframe.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamSvr {
class CTransportChannelInterleave;
}
namespace StreamApp {

class CHttpTalkbackStreamSeparator;
class IAuthModule;

// Made through the "HttpTalkbackSvrSession" factory. The session is deleted
// once both its connection has ended (or the hand-off refused) and the last
// component reference was released: a holder never sees it vanish, and
// releasing it does not end a talk.
class CHttpTalkbackSvrSession : public IHttpTalkbackSvrSession, private VarEdovuradi::CNetHandler {
public:
    enum State { kInitiating = 0, kTalking = 1, kStopWhileInitiating = 2, kStopped = 3 };
    // Failed credential checks after which the connection is closed.
    enum { kMaxAuthFailures = 5 };

    // A session with the device's talk encoders and its audio decoder; null
    // (logged) without the decoder or without any encoder. The caller holds
    // the one component reference.
    static CHttpTalkbackSvrSession* create();

    // Drops the component's hold (the last release calls it); a session
    // never handed a connection ends here too.
    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool handOff(int sock, const char* bytes, int length) override;

    // Sessions that exist (made and not yet deleted).
    static int liveCount();
private:
    CHttpTalkbackSvrSession();
    ~CHttpTalkbackSvrSession() override;

    // What a request head leads to.
    enum RequestResult { kRequestTalk, kRequestChallenged, kRequestRefused };

    RequestResult dealRequest(const std::string& text);
    RequestResult authorize(const std::string& text);
    // The talk audio goes through the channel's adaptive send strategy
    // (queued, paced, dropped by level when the client falls behind), not
    // written on the encoder's thread.
    void attachStrategy();
    bool startTalk();
    bool sendText(const std::string& text);
    void stop();
    void teardown();
    void deleteUnstarted();
    // The component reference and the connection each hold the session.
    void dropHold();

    void onCapture(int channel, Memory::CPacket& packet);
    void onMedia(int channel, StreamSvr::CMediaFrame& frame);
    void onCommand(StreamSvr::CMediaFrame& frame);
    void onException(int code);
    void handleItems(CHttpTalkbackStreamSeparator& separator, int count);

    int64_t handle_timeout(int timerId) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    StreamSvr::CTransportChannelInterleave* m_channel = nullptr;
    Component::TComPtr<Media::IDevAudioEnc> m_audioEnc;
    Component::TComPtr<Media::IDevAudioEnc> m_audioEnc1;
    Media::IAudioDecDevice* m_audioDec = nullptr;
    Ravud::CMutex m_mutex;
    int m_state RAVUD_GUARDED_BY(m_mutex) = kInitiating;
    // The decoder is started and may be given audio.
    bool m_playing RAVUD_GUARDED_BY(m_mutex) = false;
    // The hand-off is serving the first bytes: a stop waits for its end.
    bool m_handling RAVUD_GUARDED_BY(m_mutex) = false;
    // A head served during the hand-off was refused.
    bool m_refused RAVUD_GUARDED_BY(m_mutex) = false;

    // Credential checks; only the request handling uses them, one head at a
    // time (the first on the hand-off's thread before the channel reads).
    IAuthModule* m_auth = nullptr;
    int m_authType = 0;
    int m_authFailures = 0;
    bool m_authorised = false;
    std::string m_peer;
    bool m_tornDown = false;
    std::atomic<int> m_holds{2};
    // handOff was called (the holder's thread only).
    bool m_handedOff = false;
};

}  // namespace StreamApp
}  // namespace Korvex
