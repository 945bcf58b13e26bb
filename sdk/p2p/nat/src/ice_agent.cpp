/*
 * Finds a working UDP path to a peer by sending STUN checks from one or more sockets to known and
 * guessed addresses. Configuration picks a strategy from the two NAT values, reserves a share of
 * the process-wide budget and opens extra sockets; starting turns the resulting plan into sessions
 * and has a driver tick the agent. A tick first advances the sessions' handshakes, then reads the
 * sockets and passes arrivals to the sessions, so replies leave on the next tick. The first
 * connected session gives the result; with no session left the agent fails. Handler and
 * configuration must precede the start, and an agent runs once.
 */
#include "p2p_nat/ice_agent.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_reactor/nat_event_driver.h"

namespace Korvex {
namespace Nyx {

namespace {

const int kIceMaxTimeoutMs = 10000;
// Staggers the first checks by session index. The session constructor sets m_lastSend to start +
// index * 40 - timeoutMs / 10, and heartbeat sends once now passes m_lastSend + timeoutMs / 10, so
// session 10 first sends just after 400 ms. The order of the plan is therefore the order in time.
const int kIceFirstCheckSpacingMs = 40;
const int kIceAckRepeats = 5;

// Allocated once and not deleted, so the mutex is still usable by agents destroyed during static
// destruction at exit.
std::mutex& reserveLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Sum of the m_reserved shares of all agents, guarded by reserveLock(). Change it together with
// the agent's own m_reserved, or the budget drifts for the whole process.
int g_reserved = 0;

class CICEAgentFactory : public IICEAgent::IFactory {
public:
    CICEAgentFactory() { registerFactory(IICEAgent::iid); }
    ~CICEAgentFactory() override { unregisterFactory(IICEAgent::iid); }
    const char* getClassId() const override { return "Local"; }
    // Gives null when memory runs out; the caller releases the agent through destroy().
    IICEAgent* create() override { return new (std::nothrow) CICEAgent; }
};

// The special values are large positive integers, so they must be ruled out before a test such as
// L > 0 can mean a symmetric NAT.
bool isSpecialNat(int v)
{
    return v == kIceNatUnknown || v == kIceNatNoGuess || v == kIceNatOldFlow;
}

// inet_pton takes dotted IPv4 text only and does no name lookup, so a host name fails here at once
// instead of blocking on DNS.
bool numericIpv4(const char* text)
{
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

void toCandidate(const Address& a, IceCandidate& out)
{
    std::memset(&out, 0, sizeof(out));
    const char* ip = a.getIp();
    std::snprintf(out.ip, sizeof(out.ip), "%s", ip != nullptr ? ip : "");
    out.port = a.getPort();
}

// The port pool in getSessionConfig can hold more than 64000 entries, which 15 bits cannot index,
// so two draws are joined.
uint32_t kitGuessRandom()
{
    return (static_cast<uint32_t>(Ravud::Random::rand15()) << 15) | static_cast<uint32_t>(Ravud::Random::rand15());
}

}  // namespace

// Ports 1024 to 65535 come out unchanged; others fold into that range, so guesses stepped past
// either end stay usable. For example 1023 gives 1 + 1024 = 1025, and 65536 gives 64512 % 64512 +
// 1024 = 1024.
int icePortRule(int port)
{
    return std::abs(port - 1024) % 64512 + 1024;
}

int iceReservedSessions()
{
    std::lock_guard<std::mutex> guard(reserveLock());
    return g_reserved;
}

void registerIceAgentFactory()
{
    // A function-local static is built on the first call only, even with concurrent callers, so
    // repeated registration does nothing.
    static CICEAgentFactory factory;
}

bool IICEAgent::generateID(uint8_t* buffer, size_t length)
{
    // Identifiers in the configuration and in the checks are 8 bytes long, hence the minimum.
    if (buffer == nullptr || length < 8) {
        NYX_LOG(nyxError, "<ICE>CICEAgent::generateID len mast >= 8!\n");
        return false;
    }
    return stunRandomId(buffer, length);
}

// Session.

CICESession::CICESession(int index, const std::shared_ptr<Socket>& socket, const std::shared_ptr<CSCLink>& link,
                         const Address& target, uint64_t start, int timeoutMs, bool invert)
    : m_localAddr(), m_remoteAddr(target), m_index(index), m_socket(socket), m_link(link),
      m_start(static_cast<int64_t>(start)),
      m_lastSend(static_cast<int64_t>(start) + static_cast<int64_t>(index) * kIceFirstCheckSpacingMs - timeoutMs / 10),
      m_timeoutMs(timeoutMs), m_invert(invert)
{
}

// A failed send ends the session: the next heartbeat turns iceSendFailed into iceFinished, and
// checkSessions then erases it.
void CICESession::sendSyn()
{
    if (m_link->sendContrRequest(m_remoteAddr, m_invert ? 1 : 0) != 0) {
        NYX_LOG(nyxError, "<ICE> send message fail, dos or socket close?\n");
        m_state = iceSendFailed;
        return;
    }
    m_state = iceSynSent;
}

// Advances the handshake by at most one state's work. The opening side goes from SYN sent to
// SYNACK received to connected; the answering side goes from SYN received to ACK received to
// connected. onMessage only records what arrived, and the sending is done here.
bool CICESession::heartbeat(uint64_t nowU)
{
    const int64_t now = static_cast<int64_t>(nowU);
    const int invert = m_invert ? 1 : 0;
    switch (m_state) {
    case iceNew:
    case 1:
        if (now > m_lastSend + m_timeoutMs / 10) {
            sendSyn();
            m_lastSend = now;
        }
        break;
    case iceSynSent:
        // An unanswered check is repeated at a third of the time-out, for example every 6000 ms
        // for a guessing session with 18000 ms.
        if (now > m_lastSend + m_timeoutMs / 3) {
            sendSyn();
            m_lastSend = now;
        }
        break;
    case iceSynReceived:
        // The first SYNACK goes out at once without touching the interval. Repeats then wait 100,
        // 200, 400 ms and so on, because the interval doubles only when a repeat is sent.
        if (m_synAckDue || now > m_lastSend + m_interval) {
            if (!m_synAckDue) {
                m_interval *= 2;
            }
            m_synAckDue = false;
            // Sessions on the same socket share one link, so the id stored there may belong to
            // another session and has to be set before each answer.
            m_link->setTransactionId(m_transactionId);
            if (m_link->sendContrAddrResponse(m_remoteAddr, invert) != 0) {
                NYX_LOG(nyxError, "<ICE> send message fail, dos or socket close?\n");
                m_state = iceSendFailed;
            }
            m_lastSend = now;
        }
        break;
    case iceSynAckReceived:
        m_link->setTransactionId(m_transactionId);
        // Set before the loop so that a failed send can still replace it with iceSendFailed. The
        // ACK is not acknowledged by the peer, so it is sent five times to survive packet loss.
        m_state = iceConnected;
        for (int i = 0; i < kIceAckRepeats; ++i) {
            if (m_link->sendContrResponse(m_remoteAddr, invert) != 0) {
                NYX_LOG(nyxError, "<ICE> send message fail, dos or socket close?\n");
                m_state = iceSendFailed;
                break;
            }
        }
        break;
    case iceAckReceived:
        m_state = iceConnected;
        break;
    // Reached by sessions that timed out, failed to send or were already past connecting. They
    // live one tick beyond that state, and checkSessions removes them as iceFinished.
    default:
        m_state = iceFinished;
        return false;
    }
    // Runs after the state's work, so the deadline overrides whatever state this call has just
    // reached, except iceFinished.
    if (now > m_start + m_timeoutMs && m_state != iceFinished) {
        m_state = iceTimedOut;
    }
    return true;
}

// Tells the three check messages apart by type and attributes: a success response with the address
// attribute is a SYNACK, one with only ICE-CONTROLLED is an ACK, and a request with
// ICE-CONTROLLING and an address is a SYN.
void CICESession::onMessage(const CStunMSG& msg, const Address& sender)
{
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    if (msg.getType() == stunBindingSuccess) {
        msg.getMessageId(m_transactionId);
        Address seen;
        // The address has to be tested first: a SYNACK carries ICE-CONTROLLED as well and would
        // otherwise be taken for an ACK.
        if (msg.getAttribute(stunSourceAddress, &value, &length)) {
            if (CSCLink::getLocalAddr(msg, seen) != 0) {
                return;
            }
            // The peer's NAT may send from another port than the one targeted, so later messages
            // go to where this one came from.
            m_remoteAddr = sender;
            m_localAddr = seen;
            m_state = m_state == iceSynAckReceived ? iceConnected : iceSynAckReceived;
        } else if (msg.getAttribute(stunIceControlled, &value, &length)) {
            m_state = iceAckReceived;
        }
        return;
    }
    if (msg.getMethod() != stunBindingRequest) {
        NYX_LOG(nyxWarn, "<ICE> recv unkown message! drop it\n");
        return;
    }
    Address seen;
    if (msg.getAttribute(stunIceControlling, &value, &length) && CSCLink::getLocalAddr(msg, seen) == 0) {
        // Copied even when the state no longer accepts a SYN, so that a repeated SYNACK echoes the
        // latest request.
        msg.getMessageId(m_transactionId);
        // A session that has sent its own SYN also accepts the peer's. When both sides check at
        // the same moment, both answer, and each connects on the other's SYNACK.
        if (m_state >= iceNew && m_state <= iceSynSent) {
            m_interval = 100;
            // The first answer leaves at the next tick, also when this side
            // has just sent its own check.
            m_synAckDue = true;
            m_state = iceSynReceived;
            m_localAddr = seen;
            m_remoteAddr = sender;
        }
    }
}

// Agent.

CICEAgent::CICEAgent() : m_random(&kitGuessRandom), m_driver(CNATEventDriver::create()) {}

// The tick works on the session and socket maps, so it is detached and the driver stopped before
// they are cleared. The agent's share of the budget goes back here, whatever the outcome was.
CICEAgent::~CICEAgent()
{
    m_driver->detach(CNATEventDriver::TickProc(&CICEAgent::heartbeat, this));
    m_driver->stop();
    {
        std::lock_guard<std::mutex> guard(reserveLock());
        g_reserved -= m_reserved;
    }
    NYX_LOG(nyxInfo, "<ICE> CICEAgent::~CICEAgent() this [%p]!!!\n", static_cast<void*>(this));
    m_sessions.clear();
    m_links.clear();
    m_sockets.clear();
}

void CICEAgent::destroy()
{
    delete this;
}

Ravud::CVersion CICEAgent::getVersion() const
{
    return Ravud::CVersion("ICEAgent", 1, 1, 1, "$Version$", "Dec  4 2017");
}

int CICEAgent::state()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

int CICEAgent::socketCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_sockets.size());
}

int CICEAgent::sessionCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_sessions.size());
}

