// Two PTCP engines joined by a seeded lossy path (lossy_link.h), driven by the
// test clock: datagrams arrive when due and both engines get their 10 ms
// clock step, all on the calling thread. What goes wrong names the seed.
#ifndef TESTSUPPORT_PTCP_PAIR_H
#define TESTSUPPORT_PTCP_PAIR_H

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "memory/packet.h"
#include "p2p_ptcp/phony_tcp.h"
#include "testsupport/lossy_link.h"

namespace testsupport {

class PtcpPair {
public:
    struct Options {
        uint64_t seed = 1;
        LossyLinkConfig aToB;
        LossyLinkConfig bToA;
        uint32_t initialSequence = 0;
        int ackDelay = 10;
        int recvBuffer = 0;  // 0: the engine's default
        int sendBuffer = 0;
    };

    // One engine's side: what it reported.
    struct Side : public Korvex::Nyx::IPhonyTcpNotify {
        PtcpPair* pair = nullptr;
        int index = 0;
        bool opened = false;
        int closedError = 0;  // 0 while open
        uint64_t readable = 0;
        uint64_t writable = 0;
        std::vector<uint8_t> datagram;

        void OnTcpOpen(Korvex::Nyx::CPhonyTcp*) override { opened = true; }
        void OnTcpReadable(Korvex::Nyx::CPhonyTcp*) override { ++readable; }
        void OnTcpWritable(Korvex::Nyx::CPhonyTcp*) override { ++writable; }
        void OnTcpClosed(Korvex::Nyx::CPhonyTcp*, int error) override { closedError = error; }
        int TcpWritePacket(Korvex::Nyx::CPhonyTcp*, const Korvex::Nyx::PhonyTcpPart* parts,
                           int count) override
        {
            datagram.clear();
            for (int i = 0; i < count; ++i) {
                datagram.insert(datagram.end(), parts[i].data, parts[i].data + parts[i].length);
            }
            return pair->write(index, datagram);
        }
    };

    PtcpPair(Korvex::Ravud::CTestClock& clock, const Options& options)
        : m_clock(clock),
          m_options(options),
          m_path(options.seed, options.aToB, options.bToA, clock.monotonicMillis())
    {
        for (int i = 0; i < 2; ++i) {
            m_sides[i].pair = this;
            m_sides[i].index = i;
            m_engines[i] = new Korvex::Nyx::CPhonyTcp(&m_sides[i], options.initialSequence);
            m_engines[i]->setOption(Korvex::Nyx::CPhonyTcp::optAckDelay, options.ackDelay);
            if (options.recvBuffer > 0) {
                m_engines[i]->setOption(Korvex::Nyx::CPhonyTcp::optRecvBuffer, options.recvBuffer);
            }
            if (options.sendBuffer > 0) {
                m_engines[i]->setOption(Korvex::Nyx::CPhonyTcp::optSendBuffer, options.sendBuffer);
            }
        }
    }
    ~PtcpPair()
    {
        delete m_engines[0];
        delete m_engines[1];
    }
    PtcpPair(const PtcpPair&) = delete;
    PtcpPair& operator=(const PtcpPair&) = delete;

    Korvex::Nyx::CPhonyTcp& a() { return *m_engines[0]; }
    Korvex::Nyx::CPhonyTcp& b() { return *m_engines[1]; }
    Side& side(int i) { return m_sides[i]; }
    LossyLink& link(int from) { return m_path.link(from); }
    uint64_t now() const { return m_clock.monotonicMillis(); }

    // Sees (and may change or drop, by returning false) every datagram an
    // engine writes, before the path takes it.
    std::function<bool(int from, std::vector<uint8_t>& datagram)> tap;

    int write(int from, std::vector<uint8_t>& datagram)
    {
        if (tap && !tap(from, datagram)) {
            return 0;
        }
        m_path.link(from).put(datagram.data(), datagram.size(), now());
        return 0;
    }

    // Moves the clock to the next event (a due datagram or the next clock
    // step) and handles everything due then.
    void step()
    {
        m_path.step(
            m_clock,
            [this](int to, std::vector<uint8_t>& datagram) {
                m_engines[to]->notifyPacket(datagram.data(), datagram.size());
            },
            [this] {
                uint32_t ms = static_cast<uint32_t>(now());
                m_engines[0]->notifyClock(ms);
                m_engines[1]->notifyClock(ms);
            });
    }

    // Steps until done() or until limitMs of simulated time passed; done()'s answer.
    bool runUntil(const std::function<bool()>& done, uint64_t limitMs)
    {
        uint64_t end = now() + limitMs;
        while (!done()) {
            if (now() >= end) {
                return false;
            }
            step();
        }
        return true;
    }

    // Both sides connect (or only a), then wait until both are established.
    bool open(bool both = false, uint64_t limitMs = 60000)
    {
        a().connect();
        if (both) {
            b().connect();
        }
        return runUntil([this] { return m_sides[0].opened && m_sides[1].opened; }, limitMs);
    }

    // Sends the pattern's packets from a to b, until b has read `count` of
    // them since the pair began (a later call goes on where the last ended);
    // an empty text when every packet arrived once, whole and in order.
    std::string transfer(uint64_t count, const PacketPattern& pattern, uint64_t limitMs)
    {
        uint64_t& sent = m_sent;
        Korvex::Memory::CPacket pending;
        Korvex::Memory::CPacket got;
        uint64_t end = now() + limitMs;
        while (m_received < count) {
            while (sent < count) {
                if (!pending.valid()) {
                    uint32_t size = pattern.sizeOf(sent);
                    pending = Korvex::Memory::CPacket(size, 0);
                    pattern.fill(sent, pending.getBuffer(), size);
                }
                if (a().send(pending) < 0) {
                    break;
                }
                pending.reset();
                ++sent;
            }
            step();
            while (b().recv(got, false) > 0) {
                if (m_received >= count || !pattern.check(m_received, got.getBuffer(), got.size())) {
                    return failure("packet " + std::to_string(m_received) + " wrong: got index " +
                                   std::to_string(PacketPattern::indexIn(got.getBuffer(), got.size())) +
                                   " size " + std::to_string(got.size()));
                }
                ++m_received;
            }
            if (m_sides[0].closedError != 0 || m_sides[1].closedError != 0) {
                return failure("closed with " + std::to_string(m_sides[0].closedError) + "/" +
                               std::to_string(m_sides[1].closedError));
            }
            if (now() >= end) {
                return failure("time limit: " + std::to_string(m_received) + " of " +
                               std::to_string(count) + " arrived");
            }
        }
        return std::string();
    }

    uint64_t received() const { return m_received; }

    std::string failure(const std::string& what) const
    {
        std::ostringstream text;
        text << what << " (seed " << m_options.seed << ", loss " << m_options.aToB.loss << "/"
             << m_options.bToA.loss << ", simulated ms " << now() << ")";
        return text.str();
    }

private:
    Korvex::Ravud::CTestClock& m_clock;
    Options m_options;
    LossyPath m_path;
    Side m_sides[2];
    Korvex::Nyx::CPhonyTcp* m_engines[2] = {nullptr, nullptr};
    uint64_t m_received = 0;
    uint64_t m_sent = 0;
};

}  // namespace testsupport

#endif
