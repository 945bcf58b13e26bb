// The AAC configuration text against what ffmpeg's AAC encoder writes as the
// AudioSpecificConfig of the same rate and channel count.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "streamapp_urltemplate/codec_name.h"
#include "testsupport/files.h"

namespace Korvex {
namespace StreamApp {
namespace {

// The first two bytes of the stream's extradata as ffprobe dumps them
// ("00000000: 1188 56e5 00  ..."), upper case; empty when there is none.
std::string ffmpegAacConfig(const std::filesystem::path& dir, int rate, int channels)
{
    const std::filesystem::path file = dir / ("a" + std::to_string(rate) + "_" + std::to_string(channels) + ".m4a");
    if (!testsupport::runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=duration=0.1:sample_rate=" + std::to_string(rate), "-ac",
                                  std::to_string(channels), "-c:a", "aac", "-y", file.string()})) {
        return std::string();
    }
    const std::filesystem::path probe = dir / "probe.txt";
    if (testsupport::runProgram({"ffprobe", "-v", "error", "-show_streams", "-show_data", file.string()}, probe) != 0) {
        return std::string();
    }
    const std::string text = testsupport::readText(probe);
    const size_t at = text.find("extradata=\n00000000: ");
    if (at == std::string::npos) {
        return std::string();
    }
    std::string hex = text.substr(at + 21, 4);
    for (char& c : hex) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

TEST(CodecNamePeer, AacConfigEqualsTheEncodersForEveryStandardRate) {
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("aacconfig"));
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // Mono and stereo alternate, so both meet odd and even rate indices.
    int channels = 1;
    for (int rate : rates) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
        char ours[16];
        ASSERT_EQ(0, getAacConfig(rate, channels, ours, sizeof(ours)));
        EXPECT_EQ(ffmpegAacConfig(dir.path(), rate, channels), std::string(ours));
        channels = 3 - channels;
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
