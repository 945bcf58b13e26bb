/*
 * Checks CMediaFrame against the two memory kinds it knows, packet and raw, and against kinds it
 * does not know. A packet frame copies bytes into a packet that its copies share, while a raw
 * frame keeps the caller's pointer. The tests fill, copy, assign, refill and restart frames, then
 * compare the answers with fixed defaults or with a freshly built frame. They share a fixture that
 * captures the log, so that refusals can be counted by the lines they write.
 */
#include "streamsvr/mediaframe.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streamsvr/svrlog.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamSvr;
using Korvex::Memory::CPacket;

namespace {

class MediaFrameTest : public ::testing::Test {
protected:
    // Taking also empties the capture: the tests below take twice and expect the second result to
    // hold just the lines written since the first.
    std::vector<std::string> take() { return m_log.take(); }

    // The log's lines at the level it already has.
    testsupport::SvrLogCapture m_log{CSvrLog::instance()->getLevel()};
};

TEST_F(MediaFrameTest, PacketFrameFillsUpToItsCapacity)
{
    // 1000 is a request and the packet may hold more, so the sums below use the real capacity.
    // With a capacity of exactly 1000 the second put stores 400 of its 600 bytes and the third
    // stores none. The expected numbers hold for capacities up to 1200; above that the second put
    // would fit whole.
    CMediaFrame frame(1000, MEDIA_MEMORY_PACKET);
    ASSERT_TRUE(frame.valid());
    const size_t capacity = frame.getPacket().capacity();
    ASSERT_GE(capacity, 1000u);
    std::vector<unsigned char> bytes(600, 0x5a);
    EXPECT_EQ(frame.putBuffer(bytes.data(), 600), 600);
    EXPECT_EQ(frame.putBuffer(bytes.data(), 600), static_cast<int>(capacity - 600));
    EXPECT_EQ(frame.size(), capacity);
    EXPECT_EQ(frame.putBuffer(bytes.data(), 600), 0);
    EXPECT_EQ(frame.data(), frame.getBuffer());
    EXPECT_EQ(frame.getBuffer()[599], 0x5a);
    // One byte past the capacity is refused and so is a negative size, while shrinking works
    // without touching the capacity.
    EXPECT_FALSE(frame.resize(static_cast<int>(capacity) + 1));
    EXPECT_TRUE(frame.resize(10));
    EXPECT_EQ(frame.size(), 10u);
    EXPECT_FALSE(frame.resize(-1));
}

// The defaults of each accessor for each kind, after every setter was called.
TEST_F(MediaFrameTest, AccessorsPerMemoryKind)
{
    // Declared outside the loop so that it outlives the raw frame, which points at these bytes
    // instead of copying them.
    unsigned char borrowed[32] = {1, 2, 3};
    struct Case {
        int kind;
        bool valid;
        int stream, type, sequence, flag;
        uint64_t stamp;
        // The packet row repeats the values set below. In the other rows the setters have nowhere
        // to store them, so the getters must answer their defaults, even for raw frames, which are
        // valid.
        double time;
    } cases[] = {
        {MEDIA_MEMORY_PACKET, true, 7, 'P', 9, 2, 123, 5.25},
        {MEDIA_MEMORY_RAW, true, -1, 0, -1, -1, 0, -1.0},
        {2, false, -1, 0, -1, -1, 0, -1.0},
        {-1, false, -1, 0, -1, -1, 0, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Kinds 2 and -1 still give a usable object: it remembers the kind it was given, reports
        // itself invalid and must survive every call below.
        CMediaFrame frame(64, c.kind);
        EXPECT_EQ(frame.getMemoryKind(), c.kind);
        EXPECT_EQ(frame.valid(), c.valid);
        frame.setStreamNumber(7);
        frame.setType('P');
        frame.setSequence(9);
        frame.setFrameFlag(2);
        frame.setTimeStamp(123, 0);
        frame.setTime(5.25);
        frame.setPacketType(5);
        frame.setMediaIndex(3);
        frame.setUserWord(77);
        EXPECT_EQ(frame.getStreamNumber(), c.stream);
        EXPECT_EQ(frame.getType(), c.type);
        EXPECT_EQ(frame.getSequence(), c.sequence);
        EXPECT_EQ(frame.getFrameFlag(), c.flag);
        EXPECT_EQ(frame.getTimeStamp(0), c.stamp);
        EXPECT_DOUBLE_EQ(frame.getTime(), c.time);
        // Fields of the frame itself work in every kind.
        EXPECT_EQ(frame.getPacketType(), 5);
        EXPECT_EQ(frame.getMediaIndex(), 3);
        EXPECT_EQ(frame.getUserWord(), 77);

        // Distinct variables, so the raw branch can tell by address that the frame keeps these
        // pointers and does not swap them.
        int32_t held = 0, reason = 0;
        frame.setInterleaveInfo(&held, &reason, 1500);
        const MediaInterleaveInfo* info = frame.getInterleaveInfo();
        if (c.kind == MEDIA_MEMORY_RAW) {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->heldFrom, &held);
            EXPECT_EQ(info->reason, &reason);
            EXPECT_EQ(info->endOffset, 1500);
        } else {
            // Packet frames and unknown kinds ignore the call and go on answering null, so callers
            // have to test the pointer before using it.
            EXPECT_EQ(info, nullptr);
        }

        const int put = frame.putBuffer(borrowed, sizeof(borrowed));
        if (c.kind == MEDIA_MEMORY_PACKET) {
            EXPECT_EQ(put, 32);
            // A different address shows that the packet frame copied the bytes into its own
            // memory.
            EXPECT_NE(frame.getBuffer(), borrowed);
            EXPECT_NE(frame.data(), nullptr);
            EXPECT_TRUE(frame.getPacket().valid());
        } else if (c.kind == MEDIA_MEMORY_RAW) {
            EXPECT_EQ(put, 32);
            // The very same address shows that the raw frame borrows the bytes, so the caller must
            // keep them alive as long as the frame is read.
            EXPECT_EQ(frame.getBuffer(), borrowed);
            EXPECT_EQ(frame.size(), 32u);
            // For a raw frame data() is null although getBuffer() is not; only packet frames
            // answer the same address from both.
            EXPECT_EQ(frame.data(), nullptr);
            // Shrinking a raw frame changes just the length it reports, here from 32 to 3, as
            // there is no packet behind it.
            EXPECT_TRUE(frame.resize(3));
            EXPECT_EQ(frame.size(), 3u);
            EXPECT_FALSE(frame.getPacket().valid());
        } else {
            EXPECT_EQ(put, 0);
            EXPECT_EQ(frame.getBuffer(), nullptr);
            EXPECT_EQ(frame.size(), 0u);
            EXPECT_FALSE(frame.resize(3));
            EXPECT_EQ(frame.data(), nullptr);
            EXPECT_FALSE(frame.getPacket().valid());
        }
    }
}

TEST_F(MediaFrameTest, UnknownKindLogsOnceAndRefusesAssignment)
{
    // The constructor itself writes the error line, once, and names the offending kind.
    CMediaFrame frame(100, 2);
    std::vector<std::string> lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("|ERR Unknown memory manager type!type:2 \n"), std::string::npos);

