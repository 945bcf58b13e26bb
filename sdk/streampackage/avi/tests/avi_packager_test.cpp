// The AVI packager's layout: the fixed header list and its counts, chunks
// with their pad byte, idx1 and its key flags, the AAC format, the header of
// a file without frames, the switch to AVIX RIFFs with standard and super
// indexes, and the end once the super indexes are full.
#include "streampackage_avi/avi_packager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testsupport/package_sink.h"

using namespace Korvex::StreamPackage;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }
std::string tag(const Bytes& b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at) + 4); }

// Keeps the whole file, or only the writes of at most keepUpTo bytes (the
// headers and indexes of a file too large to keep), each at its position.
class Avi : public testsupport::PackageSink {
public:
    explicit Avi(uint32_t keepUpTo = 0xFFFFFFFF, bool open = true)
        : PackageSink(PACKAGE_AVI, registerAviPackager, [this, keepUpTo](SGOutputInfo& o) {
              EXPECT_EQ(SG_OUTPUT_AT_POSITION, o.positionKind);
              end = std::max<uint64_t>(end, o.position + o.length);
              if (o.length > keepUpTo) {
                  return;
              }
              if (keepUpTo == 0xFFFFFFFF) {
                  if (file.size() < o.position + o.length) file.resize(o.position + o.length);
                  std::memcpy(file.data() + o.position, o.data, o.length);
              } else {
                  pieces[o.position] = Bytes(o.data, o.data + o.length);
              }
          })
    {
        opened = open ? stream_package_open(handle, nullptr) : -1;
    }
    ~Avi() { release(); }
    Bytes file;
    std::map<uint64_t, Bytes> pieces;
    uint64_t end = 0;
    int opened = -1;
};

SGFrameInfo picture(const Bytes& d, int32_t subtype, int32_t encode = SG_ENC_H264, int32_t rate = 25)
{
    SGFrameInfo f = testsupport::frameRecord(d, SG_FRAME_VIDEO, encode);
    f.frameSubType = subtype;
    f.frameRate = rate;
    f.width = 320;
    f.height = 240;
    return f;
}

SGFrameInfo sound(const Bytes& d, int32_t encode, int32_t rate, int32_t channels = 1, int32_t bits = 16)
{
    SGFrameInfo f = testsupport::frameRecord(d, SG_FRAME_AUDIO, encode);
    f.samplesPerSec = rate;
    f.channels = channels;
    f.bitsPerSample = bits;
    return f;
}

Bytes adts(uint32_t length)
{
    Bytes a(length, 0x21);
    a[0] = 0xFF;
    a[1] = 0xF1;
    a[2] = 0x50;  // LC, 44.1 kHz
    a[3] = 0x80;  // two channels
    a[4] = static_cast<uint8_t>(length >> 3);
    a[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    a[6] = 0xFC;
    return a;
}

}  // namespace

