// The FLV packager: what the first key frame brings, tag times, sound bytes,
// the tail and the stream type.
#include "streampackage_flv/flv_packager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testsupport/es_bytes.h"
#include "testsupport/package_sink.h"

using namespace Korvex::StreamPackage;
using testsupport::concat;
using testsupport::nal;

namespace {

struct Piece {
    std::vector<uint8_t> bytes;
    uint64_t position;
};

// Drives a packager of the given type and records what it outputs. The callback writes to pieces,
// a member of this class, so release is called in this destructor, while pieces still exists.
class Flv : public testsupport::PackageSink {
public:
    explicit Flv(int type = PACKAGE_FLV)
        : PackageSink(type, registerFlvPackager, [this](SGOutputInfo& o) {
              EXPECT_EQ(SG_OUTPUT_AT_POSITION, o.positionKind);
              pieces.push_back(Piece{std::vector<uint8_t>(o.data, o.data + o.length), o.position});
          }) {}
    ~Flv() { release(); }
    // Rebuilds the file by laying the pieces down in the order they came, so the tail's new head
    // at position 0 replaces the first one.
    std::vector<uint8_t> image() const {
        std::vector<uint8_t> f;
        for (const Piece& p : pieces) {
            if (f.size() < p.position + p.bytes.size()) f.resize(p.position + p.bytes.size());
            std::memcpy(f.data() + p.position, p.bytes.data(), p.bytes.size());
        }
        return f;
    }
    std::vector<Piece> pieces;
};

struct Tag {
    uint8_t type;
    uint32_t size;
    uint32_t time;
    std::vector<uint8_t> data;
};

// Splits an image into tags, starting behind the 13 bytes of file header and first previous-tag
// size. Expects each trailing size to be the data size + 11 and no bytes to be left over; 15 is
// the length of a tag without data.
std::vector<Tag> tags(const std::vector<uint8_t>& f) {
    std::vector<Tag> v;
    size_t at = 13;
    while (at + 15 <= f.size()) {
        Tag t;
        t.type = f[at];
        t.size = (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) | f[at + 3];
        t.time = (uint32_t(f[at + 7]) << 24) | (uint32_t(f[at + 4]) << 16) | (uint32_t(f[at + 5]) << 8) |
                 f[at + 6];
        EXPECT_LE(at + 15 + t.size, f.size());
        t.data.assign(f.begin() + at + 11, f.begin() + at + 11 + t.size);
        const size_t prev = at + 11 + t.size;
        EXPECT_EQ(11 + t.size, (uint32_t(f[prev]) << 24) | (uint32_t(f[prev + 1]) << 16) |
                                   (uint32_t(f[prev + 2]) << 8) | f[prev + 3]);
        v.push_back(t);
        at = prev + 4;
    }
    EXPECT_EQ(at, f.size());
    return v;
}

// Subtype 0 makes a key frame, 1 an ordinary picture; the time stamp stays as frameRecord leaves
// it.
SGFrameInfo video(const std::vector<uint8_t>& d, int32_t subtype, int32_t rate = 25) {
    SGFrameInfo f = testsupport::frameRecord(d, SG_FRAME_VIDEO, SG_ENC_H264);
    f.frameSubType = subtype;
    f.frameRate = rate;
    f.width = 320;
    f.height = 240;
    return f;
}

SGFrameInfo sound(const std::vector<uint8_t>& d, int32_t encode, int32_t rate, int32_t bits,
                  int32_t channels) {
    SGFrameInfo f = testsupport::frameRecord(d, SG_FRAME_AUDIO, encode);
    f.samplesPerSec = rate;
    f.bitsPerSample = bits;
    f.channels = channels;
    return f;
}

// A 7-byte ADTS header without checksum, then filler as payload. The 13-bit frame length counts
// the header too and is spread over bytes 3 to 5: for 100 payload bytes it is 107, stored as 0, 13
// and 3.
std::vector<uint8_t> adts(size_t payload) {
    std::vector<uint8_t> f(7 + payload, 0x21);
    const size_t n = f.size();
    // MPEG-4 AAC LC, 44.1 kHz (index 4), one channel.
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x50;
    f[3] = static_cast<uint8_t>(0x40 | ((n >> 11) & 3));
    f[4] = static_cast<uint8_t>(n >> 3);
    f[5] = static_cast<uint8_t>(((n & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

// Input before the key frame is accepted with 0 but leaves no output; the key frame then delivers
// three tags in one callback.
TEST(FlvPacket, NothingBeforeTheKeyFrameThenHeaderMetadataAndSequenceHeaderInOne) {
    Flv f;
    const std::vector<uint8_t> p = nal(0x41, 200);
    const std::vector<uint8_t> key = concat({nal(0x67, 12), nal(0x68, 6), nal(0x65, 300)});
    EXPECT_EQ(0, f.feed(video(p, 1)));
    const std::vector<uint8_t> early = adts(100);
    EXPECT_EQ(0, f.feed(sound(early, SG_ENC_AAC, 44100, 16, 1)));
    EXPECT_TRUE(f.pieces.empty());
    ASSERT_EQ(0, f.feed(video(key, 0)));
    ASSERT_EQ(1u, f.pieces.size());
    EXPECT_EQ(0u, f.pieces[0].position);
    const std::vector<Tag> t = tags(f.pieces[0].bytes);
    ASSERT_EQ(3u, t.size());
    EXPECT_EQ(18, t[0].type);
    EXPECT_EQ(9, t[1].type);
    EXPECT_EQ(0x17, t[1].data[0]);
    EXPECT_EQ(0, t[1].data[1]);
    // The 16 fixed bytes are 11 up to and including the SPS count, two for each set's length and
    // one for the PPS count.
    EXPECT_EQ(16u + 8u + 2u, t[1].size);  // SPS of 8 bytes, PPS of 2
    EXPECT_EQ(0x17, t[2].data[0]);
    EXPECT_EQ(1, t[2].data[1]);
}

// Three pictures at 25 frames a second fall on 0, 40 and 80 ms; a rate of 0 has to give the same
// times.
TEST(FlvPacket, TimesFollowTheFrameCountAndRateZeroCountsAsTwentyFive) {
    for (int32_t rate : {25, 0}) {
        SCOPED_TRACE(rate);
        Flv f;
        const std::vector<uint8_t> key = nal(0x65, 100);
        const std::vector<uint8_t> p = nal(0x41, 50);
        ASSERT_EQ(0, f.feed(video(key, 0, rate)));
        ASSERT_EQ(0, f.feed(video(p, 1, rate)));
        ASSERT_EQ(0, f.feed(video(p, 1, rate)));
        const std::vector<Tag> t = tags(f.image());
        ASSERT_EQ(5u, t.size());
        EXPECT_EQ(0u, t[2].time);
        EXPECT_EQ(40u, t[3].time);
        EXPECT_EQ(80u, t[4].time);
        EXPECT_EQ(0x27, t[3].data[0]);
    }
}

// Sound adds three tags to the key frame's three: the configuration once, then both frames. 1024
// samples at 44100 Hz last 23.2 ms, cut to 23 for the second frame.
TEST(FlvPacket, AacGivesTheConfigurationAndEveryFrame) {
    Flv f;
    const std::vector<uint8_t> key = nal(0x65, 100);
    ASSERT_EQ(0, f.feed(video(key, 0)));
    const std::vector<uint8_t> a = adts(100);
    ASSERT_EQ(0, f.feed(sound(a, SG_ENC_AAC, 44100, 16, 1)));
    ASSERT_EQ(0, f.feed(sound(a, SG_ENC_AAC, 44100, 16, 1)));
    const std::vector<Tag> t = tags(f.image());
    ASSERT_EQ(6u, t.size());
    EXPECT_EQ(8, t[3].type);
    EXPECT_EQ(4u, t[3].size);
    EXPECT_EQ(0xAF, t[3].data[0]);
    EXPECT_EQ(0, t[3].data[1]);
    EXPECT_EQ(0x12, t[3].data[2]);  // AAC LC, 44.1 kHz, mono: 0x1208
    EXPECT_EQ(0x08, t[3].data[3]);
    // The first frame is written too, without its ADTS header.
    EXPECT_EQ(1, t[4].data[1]);
    EXPECT_EQ(102u, t[4].size);
    EXPECT_EQ(0u, t[4].time);
    EXPECT_EQ(23u, t[5].time);
}

TEST(FlvPacket, PcmSoundByteAndRunningTime) {
    Flv f;
    const std::vector<uint8_t> key = nal(0x65, 100);
    ASSERT_EQ(0, f.feed(video(key, 0)));
    const std::vector<uint8_t> pcm(4400, 0);  // 100 ms at 22000 Hz, 16-bit mono
    ASSERT_EQ(0, f.feed(sound(pcm, SG_ENC_PCM16, 22000, 16, 1)));
    const std::vector<uint8_t> p = nal(0x41, 50);
    ASSERT_EQ(0, f.feed(video(p, 1)));
    ASSERT_EQ(0, f.feed(sound(pcm, SG_ENC_PCM16, 22000, 16, 1)));
    // 22050 is not one of the nominal rates and G.711 is not taken at all, so both calls are
    // refused and add no tag.
    EXPECT_EQ(5, f.feed(sound(pcm, SG_ENC_PCM16, 22050, 16, 1)));
    EXPECT_EQ(5, f.feed(sound(pcm, SG_ENC_G711A, 8000, 16, 1)));
    const std::vector<Tag> t = tags(f.image());
    ASSERT_EQ(6u, t.size());
    // 0x30 for PCM, 0x08 for 22000 Hz and 0x02 for 16 bits; mono adds nothing.
    EXPECT_EQ(0x3A, t[3].data[0]);
    EXPECT_EQ(0u, t[3].time);
    // The sound's own clock, not reset by the picture between.
    EXPECT_EQ(100u, t[5].time);
}

// Fifty pictures at 25 frames a second make 2 s, which is both the end tag's time and the
// duration.
TEST(FlvPacket, TailRewritesHeaderAndMetadataWithTheFinalValues) {
    Flv f;
    const std::vector<uint8_t> key = nal(0x65, 100);
    const std::vector<uint8_t> p = nal(0x41, 50);
    ASSERT_EQ(0, f.feed(video(key, 0)));
    for (int i = 0; i < 49; ++i) ASSERT_EQ(0, f.feed(video(p, 1)));
    const std::vector<uint8_t> a = adts(80);
    ASSERT_EQ(0, f.feed(sound(a, SG_ENC_AAC, 44100, 16, 1)));
    const size_t head = f.pieces[0].bytes.size();
    ASSERT_EQ(0, f.finish());
    const std::vector<uint8_t> image = f.image();
    EXPECT_EQ(5, image[4]);  // audio and video
    const std::vector<Tag> t = tags(image);
    EXPECT_EQ(9, t.back().type);
    EXPECT_EQ(5u, t.back().size);
    EXPECT_EQ(2, t.back().data[1]);
    EXPECT_EQ(2000u, t.back().time);
    // The rewritten head has the length of the first one.
    EXPECT_EQ(0u, f.pieces.back().position);
    // Shorter because the first piece also held the sequence header and the key frame.
    EXPECT_LT(f.pieces.back().bytes.size(), head);
    // duration 2 s and the final file size in the metadata.
    auto number = [&](const char* name) {
        // Finds a property by its name followed by the number marker 0 and rebuilds the big-endian
        // double; -1 means it was not found.
        const std::vector<uint8_t>& m = t[0].data;
        const size_t n = std::strlen(name);
        for (size_t i = 0; i + n + 9 < m.size(); ++i) {
            if (std::memcmp(m.data() + i, name, n) == 0 && m[i + n] == 0) {
                uint64_t bits = 0;
                for (int k = 0; k < 8; ++k) bits = (bits << 8) | m[i + n + 1 + k];
                double v;
                std::memcpy(&v, &bits, 8);
                return v;
            }
        }
        return -1.0;
    };
    EXPECT_EQ(2.0, number("duration"));
    // The stored size covers the end tag and counts the rewritten head once.
    EXPECT_EQ(static_cast<double>(image.size()), number("filesize"));
    EXPECT_EQ(44100.0, number("audiosamplerate"));
    EXPECT_EQ(10.0, number("audiocodecid"));
}

// Sound is announced although none was fed, and finishing adds no piece.
TEST(FlvPacket, StreamTypeFlagsFiveAndNoTail) {
    Flv f(PACKAGE_FLV_STREAM);
    const std::vector<uint8_t> key = nal(0x65, 100);
    ASSERT_EQ(0, f.feed(video(key, 0)));
    EXPECT_EQ(5, f.pieces[0].bytes[4]);
    const size_t n = f.pieces.size();
    ASSERT_EQ(0, f.finish());
    EXPECT_EQ(n, f.pieces.size());
}

// 5 answers a codec the packager can't carry; 3 answers a wrong frame type, an empty frame or one
// too large for the work buffer.
TEST(FlvPacket, Refusals) {
    Flv f;
    const std::vector<uint8_t> d(100, 1);
    SGFrameInfo h265 = video(d, 0);
    h265.encodeType = SG_ENC_H265;
    EXPECT_EQ(5, f.feed(h265));
    SGFrameInfo data = video(d, 0);
    data.frameType = SG_FRAME_DATA;
    EXPECT_EQ(3, f.feed(data));
    SGFrameInfo empty = video(d, 0);
    empty.length = 0;
    EXPECT_EQ(3, f.feed(empty));
    // As long as the work buffer itself, so no room is left for the tag headers; the refusal comes
    // before a head is written.
    const std::vector<uint8_t> huge(CFlvPacket::WORK_BUFFER_SIZE, 0x41);
    EXPECT_EQ(3, f.feed(video(huge, 0)));
    EXPECT_TRUE(f.pieces.empty());
}

}  // namespace
