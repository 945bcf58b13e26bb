// The ASF packager's layout: the 768-byte header and its counts, a
// 5000-byte key frame in three packets, times and media object numbers,
// the Simple Index, the stream type, frame rate 0, MPEG-4 codec headers.
#include "streampackage_asf/asf_packager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/package_sink.h"

using namespace Korvex::StreamPackage;

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

class Asf : public testsupport::PackageSink {
public:
    explicit Asf(int type = PACKAGE_ASF)
        : PackageSink(type, registerAsfPackager, [this](SGOutputInfo& o) {
              EXPECT_EQ(SG_OUTPUT_AT_POSITION, o.positionKind);
              if (file.size() < o.position + o.length) file.resize(o.position + o.length);
              std::memcpy(file.data() + o.position, o.data, o.length);
          })
    {
        stream_package_open(handle, nullptr);
    }
    ~Asf() { release(); }
    Bytes file;
};

SGFrameInfo picture(const Bytes& d, int32_t subtype, int32_t rate = 25, int32_t encode = SG_ENC_H264)
{
    SGFrameInfo f = testsupport::frameRecord(d, SG_FRAME_VIDEO, encode);
    f.frameSubType = subtype;
    f.frameRate = rate;
    f.width = 352;
    f.height = 288;
    return f;
}

SGFrameInfo sound(const Bytes& d, int32_t encode = SG_ENC_PCM16, int32_t rate = 16000)
{
    SGFrameInfo f = testsupport::frameRecord(d, SG_FRAME_AUDIO, encode);
    f.samplesPerSec = rate;
    f.bitsPerSample = 16;
    f.channels = 1;
    return f;
}

const size_t kPackets = 818;

// Packet n's fields.
struct Packet {
    uint16_t padding;
    uint32_t sendTime;
    uint8_t stream;
    uint8_t object;
    uint32_t offset;
    uint32_t objectSize;
    uint32_t presentation;
};

Packet packetAt(const Bytes& f, size_t n)
{
    const size_t p = kPackets + n * 2076;
    EXPECT_EQ(0x82, f.at(p));
    EXPECT_EQ(0x90, f.at(p + 3));
    EXPECT_EQ(0x5D, f.at(p + 4));
    EXPECT_EQ(8, f.at(p + 19));
    return {le16(f, p + 5), le32(f, p + 7), f.at(p + 13), f.at(p + 14), le32(f, p + 15), le32(f, p + 20),
            le32(f, p + 24)};
}

}  // namespace

TEST(AsfPacket, KeyFrameOfFiveThousandBytesInThreePackets)
{
    Asf m;
    Bytes key(5000);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 13);
    EXPECT_EQ(0, m.feed(sound(Bytes(640, 1))));  // before the first key frame: dropped
    EXPECT_EQ(0, m.feed(picture(Bytes(300, 2), 1)));
    EXPECT_EQ(0, m.feed(picture(key, 0)));
    ASSERT_EQ(0, m.finish());
    const Bytes& f = m.file;
    ASSERT_EQ(kPackets + 3 * 2076 + 56 + 6, f.size());
    const uint32_t payloads[3] = {2048, 2048, 904};
    for (size_t n = 0; n < 3; ++n) {
        const Packet p = packetAt(f, n);
        EXPECT_EQ(2048 - payloads[n], p.padding);
        EXPECT_EQ(0x81, p.stream);
        EXPECT_EQ(0u, p.object);
        EXPECT_EQ(n * 2048, p.offset);
        EXPECT_EQ(5000u, p.objectSize);
        EXPECT_EQ(0u, p.sendTime);
        EXPECT_EQ(0, std::memcmp(&f[kPackets + n * 2076 + 28], &key[n * 2048], payloads[n]));
    }
    EXPECT_EQ(1144u, packetAt(f, 2).padding);
    // Header: 768 bytes, File Size = every byte, three packets.
    EXPECT_EQ(768u, le64(f, 16));
    EXPECT_EQ(3u, le32(f, 24));  // properties, extension, video
    EXPECT_EQ(f.size(), le64(f, 30 + 40));
    EXPECT_EQ(3u, le64(f, 30 + 56));
    EXPECT_EQ(2u, le32(f, 30 + 88));       // seekable
    EXPECT_EQ(2076u, le32(f, 30 + 92));
    EXPECT_EQ(50u + 3 * 2076, le64(f, 768 + 16));
    EXPECT_EQ(3u, le64(f, 768 + 40));
    // Simple Index: one entry, the key frame's packets.
    const size_t index = kPackets + 3 * 2076;
    EXPECT_EQ(62u, le64(f, index + 16));
    EXPECT_EQ(10000000u, le64(f, index + 40));
    EXPECT_EQ(1u, le32(f, index + 52));
    EXPECT_EQ(0u, le32(f, index + 56));
    EXPECT_EQ(3u, le16(f, index + 60));
}

