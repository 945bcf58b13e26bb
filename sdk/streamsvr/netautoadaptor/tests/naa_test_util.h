// A frame made of plain fields, for the queue and policy tests.
#ifndef NETAUTOADAPTOR_TESTS_NAA_TEST_UTIL_H
#define NETAUTOADAPTOR_TESTS_NAA_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "netautoadaptor/media_frame.h"
#include "netautoadaptor/naa_types.h"

namespace naatest {

using Korvex::NetAutoAdaptor::IMediaFrame;
using Korvex::NetAutoAdaptor::MediaFramePtr;

// Supplies in-memory media frames and user records to the queue, policy and channel tests. A frame
// owns its bytes, and a read offset marks how far a consumer has got: current() points at the
// offset, while length() keeps giving the full size. makeFrame wraps a new frame in the shared
// pointer type that the policy takes.
class FakeFrame : public IMediaFrame {
public:
    FakeFrame(int level, int length, int64_t timeStamp, int sequence)
        : m_level(level), m_data(static_cast<size_t>(length)), m_timeStamp(timeStamp), m_sequence(sequence)
    {
        for (size_t i = 0; i < m_data.size(); ++i) {
            // Byte i is sequence plus i, cut to 8 bits: sequence 10 at index 250 gives 4. Tests
            // rebuild the same pattern to check order.
            m_data[i] = static_cast<uint8_t>(sequence + static_cast<int>(i));
        }
    }
    const uint8_t* current() override { return m_data.data() + m_offset; }
    int length() override { return static_cast<int>(m_data.size()); }
    void setLevel(int level) override { m_level = level; }
    void setTimeStamp(int64_t ms) override { m_timeStamp = ms; }
    int getLevel() override { return m_level; }
    int getSequence() override { return m_sequence; }
    int64_t getTimeStamp() override { return m_timeStamp; }
    int advance(int n) override
    {
        // The offset stops at the end: 500 plus 600 in a frame of 1000 gives 1000. Advancing by 0
        // just reads the offset.
        const int total = length();
        m_offset = m_offset + n < total ? m_offset + n : total;
        return m_offset;
    }
    bool valid() override { return true; }
    int offset() const { return m_offset; }

private:
    int m_level;
    std::vector<uint8_t> m_data;
    int64_t m_timeStamp;
    int m_sequence;
    int m_offset = 0;
};

inline MediaFramePtr makeFrame(int level, int length, int64_t timeStamp = 0, int sequence = 0)
{
    return MediaFramePtr(new FakeFrame(level, length, timeStamp, sequence));
}

inline Korvex::NetAutoAdaptor::UserInfo userInfo(int channel, int stream = 0, int uid = 1)
{
    Korvex::NetAutoAdaptor::UserInfo ui{};
    ui.ChannelId = channel;
    ui.StreamType = stream;
    ui.Uid = uid;
    return ui;
}

}  // namespace naatest

#endif
