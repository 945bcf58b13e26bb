// Two CPtcp facades joined over real UDP sockets, moving seeded packets both
// ways and hashing what is sent and what arrives.
#ifndef TESTSUPPORT_PTCP_UDP_PAIR_H
#define TESTSUPPORT_PTCP_UDP_PAIR_H

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory/packet.h"
#include "p2p_ptcpchan/ptcp.h"
#include "testsupport/lossy_link.h"
#include "testsupport/sha256.h"
#include "testsupport/udp_relay.h"
#include "testsupport/wait.h"

namespace ptcptest {

using Korvex::Memory::CPacket;
using Korvex::Nyx::CPtcp;

using testsupport::Sha256;

// One side: its socket, its facade, what it received.
class End : public Korvex::Nyx::IPtcpNotify {
public:
    End()
    {
        fd = testsupport::loopbackUdpSocket();
        port = ntohs(testsupport::socketAddress(fd).sin_port);
        ptcp.reset(new CPtcp(this, 4));
    }
    ~End() override
    {
        ptcp->close();
        ptcp.reset();
        close(fd);
    }
    void configure(int bufferBytes)
    {
        const int one = 1;
        const int ackDelay = 10;
        ptcp->setsockopt(8, &one, sizeof(one));
        ptcp->setsockopt(0, &bufferBytes, sizeof(bufferBytes));
        ptcp->setsockopt(2, &bufferBytes, sizeof(bufferBytes));
        ptcp->setsockopt(5, &ackDelay, sizeof(ackDelay));
    }
    // Stops the facade; from here on no callback may come.
    void closeFacade()
    {
        ptcp->close();
        closed = true;
    }

    void onConnect(int) override
    {
        noteAfterClose();
        connected = true;
    }
    void onException(int) override
    {
        noteAfterClose();
        exceptions++;
    }
    void onClose() override { noteAfterClose(); }
    void onReadable() override
    {
        noteAfterClose();
        readables++;
        if (closed) {
            return;
        }
        CPacket packet;
        while (ptcp->recv(packet, false) > 0) {
            std::lock_guard<std::mutex> guard(lock);
            hash.update(packet.getBuffer(), packet.size());
            receivedBytes += packet.size();
            ++receivedPackets;
        }
    }
    void onWritable() override
    {
        noteAfterClose();
        std::lock_guard<std::mutex> guard(lock);
        writable.notify_all();
    }

    // Sends total bytes in seeded packets of minSize..1400 bytes; the
    // digest of what was sent (empty when the connection failed).
    std::string sendSeeded(uint64_t seed, uint64_t total, uint32_t minSize = 1)
    {
        testsupport::SeededRandom random(seed);
        Sha256 sent;
        uint64_t done = 0;
        while (done < total && exceptions == 0) {
            const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(random.between(minSize, 1400), total - done));
            CPacket packet(size, 0);
            uint8_t* data = packet.getBuffer();
            for (uint32_t i = 0; i < size; i += 8) {
                const uint64_t word = random.next();
                std::memcpy(data + i, &word, std::min<uint32_t>(8, size - i));
            }
            for (;;) {
                if (ptcp->send(packet) > 0) {
                    break;
                }
                if (exceptions != 0) {
                    return std::string();
                }
                // Woken by onWritable; the bound only covers a wake-up that
                // came before the wait.
                std::unique_lock<std::mutex> guard(lock);
                writable.wait_for(guard, std::chrono::milliseconds(20));
            }
            sent.update(data, size);
            done += size;
        }
        return sent.final();
    }

    std::string receivedDigest()
    {
        std::lock_guard<std::mutex> guard(lock);
        return hash.final();
    }
    uint64_t received()
    {
        std::lock_guard<std::mutex> guard(lock);
        return receivedBytes;
    }
    void noteAfterClose()
    {
        if (closed) {
            callsAfterClose++;
        }
    }

    int fd = -1;
    int port = 0;
    std::unique_ptr<CPtcp> ptcp;
    std::atomic<bool> connected{false};
    std::atomic<bool> closed{false};
    std::atomic<int> exceptions{0};
    std::atomic<int> readables{0};
    std::atomic<int> callsAfterClose{0};
    std::mutex lock;
    std::condition_variable writable;
    Sha256 hash;
    uint64_t receivedBytes = 0;
    uint64_t receivedPackets = 0;
};

// Connects a (active) to b (passive) through the given peer ports: b listens
// for aPeerPort, a connects to bPeerPort.
inline bool connectPair(End& a, End& b, int aToPort, int bFromPort)
{
    if (b.ptcp->bind(b.fd) != 0 || a.ptcp->bind(a.fd) != 0) {
        return false;
    }
    if (b.ptcp->listen("127.0.0.1", bFromPort) != 0 || a.ptcp->connect("127.0.0.1", aToPort) != 0) {
        return false;
    }
    return testsupport::waitUntil([&] { return a.connected && b.connected; });
}

}  // namespace ptcptest

#endif
