// The packet buffers under the engine: accounting, reordering, release on
// acknowledgement, and their refusals.
#include <gtest/gtest.h>

#include "p2p_ptcp/fifo_buffer.h"
#include "p2p_ptcp/receiver_buffer.h"
#include "p2p_ptcp/udp_send_buffer.h"
#include "ptcp_test_util.h"

using namespace Korvex::Nyx;
using Korvex::Memory::CPacket;
using ptcptest::filled;
using ptcptest::PtcpLogLines;

// Checks the limits from both sides: a count may fill the buffer exactly but not exceed it, and
// the capacity may shrink to the held length but not below.
TEST(FifoBuffer, CapacityAndAccountingRefusals)
{
    PtcpLogLines log;
    CFifoBuffer buffer(1000);
    EXPECT_FALSE(buffer.setCapacity(0));
    EXPECT_EQ(buffer.capacity(), 1000u);
    EXPECT_TRUE(log.contains("buffer do not support set zero size"));

    EXPECT_FALSE(buffer.consumeWriteBuffer(0));
    EXPECT_TRUE(buffer.consumeWriteBuffer(900));
    // 900 of 1000 bytes are used, so 101 is one more than fits; the refusal must leave the count
    // at 900.
    EXPECT_FALSE(buffer.consumeWriteBuffer(101));
    EXPECT_TRUE(log.contains("used[101] is larger than left length[100]"));
    EXPECT_EQ(buffer.dataLength(), 900u);
    EXPECT_EQ(buffer.capacity(), 1000u);
    EXPECT_TRUE(buffer.consumeWriteBuffer(100));
    EXPECT_EQ(buffer.writeRemaining(), 0u);

    CFifoBuffer held(1000);
    ASSERT_TRUE(held.consumeWriteBuffer(100));
    EXPECT_FALSE(held.setCapacity(99));
    EXPECT_TRUE(log.contains("new size[99] is lower data length[100]"));
    EXPECT_TRUE(held.setCapacity(100));
    // Starts at 7 so that the 0 below proves the call wrote the value.
    uint32_t n = 7;
    held.getWriteRemaining(&n);
    EXPECT_EQ(n, 0u);
    held.getWriteRemaining(nullptr);
    EXPECT_TRUE(log.contains("remaining invalid param"));
    EXPECT_EQ(held.dataLength(), 100u);
}

// The base class refuses these operations itself; a buffer that supports one has to override it.
TEST(FifoBuffer, BaseOperationsRefuse)
{
    PtcpLogLines log;
    CFifoBuffer buffer(100);
    CPacket p = filled(10, 1);
    int written = 0;
    EXPECT_EQ(buffer.read(p, false), -1);
    EXPECT_EQ(buffer.write(p, &written), -1);
    EXPECT_EQ(buffer.writeOffset(p, 0, &written), fifoFailed);
    EXPECT_FALSE(buffer.consumeReadData(1));
    buffer.pop();  // only logs
    // One message for each of the five calls above.
    EXPECT_GE(log.count("is not support!"), 5);
    EXPECT_EQ(buffer.dataLength(), 0u);
}

