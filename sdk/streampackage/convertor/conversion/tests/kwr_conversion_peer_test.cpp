// The KAV, WAV and RTP targets of the conversion engine, fed what ffmpeg
// makes, their output read back by the kit's parser, ffprobe and sox.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "infra/error.h"
#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "streampackage_convertor/stream_conv.h"
#include "streampackage_convertor/stream_conv_manager.h"
#include "streampackage_convertor/stream_convertor.h"
#include "streamparser/stream_parser_api.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::StreamConvertor;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {

// Converts streams made by ffmpeg to KAV, RTP, WAV and FLV and checks the results with independent
// readers. Each fixture test gets its own temporary directory, makes its input there, and then
// runs either a component created by name or a converter class fed frame by frame. Stream
// components are fed in pieces, and their output is fetched after each piece and joined in order.
// KAV bytes are read back by parseKav, other files by ffprobe, soxi or a full ffmpeg decode.
// Expected counts are lower for streamed output, because the last frames stay inside until more
// input comes.
struct Parsed {
    int video = 0;
    int audio = 0;
    int keys = 0;
    int damaged = 0;
    int width = 0;
    int height = 0;
    uint32_t audioEncode = 0;
    int audioRate = 0;
    int adtsFrames = 0;  // in all audio payloads
};

// Counts whole AAC frames laid end to end by jumping from header to header. It stops at the first
// place without a sync word, so bytes that are not ADTS at the start give 0.
int countAdts(const uint8_t* d, int32_t n) {
    int frames = 0;
    int32_t at = 0;
    // The header is 7 bytes long, so this bound covers each byte read below. The sync word is
    // twelve set bits: 0xFF and the upper half of the next byte.
    while (at + 7 <= n && d[at] == 0xFF && (d[at + 1] & 0xF0) == 0xF0) {
        // The frame length is 13 bits spread over three bytes and includes the header. Low bits 0,
        // then 0x2E and 0x60, give 0 + (46 << 3) + 3 = 371.
        const int32_t length = ((d[at + 3] & 3) << 11) | (d[at + 4] << 3) | (d[at + 5] >> 5);
        // A length below 7 cannot even hold the header, and 0 would keep the loop in place
        // forever. A frame that runs past the end is cut off and not counted.
        if (length < 7 || at + length > n) {
            break;
        }
        ++frames;
        at += length;
    }
    return frames;
}

// What the private-frame parser finds in KAV bytes.
Parsed parseKav(const std::vector<uint8_t>& bytes) {
    Parsed p;
    const int32_t h = stream_parser_create_with_type(8, 0x100000);
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(0, h);
    // Takes every frame that is ready; a result other than 0 ends the loop. It runs after each
    // piece of input and once more after the end.
    auto drain = [&] {
        SPFrameInfo f = {};
        while (stream_parser_get_frame(h, &f) == 0) {
            // Despite the field's name, a value other than 0 is counted as a damaged frame here,
            // and such a frame is left out of the picture and sound counts.
            if (f.valid != 0) {
                ++p.damaged;
            } else if (f.frameType == StreamParser::SP_FRAME_VIDEO) {
                ++p.video;
                p.keys += f.frameSubType == 0 ? 1 : 0;
                // The size, like the sound format below, is that of the last frame seen, not a
                // check that all frames agree.
                p.width = f.width;
                p.height = f.height;
            } else if (f.frameType == StreamParser::SP_FRAME_AUDIO) {
                ++p.audio;
                p.audioEncode = f.encodeType;
                p.audioRate = f.samplesPerSec;
                p.adtsFrames += countAdts(f.body, f.bodyLength);
            }
            // Cleared so that a field the parser does not fill cannot carry over from the frame
            // before.
            f = {};
        }
    };
    for (size_t at = 0; at < bytes.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, bytes.size() - at);
        stream_parser_input_data(h, bytes.data() + at, static_cast<int32_t>(n));
        drain();
    }
    // Tells the parser that nothing follows, so that the drain after it can pick up a last frame
    // that was waiting for its successor.
    stream_parser_input_end(h);
    drain();
    stream_parser_destroy(h);
    return p;
}

