/*
 * Drives CStreamSource through the work it does on incoming packets: joining pieces into whole
 * frames, noticing a changed format, finding the audio entry of a frame and dumping frames to
 * disk. Most tests build their packets by hand, with the flags and lengths of the frame header
 * chosen for each case. The last test takes them from a simulated device, whose pieces go through
 * joinPiece, then fill the source's facts, and finally come out as SDP text. The dump settings are
 * static and shared by all sources, so that test has to put them back.
 */
#include "rtspsvr_source/stream_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "devicesim/sim_device.h"
#include "infra/clock.h"
#include "streamframe/mediaframe.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_streamparser/kxframe.h"
#include "private_frames.h"
#include "testsupport/files.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using Korvex::Memory::CPacket;
using Korvex::Stream::CMediaFrame;

namespace {

using rtspsvrtest::Bytes;

// A piece: bytes with a frame header of the given flags and whole length.
CPacket piece(const Bytes& bytes, bool first, bool last, uint32_t whole, int letter = 'I')
{
    CMediaFrame p(bytes.size());
    p.putBuffer(bytes.data(), bytes.size());
    p.setType(letter);
    p.setFrameFlags(first, last);
    // This is the length of the entire frame, not of this piece. joinPiece relies on it to know
    // how much room the joined frame needs.
    p.setFrameLength(whole);
    p.setSequence(7);
    return p;
}

Bytes bytesOf(const CPacket& p) { return Bytes(p.getBuffer(), p.getBuffer() + p.size()); }

// A private frame; for audio, width is the rate code and height the track.
Bytes privateFrame(int letter, int code, int width, int height, size_t bodySize)
{
    const rtspsvrtest::FrameSpec spec = letter == 'A' ? rtspsvrtest::audioSpec(code, 1, width, 2, height)
                                                      : rtspsvrtest::videoSpec(letter, code, 25, width, height);
    return rtspsvrtest::privateFrame(spec, Bytes(bodySize, 0x42));
}

CPacket framePacket(const Bytes& bytes, int letter, int newFormat)
{
    CPacket p = piece(bytes, true, true, static_cast<uint32_t>(bytes.size()), letter);
    // The format flag lives in the packet's frame header, not in the frame's bytes. The temporary
    // CMediaFrame refers to the same packet body as p, so the flag is still there after the
    // temporary is gone. The cast keeps -1 a signed value.
    CMediaFrame(p).setNewFormat(static_cast<int8_t>(newFormat));
    return p;
}

TEST(JoinPiece, AWholeFrameIsHandedOnAsItIs)
{
    CStreamSource source;
    const CPacket whole = piece({1, 2, 3, 4}, true, true, 4);
    // joinPiece answers 1 when a frame is complete, 0 when more pieces are wanted and -1 when the
    // piece was refused. joined() holds the frame after a 1.
    ASSERT_EQ(1, source.joinPiece(whole));
    // Comparing the bodies rather than the bytes shows that a frame in one piece is handed on
    // without a copy.
    EXPECT_EQ(whole.body(), source.joined().body());
}

TEST(JoinPiece, ThreePiecesMakeOneFrame)
{
    CStreamSource source;
    ASSERT_EQ(0, source.joinPiece(piece({1, 2, 3}, true, false, 8)));
    // The later pieces are marked 'P' on purpose, to show whose header the joined frame carries.
    // The sizes add up to the announced length: 3 + 2 + 3 = 8.
    ASSERT_EQ(0, source.joinPiece(piece({4, 5}, false, false, 8, 'P')));
    ASSERT_EQ(1, source.joinPiece(piece({6, 7, 8}, false, true, 8, 'P')));
    const CPacket& joined = source.joined();
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), bytesOf(joined));
    CMediaFrame header(joined);
    EXPECT_TRUE(header.beginsFrame());
    EXPECT_TRUE(header.endsFrame());
    EXPECT_EQ('I', header.getType()) << "the header is the first piece's";
    EXPECT_EQ(8u, header.getFrameLength());
    EXPECT_EQ(7, header.getSequence());
}

