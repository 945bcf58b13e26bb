// A program stream made by GStreamer (H.264 with B frames, MP3) behind the
// ZEV media header, and the same cut into SSAV records: the frames ffprobe
// finds in the inner program stream come out, whatever the cut of the input.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "es_test_util.h"
#include "kx_old_test_util.h"
#include "mpeg2_peer_util.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/ssav_stream.h"
#include "streamparser/stream_type.h"
#include "streamparser/zev_ps_stream.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;
using namespace kx_old_test;

namespace {

// The generated stream with what ffprobe says of it. It stays empty when the stream could not be
// made, which REQUIRE_PS takes as a reason to skip.
struct PsSource {
    Bytes ps;
    std::vector<mpeg2_peer::ProbedPacket> video;
    long audioBytes = 0;
};

const PsSource& GetPs()
{
    // Built once, on first use, and shared by the tests, as running the tools is slow. The object
    // is never freed, so the reference stays good to the end of the program. The bytes and packet
    // lists are read into memory before the temporary directory goes out of scope.
    static PsSource* source = [] {
        auto* s = new PsSource;
        testsupport::TempDir dir;
        if (!dir.make("qz_zevps")) {
            return s;
        }
        std::string log;
        s->ps = mpeg2_peer::Make(
            dir.path(), "s.mpg", "gst",
            "videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc "
            "key-int-max=25 bframes=2 ! h264parse ! m. audiotestsrc num-buffers=60 ! lamemp3enc ! mpegaudioparse ! "
            "m. mpegpsmux name=m",
            &log);
        const auto streams = mpeg2_peer::Streams(dir.path() / "s.mpg");
        const auto packets = mpeg2_peer::Packets(dir.path() / "s.mpg");
        for (const auto& st : streams) {
            for (const auto& p : mpeg2_peer::PacketsOf(packets, st.index)) {
                if (st.type == "video") {
                    s->video.push_back(p);
                } else if (st.type == "audio") {
                    s->audioBytes += p.size;
                }
            }
        }
        return s;
    }();
    return *source;
}

// The programs are looked for first, so GetPs is not run when one is missing. The limit of 20
// packets catches a pipeline that failed, for example for want of a plugin. As a macro, the skip
// is expanded in the test's own body.
#define REQUIRE_PS()                                                                                   \
    do {                                                                                               \
        if (!testsupport::haveProgram("gst-launch-1.0") || !testsupport::haveProgram("ffprobe") ||     \
            GetPs().video.size() < 20) {                                                               \
            QZ_SKIP_WITHOUT_PEER("GStreamer (x264enc, lamemp3enc, mpegpsmux) or ffprobe not installed"); \
        }                                                                                              \
    } while (0)

// The 40-byte media header: system format 2 (program stream).
Bytes MediaHeader()
{
    // The fields lie as in imkh of the private stream test: format 2 at 8, one channel at 14, 16
    // bits at 15 and the rate at 16, where 0x80 0x3E is 0x3E80 = 16000.
    Bytes h = {'I', 'M', 'K', 'H', 1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 1, 16, 0x80, 0x3E};
    h.resize(40, 0);
    return h;
}

// Takes a factory because a parser carries state from one input to the next, so each run needs a
// new one. The undivided run is the reference. It may be empty without a failure here, so callers
// check the frames against ffprobe first.
void ExpectCutsAgree(const std::function<std::unique_ptr<IStreamAnalzyer>()>& make, const Bytes& stream)
{
    auto whole = make();
    const auto reference = es_test::Feed(*whole, stream);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        auto cut = make();
        const auto frames = es_test::Feed(*cut, stream, es_test::RandomPieces(stream.size(), seed, seed * 3000));
        // Ends this helper on a mismatch, since the loop below indexes both lists. The calling
        // test goes on.
        ASSERT_EQ(frames.size(), reference.size()) << "seed " << seed;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i].bytes == reference[i].bytes && frames[i].info.frameSeq == reference[i].info.frameSeq)
                << "seed " << seed << " frame " << i;
        }
    }
}

// Video is compared frame by frame, audio by its total of bytes, which leaves the parser free to
// divide the sound in another way than ffprobe does.
void ExpectTheProbedFrames(const std::vector<Delivered>& frames)
{
    const auto& src = GetPs();
    std::vector<Delivered> video;
    long audioBytes = 0;
    for (const auto& f : frames) {
        if (f.info.frameType == SP_FRAME_VIDEO) {
            video.push_back(f);
        } else if (f.info.frameType == SP_FRAME_AUDIO) {
            audioBytes += static_cast<long>(f.bytes.size());
        }
    }
    ASSERT_EQ(video.size(), src.video.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(static_cast<long>(video[i].bytes.size()), src.video[i].size);
        // Subtype 0 must be set for exactly the packets that ffprobe marks as key frames.
        EXPECT_EQ(video[i].info.frameSubType == 0, src.video[i].key);
        EXPECT_EQ(video[i].info.width, 320);
    }
    EXPECT_EQ(audioBytes, src.audioBytes);
}

