// Transport streams against real peers: ours read by ffprobe and GStreamer's
// tsdemux, theirs (ffmpeg and mpegtsmux) read by our TS-to-frame decoder and
// compared with ffprobe's packets.
#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/stmp_ts.h"
#include "streamsvr_streamparser/streamdec_ts.h"
#include "streamsvr_streamparser/ts2frame.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

using namespace Korvex::StreamSvr;

namespace {

namespace fs = std::filesystem;
typedef std::vector<uint8_t> Bytes;
const stmp_function_table_t& T = stmp_function_table;

using testsupport::capture;
using testsupport::haveProgram;
using testsupport::readFile;
using testsupport::writeFile;

// Splits text into its non-empty lines, so a trailing newline or blank line adds no entry.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// One packet as ffprobe lists it.
struct Probed {
    // The value -1 marks a field that ffprobe did not give, since 0 is a valid stream index,
    // timestamp and file position.
    int stream = -1;
    long long pts = -1;
    long long pos = -1;
    int size = 0;
    bool key = false;
};

// ffprobe -show_packets: stream_index, pts, size, pos, flags (csv, in
// ffprobe's own order). Lines
// ffprobe writes for errors and side data are skipped.
std::vector<Probed> probePackets(const fs::path& file, const std::string& select, std::string* log = nullptr)
{
    // The debug log goes to a file next to the input, which keeps standard output down to the
    // packet lines that are parsed below.
    const fs::path err = file.string() + ".probe.log";
    const std::string cmd = "ffprobe -v debug " + select +
                            " -show_entries packet=stream_index,pts,pos,size,flags -of csv=p=0 '" + file.string() +
                            "' 2>'" + err.string() + "'";
    std::vector<Probed> out;
    for (const std::string& l : lines(capture(cmd))) {
        Probed p;
        char flags[16] = {0};
        char pts[32] = {0};
        // The time is read as text because ffprobe may print N/A there. A line counts only if all
        // five fields convert, so one whose position is N/A is dropped as well. The widths 31 and
        // 15 leave room for the terminator in both buffers.
        if (std::sscanf(l.c_str(), "%d,%31[^,],%d,%lld,%15s", &p.stream, pts, &p.size, &p.pos, flags) == 5) {
            p.pts = std::string(pts) == "N/A" ? -1 : std::atoll(pts);
            // ffprobe puts K first in the flags of a key packet.
            p.key = flags[0] == 'K';
            out.push_back(p);
        }
    }
    if (log) {
        const Bytes b = readFile(err);
        log->assign(b.begin(), b.end());
    }
    return out;
}

// Lines of ffmpeg's demuxer log that report a broken transport stream.
std::vector<std::string> demuxComplaints(const std::string& log)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(log)) {
        // The fragments nvalid and rror leave out the first letter, so they match at the start of
        // a sentence as well as inside one.
        if (l.find("Continuity check failed") != std::string::npos || l.find("PES packet size") != std::string::npos ||
            l.find("corrupt") != std::string::npos || l.find("nvalid") != std::string::npos ||
            l.find("rror") != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

std::string gstScript() { return testsupport::peerScriptDir() + "/gst_demux_read.py"; }

class TsPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both programs are needed: ffmpeg makes the inputs and ffprobe gives the reference
        // packets.
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
        }
        // The logger is a process-wide instance, so this setting outlives the test unless TearDown
        // puts it back.
        CSvrLog::instance()->setConsoleOutput(false);
        ASSERT_TRUE(tmp.make("ts_peer"));
        dir = tmp.path();
    }
    void TearDown() override
    {
        // GoogleTest runs this even when SetUp skips or fails, so the console output is turned on
        // again in those cases too.
        CSvrLog::instance()->setConsoleOutput(true);
    }

    // Runs ffmpeg with the given arguments and returns the output path. A missing file is a
    // non-fatal failure, because a fatal assertion cannot be used in a function that returns a
    // value. The caller gets the path either way, and the ffmpeg messages appear in the failure
    // text.
    fs::path make(const std::string& name, const std::string& args)
    {
        const fs::path out = dir / name;
        const std::string log = capture("ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "' 2>&1");
        EXPECT_TRUE(fs::exists(out)) << args << "\n" << log;
        return out;
    }

    testsupport::TempDir tmp;
    fs::path dir;
};

