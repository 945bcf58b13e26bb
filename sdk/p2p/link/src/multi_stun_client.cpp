/*
 * Measures how far apart the outside ports are that a NAT gives to one socket when it talks to
 * several ports of a probe server. One shared client asks the P2P server for the probe server,
 * sends it one probe per port, and reduces the ports named in the replies to the smallest gap,
 * m_valueT, round after round. Its thread runs the state machine through tick and also calls
 * queued grants through grantTick, spaced in time. Nothing is sent until setServerInfo is called.
 * m_stateLock guards the state, addresses and ports, while the probe bookkeeping belongs to the
 * ticking thread.
 */
#include "p2p_link/multi_stun_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_client/p2p_query.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

const int kStunDatagramMax = 2048;
const int kStunReadsPerTick = 64;
const int kStunTickMs = 100;

// Needed just while the instance is created; once it exists, callers get it from the atomic
// pointer without locking.
std::mutex g_createLock;
std::atomic<CMultiStunClient*> g_instance{nullptr};

// Takes the pointer out first, so the client is deleted once, and joins its thread before the
// memory goes.
void stopMultiStunAtExit()
{
    CMultiStunClient* client = g_instance.exchange(nullptr);
    if (client != nullptr) {
        client->stop();
        NYX_LOG(nyxWarn, "Stop CMultiStunClient\n");
        delete client;
    }
}

// Plain decimal within [low, high]; nothing else in the text.
bool parseDecimal(const std::string& text, long low, long high, long& out)
{
    // Ten digits are enough for 4294967295, the largest bound used in this code. On failure out is
    // left untouched.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    // strtol would also accept leading blanks and a sign, so each character is checked beforehand.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Accepts only a response with status 200 and a body, then fills keys from its XML. A true return
// does not mean that a certain key is present; the callers check for theirs.
bool parseReply(const char* data, int length, P2PKeys& keys)
{
    P2PMessage message;
    if (parseP2PMessage(&message, data, length) <= 0 || message.method != P2P_RESPONSE || message.status != 200 ||
        message.body == nullptr || message.contentLength <= 0) {
        return false;
    }
    // The body is delimited by contentLength, not by a zero, so it is copied to get the terminated
    // text that onXmlParse takes.
    onXmlParse(std::string(message.body, static_cast<size_t>(message.contentLength)).c_str(), keys);
    return true;
}

std::string ipText(const Address& address)
{
    // getIp's text lasts until its next call.
    const char* text = address.getIp();
    return text != nullptr ? text : "";
}

}  // namespace

CMultiStunClient* CMultiStunClient::instance()
{
    CMultiStunClient* client = g_instance.load();
    if (client != nullptr) {
        return client;
    }
    std::lock_guard<std::mutex> guard(g_createLock);
    // Looked up again under the lock, because another thread may have created the client between
    // the first look and here.
    client = g_instance.load();
    if (client == nullptr) {
        client = new CMultiStunClient(true);
        g_instance.store(client);
        if (std::atexit(stopMultiStunAtExit) != 0) {
            NYX_LOG(nyxError, "CMultiStunClient atexit failed\n");
        }
    }
    return client;
}

// With startThread false no thread is started, and the owner has to call tick and grantTick
// itself, with times of its own choosing. The state starts idle, where step does nothing.
CMultiStunClient::CMultiStunClient(bool startThread)
    : Ravud::CThread("multi stun client thread", 64), m_socket(std::make_shared<Socket>(true)),
      m_valueT(kValueTUnknown), m_serverIp("0.0.0.0"), m_stunIp("0.0.0.0"), m_state(multiStunIdle),
      m_probeStart(0), m_interval(0), m_deadline(0), m_lastGrant(0), m_granted(false), m_grantInterval(kMultiStunGrantMs),
      m_serverRequests(0), m_probesSent(0), m_datagramsRead(0)
{
    m_serverInfo.address = "0.0.0.0";
    if (m_socket->bind(Address("0.0.0.0", 0)) != 0) {
        NYX_LOG(nyxError, "bind multi stun socket failed\n");
    }
    if (startThread && !CreateThread()) {
        NYX_LOG(nyxError, "multi stun client thread not started\n");
    }
    NYX_LOG(nyxTrace, "Construct CMultiStunClient\n");
}

