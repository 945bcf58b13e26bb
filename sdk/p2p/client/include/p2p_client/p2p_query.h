// Blocking queries of the P2P server protocol over UDP, and the resolver.
#ifndef P2P_CLIENT_P2P_QUERY_H
#define P2P_CLIENT_P2P_QUERY_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "p2p_client/p2p_message.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {

// Decides whether a datagram is the awaited reply (others are dropped and
// the wait goes on).
typedef bool (*P2PReplyFilter)(const char* reply, int length, const void* context);

struct P2PQueryTarget {
    const char* ip;
    uint16_t port;
    P2PReplyFilter filter = nullptr;
    const void* context = nullptr;
    // Broadcast queries: answers come from the devices' own addresses.
    bool anySender = false;
};

// Sends the text at once and again after waits of 200, 300, 400 ms ... while
// the total stays below timeoutMs; stops at the first accepted reply. Without
// a socket a fresh one is connected to the target, so only the target's
// datagrams arrive; with one, datagrams from elsewhere are dropped. The reply
// length (reply zero-terminated) or -1.
int udpQuery(Socket* socket, const char* text, int length, const P2PQueryTarget& target, char* reply,
             int size, int timeoutMs);
// One send, one wait.
int udpQueryOnce(Socket* socket, const char* text, int length, const P2PQueryTarget& target, char* reply,
                 int size, int timeoutMs);

// One request: true when a reply with the request's CSeq was parsed
// (whatever its status); a 401 with Date is retried on the server's time.
bool HttpQuery(Socket* socket, P2PRequest& request, const char* ip, uint16_t port, P2PResponse& response,
               int timeoutMs);

// Dotted IPv4 text of a host: literals are copied, names take the first
// IPv4 result. false when there is none or out is too small.
bool getDomainIP(const char* host, char* out, size_t outSize);

}  // namespace Nyx
}  // namespace Korvex

#endif