// Access units of a raw elementary stream, cut where ffprobe says.
std::vector<std::pair<Bytes, bool>> units(const fs::path& raw)
{
    const Bytes all = readFile(raw);
    std::vector<std::pair<Bytes, bool>> out;
    for (const Probed& p : probePackets(raw, "")) {
        // Packets with no known position, or whose range runs past the end of the file, are left
        // out so that the iterators below stay inside the buffer.
        if (p.pos < 0 || p.pos + p.size > static_cast<long long>(all.size())) continue;
        out.emplace_back(Bytes(all.begin() + p.pos, all.begin() + p.pos + p.size), p.key);
    }
    return out;
}

TEST(TsCrc, EqualsLibavutil)
{
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
    ASSERT_NE(table, nullptr);
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (int len : {1, 3, 12, 17, 183, 1000}) {
        Bytes b(len);
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        // With this table libavutil keeps its running value byte-swapped, so the result is swapped
        // back before comparing. The all-ones start value reads the same in either byte order.
        EXPECT_EQ(stmp_ts_crc32(b.data(), len), av_bswap32(av_crc(table, UINT32_MAX, b.data(), len))) << len;
    }
    // And the sections our packer writes.
    stmp_ts_program_info info = {};
    info.program_count = 1;
    info.programs[0].stream_count = 2;
    info.programs[0].streams[0].kind = STMP_TS_KIND_H265;
    info.programs[0].streams[1].kind = STMP_TS_KIND_AAC;
    const Bytes frame(100, 0x42);
    stmp_ts_pack_param param = {0, 0, frame.data(), 100, 1, 0};
    Bytes out(188 * 3);
    // A key frame is expected to yield three packets: two that carry the program tables, then one
    // that holds the 100 payload bytes.
    ASSERT_EQ(T.TsPack(&param, out.data(), static_cast<int32_t>(out.size()), &info), 188 * 3);
    for (int i = 0; i < 2; ++i) {
        const uint8_t* p = out.data() + 188 * i;
        // Steps over the 4-byte header, the adaptation length byte with its p[4] bytes, and the
        // pointer byte, which lands on the table id of the section.
        const uint8_t* s = p + 5 + p[4] + 1;
        // The 12-bit section length counts the bytes after the third one, including the 4 CRC
        // bytes. A length of 13 gives n = 3 + 13 - 4 = 12, so the CRC covers bytes 0 to 11 and is
        // stored from byte 12.
        const int n = 3 + (((s[1] & 0x0F) << 8) | s[2]) - 4;
        // The checksum is stored high byte first. The first byte is widened to unsigned before the
        // shift, since shifting it by 24 as an int could reach the sign bit.
        const uint32_t stored = (uint32_t(s[n]) << 24) | (s[n + 1] << 16) | (s[n + 2] << 8) | s[n + 3];
        EXPECT_EQ(stored, av_bswap32(av_crc(table, UINT32_MAX, s, n)));
    }
}