TEST(AsfPacket, TimesObjectNumbersIndexAndSound)
{
    Asf m;
    const Bytes key(3000, 0x65);
    const Bytes p(1000, 0x41);
    const Bytes pcm(640, 0x10);  // 20 ms at 16 kHz, 16 bits
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(0, m.feed(picture(i % 25 == 0 ? key : p, i % 25 == 0 ? 0 : 1)));
        ASSERT_EQ(0, m.feed(sound(pcm)));
        ASSERT_EQ(0, m.feed(sound(pcm)));
    }
    ASSERT_EQ(0, m.finish());
    const Bytes& f = m.file;
    // 3 key frames of 2 packets, 57 others of 1, 120 sound frames.
    const uint64_t packets = 3 * 2 + 57 + 120;
    EXPECT_EQ(packets, le64(f, 30 + 56));
    EXPECT_EQ(4u, le32(f, 24));  // sound declared
    EXPECT_EQ(60u * 40 * 10000, le64(f, 30 + 64));  // play duration
    uint32_t video = 0;
    uint32_t audio = 0;
    for (size_t n = 0; n < packets; ++n) {
        const Packet q = packetAt(f, n);
        if (q.stream == 0x82) {
            EXPECT_EQ(uint8_t(1 + audio), q.object);
            EXPECT_EQ(audio * 20, q.sendTime);
            ++audio;
        } else if (q.offset == 0) {
            EXPECT_EQ(video % 25 == 0 ? 0x81 : 0x01, q.stream) << video;
            EXPECT_EQ(video * 40, q.sendTime);
            EXPECT_EQ(q.sendTime, q.presentation);
            EXPECT_EQ(uint8_t(video), q.object);
            ++video;
        }
    }
    EXPECT_EQ(60u, video);
    EXPECT_EQ(120u, audio);
    // The audio Stream Properties sit before the Data Object; the padding
    // took up the difference.
    const size_t audioStream = 768 - 116;
    EXPECT_EQ(116u, le64(f, audioStream + 16));
    EXPECT_EQ(1u, le16(f, audioStream + 78));   // PCM
    EXPECT_EQ(16000u, le32(f, audioStream + 82));
    EXPECT_EQ(32000u, le32(f, audioStream + 86));
    EXPECT_EQ(2u, le16(f, audioStream + 90));
    // Index: an entry a second, each the last key frame's packets.
    const size_t index = kPackets + packets * 2076;
    ASSERT_EQ(3u, le32(f, index + 52));
    // Each second: a key frame of 2 packets, 24 others of 1, 50 sound packets.
    const uint32_t keyPackets[3] = {0, 76, 152};
    for (size_t e = 0; e < 3; ++e) {
        EXPECT_EQ(keyPackets[e], le32(f, index + 56 + 6 * e)) << e;
        EXPECT_EQ(2u, le16(f, index + 60 + 6 * e));
    }
}

