/*
 * Checks CMediaFrame's header layout and the sharing between copies. Raw bytes are read through
 * header() as well as through the getters, because a setter and a getter that used the same wrong
 * position would still agree. The multi-byte checks expect the low byte first, so they assume a
 * little-endian machine. A print hook collects log text in g_printed, where the first test looks
 * for getType's warning.
 */
#include "streamframe/mediaframe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/print_log.h"

using Korvex::Memory::CPacket;
using Korvex::Stream::CMediaFrame;

namespace {

std::mutex g_lock;
std::string g_printed;

void capture(const char* text)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_printed += text;
}

// The swap empties the buffer under the lock, so each call returns only what was printed since the
// previous one.
std::string takePrinted()
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::string out;
    out.swap(g_printed);
    return out;
}

TEST(StreamMediaFrame, NewFrameHeader)
{
    CMediaFrame frame(1000);
    ASSERT_TRUE(frame.valid());
    EXPECT_EQ(frame.size(), 0u);
    EXPECT_GE(frame.capacity(), 1000u);
    const uint8_t* h = frame.header();
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < CMediaFrame::kHeaderSize; ++i) {
        int expected = 0;
        // Bytes 1 and 2 are the begin and end flags. Bytes 24 and 25 are the low half of the frame
        // length: 1000 is 0x3e8, so they hold 0xe8 and 3.
        if (i == 1 || i == 2) {
            expected = 1;
        } else if (i == 24) {
            expected = 1000 & 0xff;
        } else if (i == 25) {
            expected = 1000 >> 8;
        }
        EXPECT_EQ(h[i], expected) << "byte " << i;
    }
    EXPECT_EQ(frame.getFrameLength(), 1000u);

    Korvex::Ravud::attachPrintHook(Korvex::Ravud::PrintHook(&capture));
    // Throws away earlier text, so that a match below can only come from the getType call that
    // follows.
    takePrinted();
    EXPECT_EQ(frame.getType(), 0);
    // Detached with a hook built from the same function, so that later tests no longer print into
    // the buffer.
    Korvex::Ravud::detachPrintHook(Korvex::Ravud::PrintHook(&capture));
    EXPECT_NE(takePrinted().find("CMediaFrame::getType unknown frame type:"), std::string::npos);
}

TEST(StreamMediaFrame, TypesAndEncodeTypes)
{
    struct Case {
        int type;
        int kind;
        // Header bytes expected after setType and setEncodeType(7). For 'A' the code lands in byte
        // 16. For 'M', 'D' and 'S' byte 16 holds the letter, so the code goes to byte 17. For 'I',
        // 'P' and 'J' the letter is in byte 18 and the code in byte 17.
        int byte16, byte17, byte18;
    } cases[] = {
        {'A', 'A', 7, 0, 0},   {'M', 'X', 'M', 7, 0}, {'D', 'X', 'D', 7, 0},
        {'S', 'X', 'S', 7, 0}, {'I', 'V', 0, 7, 'I'}, {'P', 'V', 0, 7, 'P'},
        {'J', 'V', 0, 7, 'J'},
    };
    for (const Case& c : cases) {
        CMediaFrame frame(16);
        frame.setEncodeType(9);  // before any type: nothing
        EXPECT_EQ(frame.header()[16] | frame.header()[17], 0);
        frame.setType(c.type);
        frame.setEncodeType(7);
        EXPECT_EQ(frame.getType(), c.type);
        EXPECT_EQ(frame.getKind(), c.kind);
        EXPECT_EQ(frame.header()[16], c.byte16) << static_cast<char>(c.type);
        EXPECT_EQ(frame.header()[17], c.byte17) << static_cast<char>(c.type);
        EXPECT_EQ(frame.header()[18], c.byte18) << static_cast<char>(c.type);
    }
}

