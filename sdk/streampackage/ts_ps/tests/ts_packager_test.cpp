// The TS packager byte for byte: packet layout, PSI, clocks and stuffing.
#include <gtest/gtest.h>

#include "streampackage_tsps/ts_packager.h"
#include "tsps_test_support.h"

using namespace tsps_test;

namespace {

// The fixed length of a transport stream packet. The tests find packet n at n * kPacket and expect
// output lengths to be whole multiples of it.
const size_t kPacket = 188;

// The PID is 13 bits wide: the low five bits of byte 1, then byte 2. The mask drops the three flag
// bits above it, so bytes 0x40 0x12 give 0x0012 even though the unit start flag is set.
uint16_t pidOf(const uint8_t* p)
{
    return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// The payload bytes of the packets of one PID, joined.
std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& ts, uint16_t pid)
{
    std::vector<uint8_t> all;
    // Whole packets only; a shorter tail would be left out and not read past its end.
    for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
        const uint8_t* p = ts.data() + at;
        if (pidOf(p) != pid) {
            continue;
        }
        // Without an adaptation field the payload follows the four header bytes. With one, byte 4
        // gives its length, not counting that byte itself: a length of 7 puts the payload at 12
        // and leaves 176 bytes. Stuffing sits in that field, so it does not get into the joined
        // bytes.
        size_t start = 4;
        if (p[3] & 0x20) {
            start = 5 + p[4];
        }
        all.insert(all.end(), p + start, p + kPacket);
    }
    return all;
}

// The PCR of a packet with one.
uint64_t pcrOf(const uint8_t* p)
{
    // The 33-bit base lies in bytes 6 to 9 and the top bit of byte 10; the 27 MHz extension is
    // left out. The caller must know that the packet has an adaptation field with a PCR, as
    // nothing is checked here.
    return (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
           (p[10] >> 7);
}

// Takes the frame by reference, so a test can pass the temporary that videoFrame returns, whose
// address it could not take directly. The temporary lives until the call is over.
int feedTo(CPackage& packager, const SGFrameInfo& frame)
{
    return packager.inputFrame(&frame, nullptr);
}

// True for a PAT on PID 0 followed by a PMT on PID 0x0010. The size is tested first, so empty or
// one-packet output gives false instead of a read past the end.
bool startsWithPsi(const std::vector<uint8_t>& ts)
{
    return ts.size() >= 2 * kPacket && pidOf(ts.data()) == 0x0000 && pidOf(ts.data() + kPacket) == 0x0010;
}

}  // namespace

TEST(TsPackager, FirstKeyFrameCarriesPsiAndItsTimestampClock)
{
    Collector c(PACKAGE_TS);
    const auto payload = concat({nal(0x67, 20), nal(0x68, 8), nal(0x65, 600)});
    ASSERT_EQ(0, c.feed(videoFrame(payload, SG_ENC_H264, SG_SUBTYPE_I, 1000)));
    ASSERT_EQ(0u, c.last.size() % kPacket);
    // PES: 19 header bytes, the 6-byte delimiter, the payload.
    const size_t pes = 19 + 6 + payload.size();
    // The first packet holds 176 payload bytes: 188 less 4 header bytes and 8 for the adaptation
    // field with the PCR. Later ones hold 182, as their adaptation field takes two bytes even
    // without stuffing. Adding 181 rounds up: a PES of 177 bytes gives 1 + (1 + 181) / 182 = 2
    // packets.
    const size_t packets = pes <= 176 ? 1 : 1 + (pes - 176 + 181) / 182;
    EXPECT_EQ(kPacket * (2 + packets), c.last.size());
    ASSERT_TRUE(startsWithPsi(c.last));

    // Skips the PAT and the PMT to reach the packet in which the PES starts.
    const uint8_t* first = c.last.data() + 2 * kPacket;
    EXPECT_EQ(0x0012, pidOf(first));
    // The payload unit start flag, which tells a demuxer that a PES header begins here.
    EXPECT_EQ(0x40, first[1] & 0x40);
    // One flags byte and six PCR bytes. With the length byte and the packet header that makes 12,
    // where h points below.
    EXPECT_EQ(7, first[4]);
    EXPECT_EQ(0x10, first[5]);
    // The timestamp 1000 ms is 90000 ticks at 90 kHz. The PCR runs 900 ticks, or 10 ms, behind it,
    // so that the data arrives before it is due.
    EXPECT_EQ(89100u, pcrOf(first));
    const uint8_t* h = first + 12;
    EXPECT_EQ(0xE0, h[3]);
    EXPECT_EQ(0x84, h[6]);
    // Both PTS and DTS are present. Each takes five bytes, hence the header data length of 10
    // below and 9 + 10 = 19 header bytes in all.
    EXPECT_EQ(0xC0, h[7]);
    EXPECT_EQ(10, h[8]);
    EXPECT_EQ(90000u, readTime(h + 9));
    EXPECT_EQ(90000u, readTime(h + 14));
    // The PES length field counts what follows it, so the first six bytes are not in it.
    EXPECT_EQ(pes - 6, (size_t(h[4]) << 8 | h[5]));
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
    EXPECT_TRUE(std::equal(aud.begin(), aud.end(), h + 19));

    const auto joined = payloadOf(c.last, 0x0012);
    // Fatal, because the comparison below reads from offset 25 (19 header bytes and the 6-byte
    // delimiter) and needs all of the payload to be there.
    ASSERT_GE(joined.size(), pes);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), joined.begin() + 25));
}

