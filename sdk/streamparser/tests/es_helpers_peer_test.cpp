// ADTS headers of ours around the raw AAC access units of an ffmpeg
// encode: byte-equal to ffmpeg's own headers, and the stream decodes in
// ffmpeg to the same samples, 1024 per frame.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/es_helpers.h"
#include "testsupport/files.h"

using namespace Korvex::StreamParser;

namespace {

typedef std::vector<uint8_t> Bytes;

struct AdtsFrame {
    Bytes header;
    Bytes payload;
};

// Splits an ADTS stream; false when a header is malformed.
bool splitAdts(const Bytes& s, std::vector<AdtsFrame>* frames)
{
    size_t at = 0;
    while (at + 7 <= s.size()) {
        const uint8_t* h = s.data() + at;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
            return false;
        }
        const size_t headerLength = (h[1] & 1) ? 7 : 9;
        const size_t length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        if (length < headerLength || at + length > s.size()) {
            return false;
        }
        frames->push_back({Bytes(h, h + headerLength), Bytes(h + headerLength, h + length)});
        at += length;
    }
    return at == s.size();
}

}  // namespace

TEST(EsHelpersPeer, OurAdtsHeadersAroundFfmpegAacDecode)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_adts"));
    const std::string ref = (dir.path() / "ref.aac").string();
    ASSERT_TRUE(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2", "-c:a", "aac",
                                         "-b:a", "128k", "-f", "adts", ref}));
    std::vector<AdtsFrame> frames;
    ASSERT_TRUE(splitAdts(testsupport::readFile(ref), &frames));
    ASSERT_GT(frames.size(), 50u);

    // AAC LC, 44.1 kHz, two channels: the AudioSpecificConfig ffmpeg writes
    // into an MP4 for this encode.
    const uint8_t config[2] = {0x12, 0x10};
    Bytes ours;
    for (const AdtsFrame& f : frames) {
        uint8_t header[7];
        ASSERT_EQ(0, MakeADTSHeader(config, 2, static_cast<int32_t>(f.payload.size()), header));
        EXPECT_EQ(f.header, Bytes(header, header + 7));
        ours.insert(ours.end(), header, header + 7);
        ours.insert(ours.end(), f.payload.begin(), f.payload.end());
    }
    const std::string oursPath = (dir.path() / "ours.aac").string();
    testsupport::writeFile(oursPath, ours);

    auto decode = [&](const std::string& in, const std::string& out) {
        EXPECT_TRUE(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "aac", "-i", in, "-f",
                                             "s16le", "-ac", "2", (dir.path() / out).string()}));
        return testsupport::readFile(dir.path() / out);
    };
    const Bytes pcmOurs = decode(oursPath, "ours.pcm");
    const Bytes pcmRef = decode(ref, "ref.pcm");
    ASSERT_FALSE(pcmOurs.empty());
    EXPECT_EQ(frames.size() * 1024 * 4, pcmOurs.size());
    EXPECT_TRUE(pcmOurs == pcmRef);
}