TEST(AsfPacket, StreamTypeDeclaresSoundAtOnceAndHasNoTail)
{
    Asf m(PACKAGE_ASF_STREAM);
    ASSERT_EQ(0, m.feed(picture(Bytes(100, 0x65), 0)));
    ASSERT_EQ(0, m.finish());
    const Bytes& f = m.file;
    ASSERT_EQ(kPackets + 2076, f.size());
    EXPECT_EQ(4u, le32(f, 24));
    EXPECT_EQ(3u, le32(f, 30 + 88));  // broadcast, seekable
    EXPECT_EQ(1u, le64(f, 30 + 64));
    EXPECT_EQ(16000u, le32(f, 768 - 116 + 82));
}

TEST(AsfPacket, RateZeroAndRefusedFrames)
{
    Asf m;
    const Bytes ten(10, 1);
    SGFrameInfo none = picture(ten, 0);
    none.length = 0;
    EXPECT_EQ(SG_BAD_ARGUMENT, m.feed(none));
    EXPECT_EQ(SG_REFUSED, m.feed(picture(Bytes(10, 1), 0, 25, SG_ENC_H265)));
    EXPECT_EQ(SG_REFUSED, m.feed(sound(Bytes(10, 1), SG_ENC_MPEG_AUDIO)));
    EXPECT_EQ(SG_BAD_ARGUMENT, m.feed(picture(Bytes(3 << 20, 1), 0)));  // over the work buffer
    ASSERT_EQ(0, m.feed(picture(Bytes(100, 0x65), 0, 0)));
    ASSERT_EQ(0, m.feed(picture(Bytes(100, 0x41), 1, 0)));
    // Sound whose clock has no rate follows the pictures.
    const Bytes quiet(64, 0);
    SGFrameInfo silent = sound(quiet);
    silent.samplesPerSec = 0;
    ASSERT_EQ(0, m.feed(silent));
    ASSERT_EQ(0, m.feed(silent));
    ASSERT_EQ(0, m.finish());
    EXPECT_EQ(40u, packetAt(m.file, 1).sendTime);  // 25 fps taken for 0
    EXPECT_EQ(0u, packetAt(m.file, 2).sendTime);
    EXPECT_EQ(2u, packetAt(m.file, 3).sendTime);  // 64 bytes at 32000 bytes a second
    // The Extended Stream Properties' time per frame.
    const size_t extended = 30 + 104 + 46 + 39;
    EXPECT_EQ(400000u, le64(m.file, extended + 16 + 8 + 8 + 8 + 28 + 4 + 2 + 2));
}

TEST(AsfPacket, Mpeg4HeadersBecomeCodecDataUnlessTooLong)
{
    Bytes vol = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0, 0, 0, 1, 0x20, 8, 8, 8, 8};
    Bytes vop = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30};
    Bytes frame = vol;
    frame.insert(frame.end(), vop.begin(), vop.end());
    Asf m;
    ASSERT_EQ(0, m.feed(picture(frame, 0, 25, SG_ENC_MPEG4)));
    ASSERT_EQ(0, m.finish());
    const Bytes& f = m.file;
    const size_t video = 768 - 129 - vol.size();
    EXPECT_EQ(129u + vol.size(), le64(f, video + 16));
    EXPECT_EQ("M4S2", std::string(f.begin() + long(video) + 78 + 11 + 16, f.begin() + long(video) + 78 + 11 + 20));
    EXPECT_EQ(0, std::memcmp(&f[video + 129], vol.data(), vol.size()));
    EXPECT_EQ(vop.size(), packetAt(f, 0).objectSize);  // the picture from its VOP on

    // Headers longer than the room for them: the frame goes whole.
    Bytes long_headers = {0, 0, 1, 0xB0, 1};
    long_headers.insert(long_headers.end(), 80, 0x11);
    long_headers.insert(long_headers.end(), vop.begin(), vop.end());
    Asf l;
    ASSERT_EQ(0, l.feed(picture(long_headers, 0, 25, SG_ENC_MPEG4)));
    ASSERT_EQ(0, l.finish());
    EXPECT_EQ(129u, le64(l.file, 768 - 129 + 16));
    EXPECT_EQ(long_headers.size(), packetAt(l.file, 0).objectSize);
}