TEST(TsPackager, PredictedFrameBeforeAnyKeyFrameIsRefused)
{
    Collector c(PACKAGE_TS);
    // A decoder could not start on this picture, so it is refused and nothing at all is written,
    // not even the PSI.
    EXPECT_EQ(SG_REFUSED, c.feed(videoFrame(nal(0x41, 100), SG_ENC_H264, SG_SUBTYPE_P, 1000)));
    EXPECT_TRUE(c.out.empty());
    // A subtype the packager does not know is refused even after a key frame.
    ASSERT_EQ(0, c.feed(videoFrame(nal(0x65, 100), SG_ENC_H264, SG_SUBTYPE_I, 1040)));
    EXPECT_EQ(SG_REFUSED, c.feed(videoFrame(nal(0x41, 100), SG_ENC_H264, SG_SUBTYPE_KEY2, 1080)));
    // The refusal just before does not undo the key frame: predicted frames are still taken.
    EXPECT_EQ(0, c.feed(videoFrame(nal(0x41, 100), SG_ENC_H264, SG_SUBTYPE_P, 1120)));
}

TEST(TsPackager, AudioOnlyStreamRepeatsPsiEveryTenthFrame)
{
    Collector c(PACKAGE_TS);
    const std::vector<uint8_t> frame(160, 0xD5);
    // 21 frames cover three PSI positions, i = 0, 10 and 20, and the check also fails if PSI turns
    // up in between.
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(0, c.feed(audioFrame(frame, SG_ENC_G711A, 1000 + 20 * i))) << i;
        EXPECT_EQ(i % 10 == 0, startsWithPsi(c.last)) << i;
    }
    // The PMT names the audio PID as the PCR PID and lists G.711.
    const auto pmt = payloadOf(std::vector<uint8_t>(c.out.begin() + kPacket, c.out.begin() + 2 * kPacket), 0x0010);
    // Index 0 is the pointer byte that precedes the section, so the table id is at 1, the PCR PID
    // at 9 and 10, and the first stream type at 13.
    EXPECT_EQ(0x02, pmt[1]);
    EXPECT_EQ(0x13, ((pmt[9] & 0x1F) << 8 | pmt[10]));
    EXPECT_EQ(0x90, pmt[13]);
}