class KwrConversion : public ::testing::Test {
protected:
    void SetUp() override {
        init();
        // A fatal failure here keeps the test body from running without a directory.
        ASSERT_TRUE(m_dir.make("kwr_conversion"));
    }
    const fs::path& dir() const { return m_dir.path(); }

    // Runs ffmpeg with the given arguments and puts the output path last, where ffmpeg expects it.
    // A failed run is recorded with ffmpeg's own messages, but the path is returned all the same,
    // so the test goes on and may fail again on the missing file.
    fs::path ffmpeg(const std::vector<std::string>& args, const std::string& out) {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back((dir() / out).string());
        EXPECT_EQ(0, runProgram(argv, dir() / "ffmpeg.txt")) << readText(dir() / "ffmpeg.txt");
        return dir() / out;
    }

    // Two seconds of 320x240 H.264 at 25 a second (ffmpeg's defaults: B
    // frames) and 48 kHz AAC in a transport stream.
    fs::path transportStream() {
        return ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:duration=2", "-pix_fmt", "yuv420p", "-c:v",
                       "libx264", "-c:a", "aac", "-f", "mpegts"},
                      "in.ts");
    }

    testsupport::TempDir m_dir;
};

TEST_F(KwrConversion, FileToFileWritesKavFromAnFfmpegTransportStream) {
    const fs::path in = transportStream();
    auto c = Component::createComponentObject<IFileToFile>(
        Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("kav"));
    ASSERT_TRUE(c);
    const fs::path out = dir() / "out.kav";
    ASSERT_TRUE(c->open(in.string().c_str(), out.string().c_str()));
    ASSERT_TRUE(c->start(ConvertorErrorCallback()));
    // Starts at a value that cannot pass for finished. The conversion runs in the background, so
    // the test polls until it reads 100 and only then stops it and opens the file.
    int32_t progress = -1;
    ASSERT_TRUE(testsupport::waitUntil([&] { return c->getProgress(&progress) && progress == 100; }, 60000));
    ASSERT_TRUE(c->stop());
    const Parsed p = parseKav(readFile(out));
    EXPECT_EQ(0, p.damaged);
    // 2 seconds at 25 pictures a second. The input is a file with an end, so unlike in the stream
    // test below no picture is left behind.
    EXPECT_EQ(50, p.video);
    EXPECT_GE(p.keys, 1);
    EXPECT_EQ(320, p.width);
    EXPECT_EQ(240, p.height);
    // ffmpeg puts several AAC frames in one packet of the transport stream;
    // each goes whole into one audio frame. 2 s at 48 kHz: 94 AAC frames
    // (the encoder's priming frame included).
    EXPECT_GE(p.audio, 6);
    EXPECT_GE(p.adtsFrames, 93);
    EXPECT_EQ(26u, p.audioEncode);
    EXPECT_EQ(48000, p.audioRate);

    // The play library decodes the pictures of it; a live stream has no end,
    // so the two the decoder holds back for the B frames stay inside.
    const std::vector<uint8_t> kav = readFile(out);
    int port = -1;
    ASSERT_EQ(1, PLAY_GetFreePort(&port));
    ASSERT_EQ(1, PLAY_OpenStream(port, nullptr, 0, 8 << 20));
    // Set before playback starts, so that the wait below does not depend on the pictures' own
    // timing.
    ASSERT_EQ(1, KXPLAY_SetPacing(port, 0));
    ASSERT_EQ(1, PLAY_Play(port, nullptr));
    ASSERT_EQ(1, inputStreamData(port, kav.data(), static_cast<int>(kav.size())));
    KxPortTestState st = {};
    // 48 is the 50 pictures less the two held back. The state is polled because decoding goes on
    // after the input call has returned.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return KXPLAY_TestPortState(port, &st) == 1 && st.framesDecoded >= 48; }, 30000))
        << st.framesDecoded;
    EXPECT_EQ(320, st.width);
    EXPECT_EQ(240, st.height);
    // Undone in the reverse order of the setup: stop playing, close the stream, give the port
    // back.
    PLAY_Stop(port);
    PLAY_CloseStream(port);
    PLAY_ReleasePort(port);
}

