// A deterministic, seeded datagram path for protocol engines that take
// datagrams and a clock: it drops, duplicates, reorders (by extra delay) and
// delays what is put in, and hands out what is due at a given time. Nothing
// here touches a socket or reads a real clock; the same seed gives the same
// fate to the same sequence of datagrams on every machine.
#ifndef TESTSUPPORT_LOSSY_LINK_H
#define TESTSUPPORT_LOSSY_LINK_H

#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

namespace testsupport {

// A small generator with fixed, portable output (splitmix64).
class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // true with the given probability (0..1).
    bool chance(double probability)
    {
        if (probability <= 0) {
            return false;
        }
        return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0) < probability;
    }
    // Uniform in [low, high].
    uint64_t between(uint64_t low, uint64_t high) { return low + next() % (high - low + 1); }

private:
    uint64_t m_state;
};

struct LossyLinkConfig {
    double loss = 0;        // probability that a datagram is dropped
    double duplicate = 0;   // probability that it arrives twice
    double reorder = 0;     // probability that it is held back by extra delay
    uint32_t delayMs = 0;   // one-way delay of every datagram
    uint32_t reorderMs = 30;  // largest extra delay of a held-back datagram
};

struct LossyLinkCounts {
    uint64_t sent = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delivered = 0;
};

// One direction of a path.
class LossyLink {
public:
    LossyLink(uint64_t seed, const LossyLinkConfig& config) : m_random(seed), m_config(config) {}

    void put(const uint8_t* data, size_t size, uint64_t nowMs)
    {
        ++m_counts.sent;
        if (m_random.chance(m_config.loss)) {
            ++m_counts.dropped;
            return;
        }
        int copies = m_random.chance(m_config.duplicate) ? 2 : 1;
        if (copies == 2) {
            ++m_counts.duplicated;
        }
        for (int i = 0; i < copies; ++i) {
            uint64_t due = nowMs + m_config.delayMs;
            if (m_random.chance(m_config.reorder)) {
                ++m_counts.reordered;
                due += m_random.between(1, m_config.reorderMs > 0 ? m_config.reorderMs : 1);
            }
            m_queue.push(Item{due, m_order++, std::vector<uint8_t>(data, data + size)});
        }
    }

    // The next datagram due at or before nowMs, in order of due time (then
    // of entry); false when none is due.
    bool take(uint64_t nowMs, std::vector<uint8_t>& out)
    {
        if (m_queue.empty() || m_queue.top().due > nowMs) {
            return false;
        }
        out = std::move(const_cast<Item&>(m_queue.top()).bytes);
        m_queue.pop();
        ++m_counts.delivered;
        return true;
    }

    // Due time of the next datagram; UINT64_MAX when none is under way.
    uint64_t nextDue() const { return m_queue.empty() ? UINT64_MAX : m_queue.top().due; }
    size_t inFlight() const { return m_queue.size(); }
    const LossyLinkCounts& counts() const { return m_counts; }
    LossyLinkConfig& config() { return m_config; }

private:
    struct Item {
        uint64_t due;
        uint64_t order;
        std::vector<uint8_t> bytes;
        bool operator>(const Item& other) const
        {
            return due != other.due ? due > other.due : order > other.order;
        }
    };
    SeededRandom m_random;
    LossyLinkConfig m_config;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> m_queue;
    uint64_t m_order = 0;
    LossyLinkCounts m_counts;
};

// Both directions of a path between two engines, and the 10 ms clock step
// they expect: the driver moves its clock to nextEvent(), then handle()
// delivers what is due and runs the clock step when its time has come.
class LossyPath {
public:
    LossyPath(uint64_t seed, const LossyLinkConfig& aToB, const LossyLinkConfig& bToA, uint64_t nowMs)
        : m_links{LossyLink(seed * 2 + 1, aToB), LossyLink(seed * 2 + 2, bToA)}, m_nextTick(nowMs + 10)
    {
    }
    // The direction from engine `from` (0 or 1) to the other.
    LossyLink& link(int from) { return m_links[from]; }
    uint64_t nextEvent() const
    {
        uint64_t next = m_nextTick;
        for (const auto& link : m_links) {
            next = next < link.nextDue() ? next : link.nextDue();
        }
        return next;
    }
    // Moves a test clock (monotonicMillis, advanceMillis) to the next event
    // and handles it.
    template <typename TestClock, typename Deliver, typename Tick>
    void step(TestClock& clock, Deliver deliver, Tick tick)
    {
        uint64_t next = nextEvent();
        uint64_t now = clock.monotonicMillis();
        if (next > now) {
            clock.advanceMillis(next - now);
        }
        handle(clock.monotonicMillis(), deliver, tick);
    }
    // deliver(to, bytes) for every datagram due at nowMs, then tick() when
    // the clock step is due.
    template <typename Deliver, typename Tick>
    void handle(uint64_t nowMs, Deliver deliver, Tick tick)
    {
        std::vector<uint8_t> datagram;
        bool any = true;
        while (any) {
            any = false;
            for (int from = 0; from < 2; ++from) {
                if (m_links[from].take(nowMs, datagram)) {
                    any = true;
                    deliver(1 - from, datagram);
                }
            }
        }
        if (nowMs >= m_nextTick) {
            tick();
            m_nextTick += 10;
        }
    }

private:
    LossyLink m_links[2];
    uint64_t m_nextTick;
};

// The packets of a transfer: sizes and bytes follow from the seed and the
// index, so a receiver checks each packet without keeping the sent ones.
class PacketPattern {
public:
    PacketPattern(uint64_t seed, uint32_t minSize, uint32_t maxSize)
        : m_seed(seed), m_min(minSize < 12 ? 12 : minSize), m_max(maxSize < m_min ? m_min : maxSize)
    {
    }
    uint32_t sizeOf(uint64_t index) const
    {
        SeededRandom r(m_seed ^ (index * 0x9E3779B97F4A7C15ull));
        return static_cast<uint32_t>(r.between(m_min, m_max));
    }
    // Index (8 bytes), size (4 bytes), then bytes derived from both.
    void fill(uint64_t index, uint8_t* out, uint32_t size) const
    {
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<uint8_t>(index >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            out[8 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
        uint8_t x = static_cast<uint8_t>(index * 31 + m_seed);
        for (uint32_t i = 12; i < size; ++i) {
            out[i] = static_cast<uint8_t>(x + i * 7);
        }
    }
    // Whether bytes are exactly packet `index`.
    bool check(uint64_t index, const uint8_t* data, size_t size) const
    {
        if (size != sizeOf(index) || size < 12) {
            return false;
        }
        uint64_t got = 0;
        for (int i = 0; i < 8; ++i) {
            got |= static_cast<uint64_t>(data[i]) << (8 * i);
        }
        if (got != index) {
            return false;
        }
        uint8_t x = static_cast<uint8_t>(index * 31 + m_seed);
        for (uint32_t i = 12; i < size; ++i) {
            if (data[i] != static_cast<uint8_t>(x + i * 7)) {
                return false;
            }
        }
        return true;
    }
    // Index written in the first bytes (for a report of what arrived instead).
    static uint64_t indexIn(const uint8_t* data, size_t size)
    {
        uint64_t got = 0;
        for (size_t i = 0; i < 8 && i < size; ++i) {
            got |= static_cast<uint64_t>(data[i]) << (8 * i);
        }
        return got;
    }

private:
    uint64_t m_seed;
    uint32_t m_min;
    uint32_t m_max;
};

}  // namespace testsupport

#endif
