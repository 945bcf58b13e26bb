// The level-aware frame queue: counters against a recount under random use,
// and the drop primitives' edge cases.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "infra/print_log.h"
#include "netautoadaptor/frame_queue.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"

using namespace Korvex::NetAutoAdaptor;
using naatest::makeFrame;

namespace {

// Checks the frame queue's counters per level, its pop order and its tail dropping, which refuses
// frames after a loss. A seeded random run compares the queue after each step with Model, which
// recounts the queued frames from their reference counts; the fixture tests then trace single
// operations on short sequences. Level 1 is a key frame, 2 to 10 are the other normal frames, and
// -11 is priority data such as audio, popped first. Level 0 is no frame level but asks for the
// totals.
const int kLevels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11};

// Every frame ever pushed; a frame is queued while the queue holds the only
// other reference to it.
struct Model {
    // Refused and popped frames stay here with a count of 1, queued ones have 2. Any further
    // pointer to a frame that is still held during a recount would falsify it.
    std::vector<MediaFramePtr> pushed;

    // A failed ASSERT leaves only this method, so the caller has to look for a fatal failure
    // itself.
    void expectCountsMatch(const CFrameQueue& q) const
    {
        uint32_t counts[11] = {};
        uint32_t bytes[11] = {};
        uint32_t priCount = 0;
        uint32_t priBytes = 0;
        for (const MediaFramePtr& f : pushed) {
            if (f.use_count() != 2) {
                continue;
            }
            const int l = f->getLevel();
            const uint32_t n = static_cast<uint32_t>(f->length());
            // Priority frames cannot index the arrays, so they have counters of their own, but
            // they do enter the totals at index 0.
            if (l == -11) {
                ++priCount;
                priBytes += n;
            } else {
                ++counts[l];
                bytes[l] += n;
            }
            ++counts[0];
            bytes[0] += n;
        }
        for (int l = 0; l <= 10; ++l) {
            ASSERT_EQ(q.frameSize(l), counts[l]) << "level " << l;
            ASSERT_EQ(q.dataLength(l), bytes[l]) << "level " << l;
        }
        ASSERT_EQ(q.frameSize(-11), priCount);
        ASSERT_EQ(q.dataLength(-11), priBytes);
        // Compared as signed: key frames are accepted whatever room is left, so the bytes queued
        // can exceed the capacity and the free size can fall below zero.
        ASSERT_EQ(q.freeSize(), static_cast<int64_t>(q.capacity()) - static_cast<int64_t>(bytes[0]));
    }

    // The frame a pop must give: the oldest queued priority frame, else the
    // oldest queued normal frame.
    IMediaFrame* expectedHead() const
    {
        for (const MediaFramePtr& f : pushed) {
            if (f.use_count() == 2 && f->getLevel() == -11) {
                return f.get();
            }
        }
        for (const MediaFramePtr& f : pushed) {
            // No level check is needed, since a queued priority frame would have been returned by
            // the loop above.
            if (f.use_count() == 2) {
                return f.get();
            }
        }
        return nullptr;
    }
};

class QueueProperty : public testing::TestWithParam<unsigned> {};

