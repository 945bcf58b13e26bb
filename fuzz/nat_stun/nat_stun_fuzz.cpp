// Input: records of [kind byte][length, 2 bytes big-endian][datagram]. Kind
// bit 0: to the ICE agent (else the STUN client); bit 1: the agent ticks
// 50 ms later first; bit 2: sent from a second address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "p2p_nat/ice_agent.h"
#include "p2p_nat/stun_client.h"
#include "p2p_natsock/nyx_log.h"

using namespace Korvex::Nyx;

namespace {

// The identifier the agent expects from its peer (seeds carry it).
const uint8_t kPeerId[8] = {'q', 'z', 'f', 'u', 'z', 'z', 'i', 'd'};

// One set of loopback sockets for the whole process. The agent and the client get their own
// descriptors, and both are pointed at the sink's port, so what they send there stays on this
// host.
struct Sockets {
    int agentFd;
    int clientFd;
    int sinkFd;
    int sinkPort;
    Sockets()
    {
        setNyxLogLevel(0);
        agentFd = open();
        clientFd = open();
        sinkFd = open();
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        // The sink was bound to port 0, so the kernel chose the port and this call is how it
        // becomes known. It arrives in network byte order.
        getsockname(sinkFd, reinterpret_cast<sockaddr*>(&a), &len);
        sinkPort = ntohs(a.sin_port);
    }
    static int open()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        return fd;
    }
    // MSG_DONTWAIT makes recv fail once the queue is empty; a blocking call would hang the run
    // here.
    void drain() const
    {
        uint8_t b[4096];
        while (recv(sinkFd, b, sizeof(b), MSG_DONTWAIT) > 0) {
        }
    }
};

void ignoreConn(bool, const ConnInfo*, void*) {}
void ignoreBinding(bool, const StunBindingResult*, void*) {}

// Calls the message accessors directly, whatever the agent or client would do with the same
// datagram. Bytes that do not parse as a message are skipped.
void readEverything(const uint8_t* data, size_t size)
{
    CStunMSG msg;
    if (msg.parse(data, size) != 0) {
        return;
    }
    static const uint16_t types[] = {stunMappedAddress, stunSourceAddress, stunXorMappedAddress, stunSoftware,
                                     stunIceControlled, stunIceControlling, stunFingerprint, stunUsername};
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    // Volatile keeps the compiler from dropping the reads, so a pointer or length that leaves the
    // datagram really touches that memory.
    volatile uint8_t sink = 0;
    for (uint16_t t : types) {
        if (msg.getAttribute(t, &v, &len)) {
            for (uint16_t i = 0; i < len; ++i) sink = sink ^ v[i];
        }
    }
    for (int i = 0; i < msg.peerAddressCount(); ++i) {
        if (msg.getPeerAddress(i, &v, &len)) {
            for (uint16_t k = 0; k < len; ++k) sink = sink ^ v[k];
        }
    }
    // STUN masks an IPv6 address with the transaction id as well as the magic cookie, so the id
    // has to be read before the address is decoded.
    uint8_t id[12];
    msg.getMessageId(id);
    if (msg.getAttribute(stunXorMappedAddress, &v, &len)) {
        sockaddr_storage a;
        stunReadXorAddress(v, len, id, &a);
    }
    StunBindingResult result{};
    Socket socket(true);
    CSCLink::dealMappedAddress(msg, result, socket);
    Address local;
    CSCLink::getLocalAddr(msg, local);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Sockets sockets;
    // Empties what earlier inputs caused to be sent, so the sink's receive queue does not keep
    // growing from one input to the next.
    sockets.drain();

    // Agent and client are new for each input, so their state does not carry over; the sockets do.
    CICEAgent* agent = new CICEAgent;
    IceAgentConfig config{};
    config.fd = sockets.agentFd;
    std::memset(config.localId, 'L', 8);
    std::memcpy(config.peerId, kPeerId, 8);
    config.timeoutMs = 3000;
    config.candidateCount = 1;
    std::snprintf(config.candidates[0].ip, sizeof(config.candidates[0].ip), "127.0.0.1");
    config.candidates[0].port = sockets.sinkPort;
    config.localNatValue = kIceNatNoGuess;
    agent->setConfig(&config);
    agent->setConnInfoHandler(IceConnHandler(&ignoreConn), nullptr);
    // This is also the first record's kind byte. The loop tests bits 0 to 2 of it, so bit 7 is
    // free to choose the inverted mode.
    if (size > 0 && (data[0] & 0x80) != 0) {
        agent->enableInvert();
    }
    // Comes after the configuration, the handler and the optional inversion, and before the first
    // heartbeat or datagram.
    agent->prepareChecks();

    CStunClient* client = new CStunClient;
    StunClientConfig clientConfig{};
    clientConfig.fd = sockets.clientFd;
    std::snprintf(clientConfig.serverIp, sizeof(clientConfig.serverIp), "127.0.0.1");
    clientConfig.serverPort = sockets.sinkPort;
    clientConfig.timeoutMs = 3000;
    clientConfig.handler = StunBindingHandler(&ignoreBinding);
    client->setConfig(&clientConfig);

    // Equal to the agent's candidate and the client's server, so these datagrams seem to come from
    // the configured peer. The second address matches neither.
    const Address first("127.0.0.1", static_cast<uint16_t>(sockets.sinkPort));
    const Address second("127.0.0.2", 40000);
    // Simulated milliseconds: time moves by additions to this variable, so timeouts can be reached
    // without sleeping.
    uint64_t now = 1000000;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        // Cut to what is left. In a 10-byte input whose first record claims 0x012C = 300 bytes,
        // min(300, 10 - 0 - 3) gives 7. The loop condition keeps the subtraction from wrapping.
        const size_t length = std::min<size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
        at += 3;
        // Exactly sized, so a read past the datagram is caught.
        std::vector<uint8_t> datagram(data + at, data + at + length);
        at += length;
        readEverything(datagram.data(), datagram.size());
        const Address& from = (kind & 4) != 0 ? second : first;
        if ((kind & 2) != 0) {
            now += 50;
            agent->heartbeat(now);
        }
        if ((kind & 1) != 0) {
            agent->onDatagram(0, datagram.data(), datagram.size(), from, now);
            agent->heartbeat(now);
        } else {
            client->onDatagram(datagram.data(), datagram.size(), from);
        }
    }
    // 20 s is well past the 3000 ms timeout configured above, so the agent also runs its late
    // path; the second call, 10 ms later, runs it once more after that.
    agent->heartbeat(now + 20000);
    agent->heartbeat(now + 20010);
    client->destroy();
    agent->destroy();
    return 0;
}