// The thread uses the members, so it has to end before they are destroyed.
CMultiStunClient::~CMultiStunClient()
{
    stop();
    NYX_LOG(nyxTrace, "~Destruct CMultiStunClient\n");
}

// The check makes a repeated call harmless: stopMultiStunAtExit stops the client and the
// destructor then calls this again.
void CMultiStunClient::stop()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
}

// Deadlines are looked at once per turn, so a resend or a grant may come up to about one tick
// after it is due.
void CMultiStunClient::threadProc()
{
    while (looping()) {
        uint64_t now = Ravud::Clock::monotonicMillis();
        tick(now);
        grantTick(now);
        CThread::sleep(Ravud::Clock::realWaitMillis(kStunTickMs));
    }
}

// Starts over with a request to the new server, whatever the current step. It may be called from
// another thread, so it leaves the probe bookkeeping alone; resetProbe renews that on the ticking
// thread.
void CMultiStunClient::setServerInfo(const P2PServerInfo& info)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_serverInfo = info;
    m_state = multiStunAskServer;
}

int CMultiStunClient::state()
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_state;
}

void CMultiStunClient::setState(int state)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_state = state;
}

// Copies the socket reference under the lock, because resetProbe swaps the socket for each round;
// the port therefore changes from round to round. Returns 0 if the address cannot be read.
uint16_t CMultiStunClient::localPort() const
{
    Address local;
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        socket = m_socket;
    }
    if (socket->getLocalAddress(local) != 0) {
        return 0;
    }
    return local.getPort();
}

std::string CMultiStunClient::stunIp() const
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_stunIp;
}

std::vector<int> CMultiStunClient::stunPorts() const
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_stunPorts;
}

void CMultiStunClient::readArrived()
{
    char buffer[kStunDatagramMax + 1];
    for (int i = 0; i < kStunReadsPerTick; ++i) {
        Address from;
        // m_socket is looked up anew in each pass: a server reply handled by onDatagram leads to
        // resetProbe, which puts a new socket in its place.
        int n = m_socket->recvFrom(buffer, kStunDatagramMax, from, 0);
        if (n <= 0) {
            return;
        }
        buffer[n] = '\0';
        ++m_datagramsRead;
        onDatagram(buffer, n, ipText(from), Ravud::Clock::monotonicMillis());
    }
}

// Passes a datagram on only if its sender and the current step fit together; late or foreign ones
// are dropped. The values are copied first because the handlers take m_stateLock themselves.
void CMultiStunClient::onDatagram(const char* data, int length, const std::string& sender, uint64_t now)
{
    std::string serverIp;
    std::string stunIp;
    int state;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        serverIp = m_serverIp;
        stunIp = m_stunIp;
        state = m_state;
    }
    if (sender == serverIp && state == multiStunWaitServer) {
        dealServerMessage(data, length, now);
    } else if (sender == stunIp && state == multiStunWaitProbe) {
        dealStunMessage(data, length);
    }
}

// Reads before stepping, so a reply that has already arrived counts before its deadline is judged.
void CMultiStunClient::tick(uint64_t now)
{
    readArrived();
    step(now);
}

