// What the PTCP suites share: a transport that records datagrams, a segment
// builder for a scripted peer, and a capture of the engine's log.
#ifndef PTCP_TEST_UTIL_H
#define PTCP_TEST_UTIL_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "memory/packet.h"
#include "p2p_ptcp/phony_tcp.h"
#include "p2p_ptcp/ptcp_log.h"

namespace ptcptest {

using Bytes = std::vector<uint8_t>;

// Appends the high byte first on every host: 0x01020304 becomes 01 02 03 04. The segment header
// uses this order.
inline void putBe32(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Appends the low byte first: 0x01020304 becomes 04 03 02 01. The gap list uses this order, unlike
// the header around it.
inline void putLe32(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 24));
}

// The caller ensures that at + 4 does not pass the end. The casts come before the shifts because a
// byte of 0x80 or more, shifted by 24 as an int, would run into the sign bit.
inline uint32_t be32(const Bytes& b, size_t at)
{
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

inline uint32_t le32(const Bytes& b, size_t at)
{
    return (static_cast<uint32_t>(b[at + 3]) << 24) | (static_cast<uint32_t>(b[at + 2]) << 16) |
           (static_cast<uint32_t>(b[at + 1]) << 8) | b[at];
}

// A segment as a peer would send it; ext is the whole extension block
// (length byte first) or empty.
struct Seg {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t control = 0;
    uint8_t flags = 0;
    // The largest value of the 16-bit field, so a scripted peer does not limit the engine unless a
    // test asks for it.
    uint16_t window = 0xFFFF;
    uint32_t tsval = 0;
    uint32_t tsecr = 0;
    Bytes ext;
    Bytes payload;

    // Lays out a 24-byte header: the fixed word at 0, seq at 4, ack at 8, control at 12, flags at
    // 13, window at 14, tsval at 16 and tsecr at 20. The extension starts at 24 and the payload
    // follows it directly.
    Bytes bytes() const
    {
        Bytes b;
        putBe32(b, 0x50544350);
        putBe32(b, seq);
        putBe32(b, ack);
        // A non-zero control byte announces an extension block, so a segment with ext but control
        // 0 goes out with control 1. A control set by the test is kept.
        b.push_back(ext.empty() ? control : (control != 0 ? control : 1));
        b.push_back(flags);
        b.push_back(static_cast<uint8_t>(window >> 8));
        b.push_back(static_cast<uint8_t>(window));
        putBe32(b, tsval);
        putBe32(b, tsecr);
        b.insert(b.end(), ext.begin(), ext.end());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
};

// A gap-list extension block: base, then [first, last] offset pairs.
inline Bytes gapBlock(uint32_t base, const std::vector<std::pair<uint16_t, uint16_t>>& gaps)
{
    Bytes option;
    putLe32(option, base);
    for (const auto& g : gaps) {
        // The first offset sits in the low half and so goes out first: the pair (2, 5) becomes 02
        // 00 05 00.
        putLe32(option, static_cast<uint32_t>(g.first) | (static_cast<uint32_t>(g.second) << 16));
    }
    Bytes block;
    // Counts the two bytes after it and the option, but not itself. One gap makes an option of 8
    // bytes, so the block starts 10, 0, 8 and is 11 bytes long. Up to 62 gaps fit; with 63 the
    // option has 256 bytes and its length byte would wrap to 0.
    block.push_back(static_cast<uint8_t>(option.size() + 2));
    block.push_back(0);
    block.push_back(static_cast<uint8_t>(option.size()));
    block.insert(block.end(), option.begin(), option.end());
    return block;
}

inline Korvex::Memory::CPacket packetOf(const Bytes& bytes)
{
    Korvex::Memory::CPacket p(bytes.size(), 0);
    if (!bytes.empty()) {
        std::copy(bytes.begin(), bytes.end(), p.getBuffer());
    }
    return p;
}

inline Korvex::Memory::CPacket filled(size_t size, uint8_t value)
{
    return packetOf(Bytes(size, value));
}

// Records everything the engine says.
class Recorder : public Korvex::Nyx::IPhonyTcpNotify {
public:
    // No lock guards these members, so a test must not read them while another thread drives the
    // engine.
    std::vector<Bytes> sent;
    int opened = 0;
    int readable = 0;
    int writable = 0;
    int closedError = 0;
    // Kept apart from the error so that a repeated close, or one with error 0, can be told from
    // none.
    int closedCount = 0;
    int writeResult = 0;  // what TcpWritePacket answers

    void OnTcpOpen(Korvex::Nyx::CPhonyTcp*) override { ++opened; }
    void OnTcpReadable(Korvex::Nyx::CPhonyTcp*) override { ++readable; }
    void OnTcpWritable(Korvex::Nyx::CPhonyTcp*) override { ++writable; }
    void OnTcpClosed(Korvex::Nyx::CPhonyTcp*, int error) override
    {
        closedError = error;
        ++closedCount;
    }
    int TcpWritePacket(Korvex::Nyx::CPhonyTcp*, const Korvex::Nyx::PhonyTcpPart* parts,
                       int count) override
    {
        Bytes d;
        for (int i = 0; i < count; ++i) {
            d.insert(d.end(), parts[i].data, parts[i].data + parts[i].length);
        }
        // Recorded before the answer is given, so a datagram refused through writeResult is listed
        // too.
        sent.push_back(d);
        return writeResult;
    }
    Bytes last() const { return sent.empty() ? Bytes() : sent.back(); }
    // Datagrams that carried payload (beyond header and extension).
    std::vector<Bytes> withPayloadFrom(size_t first) const
    {
        std::vector<Bytes> out;
        // first is an index into sent, usually its size before the step under test; at or past the
        // end the result is empty.
        for (size_t i = first; i < sent.size(); ++i) {
            const Bytes& d = sent[i];
            // Byte 24 does not count itself, hence 25: a block that starts with 10 puts the
            // payload at 35. Needs a datagram of at least 24 bytes, or 25 when control is set.
            size_t start = d[12] != 0 ? 25u + d[24] : 24u;
            if (d.size() > start) {
                out.push_back(d);
            }
        }
        return out;
    }
};

// Collects the engine's log lines while it lives.
class PtcpLogLines {
public:
    // Only one object may live at a time, since the sink finds it through a single static pointer.
    // The pointer is set before the sink, so the first line already has a place to go.
    PtcpLogLines()
    {
        instance() = this;
        Korvex::Nyx::setPtcpLogSink(&PtcpLogLines::sink);
    }
    ~PtcpLogLines()
    {
        Korvex::Nyx::setPtcpLogSink(nullptr);
        instance() = nullptr;
    }
    int count(const std::string& fragment) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& line : m_lines) {
            // Counts lines, not occurrences: a line holding the fragment twice adds one.
            n += line.find(fragment) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    // The static lives inside a function so that this header needs no separate definition, and all
    // units that include it share one pointer.
    static PtcpLogLines*& instance()
    {
        static PtcpLogLines* current = nullptr;
        return current;
    }
    // The sink is a plain function without a context argument, so it reaches the object through
    // instance().
    static void sink(int, const char*, int, const char*, const char* text)
    {
        PtcpLogLines* self = instance();
        if (self != nullptr) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_lines.emplace_back(text);
        }
    }
    // Engine threads may log while a test counts; mutable lets the const count() take the lock.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace ptcptest

#endif
