/*
 * Pins down two buffers: CSPDynamicBuffer, which grows in steps, and CLogicData, which presents
 * unread bytes of earlier input and the newest block as one run of logical positions. The
 * CLogicData tests work in passes: Attach hands over a block, reads address positions in the
 * joined run, Consume says how many leading bytes are done, and the next Attach keeps the rest in
 * front of its own block. Init has to succeed before the first Attach. Byte values are chosen so
 * that a mismatch shows which input a position came from.
 */
#include "streamparser/logic_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "streamparser/sp_result.h"

using namespace Korvex::StreamParser;

namespace {

// Values wrap at 256, so counting(8000) repeats its pattern every 256 bytes.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Six saved bytes (4..9) in front of a ten-byte block (100..109).
struct SixSavedTenNew {
    CLogicData data;
    // Both blocks are members so that they last as long as the reads: GetData can return a pointer
    // straight into second.
    std::vector<uint8_t> first = counting(10);
    std::vector<uint8_t> second = counting(10, 100);
    SixSavedTenNew()
    {
        EXPECT_EQ(SP_OK, data.Init(0));
        EXPECT_EQ(SP_OK, data.Attach(first.data(), 10));
        EXPECT_EQ(SP_OK, data.Consume(4));  // saved: 4..9
        EXPECT_EQ(SP_OK, data.Attach(second.data(), 10));
    }
};

}  // namespace

TEST(CSPDynamicBuffer, GrowthSequence)
{
    CSPDynamicBuffer buffer;
    ASSERT_EQ(SP_OK, buffer.Grow(false));
    std::vector<int32_t> capacities{buffer.Capacity()};
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(SP_OK, buffer.Grow(false));
        capacities.push_back(buffer.Capacity());
    }
    // Doubling goes on up to 256000; above that each step adds 0x10000, so 262144 + 65536 = 327680
    // and then 393216.
    EXPECT_EQ((std::vector<int32_t>{16384, 32768, 65536, 131072, 262144, 327680, 393216}), capacities);
    // 256000 itself still doubles.
    EXPECT_EQ(512000, CSPDynamicBuffer::NextCapacity(256000));
    EXPECT_EQ(256001 + 0x10000, CSPDynamicBuffer::NextCapacity(256001));
}

TEST(CSPDynamicBuffer, ReserveZeroFillsAndAppendKeepsContent)
{
    CSPDynamicBuffer buffer;
    ASSERT_EQ(SP_OK, buffer.Reserve(64));
    EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(buffer.Data(), buffer.Data() + 64));
    std::vector<uint8_t> bytes = counting(200);
    // A refused append stores nothing: the two appends of 100 bytes below still end at length 200.
    EXPECT_EQ(SP_ERR_OVERFLOW, buffer.TryAppend(bytes.data(), 200));
    ASSERT_EQ(SP_OK, buffer.Append(bytes.data(), 100, false));
    ASSERT_EQ(SP_OK, buffer.Append(bytes.data() + 100, 100, false));
    EXPECT_EQ(200, buffer.Length());
    EXPECT_EQ(bytes, std::vector<uint8_t>(buffer.Data(), buffer.Data() + 200));
    EXPECT_EQ(SP_ERR_ARGUMENT, buffer.Append(nullptr, 1, false));
    EXPECT_EQ(SP_OK, buffer.Append(bytes.data(), 0, false));
}

TEST(CSPDynamicBuffer, OneLargeAppendReachesTheSameCapacityAsRepeatedGrowth)
{
    CSPDynamicBuffer buffer;
    std::vector<uint8_t> big(1000000, 7);
    ASSERT_EQ(SP_OK, buffer.Append(big.data(), static_cast<int32_t>(big.size()), false));
    // Doubling reaches 262144, then twelve steps of 65536 end at 1048576, the first capacity that
    // holds 1000000 bytes.
    int32_t expected = 16384;
    while (expected < 1000000) {
        expected = CSPDynamicBuffer::NextCapacity(expected);
    }
    EXPECT_EQ(expected, buffer.Capacity());
    EXPECT_EQ(big, std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length()));
}