int CICEAgent::reserved()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reserved;
}

int CICEAgent::timeoutMs()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_config.timeoutMs;
}

// Reads kIceNatUnknown after setConfig was refused for lack of budget, not the value the caller
// passed.
int CICEAgent::localNatValue()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_config.localNatValue;
}

// Call it before the checks start: sessions copy the flag when they are created, while
// dealDatagram reads it for each datagram. Both peers have to use the same setting to understand
// each other.
bool CICEAgent::enableInvert()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_invert = true;
    return true;
}

bool CICEAgent::setConnInfoHandler(const IceConnHandler& handler, void* userData)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state > agentIdle) {
        NYX_LOG(nyxError, "CICEAgent::setConnInfoHandler have already set ConnectionInfoHandler!\n");
        return false;
    }
    m_handler = handler;
    m_userData = userData;
    return true;
}

// Numbering starts at 1 because index 0 is the caller's socket. Port 0 lets the system pick a
// separate local port for each socket, so a symmetric NAT gives each its own mapping. The link
// only borrows the descriptor, which belongs to the entry in m_sockets.
void CICEAgent::openSockets(int count)
{
    for (int k = 1; k <= count; ++k) {
        auto socket = std::make_shared<Socket>(true);
        socket->bind(Address("0.0.0.0", 0));
        auto link = std::make_shared<CSCLink>();
        link->setSocket(socket->fd());
        link->setLocalId(m_config.localId);
        m_sockets[k] = socket;
        m_links[k] = link;
    }
}