TEST(StreamMediaFrame, FieldsAtTheirPositions)
{
    CMediaFrame frame(8);
    frame.setStreamNumber(0x01020304);
    frame.setSequence(-2);
    frame.setNewFormat(-3);
    for (int i = 0; i < 6; ++i) {
        // Each index gets its own repeated byte, 0x11 for index 0 up to 0x66 for index 5, so a
        // wrong or overlapping offset shows in any byte.
        frame.setTimeStamp(0x1111111111111111ULL * static_cast<uint64_t>(i + 1), i);
    }
    // Indexes just outside 0 to 5 must write nothing. Index 6 would fall on byte 72 and overwrite
    // the sequence, which is checked below.
    frame.setTimeStamp(99, 6);
    frame.setTimeStamp(99, -1);
    frame.setTime(12.3456);
    const uint8_t* h = frame.header();
    EXPECT_EQ(h[4], 0x04);
    EXPECT_EQ(h[7], 0x01);
    EXPECT_EQ(frame.getStreamNumber(), 0x01020304);
    EXPECT_EQ(frame.getSequence(), -2);
    // The sequence -2 is 0xfffffffe, so its low byte is 0xfe.
    EXPECT_EQ(h[72], 0xfe);
    EXPECT_EQ(frame.getNewFormat(), -3);
    EXPECT_EQ(frame.getFrameFlag(), -3);
    EXPECT_EQ(h[8], 0x11);
    EXPECT_EQ(h[32], 0x22);
    // Index 5 starts at 32 + 4 * 8 = 64.
    EXPECT_EQ(h[64], 0x66);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(frame.getTimeStamp(i), 0x1111111111111111ULL * static_cast<uint64_t>(i + 1));
    }
    EXPECT_EQ(frame.getTimeStamp(6), 0u);
    EXPECT_EQ(frame.getTimeStamp(-1), 0u);
    EXPECT_EQ(h[28], 12);
    // 0.3456 s is 345.6 ms, which is cut to 345; rounding would give 346.
    EXPECT_EQ(h[76] | (h[77] << 8), 345);
    EXPECT_DOUBLE_EQ(frame.getTime(), 12.345);
    // Bytes outside the fields stay zero.
    for (int i : {19, 20, 21, 22, 23, 78, 100, 127}) {
        EXPECT_EQ(h[i], 0) << i;
    }
    frame.setTime(1e300);  // out of range: no undefined conversion
    EXPECT_DOUBLE_EQ(frame.getTime(), 0.0);
}

TEST(StreamMediaFrame, EmptyFrameAndShortExtraArea)
{
    CMediaFrame empty;
    // This packet has a body, but its extra area of 16 bytes is below the 128 that header()
    // requires, so it must behave like the empty frame.
    CMediaFrame shortHeader(CPacket(10, 16));
    for (CMediaFrame* f : {&empty, &shortHeader}) {
        f->setType('I');
        f->setEncodeType(1);
        f->setStreamNumber(5);
        f->setTimeStamp(5, 0);
        f->setTime(5.5);
        f->setSequence(5);
        f->setNewFormat(5);
        EXPECT_EQ(f->header(), nullptr);
        EXPECT_EQ(f->getType(), 0);
        EXPECT_EQ(f->getStreamNumber(), 0);
        EXPECT_EQ(f->getTimeStamp(0), 0u);
        EXPECT_EQ(f->getTime(), 0.0);
        EXPECT_EQ(f->getSequence(), 0);
        EXPECT_EQ(f->getNewFormat(), 0);
    }
}

TEST(StreamMediaFrame, CopiesShareHeaderAndBytes)
{
    CMediaFrame a(64);
    a.setType('A');
    CMediaFrame b = a;
    b.setSequence(42);
    b.setType('P');
    ASSERT_EQ(b.putBuffer("abc", 3), 3u);
    EXPECT_EQ(a.getSequence(), 42);
    EXPECT_EQ(a.getType(), 'P');
    // The bytes were put through b, so the data length too belongs to the shared body and not to
    // each copy.
    EXPECT_EQ(a.size(), 3u);
    // Passing through a plain CPacket loses nothing, because the header lives in the packet and
    // not in members of CMediaFrame.
    CMediaFrame c{CPacket(a)};
    EXPECT_EQ(c.getSequence(), 42);
}

// Copies of one frame dropped on many threads: the body goes exactly once.
TEST(StreamMediaFrame, CopiesAcrossThreads)
{
    for (int round = 0; round < 50; ++round) {
        CMediaFrame frame(256);
        frame.setSequence(round);
        std::vector<std::thread> threads;
        std::atomic<int> seen{0};
        for (int t = 0; t < 4; ++t) {
            // The capture gives each thread its own copy, and the body makes one more, so
            // references are taken and dropped on several threads at once. The header is only read
            // here, as writes to a shared body are not locked.
            threads.emplace_back([copy = frame, &seen, round]() mutable {
                CMediaFrame local = copy;
                if (local.getSequence() == round) {
                    ++seen;
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(seen.load(), 4);
    }
}

}  // namespace
