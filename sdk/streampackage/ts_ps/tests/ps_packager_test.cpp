// The PS packagers byte for byte: pack and system headers, each flavour's
// stream map, PES cutting and padding, and the clocks.
#include <gtest/gtest.h>

#include <cstring>

#include "streampackage_base/writer_helpers.h"
#include "tsps_test_support.h"

using namespace tsps_test;

namespace {

// Offsets refer to the buffer that was split, so a Unit is of use only next to that same vector.
struct Unit {
    size_t at;      // offset of its start code in the output
    uint8_t id;     // stream id or 0xBA, 0xBB, 0xBC
    size_t length;  // bytes in all
};

// Splits program-stream output into pack headers, system headers, maps and
// PES packets by their start codes and lengths.
std::vector<Unit> units(const std::vector<uint8_t>& ps)
{
    std::vector<Unit> all;
    size_t at = 0;
    while (at + 4 <= ps.size()) {
        // A failed expectation does not stop the loop, but it still ends, because each unit counts
        // at least 6 bytes.
        EXPECT_TRUE(ps[at] == 0 && ps[at + 1] == 0 && ps[at + 2] == 1) << "no start code at " << at;
        const uint8_t id = ps[at + 3];
        size_t length;
        if (id == 0xBA) {
            // The low three bits of byte 13 give the number of stuffing bytes: 0xF8 means a header
            // of 14 bytes, 0xFA one of 16.
            length = 14 + (ps[at + 13] & 0x07);
        } else {
            // The 16-bit length does not count the 6 bytes up to its own end, so 0x000C means 18
            // bytes in all.
            length = 6 + ((size_t(ps[at + 4]) << 8) | ps[at + 5]);
        }
        all.push_back({at, id, length});
        at += length;
    }
    // The last unit has to end exactly at the end of the output, which catches wrong length fields
    // and stray bytes.
    EXPECT_EQ(ps.size(), at);
    return all;
}

// Returns a copy of the first stream map, or an empty vector if the output has none, so tests that
// index the result rely on a map being there.
std::vector<uint8_t> mapOf(const std::vector<uint8_t>& ps)
{
    for (const Unit& u : units(ps)) {
        if (u.id == 0xBC) {
            return std::vector<uint8_t>(ps.begin() + static_cast<long>(u.at), ps.begin() + static_cast<long>(u.at + u.length));
        }
    }
    return {};
}

// Sixteen bytes. The map version test also feeds them under other audio codecs, where only the
// declared codec matters.
const std::vector<uint8_t> kAdts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3, 4, 5, 6, 7, 8, 9};

}  // namespace

// Pins the whole layout of a first key frame: pack header, system header, stream map, then three
// PES packets for the three NAL units.
TEST(PsPackager, FirstKeyFrameStandardFlavour)
{
    Collector c(PACKAGE_PS);
    const auto payload = concat({nal(0x67, 20), nal(0x68, 8), nal(0x65, 300)});
    ASSERT_EQ(0, c.feed(videoFrame(payload, SG_ENC_H264, SG_SUBTYPE_I, 0)));
    const auto u = units(c.last);
    ASSERT_EQ(6u, u.size());
    EXPECT_EQ(0xBA, u[0].id);
    EXPECT_EQ(14u, u[0].length);
    EXPECT_EQ(0xBB, u[1].id);
    const std::vector<uint8_t> system = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0xA1, 0x9A, 0xC9,
                                         0x04, 0x21, 0xFF, 0xE0, 0xE0, 0xE6, 0xC0, 0xC0, 0x20};
    EXPECT_TRUE(std::equal(system.begin(), system.end(), c.last.begin() + 14));
    // The length 14 covers what follows it, 20 bytes in all. The single entry is H.264 on stream
    // 0xE0, and the four CRC bytes at the end are expected to be zero.
    const std::vector<uint8_t> map = {0x00, 0x00, 0x01, 0xBC, 0x00, 14, 0xE0, 0xFF, 0, 0, 0, 4,
                                      0x1B, 0xE0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(map, mapOf(c.last));
    // One PES per NAL unit, only the first with PTS and DTS.
    EXPECT_EQ(14u + 18 + 20 + (19 + 20) + (9 + 8) + (9 + 300), c.last.size());
    const uint8_t* pes = c.last.data() + u[3].at;
    EXPECT_EQ(0xC0, pes[7]);
    // Timestamp 0 maps to 90000 ticks, so this clock starts one second in, and the DTS lies 3600
    // ticks or 40 ms before the PTS.
    EXPECT_EQ(90000u, readTime(pes + 9));
    EXPECT_EQ(86400u, readTime(pes + 14));
    EXPECT_EQ(0x00, c.last[u[4].at + 7]);
    EXPECT_EQ(0x00, c.last[u[4].at + 8]);
    // SCR = DTS - payload bytes at the mux rate.
    EXPECT_EQ(86400u - payload.size() * 90000 / 307500, readScr(c.last.data() + 4));
    // The mux rate fills the upper 22 bits of these three bytes, in units of 50 bytes a second,
    // and two marker bits follow: 0x00601B holds 6150, and 6150 * 50 = 307500.
    EXPECT_EQ(0x00, c.last[10]);
    EXPECT_EQ(0x60, c.last[11]);
    EXPECT_EQ(0x1B, c.last[12]);
    EXPECT_EQ(0xF8, c.last[13]);
}