TEST_F(TsPeerTest, OurStreamReadsCleanInFfprobeAndTsdemux)
{
    struct Case {
        const char* name;
        const char* encoder;
        const char* raw;
        // B-frames are switched off for both encoders. Each unit is packed with a single time that
        // rises with its index, which fits only a stream where decoding order equals display
        // order.
        int kind;
    } cases[] = {{"h264", "libx264 -bf 0", "h264", STMP_TS_KIND_H264},
                 {"h265", "libx265 -x265-params log-level=none:bframes=0", "hevc", STMP_TS_KIND_H265}};
    const fs::path audio = make("a.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -f adts");
    const auto audioUnits = units(audio);
    // Two seconds at 48000 Hz in AAC frames of 1024 samples come to about 94 units, so 80 is a
    // loose lower bound.
    ASSERT_GT(audioUnits.size(), 80u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path video = make(std::string("v.") + c.raw, std::string("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 -g 12 -c:v ") +
                                                               c.encoder + " -f " + c.raw);
        const auto videoUnits = units(video);
        ASSERT_EQ(videoUnits.size(), 50u);

        stmp_ts_program_info info = {};
        info.program_count = 1;
        info.programs[0].stream_count = 2;
        info.programs[0].pcr_index = -1;
        // Video is stream 0 and audio stream 1. The second field of the pack parameters and the
        // split of the probed packets below rely on this order.
        info.programs[0].streams[0].kind = c.kind;
        info.programs[0].streams[1].kind = STMP_TS_KIND_AAC;
        Bytes ts;
        std::vector<int> videoSizes;
        // Lives outside the video loop, so audio continues where the previous video frame left it
        // and ends up as the number of audio frames written.
        size_t a = 0;
        for (size_t v = 0; v < videoUnits.size(); ++v) {
            // Times run at 90 kHz, so 25 fps gives a step of 90000 / 25 = 3600, starting from one
            // second.
            const uint64_t vt = 90000 + v * 3600;
            // Writes the audio due before this video frame, so the streams interleave by time. One
            // AAC frame lasts 1024 * 90000 / 48000 = 1920 ticks. Before video frame 1 at 93600 go
            // the audio frames at 90000 and 91920, while the one at 93840 waits.
            for (; a < audioUnits.size() && 90000 + a * 1920 < vt; ++a) {
                const Bytes& f = audioUnits[a].first;
                stmp_ts_pack_param p = {0, 1, f.data(), static_cast<int32_t>(f.size()), 0, 90000 + a * 1920};
                // The buffer gets exactly the predicted length, and TsPack must then report
                // filling all of it. This checks that the two functions agree for audio, and the
                // same is done for video below.
                Bytes out(T.TsGetPackLen(&p, &info));
                ASSERT_EQ(T.TsPack(&p, out.data(), static_cast<int32_t>(out.size()), &info), int(out.size()));
                ts.insert(ts.end(), out.begin(), out.end());
            }
            const Bytes& f = videoUnits[v].first;
            stmp_ts_pack_param p = {0, 0, f.data(), static_cast<int32_t>(f.size()), videoUnits[v].second ? 1 : 0, vt};
            Bytes out(T.TsGetPackLen(&p, &info));
            ASSERT_EQ(T.TsPack(&p, out.data(), static_cast<int32_t>(out.size()), &info), int(out.size()));
            ts.insert(ts.end(), out.begin(), out.end());
            // An H.264 unit that opens with a 4-byte start code and is not already led by an
            // access unit delimiter, NAL type 9, is expected to come back 6 bytes longer: a 4-byte
            // start code and a 2-byte delimiter.
            const bool aud = c.kind == STMP_TS_KIND_H264 && f.size() > 4 && f[3] == 1 && (f[4] & 0x1F) != 9;
            videoSizes.push_back(static_cast<int>(f.size()) + (aud ? 6 : 0));
        }
        const size_t audioCount = a;
        const fs::path file = dir / (std::string("ours_") + c.name + ".ts");
        writeFile(file, ts);

        std::string log;
        const std::vector<Probed> packets = probePackets(file, "", &log);
        // The index 0 in the message is evaluated only when the check fails, and then the list has
        // at least one entry.
        EXPECT_TRUE(demuxComplaints(log).empty()) << demuxComplaints(log)[0];
        std::vector<Probed> vp, ap;
        for (const Probed& p : packets) (p.stream == 0 ? vp : ap).push_back(p);
        // Must be fatal, because the loop below indexes videoUnits and videoSizes by the probed
        // packets.
        ASSERT_EQ(vp.size(), videoUnits.size());
        EXPECT_EQ(ap.size(), audioCount);
        for (size_t i = 0; i < vp.size(); ++i) {
            EXPECT_EQ(vp[i].pts, 90000 + 3600 * static_cast<long long>(i)) << i;
            EXPECT_EQ(vp[i].key, videoUnits[i].second) << i;
            EXPECT_EQ(vp[i].size, videoSizes[i]) << i;
        }
        for (size_t i = 0; i < ap.size(); ++i) {
            EXPECT_EQ(ap[i].pts, 90000 + 1920 * static_cast<long long>(i)) << i;
            EXPECT_EQ(ap[i].size, static_cast<int>(audioUnits[i].first.size())) << i;
        }
        const std::string codec = capture("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                          file.string() + "'");
        EXPECT_EQ(lines(codec).at(0), std::string(c.kind == STMP_TS_KIND_H264 ? "h264" : "hevc") + ",320,240");

        // GStreamer is optional here: without it the ffprobe checks above still count and the next
        // codec is tried.
        if (!testsupport::haveGstPython()) continue;
        // Debug level 2 makes the demuxer elements print warnings and errors, and 2>&1 brings them
        // into the searched text. Colour is turned off so that escape codes do not break up the
        // words.
        const std::string gst = capture("GST_DEBUG=tsdemux:2,mpegtsbase:2,mpegtspacketizer:2 GST_DEBUG_NO_COLOR=1 "
                                        "/usr/bin/python3 '" + gstScript() + "' --keys tsdemux '" + file.string() + "' 2>&1");
        // The trailing space ends the number, so a count of 50 cannot match a longer one such as
        // 500.
        const std::string want = std::string(c.kind == STMP_TS_KIND_H264 ? "stream video/x-h264 " : "stream video/x-h265 ") +
                                 std::to_string(videoUnits.size()) + " ";
        EXPECT_NE(gst.find(want), std::string::npos) << gst;
        EXPECT_NE(gst.find("stream audio/mpeg " + std::to_string(audioCount) + " "), std::string::npos) << gst;
        // The newline requires done at the start of a line, which shows that the script ran to its
        // end and did not stop partway.
        EXPECT_NE(gst.find("\ndone"), std::string::npos) << gst;
        EXPECT_EQ(gst.find("warning "), std::string::npos) << gst;
        EXPECT_EQ(gst.find("WARN"), std::string::npos) << gst;
        EXPECT_EQ(gst.find("ERROR"), std::string::npos) << gst;
    }
}

// One decoded frame as copied out of the decoder or assembler. The time is in milliseconds, as the
// comparison with ffprobe divides its 90 kHz value by 90.
struct Frame {
    Bytes data;
    uint64_t time;
    int type;
    int width;
    int height;
};

// Every frame of the first stream: the decoder's frames, then the one it
// still holds at the end, taken with the assembler's last flag.
std::vector<Frame> decodeAll(const Bytes& ts, int* decoderFrames)
{
    std::vector<Frame> out;
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
    // Feeds whole 188-byte packets, and a shorter tail at the end of the file is ignored.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        CMediaFrame in(188, MEDIA_MEMORY_PACKET);
        in.putBuffer(ts.data() + at, 188);
        // A result of 0 means that more packets are needed. Any other code apart from INPUT_READY
        // is reported with the packet number.
        const int r = dec.Input(in);
        EXPECT_TRUE(r == 0 || r == STREAM_PARSER_INPUT_READY) << r << " at packet " << at / 188;
        if (r == STREAM_PARSER_INPUT_READY) {
            CMediaFrame f;
            dec.Output(f);
            // The bytes are copied because f ends with this block. Width and height stay 0 until
            // the assembler pass below fills them in.
            out.push_back({Bytes(f.getBuffer(), f.getBuffer() + f.size()), f.getTimeStamp(0), f.getType(), 0, 0});
        }
    }
    *decoderFrames = static_cast<int>(out.size());
    // The assembler alone, with the last flag on the stream's last packet, for
    // sizes and the final frame.
    stmp_ts_demux probe = {};
    size_t last = 0;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        // The demux state carries over between packets, so the scan starts at the beginning. Each
        // match overwrites last, which leaves the offset of the final packet matching on stream 0.
        if (T.TsDemux(&probe, ts.data() + at, 188) == 0 && probe.frame_ready && probe.stream_index == 0) last = at;
    }
    CTs2Frame asm_;
    // Counts the assembler's frames, which must come in the same order as the decoder's, since
    // sizes are attached by position.
    size_t index = 0;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        int r = asm_.inputPacket(ts.data() + at, 188, at == last);
        // A packet that ends the frame before it is put again.
        for (int round = 0; round < 2 && (r == CTs2Frame::TS_INPUT_BEFORE || r == CTs2Frame::TS_INPUT_COMPLETE);
             ++round) {
            // Frames the decoder has already given just receive their size here. A frame beyond
            // those is the held one and is added with its data.
            if (index < out.size()) {
                out[index].width = asm_.width();
                out[index].height = asm_.height();
            } else {
                out.push_back({Bytes(asm_.frameData(), asm_.frameData() + asm_.frameLength()), asm_.frameTime(),
                               asm_.frameType(), asm_.width(), asm_.height()});
            }
            ++index;
            // Clearing comes after the size and data have been read, and before the packet is put
            // again so that it starts a new frame.
            asm_.clearFrame();
            // TS_INPUT_BEFORE means that the packet was not taken into the finished frame, so it
            // goes in again. If it is also the last packet, that second call can complete the
            // final frame, hence two rounds. After TS_INPUT_COMPLETE the packet is used up and 0
            // ends the loop.
            r = r == CTs2Frame::TS_INPUT_BEFORE ? asm_.inputPacket(ts.data() + at, 188, at == last) : 0;
        }
    }
    return out;
}

