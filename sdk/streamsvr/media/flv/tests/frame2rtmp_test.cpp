// RTMP chunks of H.264 and AAC frames, read back as a receiver would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp_chunks.h"
#include "streamsvr_flv/frame2rtmp.h"
#include "testsupport/es_bytes.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;
using testsupport::concat;
using testsupport::nal;

namespace {

// Three units behind 4-byte start codes: an 8-byte SPS, a 4-byte PPS and a slice of sliceBytes -
// 4. Bytes 5 to 7 are the ones that VideoWrite_FlvStartTag copies into the sequence header.
Bytes keyFrame(size_t sliceBytes)
{
    Bytes sps = nal(0x67, 12);
    sps[5] = 0x42;
    sps[6] = 0xC0;
    sps[7] = 0x1E;
    return concat({sps, nal(0x68, 8), nal(0x65, sliceBytes)});
}

// A 7-byte header for one channel, then filler. The frame length includes the header and is spread
// over three bytes: 300 payload bytes give 307, stored in 0x40, 0x26 and 0x7F.
Bytes adts(size_t payload)
{
    const size_t length = 7 + payload;
    Bytes v(length, 0x21);
    v[0] = 0xFF;
    v[1] = 0xF1;
    v[2] = 0x50;
    v[3] = static_cast<uint8_t>(0x40 | (length >> 11));
    v[4] = static_cast<uint8_t>(length >> 3);
    v[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
    v[6] = 0xFC;
    return v;
}

struct Batch {
    int type;
    Bytes bytes;
};

// Reads as a caller has to: ask for the size, read exactly that much, and repeat until the size is
// 0.
std::vector<Batch> drain(CFrame2Rtmp& packer)
{
    std::vector<Batch> out;
    for (uint32_t n = packer.GetFrameSize(); n != 0; n = packer.GetFrameSize()) {
        Batch b{0, Bytes(n)};
        EXPECT_EQ(0, packer.GetFrame(n, b.bytes.data(), &b.type));
        out.push_back(b);
        // Gives up after five batches, so a queue that does not empty cannot hang the test.
        if (out.size() > 4) break;
    }
    return out;
}

TEST(Frame2Rtmp, ThreeHundredByteBodyGivesThreeChunks)
{
    CFrame2Rtmp packer;
    const Bytes first = keyFrame(40);
    ASSERT_EQ(0, packer.PutFrame(true, 'I', first.data(), static_cast<uint32_t>(first.size()), 1000, 0));
    const std::vector<Batch> start = drain(packer);
    ASSERT_EQ(2u, start.size());
    EXPECT_EQ(2, start[0].type);
    EXPECT_EQ(3, start[1].type);
    // fmt 0 on csid 21, time 0, length 11 + 2 + 8 + 1 + 2 + 4, video, stream 1.
    EXPECT_EQ((Bytes{0x15, 0, 0, 0, 0, 0, 28, 9, 1, 0, 0, 0}), Bytes(start[0].bytes.begin(), start[0].bytes.begin() + 12));
    EXPECT_EQ(12u + 28u, start[0].bytes.size());
    // The frame message starts with format 0 as well, since first applies to both messages.
    EXPECT_EQ(0x15, start[1].bytes[0]);

    // A picture of one unit of 291 bytes: body 5 + 4 + 291 = 300.
    const Bytes p = concat({Bytes{0, 0, 0, 1}, Bytes(1, 0x41), Bytes(290, 0x77)});
    ASSERT_EQ(0, packer.PutFrame(false, 'P', p.data(), static_cast<uint32_t>(p.size()), 1040, 0));
    const std::vector<Batch> b = drain(packer);
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ(3, b[0].type);
    const Bytes& c = b[0].bytes;
    // One chunk with an 8-byte header and two with a 1-byte header; 300 - 256 leaves 44 body bytes
    // for the last.
    ASSERT_EQ(1u + 7 + 128 + 1 + 128 + 1 + 44, c.size());
    // Format 1 on csid 21, time 1040 - 1000 = 40, length 0x012C = 300.
    EXPECT_EQ((Bytes{0x55, 0, 0, 40, 0, 0x01, 0x2C, 9}), Bytes(c.begin(), c.begin() + 8));
    EXPECT_EQ((Bytes{0x27, 1, 0, 0, 0, 0, 0, 1, 0x23, 0x41}), Bytes(c.begin() + 8, c.begin() + 18));
    EXPECT_EQ(0xD5, c[8 + 128]);
    EXPECT_EQ(0xD5, c[8 + 128 + 1 + 128]);
    EXPECT_EQ(0x77, c.back());
}

// Frames through the packer, read back by a receiver: every message whole,
// on the right stream, in order, with per-track times.
TEST(Frame2Rtmp, ReceiverGetsEveryMessageWhole)
{
    struct Case {
        const char* what;
        uint32_t chunkSize;
        uint64_t base;     // first frame time
        uint64_t absolute; // fixed time or none
    };
    // At chunk size 13, the tag bytes, SPS entry and PPS entry take 5 + 12 + 8 = 25 bytes, so the
    // second chunk ends after one length byte of the slice. A time of 0xFFFFFF fits 24 bits but
    // equals the mark, so it needs the extended field.
    const Case cases[] = {
        {"default chunk", 128, 5000, CFrame2Rtmp::kNoAbsoluteTime},
        {"chunk boundary inside length bytes", 13, 0, CFrame2Rtmp::kNoAbsoluteTime},
        {"large chunk", 4096, 0, CFrame2Rtmp::kNoAbsoluteTime},
        // Past 0xFFFFFF ms (about 4.66 h): the extended field, in network
        // order, also in every continuation chunk.
        {"absolute time past 24 bits", 128, 0, 0x01234567},
        {"absolute time at the mark", 100, 0, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFrame2Rtmp packer;
        ASSERT_EQ(0, packer.SetChunkSize(c.chunkSize));
        if (c.absolute != CFrame2Rtmp::kNoAbsoluteTime) packer.SetAbsoluteTime(c.absolute);
        rtmptest::ChunkReader reader(c.chunkSize);
        std::vector<rtmptest::Message> got;
        std::vector<Bytes> frames;
        struct Sent {
            bool first;
            int type;
            size_t size;
            uint64_t pts;
        };
        // Video and audio are mixed so that a previous time shared between the tracks would show
        // up as wrong differences.
        const Sent sent[] = {{true, 'I', 700, 0},  {true, 'A', 300, 3},    {false, 'A', 20, 26},
                             {false, 'P', 90, 40}, {false, 'A', 400, 49}, {false, 'P', 3, 80},
                             {false, 'I', 200, 120}};
        for (const Sent& s : sent) {
            // P frames get a 3-byte start code and key frames 4-byte ones, so both forms are
            // scanned.
            frames.push_back(s.type == 'A' ? adts(s.size) : s.type == 'I' ? keyFrame(s.size)
                                                                           : concat({Bytes{0, 0, 1, 0x41}, Bytes(s.size, 9)}));
            const Bytes& f = frames.back();
            ASSERT_EQ(0, packer.PutFrame(s.first, s.type, f.data(), static_cast<uint32_t>(f.size()), c.base + s.pts, 44100));
            // The queue is emptied before the next PutFrame, which would discard what is left.
            for (const Batch& b : drain(packer)) {
                std::string why;
                ASSERT_TRUE(reader.feed(b.bytes, got, &why)) << why;
            }
        }
        // Seven frames, plus a sequence header for the first frame of each track.
        ASSERT_EQ(9u, got.size());
        const int csids[] = {21, 21, 20, 20, 20, 21, 20, 21, 21};
        const uint8_t heads[] = {0x17, 0x17, 0xAF, 0xAE, 0xAE, 0x27, 0xAE, 0x27, 0x17};
        // Times are the receiver's running sums, counted from each track's first frame: audio at
        // 3, 26 and 49 gives 0, 23 and 46. The base of 5000 in the first case drops out.
        const uint32_t times[] = {0, 0, 0, 0, 23, 40, 46, 80, 120};
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(csids[i], got[i].csid) << i;
            EXPECT_EQ(csids[i] == 21 ? 9 : 8, got[i].typeId) << i;
            EXPECT_EQ(1u, got[i].streamId) << i;
            EXPECT_EQ(heads[i], got[i].body[0]) << i;
            if (c.absolute == CFrame2Rtmp::kNoAbsoluteTime) {
                EXPECT_EQ(times[i], got[i].timestamp) << i;
            }
        }
        if (c.absolute != CFrame2Rtmp::kNoAbsoluteTime) {
            // fmt 0 sets it, each fmt 1 adds it again: the receiver's sum.
            EXPECT_EQ(static_cast<uint32_t>(c.absolute), got[0].timestamp);
        }
        // The audio sequence header and a frame body as the receiver sees them.
        EXPECT_EQ((Bytes{0xAF, 0, 0x12, 0x08}), got[2].body);
        EXPECT_EQ(2u + 300u, got[3].body.size());
        // The key frame's units, length-prefixed, whatever the chunking.
        const Bytes& key = got[1].body;
        // Tag bytes 5, SPS 4 + 8, PPS 4 + 4, slice 4 + 696; the 700 asked for includes the start
        // code.
        ASSERT_EQ(5u + 4 + 8 + 4 + 4 + 4 + 696, key.size());
        EXPECT_EQ((Bytes{0, 0, 0, 8, 0x67, 0x42, 0xC0, 0x1E}), Bytes(key.begin() + 5, key.begin() + 13));
        EXPECT_EQ((Bytes{0, 0, 0x02, 0xB8, 0x65}), Bytes(key.begin() + 25, key.begin() + 30));
    }
}

TEST(Frame2Rtmp, RefusesWhatItCannotPack)
{
    testsupport::SvrLogCapture log;
    CFrame2Rtmp packer;
    const Bytes p = concat({Bytes{0, 0, 1, 0x41}, Bytes(20, 9)});
    struct Case {
        bool first;
        int type;
        const char* line;
    };
    // The data is a bare P unit without SPS, PPS or ADTS header. An opening video frame has to be
    // of type 'I', and 'X' is neither video nor audio.
    const Case cases[] = {
        {true, 'P', "Video2FlvStream failed"},
        {true, 'J', "Video2FlvStream failed"},
        {false, 'X', "PutFrame failed"},
        {true, 'A', "Audio2FlvStream failed"},
    };
    for (const Case& c : cases) {
        log.take();
        EXPECT_EQ(-1, packer.PutFrame(c.first, c.type, p.data(), static_cast<uint32_t>(p.size()), 0, 8000));
        EXPECT_TRUE(log.contains(c.line)) << c.type;
        EXPECT_EQ(0u, packer.GetFrameSize());
    }
    EXPECT_EQ(-1, packer.PutFrame(false, 'P', nullptr, 10, 0, 0));
    EXPECT_EQ(-1, packer.SetChunkSize(10));
    EXPECT_EQ(128u, packer.chunkSize());

    // A buffer one byte short: refused, and the batch can be read again.
    ASSERT_EQ(0, packer.PutFrame(false, 'P', p.data(), static_cast<uint32_t>(p.size()), 0, 0));
    // The batch has 38 bytes: 8 of chunk header, 5 of tag and 4 + 21 of unit. With room for 37,
    // serializeNode returns -3 and m_read stays where it was.
    const uint32_t n = packer.GetFrameSize();
    Bytes small(n - 1);
    int type = 0;
    EXPECT_EQ(-1, packer.GetFrame(n - 1, small.data(), &type));
    EXPECT_EQ(n, packer.GetFrameSize());
    Bytes whole(n);
    EXPECT_EQ(0, packer.GetFrame(n, whole.data(), &type));
    EXPECT_EQ(0u, packer.GetFrameSize());
    // An empty queue makes GetFrame return -1, even with a buffer that is large enough.
    EXPECT_EQ(-1, packer.GetFrame(n, whole.data(), &type));
}

TEST(Frame2Rtmp, BigKeyFrameGrowsTheNodeList)
{
    // 200 kB at 128 bytes a chunk: far more chunks than one block of nodes.
    CFrame2Rtmp packer;
    const Bytes key = keyFrame(200000);
    // The body of 200025 bytes takes 1563 chunks, so nextNode has to extend the list while earlier
    // nodes are already filled.
    ASSERT_EQ(0, packer.PutFrame(true, 'I', key.data(), static_cast<uint32_t>(key.size()), 0, 0));
    rtmptest::ChunkReader reader;
    std::vector<rtmptest::Message> got;
    for (const Batch& b : drain(packer)) {
        std::string why;
        ASSERT_TRUE(reader.feed(b.bytes, got, &why)) << why;
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(5u + 4 + 8 + 4 + 4 + 4 + 199996, got[1].body.size());
    EXPECT_EQ(0x5A, got[1].body.back());
}

}  // namespace
