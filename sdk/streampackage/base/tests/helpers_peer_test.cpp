// The helpers on audio frames and JPEG pictures that ffmpeg makes, checked
// against what ffprobe reads from the same files.
#include "streampackage_base/jpeg_headers.h"
#include "streampackage_base/writer_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/files.h"

using namespace Korvex::StreamPackage;

namespace {

using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

// Gives each test its own directory, has ffmpeg make a file in it, and asks ffprobe for the
// reference value. Both programs must be installed and able to run, or the tests fail.
class HelpersPeer : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the helpers below can rely on
    // m_dir being set.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.make("streampackage_peer"));
        m_dir = m_tmp.path();
    }

    // One value of the first stream as ffprobe prints it.
    std::string probe(const std::filesystem::path& file, const std::string& entry, bool countPackets)
    {
        // Each call writes to the same file, which works because the text is read back before the
        // function returns.
        const std::filesystem::path out = m_dir / "probe.txt";
        std::vector<std::string> args = {"ffprobe", "-v", "error"};
        // Without this option ffprobe does not count, and nb_read_packets comes back as N/A, which
        // std::stol in the callers cannot convert.
        if (countPackets) {
            args.push_back("-count_packets");
        }
        // The output format drops the section wrappers and the key name, leaving the bare value
        // that the callers turn into a number.
        std::vector<std::string> rest = {"-select_streams", "0", "-show_entries", "stream=" + entry,
                                         "-of", "default=noprint_wrappers=1:nokey=1", "-o", out.string(), file.string()};
        args.insert(args.end(), rest.begin(), rest.end());
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the code goes on, and an empty text makes std::stol or
        // std::stoi in the caller throw.
        EXPECT_TRUE(runProgram(args));
        std::string text = readText(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    // Encodes 1.3 seconds of a sine tone. The codec arguments go between the input and the file
    // name because ffmpeg applies options to the next file named. At 16 kHz the tone has 20800
    // samples, about 20 AAC or 18 Layer II frames, enough for the callers' check for more than 10
    // packets.
    std::filesystem::path makeAudio(const std::string& name, const std::vector<std::string>& codecArgs, int rate)
    {
        const std::filesystem::path file = m_dir / name;
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=1.3:sample_rate=" + std::to_string(rate)};
        args.insert(args.end(), codecArgs.begin(), codecArgs.end());
        args.push_back(file.string());
        EXPECT_TRUE(runProgram(args)) << name;
        return file;
    }

    testsupport::TempDir m_tmp;
    std::filesystem::path m_dir;
};

// Describes the whole payload as one audio frame. The frame just points at the caller's vector.
// Sample size and channel count are the same for each row, even the two-channel AAC one, so the
// expected durations rest on the number of coded frames and the rate.
uint32_t durationOf(const std::vector<uint8_t>& payload, int32_t encodeType, int32_t rate)
{
    SGFrameInfo frame = {};
    frame.size = SG_FRAME_INFO_SIZE;
    frame.frameType = SG_FRAME_AUDIO;
    frame.encodeType = encodeType;
    frame.data = payload.data();
    frame.length = static_cast<uint32_t>(payload.size());
    frame.samplesPerSec = rate;
    frame.bitsPerSample = 16;
    frame.channels = 1;
    return audioFrameDuration(&frame);
}

}  // namespace

TEST_F(HelpersPeer, AdtsFramesFromFfmpeg)
{
    const struct {
        int rate;
        const char* channels;
    } table[] = {{44100, "2"}, {48000, "1"}, {16000, "1"}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.rate);
        const std::filesystem::path file = makeAudio(
            "a" + std::to_string(row.rate) + ".aac", {"-ac", row.channels, "-c:a", "aac", "-f", "adts"}, row.rate);
        const std::vector<uint8_t> payload = readFile(file);
        // More than a single 7-byte ADTS header, so there is something behind it to measure.
        ASSERT_GT(payload.size(), 7u);
        const long packets = std::stol(probe(file, "nb_read_packets", true));
        ASSERT_GT(packets, 10);
        // An AAC frame carries 1024 samples, and the sum is cut to whole milliseconds once, at the
        // end. For 57 packets at 44.1 kHz that is 58368000 / 44100 = 1323; cutting each frame to
        // 23 ms first would give 1311. The LL constant keeps the product in 64 bits where long has
        // 32.
        EXPECT_EQ(static_cast<uint32_t>(packets * 1024000LL / row.rate), durationOf(payload, SG_ENC_AAC, row.rate));
    }
}