// Decodes the file with our code and matches it packet by packet, in file order, with ffprobe's
// list for the first video stream. Frame count, time and key flag must agree for all codecs,
// picture size on key frames, and byte counts singly or in total.
void compareWithFfprobe(const fs::path& file, int width, int height, bool hevc)
{
    const Bytes ts = readFile(file);
    int decoderFrames = 0;
    const std::vector<Frame> frames = decodeAll(ts, &decoderFrames);
    const std::vector<Probed> packets = probePackets(file, "-select_streams v:0");
    ASSERT_GT(packets.size(), 20u);
    EXPECT_EQ(decoderFrames + 1, static_cast<int>(packets.size())) << "the decoder holds the last frame";
    // Must be fatal, because both lists are indexed together below.
    ASSERT_EQ(frames.size(), packets.size());
    int keys = 0;
    size_t ours = 0;
    size_t theirs = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        // ffmpeg's H.265 parser moves a byte between the first and the last
        // packet; the sum of the frames stays the same.
        if (!hevc) {
            EXPECT_EQ(frames[i].data.size(), static_cast<size_t>(packets[i].size));
        }
        ours += frames[i].data.size();
        theirs += static_cast<size_t>(packets[i].size);
        EXPECT_EQ(frames[i].type == 'I', packets[i].key);
        // Converts 90 kHz ticks to whole milliseconds, rounding down: 93600 becomes 1040.
        EXPECT_EQ(static_cast<long long>(frames[i].time), packets[i].pts / 90);
        if (packets[i].key) {
            ++keys;
            EXPECT_EQ(frames[i].width, width);
            EXPECT_EQ(frames[i].height, height);
        }
    }
    // A key frame at least every 12 frames over 50 frames gives five or more, so three is a loose
    // bound that still shows that the key branch ran.
    EXPECT_GE(keys, 3);
    EXPECT_EQ(ours, theirs);
}

