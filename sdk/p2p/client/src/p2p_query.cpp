/*
 * Sends a request datagram and waits for the matching answer, on a socket lent by the caller or on
 * one opened for that query. The two udp functions share the helpers for opening, sending and
 * waiting, and differ in whether they send again. HttpQuery sits on top of them: it builds the
 * request text, accepts only an answer with the same CSeq, repeats the request with a new digest
 * while the answer is 401, and hands out the status and the parsed body keys. A separate resolver
 * turns host names into IPv4 text.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>

#include "infra/clock.h"
#include "p2p_client/p2p_query.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// Waits up to waitMs for an accepted datagram. Its length, 0 when none came.
int waitForReply(Socket& socket, bool checkSender, const Address& target, const P2PQueryTarget& query,
                 char* reply, int size, int waitMs)
{
    const uint64_t start = Ravud::Clock::monotonicMillis();
    for (;;) {
        // The time left is taken from the start of the wait, so a stream of rejected datagrams
        // cannot prolong it. The difference is signed because it may drop below zero.
        int64_t left = static_cast<int64_t>(waitMs) -
                       static_cast<int64_t>(Ravud::Clock::monotonicMillis() - start);
        if (left <= 0 || socket.waitMillis(1, static_cast<int>(left)) <= 0) {
            return 0;
        }
        Address from;
        // One byte is held back for the terminator, which is why the callers insist on a size
        // above 1.
        int n = socket.recvFrom(reply, static_cast<size_t>(size - 1), from, 0);
        if (n <= 0) {
            continue;
        }
        reply[n] = '\0';
        // A rejected datagram has already overwritten reply, so the buffer must not hold anything
        // the caller still needs.
        if (checkSender && !from.sameAs(target)) {
            continue;
        }
        if (query.filter != nullptr && !query.filter(reply, n, query.context)) {
            continue;
        }
        return n;
    }
}

// A socket of our own is connected to the target, so the system drops
// datagrams from anyone else.
struct QuerySocket {
    // Set only when the query opened its own socket, which then ends with this struct. A lent
    // socket is reached through the plain pointer and stays the caller's.
    std::unique_ptr<Socket> own;
    Socket* socket = nullptr;
    bool checkSender = false;
    Address target;
};

bool openQuerySocket(Socket* given, const P2PQueryTarget& query, QuerySocket& out)
{
    if (query.ip == nullptr) {
        return false;
    }
    out.target = Address(query.ip, query.port);
    if (given != nullptr) {
        out.socket = given;
        // A lent socket is not connected here and can receive from anyone, so the sender is
        // compared by hand unless the query allows any.
        out.checkSender = !query.anySender;
        return true;
    }
    out.own.reset(new Socket(true));
    if (out.own->connect(out.target, 0) != 0) {
        return false;
    }
    out.socket = out.own.get();
    return true;
}

int sendQuery(QuerySocket& qs, const char* text, int length)
{
    // The own socket already has its peer from connect; a lent one needs the address with each
    // datagram.
    if (qs.own) {
        return qs.socket->send(text, static_cast<size_t>(length), 0);
    }
    return qs.socket->sendTo(text, static_cast<size_t>(length), qs.target);
}

struct CseqFilter {
    int cseq;
};

// Datagrams that do not parse, including those with an incomplete body, count as foreign and the
// wait goes on. The context must point to a CseqFilter that lives as long as the query.
bool sameCseq(const char* reply, int length, const void* context)
{
    P2PMessage message;
    if (parseP2PMessage(&message, reply, length) < 0) {
        return false;
    }
    return message.cseq == static_cast<const CseqFilter*>(context)->cseq;
}

template <size_t N>
void copyText(char (&field)[N], const char* text)
{
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

}  // namespace

// Sends the same text again after each silent wait and returns the length of the first accepted
// reply, or -1. The socket is kept across the rounds, so a late answer to an earlier send is still
// received.
int udpQuery(Socket* socket, const char* text, int length, const P2PQueryTarget& target, char* reply, int size,
             int timeoutMs)
{
    if (text == nullptr || length <= 0 || reply == nullptr || size <= 1) {
        return -1;
    }
    QuerySocket qs;
    if (!openQuerySocket(socket, target, qs)) {
        return -1;
    }
    int wait = 200;
    int total = 0;
    do {
        if (sendQuery(qs, text, length) < 0) {
            break;
        }
        int n = waitForReply(*qs.socket, qs.checkSender, qs.target, target, reply, size, wait);
        if (n > 0) {
            return n;
        }
        // Waits grow by 100 ms, and total adds up the already raised value. With a timeoutMs of
        // 1000 the waits are 200, 300 and 400 while total goes 300, 700, 1200, so there are three
        // sends. The first send happens whatever the timeout.
        wait += 100;
        total += wait;
    } while (total < timeoutMs);
    return -1;
}

// One send and one wait, for callers that change the text between tries.
int udpQueryOnce(Socket* socket, const char* text, int length, const P2PQueryTarget& target, char* reply,
                 int size, int timeoutMs)
{
    if (text == nullptr || length <= 0 || reply == nullptr || size <= 1) {
        return -1;
    }
    QuerySocket qs;
    if (!openQuerySocket(socket, target, qs) || sendQuery(qs, text, length) < 0) {
        return -1;
    }
    int n = waitForReply(*qs.socket, qs.checkSender, qs.target, target, reply, size, timeoutMs);
    return n > 0 ? n : -1;
}

// Returns true once an answer was received and parsed, whatever its status; a final 401 also gives
// true, so callers have to look at response.status. On false the response is left untouched, but
// request.cseq has been replaced.
bool HttpQuery(Socket* socket, P2PRequest& request, const char* ip, uint16_t port, P2PResponse& response,
               int timeoutMs)
{
    request.cseq = makeRandomId();
    P2PMessage message;
    // Owns the bytes message.body points to, so it has to live until the last rebuild in the 401
    // loop.
    std::string bodyText;
    if (!initP2PRequest(request, message, bodyText, 0)) {
        return false;
    }
    if (ip != nullptr) {
        NYX_LOG(nyxTrace, "Send Request[%d] to [%s:%d] %s\n", request.cseq, ip, port, message.url);
    } else {
        NYX_LOG(nyxTrace, "Send Request[%d] %s\n", request.cseq, message.url);
    }
    std::unique_ptr<char[]> text(new char[kP2PMessageMax]);
    std::unique_ptr<char[]> reply(new char[kP2PMessageMax]);
    int length = buildP2PMessage(&message, text.get(), kP2PMessageMax);
    if (length < 0) {
        return false;
    }
    // Only the answer to this request counts: same CSeq, from the target.
    CseqFilter expected{request.cseq};
    P2PQueryTarget target{ip, port, sameCseq, &expected};
    int n = udpQuery(socket, text.get(), length, target, reply.get(), kP2PMessageMax, timeoutMs);
    if (n < 0) {
        return false;
    }
    P2PMessage answer;
    if (parseP2PMessage(&answer, reply.get(), n) < 0) {
        return false;
    }
    if (answer.status == 401) {
        NYX_LOG(nyxTrace, "Response 401 with ServerTime[%s]\n", answer.date);
        // A second buffer is needed because answer.body points into reply, and a failed try may
        // leave a rejected datagram in the buffer it was given.
        std::unique_ptr<char[]> again(new char[kP2PMessageMax]);
        int wait = 200;
        // Each round sends once and waits 100 ms longer than the one before. With a timeoutMs of
        // 500 that is up to three rounds, of 200, 300 and 400 ms. A silent round keeps the old
        // answer and its date, so the loop goes on.
        while (answer.status == 401 && wait < timeoutMs) {
            // The same nonce and CSeq, created on the server's clock.
            message.wssePresent = 1;
            copyText(message.created, answer.date);
            updateWsseDigest(message, request.password.c_str());
            length = buildP2PMessage(&message, text.get(), kP2PMessageMax);
            if (length < 0) {
                return false;
            }
            int got = udpQueryOnce(socket, text.get(), length, target, again.get(), kP2PMessageMax, wait);
            wait += 100;
            if (got > 0) {
                // The extra byte carries the terminator along.
                std::memcpy(reply.get(), again.get(), static_cast<size_t>(got) + 1);
                if (parseP2PMessage(&answer, reply.get(), got) < 0) {
                    return false;
                }
            }
        }
    }
    NYX_LOG(nyxTrace, "Send Request[%d] Return %d %s\n", request.cseq, answer.status, answer.reason);
    response.cseq = answer.cseq;
    response.status = answer.status;
    response.reason = answer.reason;
    response.keys.clear();
    if (answer.contentLength > 0) {
        // The copy ends exactly at the announced length, which the parser's C string interface
        // could not be told otherwise.
        std::string body(answer.body, static_cast<size_t>(answer.contentLength));
        onXmlParse(body.c_str(), response.keys);
    }
    return true;
}

bool getDomainIP(const char* host, char* out, size_t outSize)
{
    if (host == nullptr || out == nullptr || outSize == 0) {
        return false;
    }
    // A colon marks IPv6 text, and digits and dots alone mark IPv4 text. Such a host is copied as
    // it stands, without a lookup and without checking that it forms a complete address.
    bool literal = std::strchr(host, ':') != nullptr;
    if (!literal) {
        literal = *host != '\0';
        for (const char* p = host; *p != '\0'; ++p) {
            if (!((*p >= '0' && *p <= '9') || *p == '.')) {
                literal = false;
                break;
            }
        }
    }
    if (literal) {
        if (std::strlen(host) >= outSize) {
            return false;
        }
        std::strcpy(out, host);
        return true;
    }
    addrinfo* result = nullptr;
    int err = getaddrinfo(host, nullptr, nullptr, &result);
    if (err != 0 || result == nullptr) {
        if (result != nullptr) {
            freeaddrinfo(result);
        }
        return false;
    }
    // The first IPv4 result: dual-stack names often list IPv6 first.
    bool found = false;
    // Only the first IPv4 entry is tried: if its text does not fit into out, the search ends and
    // false is returned.
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
            NYX_LOG(nyxWarn, "CDomainParse::getDomainIP inet_ntoa NULL\n");
            break;
        }
        if (std::strlen(text) < outSize) {
            std::strcpy(out, text);
            found = true;
        }
        break;
    }
    if (!found && result->ai_family == AF_INET6) {
        NYX_LOG(nyxWarn, "CDomainParse::getDomainIP WIN32 dosen't support inet_ntop\n");
    }
    freeaddrinfo(result);
    return found;
}

}  // namespace Nyx
}  // namespace Korvex