TEST(ZevPsPeer, TheMediaHeaderAfterGarbageStartsTheProgramStream)
{
    REQUIRE_PS();
    Bytes stream(333, 0x5A);
    es_test::Append(stream, MediaHeader());
    es_test::Append(stream, GetPs().ps);
    {
        CStreamTypeDetector detector;
        CLogicData data;
        data.Init();
        // The detector gets the stream from the media header on, while the parser below also gets
        // the 333 bytes of garbage and has to search past them.
        data.Attach(stream.data() + 333, static_cast<int32_t>(stream.size() - 333));
        EXPECT_EQ(detector.Detect(&data), SP_STREAM_ZEV_PS);
    }
    std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(SP_STREAM_ZEV_PS));
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetStreamType(), 145);
    ExpectTheProbedFrames(FeedReadOnly(*parser, stream));
    ExpectCutsAgree([] { return std::make_unique<CZevPsStream>(); }, stream);
}

TEST(ZevPsPeer, WithoutAHeaderItStartsAtThePackStart)
{
    REQUIRE_PS();
    CZevPsStream parser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    const Bytes junk(100, 0x33);
    data.Attach(junk.data(), static_cast<int32_t>(junk.size()));
    // Junk without a header or a pack start gives 6. The same parser then reads the bare program
    // stream, so the failed call must not spoil its state.
    EXPECT_EQ(parser.ParseData(&data, &sink), 6);
    EXPECT_FALSE(parser.HeaderFound());
    ExpectTheProbedFrames(FeedReadOnly(parser, GetPs().ps));
}

// Copies the elementary frames during the callback. Unlike the private stream test's collector it
// needs no CLogicData, since DemuxFrame works on a single buffer.
class DemuxSink : public IFrameCallBack {
public:
    int OnFrame(SPFrameInfo* info) override
    {
        infos.push_back(*info);
        bytes.emplace_back(info->frame, info->frame + info->frameLength);
        return 0;
    }
    std::vector<SPFrameInfo> infos;
    std::vector<Bytes> bytes;
};

TEST(ZevPsStream, DemuxFrameNumbersVideoAndAudioApart)
{
    CZevPsStream parser;
    DemuxSink sink;
    SPFrameInfo info{};
    // A frame with a null pointer and length 0 is refused, and must not use up a number: the first
    // picture below still gets 1.
    EXPECT_EQ(parser.DemuxFrame(&info, &sink), 6);
    for (uint32_t n = 1; n <= 4; ++n) {
        // The order is video, audio, audio, video. Unit 4 must become video number 2, so a shared
        // counter, which would give 4, is caught.
        const Bytes frame = ZevFrame(n, n != 2 && n != 3);
        info.frame = frame.data();
        info.frameLength = static_cast<int32_t>(frame.size());
        EXPECT_EQ(parser.DemuxFrame(&info, &sink), 0);
    }
    ASSERT_EQ(sink.infos.size(), 4u);
    int video = 0;
    int audio = 0;
    for (size_t i = 0; i < sink.infos.size(); ++i) {
        const auto& f = sink.infos[i];
        if (f.frameType == SP_FRAME_VIDEO) {
            EXPECT_EQ(f.frameSeq, ++video);
            EXPECT_EQ(sink.bytes[i], Bytes({0, 0, 0, 1, 0x65, 0x88, 1, 2}));
        } else {
            ASSERT_EQ(f.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
            EXPECT_EQ(f.frameSeq, ++audio);
            EXPECT_EQ(sink.bytes[i], Bytes({5, 6, 7}));
        }
    }
    EXPECT_EQ(video, 2);
    EXPECT_EQ(audio, 2);
}

// One unit holding a picture and its sound gives both, each numbered in
// its own counter; the bytes of a packet cut at a unit's end never reach
// the next unit.
TEST(ZevPsStream, AUnitGivesEachOfItsFramesAndKeepsNothingForTheNext)
{
    CZevPsStream parser;
    DemuxSink sink;
    const Bytes picture = {0, 0, 0, 1, 0x65, 0x88, 1, 2, 3};
    const Bytes sound = {5, 6, 7};
    // The picture's 9 bytes are split 5 and 4 over two video packets with the same time stamp, and
    // must come out joined. 0xE0 is an MPEG video stream id and 0xC0 an audio one.
    Bytes both = ZevUnit(1, true, {{0xE0, Bytes(picture.begin(), picture.begin() + 5), 90000, 1},
                                   {0xE0, Bytes(picture.begin() + 5, picture.end()), 90000, 2},
                                   {0xC0, sound, 90000, 0}});
    // A second unit whose last packet is cut after its header.
    Bytes cut = ZevUnit(2, false, {{0xE0, {0, 0, 0, 1, 0x41, 9}, 93600, 0}});
    const Bytes tail = ZevUnit(0, false, {{0xE0, Bytes(40, 0x11), 97200, 0}});
    // Takes bytes 20 to 29 of the tail, so most of the 40 payload bytes its packet announces never
    // come. The unit still gives its whole first picture and returns 0.
    cut.insert(cut.end(), tail.begin() + 20, tail.begin() + 30);
    const Bytes next = ZevUnit(3, false, {{0xE0, {0, 0, 0, 1, 0x41, 10}, 97200, 0}});
    for (const Bytes* unit : std::vector<const Bytes*>{&both, &cut, &next}) {
        SPFrameInfo info{};
        info.frame = unit->data();
        info.frameLength = static_cast<int32_t>(unit->size());
        ASSERT_EQ(parser.DemuxFrame(&info, &sink), 0);
    }
    ASSERT_EQ(sink.infos.size(), 4u);
    const std::vector<uint32_t> types = {SP_FRAME_VIDEO, SP_FRAME_AUDIO, SP_FRAME_VIDEO, SP_FRAME_VIDEO};
    const std::vector<int32_t> numbers = {1, 1, 2, 3};
    // The fourth frame must be just the six bytes of its own unit. Any 0x11 in front of them would
    // come from the packet cut in the second unit.
    const std::vector<Bytes> bytes = {picture, sound, {0, 0, 0, 1, 0x41, 9}, {0, 0, 0, 1, 0x41, 10}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sink.infos[i].frameType, types[i]);
        EXPECT_EQ(sink.infos[i].frameSeq, numbers[i]);
        EXPECT_EQ(sink.bytes[i], bytes[i]);
    }
}