TEST(CLogicData, StraddlingReadMovesOnlyWhatItNeeds)
{
    SixSavedTenNew f;
    ASSERT_EQ(16, f.data.GetSize());
    EXPECT_EQ(100, f.data.GetByte(6));
    EXPECT_EQ(9, f.data.GetByte(5));
    EXPECT_EQ(4, f.data.Consumed());
    // Positions 4 and 5 are saved bytes, 6 and 7 belong to the block, so one contiguous pointer
    // needs the block's first bytes copied behind the saved ones.
    const uint8_t* p = f.data.GetData(4, 4);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((std::vector<uint8_t>{8, 9, 100, 101}), std::vector<uint8_t>(p, p + 4));
    EXPECT_EQ(16, f.data.GetSize());
    // Logical positions did not move.
    EXPECT_EQ(102, f.data.GetByte(8));
    const uint8_t* tail = f.data.GetData(8, 8);
    ASSERT_NE(nullptr, tail);
    EXPECT_EQ(counting(8, 102), std::vector<uint8_t>(tail, tail + 8));
    // A block part is handed out in place.
    EXPECT_EQ(f.second.data() + 9, f.data.GetData(15, 1));
}

TEST(CLogicData, RangeChecks)
{
    SixSavedTenNew f;
    const int32_t size = f.data.GetSize();
    // An empty range still needs an offset inside the data: size - 1 is accepted, size is not.
    EXPECT_NE(nullptr, f.data.GetData(3, 0));
    EXPECT_NE(nullptr, f.data.GetData(size - 1, 0));
    EXPECT_EQ(nullptr, f.data.GetData(size, 0));
    EXPECT_EQ(nullptr, f.data.GetData(-1, 1));
    EXPECT_EQ(nullptr, f.data.GetData(10, 7));
    EXPECT_EQ(nullptr, f.data.GetData(0, size + 1));
    // 1 + INT32_MAX does not fit in int32_t, so the bound has to hold without relying on that sum.
    EXPECT_EQ(nullptr, f.data.GetData(1, INT32_MAX));
    // Zero is also an ordinary byte value, so the result of GetByte does not tell a caller that
    // the position was out of range.
    EXPECT_EQ(0, f.data.GetByte(size));
    EXPECT_EQ(0, f.data.GetByte(-1));
    uint16_t word = 0;
    // Position 5 is the last saved byte, 9, and position 6 the first block byte, 100 (0x64), so
    // the big-endian read across the seam gives 0x0964.
    EXPECT_TRUE(f.data.ReadUInt16BE(5, &word));
    EXPECT_EQ(0x0964, word);
    EXPECT_FALSE(f.data.ReadUInt16BE(size - 1, &word));
    EXPECT_EQ(SP_ERR_ARGUMENT, f.data.Consume(-1));
    EXPECT_EQ(SP_ERR_ARGUMENT, f.data.Consume(size + 1));
}

TEST(CLogicData, WithoutInputNothingIsReadable)
{
    CLogicData data;
    ASSERT_EQ(SP_OK, data.Init(123));
    EXPECT_EQ(nullptr, data.GetData(0, 0));
    // Before any Attach even Consume(0) is refused, although with input it means keep everything.
    EXPECT_EQ(SP_ERR_MEMORY, data.Consume(0));
    EXPECT_EQ(SP_ERR_MEMORY, data.Attach(nullptr, 4));
    CLogicData uninitialised;
    uint8_t byte = 1;
    EXPECT_EQ(SP_ERR_MEMORY, uninitialised.Attach(&byte, 1));
}

TEST(CLogicData, NullAttachKeepsThePreviousState)
{
    SixSavedTenNew f;
    // No Consume was called in this pass, so a successful Attach would drop all 16 bytes; the
    // refusal must come before that drop.
    EXPECT_EQ(SP_ERR_MEMORY, f.data.Attach(nullptr, 3));
    EXPECT_EQ(16, f.data.GetSize());
    EXPECT_EQ(100, f.data.GetByte(6));
}