bool CICEAgent::setConfig(const IceAgentConfig* config)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state >= agentChecking) {
        NYX_LOG(nyxError, "CICEAgent::setConfig have already setConfig!\n");
        return false;
    }
    if (config == nullptr) {
        return false;
    }
    // A second configuration replaces the first with its sockets and share.
    {
        // The old share is returned before the new one is tested, so an agent configured twice
        // does not compete with itself for the budget.
        std::lock_guard<std::mutex> reserve(reserveLock());
        g_reserved -= m_reserved;
        m_reserved = 0;
    }
    m_sockets.clear();
    m_links.clear();
    m_config = *config;
    // Keeps later loops and the index candidateCount - 1 inside the array; the termination below
    // lets the addresses be read as C strings.
    m_config.candidateCount = std::min(std::max(m_config.candidateCount, 0), kIceMaxCandidates);
    for (IceCandidate& c : m_config.candidates) {
        c.ip[sizeof(c.ip) - 1] = '\0';
    }
    if (m_config.timeoutMs > kIceMaxTimeoutMs) {
        m_config.timeoutMs = kIceMaxTimeoutMs;
    }
    m_sockets[0] = std::make_shared<Socket>(m_config.fd, false);
    m_sockets[0]->setConnected(true);
    auto link = std::make_shared<CSCLink>();
    link->setSocket(m_config.fd);
    link->setLocalId(m_config.localId);
    m_links[0] = link;
    m_configured = true;

    const int L = m_config.localNatValue;
    const int P = m_config.peerNatValue;
    // These cases use the caller's socket and the few known or neighbouring ports, so they take
    // nothing from the budget.
    if (P == kIceNatUnknown || isSpecialNat(L)) {
        return true;
    }
    int want = 0;
    int sockets = 0;
    if (L == 0 && P > 0) {
        want = kIceGuesses;
    } else if (L > 0 && P == 0) {
        want = kIceGuesses;
        sockets = kIceGuesses;
    } else if (L > 0 && P > 0) {
        // Round k of the plan uses k sockets, so 16 rounds make 16 * 17 / 2 = 136 sessions.
        want = kIceSymmetricSockets * (kIceSymmetricSockets + 1) / 2;
        sockets = kIceSymmetricSockets;
    } else {
        return true;
    }
    {
        std::lock_guard<std::mutex> reserve(reserveLock());
        // The 256 are held back from every request. With nothing reserved, 400 fits (656 of 800);
        // a second 400 then fails (1056), but 136 still fits (792).
        if (kIceSessionLimit < g_reserved + kIceSessionReserve + want) {
            NYX_LOG(nyxError, "Too many sessions, curSessionNum: %d, maxSessionNum: %d\n", g_reserved,
                    kIceSessionLimit);
            // The refusal leaves the agent configured. With this value getSessionConfig takes the
            // old flow, so the checks can still be started on the caller's socket alone.
            m_config.localNatValue = kIceNatUnknown;
            return false;
        }
        g_reserved += want;
        m_reserved = want;
    }
    openSockets(sockets);
    return true;
}