// Writes the tag, the kind at 4, the length at 21 and the payload from 25. The declared length is
// separate from the payload, so a record can state a negative one.
Bytes SsavRecord(uint8_t kind, const Bytes& payload, int32_t declared)
{
    Bytes r = {'S', 'S', 'A', 'V', kind};
    r.resize(21, 0);
    PutLe32(r, static_cast<uint32_t>(declared));
    es_test::Append(r, payload);
    return r;
}

// The usual case, where the declared length is the true one.
Bytes SsavRecord(uint8_t kind, const Bytes& payload)
{
    return SsavRecord(kind, payload, static_cast<int32_t>(payload.size()));
}

TEST(SsavPeer, TheMediaHeaderRecordSwitchesToTheZevParser)
{
    REQUIRE_PS();
    const Bytes& ps = GetPs().ps;
    Bytes stream = SsavRecord(0, Bytes(64, 0x11));  // before the start: dropped
    es_test::Append(stream, SsavRecord(1, MediaHeader()));
    es_test::Append(stream, SsavRecord(2, {}, 0));  // empty: passed over
    for (size_t at = 0; at < ps.size(); at += 1000) {
        // Cuts the program stream every 1000 bytes without regard to its packets, so the parser
        // has to join the payloads of neighbouring records. The last record takes what is left.
        es_test::Append(stream, SsavRecord(2, Bytes(ps.begin() + at, ps.begin() + std::min(ps.size(), at + 1000))));
    }
    {
        CStreamTypeDetector detector;
        CLogicData data;
        data.Init();
        data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
        EXPECT_EQ(detector.Detect(&data), SP_STREAM_SSAV);
    }
    std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(SP_STREAM_SSAV));
    ASSERT_NE(parser, nullptr);
    // The inner frames must be the ones ffprobe found, which also shows that neither the dropped
    // first record nor the empty one put bytes into the program stream.
    const auto frames = FeedReadOnly(*parser, stream);
    for (const auto& f : frames) {
        EXPECT_NE(f.info.streamType, 149u);
    }
    ExpectTheProbedFrames(frames);
    ExpectCutsAgree([] { return std::make_unique<CSsavStream>(); }, stream);
}

TEST(SsavStream, ShortMediaHeadersAndOtherPayloadsComeAsTheyAre)
{
    // 30 bytes are too few for the 40-byte media header, so there is no switch to an inner parser
    // and the payloads are reported one record at a time.
    Bytes stream = SsavRecord(1, Bytes(30, 0x42));
    es_test::Append(stream, SsavRecord(2, Bytes(50, 0x43)));
    // A negative length is passed over too.
    es_test::Append(stream, SsavRecord(2, {}, -5));
    es_test::Append(stream, SsavRecord(2, Bytes(60, 0x44)));
    es_test::Append(stream, SsavRecord(2, Bytes(70, 0x45)));
    CSsavStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    // Five records give four frames. The one with length -5 takes just its 25 header bytes, or the
    // records after it would be lost.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].bytes, Bytes(30, 0x42));
    EXPECT_EQ(frames[0].info.streamType, static_cast<uint32_t>(-1));
    EXPECT_EQ(frames[1].bytes, Bytes(50, 0x43));
    EXPECT_EQ(frames[2].bytes, Bytes(60, 0x44));
    EXPECT_EQ(frames[3].bytes, Bytes(70, 0x45));
    // A full media header with format 2 is classified as 145, the type that the ZEV program stream
    // parser reports.
    EXPECT_EQ(CSsavStream::ClassifyPayload(MediaHeader().data(), 40), 145);
}

}  // namespace