TEST_F(HelpersPeer, MpegAudioLayerTwoFramesFromFfmpeg)
{
    // MPEG-1 rates, and MPEG-2 half rates whose frames are measured with
    // their own bit-rate table; 44.1 and 22.05 kHz pad some frames.
    const struct {
        // Padding makes the frame size vary: 128 kbit/s at 44.1 kHz needs 144 * 128000 / 44100 =
        // 417.96 bytes, so frames have 417 or 418. Counting them means reading the padding bit of
        // each header.
        int rate;
        const char* bitRate;
    } table[] = {{48000, "192k"}, {44100, "128k"}, {32000, "64k"}, {24000, "64k"}, {22050, "48k"}, {16000, "32k"}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.rate);
        const std::filesystem::path file = makeAudio("a" + std::to_string(row.rate) + ".mp2",
                                                     {"-ac", "1", "-c:a", "mp2", "-b:a", row.bitRate, "-f", "mp2"},
                                                     row.rate);
        const std::vector<uint8_t> payload = readFile(file);
        ASSERT_GT(payload.size(), 4u);
        // The first byte of the sync word: the data has to begin with a frame and not with a tag.
        ASSERT_EQ(0xFF, payload[0]);
        const long packets = std::stol(probe(file, "nb_read_packets", true));
        ASSERT_GT(packets, 10);
        // Layer II has 1152 samples a frame at the MPEG-1 and the half rates alike, so one formula
        // serves the table: 18 packets at 16 kHz make 1296 ms.
        EXPECT_EQ(static_cast<uint32_t>(packets * 1152000LL / row.rate),
                  durationOf(payload, SG_ENC_MPEG_AUDIO, row.rate));
    }
}

TEST_F(HelpersPeer, JpegHeadersOfAnFfmpegMotionJpegFrame)
{
    const struct {
        const char* size;
        const char* pixelFormat;
        // The RTP header stores width and height in units of 8 pixels, one byte each. 2048 / 8 =
        // 256 does not fit, though such a picture must still parse.
        bool fitsRtp;
    } table[] = {{"320x240", "yuvj420p", true}, {"100x75", "yuvj422p", true}, {"2048x64", "yuvj420p", false}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.size);
        const std::filesystem::path file = m_dir / (std::string(row.size) + ".jpg");
        ASSERT_TRUE(runProgram({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                         std::string("testsrc=rate=1:size=") + row.size, "-frames:v", "1", "-pix_fmt",
                         row.pixelFormat, "-c:v", "mjpeg", "-f", "mjpeg", file.string()}));
        const std::vector<uint8_t> picture = readFile(file);
        JpegMainHeader main;
        JpegRestartHeader restart;
        JpegQuantHeader quant;
        const int64_t offset =
            parseJpegHeaders(picture.data(), static_cast<uint32_t>(picture.size()), &main, &restart, &quant);
        // Must hold before the headers are looked at, since parsing reports failure as -1 and the
        // checks below follow pointers and use the offset as an index.
        ASSERT_GT(offset, 0);
        // Integer division on both sides drops the remainder: 100x75 gives 12 and 9.
        EXPECT_EQ(std::stoi(probe(file, "width", false)) / 8, main.width8);
        EXPECT_EQ(std::stoi(probe(file, "height", false)) / 8, main.height8);
        // 8-bit tables (ffmpeg writes the chroma table only when it differs
        // from the luma one), each pointing at its 64 values in the picture;
        // no restart interval.
        ASSERT_GE(quant.tableCount, 1);
        ASSERT_LE(quant.tableCount, 2);
        EXPECT_EQ(0, quant.precision);
        EXPECT_EQ(64 * quant.tableCount, quant.length);
        for (int i = 0; i < quant.tableCount; ++i) {
            // The table pointers lead into the picture itself, so the vector has to outlive them.
            // The lower bound also keeps the read at index -1 below inside the data.
            ASSERT_GT(quant.tables[i], picture.data() + 4);
            ASSERT_LE(quant.tables[i] + 64, picture.data() + offset);
            // The byte before the values holds the precision in its high four bits and the table
            // id in its low four.
            EXPECT_EQ(i, quant.tables[i][-1] & 0x0F) << "table id in front of its values";
        }
        EXPECT_EQ(0, restart.interval);
        // The scan data runs from the offset to the end-of-image marker.
        ASSERT_LT(static_cast<size_t>(offset), picture.size() - 2);
        EXPECT_EQ(0xFF, picture[picture.size() - 2]);
        EXPECT_EQ(0xD9, picture[picture.size() - 1]);
        size_t sos = 0;
        // Finds the first FF DA independently of the parser, to get a second opinion on where the
        // scan begins.
        for (size_t i = 0; i + 1 < picture.size(); ++i) {
            if (picture[i] == 0xFF && picture[i + 1] == 0xDA) {
                sos = i;
                break;
            }
        }
        // The segment length counts its own two bytes but not the marker, hence + 2. With three
        // components it is 12, which puts the scan 14 bytes after the marker starts.
        EXPECT_EQ(sos + 2 + ((picture[sos + 2] << 8) | picture[sos + 3]), static_cast<size_t>(offset));
        uint8_t header[8];
        EXPECT_EQ(row.fitsRtp ? 8 : -1, writeJpegMainHeader(header, sizeof(header), main));
    }
}
