// Frame facts of private frames that wrap ffmpeg-made streams equal what
// ffprobe reads from the same streams: size, rate and the codec
// configuration (the parameter sets or the MPEG-4 headers).
#include "rtspsvr_source/frame_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/test_stream.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

typedef std::vector<uint8_t> Bytes;

// ffprobe's extradata of the first video stream, from its hex dump.
Bytes probeExtradata(const std::filesystem::path& file, const std::filesystem::path& out)
{
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    // After a failed run the result may be empty, which the callers' size checks catch.
    EXPECT_EQ(0, testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_data",
                                          "-show_entries", "stream=extradata", "-of", "default=nw=1", file.string()},
                                         out));
    std::istringstream lines(testsupport::readText(out));
    std::string line;
    Bytes bytes;
    while (std::getline(lines, line)) {
        // "00000000: 0000 0167 6400 ...  ascii"
        if (line.size() < 10 || line[8] != ':') {
            // Skips lines that are not part of the dump. A dump line has eight offset digits, a
            // colon at index 8, a space, and its hex from index 10.
            continue;
        }
        // Two spaces end the hex part.
        const std::string hex = line.substr(10);
        std::string digits;
        // Drops the single spaces between groups, so "0000 0167" becomes "00000167". Without a
        // double space find() gives npos and the whole rest is taken.
        for (char c : hex.substr(0, hex.find("  "))) {
            if (c != ' ') {
                digits += c;
            }
        }
        // Two digits make one byte, so "67" becomes 0x67; a lone digit at the end is left out.
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// The units of an Annex B stream, without trailing zero bytes.
std::vector<Bytes> units(const Bytes& data)
{
    // Each unit runs from behind one start code to the next or to the end of the data; bytes ahead
    // of the first start code are ignored. 00 00 00 01 67 64 00 00 00 01 68 gives 67 64 and 68.
    std::vector<Bytes> out;
    size_t begin = std::string::npos;
    for (size_t i = 0; i + 2 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (begin != std::string::npos) {
                out.emplace_back(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(i));
            }
            begin = i + 3;
            // With the loop's own step this moves on to the first byte of the new unit.
            i += 2;
        }
    }
    if (begin != std::string::npos) {
        out.emplace_back(data.begin() + static_cast<long>(begin), data.end());
    }
    // The first zero of a four-byte start code was counted to the unit before it. A NAL unit
    // cannot end in a zero byte, so cutting zeros loses no data.
    for (Bytes& u : out) {
        while (!u.empty() && u.back() == 0) {
            u.pop_back();
        }
    }
    return out;
}

// Cuts a found parameter set the way units() cuts ffprobe's, as the finders may leave a zero of
// the next start code at its end. Both sides have to be cut alike to compare equal.
Bytes trimmed(const uint8_t* p, int n)
{
    Bytes b(p, p + n);
    while (!b.empty() && b.back() == 0) {
        b.pop_back();
    }
    return b;
}

class FrameInfoPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg and ffprobe are needed");
        }
        // A fatal failure in SetUp keeps the test body from running without its folder. Each test
        // has its own fixture object and so its own m_dir.
        ASSERT_TRUE(m_dir.make("frame_facts"));
    }
    testsupport::TempDir m_dir;
};

// Makes a stream per row, probes its bare bodies with ffprobe, and then checks the key frames of
// the wrapped stream against that answer.
TEST_F(FrameInfoPeerTest, H264AndH265KeyFramesGiveFfprobesExtradata)
{
    const struct {
        const char* codec;
        int width;
        int height;
        int fps;
    } rows[] = {{"h264", 640, 360, 25}, {"h264", 1280, 720, 30}, {"hevc", 352, 288, 15}, {"hevc", 1920, 1080, 25}};
    for (const auto& r : rows) {
        const bool hevc = std::string(r.codec) == "hevc";
        SCOPED_TRACE(std::string(r.codec) + " " + std::to_string(r.width) + "x" + std::to_string(r.height));
        testsupport::PrivateStream stream;
        std::string error;
        ASSERT_TRUE(testsupport::makeStream(m_dir.path().string(), r.codec, r.width, r.height, 10, r.fps, 5, stream,
                                            &error))
            << error;
        // The bodies as one elementary stream for ffprobe.
        Bytes es;
        // Strips the private header and whatever follows the body, since ffprobe is to see nothing
        // but the codec's own bytes.
        for (const Bytes& f : stream.frames) {
            int body = 0;
            const int header = StreamSvr::kxframe_header_length(f.data(), static_cast<int>(f.size()), &body);
            es.insert(es.end(), f.begin() + header, f.begin() + header + body);
        }
        const std::filesystem::path file = m_dir.path() / (std::string("es.") + r.codec);
        testsupport::writeFile(file, es);
        auto probed = testsupport::probeStream(file, "v:0", "width,height,r_frame_rate", m_dir.path() / "p.txt");
        const std::vector<Bytes> extradata = units(probeExtradata(file, m_dir.path() / "x.txt"));
        // H.265 needs VPS, SPS and PPS, H.264 only the last two. The check also covers the fixed
        // indexes used below.
        ASSERT_GE(extradata.size(), hevc ? 3u : 2u);

        int keys = 0;
        for (const Bytes& f : stream.frames) {
            if (f[4] != StreamSvr::KXFRAME_TYPE_I) {
                continue;
            }
            ++keys;
            VideoEncodeInfo info{};
            ASSERT_EQ(0, parseVideoInfo(f.data(), &info, nullptr, static_cast<int>(f.size())));
            EXPECT_EQ(probed["width"], std::to_string(info.width));
            EXPECT_EQ(probed["height"], std::to_string(info.height));
            // ffprobe prints the rate as a fraction, such as 25/1. The comparison works because
            // the rates in the table are whole numbers.
            EXPECT_EQ(probed["r_frame_rate"], std::to_string(info.frameRate) + "/1");
            EXPECT_EQ(hevc ? 12 : 2, info.encodeType);
            ParamSets p;
            if (hevc) {
                ASSERT_EQ(0, findH265ParamSets(f.data(), &p, nullptr, static_cast<int>(f.size())));
                EXPECT_EQ(extradata[0], trimmed(p.vps, p.vpsLength));
                EXPECT_EQ(extradata[1], trimmed(p.sps, p.spsLength));
                EXPECT_EQ(extradata[2], trimmed(p.pps, p.ppsLength));
            } else {
                // Goes in as 0, so only a plain SPS is accepted and not a subset SPS.
                uint8_t scalable = 0;
                ASSERT_EQ(0, findH264ParamSets(&p, f.data(), nullptr, static_cast<int>(f.size()), &scalable));
                EXPECT_EQ(extradata[0], trimmed(p.sps, p.spsLength));
                EXPECT_EQ(extradata[1], trimmed(p.pps, p.ppsLength));
            }
        }
        // Ten frames with a key frame at every fifth make two. Without this count the test would
        // pass even if no frame had been checked.
        EXPECT_EQ(2, keys);
    }
}