// Four passes cover the longest chain: a timed-out multiStunWaitProbe, then multiStunEvaluate,
// multiStunWaitRound and multiStunProbe, which sends and returns. Steps that have to wait return
// at once.
void CMultiStunClient::step(uint64_t now)
{
    // A state left for one that acts is acted on in the same step, so that a
    // resend goes at the first step past its deadline.
    for (int pass = 0; pass < 4; ++pass) {
        int current = state();
        switch (current) {
        case multiStunAskServer:
            sendServerRequest(now);
            return;
        case multiStunWaitServer:
            if (now > m_deadline.load()) {
                setState(multiStunAskServer);
                continue;
            }
            return;
        case multiStunProbe:
            sendProbes(now);
            return;
        case multiStunWaitProbe:
            // The limit for the whole round comes before the resend deadline, so a round ends even
            // if some ports never answer; the ports received so far are then evaluated.
            if (now > m_probeStart.load() + kMultiStunProbeMs) {
                NYX_LOG(nyxError, "Http stun timeout\n");
                setState(multiStunEvaluate);
                continue;
            }
            if (now > m_deadline.load()) {
                setState(multiStunProbe);
                continue;
            }
            return;
        case multiStunEvaluate:
            calculateValueT();
            continue;
        case multiStunWaitRound:
            // In this step m_probeStart holds the planned start of the next round, set by
            // calculateValueT.
            if (now > m_probeStart.load()) {
                resetProbe();
                // Counts from the real start, not the planned one, so a long delay does not lead
                // to several rounds in quick succession.
                m_probeStart = now;
                setState(multiStunProbe);
                continue;
            }
            return;
        default:
            return;
        }
    }
}

void CMultiStunClient::sendServerRequest(uint64_t now)
{
    P2PServerInfo server;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        server = m_serverInfo;
    }
    // Replies are matched by the sender's address, so a server given by name
    // is resolved here, on this thread.
    char ip[64] = {};
    if (getDomainIP(server.address.c_str(), ip, sizeof(ip))) {
        {
            // Stored before the request leaves, since onDatagram compares the reply's sender with
            // it.
            std::lock_guard<std::mutex> guard(m_stateLock);
            m_serverIp = ip;
        }
        static const char kRequest[] = "KXGET /online/stun HTTP/1.1\r\n\r\n";
        // The length leaves out the terminating zero of the literal.
        m_socket->sendTo(kRequest, sizeof(kRequest) - 1, Address(ip, server.port));
        ++m_serverRequests;
    } else {
        NYX_LOG(nyxError, "multi stun: no address for the P2P server\n");
    }
    // Doubling, but never waiting more than 3000 ms (the interval is capped
    // too, so it cannot grow without end while the server stays silent).
    m_interval = m_interval == 0 ? 100 : std::min<uint64_t>(m_interval * 2, kMultiStunServerWaitMaxMs);
    // Set even if the name could not be resolved, so that case is retried after the same growing
    // waits: 100, 200, 400, 800, 1600 and then 3000 ms.
    m_deadline = now + m_interval;
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (m_state == multiStunAskServer) {
        m_state = multiStunWaitServer;
    }
}

// Sends a probe to each port still listed in m_probeSeq. dealStunMessage removes answered ones, so
// a resend reaches just the ports that have not replied, with the sequence numbers they had
// before.
void CMultiStunClient::sendProbes(uint64_t now)
{
    std::string stunIp;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        stunIp = m_stunIp;
    }
    for (const std::pair<const int, uint32_t>& probe : m_probeSeq) {
        P2PKeys keys;
        keys["seq"] = std::to_string(probe.second);
        keys["replacePort"] = "0";
        keys["replaceHost"] = "0";
        const std::string body = buildXmlBody(keys);
        const std::string text = "GET /p2p/stun/probe HTTP/1.1\r\nContent-Type: \r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        m_socket->sendTo(text.data(), text.size(), Address(stunIp.c_str(), static_cast<uint16_t>(probe.first)));
        ++m_probesSent;
    }
    // Needs no cap as in sendServerRequest, because step ends the round kMultiStunProbeMs after
    // its start.
    m_interval = m_interval == 0 ? 100 : m_interval * 2;
    m_deadline = now + m_interval;
    std::lock_guard<std::mutex> guard(m_stateLock);
    // setServerInfo may have asked for a restart during the sends; its multiStunAskServer must not
    // be overwritten.
    if (m_state == multiStunProbe) {
        m_state = multiStunWaitProbe;
    }
}

