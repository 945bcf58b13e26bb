// Zero-copy mode of CRtspSeparator: raw items that point into the receive
// buffer, kept in place while a consumer holds them.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "separator_test_util.h"

using namespace septest;
using Korvex::StreamSvr::CRtspSeparator;
using Korvex::StreamSvr::MEDIA_MEMORY_PACKET;
using Korvex::StreamSvr::MEDIA_MEMORY_RAW;
using Korvex::StreamSvr::MediaInterleaveInfo;

namespace {

bool isRtp(const SeparatorItem& item)
{
    return item.channel >= 0 && item.length >= 16;
}
bool hasMarker(const SeparatorItem& item)
{
    return isRtp(item) && (item.frame.getBuffer()[5] & 0x80) != 0;
}
uint32_t timestampOf(const SeparatorItem& item)
{
    const uint8_t* p = item.frame.getBuffer() + 8;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Plays the RTP decoder: keeps the raw packets of each channel's frame in
// progress until the frame ends (marker, or a new time stamp), checks at every
// delivery that none of the packets it holds was overwritten, and releases a
// frame through its last packet's interleave record when the marker ends it.
class HoldingConsumer {
public:
    explicit HoldingConsumer(bool release) : m_release(release) {}

    void operator()(const SeparatorItem& item)
    {
        verify();
        if (item.channel < 0) {
            return;
        }
        if (item.frame.getMemoryKind() == MEDIA_MEMORY_RAW) {
            ++raw;
        }
        Frame& frame = m_frames[item.channel];
        if (isRtp(item) && !frame.packets.empty() && frame.timestamp != timestampOf(item)) {
            frame.packets.clear();
        }
        if (isRtp(item)) {
            frame.timestamp = timestampOf(item);
        }
        if (item.frame.getMemoryKind() == MEDIA_MEMORY_RAW && !hasMarker(item)) {
            frame.packets.push_back(Held{item.frame.getBuffer(), copyItem(item).bytes});
        }
        if (hasMarker(item)) {
            frame.packets.clear();
            const MediaInterleaveInfo* info = item.frame.getInterleaveInfo();
            if (m_release && info != nullptr) {
                *info->heldFrom = info->endOffset;
                *info->reason = 1;
            }
        }
    }

    void verify()
    {
        for (auto& channel : m_frames) {
            for (const Held& held : channel.second.packets) {
                ASSERT_EQ(0, memcmp(held.where, held.bytes.data(), held.bytes.size()))
                    << "a held packet of channel " << channel.first << " was overwritten";
            }
        }
    }

    int raw = 0;

private:
    struct Held {
        const uint8_t* where;
        Bytes bytes;
    };
    struct Frame {
        uint32_t timestamp = 0;
        std::vector<Held> packets;
    };
    bool m_release;
    std::map<int, Frame> m_frames;
};

// One channel of video: frames of 1 to 40 packets of up to 1400 bytes, the
// marker on each frame's last packet, RTCP now and then on channel 1 between
// frames.
Bytes videoStream(unsigned seed, int frames, bool rtcp)
{
    std::mt19937 rng(seed);
    Bytes out;
    uint16_t seq = 0;
    for (int f = 0; f < frames; ++f) {
        const int packets = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < packets; ++i) {
            const size_t size = 12 + 1 + rng() % 1388;
            const Bytes p = interleaved(0, rtpPacket(size, i == packets - 1, 3600u * f, seq++,
                                                     static_cast<uint8_t>(rng())));
            out.insert(out.end(), p.begin(), p.end());
        }
        if (rtcp && f % 5 == 4) {
            // A sender report: its second byte (200) reads like a marker.
            Bytes sr{0x80, 200, 0, 6};
            sr.resize(28, 0x33);
            const Bytes p = interleaved(1, sr);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

Outcome zeroCopy(const Bytes& input, const std::function<int(size_t, int)>& reads,
             HoldingConsumer* consumer, bool* stillOn = nullptr)
{
    CRtspSeparator sep;
    sep.setOptimizing(1);
    Outcome run = drive(sep, input, reads, consumer ? Consumer(std::ref(*consumer)) : Consumer());
    if (stillOn != nullptr) {
        *stillOn = sep.isOptimizing();
    }
    return run;
}


}  // namespace

TEST(ZeroCopySeparatorTest, CapturedStreamGivesThePlainItemsAtEverySplitPoint)
{
    const Bytes& input = capturedStream();
    const Outcome expected = separateWhole(input);
    ASSERT_EQ(expected.result, 0);
    for (size_t split = 1; split < input.size(); ++split) {
        HoldingConsumer consumer(split % 2 == 0);
        const Outcome run = zeroCopy(input, splitAt(split), &consumer);
        ASSERT_EQ(run.result, 0) << split;
        ASSERT_TRUE(run.items == expected.items) << "split at " << split;
        if (HasFatalFailure()) {
            FAIL() << "split at " << split;
        }
    }
    for (int size : {1, 16, 17, 1400, 2048, 32768}) {
        HoldingConsumer consumer(true);
        const Outcome run = zeroCopy(input, readsOf(size), &consumer);
        ASSERT_TRUE(run.items == expected.items) << "reads of " << size;
    }
}

// A single video channel stays in zero-copy mode, through compaction, pooled
// blocks and buffer switches, and nothing a consumer holds is overwritten.
TEST(ZeroCopySeparatorTest, VideoStaysRawAndHeldPacketsStayIntact)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const Bytes input = videoStream(seed, 60, seed % 2 == 0);
        const Outcome expected = separateWhole(input);
        ASSERT_EQ(expected.result, 0);
        std::mt19937 rng(seed * 77);
        const std::function<int(size_t, int)> readSizes[] = {
            readsOf(1 << 20),
            readsOf(1000),
            readsOf(1404),
            [&rng](size_t, int freeLen) { return 1 + static_cast<int>(rng() % (freeLen + 1)); },
            [&rng](size_t, int) { return 1 + static_cast<int>(rng() % 300); },
        };
        for (size_t r = 0; r < sizeof(readSizes) / sizeof(readSizes[0]); ++r) {
            for (bool release : {false, true}) {
                HoldingConsumer consumer(release);
                bool stillOn = false;
                const Outcome run = zeroCopy(input, readSizes[r], &consumer, &stillOn);
                ASSERT_EQ(run.result, 0);
                ASSERT_TRUE(run.items == expected.items) << "seed " << seed << " reads " << r;
                ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << " reads " << r;
                EXPECT_TRUE(stillOn) << "seed " << seed << " reads " << r;
                EXPECT_EQ(consumer.raw, static_cast<int>(expected.items.size()));
            }
        }
    }
}

// Released frames let the buffer start over from its beginning.
TEST(ZeroCopySeparatorTest, BufferRestartsOnceEverythingIsReleased)
{
    CRtspSeparator sep;
    sep.setOptimizing(1);
    const uint8_t* start = sep.getStatus()->recvPacket.getBuffer();
    for (int f = 0; f < 50; ++f) {
        Bytes frame;
        for (int i = 0; i < 3; ++i) {
            const Bytes p = interleaved(0, rtpPacket(500, i == 2, 3000u * f, f * 3 + i));
            frame.insert(frame.end(), p.begin(), p.end());
        }
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        // After the first frame, everything was cut and released each time.
        ASSERT_EQ(where, start) << f;
        memcpy(where, frame.data(), frame.size());
        ASSERT_EQ(sep.separate(static_cast<int>(frame.size())), 3);
        int count = 0;
        SeparatorItem* items = sep.getPacket(&count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(items[i].frame.getMemoryKind(), MEDIA_MEMORY_RAW);
            EXPECT_EQ(items[i].frame.getBuffer(), start + i * 504);
        }
        const MediaInterleaveInfo* info = items[2].frame.getInterleaveInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->endOffset, 3 * 504);
        *info->heldFrom = info->endOffset;
        *info->reason = 1;
    }
}