TEST(TsPackager, AccessUnitDelimiterOnlyWhereMissing)
{
    struct Case {
        int32_t encode;
        std::vector<uint8_t> payload;
        // Whether the packager is expected to put its own six-byte delimiter in front of the
        // payload.
        bool delimiter;
    };
    const Case cases[] = {
        {SG_ENC_H264, concat({{0, 0, 0, 1, 0x09, 0xF0}, nal(0x65, 50)}), false},
        {SG_ENC_H264, concat({nal(0x67, 20), nal(0x65, 50)}), true},
        {SG_ENC_H264_2, nal(0x65, 50), true},
        // Three-byte start code, H.264 of the third kind and H.265: as they are.
        {SG_ENC_H264, {0, 0, 1, 0x65, 1, 2, 3, 4}, false},
        {SG_ENC_H264_3, nal(0x65, 50), false},
        {SG_ENC_H265, nal(0x40, 50), false},
    };
    for (const Case& k : cases) {
        Collector c(PACKAGE_TS);
        ASSERT_EQ(0, c.feed(videoFrame(k.payload, k.encode, SG_SUBTYPE_I, 1000)));
        const auto pes = payloadOf(c.last, 0x0012);
        // 13 is the 19-byte PES header less the six bytes the length does not count. The
        // three-byte start code case has 8 payload bytes and no delimiter, so its length is 21.
        EXPECT_EQ(13 + (k.delimiter ? 6 : 0) + k.payload.size(), (size_t(pes[4]) << 8 | pes[5])) << k.encode;
        const size_t skip = 19 + (k.delimiter ? 6 : 0);
        EXPECT_TRUE(std::equal(k.payload.begin(), k.payload.end(), pes.begin() + static_cast<long>(skip)));
    }
}

TEST(TsPackager, PesStuffingAtPacketBoundaries)
{
    // MPEG-2 video: a 19-byte PES header and no delimiter, so the PES is
    // payload + 19 bytes.
    struct Case {
        size_t pes;
        size_t packets;
        size_t lastPayload;
    };
    // A full first packet is 176 bytes. One byte more opens a second packet with a payload of 1,
    // and 176 + 183 fills the second and leaves 1 for a third.
    const Case cases[] = {{176, 1, 176}, {177, 2, 1}, {175, 1, 175}, {176 + 182, 2, 182}, {176 + 183, 3, 1}};
    for (const Case& k : cases) {
        Collector c(PACKAGE_TS);
        const std::vector<uint8_t> payload(k.pes - 19, 0x11);
        ASSERT_EQ(0, c.feed(videoFrame(payload, SG_ENC_MPEG2, SG_SUBTYPE_I, 1000)));
        ASSERT_EQ(kPacket * (2 + k.packets), c.last.size()) << k.pes;
        const uint8_t* lastPacket = c.last.data() + c.last.size() - kPacket;
        // The adaptation length is the stuffing control: 188 - 5 - length is what remains for
        // payload. For a PES of 175 bytes it is 8, the usual 7 plus one stuffing byte.
        const size_t adaptation = lastPacket[4];
        EXPECT_EQ(k.lastPayload, kPacket - 5 - adaptation) << k.pes;
        // The unused room in the last packet, which depends on whether that packet is also the
        // first one and so carries the PCR.
        const size_t fill = k.packets == 1 ? 176 - k.lastPayload : 182 - k.lastPayload;
        const size_t from = k.packets == 1 ? 12 : 6;  // after the PCR or the flags
        for (size_t i = 0; i < fill; ++i) {
            ASSERT_EQ(0xFF, lastPacket[from + i]) << k.pes << " at " << i;
        }
        if (k.packets == 2 && k.lastPayload == 1) {
            EXPECT_EQ(182, lastPacket[4]);  // flags and 181 stuffing bytes
            // No flag is set, since the PCR goes only into the first packet of the PES.
            EXPECT_EQ(0x00, lastPacket[5]);
        }
    }
}