// A PES length field has 16 bits, so a long unit must be split: 130000 = 61440 + 61440 + 7120. The
// timestamps belong to the first piece alone.
TEST(PsPackager, LongNalUnitInThreePesPackets)
{
    Collector c(PACKAGE_PS);
    ASSERT_EQ(0, c.feed(videoFrame(nal(0x65, 130000), SG_ENC_H264, SG_SUBTYPE_I, 0)));
    std::vector<size_t> payloads;
    std::vector<uint8_t> flags;
    for (const Unit& u : units(c.last)) {
        if (u.id == 0xE0) {
            // Nine fixed bytes, plus the optional ones that the byte at offset 8 counts.
            const size_t header = 9 + c.last[u.at + 8];
            payloads.push_back(u.length - header);
            flags.push_back(c.last[u.at + 7]);
        }
    }
    EXPECT_EQ((std::vector<size_t>{61440, 61440, 7120}), payloads);
    EXPECT_EQ((std::vector<uint8_t>{0xC0, 0x00, 0x00}), flags);
}

// Each expected unit keeps its own start code, and the extra zero of a four-byte code belongs to
// the unit it opens, not to the one before.
TEST(PsPackager, StartCodesCutUnits)
{
    Collector c(PACKAGE_PS);
    // Bytes before the first start code are dropped; three- and four-byte
    // codes both start a unit.
    const std::vector<uint8_t> payload = {9, 9, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5, 6};
    ASSERT_EQ(0, c.feed(videoFrame(payload, SG_ENC_H264_2, SG_SUBTYPE_I, 0)));
    std::vector<std::vector<uint8_t>> got;
    for (const Unit& u : units(c.last)) {
        if (u.id == 0xE0) {
            const size_t header = 9 + c.last[u.at + 8];
            got.emplace_back(c.last.begin() + static_cast<long>(u.at + header), c.last.begin() + static_cast<long>(u.at + u.length));
        }
    }
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0, 0, 1, 0x67, 1, 2}, {0, 0, 0, 1, 0x68, 3}, {0, 0, 1, 0x65, 4, 5, 6}}), got);
    // Without a start code the frame fails; MPEG-4 Visual is one unit.
    EXPECT_EQ(SG_REFUSED, c.feed(videoFrame(std::vector<uint8_t>(50, 7), SG_ENC_H264, SG_SUBTYPE_P, 40)));
    EXPECT_TRUE(c.last.empty());
    ASSERT_EQ(0, c.feed(videoFrame(std::vector<uint8_t>(50, 7), SG_ENC_MPEG4, SG_SUBTYPE_I, 80)));
}

// A refused frame must not open the stream: the P frame fails at first, and P2 passes once a key
// frame has gone through.
TEST(PsPackager, FramesBeforeAKeyFrameYieldNothing)
{
    Collector c(PACKAGE_PS);
    EXPECT_EQ(SG_REFUSED, c.feed(videoFrame(nal(0x41, 50), SG_ENC_H264, SG_SUBTYPE_P, 0)));
    EXPECT_TRUE(c.out.empty());
    // Subtype 8 counts as a key frame here; 21 is refused.
    ASSERT_EQ(0, c.feed(videoFrame(nal(0x65, 50), SG_ENC_H264, SG_SUBTYPE_KEY2, 40)));
    // Offset 17 is the stream id of the second unit: 14 bytes of pack header, then three bytes of
    // start code. A key frame has the system header there.
    EXPECT_EQ(0xBB, c.last[17]);
    ASSERT_EQ(0, c.feed(videoFrame(nal(0x41, 50), SG_ENC_H264, SG_SUBTYPE_P2, 80)));
    EXPECT_EQ(0xE0, c.last[17]);  // pack header, then the PES
    EXPECT_EQ(SG_REFUSED, c.feed(videoFrame(nal(0x41, 50), SG_ENC_H264, SG_SUBTYPE_OTHER, 120)));
}

