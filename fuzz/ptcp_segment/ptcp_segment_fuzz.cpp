// An established PTCP engine, with packets in flight and packets held ahead
// of a hole, takes datagrams from the input, interleaved with clock steps and
// the application's sends and reads. Whatever arrives, the engine holds no
// more than its configured buffers and its sequence state stays consistent.
//
// Input: records of one operation byte, then
//   op % 4 == 0: a datagram: 2-byte little-endian length, then its bytes;
//   op % 4 == 1: the clock moves (op / 4) * 10 ms and ticks;
//   op % 4 == 2: the application sends a packet of (op / 4) * 37 + 1 bytes;
//   op % 4 == 3: the application reads a packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "infra/clock.h"
#include "memory/packet.h"
#include "p2p_ptcp/phony_tcp.h"
#include "p2p_ptcp/ptcp_log.h"

using Korvex::Memory::CPacket;
using Korvex::Nyx::CPhonyTcp;

namespace {

struct QuietTransport : public Korvex::Nyx::IPhonyTcpNotify {
    void OnTcpOpen(CPhonyTcp*) override {}
    void OnTcpReadable(CPhonyTcp*) override {}
    void OnTcpWritable(CPhonyTcp*) override {}
    void OnTcpClosed(CPhonyTcp*, int) override {}
    int TcpWritePacket(CPhonyTcp*, const Korvex::Nyx::PhonyTcpPart* parts, int count) override
    {
        size_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += parts[i].length;
        }
        if (total > 65535) {
            std::abort();
        }
        return 0;
    }
};

void dropLine(int, const char*, int, const char*, const char*) {}

std::vector<uint8_t> segment(uint32_t seq, uint32_t ack, uint8_t flags, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> b = {'P', 'T', 'C', 'P'};
    for (uint32_t v : {seq, ack}) {
        for (int s = 24; s >= 0; s -= 8) {
            b.push_back(static_cast<uint8_t>(v >> s));
        }
    }
    b.push_back(0);
    b.push_back(flags);
    b.push_back(0xFF);
    b.push_back(0xFF);
    b.resize(24, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

void check(CPhonyTcp& tcp)
{
    CPhonyTcp::Snapshot s = tcp.snapshot();
    bool sound = s.aheadBytes <= s.recvBufferSize && s.recvHeld <= s.recvBufferSize &&
                 s.sendHeld <= s.sendBufferSize && s.sndNxt - s.sndUna <= s.sendHeld &&
                 s.unsentRecords + s.unackedRecords <= s.sendBufferSize &&
                 s.aheadRecords <= s.recvBufferSize;
    if (!sound) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Korvex::Nyx::setPtcpLogSink(&dropLine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Korvex::Ravud::CTestClock* clock = new Korvex::Ravud::CTestClock(1000000ull * 1000, 0);
    QuietTransport transport;
    CPhonyTcp tcp(&transport);
    tcp.setOption(CPhonyTcp::optAckDelay, 10);
    tcp.connect();
    std::vector<uint8_t> syn = segment(0, 4, 0x02, {0, 3, 1, 0});
    tcp.notifyPacket(syn.data(), syn.size());
    // Two packets in flight, one held ahead of a hole.
    for (int i = 0; i < 2; ++i) {
        CPacket p(1000, 0);
        std::memset(p.getBuffer(), i, 1000);
        tcp.send(p);
    }
    std::vector<uint8_t> ahead = segment(4 + 500, 4, 0, std::vector<uint8_t>(300, 7));
    tcp.notifyPacket(ahead.data(), ahead.size());

    size_t pos = 0;
    while (pos < size) {
        uint8_t op = data[pos++];
        switch (op % 4) {
        case 0: {
            if (size - pos < 2) {
                return 0;
            }
            size_t length = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
            pos += 2;
            if (length > size - pos) {
                length = size - pos;
            }
            // An exact-size copy, so that a read past the datagram is caught.
            std::vector<uint8_t> datagram(data + pos, data + pos + length);
            tcp.notifyPacket(datagram.empty() ? nullptr : datagram.data(), datagram.size());
            pos += length;
            break;
        }
        case 1:
            clock->advanceMillis((op / 4) * 10u);
            tcp.notifyClock(static_cast<uint32_t>(clock->monotonicMillis()));
            break;
        case 2: {
            CPacket p((op / 4) * 37u + 1u, 0);
            std::memset(p.getBuffer(), op, p.size());
            tcp.send(p);
            break;
        }
        default: {
            CPacket p;
            tcp.recv(p, false);
            break;
        }
        }
        check(tcp);
    }
    return 0;
}
