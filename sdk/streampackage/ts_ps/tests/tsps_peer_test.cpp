// H.264 and H.265 with AAC, made by ffmpeg, through the handle interface into
// TS and PS files that ffprobe, ffmpeg and GStreamer then read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/crc.h>
}

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "testsupport/es_bytes.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "tsps_test_support.h"

using namespace tsps_test;
namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

// One access unit as it is handed to the packager. The key flag decides the subtype the frame is
// fed with.
struct EsFrame {
    std::vector<uint8_t> data;
    bool key;
};

// H.265 keeps the type in bits 1 to 6 of the first header byte, H.264 in the low five bits. So
// 0x26 is type 19 in H.265, and 0x65 is type 5 in H.264.
int nalType(uint8_t header, bool hevc)
{
    return hevc ? (header >> 1) & 0x3F : header & 0x1F;
}

// Access units of an Annex B stream whose encoder put a delimiter in front of
// each; the H.264 delimiters are dropped so that the packager must insert
// its own.
std::vector<EsFrame> splitAccessUnits(const std::vector<uint8_t>& es, bool hevc)
{
    // The access unit delimiter's NAL type in either codec.
    const int delimiter = hevc ? 35 : 9;
    std::vector<size_t> starts;
    // The bound keeps the header byte behind the start code inside the buffer. Only four-byte
    // start codes count here, and bytes before the first delimiter end up in no frame.
    for (size_t i = 0; i + 4 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && nalType(es[i + 4], hevc) == delimiter) {
            starts.push_back(i);
        }
    }
    // The end of the stream serves as a last boundary, so the final unit is closed like the
    // others. A stream without delimiters has just this entry and yields no frames.
    starts.push_back(es.size());
    std::vector<EsFrame> frames;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        size_t from = starts[k];
        const size_t to = starts[k + 1];
        EsFrame f{{}, false};
        if (!hevc) {
            // Behind the delimiter, from the next start code, which is made
            // a four-byte one.
            from += 4;
            // The search begins behind the delimiter's own start code, so it cannot match that one
            // again. The bound keeps the three bytes compared inside this access unit.
            while (from + 2 < to && !(es[from] == 0 && es[from + 1] == 0 && es[from + 2] == 1)) {
                ++from;
            }
            if (es[from - 1] != 0) {
                f.data.push_back(0);
            }
        }
        f.data.insert(f.data.end(), es.begin() + static_cast<long>(from), es.begin() + static_cast<long>(to));
        // Looks for the three-byte form, which also matches the end of a four-byte start code, so
        // both kinds are found.
        for (size_t i = 0; i + 3 < f.data.size(); ++i) {
            if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1) {
                const int type = nalType(f.data[i + 3], hevc);
                // H.265 types 16 to 21 are the random access pictures, and type 5 is the H.264 IDR
                // slice. One such NAL unit marks the whole access unit, and later ones do not
                // clear the flag.
                f.key = f.key || (hevc ? (type >= 16 && type <= 21) : type == 5);
            }
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

// The tests compare these entry by entry with the packet times ffprobe reports, so a frame must be
// added here exactly when it is fed.
struct Fed {
    std::vector<uint32_t> video;  // timestamps of the frames fed, in order
    std::vector<uint32_t> audio;
};