TEST_F(KwrConversion, StreamToStreamKavCarriesEveryFrame) {
    const std::vector<uint8_t> ts = readFile(transportStream());
    auto c = Component::createComponentObject<IStreamToStream>(
        Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("KAV"));
    ASSERT_TRUE(c);
    std::vector<uint8_t> all;
    // 4700 bytes are 25 transport stream packets of 188 bytes, so each piece except perhaps the
    // last ends on a packet boundary.
    for (size_t at = 0; at < ts.size(); at += 4700) {
        const size_t n = std::min<size_t>(4700, ts.size() - at);
        ASSERT_TRUE(c->inputData(ts.data() + at, static_cast<int32_t>(n))) << Ravud::getLastError();
        StreamConvertorDataPtr out;
        // A piece need not complete any output, so an empty fetch is normal and not a failure.
        if (c->getOutput(out)) {
            all.insert(all.end(), out->getData(), out->getData() + out->getLength());
        }
    }
    const Parsed p = parseKav(all);
    EXPECT_EQ(0, p.damaged);
    // The transport stream parser hands a frame out when the next begins.
    EXPECT_GE(p.video, 48);
    // Below the 93 of the file test, because several AAC frames share one packet and a packet
    // still waiting for its successor takes all of them with it.
    EXPECT_GE(p.adtsFrames, 80);
}

TEST_F(KwrConversion, StreamToStreamRtpTakesItsParameters) {
    const fs::path es =
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "25", "-pix_fmt", "yuv420p",
                "-c:v", "libx264", "-bf", "0", "-x264-params", "aud=1", "-f", "h264"},
               "in.h264");
    const std::vector<uint8_t> bytes = readFile(es);
    auto c = Component::createComponentObject<IStreamToStream>(
        Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("rtp"));
    ASSERT_TRUE(c);
    // All parameters are set before the first input, so they apply from the first packet on.
    ASSERT_TRUE(c->setParam("package_rtp_payload_type", 96));
    ASSERT_TRUE(c->setParam("package_rtp_ssrc", 0x12345678));
    ASSERT_TRUE(c->setParam("package_rtp_sequence_number", 999));
    // The limit covers the whole unit: 3 custom bytes, 2 length bytes and the packet, which leaves
    // at most 595 bytes for the packet itself.
    ASSERT_TRUE(c->setParam("package_rtp_max_packet_length", 600));
    const uint8_t custom[3] = {'$', 0, 7};
    ASSERT_TRUE(c->setExtInfo("package_rtp_custom_data", custom, 3));
    int64_t value = 0;
    ASSERT_TRUE(c->getParam("package_rtp_ssrc", &value));
    EXPECT_EQ(0x12345678, value);
    ASSERT_TRUE(c->inputData(bytes.data(), static_cast<int32_t>(bytes.size())));
    StreamConvertorDataPtr out;
    ASSERT_TRUE(c->getOutput(out));
    const std::vector<uint8_t> all(out->getData(), out->getData() + out->getLength());
    // Units of custom bytes, a 16-bit length and the packet.
    size_t at = 0;
    int packets = 0;
    int markers = 0;
    // The parameter is the number before the first packet: 999 was set, so 1000 comes first.
    // Sixteen bits wide, like the RTP field, so it would wrap in the same way.
    uint16_t expected = 1000;
    while (at < all.size()) {
        // 5 bytes of prefix and the 12-byte fixed RTP header must be there before any of them is
        // read.
        ASSERT_LE(at + 5 + 12, all.size());
        EXPECT_EQ(0, std::memcmp(all.data() + at, custom, 3));
        // High byte first, and it counts the packet only, not the 5 bytes in front of it.
        const size_t length = (size_t(all[at + 3]) << 8) | all[at + 4];
        ASSERT_LE(at + 5 + length, all.size());
        ASSERT_LE(3 + 2 + length, 600u);
        const uint8_t* rtp = all.data() + at + 5;
        EXPECT_EQ(96, rtp[1] & 0x7F);
        EXPECT_EQ(expected++, (rtp[2] << 8) | rtp[3]);
        EXPECT_EQ(0x12345678u,
                  (uint32_t(rtp[8]) << 24) | (uint32_t(rtp[9]) << 16) | (uint32_t(rtp[10]) << 8) | rtp[11]);
        // The top bit of the second byte is the marker, which for H.264 is set on the last packet
        // of a picture, so counting markers counts finished pictures.
        markers += (rtp[1] & 0x80) ? 1 : 0;
        ++packets;
        at += 5 + length;
    }
    // With 24 finished pictures, more than 24 packets means that at least one picture was split to
    // stay within the limit.
    EXPECT_GT(packets, 24);
    // The raw parser holds the last picture until more comes.
    EXPECT_EQ(24, markers);
}

