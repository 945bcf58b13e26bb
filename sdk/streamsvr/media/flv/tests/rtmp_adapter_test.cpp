// The RTMP output adapter over the packer's batches: sequence headers pass
// once, and the stream a receiver reads stays continuous when new
// parameters bring them again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp_chunks.h"
#include "streamsvr_flv/frame2rtmp.h"
#include "streamsvr_mediaadapter/mediaadapter.h"
#include "streamsvr_mediaadapter/rtmpmediaadapter.h"
#include "testsupport/es_bytes.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;
using testsupport::concat;
using testsupport::nal;

namespace {

struct AdapterDeleter {
    void operator()(IMediaAdapter* a) const { a->destroy(); }
};
using AdapterPtr = std::unique_ptr<IMediaAdapter, AdapterDeleter>;

CMediaFrame batchFrame(const Bytes& bytes, int type, int packetType)
{
    CMediaFrame f(static_cast<int>(bytes.size()), 0);
    // EXPECT, not ASSERT: a fatal assertion can only stand in a function that returns void.
    EXPECT_EQ(static_cast<int>(bytes.size()), f.putBuffer(bytes.data(), static_cast<int>(bytes.size())));
    f.setType(type);
    f.setPacketType(packetType);
    return f;
}

Bytes keyFrame()
{
    Bytes sps = nal(0x67, 12);
    // Byte 5, past a four-byte start code and the NAL header, is the SPS's profile_idc, here 100
    // (High).
    sps[5] = 0x64;
    return concat({sps, nal(0x68, 8), nal(0x65, 300)});
}

TEST(RtmpAdapter, RepeatedSequenceHeaderIsDroppedAndTheStreamStaysContinuous)
{
    testsupport::SvrLogCapture log;
    AdapterPtr adapter(createMediaAdapter("rtmp://127.0.0.1/live/s"));
    ASSERT_TRUE(adapter != nullptr);
    CFrame2Rtmp packer;
    const Bytes key = keyFrame();
    const Bytes p = concat({Bytes{0, 0, 1, 0x41}, Bytes(150, 3)});
    struct Step {
        bool first;
        int type;
        const Bytes* frame;
        uint64_t ms;
    };
    // The second run of first flags is what a new parameter set causes.
    const Step steps[] = {{false, 'P', &p, 0},     {true, 'I', &key, 40},  {false, 'P', &p, 80},
                          {true, 'I', &key, 120},  {false, 'P', &p, 160},  {true, 'I', &key, 200}};
    Bytes wire;
    int dropped = 0;
    for (const Step& s : steps) {
        ASSERT_EQ(0, packer.PutFrame(s.first, s.type, s.frame->data(), static_cast<uint32_t>(s.frame->size()), s.ms, 0));
        // One PutFrame can queue several batches, such as a sequence header and then the picture,
        // so the packer is drained before the next frame.
        for (uint32_t n = packer.GetFrameSize(); n != 0; n = packer.GetFrameSize()) {
            Bytes batch(n);
            int packetType = 0;
            ASSERT_EQ(0, packer.GetFrame(n, batch.data(), &packetType));
            CMediaFrame in = batchFrame(batch, s.type, packetType);
            if (adapter->input(0, in) != 1) {
                ++dropped;
                continue;
            }
            CMediaFrame out;
            ASSERT_EQ(1, adapter->output(0, out));
            wire.insert(wire.end(), out.getBuffer(), out.getBuffer() + out.size());
            EXPECT_EQ(-1, adapter->output(0, out));
        }
    }
    // The P before any header, and the two repeated headers.
    EXPECT_EQ(3, dropped);
    // A chunk header may lean on the one before it in its chunk stream, so reading all kept
    // batches as one stream shows whether a drop left a hole.
    rtmptest::ChunkReader reader;
    std::vector<rtmptest::Message> got;
    std::string why;
    ASSERT_TRUE(reader.feed(wire, got, &why)) << why;
    // Six frames give nine batches, as each first flag adds a header; less the three dropped, six
    // remain.
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ(0, got[0].body[1]);  // the one sequence header
    // The dropped P still counted as the previous picture: the receiver's
    // clock starts at 40 and runs on in 40 ms steps through the rewrite.
    EXPECT_EQ(40u, got[0].timestamp);
    const uint32_t times[] = {0, 40, 80, 120, 160, 200};
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(1, got[i].body[1]) << i;
        EXPECT_EQ(times[i], got[i].timestamp) << i;
        EXPECT_EQ(1u, got[i].streamId) << i;
    }
    // Three NALs: 12 bytes of start codes go, three four-byte lengths come in, and the five-byte
    // frame head is added.
    EXPECT_EQ(key.size() - 12 + 12 + 5, got[3].body.size());
}

TEST(RtmpAdapter, StateTable)
{
    testsupport::SvrLogCapture log;
    // 0x15 is a full chunk header on chunk stream 21, then time 0, length 4, type 8 (audio),
    // stream 1 in little-endian order and the four body bytes.
    const Bytes seq = {0x15, 0, 0, 0, 0, 0, 4, 8, 1, 0, 0, 0, 0xAF, 0, 0x12, 0x08};
    const Bytes frame = {0x15, 0, 0, 0, 0, 0, 3, 8, 1, 0, 0, 0, 0xAE, 1, 7};
    // A bare 12-byte chunk header, which the adapter refuses as too short.
    const Bytes shortFrame = {0x15, 0, 0, 0, 0, 0, 0, 8, 1, 0, 0, 0};
    struct Case {
        int packetType;
        const Bytes* bytes;
        int ret;
        int state;
        const char* line;
    };
    // The rows share one adapter, so their order matters: each starts in the state the row above
    // left. The short frame is refused, yet the state still moves from 2 to 3.
    const Case cases[] = {
        {3, &frame, -1, 0, "useless frame"},      {9, &frame, -1, 0, "invalid state"},
        {2, &seq, 1, 1, nullptr},                 {2, &seq, -1, 1, "invalid state"},
        {3, &frame, 1, 3, nullptr},               {3, &frame, 1, 3, nullptr},
        {2, &seq, -1, 2, "useless frame"},        {2, &seq, -1, 2, "invalid state"},
        {3, &shortFrame, -1, 3, "less RTMP_CHUNK_HEAD_TYPE_0_SIZE"},
        {3, &frame, 1, 3, nullptr},
    };
    AdapterPtr adapter(new CRtmpMediaAdapter);
    CRtmpMediaAdapter* rtmp = static_cast<CRtmpMediaAdapter*>(adapter.get());
    int row = 0;
    for (const Case& c : cases) {
        log.take();
        CMediaFrame f = batchFrame(*c.bytes, 'A', c.packetType);
        EXPECT_EQ(c.ret, adapter->input(0, f)) << row;
        EXPECT_EQ(c.state, rtmp->state(false)) << row;
        // Only sound goes in, so the state asked for with true has to stay 0.
        EXPECT_EQ(0, rtmp->state(true)) << row;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << row << log.all();
        }
        CMediaFrame out;
        if (c.ret == 1) {
            EXPECT_EQ(1, adapter->output(0, out));
        }
        ++row;
    }
    CMediaFrame invalid;
    EXPECT_EQ(-1, adapter->input(0, invalid));
    CMediaFrame f = batchFrame(frame, 'A', 3);
    // The same kind of frame was accepted in the last row, so the refusal comes from the first
    // argument.
    EXPECT_EQ(-1, adapter->input(8, f));
}

}  // namespace
