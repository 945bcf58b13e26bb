// The client side of HTTP talkback: connects to a device, sends the request
// head (with credentials when the device asks for them and some are set)
// and, once the reply head arrives, sends audio frames; the device's audio
// comes back through the data callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "rtspsvr_talkback/talkback_components.h"
#include "streamsvr/mediaframe.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamSvr {
class CTransportChannelInterleave;
}
namespace StreamApp {

// Made through the "Talkback" factory (or create()); the operations are
// ITalkback's.
class CHttpTalkbackClientSession : public ITalkback, private VarEdovuradi::CNetHandler {
public:
    enum { kConnectTimeoutMicros = 5000000, kMaxChallenges = 2 };
    // The "Talkback" factory.
    class CFactory;

    // Null when the reactor cannot start. End it with destroy() (or release
    // the component reference).
    static CHttpTalkbackClientSession* create();

    void setCredentials(const std::string& user, const std::string& password) override;
    bool start(const char* address, int port) override;
    bool attach(const DataProc& proc) override;
    bool sendMedia(const uint8_t* data, int length) override;
    bool stop() override;
    // Ends the session; it is deleted on the reactor.
    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool talking() override;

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
    // Set once the connection's channel owns the socket: its transport
    // closes it when it has stopped reading, on its own thread, so the
    // number is never closed under a read or handed to another connection.
    std::atomic<bool> m_sockHandedOver{false};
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