    CMediaFrame source(16, MEDIA_MEMORY_PACKET);
    source.setSequence(4);
    // The target's kind decides, not the source's: the assignment is refused with a second log
    // line, so the frame keeps kind 2 and does not pick up sequence 4.
    frame = source;
    EXPECT_EQ(frame.getMemoryKind(), 2);
    EXPECT_EQ(frame.getSequence(), -1);
    lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Unknown memory manager type!type:2"), std::string::npos);
}

TEST_F(MediaFrameTest, NullBufferIsRefusedAndLogged)
{
    CMediaFrame frame(16, MEDIA_MEMORY_PACKET);
    ASSERT_EQ(frame.putBuffer("abcd", 4), 4);
    // Drops whatever was logged so far, so that the single line counted below can only come from
    // the null put.
    take();
    // A refused put must leave the earlier bytes and the length as they were, which the next two
    // checks confirm.
    EXPECT_EQ(frame.putBuffer(nullptr, 4), 0);
    EXPECT_EQ(frame.size(), 4u);
    EXPECT_EQ(memcmp(frame.getBuffer(), "abcd", 4), 0);
    std::vector<std::string> lines = take();
    ASSERT_EQ(lines.size(), 1u);
    // "(nil)" is how glibc prints a null pointer, so this expected text is tied to that library.
    EXPECT_NE(lines[0].find("unknow type, type:0, buffer((nil))"), std::string::npos);

    CMediaFrame raw(0, MEDIA_MEMORY_RAW);
    // The length of 4 must not be recorded without a buffer, or size() would promise bytes that do
    // not exist.
    EXPECT_EQ(raw.putBuffer(nullptr, 4), 0);
    EXPECT_EQ(raw.getBuffer(), nullptr);
    EXPECT_EQ(raw.size(), 0u);
}