TEST(TsPackager, PmtVersionFollowsAudioTypeChange)
{
    Collector c(PACKAGE_TS);
    // A complete ADTS frame: its header gives a length of 16, which is the size of this vector,
    // and names 44100 Hz, the rate passed with it.
    const std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<uint8_t> mpa(100, 0x33);
    // The version is the five bits above the lowest bit of byte 6 in the PMT payload. This works
    // only while the second packet of c.last is the PMT, so the last frame's output is checked for
    // PSI before the call.
    auto version = [&]() { return (payloadOf(std::vector<uint8_t>(c.last.begin() + kPacket, c.last.begin() + 2 * kPacket), 0x10)[6] >> 1) & 0x1F; };
    ASSERT_EQ(0, c.feed(audioFrame(adts, SG_ENC_AAC, 1000, 44100)));
    EXPECT_EQ(0, version());
    // Nine more frames complete the cycle of ten, so the frame with the new type is the one that
    // brings the PSI again.
    for (int i = 1; i < 10; ++i) {
        ASSERT_EQ(0, c.feed(audioFrame(adts, SG_ENC_AAC, 1000 + 23 * i, 44100)));
    }
    ASSERT_EQ(0, c.feed(audioFrame(mpa, SG_ENC_MPEG_AUDIO, 1300, 44100)));
    ASSERT_TRUE(startsWithPsi(c.last));
    EXPECT_EQ(1, version());
    EXPECT_EQ(0x04, payloadOf(std::vector<uint8_t>(c.last.begin() + kPacket, c.last.begin() + 2 * kPacket), 0x10)[13]);
}

TEST(TsPackager, SequenceClockCarriesTheFraction)
{
    struct Case {
        int32_t rate;
        uint32_t afterSeven;
    };
    // 90000 / 7 as a float is 12857.142578125: seven steps add 89999.
    const Case cases[] = {{30, 7 * 3000}, {25, 7 * 3600}, {7, 89999}};
    for (const Case& k : cases) {
        CTsPacket packager(PACKAGE_TS, nullptr);
        ASSERT_EQ(0, packager.open());
        const auto key = nal(0x65, 40);
        const auto p = nal(0x41, 40);
        ASSERT_EQ(0, feedTo(packager, videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 0, k.rate, 1)));
        const uint32_t start = packager.writer()->videoPts();
        for (uint32_t i = 0; i < 7; ++i) {
            ASSERT_EQ(0, feedTo(packager, videoFrame(p, SG_ENC_H264, SG_SUBTYPE_P, 0, k.rate, 2 + i)));
        }
        // A difference, so the test does not depend on where the clock starts. At rate 7 the sum
        // is 89999.998, which is cut to 89999.
        EXPECT_EQ(k.afterSeven, packager.writer()->videoPts() - start) << k.rate;
    }
}

TEST(TsPackager, TimestampClockCorrectsStepsBack)
{
    CTsPacket packager(PACKAGE_TS, nullptr);
    ASSERT_EQ(0, packager.open());
    const auto key = nal(0x65, 40);
    ASSERT_EQ(0, feedTo(packager, videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 5000)));
    EXPECT_EQ(450000u, packager.writer()->videoPts());
    // The payload is still the key frame's; the subtype passed with the frame is what makes it a
    // predicted one.
    ASSERT_EQ(0, feedTo(packager, videoFrame(key, SG_ENC_H264, SG_SUBTYPE_P, 5040)));
    EXPECT_EQ(453600u, packager.writer()->videoPts());
    // A timestamp behind the last one counts as one frame at 25 per second.
    ASSERT_EQ(0, feedTo(packager, videoFrame(key, SG_ENC_H264, SG_SUBTYPE_P, 3000)));
    // 90000 / 25 = 3600 ticks are added to the last value. The clock goes on from 453600 and does
    // not fall to 3000 * 90 = 270000.
    EXPECT_EQ(453600u + 3600, packager.writer()->videoPts());
}

TEST(TsPackager, HeaderBaseTimeStartsTheClock)
{
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.hasVideo = 1;
    info.videoEncodeType = SG_ENC_H265;
    info.frameRate = 30;
    info.baseTime = 2000;
    Collector c(PACKAGE_TS, &info);
    // Opening with a description writes nothing; PSI waits for the first frame.
    EXPECT_TRUE(c.out.empty());
    ASSERT_EQ(0, c.feed(videoFrame(nal(0x26, 100), SG_ENC_H265, SG_SUBTYPE_I, 77)));
    const auto pes = payloadOf(c.last, 0x0012);
    // 2000 ms * 90 = 180000. The frame's own timestamp of 77 would have given 6930.
    EXPECT_EQ(180000u, readTime(pes.data() + 9));
    // The PMT lists H.265.
    EXPECT_EQ(0x24, payloadOf(std::vector<uint8_t>(c.last.begin() + kPacket, c.last.begin() + 2 * kPacket), 0x10)[13]);
}