TEST(CLogicData, ConsumedCountsWhatEachPassDropped)
{
    CLogicData data;
    ASSERT_EQ(SP_OK, data.Init(0));
    std::vector<uint8_t> a = counting(20), b = counting(10, 50), c = counting(5, 80), d = counting(3, 90);
    ASSERT_EQ(SP_OK, data.Attach(a.data(), 20));
    ASSERT_EQ(SP_OK, data.Consume(20 - 4));  // keep the last 4
    ASSERT_EQ(SP_OK, data.Attach(b.data(), 10));
    // Consumed is the stream offset of logical position 0, which is why byte 0 below has the value
    // 16.
    EXPECT_EQ(16, data.Consumed());
    EXPECT_EQ(16, data.GetByte(0));
    EXPECT_EQ(50, data.GetByte(4));
    ASSERT_EQ(SP_OK, data.Consume(0));  // keep everything
    ASSERT_EQ(SP_OK, data.Attach(c.data(), 5));
    EXPECT_EQ(16, data.Consumed());
    EXPECT_EQ(19, data.GetSize());
    // Keeping nothing counts the whole pass.
    ASSERT_EQ(SP_OK, data.Consume(data.GetSize()));
    ASSERT_EQ(SP_OK, data.Attach(d.data(), 3));
    // The 16 bytes dropped earlier plus all 19 held in the last pass.
    EXPECT_EQ(35, data.Consumed());
    // So does a pass that asks to keep nothing at all.
    ASSERT_EQ(SP_OK, data.Attach(a.data(), 20));
    // No Consume came after d was attached, so its three bytes are dropped: 35 + 3 = 38.
    EXPECT_EQ(38, data.Consumed());
    // Frame positions are logical; the offsets add the 38 dropped bytes, giving 38 + 12 = 50 and
    // 38 + 10 = 48.
    data.SetFramePos(12, 10);
    int64_t body = 0, frame = 0;
    data.GetFrameOffset(&body, &frame);
    EXPECT_EQ(50, body);
    EXPECT_EQ(48, frame);
    data.Clear();
    EXPECT_EQ(0, data.Consumed());
    EXPECT_EQ(0, data.GetSize());
}

TEST(CLogicData, SavedPointersSurviveGrowthWithinAPass)
{
    CLogicData data;
    ASSERT_EQ(SP_OK, data.Init(0));
    std::vector<uint8_t> head = counting(8000);
    ASSERT_EQ(SP_OK, data.Attach(head.data(), 8000));
    ASSERT_EQ(SP_OK, data.Consume(0));
    std::vector<uint8_t> block(2000000);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(SP_OK, data.Attach(block.data(), static_cast<int32_t>(block.size())));
    const uint8_t* early = data.GetData(0, 100);
    ASSERT_NE(nullptr, early);
    // Several straddling reads, each growing the saved part, some by more
    // than one step at once.
    std::vector<const uint8_t*> kept{early};
    // Despite its name, end is passed as a length from position 10, so each read runs from the
    // 8000 saved bytes into the block.
    for (int32_t end : {20000, 40000, 300000, 1500000}) {
        const uint8_t* p = data.GetData(10, end);
        ASSERT_NE(nullptr, p);
        kept.push_back(p);
    }
    // Every pointer handed out in this pass still reads the right bytes
    // (AddressSanitizer reports it otherwise).
    EXPECT_EQ(0, std::memcmp(early, head.data(), 100));
    for (size_t i = 1; i < kept.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(kept[i], head.data() + 10, 100));
    }
    // The last byte read is at logical position 1500009; less the 8000 saved bytes, that is block
    // index 1492009.
    EXPECT_EQ(block[1500000 + 10 - 8000 - 1], data.GetData(10, 1500000)[1500000 - 1]);
    // The next pass may free them.
    ASSERT_EQ(SP_OK, data.Attach(head.data(), 10));
}
