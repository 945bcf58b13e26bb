#include <stdint.h>

#include <deque>
#include <mutex>
#include <vector>

#include "component/component.h"
#include "streamsvr_transport/rtp_resort.h"

namespace Korvex {
namespace StreamSvr {

namespace {

const int kDefaultWindow = 32;
const int kMaxWindow = 1024;

bool isRtp(const CMediaFrame& frame)
{
    return frame.valid() && frame.getBuffer() != nullptr && frame.size() >= 12 && (frame.getBuffer()[0] >> 6) == 2;
}

uint16_t sequenceOf(const CMediaFrame& frame)
{
    const uint8_t* p = frame.getBuffer();
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

// Holds packets ahead of the next expected sequence number in a ring of
// window slots (slot k = expected + k) and hands out each run that becomes
// complete. A packet window or more ahead gives up on the oldest missing
// ones, so a lost packet delays the stream by at most the window. The first
// packet is held until the second comes, in case that one is older. Packets
// behind the expected number (duplicates, or too late) are dropped; a jump
// of more than twice the window either way is a new stream: everything held
// goes out, then the new packet.
class CRtpResort : public IRtpResort {
public:
    explicit CRtpResort(int window) : m_window(window), m_slots(static_cast<size_t>(window)) {}

    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override
    {
        return Ravud::CVersion("IRtpResort", 1, 0, 0, "$Rev: 0 $", "Dec 16 2026");
    }

    bool bypass(const RtpResortPacket& packet) override { return !isRtp(packet.frame); }

    void input(RtpResortPacket& packet, int& status) override
    {
        if (!isRtp(packet.frame)) {
            // Not for us; deliver it in its place.
            packet.first = 1;
            m_ready.push_back(packet);
            status = statusReady;
            return;
        }
        const uint16_t seq = sequenceOf(packet.frame);
        packet.second = seq;
        if (!m_started) {
            m_started = true;
            m_expected = seq;
        }
        const int distance = static_cast<int16_t>(static_cast<uint16_t>(seq - m_expected));
        if (distance < -2 * m_window || distance >= 2 * m_window) {
            releaseAllHeld();
            m_expected = static_cast<uint16_t>(seq + 1);
            m_head = 0;
            m_priming = false;
            packet.first = 1;
            m_ready.push_back(packet);
            status = statusFlush;
            return;
        }
        if (m_priming && m_held == 0) {
            // The first packet waits for the second, which may be older.
            m_slots[index(0)] = packet;
            m_slots[index(0)].first = 1;
            m_held = 1;
            status = statusHeld;
            return;
        }
        if (m_priming && distance < 0 && -distance < m_window) {
            backUp(-distance);
        } else if (distance < 0) {
            status = m_ready.empty() ? statusHeld : statusReady;
            return;
        }
        m_priming = false;
        int k = distance < 0 ? 0 : distance;
        while (k >= m_window) {
            releaseHead();
            --k;
        }
        RtpResortPacket& slot = m_slots[index(k)];
        if (slot.first == 0) {
            slot = packet;
            slot.first = 1;
            ++m_held;
        }
        while (m_slots[index(0)].first != 0) {
            releaseHead();
        }
        status = m_ready.empty() ? statusHeld : statusReady;
    }

    bool output(RtpResortPacket& packet, bool flush) override
    {
        if (m_ready.empty() && flush) {
            while (m_held > 0 && m_slots[index(0)].first == 0) {
                releaseHead();
            }
            if (m_held > 0) {
                releaseHead();
            }
        }
        if (m_ready.empty()) {
            return false;
        }
        packet = m_ready.front();
        m_ready.pop_front();
        m_priming = false;
        return true;
    }

private:
    size_t index(int k) const { return static_cast<size_t>((m_head + k) % m_window); }

    // Hands out the expected packet when held and moves on by one.
    void releaseHead()
    {
        RtpResortPacket& slot = m_slots[index(0)];
        if (slot.first != 0) {
            m_ready.push_back(slot);
            slot = RtpResortPacket();
            --m_held;
        }
        m_head = (m_head + 1) % m_window;
        m_expected = static_cast<uint16_t>(m_expected + 1);
    }

    // Moves the expected number back by n; the first packet came late.
    void backUp(int n)
    {
        m_head = (m_head + m_window - n) % m_window;
        m_expected = static_cast<uint16_t>(m_expected - n);
    }

    void releaseAllHeld()
    {
        for (int k = 0; k < m_window && m_held > 0; ++k) {
            releaseHead();
        }
    }

    const int m_window;
    std::vector<RtpResortPacket> m_slots;
    std::deque<RtpResortPacket> m_ready;
    int m_head = 0;
    int m_held = 0;
    bool m_started = false;
    bool m_priming = true;  // nothing handed out yet
    uint16_t m_expected = 0;
};

class CRtpResortFactory : public IRtpResort::IFactory {
public:
    const char* getClassId() const override { return "Local"; }
    IRtpResort* create() override
    {
        int window;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            window = m_window;
        }
        return new CRtpResort(window);
    }
    void setWindow(int window)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_window = window;
    }

private:
    std::mutex m_lock;
    int m_window = kDefaultWindow;
};

CRtpResortFactory& factory()
{
    // Lives to the process end, so components made from it never outlive it.
    static CRtpResortFactory* const instance = new CRtpResortFactory;
    return *instance;
}

}  // namespace

void registerRtpResortComponent(int window)
{
    factory().setWindow(window >= 2 && window <= kMaxWindow ? window : kDefaultWindow);
    factory().registerFactory(IRtpResort::iid);
}

void unregisterRtpResortComponent()
{
    factory().unregisterFactory(IRtpResort::iid);
}

}  // namespace StreamSvr
}  // namespace Korvex