// MPEG-4 Part 2 from ffmpeg's encoder, cut at its picture start codes and
// wrapped with encode code 1: the header found in the first frame holds
// ffprobe's extradata.
TEST_F(FrameInfoPeerTest, Mpeg4HeaderHoldsFfprobesExtradata)
{
    const std::filesystem::path file = m_dir.path() / "es.m4v";
    ASSERT_TRUE(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=352x288:rate=25", "-frames:v", "6", "-c:v", "mpeg4", "-g", "3",
                                         "-bf", "0", "-f", "m4v", file.string()}));
    const Bytes es = testsupport::readFile(file);
    // Frames end where the picture after their own begins.
    std::vector<size_t> pictures;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        // 00 00 01 B6 is the MPEG-4 start code of a picture.
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6) {
            pictures.push_back(i);
        }
    }
    ASSERT_EQ(6u, pictures.size());
    std::vector<Bytes> frames;
    for (size_t k = 0; k < pictures.size(); ++k) {
        // The first frame starts at 0 and so takes in the stream headers. Bytes ahead of a later
        // picture fall to the frame before it, so frame 3 begins right at its picture and holds no
        // header, which the last check relies on.
        const size_t from = k == 0 ? 0 : pictures[k];
        const size_t to = k + 1 < pictures.size() ? pictures[k + 1] : es.size();
        const bool key = (es[pictures[k] + 4] >> 6) == 0;
        StreamSvr::KxFrameBuilder b;
        StreamSvr::kxframe_build_header(&b);
        StreamSvr::kxframe_type_from_frame(&b, key ? 'I' : 'P');
        StreamSvr::kxframe_set_encode(&b, 1);
        StreamSvr::kxframe_set_frame_rate(&b, 25);
        StreamSvr::kxframe_set_size(&b, 352, 288);
        int headerLength = 0;
        // Gives the size of the whole private frame for this body and the header length, which is
        // where the body has to go.
        const uint32_t total = StreamSvr::expand_len(&b, static_cast<int>(to - from), &headerLength);
        Bytes f(total);
        std::copy(es.begin() + static_cast<long>(from), es.begin() + static_cast<long>(to), f.begin() + headerLength);
        // The length written must equal the one announced, or the body copied above would sit at
        // the wrong offset.
        ASSERT_EQ(headerLength, StreamSvr::kxframe_write_header(&b, f.data(), total));
        frames.push_back(f);
    }
    VideoEncodeInfo info{};
    ASSERT_EQ(0, parseVideoInfo(frames[0].data(), &info, nullptr, static_cast<int>(frames[0].size())));
    EXPECT_EQ(1, info.encodeType);
    const uint8_t* vos = nullptr;
    int length = 0;
    ASSERT_EQ(0, findMpeg4Vos(&vos, frames[0].data(), static_cast<int>(frames[0].size()), nullptr, &length));
    // ffmpeg writes a group-of-pictures header (00 00 01 B3) between the
    // stream headers and the first picture; the header found runs up to the
    // picture, so it holds the extradata and then that group header.
    const Bytes extradata = probeExtradata(file, m_dir.path() / "x.txt");
    // Keeps the comparison below from passing on an empty or stunted dump.
    ASSERT_GT(extradata.size(), 20u);
    // The 4 extra bytes are the start code of the group header, read two checks further down.
    ASSERT_GE(static_cast<size_t>(length), extradata.size() + 4);
    EXPECT_EQ(extradata, Bytes(vos, vos + extradata.size()));
    EXPECT_EQ((Bytes{0, 0, 1, 0xB3}), Bytes(vos + extradata.size(), vos + extradata.size() + 4));
    // A later key frame carries no header.
    EXPECT_EQ(StreamSvr::KXFRAME_TYPE_I, frames[3][4]);
    EXPECT_EQ(-1, findMpeg4Vos(&vos, frames[3].data(), static_cast<int>(frames[3].size()), nullptr, &length));
}

}  // namespace