TEST_F(MediaFrameTest, CopiesShareThePacket)
{
    CMediaFrame a(100, MEDIA_MEMORY_PACKET);
    ASSERT_EQ(a.putBuffer("0123456789", 10), 10);
    a.setMediaIndex(1);
    CMediaFrame b(a);
    // Length and sequence live in the shared packet, so setting them through b is seen through a.
    EXPECT_TRUE(b.resize(4));
    EXPECT_EQ(a.size(), 4u);
    b.setSequence(11);
    EXPECT_EQ(a.getSequence(), 11);
    // Fields of the frame itself are copied, not shared.
    b.setMediaIndex(2);
    EXPECT_EQ(a.getMediaIndex(), 1);

    CMediaFrame c;
    EXPECT_FALSE(c.valid());
    c = a;
    EXPECT_EQ(c.getBuffer(), a.getBuffer());
    // Self-assignment must not let go of the packet before taking it again. The size stays 4, as
    // set through b above.
    c = c;
    EXPECT_EQ(c.size(), 4u);

    // A frame built from a bare packet joins the same sharing and takes the packet kind by itself.
    CMediaFrame fromPacket(a.getPacket());
    EXPECT_EQ(fromPacket.getBuffer(), a.getBuffer());
    EXPECT_EQ(fromPacket.getMemoryKind(), MEDIA_MEMORY_PACKET);
}

// A frame refilled in place (as the separators do with their items) answers
// exactly what a fresh frame of that kind answers, whatever it held before,
// and lets go of its old packet.
TEST_F(MediaFrameTest, RefilledFrameEqualsAFreshOne)
{
    int32_t held = 0, reason = 0;
    // Gives every field of the frame itself a value that differs from its default. On a packet
    // frame the last call has no effect.
    auto dirty = [&](CMediaFrame& f) {
        f.setMediaIndex(3);
        f.setPacketType(9);
        f.setUserWord(77);
        f.setExtraPacket(CPacket(8, 0));
        f.setInterleaveInfo(&held, &reason, 40);
    };
    // Compares what two frames answer. The extra packet and the interleave record are compared by
    // presence alone, so a caller that cares about their contents has to check them separately.
    auto same = [](const CMediaFrame& a, const CMediaFrame& b) {
        EXPECT_EQ(a.getMemoryKind(), b.getMemoryKind());
        EXPECT_EQ(a.valid(), b.valid());
        EXPECT_EQ(a.size(), b.size());
        EXPECT_EQ(a.getMediaIndex(), b.getMediaIndex());
        EXPECT_EQ(a.getPacketType(), b.getPacketType());
        EXPECT_EQ(a.getUserWord(), b.getUserWord());
        EXPECT_EQ(a.getExtraPacket().valid(), b.getExtraPacket().valid());
        EXPECT_EQ(a.getInterleaveInfo() == nullptr, b.getInterleaveInfo() == nullptr);
        EXPECT_EQ(a.getSequence(), b.getSequence());
        EXPECT_EQ(a.getPacket().getFrameLength(), b.getPacket().getFrameLength());
    };
    for (int from : {MEDIA_MEMORY_PACKET, MEDIA_MEMORY_RAW}) {
        for (int to : {MEDIA_MEMORY_PACKET, MEDIA_MEMORY_RAW}) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            CMediaFrame frame(64, from);
            frame.putBuffer("abcd", 4);
            dirty(frame);
            // Shares the packet as a second holder. It can become writable only once the refilled
            // frame has dropped its own hold, which is what the check after reinit relies on.
            const CMediaFrame keep(frame);
            frame.reinit(32, to);
            same(frame, CMediaFrame(32, to));
            if (from == MEDIA_MEMORY_PACKET) {
                EXPECT_TRUE(keep.isWritable());  // the refilled frame let go of it
            }
            // Dirtied again because reinit has just reset the fields; otherwise clear would have
            // little to undo.
            dirty(frame);
            frame.clear();
            same(frame, CMediaFrame());
        }
        // The zero-copy separator's one call for a raw item, and the reset
        // of a packet frame whose packet was refilled in place.
        SCOPED_TRACE(std::to_string(from) + " -> raw in one call, restart");
        unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        CMediaFrame frame(64, from);
        frame.putBuffer("abcd", 4);
        dirty(frame);
        const CMediaFrame keep(frame);
        // One setRaw call has to equal the three steps on the fresh frame below: construct as raw,
        // put the bytes, set the interleave record.
        frame.setRaw(bytes, 8, &held, &reason, 40);
        CMediaFrame raw(0, MEDIA_MEMORY_RAW);
        raw.putBuffer(bytes, 8);
        raw.setInterleaveInfo(&held, &reason, 40);
        same(frame, raw);
        EXPECT_EQ(frame.getBuffer(), bytes);
        // same() looked only at whether a record exists, so its pointers and end offset are
        // checked here one by one.
        ASSERT_NE(frame.getInterleaveInfo(), nullptr);
        EXPECT_EQ(frame.getInterleaveInfo()->heldFrom, &held);
        EXPECT_EQ(frame.getInterleaveInfo()->reason, &reason);
        EXPECT_EQ(frame.getInterleaveInfo()->endOffset, 40);
        if (from == MEDIA_MEMORY_PACKET) {
            EXPECT_TRUE(keep.isWritable());
        }
        CMediaFrame packet(16, MEDIA_MEMORY_PACKET);
        packet.putBuffer("abcd", 4);
        dirty(packet);
        packet.restart();
        // Built on the same packet, so both frames read the same length and sequence. Only the
        // frame's own fields could differ, and restart must have reset those while leaving the 4
        // bytes alone.
        CMediaFrame fresh(packet.getPacket());
        same(packet, fresh);
        EXPECT_EQ(packet.size(), 4u);
        frame.restart();  // no effect on a raw frame
        same(frame, raw);
    }
    // Going through all these changes of kind is normal use and must not write to the log.
    EXPECT_TRUE(take().empty());
}

