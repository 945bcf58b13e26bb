/*
 * Runs the client end of an HTTP talk: connect, request head, answer to a login challenge, then
 * framed audio both ways. start() begins a connect on the reactor; the outcome arrives in one of
 * the handlers, and a good one lets connected() build the channel and send the request.
 * sendMedia() takes audio once onCommand() has seen a 200 reply. Failures reach the attached
 * callback as an empty frame, so attach() belongs before start(). m_mutex guards the flags for
 * talking and stopped, the callback and the channel pointer, which the caller shares with the
 * network callbacks.
 */
#include "rtspsvr_talkback/talkback_client_session.h"

#include <cstring>

#include "rtspsvr_talkback/talkback_separator.h"
#include "streamapp_session/rtsp_client_auth.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/transport_channel.h"
#include "varedovuradi/sock_addr.h"

// Passes this to the log, so it works in member functions only; the static create() logs through
// SVR_ERR.
#define TALKC_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

namespace Korvex {
namespace StreamApp {

namespace {

using StreamSvr::SVR_LOG_ERR;
using StreamSvr::SVR_LOG_INFO;

// The status code of a reply head; 0 when its first line is not one.
int statusOf(const std::string& head) {
    // Both prefixes are 9 characters long, so the code starts at index 9 either way: "HTTP/1.1 401
    // Unauthorized" builds up 4, 40, 401.
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
    int code = 0;
    // A head that ends early yields the digits it has: "HTTP/1.1 20" gives 20, which onCommand()
    // treats as a refusal.
    for (size_t i = 9; i < 12 && i < head.size(); ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        code = code * 10 + (head[i] - '0');
    }
    return code;
}

}  // namespace

// The connect result and its timeout are delivered by the reactor, so it has to run before a
// session exists. A pool that is already built is shared.
CHttpTalkbackClientSession* CHttpTalkbackClientSession::create() {
    if (!VarEdovuradi::CNetThread::IsPoolBuilt() && VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) {
        SVR_ERR("talkback client: the reactor cannot start\n");
        return nullptr;
    }
    return new CHttpTalkbackClientSession;
}

CHttpTalkbackClientSession::CHttpTalkbackClientSession() : m_sock(std::make_shared<VarEdovuradi::CSockStream>()) {}

// The password is overwritten before the string gives its memory back.
CHttpTalkbackClientSession::~CHttpTalkbackClientSession() {
    std::fill(m_password.begin(), m_password.end(), '\0');
}

// Stored without the lock, so call it before start(). With an empty user name a 401 reply ends the
// attempt, as onCommand() then answers no challenge.
void CHttpTalkbackClientSession::setCredentials(const std::string& user, const std::string& password) {
    m_user = user;
    m_password = password;
}

// True means that the connect is under way, not that the server accepted the talk. That shows
// later in talking(), or as an empty frame to the callback.
bool CHttpTalkbackClientSession::start(const char* address, int port) {
    if (address == nullptr || port <= 0 || port > 65535) {
        TALKC_LOG(SVR_LOG_ERR, "Invalid parameter!\n");
        return false;
    }
    // The range check above keeps this cast from cutting the port.
    const VarEdovuradi::CSockAddrStorage remote(address, static_cast<uint16_t>(port));
    if (!remote.IsValid() || m_sock->Connect(remote) != 0) {
        TALKC_LOG(SVR_LOG_ERR, "connect failed! remote_ip: %s, port: %d\n", address, port);
        return false;
    }
    TALKC_LOG(SVR_LOG_INFO, "CHttpTalkbackClientSession::start\n");
    // Writability marks the end of the connect. The other two masks bring handle_exception() and
    // handle_output_timeout(), so a connect that goes wrong or never finishes is reported too.
    if (RegisterSock(*m_sock, VarEdovuradi::NET_MASK_WRITE | VarEdovuradi::NET_MASK_EXCEPTION |
                                  VarEdovuradi::NET_MASK_TIMEOUT,
                     kConnectTimeoutMicros) != 0) {
        TALKC_LOG(SVR_LOG_ERR, "connect failed! remote_ip: %s, port: %d\n", address, port);
        return false;
    }
    return true;
}

// The connect has ended, well or badly. The socket is taken off this handler before connected()
// runs, because the channel built there takes over the same socket. A status of -2 is a failed
// connect.
int CHttpTalkbackClientSession::handle_output(int) {
    const int status = m_sock->GetConnectStatus();
    (void)RemoveSock(*m_sock);
    if (status == -2) {
        TALKC_LOG(SVR_LOG_ERR, "connect failed.\n");
        fail();
        return -1;
    }
    if (!connected()) fail();
    return -1;
}

// No outcome within kConnectTimeoutMicros: the socket is unregistered and the callback told, but
// the session itself lives on until destroy().
int CHttpTalkbackClientSession::handle_output_timeout(int) {
    TALKC_LOG(SVR_LOG_INFO, "handle_output_timeout\n");
    (void)RemoveSock(*m_sock);
    fail();
    return -1;
}

int CHttpTalkbackClientSession::handle_exception(int) {
    TALKC_LOG(SVR_LOG_INFO, "handle_exception\n");
    (void)RemoveSock(*m_sock);
    fail();
    return -1;
}

// Builds the channel on the connected socket and sends the first request. Returns true as well
// when stop() came first, since the caller asked for that end and must not get a failure report.
// On false the caller runs fail().
bool CHttpTalkbackClientSession::connected() {
    {
        Ravud::CGuard guard(m_mutex);
        if (m_stopped) return true;
    }
    StreamSvr::CTransportChannelInterleave* channel = StreamSvr::CTransportChannelInterleave::create();
    if (channel == nullptr) return false;
    (void)channel->addInterleaveChannel(0);
    (void)channel->setMediaCallback(StreamSvr::ChannelMediaProc(&CHttpTalkbackClientSession::onMedia, this));
    (void)channel->setCommandCallback(StreamSvr::ChannelCommandProc(&CHttpTalkbackClientSession::onCommand, this));
    (void)channel->setExceptionCallback(
        StreamSvr::ChannelExceptionProc(&CHttpTalkbackClientSession::onException, this));
    // The client reads the status of each reply head.
    CHttpTalkbackStreamSeparator* separator = new (std::nothrow) CHttpTalkbackStreamSeparator(true);
    // The separator belongs to this method until setStreamSeparator() succeeds, so both failure
    // paths delete it.
    if (separator == nullptr || channel->setInterleaveChannelSock(m_sock, true) != 0) {
        delete separator;
        channel->destroy();
        return false;
    }
    // From here the channel's side closes the socket, and handle_close() leaves it alone. Set
    // before the next step, so that a failure there does not lead to a second close.
    m_sockHandedOver = true;
    // Receiving starts here, before the channel is shared: the channel's
    // callbacks take this session's lock, so its own lock is never taken
    // under ours.
    if (channel->setStreamSeparator(separator, true) != 0) {
        delete separator;
        channel->destroy();
        return false;
    }
    {
        // stop() may have run since the check at the top; it found no m_channel to destroy then.
        // In that case the local pointer keeps the channel, and it is ended below.
        Ravud::CGuard guard(m_mutex);
        if (!m_stopped) {
            m_channel = channel;
            channel = nullptr;
        }
    }
    if (channel != nullptr) {
        // Stopped meanwhile.
        channel->destroy();
        return true;
    }
    // The first request carries no credentials. A server that wants them answers 401 with a
    // challenge, which onCommand() picks up.
    if (!sendRequest("")) {
        TALKC_LOG(SVR_LOG_ERR, "send request to server failed\n");
        return false;
    }
    return true;
}

// Sends the fixed request head, with an Authorization line if a value is given. False when packet
// memory is short, the channel is gone or it refuses the frame.
bool CHttpTalkbackClientSession::sendRequest(const std::string& authorization) {
    std::string head = kTalkRequestHead;
    // The fixed head ends in two line ends. Inserting 2 characters before its end puts the new
    // line after the last header and leaves the final "\r\n" as the blank line.
    if (!authorization.empty()) {
        // Before the blank line that ends the head.
        head.insert(head.size() - 2, "Authorization: " + authorization + "\r\n");
    }
    StreamSvr::CMediaFrame frame(static_cast<int>(head.size()), 0);
    const bool made =
        frame.valid() && frame.putBuffer(head.data(), static_cast<int>(head.size())) == static_cast<int>(head.size());
    // The frame has its content by now, so this copy of the credentials is overwritten whether or
    // not the frame was made.
    std::fill(head.begin(), head.end(), '\0');
    if (!made) {
        TALKC_LOG(SVR_LOG_ERR, "Invalid frame, maybe insufficient packet memory pool or NUll pointer(%p)\n",
                  static_cast<void*>(frame.getBuffer()));
        return false;
    }
    Ravud::CGuard guard(m_mutex);
    return m_channel != nullptr && m_channel->sendCommand(frame) >= 0;
}

// Ends the talk for the user: sendMedia() refuses from now on, and the callback gets an empty
// frame. The channel is left for stop() to destroy. The callback runs with m_mutex held.
void CHttpTalkbackClientSession::fail() {
    Ravud::CGuard guard(m_mutex);
    m_talking = false;
    if (!m_proc.empty()) {
        StreamSvr::CMediaFrame empty;
        m_proc(empty);
    }
}

// Handles a reply head. 200 opens the talk, a 401 may be answered with credentials, and other
// statuses end in fail().
void CHttpTalkbackClientSession::onCommand(StreamSvr::CMediaFrame& frame) {
    if (!frame.valid()) return;
    const std::string head(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
    const int status = statusOf(head);
    TALKC_LOG(SVR_LOG_INFO, "recv msg from server: status %d, %d bytes\n", status, static_cast<int>(head.size()));
    // An incomplete head, or one without the server's mark, is ignored: it neither starts nor
    // fails the talk.
    if (head.find("\r\n\r\n") == std::string::npos || head.find("HOST: Talk Server/1.0") == std::string::npos) {
        return;
    }
    if (status == 200) {
        Ravud::CGuard guard(m_mutex);
        m_talking = true;
        return;
    }
    std::string challenge;
    // The order matters: m_challenges grows just for a 401 that could be answered. Once the limit
    // is passed a wrong password ends in fail() instead of an endless exchange of requests and
    // challenges.
    if (status == 401 && !m_user.empty() && ++m_challenges <= kMaxChallenges &&
        CRtspClientAuth::pickChallenge(head.c_str(), challenge)) {
        // A digest answer covers the method and the URI, so both must match the request line of
        // kTalkRequestHead.
        CRtspClientAuth auth;
        auth.username = m_user;
        auth.password = m_password;
        auth.uri = "/videotalk";
        auth.setChallenge(challenge);
        auth.setMethodName("POST");
        std::string value;
        const bool made = auth.getAuthorization(value);
        std::fill(auth.password.begin(), auth.password.end(), '\0');
        if (made && sendRequest(value)) return;
    }
    TALKC_LOG(SVR_LOG_ERR, "talk refused, status %d\n", status);
    fail();
}

// Marks the server's audio as type 'A', with the channel byte of its packet as the stream number,
// and passes it on.
void CHttpTalkbackClientSession::onMedia(int channel, StreamSvr::CMediaFrame& frame) {
    if (!frame.valid()) return;
    frame.setType('A');
    frame.setStreamNumber(channel);
    // Held during the callback. stop() clears m_proc under the same lock, so once it returns this
    // delivery is over and no new one begins.
    Ravud::CGuard guard(m_mutex);
    if (!m_proc.empty()) m_proc(frame);
}

void CHttpTalkbackClientSession::onException(int code) {
    TALKC_LOG(SVR_LOG_ERR, "on_exception : err = %d\n", code);
    fail();
}

// An empty callback is refused; stop() is what removes one.
bool CHttpTalkbackClientSession::attach(const DataProc& proc) {
    if (proc.empty()) {
        TALKC_LOG(SVR_LOG_ERR, " attach invalid proc\n");
        return false;
    }
    Ravud::CGuard guard(m_mutex);
    m_proc = proc;
    return true;
}

// Sends one audio frame as a 6-byte header followed by the data. Longer frames than kMaxPayload
// are refused here because the separator at the other end would drop the stream over them.
bool CHttpTalkbackClientSession::sendMedia(const uint8_t* data, int length) {
    if (data == nullptr || length <= 0 || length > CHttpTalkbackStreamSeparator::kMaxPayload) return false;
    // Held over both sends, so that frames from two threads cannot mix their headers and data.
    Ravud::CGuard guard(m_mutex);
    if (!m_talking) {
        TALKC_LOG(SVR_LOG_INFO, "since talk have't been started or talk has been stopped, data will be dropped\n");
        return false;
    }
    if (m_channel == nullptr) return true;
    // Both frames are made before the first send: running out of packet memory must not leave a
    // header on the wire without its data.
    StreamSvr::CMediaFrame frame(length, 0);
    StreamSvr::CMediaFrame header(CHttpTalkbackStreamSeparator::kHeaderSize, 0);
    // The length goes out high byte first: 320 is 0x140 and becomes 0, 0, 1, 0x40.
    const uint32_t n = static_cast<uint32_t>(length);
    const uint8_t head[CHttpTalkbackStreamSeparator::kHeaderSize] = {
        '$', 0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
        static_cast<uint8_t>(n)};
    if (!frame.valid() || frame.putBuffer(data, length) != length || !header.valid() ||
        header.putBuffer(head, sizeof head) != static_cast<int>(sizeof head)) {
        TALKC_LOG(SVR_LOG_ERR, "invalid pkt, packet pool is insufficient\n");
        return false;
    }
    if (m_channel->sendMedia(header, 0, 0) < 0) {
        TALKC_LOG(SVR_LOG_ERR, "sendMedia: %p, send packet header failed\n", static_cast<void*>(this));
        return false;
    }
    if (m_channel->sendMedia(frame, 0, 0) < 0) {
        TALKC_LOG(SVR_LOG_ERR, "sendMedia: %p, send audio data failed\n", static_cast<void*>(this));
        return false;
    }
    return true;
}

bool CHttpTalkbackClientSession::talking() {
    Ravud::CGuard guard(m_mutex);
    return m_talking;
}

// Final for this session: m_stopped stays set, so a connect that completes later builds no
// channel. A second call finds m_channel null and destroys nothing.
bool CHttpTalkbackClientSession::stop() {
    TALKC_LOG(SVR_LOG_INFO, "end the talk now..\n");
    StreamSvr::CTransportChannelInterleave* channel;
    {
        Ravud::CGuard guard(m_mutex);
        m_talking = false;
        m_stopped = true;
        m_proc = DataProc();
        channel = m_channel;
        m_channel = nullptr;
    }
    // Outside the lock: destroy waits for a delivery in progress, which may
    // be waiting for the lock.
    if (channel != nullptr) channel->destroy();
    return true;
}

Ravud::CVersion CHttpTalkbackClientSession::getVersion() const {
    return Ravud::CVersion("CTaklbackImpl", 1, 0, 0, "$Rev$", "Sep 13 2017");
}

class CHttpTalkbackClientSession::CFactory : public ITalkback::IFactory {
public:
    const char* getClassId() const override { return "Local"; }
    ITalkback* create() override { return CHttpTalkbackClientSession::create(); }
};

// The static initialiser runs once, so repeated calls register a single factory.
void initStreamAppHttpTalkClientComponent() {
    // Registered for the life of the process: the registry may be gone
    // before a static factory's destructor would run.
    static CHttpTalkbackClientSession::CFactory* factory = [] {
        CHttpTalkbackClientSession::CFactory* f = new CHttpTalkbackClientSession::CFactory;
        f->registerFactory(ITalkback::iid);
        return f;
    }();
    (void)factory;
}

// Deletion is left to handle_close(), which follows from Close(). stop() goes first so that the
// channel, whose callbacks point at this object, is gone by then.
void CHttpTalkbackClientSession::destroy() {
    (void)stop();
    Close();
}

// The last step of a session's life. The socket is closed here only if no channel took it over.
int CHttpTalkbackClientSession::handle_close(VarEdovuradi::CNetHandler*) {
    if (!m_sockHandedOver) m_sock->Close();
    delete this;
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