// Takes no lock; prepareChecks calls it with m_lock held. The branches test the special NAT values
// first because these would also pass as positive port steps. Entries are listed in the order in
// which they will be tried.
std::vector<IceSessionConfig> CICEAgent::getSessionConfig(const Random& random) const
{
    std::vector<IceSessionConfig> out;
    const int L = m_config.localNatValue;
    const int P = m_config.peerNatValue;
    auto add = [&out](int socketIndex, const std::string& ip, int port, int timeoutMs) {
        out.push_back(IceSessionConfig{socketIndex, ip, icePortRule(port), timeoutMs});
    };
    auto direct = [&](int timeoutMs) {
        for (int i = 0; i < m_config.candidateCount; ++i) {
            const IceCandidate& c = m_config.candidates[i];
            if (c.ip[0] != '\0') {
                add(0, c.ip, c.port, timeoutMs);
            }
        }
    };
    const bool haveLast = m_config.candidateCount > 0;
    const std::string lastIp = haveLast ? m_config.candidates[m_config.candidateCount - 1].ip : "";
    const int Pc = haveLast ? m_config.candidates[m_config.candidateCount - 1].port : 0;

    if (L == kIceNatNoGuess || P == kIceNatNoGuess) {
        NYX_LOG(nyxWarn, "ICE without guess port\n");
        direct(m_config.timeoutMs);
    } else if ((L == 0 && P == 0) || L == kIceNatUnknown || P == kIceNatUnknown || L == kIceNatOldFlow ||
               P == kIceNatOldFlow) {
        NYX_LOG(nyxWarn, "ICE, Old flow\n");
        direct(m_config.timeoutMs);
        if (!haveLast) {
            return out;
        }
        std::set<std::string> localIps;
        Address::getLocalIP(localIps);
        localIps.insert("127.0.0.1");
        Address own;
        auto found = m_sockets.find(0);
        // With no known local port, -1 can't equal a result of icePortRule, so nothing is skipped.
        const int ownPort = (found != m_sockets.end() && found->second->getLocalAddress(own) == 0) ? own.getPort() : -1;
        bool drawn[kIceOldFlowPorts] = {};
        // Visits the 16 ports after the peer's known one in random order, once each; for 40000
        // these are 40001 to 40016. A repeated draw is thrown away, so random has to produce every
        // remainder sooner or later or the loop does not end.
        for (int left = kIceOldFlowPorts; left > 0;) {
            const int k = static_cast<int>(random() % kIceOldFlowPorts);
            if (drawn[k]) {
                continue;
            }
            drawn[k] = true;
            --left;
            const int port = Pc + 1 + k;
            // On a shared host or address this target would be the agent's own socket, which would
            // then be checking itself.
            if (localIps.count(lastIp) != 0 && icePortRule(port) == ownPort) {
                NYX_LOG(nyxWarn, "CICEAgent::detectLocal: detect same IP and same Port!\n");
                continue;
            }
            add(0, lastIp, port, m_config.timeoutMs);
        }
    } else if (L == 0 && P > 0) {
        NYX_LOG(nyxWarn, "ICE, Cone vs Symmetric\n");
        direct(kIceGuessTimeoutMs);
        if (!haveLast) {
            return out;
        }
        std::vector<int> pool;
        // The pool leaves out Pc - 20 to Pc + 60, whose ports are tried one by one below. For Pc
        // 40000 it holds 38956 + 25474 = 64430 ports.
        for (int p = 1024; p <= Pc - 21; ++p) pool.push_back(p);
        for (int p = std::max(Pc + 61, 1024); p <= 65534; ++p) pool.push_back(p);
        int n = static_cast<int>(pool.size());
        // The rounds add 20 ports below, 60 above and 2 * 160 random ones, exactly the 400
        // reserved. Near and random ports are interleaved, so the likelier neighbours don't delay
        // the rest. The bound on n keeps the modulo below from being zero.
        for (int i = 1; i <= 160 && n >= 4; ++i) {
            n -= 2;
            if (i <= 20) add(0, lastIp, Pc - i, kIceGuessTimeoutMs);
            if (i <= 60) add(0, lastIp, Pc + i, kIceGuessTimeoutMs);
            const int r = static_cast<int>(random() % static_cast<uint32_t>(n));
            add(0, lastIp, pool[r], kIceGuessTimeoutMs);
            add(0, lastIp, pool[n - r - 1], kIceGuessTimeoutMs);
            // The two used slots are refilled with the two entries just cut off the end, which
            // keeps the live pool in 0 to n - 1. With 1000 entries n becomes 998; r = 10 uses
            // slots 10 and 987, refilled from 998 and 999.
            pool[r] = pool[n];
            pool[n - r - 1] = pool[n + 1];
        }
    } else if (L > 0 && P == 0) {
        NYX_LOG(nyxWarn, "ICE, Symmetric vs Cone\n");
        direct(kIceGuessTimeoutMs);
        if (!haveLast) {
            return out;
        }
        // All 400 sockets aim at the same address. Each opens its own mapping in the local NAT,
        // giving the peer's port guesses many chances to hit one.
        for (int k = 1; k <= kIceGuesses; ++k) {
            add(k, lastIp, Pc, kIceGuessTimeoutMs);
        }
    } else if (L > 0 && P > 0) {
        NYX_LOG(nyxWarn, "ICE, Symmetric vs Symmetric\n");
        if (haveLast) {
            for (int k = 1; k <= kIceSymmetricSockets; ++k) {
                // Equals the number of sessions planned up to and including round k. With L = 2
                // and Pc = 40000, round 3 has c = 6 and aims sockets 1 to 3 at port 40012.
                const int c = k * (k + 1) / 2;
                for (int s = 1; s <= k; ++s) {
                    add(s, lastIp, Pc + c * L, kIceSymmetricTimeoutMs);
                }
            }
        }
        // Listed last, these start after the 136 guesses, at about 5440 ms, which leaves them some
        // 2000 ms of the 7440 ms time-out.
        direct(kIceSymmetricTimeoutMs);
    }
    return out;
}