// Reads the probe server as host:port from STUN and the number of ports from PortNum, then starts
// the first round. A reply that fails a check changes nothing, so the server is asked again after
// the deadline.
void CMultiStunClient::dealServerMessage(const char* data, int length, uint64_t now)
{
    P2PKeys keys;
    if (!parseReply(data, length, keys) || keys.count("STUN") == 0 || keys.count("PortNum") == 0) {
        return;
    }
    const std::string& stun = keys["STUN"];
    size_t colon = stun.find(':');
    long port = 0;
    long count = 0;
    if (colon == std::string::npos || !parseDecimal(stun.substr(colon + 1), 1, 65535, port)) {
        NYX_LOG(nyxWarn, "multi stun: bad STUN address\n");
        return;
    }
    // A reply naming many ports would have every round probe all of them.
    if (!parseDecimal(keys["PortNum"], 1, kMultiStunPortsMax, count) || port + count - 1 > 65535) {
        NYX_LOG(nyxWarn, "multi stun: PortNum %s not taken\n", keys["PortNum"].c_str());
        return;
    }
    char ip[64] = {};
    if (!getDomainIP(stun.substr(0, colon).c_str(), ip, sizeof(ip))) {
        NYX_LOG(nyxWarn, "multi stun: no address for the probe server\n");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        // The lock was free during the name lookup, so the step is checked again: after a restart
        // by setServerInfo this reply belongs to the old request.
        if (m_state != multiStunWaitServer) {
            return;
        }
        m_stunIp = ip;
        m_stunPorts.clear();
        // The ports are consecutive: port 9000 with PortNum 3 gives 9000, 9001 and 9002. The check
        // above keeps the last one within 65535, so 65535 with PortNum 2 is refused.
        for (long i = 0; i < count; ++i) {
            m_stunPorts.push_back(static_cast<int>(port + i));
        }
    }
    NYX_LOG(nyxWarn, "StunIP:%s, StunPort:%d, PortNum:%d\n", ip, static_cast<int>(port), static_cast<int>(count));
    // Comes after the ports are stored, as resetProbe numbers its probes from them, and outside
    // the lock, which it takes itself.
    resetProbe();
    m_probeStart = now;
    setState(multiStunProbe);
}

// Matches a reply to its probe by sequence number and notes the outside port it names. The entry
// is erased on the first match, so a repeated reply does not add its port twice.
void CMultiStunClient::dealStunMessage(const char* data, int length)
{
    P2PKeys keys;
    if (!parseReply(data, length, keys) || keys.count("ip") == 0 || keys.count("port") == 0 ||
        keys.count("seq") == 0) {
        return;
    }
    long seq = 0;
    long port = 0;
    if (parseDecimal(keys["seq"], 0, 0xFFFFFFFFL, seq) && parseDecimal(keys["port"], 0, 65535, port)) {
        for (std::map<int, uint32_t>::iterator it = m_probeSeq.begin(); it != m_probeSeq.end(); ++it) {
            if (it->second == static_cast<uint32_t>(seq)) {
                m_natPorts.push_back(static_cast<int>(port));
                m_probeSeq.erase(it);
                NYX_LOG(nyxTrace, "NAT Port: %d\n", static_cast<int>(port));
                break;
            }
        }
    }
    std::lock_guard<std::mutex> guard(m_stateLock);
    // Once there are as many replies as ports, the round is evaluated without waiting for its time
    // limit.
    if (m_natPorts.size() == m_stunPorts.size() && m_state == multiStunWaitProbe) {
        m_state = multiStunEvaluate;
    }
}