TEST_F(TsPeerTest, FfmpegStreamsBecomeFfprobesPackets)
{
    const char* encoders[] = {"libx264", "libx265 -x265-params log-level=none"};
    for (const char* enc : encoders) {
        SCOPED_TRACE(enc);
        // Character 6 of the encoder name is the last digit of libx264 or libx265. It picks the
        // file name here and the H.265 size rule below.
        const fs::path file = make(std::string("ff_") + (enc[6] == '4' ? "264" : "265") + ".ts",
                                   std::string("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                               "sine=frequency=440:sample_rate=48000 -t 2 -map 0:v -map 1:a -g 12 "
                                               "-c:a aac -c:v ") +
                                       enc + " -f mpegts");
        compareWithFfprobe(file, 320, 240, enc[6] == '5');
    }
}

TEST_F(TsPeerTest, FfmpegMpeg2AndMpeg4VideoBecomeFfprobesPackets)
{
    for (const char* enc : {"mpeg2video", "mpeg4"}) {
        SCOPED_TRACE(enc);
        const fs::path file = make(std::string("ff_") + enc + ".ts",
                                   std::string("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -g 12 -bf 0 -c:v ") + enc +
                                       " -f mpegts");
        // The per-frame size check stays on, as the exception is for H.265 alone.
        compareWithFfprobe(file, 320, 240, false);
    }
}

TEST_F(TsPeerTest, MpegtsmuxStreamsBecomeFfprobesPackets)
{
    // Here GStreamer produces the input itself, so without it the whole test is skipped.
    if (!testsupport::haveGstPython()) {
        QZ_SKIP_WITHOUT_PEER("GStreamer not installed");
    }
    for (const char* codec : {"264", "265"}) {
        SCOPED_TRACE(codec);
        const fs::path file = dir / (std::string("gst_") + codec + ".ts");
        // The codec digits are spliced into the encoder and parser element names, giving for
        // example x264enc and h264parse. The multiplexer is named m so that the separate audio
        // branch can link to it at the end of the line.
        const std::string cmd = std::string("gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
                                            "video/x-raw,width=352,height=288,framerate=25/1 ! x") +
                                codec + "enc key-int-max=12 ! h" + codec +
                                "parse ! queue ! mpegtsmux name=m ! filesink location='" + file.string() +
                                "' audiotestsrc num-buffers=50 ! voaacenc ! aacparse ! queue ! m. 2>&1";
        const std::string log = capture(cmd);
        ASSERT_TRUE(fs::exists(file)) << log;
        // The picture is 352x288 here, unlike the 320x240 of the ffmpeg files, so the size check
        // covers a second format.
        compareWithFfprobe(file, 352, 288, codec[2] == '5');
    }
}

}  // namespace