TEST_P(QueueProperty, CountersEqualARecountAfterEveryOperation)
{
    // The seed fixes the whole sequence of operations, so a failing run can be repeated.
    std::mt19937 rng(GetParam());
    CSharedOptions options(naatest::userInfo(1));
    unsigned ref = 3;
    // Odd seeds run with both algorithms on, even seeds with neither.
    if (GetParam() % 2 == 1) {
        ASSERT_TRUE(options.setAlgorithm(ALG_LGOP_REFI, 1, &ref, 4));
        ASSERT_TRUE(options.setAlgorithm(ALG_FINE_DROP, 1, nullptr, 0));
    }
    CFrameQueue q(options, 200000);
    Model model;
    int sequence = 0;
    for (int step = 0; step < 4000; ++step) {
        // Out of a hundred steps about 50 push, 25 pop, 10 clear above a level, 5 clear groups, 6
        // reserve, 3 resize and 1 empties the queue.
        const int op = static_cast<int>(rng() % 100);
        if (op < 50) {
            const int level = (rng() % 40 == 0) ? 0 : kLevels[rng() % 11];
            MediaFramePtr f = makeFrame(level, 1 + static_cast<int>(rng() % 9000), step, sequence++);
            // Read before the push, because an accepted normal frame resets it.
            const int tailBefore = q.tailLevel();
            const int r = q.pushFrame(f);
            if (level == 0) {
                ASSERT_EQ(r, -1);
            }
            if (level == 1 || level == -11) {
                ASSERT_EQ(r, 0);
            }
            // An accepted normal frame ends tail dropping; priority frames say nothing about it.
            if (r == 0 && level != -11) {
                ASSERT_EQ(q.tailLevel(), 0);
            }
            // A frame of a known level may be refused only if tail dropping was already on.
            if (r != 0 && level != 0) {
                ASSERT_GT(tailBefore, 0);
            }
            model.pushed.push_back(f);
        } else if (op < 75) {
            // Worked out before the pop: afterwards the reference in got would make the popped
            // frame look queued. For the same reason got goes out of scope before the recount.
            IMediaFrame* expected = model.expectedHead();
            MediaFramePtr got;
            const int r = q.popFrame(got);
            ASSERT_EQ(r, expected == nullptr ? -1 : 0);
            ASSERT_EQ(got.get(), expected);
        } else if (op < 85) {
            // Gives -1 to 10, with -1 standing in for -11, so that the cut at priority level is
            // tried too.
            const int level = static_cast<int>(rng() % 12) - 1;
            q.clearGTLevel(level == -1 ? -11 : level);
        } else if (op < 90) {
            q.clearGOP(static_cast<int>(rng() % 12));
        } else if (op < 96) {
            const int level = kLevels[rng() % 11];
            const uint32_t size = rng() % 60000;
            const int r = q.reserveBufferSize(size, level);
            // A result of zero or more is the number of frames dropped, and the space asked for
            // must then be free.
            if (r >= 0) {
                ASSERT_LE(static_cast<int64_t>(size), q.freeSize());
            }
        } else if (op < 99) {
            q.adjustBufferSize(20000 + rng() % 300000);
        } else {
            q.clear();
            ASSERT_EQ(q.tailLevel(), 0);
        }
        model.expectCountsMatch(q);
        if (testing::Test::HasFatalFailure()) {
            FAIL() << "after step " << step << " (op " << op << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueueProperty, testing::Values(1u, 2u, 3u, 4u, 77u, 1234u));

class QueueFixture : public testing::Test {
protected:
    // The options are declared before the queue, so they are constructed first and destroyed last.
    QueueFixture() : options(naatest::userInfo(3, 0, 7)), q(options, 1000000) {}

    MediaFramePtr push(int level, int length = 100)
    {
        MediaFramePtr f = makeFrame(level, length, 0, seq++);
        EXPECT_EQ(q.pushFrame(f), 0) << "level " << level;
        return f;
    }

    CSharedOptions options;
    CFrameQueue q;
    int seq = 0;
};

TEST_F(QueueFixture, UnknownLevelsAreRefused)
{
    for (int level : {0, 11, -1, -10, 100}) {
        testsupport::LogCapture log;
        MediaFramePtr f = makeFrame(level, 10);
        EXPECT_EQ(q.pushFrame(f), -1);
        EXPECT_TRUE(log.contains("UI[3:0:7]Unknown frame level:" + std::to_string(level))) << log.text();
    }
    EXPECT_EQ(q.frameSize(0), 0u);
}

TEST_F(QueueFixture, OutsideLevelsOfSizeQuestionsAnswerZero)
{
    push(1);
    push(-11);
    for (int level : {-1, 11, 12, -12, 1000, -1000}) {
        EXPECT_EQ(q.frameSize(level), 0u);
        EXPECT_EQ(q.dataLength(level), 0u);
    }
}

TEST_F(QueueFixture, TailDropAfterClearAboveKeyDependsOnFineDropping)
{
    for (bool fine : {false, true}) {
        SCOPED_TRACE(fine);
        q.clear();
        // Set after the queue was built, so the queue has to consult its options while running.
        ASSERT_TRUE(options.setAlgorithm(ALG_FINE_DROP, fine ? 1 : 0, nullptr, 0));
        push(1);
        push(3);
        push(5);
        EXPECT_EQ(q.clearGTLevel(1), 2);
        // Levels 3 and 5 were dropped, and the lower one becomes the tail level. With fine
        // dropping a level 2 frame, below 3, still gets in; without it the frame is refused.
        EXPECT_EQ(q.tailLevel(), 3);
        MediaFramePtr two = makeFrame(2, 10);
        EXPECT_EQ(q.pushFrame(two), fine ? 0 : -1);
        push(1);
        EXPECT_EQ(q.tailLevel(), 0);
    }
}

TEST_F(QueueFixture, ClearAboveLevelRemovesNewestFirstAndArmsOnlyWhenNewestWasDropped)
{
    push(1);
    push(4);
    push(4);
    push(2);
    // Newest is level 2, at or below the cut: no new tail drop.
    EXPECT_EQ(q.clearGTLevel(2), 2);
    EXPECT_EQ(q.tailLevel(), 0);
    EXPECT_EQ(q.frameSize(0), 2u);
    // Only levels 1 and 2 are left, so a cut at 5 finds nothing to drop.
    EXPECT_EQ(q.clearGTLevel(5), 0);
}

TEST_F(QueueFixture, ClearAllNormalKeepsAudioAndLogsNothingForAudioOnly)
{
    LogLevel.store(0x4);
    push(-11);
    push(-11);
    {
        testsupport::LogCapture log;
        // A cut at 0 takes all normal frames and spares audio. With audio alone it drops nothing
        // and must not log a clearing.
        EXPECT_EQ(q.clearGTLevel(0), 0);
        EXPECT_FALSE(log.contains("Clear All Normal"));
    }
    push(1);
    push(3);
    EXPECT_EQ(q.clearGTLevel(0), 2);
    EXPECT_EQ(q.frameSize(0), 2u);
    EXPECT_EQ(q.frameSize(-11), 2u);
    // Only the cut at -11 reaches the audio frames.
    EXPECT_EQ(q.clearGTLevel(-11), 2);
    EXPECT_EQ(q.frameSize(0), 0u);
    LogLevel.store(0x11);
}

TEST_F(QueueFixture, ClearGopEdges)
{
    // Empty normal queue: tail drop at level 10.
    EXPECT_EQ(q.clearGOP(1), 0);
    EXPECT_EQ(q.tailLevel(), 10);
    // Emptying the queue also ends the tail drop at 10 left by the call above.
    q.clear();
    // Only key frame at the head: every normal frame goes, tail drop at 1.
    push(1);
    push(3);
    push(4);
    push(-11);
    EXPECT_EQ(q.clearGOP(1), 3);
    EXPECT_EQ(q.tailLevel(), 1);
    EXPECT_EQ(q.frameSize(-11), 1u);
    q.clear();
    // Two groups: the oldest goes, up to the next key frame.
    push(1);
    push(3);
    push(1);
    push(3);
    EXPECT_EQ(q.clearGOP(1), 2);
    // The frame now at the head is a key frame, so the rest can be used and no tail drop is
    // needed.
    EXPECT_EQ(q.tailLevel(), 0);
    EXPECT_EQ(q.frameSize(1), 1u);
    // One group is still queued, so these zeros mean that levels outside 1 to 10 are refused, not
    // that the queue was empty.
    EXPECT_EQ(q.clearGOP(0), 0);
    EXPECT_EQ(q.clearGOP(11), 0);
}

TEST_F(QueueFixture, ReservationForKeyFrameClearsNonKeyFramesFirst)
{
    q.adjustBufferSize(1000);
    push(1, 300);
    push(3, 300);
    push(4, 300);
    // 900 used; a 400-byte key frame fits once the P frames are gone.
    EXPECT_EQ(q.reserveBufferSize(400, 1), 2);
    // Dropping levels 3 and 4 frees 600 bytes: 300 stay in use and 700 are free for the 400 asked
    // for.
    EXPECT_EQ(q.dataLength(0), 300u);
    push(1, 400);
    push(-11, 200);
    // Keys and audio alone leave no room for another 400.
    EXPECT_EQ(q.reserveBufferSize(400, 1), -1);
    // Now 300, 400 and 200 bytes leave 100 free. The failed reservation drops none of the three
    // frames.
    EXPECT_EQ(q.frameSize(0), 3u);
}

TEST_F(QueueFixture, FailedReservationOfPFrameArmsTailDropAtItsLevel)
{
    q.adjustBufferSize(500);
    push(1, 400);
    // With 400 of 500 bytes used, 200 more do not fit, and the key frame is not given up for a
    // level 3 frame.
    EXPECT_EQ(q.reserveBufferSize(200, 3), -1);
    EXPECT_EQ(q.tailLevel(), 3);
    MediaFramePtr p = makeFrame(4, 10);
    EXPECT_EQ(q.pushFrame(p), -1);
    push(1, 50);
    EXPECT_EQ(q.tailLevel(), 0);
    // Audio never arms it.
    EXPECT_EQ(q.reserveBufferSize(200, -11), -1);
    EXPECT_EQ(q.tailLevel(), 0);
}

TEST_F(QueueFixture, ShrinkingBelowAudioDropsVideoGroupsThenAudio)
{
    push(1, 100);
    push(3, 100);
    push(1, 100);
    push(-11, 300);
    push(-11, 300);
    // The queue holds 900 bytes. Dropping all 300 bytes of video still leaves 600, above the new
    // 500, so the audio goes too, both frames of it.
    EXPECT_EQ(q.adjustBufferSize(500), 500u);
    EXPECT_EQ(q.frameSize(0), 0u);
    EXPECT_EQ(q.capacity(), 500u);
    q.clear();
    push(1, 100);
    push(3, 100);
    push(1, 100);
    push(3, 100);
    push(-11, 100);
    // Here 500 bytes are queued. Dropping the older group of 200 leaves exactly 300, which counts
    // as fitting, so the newer group and the audio stay.
    EXPECT_EQ(q.adjustBufferSize(300), 300u);
    // One group dropped: 300 bytes left (a group and the audio).
    EXPECT_EQ(q.dataLength(0), 300u);
    EXPECT_EQ(q.frameSize(-11), 1u);
}

TEST_F(QueueFixture, DelayCountsOnlyNormalFrames)
{
    MediaFramePtr a = makeFrame(-11, 10, 100, 0);
    ASSERT_EQ(q.pushFrame(a), 0);
    EXPECT_EQ(q.frameDelay(5000), 0);
    MediaFramePtr v = makeFrame(1, 10, 1000, 1);
    ASSERT_EQ(q.pushFrame(v), 0);
    // Measured from the video frame, 5000 - 1000, although the older audio frame stamped 100 is at
    // the head.
    EXPECT_EQ(q.frameDelay(5000), 4000);
    MediaFramePtr head;
    // getFrame shows the head without removing it: both frames are still counted below.
    ASSERT_EQ(q.getFrame(head), 0);
    EXPECT_EQ(head.get(), a.get());
    EXPECT_EQ(q.frameSize(0), 2u);
}

TEST_F(QueueFixture, ShieldSetAndDump)
{
    EXPECT_EQ(q.setShieldLevel(0), -1);
    EXPECT_EQ(q.setShieldLevel(11), -1);
    EXPECT_EQ(q.setShieldLevel(2), 0);
    // The level is the bit number, so level 2 sets the value 4.
    EXPECT_EQ(q.shieldSet(), 1u << 2);
    push(1, 2048);
    push(4, 1024);
    push(-11, 100);
    Korvex::Ravud::setPrintLogLevel(4);
    testsupport::LogCapture log;
    q.dump();
    Korvex::Ravud::setPrintLogLevel(3);
    // The set is printed with bit 0 leftmost, so level 2 is the third digit. The size is 2048 +
    // 1024 + 100 = 3172 bytes, shown in whole KB, and audio is part of both totals.
    EXPECT_TRUE(log.contains("UI[3:0:7]ShieldSet:00100000000, Size:3 KB, Count:3")) << log.text();
    EXPECT_TRUE(log.contains("Level:4, Size:1024, Count:1")) << log.text();
    EXPECT_TRUE(log.contains("Level:-11, Size:100, Count:1")) << log.text();
    q.clear();
    // Emptying the queue also resets the shield set.
    EXPECT_EQ(q.shieldSet(), 0u);
}

}  // namespace