TEST(PsPackager, VideoClock)
{
    Collector c(PACKAGE_PS);
    const auto key = nal(0x65, 50);
    // Reads the PTS of the first video PES packet. The fallback of 0 cannot pass by accident,
    // since the expected values all include the offset of 90000.
    auto pts = [&]() {
        for (const Unit& u : units(c.last)) {
            if (u.id == 0xE0) {
                return readTime(c.last.data() + u.at + 9);
            }
        }
        return uint64_t(0);
    };
    // The last two arguments are the frame rate and the sequence number. 5000 ms are 450000 ticks,
    // and 40 ms more add 3600.
    ASSERT_EQ(0, c.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 5000, 25, 1)));
    EXPECT_EQ(90000u + 450000, pts());
    ASSERT_EQ(0, c.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_P, 5040, 25, 2)));
    EXPECT_EQ(90000u + 453600, pts());
    // Same timestamp: the sequence numbers step the clock.
    ASSERT_EQ(0, c.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_P, 5040, 25, 4)));
    EXPECT_EQ(90000u + 453600 + 7200, pts());
    // Back in time: one frame period.
    ASSERT_EQ(0, c.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_P, 100, 25, 5)));
    EXPECT_EQ(90000u + 453600 + 7200 + 3600, pts());
}

// Twenty-six frames reach the second map: frames 0 and 25 have three units with a map between pack
// header and PES, the others two. No system header appears without video.
TEST(PsPackager, AudioPesAndMapEveryTwentyFifthFrame)
{
    Collector c(PACKAGE_PS);
    for (int i = 0; i < 26; ++i) {
        ASSERT_EQ(0, c.feed(audioFrame(kAdts, SG_ENC_AAC, 1000 + 23 * i, 44100))) << i;
        const auto u = units(c.last);
        EXPECT_EQ(i % 25 == 0 ? 3u : 2u, u.size()) << i;
        const Unit& pes = u.back();
        EXPECT_EQ(0xC0, pes.id);
        // The PES header has 14 bytes, 9 fixed ones and 5 for the PTS.
        EXPECT_EQ(14 + kAdts.size(), pes.length);
        EXPECT_EQ(0x80, c.last[pes.at + 7]);
        EXPECT_EQ(90000u + 90 * (1000 + 23 * i), readTime(c.last.data() + pes.at + 9)) << i;
    }
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x01, 0xBC, 0x00, 14, 0xE0, 0xFF, 0, 0, 0, 4, 0x0F, 0xC0, 0, 0, 0, 0, 0, 0}),
              mapOf(c.outputs[0]));
    // One byte too long: 65528 plus 8 header bytes is 65536, which the 16-bit length cannot hold.
    const std::vector<uint8_t> huge(65528, 1);
    EXPECT_EQ(SG_REFUSED, c.feed(audioFrame(huge, SG_ENC_AAC, 2000, 44100)));
}

TEST(PsPackager, MapVersionBytePerFlavour)
{
    // The first codec goes into the first map, and the second codec replaces it before the next
    // map is written. The last two fields are byte 6 of those two maps.
    struct Case {
        int type;
        int32_t firstAudio;
        int32_t secondAudio;
        uint8_t before;
        uint8_t after;
    };
    const Case cases[] = {
        {PACKAGE_PS, SG_ENC_AAC, SG_ENC_MPEG_AUDIO, 0xE0, 0xE8},
        {PACKAGE_KXPS, SG_ENC_AAC, SG_ENC_MPEG_AUDIO, 0xE0, 0xE8},
        {PACKAGE_RIZORI, SG_ENC_G711A, SG_ENC_AUDIO_PS93, 0xE0, 0xE1},
    };
    for (const Case& k : cases) {
        Collector c(k.type);
        ASSERT_EQ(0, c.feed(audioFrame(kAdts, k.firstAudio, 1000, 8000))) << k.type;
        EXPECT_EQ(k.before, mapOf(c.last)[6]) << k.type;
        // A key frame writes the next map, now with the changed audio type.
        ASSERT_EQ(0, c.feed(audioFrame(kAdts, k.secondAudio, 1020, 8000))) << k.type;
        ASSERT_EQ(0, c.feed(videoFrame(nal(0x65, 40), SG_ENC_H264, SG_SUBTYPE_I, 1040))) << k.type;
        const auto map = mapOf(c.last);
        ASSERT_FALSE(map.empty());
        EXPECT_EQ(k.after, map[6]) << k.type;
    }
}