// Prepares a round: a new socket with a new local port, so mappings of the last round are not
// measured again and late replies to the old socket go unread. Sequence numbers start at a random
// value and count up, wrapping past 0xFFFFFFFF to 0.
void CMultiStunClient::resetProbe()
{
    std::shared_ptr<Socket> socket = std::make_shared<Socket>(true);
    if (socket->bind(Address("0.0.0.0", 0)) != 0) {
        NYX_LOG(nyxError, "bind multi stun socket failed\n");
    }
    std::vector<int> ports;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_socket = socket;
        ports = m_stunPorts;
    }
    m_probeSeq.clear();
    m_natPorts.clear();
    uint32_t r = Ravud::Random::uniform(0, 0xFFFFFFFFu);
    for (size_t i = 0; i < ports.size(); ++i) {
        m_probeSeq[ports[i]] = r + static_cast<uint32_t>(i);
    }
    // Zero makes the next sendProbes start again with a wait of 100 ms.
    m_interval = 0;
}

// Sorts the outside ports and takes the smallest gap between neighbours: 40010, 40002 and 40005
// give gaps of 3 and 5, so the value is 3. Two equal ports give 0. With fewer than two replies the
// value of an earlier round stays.
void CMultiStunClient::calculateValueT()
{
    if (m_natPorts.size() >= 2) {
        std::vector<int> ports = m_natPorts;
        std::sort(ports.begin(), ports.end());
        int smallest = ports[1] - ports[0];
        for (size_t i = 2; i < ports.size(); ++i) {
            smallest = std::min(smallest, ports[i] - ports[i - 1]);
        }
        // A gap above 9 is stored as 1: ports 40000 and 40020 differ by 20 and give 1, while a gap
        // of 9 is kept.
        int32_t value = smallest > 9 ? 1 : smallest;
        m_valueT.store(value);
        NYX_LOG(nyxTrace, "Value T is %d\n", static_cast<int>(value));
    }
    m_natPorts.clear();
    // Planned from the start of this round, not its end, so the time spent probing is part of the
    // interval.
    m_probeStart += kMultiStunRoundMs;
    setState(multiStunWaitRound);
}

// Returns false if the key is already queued; the callback stored first then stays.
bool CMultiStunClient::addGrant(uint64_t key, const StunGrantCallback& callback)
{
    std::lock_guard<std::mutex> guard(m_grantLock);
    return m_grants.emplace(key, callback).second;
}

// Finds the entry by comparing callbacks, not keys, and removes the first match. m_callLock is
// recursive, so a callback may remove grants while it is being called, and it is taken before
// m_grantLock, in the same order as in grantTick.
void CMultiStunClient::removeGrant(const StunGrantCallback& callback)
{
    // Waits for a grant being called on another thread.
    std::lock_guard<std::recursive_mutex> calling(m_callLock);
    std::lock_guard<std::mutex> guard(m_grantLock);
    for (std::map<uint64_t, StunGrantCallback>::iterator it = m_grants.begin(); it != m_grants.end(); ++it) {
        if (it->second == callback) {
            m_grants.erase(it);
            return;
        }
    }
}

// Calls at most one grant per turn, the one with the lowest key, and removes it first, so each
// entry is called once. The first grant goes out at once; later ones wait until more than
// m_grantInterval has passed since the last.
void CMultiStunClient::grantTick(uint64_t now)
{
    std::lock_guard<std::recursive_mutex> calling(m_callLock);
    StunGrantCallback callback;
    {
        std::lock_guard<std::mutex> guard(m_grantLock);
        if (m_grants.empty() || (m_granted && now <= m_lastGrant + m_grantInterval)) {
            return;
        }
        callback = m_grants.begin()->second;
        m_grants.erase(m_grants.begin());
        m_lastGrant = now;
        m_granted = true;
    }
    // Called without the grant lock, so the callback may add or remove grants.
    callback();
}

}  // namespace Nyx
}  // namespace Korvex
