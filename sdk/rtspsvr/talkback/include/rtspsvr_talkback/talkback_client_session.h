// The client side of HTTP talkback: connects to a device, sends the request
// head (with credentials when the device asks for them and some are set)
// and, once the reply head arrives, sends audio frames; the device's audio
// comes back through the data callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "streamsvr/mediaframe.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamSvr {
class CTransportChannelInterleave;
}
namespace StreamApp {

class CHttpTalkbackClientSession : private VarEdovuradi::CNetHandler {
public:
    // Each received audio frame (type 'A', stream number the packet's
    // channel); an empty frame says the talk failed or ended.
    typedef Ravud::TFunction1<void, StreamSvr::CMediaFrame&> DataProc;
    enum { kConnectTimeoutMicros = 5000000, kMaxChallenges = 2 };

    // Null when the reactor cannot start.
    static CHttpTalkbackClientSession* create();

    // Sent only in answer to a 401 (Digest preferred, Basic only when that is
    // all the device offers).
    void setCredentials(const std::string& user, const std::string& password);
    // Starts connecting; false (logged) for bad arguments or a connect that
    // fails at once. The outcome comes through the data callback.
    bool start(const char* address, int port);
    bool attach(const DataProc& proc);
    // One audio frame to the device; false before the reply head arrived,
    // after stop, or when the connection takes nothing.
    bool sendMedia(const uint8_t* data, int length);
    // Ends talking: no callback runs or follows once this returns.
    bool stop();
    // Ends the session; it is deleted on the reactor.
    void destroy();

    bool talking();

private:
    CHttpTalkbackClientSession();
    ~CHttpTalkbackClientSession() override;

    int handle_output(int handle) override;
    int handle_exception(int handle) override;
    int handle_output_timeout(int handle) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    bool connected();
    bool sendRequest(const std::string& authorization);
    void fail();
    void onCommand(StreamSvr::CMediaFrame& frame);
    void onMedia(int channel, StreamSvr::CMediaFrame& frame);
    void onException(int code);

    Ravud::CMutex m_mutex;
    StreamSvr::CTransportChannelInterleave* m_channel RAVUD_GUARDED_BY(m_mutex) = nullptr;
    std::shared_ptr<VarEdovuradi::CSockStream> m_sock;
    DataProc m_proc RAVUD_GUARDED_BY(m_mutex);
    bool m_talking RAVUD_GUARDED_BY(m_mutex) = false;
    bool m_stopped RAVUD_GUARDED_BY(m_mutex) = false;
    // Callbacks being called outside the lock: stop waits for them.
    int m_calling RAVUD_GUARDED_BY(m_mutex) = 0;
    std::string m_user;
    std::string m_password;
    int m_challenges = 0;  // the channel's thread only
};

}  // namespace StreamApp
}  // namespace Korvex