// Needs m_lock and an existing socketIndex, since operator[] would insert an empty entry for an
// unknown one. Indexes only grow, which also fixes the session's time slot.
void CICEAgent::addSession(int socketIndex, const Address& target, int timeoutMs, uint64_t now)
{
    const int index = m_nextIndex++;
    m_sessions[index] = std::make_shared<CICESession>(index, m_sockets[socketIndex], m_links[socketIndex], target,
                                                     now, timeoutMs, m_invert);
}

bool CICEAgent::prepareChecks()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_handler.empty()) {
        NYX_LOG(nyxError, "<ICE> ConnectionInfoHandler not set!\n");
        return false;
    }
    if (m_state >= agentChecking) {
        NYX_LOG(nyxError, "<ICE> ice is running!\n");
        return false;
    }
    if (!m_configured) {
        NYX_LOG(nyxError, "<ICE> ice is not configured!\n");
        return false;
    }
    m_state = agentChecking;
    const uint64_t now = Ravud::Clock::monotonicMillis();
    for (const IceSessionConfig& c : getSessionConfig(m_random)) {
        if (m_sockets.count(c.socketIndex) == 0) {
            continue;
        }
        if (!numericIpv4(c.ip.c_str())) {
            NYX_LOG(nyxWarn, "<ICE> candidate is not an IPv4 address, skipped\n");
            continue;
        }
        addSession(c.socketIndex, Address(c.ip.c_str(), static_cast<uint16_t>(c.port)), c.timeoutMs, now);
        // Only the address is noted, not the port, so a peer answering from an unexpected port is
        // still handled by the existing sessions.
        m_targeted.insert(c.ip);
    }
    m_sessionCap = static_cast<int>(m_sessions.size()) + kIceLearnedSessions;
    NYX_LOG(nyxWarn, "Session count: %d\n", static_cast<int>(m_sessions.size()));
    return true;
}