// Checks the 20-byte descriptor that this flavour adds to each map entry, first for video alone,
// then with audio beside it.
TEST(PsPackager, KxpsDescriptors)
{
    Collector c(PACKAGE_KXPS);
    const auto idr = nal(0x65, 40);
    SGFrameInfo key = videoFrame(idr, SG_ENC_H264_2, SG_SUBTYPE_I, 1000, 25);
    key.dateTime = 1700000000;
    ASSERT_EQ(0, c.feed(key));
    const auto map = mapOf(c.last);
    // 12 bytes up to the first entry, 4 of entry, 20 of descriptor and 4 of CRC make 40.
    ASSERT_EQ(12u + 4 + 20 + 4, map.size());
    EXPECT_EQ(0x1B, map[12]);
    EXPECT_EQ(0x00, map[14]);
    EXPECT_EQ(0x14, map[15]);
    const uint8_t* d = map.data() + 16;
    EXPECT_EQ(0, std::memcmp(d, "KXES", 4));
    EXPECT_EQ(1, d[4] << 8 | d[5]);
    EXPECT_EQ(8, d[6] << 8 | d[7]);        // the second H.264 kind
    // Sizes are stored with 0x1234 added: 1280 is 0x0500, and 0x0500 + 0x1234 = 0x1734.
    EXPECT_EQ(0x1734, d[8] << 8 | d[9]);   // 1280 + 0x1234
    EXPECT_EQ(0x1504, d[10] << 8 | d[11]); // 720 + 0x1234
    EXPECT_EQ(250, d[12] << 8 | d[13]);
    EXPECT_EQ(10, d[14] << 8 | d[15]);
    // The date is read with its low byte first, unlike the other numbers in the descriptor.
    // Comparing with packLocalDateTime keeps the test independent of the local time zone.
    const uint32_t packed = uint32_t(d[16]) | uint32_t(d[17]) << 8 | uint32_t(d[18]) << 16 | uint32_t(d[19]) << 24;
    EXPECT_EQ(packLocalDateTime(1700000000), packed);

    SGFrameInfo audio = audioFrame(kAdts, SG_ENC_AAC, 1020, 16000);
    ASSERT_EQ(0, c.feed(audio));
    const auto both = mapOf(c.last);
    ASSERT_EQ(12u + 2 * (4 + 20) + 4, both.size());
    // Skips the 12 leading bytes, the 24-byte video entry and the 4 bytes that open the audio
    // entry.
    const uint8_t* a = both.data() + 12 + 24 + 4;
    EXPECT_EQ(0xC0, both[12 + 24 + 1]);
    EXPECT_EQ(0, std::memcmp(a, "KXES", 4));
    EXPECT_EQ(26, a[6] << 8 | a[7]);
    // The sample rate takes four bytes where the video sizes take two, and it has the same 0x1234
    // added.
    EXPECT_EQ(16000u + 0x1234, uint32_t(a[8]) << 24 | uint32_t(a[9]) << 16 | uint32_t(a[10]) << 8 | a[11]);
    EXPECT_EQ(16 + 0x1234, a[12] << 8 | a[13]);
    EXPECT_EQ(1 + 0x1234, a[14] << 8 | a[15]);
    // MJPEG and the private kind have stream types of their own here.
    ASSERT_EQ(0, c.feed(videoFrame(std::vector<uint8_t>(60, 0xAB), SG_ENC_MJPEG, SG_SUBTYPE_I, 1040)));
    EXPECT_EQ(0xB1, mapOf(c.last)[12]);
}

