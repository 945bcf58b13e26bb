/*
 * Talks to P2P servers in two ways. The blocking questions send a request and wait for the answer
 * in the calling thread, without the client's polled socket. sendRequest sends through that socket
 * and returns; the reply comes later to onReadable on the worker thread, which passes it to the
 * owner only if sendRequest has remembered its sender and CSeq. m_lock guards these two lists and
 * the clock offset, which a 401 reply sets and later sendRequest calls use. Questions about a
 * device through a server first ask that server where the device is registered.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_query.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// Guards address and port as a pair, so a query never takes a new address with an old port.
std::mutex g_lanLock;
std::string g_lanAddress = "255.255.255.255";
uint16_t g_lanPort = kP2PLanPort;

// With 64 CSeqs remembered, the 65th request pushes out the first, and a late reply to that one is
// then dropped.
const size_t kRememberedRequests = 64;
const size_t kRememberedServers = 8;

// Leaves cseq at 0, not assigned yet; getFromServer, which builds its message itself, has to draw
// one.
P2PRequest makeRequest(const P2PServerInfo& server, const std::string& url)
{
    P2PRequest request;
    request.method = P2P_KXGET;
    request.url = url;
    request.needAuth = true;
    request.user = server.user;
    request.password = server.password;
    return request;
}

struct ExpectedCseq {
    int cseq;
};

// Resends repeat the same text and so the same CSeq, which lets a reply to any of the sendings
// match. The context must point to an ExpectedCseq that lives until the query returns.
bool replyWithCseq(const char* reply, int length, const void* context)
{
    P2PMessage message;
    return parseP2PMessage(&message, reply, length) >= 0 &&
           message.cseq == static_cast<const ExpectedCseq*>(context)->cseq;
}

// For the LAN query, whose request carries no CSeq to compare: the first datagram that parses ends
// the wait, whatever its status.
bool anyReply(const char* reply, int length, const void*)
{
    P2PMessage message;
    return parseP2PMessage(&message, reply, length) >= 0;
}

// Step 4 of both information queries: a 200 whose body fits is copied into
// a cleared buffer.
bool takeInformation(const char* reply, int length, int size, char* buffer, const char* success)
{
    P2PMessage message;
    if (parseP2PMessage(&message, reply, length) < 0 || message.status != 200) {
        return false;
    }
    // Checked before the buffer is cleared, so a refused reply leaves the caller's buffer as it
    // was. With size 100, a body of 101 bytes is refused.
    if (message.contentLength > size) {
        NYX_LOG(nyxError, "Buffer Overflow\n");
        return false;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (message.contentLength > 0) {
        std::memcpy(buffer, message.body, static_cast<size_t>(message.contentLength));
    }
    NYX_LOG(nyxTrace, "%s", success);
    return true;
}

}  // namespace

void setP2PLanTarget(const std::string& address, uint16_t port)
{
    std::lock_guard<std::mutex> guard(g_lanLock);
    g_lanAddress = address;
    g_lanPort = port;
}

void getP2PLanTarget(std::string& address, uint16_t& port)
{
    std::lock_guard<std::mutex> guard(g_lanLock);
    address = g_lanAddress;
    port = g_lanPort;
}

CP2PClientImpl* createP2PClient(INotify* owner)
{
    if (owner == nullptr) {
        return nullptr;
    }
    return new CP2PClientImpl(owner);
}

CP2PClientImpl::CP2PClientImpl(INotify* owner) : m_owner(owner), m_udp(new CUdpClient(this)), m_timeOffset(0)
{
    // Opened in the body, when all members are initialised, because polling starts here and
    // onReadable may run on the worker thread at once. A failure is only logged: the client still
    // exists, and the blocking questions do not need this socket.
    if (!m_udp->open(nullptr)) {
        NYX_LOG(nyxError, "udp client open failed\n");
    }
}

CP2PClientImpl::~CP2PClientImpl() { delete m_udp; }

void CP2PClientImpl::close()
{
    // onClosed deletes this client.
    m_udp->close();
}

// The owner hears event 0 while the client still exists; after the delete neither the owner nor
// this method may touch it.
void CP2PClientImpl::onClosed()
{
    if (m_owner != nullptr) {
        m_owner->onEvent(0);
    }
    delete this;
}

int CP2PClientImpl::timeOffset() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_timeOffset;
}

bool CP2PClientImpl::isServerOnline(const P2PServerInfo& server, int timeoutMs)
{
    P2PRequest request = makeRequest(server, "/probe/p2psrv");
    P2PResponse response;
    // False means either no matching reply or, further down, a status other than 200; the caller
    // cannot tell them apart.
    if (!HttpQuery(nullptr, request, server.address.c_str(), server.port, response, timeoutMs)) {
        return false;
    }
    if (response.status == 200) {
        NYX_LOG(nyxTrace, "server<%s:%d> is online\n", server.address.c_str(), server.port);
        return true;
    }
    NYX_LOG(nyxTrace, "server<%s:%d> is offline\n", server.address.c_str(), server.port);
    return false;
}

bool CP2PClientImpl::findDeviceServer(const P2PServerInfo& server, const std::string& deviceId, std::string& host,
                                      uint16_t& port, int timeoutMs)
{
    // The id becomes part of the URL, where a blank or a slash would change the request line or
    // the path.
    if (!isValidDeviceId(deviceId)) {
        NYX_LOG(nyxError, "invalid device id\n");
        return false;
    }
    P2PRequest request = makeRequest(server, "/online/p2psrv/" + deviceId);
    P2PResponse response;
    if (!HttpQuery(nullptr, request, server.address.c_str(), server.port, response, timeoutMs)) {
        return false;
    }
    // The reply's status is not looked at; a usable US value alone decides.
    P2PKeys::const_iterator us = response.keys.find("US");
    if (us == response.keys.end() || us->second.empty()) {
        return false;
    }
    NYX_LOG(nyxTrace, "find device<%s> @ p2psrv us[%s]\n", deviceId.c_str(), us->second.c_str());
    size_t colon = us->second.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = us->second.substr(0, colon);
    const std::string portText = us->second.substr(colon + 1);
    char* end = nullptr;
    long value = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || end == nullptr || *end != '\0' || value <= 0 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    if (host.empty()) {
        host = server.address;
    }
    return true;
}

bool CP2PClientImpl::isDeviceOnline(const P2PServerInfo& server, const std::string& deviceId, int timeoutMs)
{
    std::string host;
    uint16_t port = 0;
    if (!findDeviceServer(server, deviceId, host, port, timeoutMs)) {
        return false;
    }
    // The probe goes to the server found above, with the user and password of the one the caller
    // named. Both steps get the full timeoutMs, so the call can last longer than that.
    P2PRequest request = makeRequest(server, "/probe/device/" + deviceId);
    P2PResponse response;
    if (!HttpQuery(nullptr, request, host.c_str(), port, response, timeoutMs)) {
        return false;
    }
    if (response.status == 200) {
        NYX_LOG(nyxTrace, "device<%s> is online\n", deviceId.c_str());
        return true;
    }
    NYX_LOG(nyxTrace, "device<%s> is offline\n", deviceId.c_str());
    return false;
}

bool CP2PClientImpl::getFromServer(const P2PServerInfo& server, const std::string& deviceId, int size, char* buffer,
                                   int timeoutMs)
{
    if (buffer == nullptr || size < 0) {
        return false;
    }
    std::string host;
    uint16_t port = 0;
    if (!findDeviceServer(server, deviceId, host, port, timeoutMs)) {
        return false;
    }
    P2PRequest request = makeRequest(server, "/info/device/" + deviceId);
    request.cseq = makeRandomId();
    P2PMessage message;
    std::string bodyText;
    // bodyText receives the XML body and is declared beside message because it must outlive it.
    // The offset 0 leaves the creation time on the local clock.
    if (!initP2PRequest(request, message, bodyText, 0)) {
        return false;
    }
    std::unique_ptr<char[]> text(new char[kP2PMessageMax]);
    int length = buildP2PMessage(&message, text.get(), kP2PMessageMax);
    if (length < 0) {
        return false;
    }
    std::unique_ptr<char[]> reply(new char[kP2PMessageMax]);
    ExpectedCseq expected{request.cseq};
    P2PQueryTarget target{host.c_str(), port, replyWithCseq, &expected};
    int n = udpQuery(nullptr, text.get(), length, target, reply.get(), kP2PMessageMax, timeoutMs);
    if (n < 0) {
        return false;
    }
    return takeInformation(reply.get(), n, size, buffer, "Get From Server Success\n");
}

bool CP2PClientImpl::getFromDevice(const std::string& deviceId, int size, char* buffer, int timeoutMs)
{
    if (buffer == nullptr || size < 0 || !isValidDeviceId(deviceId)) {
        return false;
    }
    std::string lanAddress;
    uint16_t lanPort = 0;
    {
        // Copied so that the lock is not held during the wait; the local string also keeps the
        // pointer in target valid.
        std::lock_guard<std::mutex> guard(g_lanLock);
        lanAddress = g_lanAddress;
        lanPort = g_lanPort;
    }
    const std::string text = "KXGET /info/device/" + deviceId + " HTTP/1.1\r\n\r\n";
    Socket socket(true);
    Address any("0.0.0.0", 0);
    // Sockets may not send to a broadcast address until this option is set.
    if (socket.createSocket(any) < 0 || socket.setOption(optBroadcast, 1) != 0) {
        return false;
    }
    // Port 0 lets the system choose a free port for the answers.
    if (::bind(socket.fd(), any.sockAddr(), any.length()) != 0) {
        return false;
    }
    std::unique_ptr<char[]> reply(new char[kP2PMessageMax]);
    // Devices answer from their own address, not the broadcast one.
    P2PQueryTarget target{lanAddress.c_str(), lanPort, anyReply, nullptr};
    target.anySender = true;
    int n = udpQuery(&socket, text.c_str(), static_cast<int>(text.size()), target, reply.get(), kP2PMessageMax,
                     timeoutMs);
    if (n < 0) {
        return false;
    }
    return takeInformation(reply.get(), n, size, buffer, "Get From Device Success\n");
}

bool CP2PClientImpl::getDeviceInfo(const P2PServerInfo& server, const std::string& deviceId, int size, char* buffer,
                                   int timeoutMs)
{
    if (buffer == nullptr) {
        NYX_LOG(nyxError, "Invalid parameter\n");
        return false;
    }
    // The unauthenticated LAN answer is only a fallback: it never replaces
    // what the server said.
    if (getFromServer(server, deviceId, size, buffer, timeoutMs)) {
        return true;
    }
    // The LAN gets a fixed 300 ms on top of what the server query used. A negative size is refused
    // by both queries.
    return getFromDevice(deviceId, size, buffer, 300);
}

bool CP2PClientImpl::sendRequest(const P2PServerInfo& server, P2PRequestDescription& description, bool needAuth)
{
    std::string text;
    // timeOffset() takes m_lock itself, so the text is written before the lock is taken below; the
    // mutex is not recursive. A drawn CSeq is written back to the caller, who can match the reply
    // by it.
    if (!writeServerRequest(server, description.cseq, description.deviceId, description.path, description.body,
                            description.body.empty() ? P2P_KXGET : P2P_KXPOST, needAuth, timeOffset(), text)) {
        return false;
    }
    Address to(server.address.c_str(), server.port);
    // Only an address that comes back from Address as the same text passes, so a host name is
    // refused, not resolved.
    if (to.kind() != Address::kindIpv4 || to.getIp() == nullptr || server.address != to.getIp()) {
        NYX_LOG(nyxError, "server address must be dotted IPv4\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Remembered before sending, because the reply can reach the worker thread before sendTo
        // returns.
        m_sentCseqs.push_back(description.cseq);
        if (m_sentCseqs.size() > kRememberedRequests) {
            m_sentCseqs.pop_front();
        }
        bool known = false;
        // A server already listed is not added again, so repeated requests to one server do not
        // push out the others. The ninth different server removes the one added first.
        for (const Address& a : m_servers) {
            known = known || a.sameAs(to);
        }
        if (!known) {
            m_servers.push_back(to);
            if (m_servers.size() > kRememberedServers) {
                m_servers.pop_front();
            }
        }
    }
    return m_udp->sendTo(text.data(), static_cast<int>(text.size()), to) >= 0;
}

bool CP2PClientImpl::expectsReply(const Address& from, int cseq)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool server = false;
    for (const Address& a : m_servers) {
        server = server || a.sameAs(from);
    }
    return server && std::find(m_sentCseqs.begin(), m_sentCseqs.end(), cseq) != m_sentCseqs.end();
}

void CP2PClientImpl::onReadable()
{
    char text[kP2PMessageMax];
    Address from;
    // One byte is held back for the terminating zero. At most one datagram is taken per poll;
    // others wait for the next.
    int n = m_udp->recvFrom(text, kP2PMessageMax - 1, from);
    if (n <= 0) {
        return;
    }
    text[n] = '\0';
    P2PMessage message;
    if (parseP2PMessage(&message, text, n) < 0) {
        return;
    }
    // Anyone can send a datagram to this port: only answers to our own
    // requests from the servers we asked may change anything.
    if (!expectsReply(from, message.cseq)) {
        return;
    }
    P2PResponse response;
    response.cseq = message.cseq;
    response.status = message.status;
    response.reason = message.reason;
    if (message.contentLength > 0) {
        // onXmlParse takes no length, so the copy ends the text exactly at the announced body
        // length.
        std::string body(message.body, static_cast<size_t>(message.contentLength));
        onXmlParse(body.c_str(), response.keys);
    }
    // Called without m_lock, so the owner may call sendRequest from here, which takes that lock.
    if (m_owner != nullptr) {
        m_owner->onResponse(response);
    }
    if (message.status == 401 && message.date[0] != '\0') {
        // Positive when the local clock is ahead: local 1000 and server 940 give 60, which later
        // requests use to correct their creation time.
        int64_t offset = p2pNowSeconds() - parseServerTime(message.date);
        std::lock_guard<std::mutex> guard(m_lock);
        m_timeOffset = static_cast<int>(offset);
    }
}

}  // namespace Nyx
}  // namespace Korvex