// The parameter is true for H.265 and false for H.264. A test first calls makeClip, which fills
// m_video and m_audio, then package, which writes the file that the reading programs are given.
class TsPsPeer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tsps_peer_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override
    {
        // Setting TSPS_KEEP to any value leaves the directory, with its clips and tool output, for
        // inspection.
        if (std::getenv("TSPS_KEEP") == nullptr) {
            fs::remove_all(m_dir);
        }
    }

    // A 3-second clip: 25 frames per second, a key frame every 25, no B frames;
    // AAC at 48 kHz.
    void makeClip(bool hevc)
    {
        const fs::path video = m_dir / (hevc ? "v.h265" : "v.h264");
        // What ffmpeg printed goes to a file and is shown if the run fails. A fatal assertion
        // returns only from this method, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(0, runProgram(testsupport::clipVideoArgs(hevc, video.string()), m_dir / "ffmpeg_v.txt"))
            << readText(m_dir / "ffmpeg_v.txt");
        const fs::path audio = m_dir / "a.aac";
        ASSERT_EQ(0, runProgram(testsupport::clipAudioArgs(audio.string()), m_dir / "ffmpeg_a.txt"))
            << readText(m_dir / "ffmpeg_a.txt");
        m_video = splitAccessUnits(readFile(video), hevc);
        m_audio = testsupport::splitAdts(readFile(audio));
        // 3 seconds at 25 frames per second. Any other count means that the stream was not split
        // at its pictures.
        ASSERT_EQ(75u, m_video.size());
        // 3 seconds at 48000 samples and 1024 samples per frame come to about 140 frames; the
        // bound leaves room for encoder padding.
        ASSERT_GT(m_audio.size(), 100u);
        // The packager refuses predicted frames until it has had a key frame, so the clip has to
        // begin with one.
        ASSERT_TRUE(m_video[0].key);
    }

    // Feeds the clip in time order to a packager of the type; the file.
    fs::path package(int type, bool hevc, Fed* fed, const SGStreamInfo* info = nullptr)
    {
        Collector c(type, info);
        EXPECT_NE(nullptr, c.handle);
        size_t v = 0;
        size_t a = 0;
        const uint32_t base = 1000;
        // Merges the two lists by time. When one has run out, the other is fed to its end.
        while (v < m_video.size() || a < m_audio.size()) {
            const uint32_t vt = base + static_cast<uint32_t>(v) * 40;
            // Multiplies before dividing and starts from the frame count, so rounding errors do
            // not add up: frame 1 is at 1021 and frame 3 at 1064, not 1063.
            const uint32_t at = base + static_cast<uint32_t>(a * 1024 * 1000 / 48000);
            // At equal times video goes first, so the stream starts with the key frame and not
            // with audio.
            if (v < m_video.size() && (a >= m_audio.size() || vt <= at)) {
                SGFrameInfo f = videoFrame(m_video[v].data, hevc ? SG_ENC_H265 : SG_ENC_H264,
                                           m_video[v].key ? SG_SUBTYPE_I : SG_SUBTYPE_P, vt, 25);
                f.width = 320;
                f.height = 240;
                // Not fatal, because the ASSERT macros cannot be used in a method that returns a
                // value.
                EXPECT_EQ(0, c.feed(f)) << "video " << v;
                fed->video.push_back(vt);
                ++v;
            } else {
                SGFrameInfo f = audioFrame(m_audio[a], SG_ENC_AAC, at, 48000);
                EXPECT_EQ(0, c.feed(f)) << "audio " << a;
                fed->audio.push_back(at);
                ++a;
            }
        }
        const fs::path file = m_dir / (type == PACKAGE_TS ? "out.ts" : "out.mpg");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any other program opens the file.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(c.out.data()), static_cast<long>(c.out.size()));
        // Output positions run on without gaps.
        uint64_t expected = 0;
        for (size_t i = 0; i < c.outputs.size(); ++i) {
            // Each output must start where the sizes before it add up to; a gap or an overlap
            // shows at the first output it affects.
            EXPECT_EQ(expected, c.positions[i]);
            expected += c.outputs[i].size();
        }
        return file;
    }

    struct Probe {
        std::map<int, std::string> codecs;  // stream index -> codec name
        std::map<int, std::string> kinds;   // stream index -> codec type
        // Per stream index, in file order, in 90 kHz ticks. A time that ffprobe does not know is
        // kept as -1.
        std::map<int, std::vector<int64_t>> pts;
        std::map<int, std::vector<int64_t>> dts;
    };

    Probe probe(const fs::path& file)
    {
        Probe p;
        const fs::path out = m_dir / "probe.txt";
        EXPECT_EQ(0, runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type,codec_name",
                          "-of", "csv=p=0", file.string()},
                         out));
        // The text is copied into the string stream, so the second ffprobe run can use the same
        // output file.
        std::istringstream streams(readText(out));
        std::string line;
        while (std::getline(streams, line)) {
            // A blank line has no index, and std::stoi would throw on it.
            if (line.empty()) {
                continue;
            }
            std::istringstream fields(line);
            std::string index, name, kind;
            std::getline(fields, index, ',');
            // ffprobe prints fields in its own order and not in the order asked for, so the codec
            // name comes before the type.
            std::getline(fields, name, ',');
            std::getline(fields, kind, ',');
            p.codecs[std::stoi(index)] = name;
            p.kinds[std::stoi(index)] = kind;
        }
        EXPECT_EQ(0, runProgram({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,dts", "-of", "csv=p=0",
                          file.string()},
                         out));
        std::istringstream packets(readText(out));
        while (std::getline(packets, line)) {
            if (line.empty()) {
                continue;
            }
            std::istringstream fields(line);
            std::string index, pts, dts;
            std::getline(fields, index, ',');
            std::getline(fields, pts, ',');
            std::getline(fields, dts, ',');
            const int i = std::stoi(index);
            // A missing time still takes a place in the list. Leaving it out would shift the later
            // packets against the frames fed.
            p.pts[i].push_back(pts == "N/A" ? -1 : std::stoll(pts));
            p.dts[i].push_back(dts == "N/A" ? -1 : std::stoll(dts));
        }
        return p;
    }

    // Finds the video and the audio stream: the only two, with the codecs
    // fed and one packet per frame fed.
    void expectBothStreams(const Probe& p, bool hevc, const Fed& fed, int* video, int* audio)
    {
        ASSERT_EQ(2u, p.codecs.size());
        // Whatever is not video is taken as audio. Callers pass both indices as -1, so two streams
        // of the same kind leave one of them negative and fail the checks below.
        for (const auto& k : p.kinds) {
            (k.second == "video" ? *video : *audio) = k.first;
        }
        ASSERT_GE(*video, 0);
        ASSERT_GE(*audio, 0);
        EXPECT_EQ(hevc ? "hevc" : "h264", p.codecs.at(*video));
        EXPECT_EQ("aac", p.codecs.at(*audio));
        // The counts are fatal because the tests go on to index these lists by the number of
        // frames fed.
        ASSERT_EQ(fed.video.size(), p.pts.at(*video).size());
        ASSERT_EQ(fed.audio.size(), p.pts.at(*audio).size());
    }

    // What a GStreamer demuxer read besides the video: every audio frame,
    // no warning, to the end.
    static void expectGstAudioRead(const std::string& read, size_t audioFrames)
    {
        // The line break is part of the text looked for, so a count of 141 does not match a longer
        // number such as 1410.
        EXPECT_NE(std::string::npos, read.find("stream audio/mpeg " + std::to_string(audioFrames) + "\n")) << read;
        EXPECT_EQ(std::string::npos, read.find("warning ")) << read;
        EXPECT_NE(std::string::npos, read.find("done")) << read;
    }

    void expectCleanDecode(const fs::path& file)
    {
        const fs::path out = m_dir / "decode.txt";
        // Decodes everything and throws the pictures and samples away. At this log level ffmpeg
        // prints errors only, so the output must be empty even when the exit code is 0.
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, out));
        EXPECT_EQ("", readText(out)) << file;
    }

    std::string gst(const char* demux, const fs::path& file)
    {
        const fs::path out = m_dir / "gst.txt";
        // The script gets the demuxer's element name and the file. Its printed report is returned
        // for the caller to search.
        const std::string script = testsupport::peerScriptDir() + "/gst_demux_read.py";
        EXPECT_EQ(0, runProgram({"/usr/bin/python3", script, demux, file.string()}, out));
        return readText(out);
    }

    fs::path m_dir;
    // The clip in decoding order, left unchanged by package, so one test can put the same frames
    // into several files.
    std::vector<EsFrame> m_video;
    std::vector<std::vector<uint8_t>> m_audio;
};

}  // namespace