// The zero-copy separator sets the same raw frame again for every packet:
// each call leaves exactly what one call on a fresh frame leaves, whatever
// the one before set (bytes, no bytes, another record, a field in between).
TEST_F(MediaFrameTest, RawFrameSetAgainEqualsAFreshOne)
{
    int32_t held = 0, reason = 0, held2 = 0, reason2 = 0;
    unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char b[4] = {9, 9, 9, 9};
    struct Step {
        unsigned char* bytes;
        int length;
        int32_t* heldFrom;
        int32_t* reasonWord;
        int32_t end;
        int userWord;  // set after the call when not 0
    };
    // The order matters, as each step leaves something for the next to clear. The third passes no
    // bytes after b was set, so b must not remain. The fourth leaves user word 5 behind, and the
    // fifth must read 0 again.
    const Step steps[] = {
        {a, 8, &held, &reason, 40, 0},  {b, 4, &held2, &reason2, 12, 0}, {nullptr, 4, &held, &reason, 7, 0},
        {a, 0, &held, &reason, 8, 5},   {b, 4, &held, &reason, 16, 0},   {a, 8, &held2, &reason2, 40, 0},
    };
    // Created once, outside the loop, so state can carry over from step to step; the fresh frame
    // is rebuilt each time for comparison.
    CMediaFrame frame(0, MEDIA_MEMORY_RAW);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.length) + " bytes, end " + std::to_string(step.end));
        frame.setRaw(step.bytes, step.length, step.heldFrom, step.reasonWord, step.end);
        CMediaFrame fresh(0, MEDIA_MEMORY_RAW);
        fresh.setRaw(step.bytes, step.length, step.heldFrom, step.reasonWord, step.end);
        EXPECT_EQ(frame.getMemoryKind(), MEDIA_MEMORY_RAW);
        EXPECT_EQ(frame.valid(), fresh.valid());
        EXPECT_EQ(frame.getBuffer(), fresh.getBuffer());
        EXPECT_EQ(frame.size(), fresh.size());
        // Checked against fixed defaults and not only against the fresh frame, so a default that
        // was wrong in both would still show.
        EXPECT_EQ(frame.getUserWord(), 0);
        EXPECT_EQ(frame.getMediaIndex(), 0);
        EXPECT_EQ(frame.getPacketType(), 4);
        ASSERT_NE(frame.getInterleaveInfo(), nullptr);
        EXPECT_EQ(frame.getInterleaveInfo()->heldFrom, step.heldFrom);
        EXPECT_EQ(frame.getInterleaveInfo()->reason, step.reasonWord);
        EXPECT_EQ(frame.getInterleaveInfo()->endOffset, step.end);
        if (step.userWord != 0) {
            frame.setUserWord(step.userWord);
        }
    }
}