TEST(TsPackager, RefusalsAndBounds)
{
    Collector c(PACKAGE_TS);
    const std::vector<uint8_t> some(10, 1);
    // Unsupported encode types and auxiliary data.
    EXPECT_EQ(SG_REFUSED, c.feed(videoFrame(some, SG_ENC_MJPEG, SG_SUBTYPE_I, 1000)));
    EXPECT_EQ(SG_REFUSED, c.feed(audioFrame(some, SG_ENC_PCM16, 1000)));
    // Built as a frame of a supported type, so that the changed frame type is the one reason for
    // the refusal.
    SGFrameInfo data = audioFrame(some, SG_ENC_AAC, 1000);
    data.frameType = SG_FRAME_DATA;
    EXPECT_EQ(SG_REFUSED, c.feed(data));
    // Missing payload.
    SGFrameInfo empty = audioFrame(some, SG_ENC_AAC, 1000);
    // Zero length and a null pointer are tried one at a time; either one alone must be reported as
    // a bad argument and not as a refusal.
    empty.length = 0;
    EXPECT_EQ(SG_BAD_ARGUMENT, c.feed(empty));
    empty.length = 10;
    empty.data = nullptr;
    EXPECT_EQ(SG_BAD_ARGUMENT, c.feed(empty));
    // An audio frame whose PES length would not fit 16 bits.
    const std::vector<uint8_t> huge(65528, 0x22);
    // Eight header bytes count towards the PES length of audio: three fixed ones and a five-byte
    // PTS. 65528 + 8 = 65536 is one too many for 16 bits, while 65527 + 8 = 65535 just fits.
    EXPECT_EQ(SG_REFUSED, c.feed(audioFrame(huge, SG_ENC_G711A, 1000)));
    const std::vector<uint8_t> largest(65527, 0x22);
    EXPECT_EQ(0, c.feed(audioFrame(largest, SG_ENC_G711A, 1000)));
    // A video frame larger than the work buffer.
    const std::vector<uint8_t> tooBig(CTsPacket::WORK_BUFFER_SIZE, 0x22);
    // The payload alone is as large as the work buffer, which leaves no room for the PES header.
    EXPECT_EQ(SG_REFUSED, c.feed(videoFrame(tooBig, SG_ENC_MPEG2, SG_SUBTYPE_I, 1000)));
    EXPECT_EQ(0u, c.last.size());
}

TEST(TsPackager, LongVideoPesHasLengthZero)
{
    Collector c(PACKAGE_TS);
    const std::vector<uint8_t> payload(70000, 0x22);
    ASSERT_EQ(0, c.feed(videoFrame(payload, SG_ENC_MPEG2, SG_SUBTYPE_I, 1000)));
    const auto pes = payloadOf(c.last, 0x0012);
    // 70000 + 13 does not fit 16 bits. For video in a transport stream a length of zero is allowed
    // and means unbounded: the PES ends where the next one starts.
    EXPECT_EQ(0, pes[4]);
    EXPECT_EQ(0, pes[5]);
}

