// The frame index: numbering, refusals, growth, filters, and a reader
// during appends (ThreadSanitizer).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/index_list.h"
#include "streamparser/sp_result.h"

using namespace Korvex::StreamParser;

namespace {

// Clearing the whole struct first leaves every field without a parameter at zero, so a test sees a
// value only where it set one.
SPFrameInfo frameOf(uint32_t type, uint32_t subType, uint32_t valid = 0, int32_t seq = 0)
{
    SPFrameInfo f;
    std::memset(&f, 0, sizeof(f));
    f.frameType = type;
    f.frameSubType = subType;
    f.valid = valid;
    f.frameSeq = seq;
    return f;
}

SPIndexInfo indexAt(int64_t offset)
{
    SPIndexInfo i;
    std::memset(&i, 0, sizeof(i));
    i.frameOffset = offset;
    i.bodyOffset = offset + 24;
    return i;
}

}  // namespace

// Rows with bit 0 or bit 1 of valid set are refused with 6: 5 is 4 + 1 and 11 is 8 + 2 + 1. The
// values 0, 4 and 8 have neither bit and are accepted. A refused frame uses up no number, so the
// accepted ones become 0, 1 and 2.
TEST(IndexList, NumbersAcceptedFramesAndRefusesDamagedOnes)
{
    CIndexList list;
    SPIndexInfo out;
    SPFrameInfo frame;
    // An empty list answers SP_ERR_NO_FRAME even for index 0; the range error checked further down
    // belongs to a list that has entries.
    EXPECT_EQ(SP_ERR_NO_FRAME, list.GetIndex(0, &out, &frame));
    const struct {
        uint32_t valid;
        int32_t result;
    } rows[] = {{0, 0}, {2, 6}, {4, 0}, {5, 6}, {7, 6}, {8, 0}, {3, 6}, {11, 6}};
    int32_t expectedNumber = 0;
    for (const auto& r : rows) {
        SPIndexInfo index = indexAt(1000 * r.valid);
        SPFrameInfo f = frameOf(SP_FRAME_VIDEO, 0, r.valid);
        EXPECT_EQ(r.result, list.AddIndex(&index, &f)) << r.valid;
        if (r.result == 0) {
            // AddIndex writes the number it assigned back into the caller's struct.
            EXPECT_EQ(expectedNumber++, index.indexNumber);
        }
    }
    EXPECT_EQ(3, list.Count());
    ASSERT_EQ(SP_OK, list.GetIndex(2, &out, &frame));
    // The offset was 1000 times valid, so 8000 shows that the third accepted entry is the row with
    // valid 8.
    EXPECT_EQ(8000, out.frameOffset);
    EXPECT_EQ(2, out.indexNumber);
    EXPECT_EQ(8u, frame.valid);
    EXPECT_EQ(SP_ERR_INDEX_RANGE, list.GetIndex(3, &out, &frame));
    EXPECT_EQ(SP_ERR_INDEX_RANGE, list.GetIndex(-1, &out, &frame));
    EXPECT_EQ(SP_ERR_ARGUMENT, list.GetIndex(0, nullptr, &frame));
    EXPECT_EQ(SP_ERR_ARGUMENT, list.GetIndex(0, &out, nullptr));
}

TEST(IndexList, GrowthKeepsEveryEntry)
{
    CIndexList list;
    for (int32_t i = 0; i < 5000; ++i) {
        SPIndexInfo index = indexAt(i * 10);
        SPFrameInfo f = frameOf(SP_FRAME_VIDEO, i % 3, 0, i);
        ASSERT_EQ(SP_OK, list.AddIndex(&index, &f));
        ASSERT_EQ(i, index.indexNumber);
    }
    // Besides both ends, these positions sit around 1024, 2048 and 4096, where storage growing by
    // powers of two would change blocks. Offset, number and sequence are all derived from i, so a
    // lost or shifted entry shows up.
    for (int32_t i : {0, 1, 1023, 1024, 1025, 2047, 2048, 4095, 4096, 4999}) {
        SPIndexInfo out;
        SPFrameInfo frame;
        ASSERT_EQ(SP_OK, list.GetIndex(i, &out, &frame));
        EXPECT_EQ(i * 10, out.frameOffset);
        EXPECT_EQ(i, out.indexNumber);
        EXPECT_EQ(i, frame.frameSeq);
    }
}