TEST_P(TsPsPeer, TransportStreamReadsBackFrameForFrame)
{
    const bool hevc = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeClip(hevc));
    // The description names both streams, so the first PMT lists both and
    // never changes; the base time is the first frame's.
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.hasVideo = 1;
    info.videoEncodeType = hevc ? SG_ENC_H265 : SG_ENC_H264;
    info.frameRate = 25;
    info.hasAudio = 1;
    info.audioEncodeType = SG_ENC_AAC;
    info.baseTime = 1000;
    Fed fed;
    const fs::path file = package(PACKAGE_TS, hevc, &fed, &info);

    const Probe p = probe(file);
    int video = -1;
    int audio = -1;
    // Stops the test if the streams are not as expected; the loops below rely on the indices and
    // on equal counts.
    ASSERT_NO_FATAL_FAILURE(expectBothStreams(p, hevc, fed, &video, &audio));
    // PTS = DTS = timestamp x 90.
    for (size_t i = 0; i < fed.video.size(); ++i) {
        // The first frame, at 1000 ms, must read 90000 and the second 93600. PTS and DTS agree
        // because the clip has no B frames.
        EXPECT_EQ(int64_t(fed.video[i]) * 90, p.pts.at(video)[i]) << i;
        EXPECT_EQ(int64_t(fed.video[i]) * 90, p.dts.at(video)[i]) << i;
    }
    for (size_t i = 0; i < fed.audio.size(); ++i) {
        EXPECT_EQ(int64_t(fed.audio[i]) * 90, p.pts.at(audio)[i]) << i;
    }
    expectCleanDecode(file);

    // The PAT and PMT CRCs as libavutil computes them.
    const std::vector<uint8_t> ts = readFile(file);
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
    // The PAT is the first packet and the PMT the second, as the stream starts with a key frame.
    for (size_t at : {size_t(0), size_t(188)}) {
        // Four header bytes and the pointer byte come before the section.
        const uint8_t* section = ts.data() + at + 5;
        // The 12-bit length counts the bytes after itself, including the CRC, so three more make
        // up the whole section.
        const size_t length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
        // Run over a section together with its own stored CRC, the calculation comes out as zero
        // when the CRC is right.
        EXPECT_EQ(0u, av_crc(table, 0xFFFFFFFFu, section, length)) << at;
    }

    // Placed after the ffprobe, ffmpeg and CRC checks, so those run on machines without GStreamer
    // too.
    if (!testsupport::haveGstPython()) {
        QZ_SKIP_WITHOUT_PEER("GStreamer with Python bindings is not installed");
    }
    const std::string read = gst("tsdemux", file);
    // Here the video buffer count is compared as well; the program stream test looks only for the
    // video type.
    EXPECT_NE(std::string::npos, read.find(std::string("stream ") + (hevc ? "video/x-h265 " : "video/x-h264 ") +
                                           std::to_string(fed.video.size()) + "\n"))
        << read;
    expectGstAudioRead(read, fed.audio.size());
}