TEST(JoinPiece, RefusalsDropTheFrame)
{
    testsupport::SvrLogCapture log;
    CStreamSource source;
    // A later piece with no frame begun.
    EXPECT_EQ(-1, source.joinPiece(piece({4, 5}, false, true, 8)));
    EXPECT_TRUE(log.contains("invalid packet failed!"));
    // A first piece that announces no length.
    EXPECT_EQ(-1, source.joinPiece(piece({1, 2}, true, false, 0)));
    EXPECT_TRUE(log.contains("bad packet info->length = 0!"));
    EXPECT_TRUE(log.contains("Create packet failed!"));
    // More bytes than announced: the frame is dropped, and so are its
    // further pieces.
    ASSERT_EQ(0, source.joinPiece(piece({1, 2, 3}, true, false, 5)));
    // Three bytes are already stored, and three more would make 6 in a frame announced with 5. The
    // check has to come before the copy.
    EXPECT_EQ(-1, source.joinPiece(piece({4, 5, 6}, false, false, 5)));
    EXPECT_TRUE(log.contains("beyond the frame length 5"));
    // Dropping a frame also ends it, so its last piece is treated like one that has no beginning
    // and must not yield a shortened frame.
    EXPECT_EQ(-1, source.joinPiece(piece({7}, false, true, 5)));
    EXPECT_FALSE(source.joined().valid());
    // A length beyond the cap, or below the first piece.
    EXPECT_EQ(-1, source.joinPiece(piece({1, 2}, true, false, CStreamSource::kMaxJoinedFrame + 1u)));
    // The first piece alone has 3 bytes, more than the 2 announced for the whole frame.
    EXPECT_EQ(-1, source.joinPiece(piece({1, 2, 3}, true, false, 2)));
    // A packet without frame header.
    EXPECT_EQ(-1, source.joinPiece(CPacket(4, 0)));
    // The next frame joins again.
    ASSERT_EQ(0, source.joinPiece(piece({1}, true, false, 2)));
    // None of the refusals above may leave state behind that disturbs the next frame: 1 + 1 bytes
    // complete the length of 2.
    ASSERT_EQ(1, source.joinPiece(piece({2}, false, true, 2)));
    EXPECT_EQ((Bytes{1, 2}), bytesOf(source.joined()));
}

TEST(StreamSourceChanges, NewFormatByteDecides)
{
    CStreamSource source;
    const Bytes key = privateFrame('I', 2, 640, 360, 20);
    // The facts are set by hand to what an earlier key frame and audio frame would have left, so
    // each row is compared with H.264 at 640x360 and with code 14 at 8000 Hz on channel 0.
    source.facts().video.encodeType = 2;
    source.facts().video.width = 640;
    source.facts().video.height = 360;
    source.facts().audio.count = 1;
    source.facts().audio.entries[0] = AudioEncodeEntry{1, 1, 0, 14, 8000, 1};
    // The answers are 0 for no change, 1 for a changed format and 2 for changed content only. Flag
    // 0 returns 0 even for a frame that differs, and flag 3 returns 2 although the format is the
    // same. With flags 1 and -1 the frame is parsed and compared. A frame that cannot be parsed
    // counts as a change, while audio on channel 3, which has no entry, does not.
    const struct {
        const char* what;
        Bytes frame;
        int letter;
        int flag;
        int answer;
    } rows[] = {
        {"flag 0 is never parsed", privateFrame('I', 12, 1920, 1080, 20), 'I', 0, 0},
        {"flag 3: the content changed", key, 'I', 3, 2},
        {"same video", key, 'I', 1, 0},
        {"other size", privateFrame('I', 2, 1280, 720, 20), 'I', 1, 1},
        {"other code", privateFrame('I', 12, 640, 360, 20), 'I', -1, 1},
        {"unreadable video", Bytes{'K', 'X', 'A', 'V'}, 'I', 1, 1},
        {"same audio", privateFrame('A', 14, 2, 0, 8), 'A', 1, 0},
        {"other rate", privateFrame('A', 14, 4, 0, 8), 'A', 1, 1},
        {"other channel's audio", privateFrame('A', 26, 8, 3, 8), 'A', 1, 0},
        {"unreadable audio", privateFrame('I', 2, 640, 360, 20), 'A', 1, 1},
    };
    for (const auto& r : rows) {
        // checkEncodeChange must leave the facts as they are, because all rows share one source
        // and each expects the same starting point.
        EXPECT_EQ(r.answer, source.checkEncodeChange(framePacket(r.frame, r.letter, r.flag))) << r.what;
    }
}

TEST(StreamSourceAudio, IndexOfTheFramesTrack)
{
    testsupport::SvrLogCapture log;
    CStreamSource source;
    AudioEncodeInfo& a = source.facts().audio;
    a.count = 2;
    a.entries[0] = AudioEncodeEntry{1, 0, 0, 0, 0, 0};
    a.entries[1] = AudioEncodeEntry{1, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, source.parseAudioIndex(framePacket(privateFrame('A', 14, 2, 0, 8), 'A', 0)));
    EXPECT_EQ(1, source.parseAudioIndex(framePacket(privateFrame('A', 14, 2, 1, 8), 'A', 0)));
    // No entry has channel 3, so the index falls back to 0 and the channel is logged. This differs
    // from the -1 below, which is for frames that cannot be read as audio at all.
    EXPECT_EQ(0, source.parseAudioIndex(framePacket(privateFrame('A', 14, 2, 3, 8), 'A', 0)));
    EXPECT_TRUE(log.contains("parseAudioInfo channel:3"));
    EXPECT_EQ(-1, source.parseAudioIndex(framePacket(privateFrame('I', 2, 640, 360, 8), 'I', 0)));
    // The packet is marked as audio, but its five bytes end inside the fixed 24-byte header.
    EXPECT_EQ(-1, source.parseAudioIndex(framePacket(Bytes{'K', 'X', 'A', 'V', 0xF0}, 'A', 0)));
}