// This flavour checks the sample rate as well as the codec: A-law is refused at 16000 and accepted
// at 8000, and AAC is refused even at 8000.
TEST(PsPackager, RizoriAudioOnlyAt8000)
{
    Collector c(PACKAGE_RIZORI);
    const std::vector<uint8_t> alaw(160, 0xD5);
    EXPECT_EQ(SG_REFUSED, c.feed(audioFrame(alaw, SG_ENC_G711A, 1000, 16000)));
    EXPECT_TRUE(c.out.empty());
    ASSERT_EQ(0, c.feed(audioFrame(alaw, SG_ENC_G711A, 1000, 8000)));
    EXPECT_EQ(0x90, mapOf(c.last)[12]);
    EXPECT_EQ(SG_REFUSED, c.feed(audioFrame(kAdts, SG_ENC_AAC, 1020, 8000)));
    const SGEncodeTypeInfo* list = nullptr;
    uint32_t count = 0;
    CPsPacket packager(PACKAGE_RIZORI, nullptr);
    // Kind 1 asks for the audio list, whose first row must state the same 8000 Hz limit that the
    // frames above ran into.
    ASSERT_EQ(0, packager.getEncodeTypes(1, &list, &count));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(8000, list[0].sampleRate);
    EXPECT_EQ(1, list[0].channels);
}

TEST(PsPackager, RazaPaddingMapAndFixedClocks)
{
    Collector c(PACKAGE_RAZA);
    const std::vector<uint8_t> alaw(100, 0xD5);
    ASSERT_EQ(0, c.feed(audioFrame(alaw, SG_ENC_G711A, 5000)));
    auto u = units(c.last);
    ASSERT_EQ(3u, u.size());
    // Two stuffing bytes bring the 14-byte pack header to 16, a multiple of four.
    EXPECT_EQ(16u, u[0].length);
    EXPECT_EQ((std::vector<uint8_t>{0xFA, 0xFF, 0xFF}), std::vector<uint8_t>(c.last.begin() + 13, c.last.begin() + 16));
    EXPECT_EQ(36u, u[1].length);
    // 14 header bytes and 100 of payload make 114, so two stuffing bytes are added to reach 116;
    // they count as header bytes, hence the 7 below.
    EXPECT_EQ(116u, u[2].length);
    const uint8_t* pes = c.last.data() + u[2].at;
    EXPECT_EQ(7, pes[8]);  // 5 + 2 stuffing bytes
    EXPECT_EQ(0xFF, pes[14]);
    EXPECT_EQ(0xFF, pes[15]);
    // The frame's timestamp of 5000 plays no part here: the clock starts at a fixed value.
    EXPECT_EQ(3240u, readTime(pes + 9));
    // The map: both entries always, video descriptor with the frame period.
    const std::vector<uint8_t> map(c.last.begin() + 16, c.last.begin() + 52);
    // The 20 bytes of entries are 4 + 12 for video with its descriptor and 4 for audio, which puts
    // the audio stream type at offset 28.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x01, 0xBC, 0x00, 30, 0xE1, 0xFF, 0, 0, 0, 20}),
              std::vector<uint8_t>(map.begin(), map.begin() + 12));
    EXPECT_EQ(0x90, map[28]);

    // Neither unit comes out at a multiple of four by itself, so both PES packets need padding:
    // the first has 14 + 13 = 27 bytes before it.
    const auto key = concat({nal(0x67, 13), nal(0x65, 777)});
    ASSERT_EQ(0, c.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 0, 25)));
    u = units(c.last);
    bool firstPes = true;
    for (const Unit& x : u) {
        if (x.id == 0xE0) {
            EXPECT_EQ(0u, x.length % 4) << x.at;
            if (firstPes) {
                EXPECT_EQ(0x80, c.last[x.at + 7]);  // PTS only
                EXPECT_EQ(3600u, readTime(c.last.data() + x.at + 9));
                firstPes = false;
            }
        }
    }
    const auto videoMap = mapOf(c.last);
    ASSERT_EQ(36u, videoMap.size());
    // Video and audio types differ from the first map's: version 1.
    EXPECT_EQ(0xE3, videoMap[6]);
    EXPECT_EQ(0x1B, videoMap[12]);
    EXPECT_EQ((std::vector<uint8_t>{0x2A, 0x0A, 0x7F, 0xFF, 0, 0, 0x07, 0x08, 0x1F, 0xFE, 160, 90}),
              std::vector<uint8_t>(videoMap.begin() + 16, videoMap.begin() + 28));
    ASSERT_EQ(0, c.feed(videoFrame(nal(0x41, 10), SG_ENC_H264, SG_SUBTYPE_P, 0, 25)));
    // The SCR of this second video frame equals the PTS of the first one, 3600 ticks.
    EXPECT_EQ(3600u, readScr(c.last.data() + 4));
    // Three-byte start codes do not cut units in this flavour.
    const std::vector<uint8_t> three = {0, 0, 0, 1, 0x41, 1, 0, 0, 1, 0x41, 2};
    ASSERT_EQ(0, c.feed(videoFrame(three, SG_ENC_H264, SG_SUBTYPE_P, 0, 25)));
    // Two units are one pack header and one PES packet, so the three-byte code stayed inside the
    // payload.
    EXPECT_EQ(2u, units(c.last).size());
}