TEST_F(KwrConversion, WavTargetTurnsMuLawIntoEightKilohertzPcm) {
    const std::vector<uint8_t> ulaw = readFile(ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "1", "-ac", "1", "-f", "mulaw"},
        "a.ulaw"));
    // One byte for each mu-law sample, so a second at 16000 Hz is 16000 bytes. It also makes sure
    // that the loop below ends on a full block: 16000 / 320 = 50.
    ASSERT_EQ(16000u, ulaw.size());
    const fs::path out = dir() / "out.wav";
    CWAVStreamConv conv;
    ASSERT_EQ(0, conv.open(out.string().c_str()));
    // 320 samples are 20 ms at 16000 Hz.
    for (size_t at = 0; at < ulaw.size(); at += 320) {
        SPFrameInfo f = {};
        f.frameType = StreamParser::SP_FRAME_AUDIO;
        f.encodeType = 22;
        f.body = ulaw.data() + at;
        f.bodyLength = 320;
        f.samplesPerSec = 16000;
        f.bitsPerSample = 8;
        f.channels = 1;
        ASSERT_EQ(0, conv.inputFrame(&f));
    }
    SPFrameInfo aac = {};
    aac.frameType = StreamParser::SP_FRAME_AUDIO;
    aac.encodeType = 26;
    aac.body = ulaw.data();
    aac.bodyLength = 100;
    // The refusal comes in the middle of an open file; the checks below show that the sound
    // written before it is still complete.
    EXPECT_EQ(CONV_UNSUPPORTED, conv.inputFrame(&aac));
    // The file is read only after stop, when the converter has finished with it.
    conv.stop();
    auto a = testsupport::probeStream(out, "a:0", "codec_name,sample_rate,channels,duration",
                                      dir() / "probe.txt", "-count_packets");
    EXPECT_EQ("pcm_s16le", a["codec_name"]);
    EXPECT_EQ("8000", a["sample_rate"]);
    EXPECT_EQ("1", a["channels"]);
    // One second, give or take the resampler's start.
    ASSERT_NE("N/A", a["duration"]) << readText(dir() / "probe.txt");
    EXPECT_NEAR(1.0, std::stod(a["duration"]), 0.01);
    const fs::path soxOut = dir() / "soxi.txt";
    // A second reader besides ffprobe, so the rate in the header does not rest on one program's
    // reading.
    ASSERT_EQ(0, runProgram({"soxi", "-r", out.string()}, soxOut));
    EXPECT_EQ("8000\n", readText(soxOut));
}

