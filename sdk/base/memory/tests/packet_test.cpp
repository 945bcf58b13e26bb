// Packets under the default storage (system allocation).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "memory/packet.h"
#include "memory/packet_manager.h"

using Korvex::Memory::CPacket;
using Korvex::Memory::CPacketManager;

namespace {

// One row of the creation table. The capacity and extBuffer fields are compared only where valid
// is true, so their values in refused rows do not matter.
struct CreationCase {
    size_t size;
    size_t extSize;
    bool valid;
    size_t capacity;  // expected under the system policy
    bool extBuffer;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CreationCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const CreationCase& c, std::ostream* os)
{
    *os << "size " << c.size << " ext " << c.extSize;
}

class PacketCreation : public ::testing::TestWithParam<CreationCase> {};

TEST_P(PacketCreation, SizesAndAreas)
{
    const CreationCase& c = GetParam();
    CPacket packet(c.size, c.extSize);
    ASSERT_EQ(c.valid, packet.valid());
    if (!c.valid) {
        return;
    }
    EXPECT_EQ(c.size, packet.size());
    EXPECT_EQ(c.capacity, packet.capacity());
    EXPECT_EQ(c.extSize, packet.getExtSize());
    EXPECT_EQ(c.extBuffer, packet.getExtBuffer() != nullptr);
    if (c.extBuffer) {
        // The extra area follows the data area and is writable to its end.
        std::memset(packet.getExtBuffer(), 0xA5, c.extSize);
        EXPECT_GE(packet.getExtBuffer(), packet.getBuffer() + packet.capacity());
    }
    if (c.size > 0) {
        std::memset(packet.getBuffer(), 0x5A, c.size);
    }
}

// Capacity is the size rounded up to a multiple of 8: 1 becomes 8, while 16 and 1000 stay. The
// last row sits so close to the top of size_t that adding 7 for the rounding wraps around to 2,
// and creation must fail instead of giving a tiny block.
INSTANTIATE_TEST_SUITE_P(
    Table, PacketCreation,
    ::testing::Values(CreationCase{1000, 0, true, 1000, false},
                      CreationCase{0, 128, true, 0, true},
                      CreationCase{0, 0, true, 0, false},
                      CreationCase{1, 255, true, 8, true},  // data rounded to the alignment
                      CreationCase{16, 1, true, 16, true},
                      CreationCase{10, 256, false, 0, false},  // extra area above 255 bytes
                      CreationCase{SIZE_MAX - 4, 0, false, 0, false}),
    [](const ::testing::TestParamInfo<CreationCase>& info) {
        // Test names must be unique and made of letters, digits and underscores. The huge size is
        // spelled size0huge, which keeps the name short and still distinct from the row of size 0.
        return "size" + std::to_string(info.param.size == SIZE_MAX - 4 ? 0 : info.param.size) +
               (info.param.size == SIZE_MAX - 4 ? "huge" : "") + "_ext" +
               std::to_string(info.param.extSize);
    });

TEST(Packet, PutBufferStopsAtCapacityAndResizeMakesRoom)
{
    CPacket packet(1000, 0);
    ASSERT_EQ(1000u, packet.capacity());
    const char bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // A new packet's size already equals its capacity of 1000, so there is no room until resize
    // lowers it.
    EXPECT_EQ(0u, packet.putBuffer(bytes, sizeof(bytes)));
    EXPECT_TRUE(packet.resize(0));
    EXPECT_EQ(10u, packet.putBuffer(bytes, sizeof(bytes)));
    EXPECT_EQ(10u, packet.size());
    EXPECT_EQ(0, std::memcmp(packet.getBuffer(), bytes, sizeof(bytes)));
    // A partial append takes what fits and reports it.
    EXPECT_TRUE(packet.resize(995));
    // 1000 - 995 leaves room for five of the ten bytes.
    EXPECT_EQ(5u, packet.putBuffer(bytes, sizeof(bytes)));
    EXPECT_EQ(1000u, packet.size());
    EXPECT_EQ(0, std::memcmp(packet.getBuffer() + 995, bytes, 5));
    // resize beyond the capacity is refused without change.
    EXPECT_FALSE(packet.resize(1001));
    EXPECT_EQ(1000u, packet.size());
}

TEST(Packet, EmptyPacketAnswersFailureValues)
{
    CPacket packet;
    const char byte = 1;
    EXPECT_FALSE(packet.valid());
    EXPECT_EQ(0u, packet.size());
    EXPECT_EQ(nullptr, packet.getBuffer());
    EXPECT_EQ(nullptr, packet.getExtBuffer());
    EXPECT_EQ(0, packet.getExtSize());
    // Even a length of 0 is refused, as there is no body to record it in.
    EXPECT_FALSE(packet.resize(0));
    EXPECT_EQ(0u, packet.putBuffer(&byte, 1));
    EXPECT_EQ(0u, packet.capacity());
    packet.reset();
    EXPECT_FALSE(packet.valid());
}

TEST(Packet, CopiesShareTheBody)
{
    CPacket a(4, 0);
    ASSERT_TRUE(a.valid());
    std::memcpy(a.getBuffer(), "abcd", 4);
    CPacket b(a);
    CPacket c;
    c = b;
    EXPECT_EQ(a.getBuffer(), c.getBuffer());
    // Handles do not copy on a plain write: a change through c shows up in a and b as well.
    c.getBuffer()[0] = 'z';
    EXPECT_EQ('z', a.getBuffer()[0]);

    c = c;  // self-assignment keeps the body
    c = a;  // same body: nothing changes
    EXPECT_EQ(a.getBuffer(), c.getBuffer());

    CPacket moved(std::move(b));
    // Reading b after the move is intended: the move hands over its hold on the body and must
    // leave it empty.
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(a.getBuffer(), moved.getBuffer());
    a.reset();
    // With a and c reset and b moved from, moved is the only holder left.
    c.reset();
    // The last handle still reaches the bytes.
    EXPECT_EQ(0, std::memcmp(moved.getBuffer(), "zbcd", 4));

    CPacket other(8, 0);
    other = moved;  // drops other's own body
    EXPECT_EQ(moved.getBuffer(), other.getBuffer());
}

// Copy on write: a writer of a shared packet gets its own body, with the
// same bytes, size, capacity and extra area; the other holders keep theirs.
TEST(Packet, MakeWritableCopiesOnlyWhenShared)
{
    CPacket a(6, 4);
    ASSERT_TRUE(a.valid());
    // The size starts at 6. After the reset and the append it is 3, with a capacity of 8, so the
    // copy below has to carry over a size that differs from the one asked for at creation.
    a.resize(0);
    a.putBuffer("abc", 3);
    std::memcpy(a.getExtBuffer(), "HDR!", 4);
    EXPECT_TRUE(a.isWritable());
    // Remembered to show that a sole holder keeps its body in place, so pointers taken earlier
    // stay good.
    uint8_t* const own = a.getBuffer();
    EXPECT_TRUE(a.makeWritable());
    EXPECT_EQ(own, a.getBuffer()) << "a sole holder was copied";

    CPacket b(a);
    EXPECT_FALSE(a.isWritable());
    EXPECT_FALSE(b.isWritable());
    ASSERT_TRUE(b.makeWritable());
    EXPECT_TRUE(b.isWritable());
    // In taking its own body, b gave up its hold on the shared one, which is what makes a writable
    // again without a copy.
    EXPECT_TRUE(a.isWritable()) << "a is the old body's only holder now";
    EXPECT_NE(a.getBuffer(), b.getBuffer());
    EXPECT_EQ(3u, b.size());
    EXPECT_EQ(a.capacity(), b.capacity());
    EXPECT_EQ(4, b.getExtSize());
    EXPECT_EQ(0, std::memcmp(b.getBuffer(), "abc", 3));
    EXPECT_EQ(0, std::memcmp(b.getExtBuffer(), "HDR!", 4));
    b.getBuffer()[0] = 'z';
    b.getExtBuffer()[0] = 'h';
    // b holds 3 of its 8 bytes, so the append fits. It goes behind the copied bytes and must not
    // change a's size, checked below.
    EXPECT_EQ(3u, b.putBuffer("def", 3));
    EXPECT_EQ(0, std::memcmp(a.getBuffer(), "abc", 3));
    EXPECT_EQ(0, std::memcmp(a.getExtBuffer(), "HDR!", 4));
    EXPECT_EQ(3u, a.size());

    // No extra area, no bytes.
    CPacket bare(0, 0);
    ASSERT_TRUE(bare.valid());
    // The second handle makes the body shared, which sends makeWritable down the copying path with
    // nothing to copy.
    CPacket bareCopy(bare);
    EXPECT_TRUE(bareCopy.makeWritable());
    EXPECT_EQ(0u, bareCopy.size());
    EXPECT_EQ(nullptr, bareCopy.getExtBuffer());

    CPacket empty;
    EXPECT_FALSE(empty.isWritable());
    // An empty packet is not given a body; the call fails and leaves it empty.
    EXPECT_FALSE(empty.makeWritable());
    EXPECT_FALSE(empty.valid());
}

TEST(Packet, ConfigAfterFirstUseIsRefused)
{
    // Creates the storage, so the refusal is tested even when this test runs alone.
    CPacket first(16, 0);
    ASSERT_TRUE(first.valid());
    CPacketManager::PoolParameter param;
    CPacketManager::config(CPacketManager::policyPool, nullptr, &param);
    // A size of 0 means that no pool was set up, although the call above asked for one.
    EXPECT_EQ(0u, CPacketManager::instance()->getPoolSize());
    EXPECT_EQ(0u, CPacketManager::instance()->getPoolFreeSize());
    // Still the system policy: a packet far larger than the would-be pool works.
    CPacket big(4 * 1024 * 1024, 0);
    EXPECT_TRUE(big.valid());
}

TEST(PacketDeath, BrokenPoolParametersEndTheProcess)
{
    // The threadsafe style starts the test program anew for each death check instead of only
    // forking. That matters here: earlier tests may have created the storage in this process, and
    // config refuses from then on, whereas the new process reaches the parameter checks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Bad {
        size_t total, chunk, align;
    };
    // Each row differs from 2048/1024/4 in one value: a chunk of 512, a total of 3000 that is no
    // multiple of the chunk, or an alignment of 2. A death can thus be put down to that value.
    const Bad cases[] = {{2048, 512, 4}, {3000, 1024, 4}, {2048, 1024, 2}};
    for (const Bad& bad : cases) {
        CPacketManager::PoolParameter param;
        param.totalSize = bad.total;
        param.chunkSize = bad.chunk;
        param.alignSize = bad.align;
        // The pattern is matched against the child's error output, so a crash for some unrelated
        // reason does not pass.
        EXPECT_DEATH(CPacketManager::config(CPacketManager::policyPool, nullptr, &param), "param->")
            << bad.total << "/" << bad.chunk << "/" << bad.align;
    }
    CPacketManager::MemoryOperator memop;  // nothing bound
    // No pool parameters are given, and the expected text names the unbound malloc, so it is the
    // operator check that has to end the process.
    EXPECT_DEATH(CPacketManager::config(CPacketManager::policyKeep, &memop, nullptr),
                 "memop->malloc.empty");
}

}  // namespace