// Writes three packets back to front; the fill byte of each gives its place in the expected order.
TEST(ReceiverBuffer, PacketsAheadJoinInOrderWhenTheHoleFills)
{
    CReceiverBuffer buffer(65535);
    int written = 0;
    // This leaves bytes 0 to 299 missing; the next packet covers 100 to 299, so both wait for the
    // first 100 bytes.
    ASSERT_EQ(buffer.writeOffset(filled(100, 3), 300, &written), fifoDone);
    ASSERT_EQ(buffer.writeOffset(filled(200, 2), 100, &written), fifoDone);
    EXPECT_EQ(buffer.storedAheadCount(), 2u);
    EXPECT_EQ(buffer.inOrderCount(), 0u);
    ASSERT_EQ(buffer.writeOffset(filled(100, 1), 0, &written), fifoDone);
    EXPECT_EQ(written, 100);
    EXPECT_EQ(buffer.storedAheadCount(), 0u);
    ASSERT_EQ(buffer.inOrderCount(), 3u);
    // Storing did not count the bytes, and read returns fifoNoRoom while the count is 0. The 400
    // is 100 + 200 + 100.
    ASSERT_TRUE(buffer.consumeWriteBuffer(400));

    CPacket p;
    for (uint8_t expected : {1, 2, 3}) {
        ASSERT_EQ(buffer.read(p, false), fifoDone);
        EXPECT_EQ(p.getBuffer()[0], expected);
    }
    // The three reads took off all 400 bytes, so an empty buffer answers fifoNoRoom, not
    // fifoFailed.
    EXPECT_EQ(buffer.read(p, false), fifoNoRoom);
    EXPECT_EQ(buffer.dataLength(), 0u);

    // The reorder position started again at 0: a new hole works the same way.
    ASSERT_EQ(buffer.writeOffset(filled(50, 5), 50, &written), fifoDone);
    // Had the position stayed at 400, the parked packet would have been stored under key 450 and
    // this write would still have to meet it; after the restart the keys are 50 and 50.
    ASSERT_EQ(buffer.writeOffset(filled(50, 4), 0, &written), fifoDone);
    EXPECT_EQ(buffer.inOrderCount(), 2u);
    EXPECT_EQ(buffer.storedAheadCount(), 0u);
}

// A second packet at the same offset takes the place of the first, and peeking neither removes a
// packet nor lowers the byte count.
TEST(ReceiverBuffer, SameOffsetReplacesAndPeekKeeps)
{
    CReceiverBuffer buffer(65535);
    int written = 0;
    ASSERT_EQ(buffer.writeOffset(filled(100, 7), 100, &written), fifoDone);
    ASSERT_EQ(buffer.writeOffset(filled(100, 8), 100, &written), fifoDone);
    EXPECT_EQ(buffer.storedAheadCount(), 1u);
    // 100 rather than 200, because the replaced packet's size was taken off.
    EXPECT_EQ(buffer.storedAheadBytes(), 100u);
    ASSERT_EQ(buffer.writeOffset(filled(100, 6), 0, &written), fifoDone);
    ASSERT_TRUE(buffer.consumeWriteBuffer(200));

    CPacket first;
    CPacket again;
    ASSERT_EQ(buffer.read(first, true), fifoDone);
    ASSERT_EQ(buffer.read(again, true), fifoDone);
    // Equal pointers show that both peeks returned the same front packet.
    EXPECT_EQ(first.getBuffer(), again.getBuffer());
    // Drops the packet that was peeked, so the next read gets the one that had been parked.
    buffer.pop();
    CPacket second;
    ASSERT_EQ(buffer.read(second, false), fifoDone);
    EXPECT_EQ(second.getBuffer()[0], 8);  // the replacement, not the first copy
    EXPECT_EQ(buffer.dataLength(), 0u);
}

// The limit applies to the used bytes plus the offset, so it moves closer as data is counted.
TEST(ReceiverBuffer, RefusesOffsetsAtOrBeyondCapacity)
{
    CReceiverBuffer buffer(1000);
    int written = 0;
    EXPECT_EQ(buffer.writeOffset(filled(10, 1), 1000, &written), fifoNoRoom);
    EXPECT_EQ(buffer.writeOffset(CPacket(), 0, &written), fifoFailed);
    ASSERT_EQ(buffer.writeOffset(filled(600, 1), 0, &written), fifoDone);
    ASSERT_TRUE(buffer.consumeWriteBuffer(600));
    // 600 + 400 reaches the capacity of 1000 and is refused; 399 gives 999, the last offset
    // allowed.
    EXPECT_EQ(buffer.writeOffset(filled(10, 1), 400, &written), fifoNoRoom);
    EXPECT_EQ(buffer.writeOffset(filled(10, 1), 399, &written), fifoDone);
}