TEST(StreamSourceDump, SettingsAreBoundedAndTheFileHoldsTheFrames)
{
    testsupport::SvrLogCapture log;
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("stream_dump"));
    // A folder name of 256 characters is too long. The empty values in the log line show that
    // neither setting was taken over, not even the id, which would have fitted.
    EXPECT_FALSE(CStreamSource::SetWriteConfig("id", std::string(256, 'x').c_str()));
    EXPECT_TRUE(log.contains("SetWriteConfig sm_content=[], sm_direct=[]"));
    EXPECT_FALSE(CStreamSource::SetWriteConfig(nullptr, "/tmp"));

    // Neither "a" nor "b" exists yet; the first dumped frame has to create both levels.
    const std::filesystem::path folder = dir.path() / "a" / "b";
    ASSERT_TRUE(CStreamSource::SetWriteConfig("/live/1/0", folder.c_str()));
    CStreamSource::SetWriteOption(true);
    CStreamSource dumped;
    CStreamSource other;
    Bytes all;
    for (int i = 0; i < 3; ++i) {
        const Bytes f = privateFrame(i == 0 ? 'I' : 'P', 2, 640, 360, 100 + static_cast<size_t>(i));
        all.insert(all.end(), f.begin(), f.end());
        dumped.dumpFrame("/live/1/0", 1, 0, framePacket(f, 'I', 0));
        // The other source gets the same frames under a different id. Only the id given to
        // SetWriteConfig is dumped, so the folder must end up with a single file.
        other.dumpFrame("/live/2/0", 2, 0, framePacket(f, 'I', 0));
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        files.push_back(e.path());
    }
    ASSERT_EQ(1u, files.size());
    // The channel passed in is 1 and the file name shows 2: the name counts channels from one. The
    // second number is passed on unchanged.
    EXPECT_EQ(0u, files[0].filename().string().find("realmonitor_2_0_"));
    EXPECT_EQ(all, testsupport::readFile(files[0]));

    // Off: the file is closed and no longer grows.
    CStreamSource::SetWriteOption(false);
    dumped.dumpFrame("/live/1/0", 1, 0, framePacket(privateFrame('P', 2, 640, 360, 10), 'P', 0));
    EXPECT_EQ(all, testsupport::readFile(files[0]));

    // A folder that cannot be made switches dumping off.
    const std::filesystem::path blocker = dir.path() / "file";
    // A plain file now stands where a parent folder is needed, so creating "sub" below it must
    // fail.
    testsupport::writeFile(blocker, {1});
    ASSERT_TRUE(CStreamSource::SetWriteConfig("/live/1/0", (blocker / "sub").c_str()));
    CStreamSource::SetWriteOption(true);
    CStreamSource failing;
    failing.dumpFrame("/live/1/0", 1, 0, framePacket(all, 'I', 0));
    EXPECT_TRUE(log.contains("creat debug file error"));
    CStreamSource later;
    later.dumpFrame("/live/1/0", 1, 0, framePacket(all, 'I', 0));
    // The second source has the same id and settings and would fail in the same way. A single
    // message shows that the first failure switched dumping off for all sources, not just for the
    // one that failed.
    EXPECT_EQ(1, log.count("creat debug file error")) << "dumping stays off";
    // The settings outlive this test, so the id and folder used here are replaced before the
    // temporary folder goes away.
    CStreamSource::SetWriteConfig("", "");
}

