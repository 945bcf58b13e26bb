// The adaptive-sending frame wrapper: one read position over the extra packet
// and the data.
#include <gtest/gtest.h>

#include <cstring>

#include "infra/error.h"
#include "streamsvr_transport/naa_media_frame.h"

using namespace Korvex;
using namespace Korvex::StreamSvr;

namespace {

// Byte i of the data holds i, so a read position can be checked by the value found there; the
// extra packet is filled with 0xEE to tell the two apart. With extraSize 0 no extra packet is set.
CMediaFrame frameWithExtra(int dataSize, int extraSize)
{
    CMediaFrame f(dataSize, MEDIA_MEMORY_PACKET);
    std::vector<uint8_t> data(dataSize);
    for (int i = 0; i < dataSize; ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    f.putBuffer(data.data(), dataSize);
    if (extraSize > 0) {
        Memory::CPacket extra(static_cast<size_t>(extraSize), 0);
        memset(extra.getBuffer(), 0xEE, static_cast<size_t>(extraSize));
        f.setExtraPacket(extra);
    }
    return f;
}

TEST(NaaMediaFrameTest, PositionRunsOverTheExtraPacketThenTheData)
{
    CMediaFrame f = frameWithExtra(100, 12);
    CNAAMediaFrameImpl w(f);
    EXPECT_EQ(w.length(), 112);
    // remaining() stops at the end of the current piece, not of the frame: 12 here although 112
    // bytes lie ahead, then 100 once the position has crossed into the data.
    EXPECT_EQ(w.remaining(), 12);
    EXPECT_EQ(w.current(), f.getExtraPacket().getBuffer());
    EXPECT_EQ(w.advance(12), 12);
    EXPECT_EQ(w.remaining(), 100);
    EXPECT_EQ(w.current(), f.getBuffer());
    EXPECT_EQ(w.advance(5), 17);
    EXPECT_EQ(*w.current(), 5);
    // Steps may be negative: 17 - 5 lands on 12, the first data byte again, and a step of 0 just
    // reports the position.
    EXPECT_EQ(w.advance(-5), 12);
    EXPECT_EQ(w.advance(0), 12);
    // Out-of-range steps are clamped: 12 + 500 gives 112, the length, and further down 112 - 1000
    // gives 0.
    EXPECT_EQ(w.advance(500), 112);
    EXPECT_EQ(w.remaining(), 0);
    // A step that would overflow the position ends at the frame's end too.
    EXPECT_EQ(w.advance(0x7fffffff), 112);
    EXPECT_EQ(w.advance(-1000), 0);
}

TEST(NaaMediaFrameTest, WithoutExtraPacket)
{
    // The frame passed in is a temporary, so the wrapper needs its own hold on the memory for the
    // reads below.
    CNAAMediaFrameImpl w(frameWithExtra(100, 0));
    EXPECT_EQ(w.length(), 100);
    EXPECT_EQ(w.advance(40), 40);
    EXPECT_EQ(w.remaining(), 60);
    EXPECT_EQ(*w.current(), 40);
}

TEST(NaaMediaFrameTest, FieldsGoToTheSharedFrame)
{
    CMediaFrame f = frameWithExtra(10, 0);
    CNAAMediaFrameImpl w(f);
    w.setLevel(-11);
    w.setSequence(77);
    w.setStreamNumber(4);
    w.setTime(1234);
    w.setType('I');
    w.setSpare(9);
    w.setTimeStamp(5555);
    EXPECT_EQ(w.getLevel(), -11);
    EXPECT_EQ(w.getSequence(), 77);
    EXPECT_EQ(w.getStreamNumber(), 4);
    EXPECT_EQ(w.getTime(), 1234);
    EXPECT_EQ(w.getSpare(), 9);
    EXPECT_EQ(w.getTimeStamp(), 5555);
    EXPECT_TRUE(w.valid());
    EXPECT_EQ(w.getMediaFrame()->getType(), 'I');
    // The wrapper shares the packet: the frame sees the same fields.
    EXPECT_EQ(f.getSequence(), 77);
    EXPECT_EQ(f.getStreamNumber(), 4);

    // With a raw-memory frame of size 0 these getters answer -1 instead of failing.
    CMediaFrame raw(0, MEDIA_MEMORY_RAW);
    CNAAMediaFrameImpl r(raw);
    EXPECT_EQ(r.getSequence(), -1);
    EXPECT_EQ(r.getStreamNumber(), -1);
    EXPECT_EQ(r.getTime(), -1);
}

TEST(NaaMediaFrameTest, InterfaceDefaultsSupportNothing)
{
    NetAutoAdaptor::IMediaFrame plain;
    EXPECT_EQ(plain.current(), nullptr);
    EXPECT_EQ(plain.length(), -1);
    EXPECT_EQ(plain.advance(3), -1);
    EXPECT_FALSE(plain.valid());
    // Cleared before each call, so that the code read afterwards can only come from that call.
    Ravud::setLastError(0);
    EXPECT_FALSE(plain.reserved1());
    EXPECT_EQ(Ravud::getLastError(), 0x10030010u);
    Ravud::setLastError(0);
    EXPECT_FALSE(plain.reserved16());
    EXPECT_EQ(Ravud::getLastError(), 0x10030010u);
    // Shared pointers release the wrapper through the interface.
    NetAutoAdaptor::MediaFramePtr p(new CNAAMediaFrameImpl(frameWithExtra(4, 0)));
    EXPECT_EQ(p->length(), 4);
}

}  // namespace