TEST(ZeroCopySeparatorTest, NewTimeStampEndsTheFrameBeforeThePacket)
{
    CRtspSeparator sep;
    sep.setOptimizing(1);
    Bytes input = interleaved(0, rtpPacket(100, false, 1000, 1));
    const Bytes second = interleaved(0, rtpPacket(100, false, 2000, 2));
    input.insert(input.end(), second.begin(), second.end());
    int freeLen = 0;
    memcpy(sep.GetBuffer(&freeLen), input.data(), input.size());
    ASSERT_EQ(sep.separate(static_cast<int>(input.size())), 2);
    // The first packet is free; the second starts the next frame and is held.
    EXPECT_EQ(sep.getStatus()->heldFrom, 104);
    EXPECT_EQ(sep.getStatus()->consumed, 208);
}

TEST(ZeroCopySeparatorTest, SecondChannelDuringAFrameLeavesZeroCopyMode)
{
    CRtspSeparator sep;
    sep.setOptimizing(1);
    Bytes input = interleaved(0, rtpPacket(300, false, 1000, 1));  // frame in progress
    const Bytes audio = interleaved(2, rtpPacket(172, true, 160, 1));
    const Bytes rest = interleaved(0, rtpPacket(300, true, 1000, 2));
    input.insert(input.end(), audio.begin(), audio.end());
    input.insert(input.end(), rest.begin(), rest.end());
    // The consumer's release of the audio frame rewrites the reason word;
    // the switch must happen all the same.
    HoldingConsumer consumer(true);
    const Outcome run = drive(sep, input, readsOf(1 << 20), std::ref(consumer));
    ASSERT_EQ(run.result, 0);
    ASSERT_EQ(run.items.size(), 3u);
    // The packet that caused the switch is delivered, not dropped.
    EXPECT_EQ(run.items[1].bytes, audio);
    EXPECT_EQ(run.items[2].bytes, rest);
    EXPECT_FALSE(sep.isOptimizing());
}