TEST_P(TsPsPeer, ProgramStreamReadsBackFrameForFrame)
{
    const bool hevc = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeClip(hevc));
    // The standard flavour, and the one whose map entries carry descriptors.
    for (int type : {PACKAGE_PS, PACKAGE_KXPS}) {
        SCOPED_TRACE(type);
        // A new record for each flavour, since package appends to it.
        Fed fed;
        // Both flavours write out.mpg, so the second replaces the first, and each must be read
        // before the next round. No stream description is given here, unlike in the transport
        // stream test.
        const fs::path file = package(type, hevc, &fed);

        const Probe p = probe(file);
        int video = -1;
        int audio = -1;
        ASSERT_NO_FATAL_FAILURE(expectBothStreams(p, hevc, fed, &video, &audio));
        // PTS = 90000 + timestamp x 90, DTS one frame period earlier.
        for (size_t i = 0; i < fed.video.size(); ++i) {
            // The program stream clock is one second ahead: the frame at 1000 ms gets PTS 90000 +
            // 90000 = 180000 and DTS 176400, which is 3600 ticks or 40 ms less.
            EXPECT_EQ(90000 + int64_t(fed.video[i]) * 90, p.pts.at(video)[i]) << i;
            EXPECT_EQ(90000 + int64_t(fed.video[i]) * 90 - 3600, p.dts.at(video)[i]) << i;
        }
        for (size_t i = 0; i < fed.audio.size(); ++i) {
            EXPECT_EQ(90000 + int64_t(fed.audio[i]) * 90, p.pts.at(audio)[i]) << i;
        }
        expectCleanDecode(file);

        if (!testsupport::haveGstPython()) {
            // Goes on to the next flavour instead of skipping the test, so the ffprobe and ffmpeg
            // checks still cover both.
            continue;
        }
        const std::string read = gst("mpegpsdemux", file);
        EXPECT_NE(std::string::npos, read.find(hevc ? "stream video/x-h265 " : "stream video/x-h264 ")) << read;
        expectGstAudioRead(read, fed.audio.size());
    }
}

// Runs each test of the fixture once per codec and puts H264 or H265 into the test name instead of
// a number.
INSTANTIATE_TEST_SUITE_P(Codecs, TsPsPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "H265" : "H264"; });