bool CICEAgent::startConnectCheck()
{
    if (!prepareChecks()) {
        return false;
    }
    m_driver->attach(CNATEventDriver::TickProc(&CICEAgent::heartbeat, this));
    return m_driver->start();
}

// Reports at most once: after the outcome the state is agentDone, and further ticks return false
// without calling the handler.
bool CICEAgent::heartbeat(uint64_t now)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_state == agentChecking) {
        checkSessions(now);
        // An outcome is reported in the tick that reached it.
        if (m_state == agentChecking) {
            return true;
        }
    }
    const int was = m_state;
    // Finished before the report: the handler may destroy this agent, so
    // nothing of it is touched afterwards.
    m_state = agentDone;
    NYX_LOG(nyxInfo, "<ICE> heartbeat exit this[%p]!!!\n", static_cast<void*>(this));
    if (was != agentConnected && was != agentFailed) {
        return false;
    }
    // Stays zeroed on failure, so the handler must go by its bool argument and not by the
    // descriptor.
    ConnInfo result{};
    if (was == agentConnected) {
        result = m_result;
    }
    const IceConnHandler handler = m_handler;
    void* const userData = m_userData;
    // The mutex is not recursive, so it is released before the handler runs; otherwise a handler
    // calling the agent's methods would deadlock. Handler, user data and result are local copies
    // for the same reason.
    guard.unlock();
    handler(was == agentConnected, &result, userData);
    return false;
}

