// Requests of the P2P server text protocol over one socket: datagrams to the
// P2P server, or a TCP stream to a relay agent. Replies are parsed and queued
// until the owner pops them. The clock offset a server reports with a 401
// makes later requests carry a creation time in the server's time.
#ifndef P2P_TUNNEL_P2PSDK_CHANNEL_CLIENT_H
#define P2P_TUNNEL_P2PSDK_CHANNEL_CLIENT_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "infra/plain_mutex.h"
#include "p2p_client/p2p_message.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {
namespace P2PSDK {

// Where a request goes and whose credentials it carries: address text,
// port, authentication key (password) and user name.
typedef P2PServerInfo P2PRequestTarget;

struct P2PRequest {
    // 0: one is drawn when the request is built, and written back here, so
    // sending the same record again repeats it.
    int32_t cseq = 0;
    std::string path;
    // When not empty the path goes as "/device/<device>/<path>".
    std::string device;
    // The body keys; the request has a body exactly when there are some.
    P2PKeys keys;
};

// cseq, status, reason and the keys of the reply's body.
typedef P2PResponse P2PReply;

// Bytes of the TCP receive buffer; a reply must fit in one less.
const int kP2PSDKTcpBufferSize = 2048;

// One owner thread sends and polls; popReply may be called from anywhere.
class CP2PSDKChannelClient {
public:
    explicit CP2PSDKChannelClient(const std::shared_ptr<Socket>& socket);
    ~CP2PSDKChannelClient();
    CP2PSDKChannelClient(const CP2PSDKChannelClient&) = delete;
    CP2PSDKChannelClient& operator=(const CP2PSDKChannelClient&) = delete;

    // The request's text with method (P2PMethod), authentication when asked,
    // the creation time corrected by the server's offset. false when the
    // device id may not go into a path, the path is longer than 255
    // characters, no nonce could be drawn or the text does not fit.
    bool buildRequest(const P2PRequestTarget& target, P2PRequest& request, bool withAuth, int method,
                      std::string& out);
    // "KXPOST" with body keys, else "KXGET", in one datagram to the target.
    // Replies are taken from that address and port only.
    bool sendUdpRequest(const P2PRequestTarget& target, P2PRequest& request, bool withAuth);
    // "POST" with body keys, else "GET", on the connected stream within
    // 3000 ms.
    bool sendTcpRequest(const P2PRequestTarget& target, P2PRequest& request, bool withAuth);

    // Receives one datagram, if any, and queues its reply (see onUdpDatagram).
    void pollUdp();
    // Receives one datagram from anyone and queues its reply without body keys
    // and without touching the clock offset; from gets the sender. true when a
    // reply was queued.
    bool pollUdpFrom(Address& from);
    // Reads what the stream offers and queues every complete reply in it.
    void pollTcp();

    // The oldest queued reply.
    bool popReply(P2PReply& out);
    // Seconds the local clock is ahead of the server's.
    int timeOffset() const { return m_timeOffset.load(); }

    // What the polls do with the bytes they received, for callers that read
    // the socket themselves. A datagram counts only from the address and
    // port of the last UDP request; a 401 counts only for the cseq of the last
    // request, and then sets the clock offset from its Date.
    void onUdpDatagram(const char* data, int length, const Address& from);
    // Takes stream bytes (as many as the buffer has room for) and queues the
    // complete replies; returns the bytes taken.
    int onTcpBytes(const char* data, int length);
    // Bytes of an incomplete reply kept for the next read.
    int keptTcpBytes() const { return m_recvFill; }

private:
    bool sendOutstanding(const P2PRequestTarget& target, P2PRequest& request, bool withAuth, int method,
                         std::string& text);
    // false when the message is a 401 for another request (under the
    // offset rule).
    bool takeReply(const P2PMessage& message, bool withKeys, bool offsetRule);
    void splitStream();

    std::shared_ptr<Socket> m_socket;
    std::atomic<int> m_timeOffset;
    char m_recvBuffer[kP2PSDKTcpBufferSize];
    int m_recvFill;
    // The last request: whose answers count.
    Address m_peer;
    bool m_hasPeer;
    int32_t m_outstandingCseq;
    Ravud::CPlainMutex m_replyLock;
    std::deque<P2PReply> m_replies RAVUD_GUARDED_BY(m_replyLock);
};

}  // namespace P2PSDK
}  // namespace Nyx
}  // namespace Korvex

#endif