TEST(AviPacket, HeaderListChunksAndLegacyIndex)
{
    Avi m;
    ASSERT_EQ(0, m.opened);
    const Bytes key(301, 0x65);  // odd: a pad byte follows
    const Bytes p(200, 0x41);
    const Bytes alaw(320, 0xD5);
    EXPECT_EQ(0, m.feed(sound(alaw, SG_ENC_G711A, 8000)));  // before video: dropped
    EXPECT_EQ(0, m.feed(picture(p, 1)));                    // before the key frame: dropped
    EXPECT_EQ(SG_REFUSED, m.feed(sound(alaw, SG_ENC_MPEG_AUDIO, 8000)));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(0, m.feed(picture(i % 25 == 0 ? key : p, i % 25 == 0 ? 0 : 1)));
        if (i % 2 == 1) {
            EXPECT_EQ(0, m.feed(sound(alaw, SG_ENC_G711A, 8000)));
        }
    }
    ASSERT_EQ(0, m.finish());
    const Bytes& f = m.file;
    ASSERT_GT(f.size(), 4128u);
    EXPECT_EQ("RIFF", tag(f, 0));
    EXPECT_EQ(f.size() - 8, le32(f, 4));
    EXPECT_EQ("AVI ", tag(f, 8));
    EXPECT_EQ("LIST", tag(f, 12));
    EXPECT_EQ(4096u, le32(f, 16));
    EXPECT_EQ("hdrl", tag(f, 20));
    // avih
    EXPECT_EQ("avih", tag(f, 24));
    EXPECT_EQ(40000u, le32(f, 32));   // microseconds per frame
    EXPECT_EQ(0x810u, le32(f, 44));
    EXPECT_EQ(50u, le32(f, 48));      // frames
    EXPECT_EQ(2u, le32(f, 56));       // streams
    EXPECT_EQ(320u, le32(f, 64));
    EXPECT_EQ(240u, le32(f, 68));
    // Video strl at 88.
    EXPECT_EQ("LIST", tag(f, 88));
    EXPECT_EQ(1148u, le32(f, 92));
    EXPECT_EQ("strh", tag(f, 100));
    EXPECT_EQ("vids", tag(f, 108));
    EXPECT_EQ("H264", tag(f, 112));
    EXPECT_EQ(1u, le32(f, 128));      // scale
    EXPECT_EQ(25u, le32(f, 132));     // rate
    EXPECT_EQ(50u, le32(f, 140));     // length
    EXPECT_EQ(301u, le32(f, 144));    // largest chunk
    EXPECT_EQ("strf", tag(f, 164));
    EXPECT_EQ("H264", tag(f, 188));
    EXPECT_EQ("JUNK", tag(f, 212));   // no super index below 1 GiB
    // Audio strl at 88 + 1156.
    const size_t a = 88 + 1156;
    EXPECT_EQ("auds", tag(f, a + 20));
    EXPECT_EQ(1u, le32(f, a + 40));       // scale: one block of one byte
    EXPECT_EQ(8000u, le32(f, a + 44));    // rate
    EXPECT_EQ(25u * 320, le32(f, a + 52));  // length in blocks
    EXPECT_EQ(1u, le32(f, a + 64));       // sample size
    EXPECT_EQ("strf", tag(f, a + 76));
    EXPECT_EQ(6u, le16(f, a + 84));       // A-law
    EXPECT_EQ(1u, le16(f, a + 86));
    EXPECT_EQ(8000u, le32(f, a + 88));
    EXPECT_EQ(8000u, le32(f, a + 92));
    EXPECT_EQ(1u, le16(f, a + 96));
    EXPECT_EQ(8u, le16(f, a + 98));
    // JUNK to the end of the header list; no OpenDML list.
    const size_t junk = a + 1134;
    EXPECT_EQ("JUNK", tag(f, junk));
    EXPECT_EQ(4020u - 1156 - 1134, le32(f, junk + 4));
    EXPECT_EQ(4116u, junk + 8 + le32(f, junk + 4));
    EXPECT_EQ("LIST", tag(f, 4116));
    EXPECT_EQ("movi", tag(f, 4124));
    // Chunks: the first key frame with its pad byte, then a P frame.
    EXPECT_EQ("00dc", tag(f, 4128));
    EXPECT_EQ(301u, le32(f, 4132));
    EXPECT_EQ(0, f[4136 + 301]);
    EXPECT_EQ("00dc", tag(f, 4136 + 302));
    // idx1 right after the movi list.
    const size_t idx1 = 4124 + le32(f, 4120);
    ASSERT_EQ("idx1", tag(f, idx1));
    ASSERT_EQ(75u * 16, le32(f, idx1 + 4));
    EXPECT_EQ(f.size(), idx1 + 8 + 75 * 16);
    int keys = 0;
    for (size_t e = idx1 + 8; e < f.size(); e += 16) {
        const std::string id = tag(f, e);
        const uint32_t flags = le32(f, e + 4);
        const size_t chunk = 4124 + le32(f, e + 8);
        EXPECT_EQ(id, tag(f, chunk));
        EXPECT_EQ(le32(f, e + 12), le32(f, chunk + 4));
        if (id == "00dc") {
            keys += flags == 0x10;
            EXPECT_EQ(flags == 0x10, le32(f, e + 12) == 301u);
        } else {
            EXPECT_EQ(0x10u, flags);
        }
    }
    EXPECT_EQ(2, keys);
}