// restart resets a field however it came to differ: one setter, an
// assignment from a frame that had one set, a set after an earlier restart,
// a raw frame turned back into a packet frame; a copy carries what was set
// and restarts on its own.
TEST_F(MediaFrameTest, RestartResetsEveryWayAFieldWasSet)
{
    struct Case {
        const char* name;
        std::function<void(CMediaFrame&)> change;
    };
    // Returns a frame whose one changed field is the user word, so the "assigned" case shows that
    // assignment brings along the need for a reset.
    auto marked = []() {
        CMediaFrame f(16, MEDIA_MEMORY_PACKET);
        f.setUserWord(5);
        return f;
    };
    const std::vector<Case> cases = {
        {"media index", [](CMediaFrame& f) { f.setMediaIndex(3); }},
        {"packet type", [](CMediaFrame& f) { f.setPacketType(9); }},
        {"user word", [](CMediaFrame& f) { f.setUserWord(77); }},
        {"extra packet", [](CMediaFrame& f) { f.setExtraPacket(CPacket(8, 0)); }},
        {"assigned", [&](CMediaFrame& f) { f = marked(); }},
        {"set after a restart",
         [](CMediaFrame& f) {
             // The restart in between makes the frame look untouched; the later setter must mark
             // it as changed again, or the final restart would leave packet type 2.
             f.setMediaIndex(1);
             f.restart();
             f.setPacketType(2);
         }},
        {"raw, then packet again",
         [](CMediaFrame& f) {
             // Holds the packet while the frame is raw, since reinit makes the frame let go of it.
             CPacket keep = f.getPacket();
             f.reinit(0, MEDIA_MEMORY_RAW);
             f.setUserWord(4);
             f.restart();  // no effect on a raw frame
             EXPECT_EQ(f.getUserWord(), 4);
             f = CMediaFrame(keep);
             f.setMediaIndex(6);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMediaFrame frame(16, MEDIA_MEMORY_PACKET);
        frame.putBuffer("abcd", 4);
        c.change(frame);
        frame.restart();
        EXPECT_EQ(frame.getMediaIndex(), 0);
        EXPECT_EQ(frame.getPacketType(), 4);
        EXPECT_EQ(frame.getUserWord(), 0);
        EXPECT_FALSE(frame.getExtraPacket().valid());
        // A second frame gets the same change, this time to see whether restarting the original
        // disturbs a copy made before.
        CMediaFrame before(16, MEDIA_MEMORY_PACKET);
        c.change(before);
        const CMediaFrame copy(before);
        before.restart();
        // Which field differs depends on the case, so one value away from its default is enough.
        EXPECT_TRUE(copy.getMediaIndex() != 0 || copy.getPacketType() != 4 || copy.getUserWord() != 0 ||
                    copy.getExtraPacket().valid());
        // The copy of a copy must also know that it has something to reset.
        CMediaFrame again(copy);
        again.restart();
        EXPECT_EQ(again.getMediaIndex(), 0);
        EXPECT_EQ(again.getPacketType(), 4);
        EXPECT_EQ(again.getUserWord(), 0);
        EXPECT_FALSE(again.getExtraPacket().valid());
    }
}

TEST_F(MediaFrameTest, ExtraPacket)
{
    // A raw frame can carry an extra packet too, although it has no main packet of its own.
    CMediaFrame frame(16, MEDIA_MEMORY_RAW);
    EXPECT_FALSE(frame.getExtraPacket().valid());
    CPacket extra(8, 0);
    frame.setExtraPacket(extra);
    EXPECT_EQ(frame.getExtraPacket().getBuffer(), extra.getBuffer());
    CMediaFrame copy = frame;
    // The copy refers to the same extra packet; the bytes are not duplicated.
    EXPECT_EQ(copy.getExtraPacket().getBuffer(), extra.getBuffer());
}

TEST_F(MediaFrameTest, ReleaseThroughTheBase)
{
    // Allocated with new because release() destroys the object through the base pointer. The
    // pointer must not be used afterwards.
    Korvex::VarEdovuradi::CMediaPacket* held = new CMediaFrame(32, MEDIA_MEMORY_PACKET);
    EXPECT_NE(held->data(), nullptr);
    held->release();  // the leak checker would see a missing delete
}

// Frames sharing one packet dropped on several threads.
TEST_F(MediaFrameTest, SharedPacketAcrossThreads)
{
    // Repeated because a race in the packet's reference counting would show only under some thread
    // timings.
    for (int round = 0; round < 50; ++round) {
        CMediaFrame frame(128, MEDIA_MEMORY_PACKET);
        ASSERT_EQ(frame.putBuffer("xyz", 3), 3);
        std::atomic<int> seen{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each thread owns a copy of the frame and makes another, so the packet's count goes
            // up and down on several threads at once. The counter is captured by reference and
            // must outlive them, which the joins below ensure.
            threads.emplace_back([copy = frame, &seen]() {
                CMediaFrame local(copy);
                if (local.size() == 3 && local.getBuffer()[2] == 'z') {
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