// The simulated device's encoder pieces join into private frames the frame
// facts accept, and the first key frame and audio frame make the SDP.
TEST(StreamSourceDevice, EncoderPiecesJoinAndDescribeTheStream)
{
    // The test clock is set up before the device, whose encoder periods then follow advanceMillis
    // instead of real time.
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    device.setVideoFormat(0, 0, qzsim::SimVideoFormat{qzsim::SimVideoCodec::kH264, 640, 360, 25, 25, 600000, 1500});
    qzsim::SimAudioFormat audio;
    audio.codec = qzsim::SimAudioCodec::kAac;
    audio.sampleRate = 16000;
    device.setAudioFormat(0, 0, audio);

    // Receives the encoder callbacks, which run while the test thread waits. The lock covers the
    // source and the counters, because video and audio reach the same facts.
    struct Sink {
        CStreamSource source;
        std::mutex lock;
        std::vector<Bytes> frames;
        int pieces = 0;
        int refused = 0;
        bool audioSeen = false;
        void onVideo(int, CPacket& p)
        {
            std::lock_guard<std::mutex> guard(lock);
            ++pieces;
            const int r = source.joinPiece(p);
            refused += r < 0 ? 1 : 0;
            if (r == 1) {
                frames.push_back(bytesOf(source.joined()));
                // Only a key frame carries the parameter sets, so other frames are passed over
                // until the first one has filled the video facts. Byte 4 of the private header is
                // the frame type.
                if (!source.facts().videoReady && source.joined().getBuffer()[4] == StreamSvr::KXFRAME_TYPE_I) {
                    EXPECT_EQ(0, source.init_video_encode_info(source.joined()));
                }
            }
        }
        void onAudio(int, CPacket& p)
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!source.facts().audioReady) {
                // Audio packets are parsed directly, without joinPiece, so each one is expected to
                // hold a whole frame.
                EXPECT_EQ(0, source.init_audio_encode_info(p));
            }
            audioSeen = true;
        }
    } sink;
    // The expected audio entry must be announced before the encoder starts: with a count of 0 the
    // first audio frame would be refused.
    sink.source.facts().audio.count = 1;
    sink.source.facts().audio.entries[0].present = 1;
    sink.source.facts().audio.entries[0].channel = 0;

    auto video = Component::getComponentInstance<Media::IDevVideoEnc>(Component::ClassID(),
                                                                       Component::defaultServerInfo(), 0, 0, 0);
    auto audioEnc = Component::getComponentInstance<Media::IDevAudioEnc>(Component::ClassID(),
                                                                          Component::defaultServerInfo(), 0, 0);
    ASSERT_TRUE(video);
    ASSERT_TRUE(audioEnc);
    // The callbacks are kept in variables because stop is given the same ones as start.
    const Media::EncodeProc videoProc(&Sink::onVideo, &sink);
    const Media::EncodeProc audioProc(&Sink::onAudio, &sink);
    ASSERT_TRUE(video->start(videoProc));
    ASSERT_TRUE(audioEnc->start(audioProc));
    for (int i = 0; i < 10; ++i) {
        const uint64_t before = device.videoEncoderStats(0, 0).periods;
        clock.advanceMillis(40);
        // At 25 frames a second one period lasts 40 ms. Waiting for the period counter after each
        // step keeps the clock from running ahead of the encoder, so ten steps give at least the
        // ten frames checked below.
        ASSERT_TRUE(testsupport::waitUntil([&] { return device.videoEncoderStats(0, 0).periods > before; }));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> guard(sink.lock);
        return sink.audioSeen && sink.source.facts().audioReady;
    }));
    ASSERT_TRUE(video->stop(videoProc));
    ASSERT_TRUE(audioEnc->stop(audioProc));

    std::lock_guard<std::mutex> guard(sink.lock);
    EXPECT_EQ(0, sink.refused);
    ASSERT_GE(sink.frames.size(), 10u);
    // Without this check the test could pass with whole frames only and never join anything.
    EXPECT_GT(sink.pieces, static_cast<int>(sink.frames.size())) << "some frames should come in several pieces";
    for (const Bytes& f : sink.frames) {
        StreamSvr::KxFrameInfo info;
        EXPECT_EQ(StreamSvr::KXFRAME_OK, StreamSvr::kxframe_parse(f.data(), static_cast<int>(f.size()), &info));
    }
    CStreamSource& s = sink.source;
    ASSERT_TRUE(s.facts().videoReady);
    EXPECT_EQ(640, s.facts().video.width);
    EXPECT_EQ(360, s.facts().video.height);
    // Code 26 is the one the payload table maps to MPEG4-GENERIC, here set by the device from its
    // AAC format.
    EXPECT_EQ(26, s.facts().audio.entries[0].encodeType);
    EXPECT_EQ(16000, s.facts().audio.entries[0].sampleRate);
    CSdpMaker& maker = s.sdpMaker();
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.setLiveRange());
    ASSERT_EQ(0, maker.addVideoMedia());
    ASSERT_EQ(0, maker.addAudioMedia());
    const std::string text = maker.getSdp()->getSdpText();
    EXPECT_NE(std::string::npos, text.find("a=rtpmap:96 H264/90000")) << text;
    // An H.264 SPS with header byte 67 always encodes to a leading "Z", as its top six bits are
    // 25. This shows that a real unit was found without tying the test to the encoder's exact
    // bytes.
    EXPECT_NE(std::string::npos, text.find("sprop-parameter-sets=Z")) << text;
    EXPECT_NE(std::string::npos, text.find("a=rtpmap:97 MPEG4-GENERIC/16000")) << text;
    // 1408 is object type 2, frequency index 8 (16000 Hz) and one channel: 00010 1000 0001 000.
    EXPECT_NE(std::string::npos, text.find("config=1408")) << text;
}

}  // namespace
