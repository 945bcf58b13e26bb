/*
 * Checks the growable byte buffer: appends keep their order while it grows, resize keeps the
 * leading bytes and sets the length, and a size that cannot be met changes nothing. Most results
 * are read back as strings through contents().
 */
#include "memory/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Korvex::Memory::CBuffer;

namespace {

std::string contents(const CBuffer& buffer)
{
    // A buffer of length 0 answers null, which must not reach the std::string constructor that
    // takes a pointer and a length.
    return buffer.getBuffer() == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(buffer.getBuffer()), buffer.size());
}

TEST(Buffer, AppendsInOrder)
{
    CBuffer buffer;
    EXPECT_EQ(nullptr, buffer.getBuffer());
    EXPECT_EQ(0u, buffer.size());
    EXPECT_EQ(3u, buffer.putBuffer("abc", 3));
    EXPECT_EQ(5u, buffer.putBuffer("defgh", 5));
    EXPECT_EQ(8u, buffer.size());
    EXPECT_EQ("abcdefgh", contents(buffer));
    for (int i = 0; i < 100; ++i) {
        buffer.putBuffer("0123456789", 10);
    }
    EXPECT_EQ(1008u, buffer.size());
    EXPECT_EQ("abcdefgh0123", contents(buffer).substr(0, 12));
}

TEST(Buffer, ResizeKeepsTheContentAndSetsTheLength)
{
    CBuffer buffer;
    buffer.resize(4);
    EXPECT_EQ(4u, buffer.size());
    std::memcpy(buffer.getBuffer(), "wxyz", 4);
    buffer.resize(2);
    EXPECT_EQ("wx", contents(buffer));
    buffer.putBuffer("!", 1);  // fits in the old capacity
    EXPECT_EQ("wx!", contents(buffer));
    buffer.resize(100);
    EXPECT_EQ(100u, buffer.size());
    EXPECT_EQ(0, std::memcmp(buffer.getBuffer(), "wx!", 3));
    buffer.resize(0);
    EXPECT_EQ(nullptr, buffer.getBuffer()) << "length 0 reads as no bytes";
    buffer.clear();
    EXPECT_EQ(0u, buffer.size());
    buffer.putBuffer("q", 1);
    EXPECT_EQ("q", contents(buffer));
}

TEST(Buffer, ImpossibleGrowthLeavesTheBufferUnchanged)
{
    CBuffer buffer;
    buffer.putBuffer("keep", 4);
    // The new length would wrap around: 4 + (SIZE_MAX - 1) comes out as 2. The append has to be
    // refused before any byte of the one-character source is copied.
    EXPECT_EQ(0u, buffer.putBuffer("x", SIZE_MAX - 1));
    buffer.resize(SIZE_MAX - 2);
    EXPECT_EQ("keep", contents(buffer));
    CBuffer empty;
    empty.resize(SIZE_MAX);
    EXPECT_EQ(0u, empty.size());
}

}  // namespace
