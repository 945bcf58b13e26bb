// Private frames to RTMP batches through the factory's transformat.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "streamapp_transformat/kx2rtmptransformat.h"
#include "streamapp_transformat/kxtransformat.h"
#include "testsupport/es_bytes.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;
using Korvex::StreamSvr::ITransformat;
using Bytes = std::vector<uint8_t>;
using testsupport::concat;
using testsupport::nal;

namespace {

// The transformat's destructor is not public, so unique_ptr cannot use its default delete and goes
// through release.
struct Releaser {
    void operator()(ITransformat* t) const { t->release(); }
};
using TransformatPtr = std::unique_ptr<ITransformat, Releaser>;

// A private frame around body: header with no extension blocks, trailer.
CMediaFrame privateFrame(int type, const Bytes& body, uint64_t ms, uint8_t extension = 0)
{
    // Byte 4 stays 0xFD whatever type is passed: the RTMP path takes the kind from the frame's
    // setType value and does not read this byte.
    Bytes f = {'K', 'X', 'A', 'V', 0xFD, 0, 0, 0};
    // The extension bytes are zeros and byte 22 holds their count, so an extension of 4 moves the
    // body from byte 24 to byte 28.
    f.resize(24 + extension, 0);
    f[22] = extension;
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), {'k', 'x', 'a', 'v', 0, 0, 0, 0});
    CMediaFrame m(static_cast<int>(f.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    m.putBuffer(f.data(), static_cast<int>(f.size()));
    m.setType(type);
    m.setTimeStamp(ms, 0);
    return m;
}

Bytes keyFrame()
{
    // SPS, PPS and IDR slice in one body, which is what a first key frame needs for its sequence
    // header. Byte 5 follows the start code and NAL header, so 0x4D sets the profile to Main.
    Bytes sps = nal(0x67, 12);
    sps[5] = 0x4D;
    return concat({sps, nal(0x68, 8), nal(0x65, 200)});
}

Bytes adts()
{
    Bytes v(27, 0x21);
    // The length field must agree with the vector: its 13 bits are 0x03 << 3 plus the top three
    // bits of 0x7F, 24 + 3 = 27.
    const uint8_t h[] = {0xFF, 0xF1, 0x4C, 0x40, 0x03, 0x7F, 0xFC};  // 48 kHz mono, 27 bytes
    std::copy(h, h + 7, v.begin());
    return v;
}

// The packet types and first bytes of the batches of one input.
std::vector<std::pair<int, Bytes>> run(ITransformat& t, CMediaFrame f)
{
    // Reads until -1, which also clears the pending frame; without that the next input on the same
    // transformat would be refused.
    std::vector<std::pair<int, Bytes>> out;
    EXPECT_EQ(1, t.input(0, f));
    CMediaFrame b;
    while (t.output(0, b) == 0) {
        out.push_back({b.getPacketType(), Bytes(b.getBuffer(), b.getBuffer() + b.size())});
    }
    return out;
}

TEST(Kx2Rtmp, SequenceHeaderWaitsForAKeyFrame)
{
    testsupport::SvrLogCapture log;
    TransformatPtr t(TransformatFactory::createTransformat(KX_TYPE_PRIVATE, KX_TYPE_RTMP));
    ASSERT_TRUE(t != nullptr);
    // The pending flags are not part of ITransformat. The cast holds because the factory makes
    // this class for the pair private to RTMP.
    auto* rtmp = static_cast<CKX2RtmpTransformat*>(t.get());
    SdpInfo sdp;
    sdp.set("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n",
            0);
    ASSERT_EQ(0, t->setParameter(sdp));
    EXPECT_TRUE(log.contains("audio samples is :48000"));

    // A P picture first: an ordinary frame message, fmt 1; still waiting.
    const Bytes p = concat({Bytes{0, 0, 1, 0x41}, Bytes(40, 3)});
    auto b = run(*t, privateFrame('P', p, 0));
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ(3, b[0].first);
    // 0x55 is 0x40 | 0x15: fmt 1 in the top two bits, chunk stream 21 below.
    EXPECT_EQ(0x55, b[0].second[0]);
    EXPECT_TRUE(rtmp->videoHeaderPending());

    // A first 'J' cannot start the stream: refused, and the header is still
    // owed to the next key frame.
    CMediaFrame j = privateFrame('J', keyFrame(), 40);
    EXPECT_EQ(-1, t->input(0, j));
    EXPECT_TRUE(rtmp->videoHeaderPending());
    // Its time: 80 ms after the last picture packed (the P at 0).
    b = run(*t, privateFrame('I', keyFrame(), 80));
    ASSERT_EQ(2u, b.size());
    EXPECT_EQ(2, b[0].first);
    // A full fmt 0 header: time 80, length 28, type 9, stream 1, then 0x17 and 0 for an AVC
    // sequence header. The length is 5 tag bytes, 11 fixed bytes of the decoder record, 8 of SPS
    // and 4 of PPS.
    EXPECT_EQ((Bytes{0x15, 0, 0, 80, 0, 0, 28, 9, 1, 0, 0, 0, 0x17, 0}), Bytes(b[0].second.begin(), b[0].second.begin() + 14));
    EXPECT_EQ(3, b[1].first);
    EXPECT_EQ(0x15, b[1].second[0]);
    EXPECT_FALSE(rtmp->videoHeaderPending());

    // Audio: its own header once, at the SDP's rate.
    b = run(*t, privateFrame('A', adts(), 90, 4));
    ASSERT_EQ(2u, b.size());
    // 0x11 0x88 is the AudioSpecificConfig: object type 2 (00010), rate index 3 for 48000 Hz
    // (0011), one channel (0001), then three zero bits.
    EXPECT_EQ((Bytes{0x14, 0, 0, 0, 0, 0, 4, 8, 1, 0, 0, 0, 0xAF, 0, 0x11, 0x88}), b[0].second);
    EXPECT_EQ(0xAE, b[1].second[12]);
    b = run(*t, privateFrame('A', adts(), 111));
    ASSERT_EQ(1u, b.size());
    // 0x40 | 0x14, so fmt 1 on chunk stream 20: with the audio header sent, the next frame travels
    // alone in a short message.
    EXPECT_EQ(0x54, b[0].second[0]);

    // New parameters: both headers come again.
    ASSERT_EQ(0, t->setParameter(sdp));
    EXPECT_EQ(2u, run(*t, privateFrame('I', keyFrame(), 120)).size());
    EXPECT_EQ(2u, run(*t, privateFrame('A', adts(), 132)).size());
}

TEST(Kx2Rtmp, RefusedInput)
{
    testsupport::SvrLogCapture log;
    TransformatPtr t(TransformatFactory::createTransformat(KX_TYPE_PRIVATE, KX_TYPE_RTMP));
    ASSERT_TRUE(t != nullptr);

    CMediaFrame key = privateFrame('I', keyFrame(), 0);
    ASSERT_EQ(1, t->input(0, key));
    CMediaFrame again = privateFrame('P', keyFrame(), 40);
    // The frame is well formed; it is refused just because the batches of the first one have not
    // been read.
    EXPECT_EQ(-1, t->input(0, again));
    EXPECT_TRUE(log.contains("still has frame not transformat complete"));
    CMediaFrame out;
    // Empties the transformat. The pending test in input comes before the check of the bytes, so a
    // leftover frame would hide the reasons tested below.
    while (t->output(0, out) == 0) {
    }

    struct Case {
        const char* what;
        CMediaFrame frame;
        int media;
        const char* line;
    };
    Bytes notPrivate = keyFrame();
    CMediaFrame raw(static_cast<int>(notPrivate.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    raw.putBuffer(notPrivate.data(), static_cast<int>(notPrivate.size()));
    raw.setType('P');
    // Built whole at 232 bytes and then cut to 30: long enough for byte 22 to be read, too short
    // for the 200 extension bytes it announces.
    CMediaFrame cut = privateFrame('P', Bytes(), 0, 200);
    cut.resize(30);
    std::vector<Case> cases;
    cases.push_back({"not a private frame", raw, 0, "buf in not kav stream"});
    cases.push_back({"extension past the end", cut, 0, "head_len"});
    // Indexes run from 0 to 7, so 8 is the first one out of range.
    cases.push_back({"media index 8", privateFrame('P', keyFrame(), 0), 8, "args invalid"});
    cases.push_back({"no frame", CMediaFrame(), 0, "args invalid"});
    for (Case& c : cases) {
        log.take();
        EXPECT_EQ(-1, t->input(c.media, c.frame)) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << log.all();
        // A refused frame never becomes pending, so there is nothing to read after it.
        EXPECT_EQ(-1, t->output(0, out)) << c.what;
    }
    // A frame of another kind is taken and gives nothing.
    CMediaFrame assist = privateFrame('W', Bytes(8, 1), 0);
    EXPECT_EQ(1, t->input(0, assist));
    // This call also clears the pending 'W' frame.
    EXPECT_EQ(-1, t->output(0, out));

    int size = 128;
    EXPECT_EQ(0, t->setOption("PKTSIZE", &size, 4));
    size = 4096;
    // The value is compared with the default chunk size before m_rtmp sees it, so the earlier
    // setting of 128 stays.
    EXPECT_EQ(-1, t->setOption("PKTSIZE", &size, 4));
    EXPECT_EQ(0, t->setOption("OTHER", &size, 4));
    EXPECT_EQ(-1, t->setOption(nullptr, &size, 4));
}

}  // namespace