TEST_F(KwrConversion, FlvFromAnFfmpegTransportStreamThroughFileToFileAndStreamToStream) {
    const fs::path in = transportStream();
    auto file = Component::createComponentObject<IFileToFile>(
        Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("flv"));
    ASSERT_TRUE(file);
    const fs::path out = dir() / "out.flv";
    ASSERT_TRUE(file->open(in.string().c_str(), out.string().c_str()));
    ASSERT_TRUE(file->start(ConvertorErrorCallback()));
    int32_t progress = -1;
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return file->getProgress(&progress) && progress == 100; }, 60000));
    ASSERT_TRUE(file->stop());

    // The same input goes through the streaming component, so both results can be held to the same
    // checks.
    const std::vector<uint8_t> ts = readFile(in);
    auto stream = Component::createComponentObject<IStreamToStream>(
        Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string("FLV"));
    ASSERT_TRUE(stream);
    std::vector<uint8_t> all;
    for (size_t at = 0; at < ts.size(); at += 4700) {
        const size_t n = std::min<size_t>(4700, ts.size() - at);
        ASSERT_TRUE(stream->inputData(ts.data() + at, static_cast<int32_t>(n))) << Ravud::getLastError();
        StreamConvertorDataPtr got;
        if (stream->getOutput(got)) {
            all.insert(all.end(), got->getData(), got->getData() + got->getLength());
        }
    }
    const fs::path streamed = dir() / "stream.flv";
    testsupport::writeFile(streamed, all);

    for (const fs::path& f : {out, streamed}) {
        SCOPED_TRACE(f.string());
        auto v =
            testsupport::probeStream(f, "v:0", "codec_name,width,height,nb_read_frames", dir() / "probe.txt");
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("320", v["width"]);
        // The streamed result may lack the frames still held when the input ended, so it has a
        // lower bound than the file.
        EXPECT_GE(std::stoi(v["nb_read_frames"]), f == out ? 50 : 40);
        auto a =
            testsupport::probeStream(f, "a:0", "codec_name,sample_rate,nb_read_frames", dir() / "probe.txt");
        EXPECT_EQ("aac", a["codec_name"]);
        EXPECT_EQ("48000", a["sample_rate"]);
        const fs::path decode = dir() / "decode.txt";
        // Decodes everything and throws the result away. ffmpeg can meet broken data and still
        // exit with 0, so its message file must be empty as well.
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", f.string(), "-f", "null", "-"}, decode));
        EXPECT_EQ("", readText(decode));
    }
    // The file has all 50 pictures and every AAC frame of the input.
    auto v = testsupport::probeStream(out, "v:0", "nb_read_frames", dir() / "probe.txt");
    // Exact, where the loop only set a lower bound, so a picture written twice would show up here.
    EXPECT_EQ("50", v["nb_read_frames"]);
    auto a = testsupport::probeStream(out, "a:0", "nb_read_frames", dir() / "probe.txt");
    EXPECT_GE(std::stoi(a["nb_read_frames"]), 93);
}