TEST(ZeroCopySeparatorTest, OldBufferIsFreedAtTheThirdGetBuffer)
{
    LogCapture log;
    CRtspSeparator sep;
    sep.setOptimizing(1);
    Bytes input;
    for (int i = 0; i < 40; ++i) {
        const Bytes p = interleaved(0, rtpPacket(1400, i == 39, 5000, i));
        input.insert(input.end(), p.begin(), p.end());
    }
    size_t offset = 0;
    int calls = -1;  // GetBuffer calls since the switch
    for (int extra = 0; extra < 5;) {
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        ASSERT_NE(where, nullptr);
        if (calls >= 0) {
            ++calls;
            EXPECT_EQ(log.contains(">>>>>>>clear old_packet_buf"), calls >= 3) << calls;
        } else if (log.contains("save last packet_buf")) {
            calls = 0;
        }
        const int n = std::min<int>(freeLen, std::min<size_t>(4096, input.size() - offset));
        memcpy(where, input.data() + offset, n);
        offset += n;
        ASSERT_GE(sep.separate(n), 0);
        if (offset == input.size()) {
            ++extra;
        }
    }
    ASSERT_GE(calls, 3);
    EXPECT_EQ(log.count(">>>>>>>clear old_packet_buf"), 1);
}

TEST(ZeroCopySeparatorTest, ZeroLengthPacketBreaksTheStream)
{
    Bytes input{'$', 0, 0, 0};
    input.resize(40, 0);
    EXPECT_EQ(zeroCopy(input, readsOf(1 << 20), nullptr).result, -1);
}

TEST(ZeroCopySeparatorTest, MessagesAreStillCopied)
{
    Bytes input;
    append(input, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\n\r\n");
    const Bytes p = interleaved(0, rtpPacket(60, true, 1, 1));
    input.insert(input.end(), p.begin(), p.end());
    CRtspSeparator sep;
    sep.setOptimizing(1);
    int freeLen = 0;
    memcpy(sep.GetBuffer(&freeLen), input.data(), input.size());
    ASSERT_EQ(sep.separate(static_cast<int>(input.size())), 2);
    int count = 0;
    SeparatorItem* items = sep.getPacket(&count);
    EXPECT_EQ(items[0].frame.getMemoryKind(), MEDIA_MEMORY_PACKET);
    EXPECT_EQ(items[0].channel, -1);
    EXPECT_EQ(items[1].frame.getMemoryKind(), MEDIA_MEMORY_RAW);
    EXPECT_EQ(items[1].frame.getInterleaveInfo()->heldFrom, &sep.getStatus()->heldFrom);
}