void CICEAgent::checkSessions(uint64_t now)
{
    std::shared_ptr<CICESession> winner;
    for (auto& entry : m_sessions) {
        entry.second->heartbeat(now);
        if (entry.second->state() == iceConnected) {
            winner = entry.second;
            // The lowest index wins, and the sessions after it get no heartbeat in this tick.
            break;
        }
    }
    if (winner) {
        m_state = agentConnected;
        m_result = ConnInfo{};
        m_result.fd = winner->fd();
        toCandidate(winner->localAddr(), m_result.local);
        toCandidate(winner->remoteAddr(), m_result.remote);
        NYX_LOG(nyxWarn, "ConnInfo:fd[%d], lca[%s:%d], rca[%s:%d]\n", m_result.fd, m_result.local.ip,
                m_result.local.port, m_result.remote.ip, m_result.remote.port);
        for (auto& entry : m_sessions) {
            if (entry.second->state() >= iceNew && entry.second->state() <= iceSynSent) {
                entry.second->setState(iceFinished);
            }
        }
        for (auto& s : m_sockets) {
            if (s.second->fd() == m_result.fd) {
                // The descriptor now belongs to the caller. Without this the agent's destructor
                // would close the connection just reported.
                s.second->setOwnsFd(false);
            }
        }
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->state() == iceFinished) {
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    // Also true on the first tick when the plan produced no usable target, so the handler still
    // hears of the failure.
    if (m_sessions.empty() && m_state == agentChecking) {
        m_state = agentFailed;
    }
    // Nothing is read once there is a winner, so later datagrams on its socket are left for the
    // caller.
    if (m_state == agentChecking) {
        recvMessage(now);
    }
}

void CICEAgent::recvMessage(uint64_t now)
{
    uint8_t buffer[kStunMaxDatagram];
    // Takes at most one datagram per socket and tick, so heartbeat acts on one message before the
    // next is read. dealDatagram may change m_sessions but must leave m_sockets alone while this
    // loop runs.
    for (auto& entry : m_sockets) {
        Address from;
        const int n = entry.second->recvFrom(buffer, sizeof(buffer), from, 0);
        if (n > 0) {
            dealDatagram(entry.first, buffer, static_cast<size_t>(n), from, now);
        }
    }
}

void CICEAgent::onDatagram(int socketIndex, uint8_t* data, size_t length, const Address& from, uint64_t now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state == agentChecking && m_sockets.count(socketIndex) != 0) {
        dealDatagram(socketIndex, data, length, from, now);
    }
}

// Needs m_lock held and changes data in place when inversion is on. Datagrams that don't parse,
// carry neither ICE attribute or bear another identifier than the configured peer's are dropped
// silently.
void CICEAgent::dealDatagram(int socketIndex, uint8_t* data, size_t length, const Address& from, uint64_t now)
{
    if (m_invert) {
        stunInvert(data, length);
    }
    CStunMSG msg;
    if (msg.parse(data, length) != 0) {
        return;
    }
    const uint8_t* id = nullptr;
    uint16_t idLength = 0;
    if (!msg.getAttribute(stunIceControlled, &id, &idLength) &&
        !msg.getAttribute(stunIceControlling, &id, &idLength)) {
        return;
    }
    if (idLength != 8 || std::memcmp(id, m_config.peerId, 8) != 0) {
        return;
    }
    const char* ip = from.getIp();
    if (ip == nullptr) {
        return;
    }
    const std::string senderIp = ip;
    if (m_targeted.count(senderIp) == 0) {
        // The cap is compared with the sessions alive now, so finished ones make room for new
        // senders.
        if (static_cast<int>(m_sessions.size()) >= m_sessionCap) {
            NYX_LOG(nyxWarn, "<ICE> too many sessions, check from a new address dropped\n");
            return;
        }
        addSession(socketIndex, from, m_config.timeoutMs, now);
        m_targeted.insert(senderIp);
    }
    const int fd = m_sockets[socketIndex]->fd();
    // Once the peer is heard on a socket, one session there is enough, since onMessage adopts the
    // sender's address whatever the target was. The lowest index stays; otherwise all sessions on
    // that socket would answer. getMethod masks 0x0101 to 1, so success responses prune too.
    if (msg.getMethod() == stunBindingRequest && m_sessions.size() > 1) {
        bool kept = false;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->second->fd() != fd) {
                ++it;
            } else if (!kept) {
                kept = true;
                ++it;
            } else {
                it = m_sessions.erase(it);
            }
        }
    }
    for (auto& s : m_sessions) {
        if (s.second->fd() == fd) {
            s.second->onMessage(msg, from);
        }
    }
}

}  // namespace Nyx
}  // namespace Korvex