TEST(AviPacket, AacGoesWithoutItsHeaderAndWithItsConfiguration)
{
    Avi m;
    const Bytes key(100, 0x65);
    EXPECT_EQ(0, m.feed(picture(key, 0, SG_ENC_MPEG4)));
    EXPECT_EQ(0, m.feed(sound(Bytes(50, 0x11), SG_ENC_AAC, 44100, 2)));  // no ADTS header: dropped
    EXPECT_EQ(0, m.feed(sound(adts(107), SG_ENC_AAC, 44100, 2)));
    EXPECT_EQ(0, m.feed(sound(adts(88), SG_ENC_AAC, 44100, 2)));
    ASSERT_EQ(0, m.finish());
    const Bytes& f = m.file;
    EXPECT_EQ("XVID", tag(f, 112));
    const size_t a = 88 + 1156;
    EXPECT_EQ(1126u + 2, le32(f, a + 4));
    EXPECT_EQ(1024u, le32(f, a + 40));   // scale
    EXPECT_EQ(44100u, le32(f, a + 44));  // rate
    EXPECT_EQ(2u, le32(f, a + 52));      // frames
    EXPECT_EQ(0u, le32(f, a + 64));      // sample size
    EXPECT_EQ(20u, le32(f, a + 80));
    EXPECT_EQ(0xFFu, le16(f, a + 84));
    EXPECT_EQ(2u * 768, le16(f, a + 96));
    EXPECT_EQ(2u, le16(f, a + 100));     // cbSize
    EXPECT_EQ(0x12, f[a + 102]);         // LC, 44.1 kHz, two channels
    EXPECT_EQ(0x10, f[a + 103]);
    EXPECT_EQ("JUNK", tag(f, a + 1136));
    EXPECT_EQ(4020u - 1156 - 1136, le32(f, a + 1136 + 4));
    // The chunks: picture, then the two sound frames without 7 header bytes.
    EXPECT_EQ("01wb", tag(f, 4128 + 108));
    EXPECT_EQ(100u, le32(f, 4128 + 108 + 4));
    EXPECT_EQ(0x21, f[4128 + 108 + 8]);
    EXPECT_EQ(81u, le32(f, 4128 + 108 + 8 + 100 + 4));
}

TEST(AviPacket, AFileWithoutFramesHasAHeaderWithoutDivisionsByZero)
{
    Avi m;
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.hasVideo = 1;
    info.videoEncodeType = SG_ENC_H264;
    info.width = 640;
    info.height = 480;
    info.frameRate = 0;
    ASSERT_EQ(0, m.finish());
    Avi declared(0xFFFFFFFF, false);
    ASSERT_EQ(0, stream_package_open(declared.handle, &info));
    ASSERT_EQ(0, declared.finish());
    for (const Bytes* f : {&m.file, &declared.file}) {
        ASSERT_EQ(4116u + 12 + 8, f->size());
        EXPECT_EQ(0u, le32(*f, 36));  // max bytes per second
        EXPECT_EQ(0u, le32(*f, 48));  // frames
        EXPECT_EQ("idx1", tag(*f, 4128));
        EXPECT_EQ(0u, le32(*f, 4132));
    }
    EXPECT_EQ(40000u, le32(declared.file, 32));  // rate 0 taken as 25
    EXPECT_EQ(1u, le32(declared.file, 56));
    EXPECT_EQ(0u, le32(m.file, 56));
}