TEST(IndexList, Filters)
{
    CIndexList list;
    // Subtypes 0, 1 and 2 of type 1 answer to the I, P and B filters. The entries (1, 8) and (0,
    // 0) match none of the five named filters, so 0x1F counts 6 of the 8 while -1 counts them all.
    const SPFrameInfo frames[] = {frameOf(1, 0), frameOf(1, 1), frameOf(1, 2), frameOf(2, 0),
                                  frameOf(3, 5), frameOf(1, 8), frameOf(1, 0), frameOf(0, 0)};
    for (const SPFrameInfo& f : frames) {
        SPIndexInfo index = indexAt(0);
        SPFrameInfo copy = f;
        ASSERT_EQ(SP_OK, list.AddIndex(&index, &copy));
    }
    const struct {
        int32_t filter;
        int32_t count;
    } rows[] = {{-1, 8},  {0, 0},  {SP_FILTER_I, 2}, {SP_FILTER_P, 1},    {SP_FILTER_B, 1},
                {SP_FILTER_AUDIO, 1}, {SP_FILTER_DATA, 1}, {SP_FILTER_I | SP_FILTER_AUDIO, 3}, {0x1F, 6}};
    for (const auto& r : rows) {
        // Starting from -1 exposes a call that returns SP_OK without storing a count, even in the
        // row that expects 0.
        int32_t count = -1;
        EXPECT_EQ(SP_OK, list.GetIndexCount(r.filter, &count));
        EXPECT_EQ(r.count, count) << r.filter;
    }
    // The first selected entries in order, up to the maximum.
    SPIndexInfo indexes[8];
    SPFrameInfo out[8];
    int32_t count = 0;
    // The filter picks entries 0, 3 and 6, fewer than the maximum of 5, and each keeps its number
    // from the full list.
    EXPECT_EQ(SP_OK, list.GetIndexList(SP_FILTER_I | SP_FILTER_AUDIO, indexes, out, 5, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(0, indexes[0].indexNumber);
    EXPECT_EQ(3, indexes[1].indexNumber);
    EXPECT_EQ(6, indexes[2].indexNumber);
    EXPECT_EQ(2u, out[1].frameType);
    // Either output array may be null when the caller wants just the other one. The maximum of 2
    // ends the list after entries 0 and 1.
    EXPECT_EQ(SP_OK, list.GetIndexList(-1, nullptr, out, 2, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(1u, out[1].frameSubType);
    // A negative maximum is treated as nothing wanted: SP_OK and a count of 0, not an argument
    // error.
    EXPECT_EQ(SP_OK, list.GetIndexList(-1, indexes, nullptr, -3, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(SP_ERR_ARGUMENT, list.GetIndexCount(-1, nullptr));
}

TEST(IndexList, ReadersDuringAppendsSeeCompleteEntries)
{
    CIndexList list;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int32_t i = 0; i < 20000; ++i) {
            SPIndexInfo index = indexAt(i);
            SPFrameInfo f = frameOf(i % 2 == 0 ? 1 : 2, 0, 0, i);
            list.AddIndex(&index, &f);
        }
        done = true;
    });
    int64_t checked = 0;
    // The second condition forces at least one check even if the writer finishes before this loop
    // starts.
    while (!done || checked == 0) {
        const int32_t n = list.Count();
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        SPIndexInfo out;
        SPFrameInfo frame;
        // The newest entry is the one most likely to be seen half written. The writer gives entry
        // k the offset k and the sequence k, so a mix of old and new fields fails one of the
        // checks.
        const int32_t k = n - 1;
        ASSERT_EQ(SP_OK, list.GetIndex(k, &out, &frame));
        ASSERT_EQ(k, out.frameOffset);
        ASSERT_EQ(k, frame.frameSeq);
        int32_t videos = 0;
        ASSERT_EQ(SP_OK, list.GetIndexCount(SP_FILTER_I, &videos));
        ASSERT_GE(videos, n / 2);
        ++checked;
    }
    writer.join();
    EXPECT_EQ(20000, list.Count());
}
