// Helpers for the media buffer suites: packets that count their releases,
// frames with a self-describing header, and a parser for what a client got.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varedovuradi/media_buffer.h"
#include "varedovuradi/media_packet.h"
#include "varedovuradi/sock.h"

namespace mediatest {

using Korvex::VarEdovuradi::CMediaBuffer;
using Korvex::VarEdovuradi::CMediaPacket;
using Korvex::VarEdovuradi::CSockStream;

// Every packet made here, alive now.
inline std::atomic<int>& livePackets() {
    static std::atomic<int> n{0};
    return n;
}

class TestPacket : public CMediaPacket {
public:
    TestPacket(const uint8_t* bytes, size_t n, std::shared_ptr<std::atomic<int>> frameLive)
        : m_bytes(bytes, bytes + n), m_frameLive(std::move(frameLive)) {
        livePackets()++;
        if (m_frameLive) (*m_frameLive)++;
    }
    ~TestPacket() override {
        livePackets()--;
        if (m_frameLive) (*m_frameLive)--;
    }
    void release() override { delete this; }
    unsigned char* data() override { return m_bytes.data(); }

private:
    std::vector<uint8_t> m_bytes;
    std::shared_ptr<std::atomic<int>> m_frameLive;
};

const uint32_t kFrameMagic = 0x314d5246;  // "FRM1"
const uint32_t kSideMagic = 0x45444953;   // "SIDE"
const size_t kHeader = 16;

inline uint8_t payloadByte(uint32_t seq, size_t i) { return static_cast<uint8_t>(seq * 31u + i * 7u + (i >> 9)); }

// A frame: magic, sequence, level, payload length, then the payload.
inline std::vector<uint8_t> makeFrame(uint32_t seq, uint32_t level, size_t payload) {
    std::vector<uint8_t> f(kHeader + payload);
    uint32_t h[4] = {kFrameMagic, seq, level, static_cast<uint32_t>(payload)};
    std::memcpy(f.data(), h, sizeof(h));
    for (size_t i = 0; i < payload; ++i) f[kHeader + i] = payloadByte(seq, i);
    return f;
}

inline std::string makeSide(const std::string& text) {
    std::string s(8, '\0');
    uint32_t h[2] = {kSideMagic, static_cast<uint32_t>(text.size())};
    std::memcpy(&s[0], h, sizeof(h));
    return s + text;
}

// Puts bytes as packets of at most packetSize; the last one completes the
// frame. Returns a count of the frame's packets still alive.
inline std::shared_ptr<std::atomic<int>> putFrame(CMediaBuffer& buf, const std::vector<uint8_t>& bytes, int channel,
                                                  int level, size_t packetSize = 1400) {
    auto live = std::make_shared<std::atomic<int>>(0);
    size_t off = 0;
    do {
        size_t n = std::min(packetSize, bytes.size() - off);
        bool last = off + n >= bytes.size();
        buf.Put(new TestPacket(bytes.data() + off, n, live), static_cast<uint32_t>(n), last ? 1 : 0,
                Korvex::VarEdovuradi::MakeLevelWord(channel, level));
        off += n;
    } while (off < bytes.size());
    return live;
}

// One unit of a client's stream.
struct Unit {
    bool side = false;
    uint32_t seq = 0;
    uint32_t level = 0;
    std::string text;
};

// Cuts a stream into frames and side units, checking every payload byte.
// false (and *error) on anything else; *consumed ends before a trailing
// partial unit.
inline bool parseStream(const std::string& bytes, std::vector<Unit>* units, std::string* error, size_t* consumed) {
    size_t off = 0;
    while (bytes.size() - off >= 8) {
        uint32_t h[4] = {0, 0, 0, 0};
        std::memcpy(h, bytes.data() + off, 8);
        if (h[0] == kSideMagic) {
            if (bytes.size() - off < 8 + h[1]) break;
            Unit u;
            u.side = true;
            u.text = bytes.substr(off + 8, h[1]);
            units->push_back(u);
            off += 8 + h[1];
            continue;
        }
        if (h[0] != kFrameMagic) {
            *error = "no unit starts at byte " + std::to_string(off);
            return false;
        }
        if (bytes.size() - off < kHeader) break;
        std::memcpy(h, bytes.data() + off, kHeader);
        if (bytes.size() - off < kHeader + h[3]) break;
        for (size_t i = 0; i < h[3]; ++i) {
            if (static_cast<uint8_t>(bytes[off + kHeader + i]) != payloadByte(h[1], i)) {
                *error = "frame " + std::to_string(h[1]) + " corrupt at " + std::to_string(i);
                return false;
            }
        }
        Unit u;
        u.seq = h[1];
        u.level = h[2];
        units->push_back(u);
        off += kHeader + h[3];
    }
    *consumed = off;
    return true;
}

// A connected pair: the sender's end (non-blocking, with the given send
// buffer when > 0) and the reader's descriptor.
struct SockPair {
    CSockStream server;
    int client = -1;
    ~SockPair() {
        if (client >= 0) ::close(client);
    }
};

inline void makePair(SockPair& p, int sendBuf) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    if (sendBuf > 0) {
        ASSERT_EQ(0, ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof(sendBuf)));
        ASSERT_EQ(0, ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sendBuf, sizeof(sendBuf)));
    }
    ASSERT_EQ(0, p.server.Attach(fds[0]));
    p.client = fds[1];
}

// Everything the reader can take now, without waiting.
inline std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace mediatest
