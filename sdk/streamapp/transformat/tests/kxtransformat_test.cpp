// Private-frame transformats: the factory's pairs, the interleave header put
// in front, headers dropped and frames filled from their private header on
// the way back (time stamps across the millisecond wrap), raw bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "streamapp_transformat/kxtransformat.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/svrlog_capture.h"

namespace {

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;
using Korvex::StreamSvr::ITransformat;
using Bytes = std::vector<uint8_t>;

// Ends the object through release, the way the interface requires, also when an ASSERT leaves the
// test early.
struct Releaser {
    void operator()(ITransformat* t) const { t->release(); }
};
using TransformatPtr = std::unique_ptr<ITransformat, Releaser>;

Bytes privateFrame(int letter, size_t bodySize, uint32_t sequence = 0, uint64_t utc = 0, uint16_t ms = 0)
{
    Korvex::StreamSvr::KxFrameBuilder b;
    Korvex::StreamSvr::kxframe_build_header(&b);
    Korvex::StreamSvr::kxframe_type_from_frame(&b, letter);
    Korvex::StreamSvr::kxframe_set_sequence(&b, sequence);
    // Zero leaves the time field as the builder made it, for tests that do not look at time.
    if (utc != 0) Korvex::StreamSvr::kxframe_set_time(&b, utc);
    Korvex::StreamSvr::kxframe_set_ms_stamp(&b, ms);
    Bytes body(bodySize);
    // A counting pattern, so a body cut at the wrong offset compares unequal; it starts over after
    // 255.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
    int headerLength = 0;
    // total is the size of the whole frame, and headerLength tells where the body has to be
    // copied.
    const uint32_t total = Korvex::StreamSvr::expand_len(&b, static_cast<int>(body.size()), &headerLength);
    Bytes kx(total);
    std::memcpy(kx.data() + headerLength, body.data(), body.size());
    Korvex::StreamSvr::kxframe_write_header(&b, kx.data(), total);
    return kx;
}

// Leaves the frame's type unset, so a type seen after output must have been read from the private
// header.
CMediaFrame frameOf(const Bytes& bytes)
{
    CMediaFrame f(static_cast<int>(bytes.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    return f;
}

TEST(KxTransformatFactory, Pairs)
{
    testsupport::SvrLogCapture log;
    struct Case {
        // Raw output is made from plain private frames only, hence {1, 8} fails where {0, 8}
        // works.
        int src, dst;
        bool made;
    } cases[] = {{0, 1, true}, {1, 0, true}, {0, 8, true}, {1, 8, false}, {0, 10, true}, {0, 0, false}, {2, 0, false}};
    for (const Case& c : cases) {
        TransformatPtr t(TransformatFactory::createTransformat(c.src, c.dst));
        EXPECT_EQ(t != nullptr, c.made) << c.src << "," << c.dst;
        if (t) {
            Korvex::StreamApp::SdpInfo sdp;
            EXPECT_EQ(t->setParameter(sdp), 0);
            int v = 1;
            // Refused by each class made here, for different reasons: the base class takes no
            // option, and the RTMP class takes PKTSIZE only with the value 128.
            EXPECT_EQ(t->setOption("PKTSIZE", &v, 4), -1);
            Korvex::StreamSvr::RtpHeaderInfo info{};
            EXPECT_EQ(t->getTrackInfo(0, info), -1);
        }
    }
    EXPECT_NE(log.all().find("UNSUPPORTED!,src=1, dst=8"), std::string::npos);
}

TEST(KxTransformat, InterleaveHeaderInFront)
{
    testsupport::SvrLogCapture log;
    TransformatPtr t(TransformatFactory::createTransformat(0, 1));
    // 1000 bytes of 0x11 are no private frame; towards the network the content is not looked at,
    // just measured.
    CMediaFrame f = frameOf(Bytes(1000, 0x11));
    ASSERT_EQ(t->input(1, f), 1);
    CMediaFrame out;
    ASSERT_EQ(t->output(1, out), 0);
    const Korvex::Stream::CMediaFrame header = out.getExtraPacket();
    ASSERT_EQ(header.size(), 6u);
    // Track 1 becomes channel 2, and 1000 is 0x03E8 in the four length bytes.
    EXPECT_EQ(Bytes(header.getBuffer(), header.getBuffer() + 6), (Bytes{'$', 2, 0, 0, 0x03, 0xE8}));
    // The header is an extra packet and does not count in the frame's own size.
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(t->output(1, out), -1);

    // A frame not fetched is replaced, with a warning.
    CMediaFrame a = frameOf(Bytes(10, 1));
    CMediaFrame b = frameOf(Bytes(20, 2));
    ASSERT_EQ(t->input(0, a), 1);
    ASSERT_EQ(t->input(0, b), 1);
    EXPECT_NE(log.all().find("frame has't been fetched yet, will be dropped"), std::string::npos);
    ASSERT_EQ(t->output(0, out), 0);
    // Size 20 shows that the second frame replaced the first one.
    EXPECT_EQ(out.size(), 20u);
    EXPECT_EQ(t->output(8, out), -1);
    CMediaFrame empty;
    EXPECT_EQ(t->input(0, empty), -1);
}

TEST(KxTransformat, FromTheNetworkHeadersDropAndFramesAreFilled)
{
    testsupport::SvrLogCapture log;
    TransformatPtr t(TransformatFactory::createTransformat(1, 0));
    CMediaFrame header = frameOf(Bytes{'$', 0, 0, 0, 0, 40});
    // 0 means consumed with nothing held, which is why the output call after it gives -1.
    EXPECT_EQ(t->input(0, header), 0);
    CMediaFrame out;
    EXPECT_EQ(t->output(0, out), -1);

    // 2017-09-13 10:00:00 local time.
    struct tm when = {};
    // Years count from 1900 and months from 0, so 117 and 8 are September 2017; tm_isdst = -1
    // leaves daylight saving for mktime to work out.
    when.tm_year = 117;
    when.tm_mon = 8;
    when.tm_mday = 13;
    when.tm_hour = 10;
    when.tm_isdst = -1;
    const uint64_t utc = static_cast<uint64_t>(mktime(&when));
    // The steps share one utc, so just the ms field moves. On track 0 the first frame sets the
    // start at 500, the second adds 64500, and the third adds 200 - 65000 + 65536 = 736 where a
    // fresh reading of its header would jump back. Tracks 1 and 2 start from their own first
    // frame.
    struct Step {
        int letter;
        uint16_t ms;
        int media;
        int wantType;
        uint64_t wantStamp;
    } steps[] = {
        {'I', 500, 0, 'I', utc * 1000 + 500},
        {'P', 65000, 0, 'P', utc * 1000 + 65000},
        {'P', 200, 0, 'P', utc * 1000 + 65000 + 736},  // the field wrapped
        {'A', 7, 1, 'A', utc * 1000 + 7},              // each track counts on its own
        {'J', 9, 2, 'J', utc * 1000 + 9},
    };
    uint32_t sequence = 40;
    for (const Step& s : steps) {
        CMediaFrame f = frameOf(privateFrame(s.letter, 64, sequence, utc, s.ms));
        ASSERT_EQ(t->input(s.media, f), 1);
        // Fetched right away with the same index: output picks the track's running time stamp by
        // the index it is given.
        ASSERT_EQ(t->output(s.media, out), 0);
        EXPECT_EQ(out.getType(), s.wantType);
        EXPECT_EQ(out.getSequence(), static_cast<int>(sequence));
        EXPECT_EQ(out.getTimeStamp(0), s.wantStamp) << "ms " << s.ms;
        // Unlike the time stamp, the time in seconds is taken from each header anew.
        EXPECT_DOUBLE_EQ(out.getTime(), static_cast<double>(utc));
        ++sequence;
    }
    // Bytes that are not a private frame pass without being read as one.
    CMediaFrame junk = frameOf(Bytes(5, 'x'));
    ASSERT_EQ(t->input(0, junk), 1);
    ASSERT_EQ(t->output(0, out), 0);
    EXPECT_EQ(out.size(), 5u);
}

TEST(KxToRaw, BodyOnly)
{
    testsupport::SvrLogCapture log;
    TransformatPtr t(TransformatFactory::createTransformat(0, 8));
    const Bytes kx = privateFrame('I', 300);
    CMediaFrame f = frameOf(kx);
    // The raw converter copies type and track index from the frame object and reads neither from
    // the private header, so both are set by hand.
    f.setType('I');
    f.setMediaIndex(3);
    ASSERT_EQ(t->input(3, f), 1);
    CMediaFrame out;
    ASSERT_EQ(t->output(3, out), 0);
    Bytes body(300);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
    // Equality over the whole length shows that header and trailer are both gone.
    EXPECT_EQ(Bytes(out.getBuffer(), out.getBuffer() + out.size()), body);
    EXPECT_EQ(out.getType(), 'I');
    EXPECT_EQ(out.getMediaIndex(), 3);
    EXPECT_EQ(t->output(3, out), -1);

    // An extension length that leaves no room for the trailer is refused,
    // not read past the frame.
    Bytes bad = privateFrame('P', 4);
    // 240 extension bytes plus 24 of header and 8 of trailer need at least 272, more than this
    // frame with its 4-byte body has.
    bad[22] = 0xF0;
    CMediaFrame b = frameOf(bad);
    EXPECT_EQ(t->input(0, b), -1);
    // Long enough for a header but without the "KXAV" mark, so here the mark is what decides.
    CMediaFrame notPrivate = frameOf(Bytes(100, 0));
    EXPECT_EQ(t->input(0, notPrivate), -1);
}

}  // namespace
