// The SPS reader on what ffmpeg's encoders write, against what ffprobe reads
// from the same streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "infra/sps_reader.h"
#include "testsupport/ffmpeg_stream.h"

using namespace Korvex::Ravud;
using Bytes = std::vector<uint8_t>;

namespace {

// The first unit of the type in an Annex B stream, without its header and
// emulation prevention bytes; empty when there is none.
Bytes firstUnit(const Bytes& es, bool hevc, int type)
{
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) {
            continue;
        }
        const size_t at = i + 3;
        const int found = hevc ? (es[at] >> 1) & 0x3F : es[at] & 0x1F;
        if (found != type) {
            continue;
        }
        Bytes rbsp;
        int zeros = 0;
        for (size_t j = at + (hevc ? 2 : 1); j < es.size(); ++j) {
            if (zeros >= 2 && es[j] == 1) {
                rbsp.resize(rbsp.size() - 2);  // the next start code
                break;
            }
            if (zeros >= 2 && es[j] == 3) {
                zeros = 0;
                continue;
            }
            zeros = es[j] == 0 ? zeros + 1 : 0;
            rbsp.push_back(es[j]);
        }
        return rbsp;
    }
    return {};
}

struct Probed {
    int width = 0;
    int height = 0;
    int level = 0;
    std::string fieldOrder;
};

Probed probe(const std::string& path)
{
    Probed p;
    const std::string text = testsupport::capture("ffprobe -v error -select_streams v:0 -show_entries "
                                                  "stream=width,height,level,field_order -of csv=p=0 '" +
                                                  path + "'");
    char order[32] = {0};
    std::sscanf(text.c_str(), "%d,%d,%d,%31s", &p.width, &p.height, &p.level, order);
    p.fieldOrder = order;
    return p;
}

}  // namespace

TEST(SpsReaderPeer, H264SizesAsFfprobeReadsThem)
{
    testsupport::TempStreams streams;
    ASSERT_TRUE(streams.Ok());
    const struct {
        const char* name;
        const char* size;
        const char* args;
        bool fields;
        uint32_t chroma;
    } cases[] = {
        {"odd.h264", "350x198", "-pix_fmt yuv420p", false, 1},
        {"1080i.h264", "1920x1080", "-pix_fmt yuv420p -flags +ildct+ilme -top 1", true, 1},
        {"576i422.h264", "720x576", "-pix_fmt yuv422p -flags +ildct+ilme", true, 2},
        {"444.h264", "352x286", "-pix_fmt yuv444p", false, 3},
        {"gray.h264", "200x150", "-pix_fmt gray", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes es = streams.Encode(c.name, std::string("-f lavfi -i testsrc=size=") + c.size +
                                                    ":rate=25 -frames:v 3 " + c.args + " -c:v libx264 -f h264");
        ASSERT_FALSE(es.empty());
        const Probed p = probe((streams.Dir() / c.name).string());
        const Bytes body = firstUnit(es, false, 7);
        ASSERT_FALSE(body.empty());
        CBitReader br(body.data(), body.size());
        H264Sps sps;
        ASSERT_EQ(SpsRead::kWhole, readH264Sps(br, sps));
        EXPECT_EQ(p.width, sps.width());
        EXPECT_EQ(p.height, sps.height());
        EXPECT_EQ(static_cast<uint32_t>(p.level), sps.level);
        EXPECT_EQ(c.fields, !sps.frameMbsOnly);
        EXPECT_EQ(c.chroma, sps.chromaFormat);
        EXPECT_GE(sps.codedWidth(), sps.width());
        EXPECT_GE(sps.codedHeight(), sps.height());
        EXPECT_EQ(0, sps.codedHeight() % (sps.frameMbsOnly ? 16 : 32));
        ASSERT_TRUE(sps.timing);
        EXPECT_EQ(25u, sps.timeScale / (2 * sps.unitsInTick));
    }
}

TEST(SpsReaderPeer, H265SizesAsFfprobeReadsThem)
{
    testsupport::TempStreams streams;
    ASSERT_TRUE(streams.Ok());
    const struct {
        const char* name;
        const char* size;
        const char* pixels;
        uint32_t chroma;
        int profile;  // Main 1, range extensions 4
    } cases[] = {
        {"odd.h265", "350x198", "yuv420p", 1, 1},
        {"1080.h265", "1920x1080", "yuv420p", 1, 1},
        {"444.h265", "352x286", "yuv444p", 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes es = streams.Encode(c.name, std::string("-f lavfi -i testsrc=size=") + c.size +
                                                    ":rate=25 -frames:v 3 -pix_fmt " + c.pixels +
                                                    " -c:v libx265 -x265-params log-level=error -f hevc");
        ASSERT_FALSE(es.empty());
        const Probed p = probe((streams.Dir() / c.name).string());
        const Bytes body = firstUnit(es, true, 33);
        ASSERT_FALSE(body.empty());
        CBitReader br(body.data(), body.size());
        H265Sps sps;
        ASSERT_EQ(H265SpsResult::kNone, readH265Sps(br, sps, H265SpsPart::kCodingBlocks).fault);
        EXPECT_EQ(p.width, sps.shownWidth());
        EXPECT_EQ(p.height, sps.shownHeight());
        EXPECT_EQ(p.level, sps.ptl.level);
        EXPECT_EQ(c.chroma, sps.chromaFormat);
        EXPECT_EQ(0u, sps.bitDepthLumaMinus8);
        EXPECT_EQ(c.profile, sps.ptl.profileByte & 0x1F);
    }
}