TEST(TsPackager, IntoPacketMatchesInputFrameAndRespectsItsSize)
{
    CTsPacket a(PACKAGE_TS, nullptr);
    CTsPacket b(PACKAGE_TS, nullptr);
    ASSERT_EQ(0, a.open());
    ASSERT_EQ(0, b.open());
    std::vector<uint8_t> fromA;
    // The lambda captures nothing, so it can serve as a plain function pointer; the vector reaches
    // it through the user pointer given with the callback. It appends, since one frame may come in
    // several outputs.
    a.setCallback([](SGOutputInfo* o, void* u) {
        static_cast<std::vector<uint8_t>*>(u)->insert(static_cast<std::vector<uint8_t>*>(u)->end(), o->data, o->data + o->length);
    }, &fromA);
    const auto key = nal(0x65, 1000);
    const SGFrameInfo f = videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 1000);
    ASSERT_EQ(0, a.inputFrame(&f, nullptr));

    // Room for three packets, while this frame needs eight: PAT, PMT and six for the PES.
    Korvex::Memory::CPacket small(188 * 3, 0);
    EXPECT_EQ(SG_REFUSED, b.inputFrameTo(&f, &small));
    Korvex::Memory::CPacket packet(188 * 16, 0);
    ASSERT_EQ(0, b.inputFrameTo(&f, &packet));
    // The packet keeps its full size of 16, although the frame fills only eight; the size does not
    // tell how much was written.
    EXPECT_EQ(188u * 16, packet.size());
    ASSERT_EQ(188u * 8, fromA.size());
    // The refused frame moved only the PSI counters on; the PES packets agree.
    EXPECT_TRUE(std::equal(fromA.begin() + 376, fromA.end(), packet.getBuffer() + 376));
    // Byte 3 holds the continuity counter in its low four bits. The refused call had already
    // counted a PAT, so the one here is a step ahead. Plain addition holds because the counter is
    // far from its wrap at 15.
    EXPECT_EQ(fromA[3] + 1, packet.getBuffer()[3]);
}

TEST(TsPackager, EncodeTypeListsAndRegistration)
{
    Collector c(PACKAGE_TS);
    ASSERT_NE(nullptr, c.handle);
    CTsPacket packager(PACKAGE_TS, nullptr);
    const SGEncodeTypeInfo* list = nullptr;
    uint32_t count = 0;
    // Kind 1 asks for audio and kind 0, below, for video; any other value such as 2 is a bad
    // argument.
    ASSERT_EQ(0, packager.getEncodeTypes(1, &list, &count));
    ASSERT_EQ(4u, count);
    EXPECT_EQ(SG_ENC_G711A, list[0].encodeType);
    EXPECT_EQ(SG_ENC_MPEG_AUDIO, list[3].encodeType);
    ASSERT_EQ(0, packager.getSupportedEncodeTypes(0, &list, &count));
    EXPECT_EQ(6, list[3].encodeType);
    EXPECT_EQ(SG_BAD_ARGUMENT, packager.getEncodeTypes(2, &list, &count));
    // A frame before open is refused without a crash.
    const auto key = nal(0x65, 40);
    const SGFrameInfo f = videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 1000);
    EXPECT_EQ(SG_BAD_ARGUMENT, packager.inputFrame(&f, nullptr));
}

TEST(TsPackager, AudioRealignsToTheVideoClockAfterTheNextKeyFrame)
{
    CTsPacket packager(PACKAGE_TS, nullptr);
    ASSERT_EQ(0, packager.open());
    const std::vector<uint8_t> alaw(160, 0xD5);
    const auto key = nal(0x65, 40);
    ASSERT_EQ(0, feedTo(packager, videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 1000)));
    SGFrameInfo audio = audioFrame(alaw, SG_ENC_G711A, 1000);
    ASSERT_EQ(0, packager.inputFrame(&audio, nullptr));
    // The request waits for a key frame; audio in between keeps its own clock.
    audio.timeStamp = 1020;
    audio.audioRealign = 1;
    ASSERT_EQ(0, packager.inputFrame(&audio, nullptr));
    // The request is pending, but the audio clock is still 1020 * 90 = 91800.
    EXPECT_EQ(1020u * 90, packager.writer()->audioPts());
    ASSERT_EQ(0, feedTo(packager, videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I, 5000)));
    const uint32_t video = packager.writer()->videoPts();
    // The flag is cleared, so the jump that follows comes from the request remembered since the
    // earlier frame.
    audio.audioRealign = 0;
    audio.timeStamp = 1040;
    ASSERT_EQ(0, packager.inputFrame(&audio, nullptr));
    // Audio takes over the video time in whole milliseconds: 450000 / 90 * 90 = 450000, although
    // its own timestamp is 1040.
    EXPECT_EQ(video / 90 * 90, packager.writer()->audioPts());
    audio.timeStamp = 1060;
    ASSERT_EQ(0, packager.inputFrame(&audio, nullptr));
    // From there the audio timestamps count as differences: 1060 - 1040 = 20 ms, or 1800 ticks,
    // gives 451800.
    EXPECT_EQ(video / 90 * 90 + 20 * 90, packager.writer()->audioPts());
}