// Past 1 GiB the RIFF closes with its standard indexes and idx1, and the
// file goes on in AVIX RIFFs listed by the super indexes.
TEST(AviPacket, PastOneGibAvixRiffsWithStandardAndSuperIndexes)
{
    Avi m(1 << 20);
    const Bytes big(8 << 20, 0x65);
    const Bytes alaw(8000, 0xD5);
    const uint32_t frames = 160;  // 1.25 GiB
    for (uint32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(0, m.feed(picture(big, i % 10 == 0 ? 0 : 2)));
        ASSERT_EQ(0, m.feed(sound(alaw, SG_ENC_G711A, 8000)));
    }
    ASSERT_EQ(0, m.finish());
    const Bytes& head = m.pieces.at(12);
    ASSERT_EQ(4104u, head.size());
    auto at = [&](size_t fileOffset) { return fileOffset - 12; };
    EXPECT_EQ("indx", tag(head, at(212)));
    EXPECT_EQ(2u, le32(head, at(212 + 12)));  // two RIFFs
    EXPECT_EQ("00dc", tag(head, at(212 + 16)));
    uint32_t total = 0;
    std::vector<uint64_t> standard;
    for (int e = 0; e < 2; ++e) {
        const size_t entry = at(212 + 32 + 16 * e);
        standard.push_back(le64(head, entry));
        total += le32(head, entry + 12);
    }
    EXPECT_EQ(frames, total);
    // The OpenDML list behind the audio strl, with the total frames.
    const size_t odml = at(88 + 1156 + 1134);
    EXPECT_EQ("odml", tag(head, odml + 8));
    EXPECT_EQ(frames, le32(head, odml + 20));
    EXPECT_EQ("JUNK", tag(head, odml + 268));
    EXPECT_EQ(frames, le32(head, at(140)));  // the stream's whole length
    const uint32_t first = le32(head, at(48));
    EXPECT_LT(first, frames);
    EXPECT_EQ(first, le32(head, at(212 + 32 + 12)));

    // Each standard index lists its RIFF's pictures from its movi code; B
    // frames carry the delta bit.
    uint64_t riffEnd = 0;
    for (int r = 0; r < 2; ++r) {
        const Bytes& ix = m.pieces.at(standard[size_t(r)]);
        EXPECT_EQ("ix00", tag(ix, 0));
        const uint32_t n = le32(ix, 12);
        EXPECT_EQ(r == 0 ? first : frames - first, n);
        const uint64_t base = le64(ix, 20);
        EXPECT_EQ(r == 0 ? 4124u : riffEnd + 20, base);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t offset = le32(ix, 32 + 8 * k);
            const uint32_t size = le32(ix, 36 + 8 * k);
            EXPECT_EQ(big.size(), size & 0x7FFFFFFF);
            const Bytes& chunkHead = m.pieces.at(base + offset - 8);
            EXPECT_EQ("00dc", tag(chunkHead, 0));
            const uint32_t picture = (r == 0 ? 0 : first) + k;
            EXPECT_EQ(picture % 10 != 0, (size & 0x80000000u) != 0) << picture;
        }
        if (r == 0) {
            // The first RIFF: its size, then the AVIX right behind it.
            riffEnd = le32(m.pieces.at(4), 0) + 8;
            EXPECT_EQ("RIFF", tag(m.pieces.at(riffEnd), 0));
            EXPECT_EQ("AVIX", tag(m.pieces.at(riffEnd), 8));
            EXPECT_EQ("movi", tag(m.pieces.at(riffEnd), 20));
            EXPECT_GT(riffEnd, uint64_t(CAviPacket::RIFF_LIMIT));
        }
    }
    EXPECT_EQ(m.end, riffEnd + le32(m.pieces.at(riffEnd + 4), 0) + 8);
}

// The super indexes hold 62 RIFFs; then frames are refused and the file
// ends well formed.
TEST(AviPacket, FramesAreRefusedOnceTheSuperIndexesAreFull)
{
    Avi m(1 << 16);
    const Bytes big(64 << 20, 0x65);
    int refused = 0;
    uint32_t fed = 0;
    for (uint32_t i = 0; i < 62 * 17 + 40 && refused == 0; ++i) {
        const int r = m.feed(picture(big, 0));
        refused += r == SG_REFUSED;
        fed += r == 0;
        ASSERT_TRUE(r == 0 || r == SG_REFUSED);
    }
    ASSERT_EQ(1, refused);
    EXPECT_EQ(SG_REFUSED, m.feed(picture(big, 0)));
    const uint64_t end = m.end;
    ASSERT_EQ(0, m.finish());
    EXPECT_EQ(end, m.end);  // the last RIFF was closed already
    const Bytes& head = m.pieces.at(12);
    EXPECT_EQ(62u, le32(head, 212 - 12 + 12));
    uint32_t total = 0;
    for (int e = 0; e < 62; ++e) {
        total += le32(head, 212 - 12 + 32 + 16 * e + 12);
    }
    EXPECT_EQ(fed, total);
}