// A read must name the first byte of a packet and then gets all of that packet.
TEST(UdpSendBuffer, ReadsWholePacketsAtBoundaries)
{
    PtcpLogLines log;
    CUdpSendBuffer buffer(1000);
    int written = 0;
    ASSERT_EQ(buffer.write(filled(100, 1), &written), fifoDone);
    ASSERT_EQ(buffer.write(filled(200, 2), &written), fifoDone);
    EXPECT_EQ(written, 200);
    EXPECT_EQ(buffer.dataLength(), 300u);

    FifoPart part{nullptr, 0};
    uint32_t count = 0;
    uint32_t length = 0;
    // Offset 100 is where the second packet starts; the requested length of 1 does not shorten the
    // result.
    ASSERT_EQ(buffer.readOffsetLocked(&part, &count, 1, 100, &length), fifoDone);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(length, 200u);  // whole, whatever length was asked
    EXPECT_EQ(part.data[0], 2);

    // 150 is inside the second packet, 50 bytes past its start, so no part of it is returned.
    EXPECT_EQ(buffer.readOffsetLocked(&part, &count, 10, 150, &length), fifoFailed);
    EXPECT_TRUE(log.contains("offset[50] is less than size[200]!"));
    // 300 equals the held length, one past the last byte, and gives fifoNoRoom instead of
    // fifoFailed.
    EXPECT_EQ(buffer.readOffsetLocked(&part, &count, 10, 300, &length), fifoNoRoom);
    EXPECT_TRUE(log.contains("offset=300, data_length=300"));
    EXPECT_EQ(buffer.readOffsetLocked(nullptr, &count, 10, 0, &length), fifoFailed);
}

// A release that ends inside a packet, or goes past the held data, must change nothing.
TEST(UdpSendBuffer, ReleasesOnlyWholePackets)
{
    PtcpLogLines log;
    CUdpSendBuffer buffer(1000);
    int written = 0;
    ASSERT_EQ(buffer.write(filled(100, 1), &written), fifoDone);
    ASSERT_EQ(buffer.write(filled(100, 2), &written), fifoDone);
    EXPECT_FALSE(buffer.consumeReadData(150));
    EXPECT_TRUE(log.contains("len[50] is less than packet size[100]"));
    // Still 200: the first packet was fully covered by the 150 bytes, yet it was not released
    // either.
    EXPECT_EQ(buffer.dataLength(), 200u);
    EXPECT_FALSE(buffer.consumeReadData(201));
    EXPECT_TRUE(log.contains("consume length[201] is larger than data length[200]"));

    ASSERT_TRUE(buffer.consumeReadData(100));
    EXPECT_EQ(buffer.dataLength(), 100u);
    // Offsets count from the oldest byte still held.
    FifoPart part{nullptr, 0};
    uint32_t count = 0;
    uint32_t length = 0;
    // Offset 0 now finds the second packet, since the first 100 bytes are gone.
    ASSERT_EQ(buffer.readOffsetLocked(&part, &count, 100, 0, &length), fifoDone);
    EXPECT_EQ(part.data[0], 2);
}

// A packet that does not fit whole is refused, and a smaller one may still use the space left.
TEST(UdpSendBuffer, RefusesWhatDoesNotFitWhole)
{
    PtcpLogLines log;
    CUdpSendBuffer buffer(1000);
    int written = 0;
    ASSERT_EQ(buffer.write(filled(928, 1), &written), fifoDone);
    EXPECT_EQ(buffer.writeRemaining(), 72u);
    EXPECT_EQ(buffer.write(filled(100, 2), &written), fifoNoRoom);
    // The refused write replaces the 928 left by the first one with 0.
    EXPECT_EQ(written, 0);
    // This packet passes the validity check and is refused for its size, as the message shows.
    EXPECT_EQ(buffer.write(CPacket(0, 0), &written), fifoFailed);
    EXPECT_TRUE(log.contains("invalid param, packet size=0"));
    // Exactly the 72 bytes left, so the buffer may be filled to its capacity.
    EXPECT_EQ(buffer.write(filled(72, 3), &written), fifoDone);
    EXPECT_EQ(buffer.dataLength(), 1000u);
}