TEST(TsPackager, DeclaredStreamsMakeTheFirstPmtWhole)
{
    Collector c(PACKAGE_TS);
    SGStreamInfo declared = {};
    declared.size = SG_STREAM_INFO_SIZE;
    declared.hasVideo = 1;
    declared.videoEncodeType = SG_ENC_H264;
    declared.hasAudio = 1;
    declared.audioEncodeType = SG_ENC_AAC;
    // Eight bytes are too few for the structure, so the declaration is rejected.
    EXPECT_EQ(SG_BAD_ARGUMENT, stream_package_set_param_data(c.handle, reinterpret_cast<const uint8_t*>(&declared), 8));
    ASSERT_EQ(SG_OK, stream_package_set_param_data(c.handle, reinterpret_cast<const uint8_t*>(&declared),
                                                   sizeof(declared)));
    const auto payload = concat({nal(0x67, 20), nal(0x68, 8), nal(0x65, 600)});
    ASSERT_EQ(0, c.feed(videoFrame(payload, SG_ENC_H264, SG_SUBTYPE_I, 1000)));
    ASSERT_TRUE(startsWithPsi(c.last));
    const std::vector<uint8_t> pmt =
        payloadOf(std::vector<uint8_t>(c.last.begin() + kPacket, c.last.begin() + 2 * kPacket), 0x10);
    // Section length 23: both streams; version 0; video 0x1B on 0x12, AAC 0x0F on 0x13.
    EXPECT_EQ(23, pmt[3]);
    EXPECT_EQ(0, (pmt[6] >> 1) & 0x1F);
    EXPECT_EQ(0x1B, pmt[13]);
    // A stream entry takes five bytes when it has no descriptors, so the second type is at 13 + 5
    // = 18. The section length is 9 fixed bytes, two entries and a 4-byte CRC, which gives 23.
    EXPECT_EQ(0x0F, pmt[18]);
    // The clock stays the frames': no base time came with the declaration.
    EXPECT_EQ(90000u, readTime(c.last.data() + 2 * kPacket + 12 + 9));
}

TEST(TsPackager, PicturesOutOfOrderGetTheirPresentationTime)
{
    Collector c(PACKAGE_TS);
    const auto payload = concat({nal(0x67, 20), nal(0x68, 8), nal(0x65, 600)});
    // Time stamps are decoding times; each picture shows delay ms later
    // (600-byte pictures: the PES header fills the first packet's payload).
    const struct {
        uint32_t decode;
        uint32_t delay;
        int32_t subtype;
    } pictures[] = {{1000, 40, SG_SUBTYPE_I}, {1040, 80, SG_SUBTYPE_P}, {1080, 0, SG_SUBTYPE_P}, {1120, 0, 2}};
    for (const auto& p : pictures) {
        SGFrameInfo f = videoFrame(payload, SG_ENC_H264, p.subtype, p.decode);
        f.presentationDelay = p.delay;
        ASSERT_EQ(0, c.feed(f));
        // Only the key frame's output opens with PAT and PMT; the others start directly with the
        // PES packet.
        const size_t at = p.subtype == SG_SUBTYPE_I ? 2 * kPacket : 0;
        const uint8_t* first = c.last.data() + at;
        const uint8_t* h = first + 12;
        EXPECT_EQ(uint64_t(p.decode) * 90, readTime(h + 14)) << p.decode;
        // The PTS is at h + 9 and the DTS at h + 14. The second picture has DTS 1040 * 90 = 93600
        // and PTS 1120 * 90 = 100800.
        EXPECT_EQ(uint64_t(p.decode + p.delay) * 90, readTime(h + 9)) << p.decode;
        // The PCR follows the decoding time and not the presentation time: 93600 - 900 = 92700 for
        // the second picture. The delay must not move the clock.
        EXPECT_EQ(uint64_t(p.decode) * 90 - 900, pcrOf(first)) << p.decode;
    }
}