// A packager made with a type that is not a program stream can still be constructed, but it
// refuses frames and has no codec lists.
TEST(PsPackager, UnknownTypeAndArguments)
{
    CPsPacket none(PACKAGE_TS, nullptr);
    const auto key = nal(0x65, 40);
    SGFrameInfo f = videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 0);
    EXPECT_EQ(SG_REFUSED, none.inputFrame(&f, nullptr));
    const SGEncodeTypeInfo* list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(SG_BAD_ARGUMENT, none.getEncodeTypes(0, &list, &count));
    CPsPacket ps(PACKAGE_PS, nullptr);
    EXPECT_EQ(SG_BAD_ARGUMENT, ps.inputFrame(nullptr, nullptr));
    // A null frame and an empty one are bad arguments, whereas a valid frame that cannot be packed
    // is refused; the two results must stay distinct.
    f.length = 0;
    EXPECT_EQ(SG_BAD_ARGUMENT, ps.inputFrame(&f, nullptr));
    ASSERT_EQ(0, ps.getSupportedEncodeTypes(1, &list, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(33, list[0].encodeType);
    // A packet too small for the frame: refused, nothing emitted.
    f.length = static_cast<uint32_t>(key.size());
    // Twenty bytes hold the 14-byte pack header but not the 18-byte system header after it.
    Korvex::Memory::CPacket small(20, 0);
    EXPECT_EQ(SG_REFUSED, ps.inputFrameTo(&f, &small));
    Korvex::Memory::CPacket packet(4096, 0);
    // The same frame goes through once there is room, so the refusal must not leave the packager
    // unusable.
    EXPECT_EQ(0, ps.inputFrameTo(&f, &packet));
}

TEST(PsPackager, HandleInterfaceTypes)
{
    // The types have to be registered before stream_package_create can be expected to know them.
    registerTsPsPackagers();
    for (int type : {PACKAGE_PS, PACKAGE_KXPS, PACKAGE_RIZORI, PACKAGE_RAZA, PACKAGE_TS}) {
        StreamPackageHandle h = stream_package_create(type, nullptr);
        ASSERT_NE(nullptr, h) << type;
        EXPECT_EQ(0, stream_package_open(h, nullptr));
        EXPECT_EQ(0, stream_package_close(h));
        EXPECT_EQ(0, stream_package_destroy(h));
    }
}

// Realignment takes three frames in order: an audio frame that asks for it, a video key frame, and
// the next audio frame, which takes over the video clock.
TEST(PsPackager, AudioRealignsToTheVideoClockAfterTheNextKeyFrame)
{
    CPsPacket packager(PACKAGE_PS, nullptr);
    const auto key = nal(0x65, 40);
    SGFrameInfo video = videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 1000);
    ASSERT_EQ(0, packager.inputFrame(&video, nullptr));
    SGFrameInfo audio = audioFrame(kAdts, SG_ENC_AAC, 1000, 44100);
    audio.audioRealign = 1;
    ASSERT_EQ(0, packager.inputFrame(&audio, nullptr));
    // Moves video 8 seconds ahead, so audio that merely followed its own timestamps would miss the
    // expected value by far.
    video.timeStamp = 9000;
    ASSERT_EQ(0, packager.inputFrame(&video, nullptr));
    const uint32_t videoPts = packager.writer()->videoPts();
    // The flag is cleared, so the jump can come only from the earlier request, which the packager
    // has to remember across the key frame.
    audio.audioRealign = 0;
    audio.timeStamp = 1023;
    ASSERT_EQ(0, packager.inputFrame(&audio, nullptr));
    // The audio clock continues from the video clock, offset included.
    EXPECT_EQ(videoPts, packager.writer()->audioPts());
}