TEST_F(KwrConversion, FlvConverterTurnsALawIntoAac) {
    const std::vector<uint8_t> alaw = readFile(ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "2", "-ac", "1", "-f", "alaw"},
        "a.alaw"));
    const std::vector<uint8_t> es =
        readFile(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "50", "-pix_fmt",
                         "yuv420p", "-c:v", "libx264", "-bf", "0", "-x264-params", "aud=1", "-f", "h264"},
                        "v.h264"));
    std::vector<std::vector<uint8_t>> units;
    {
        // Access units at their delimiters.
        size_t start = 0;
        // Starts past the delimiter at the very beginning, which would otherwise cut off an empty
        // unit. A new unit begins at each four-byte start code followed by a unit of type 9, the
        // delimiter that aud=1 makes the encoder write.
        for (size_t i = 4; i + 4 < es.size(); ++i) {
            if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9) {
                units.emplace_back(es.begin() + start, es.begin() + i);
                start = i;
            }
        }
        // No delimiter follows the last picture, so the rest of the stream is its unit.
        units.emplace_back(es.begin() + start, es.end());
    }
    // One unit for each picture is what the time stamps below rely on: without B frames (bf 0) the
    // coded order is also the display order, so they can simply count up.
    ASSERT_EQ(50u, units.size());
    const fs::path out = dir() / "alaw.flv";
    CFLVStreamConv conv(6);
    ASSERT_EQ(0, conv.open(out.string().c_str()));
    size_t a = 0;
    for (size_t v = 0; v < units.size(); ++v) {
        SPFrameInfo f = {};
        f.frameType = StreamParser::SP_FRAME_VIDEO;
        f.frameSubType = v == 0 ? 0 : 1;
        f.encodeType = 2;
        f.body = units[v].data();
        f.bodyLength = static_cast<int32_t>(units[v].size());
        f.width = 320;
        f.height = 240;
        f.frameRate = 25;
        // 40 ms for each picture at 25 a second.
        f.timeStamp = static_cast<uint32_t>(v * 40);
        ASSERT_EQ(0, conv.inputFrame(&f));
        // Two blocks of 160 samples are 2 x 20 ms at 8000 Hz, as long as one picture, so sound and
        // pictures advance together. 50 pictures take 50 x 320 = 16000 bytes, the whole 2 seconds.
        for (int k = 0; k < 2 && a + 160 <= alaw.size(); ++k, a += 160) {
            SPFrameInfo s = {};
            s.frameType = StreamParser::SP_FRAME_AUDIO;
            s.encodeType = 14;
            s.body = alaw.data() + a;
            s.bodyLength = 160;
            s.samplesPerSec = 8000;
            s.bitsPerSample = 8;
            s.channels = 1;
            // Eight one-byte samples make a millisecond at 8000 Hz, so byte 160 is at 20 ms.
            s.timeStamp = static_cast<uint32_t>(a / 8);
            ASSERT_EQ(0, conv.inputFrame(&s));
        }
    }
    SPFrameInfo mp3 = {};
    mp3.frameType = StreamParser::SP_FRAME_AUDIO;
    mp3.encodeType = 31;
    mp3.body = alaw.data();
    mp3.bodyLength = 100;
    // Refused after the sound track is already running; the file must still decode without a
    // complaint below.
    EXPECT_EQ(CONV_UNSUPPORTED, conv.inputFrame(&mp3));
    conv.stop();
    auto v = testsupport::probeStream(out, "v:0", "codec_name,nb_read_frames", dir() / "probe.txt");
    EXPECT_EQ("50", v["nb_read_frames"]);
    auto s =
        testsupport::probeStream(out, "a:0", "codec_name,sample_rate,nb_read_frames", dir() / "probe.txt");
    EXPECT_EQ("aac", s["codec_name"]);
    EXPECT_EQ("8000", s["sample_rate"]);
    // 2 s of sound at 8000 Hz: about 16 AAC frames (the encoder's start and
    // its flush at the end included).
    EXPECT_GE(std::stoi(s["nb_read_frames"]), 15);
    const fs::path decode = dir() / "decode.txt";
    EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", out.string(), "-f", "null", "-"}, decode));
    EXPECT_EQ("", readText(decode));
}

TEST_F(KwrConversion, FileOutputFailureIsReported) {
    // A directory cannot be opened as the file.
    CKAVStreamConv kav(11);
    // The failure must come from open itself, so that the caller learns of it before feeding any
    // frame.
    EXPECT_EQ(-1, kav.open(dir().string().c_str()));
    CWAVStreamConv wav;
    EXPECT_EQ(-1, wav.open(dir().string().c_str()));
}

// With only a year and a minute, month and day are 0 and the result is 0, which stands for no
// time. The same frame with a full date, its minute still 30, gives a time.
TEST(KwrConversionFrames, KavRecordTimeNeedsADate) {
    SPFrameInfo f = {};
    f.year = 2000;
    f.minute = 30;
    EXPECT_EQ(0u, CKAVStreamConv::frameTime(f));
    f.year = 2024;
    f.month = 3;
    f.day = 5;
    f.hour = 12;
    EXPECT_NE(0u, CKAVStreamConv::frameTime(f));
}

}  // namespace
