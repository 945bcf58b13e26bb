// CRtspSeparator in plain mode, and the status hand-over between separators.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "streamframe/mediaframe.h"

#include "separator_test_util.h"

using namespace septest;
using Korvex::StreamSvr::CKXSeparator;
using Korvex::StreamSvr::CRtspSeparator;
using Korvex::StreamSvr::MEDIA_MEMORY_PACKET;
using Korvex::StreamSvr::MEDIA_MEMORY_RAW;
using Korvex::StreamSvr::MediaInterleaveInfo;
using FrameCopy = Korvex::StreamSvr::CMediaFrame;

namespace {

std::string text(const Item& item)
{
    return std::string(item.bytes.begin(), item.bytes.end());
}


// Interleaved packets of varied sizes on two channels, a reply among them;
// expected holds each item's bytes in stream order.
Bytes mixedStream(std::vector<Bytes>& expected)
{
    Bytes input;
    for (int i = 0; i < 600; ++i) {
        Bytes item = interleaved((i % 3 == 0) ? 2 : 0,
                                 rtpPacket(60 + (i * 397) % 1450, i % 10 == 9, static_cast<uint32_t>(i / 10),
                                           static_cast<uint16_t>(i), static_cast<uint8_t>(i)));
        if (i == 300) {
            const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
            item.assign(reply.begin(), reply.end());
        }
        input.insert(input.end(), item.begin(), item.end());
        expected.push_back(item);
    }
    return input;
}

Bytes bytesOf(const FrameCopy& frame)
{
    const uint8_t* p = frame.getBuffer();
    return Bytes(p, p + frame.size());
}

}  // namespace

// Each item is a packet of its own: kept by the consumer, it stays intact
// however long the separator runs on (the receive buffer moves on and is
// reused), and dropping other items, on another thread too, changes nothing.
TEST(RtspSeparatorTest, KeptItemsOutliveTheReadsAfterThem)
{
    std::vector<Bytes> expected;
    const Bytes input = mixedStream(expected);
    for (int read : {700, 4096, 16384, 1 << 20}) {
        CRtspSeparator sep;
        std::vector<FrameCopy> kept;
        std::vector<FrameCopy> toDrop;
        std::thread dropper;
        const Outcome run = drive(sep, input, readsOf(read), [&](const SeparatorItem& item) {
            // Every third item is dropped on another thread in batches.
            if (kept.size() % 3 == 1) {
                toDrop.push_back(item.frame);
                if (toDrop.size() == 16) {
                    if (dropper.joinable()) {
                        dropper.join();
                    }
                    dropper = std::thread([batch = std::move(toDrop)]() mutable { batch.clear(); });
                    toDrop.clear();
                }
            }
            kept.push_back(item.frame);
        });
        if (dropper.joinable()) {
            dropper.join();
        }
        ASSERT_EQ(run.result, 0) << read;
        ASSERT_EQ(kept.size(), expected.size()) << read;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i % 3 == 1) {
                continue;
            }
            const Bytes want = expected[i];
            // A message carries a NUL after its bytes.
            Bytes got = bytesOf(kept[i]);
            if (i == 300) {
                ASSERT_EQ(got.size(), want.size() + 1);
                got.pop_back();
            }
            ASSERT_EQ(got, want) << "item " << i << ", reads of " << read;
        }
    }
}

// The entries of the item array are refilled in place, reusing what the
// consumer let go. Each item must still look new: what the consumer wrote
// into an earlier item of the same entry (frame header, frame fields, extra
// packet) does not carry over. The items the consumer kept, some of them
// dropped later on another thread, keep their bytes and what it wrote.
TEST(RtspSeparatorTest, RefilledEntriesStartNewAndKeptItemsStayIntact)
{
    struct Case {
        const char* name;
        bool kx;
        int read;
    };
    const Case cases[] = {{"rtsp", false, 1500}, {"rtsp", false, 16384}, {"kx", true, 1500}, {"kx", true, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(c.read));
        // Packets on two channels with a reply among them; for KX the item
        // is the payload behind a 6-byte header.
        Bytes input;
        std::vector<Bytes> expected;
        for (int i = 0; i < 500; ++i) {
            const Bytes packet = rtpPacket(40 + (i * 613) % 1400, i % 7 == 6, static_cast<uint32_t>(i / 7),
                                           static_cast<uint16_t>(i), static_cast<uint8_t>(i));
            Bytes framed;
            if (i == 250) {
                append(framed, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
                expected.push_back(framed);
                expected.back().push_back(0);  // a message carries a NUL after it
            } else if (c.kx) {
                framed = {'$', static_cast<uint8_t>(i % 2 * 2)};
                putBe32(framed, static_cast<uint32_t>(packet.size()));
                framed.insert(framed.end(), packet.begin(), packet.end());
                expected.push_back(packet);
            } else {
                framed = interleaved(i % 2 * 2, packet);
                expected.push_back(framed);
            }
            input.insert(input.end(), framed.begin(), framed.end());
        }
        std::unique_ptr<IStreamSeparator> sep;
        if (c.kx) {
            sep.reset(new CKXSeparator);
        } else {
            sep.reset(new CRtspSeparator);
        }
        std::vector<FrameCopy> kept;
        std::vector<FrameCopy> toDrop;
        std::thread dropper;
        size_t n = 0;
        const Outcome run = drive(*sep, input, readsOf(c.read), [&](const SeparatorItem& entry) {
            // getPacket hands the entries out writable.
            FrameCopy& frame = const_cast<SeparatorItem&>(entry).frame;
            ASSERT_LT(n, expected.size());
            EXPECT_EQ(bytesOf(frame), expected[n]) << "item " << n;
            const Korvex::Stream::CMediaFrame packet = frame.getPacket();
            EXPECT_TRUE(packet.beginsFrame()) << "item " << n;
            EXPECT_EQ(packet.getStreamNumber(), 0) << "item " << n;
            EXPECT_EQ(packet.getTimeStamp(0), 0u) << "item " << n;
            EXPECT_EQ(frame.getMediaIndex(), 0) << "item " << n;
            EXPECT_EQ(frame.getUserWord(), 0) << "item " << n;
            EXPECT_EQ(frame.getPacketType(), 4) << "item " << n;
            EXPECT_FALSE(frame.getExtraPacket().valid()) << "item " << n;
            if (n != 250) {
                EXPECT_EQ(packet.getFrameLength(), expected[n].size()) << "item " << n;
            }
            frame.setStreamNumber(static_cast<int>(n % 100) + 1);
            frame.setTimeStamp(n + 1, 0);
            frame.setMediaIndex(3);
            frame.setUserWord(5);
            frame.setPacketType(9);
            frame.setExtraPacket(Korvex::Memory::CPacket(8, 0));
            if (n % 3 == 0) {
                kept.push_back(frame);
                if (n % 9 == 0) {
                    // The consumer lets this copy go later, on another thread.
                    toDrop.push_back(frame);
                    if (toDrop.size() == 8) {
                        if (dropper.joinable()) {
                            dropper.join();
                        }
                        dropper = std::thread([batch = std::move(toDrop)]() mutable { batch.clear(); });
                        toDrop.clear();
                    }
                }
            }
            ++n;
        });
        if (dropper.joinable()) {
            dropper.join();
        }
        ASSERT_EQ(run.result, 0);
        ASSERT_EQ(n, expected.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            const size_t item = i * 3;
            EXPECT_EQ(bytesOf(kept[i]), expected[item]) << "kept item " << item;
            EXPECT_EQ(kept[i].getStreamNumber(), static_cast<int>(item % 100) + 1) << "kept item " << item;
            EXPECT_EQ(kept[i].getTimeStamp(0), item + 1) << "kept item " << item;
            EXPECT_EQ(kept[i].getUserWord(), 5) << "kept item " << item;
        }
    }
}

// An item's frame has the header of a new frame of its size, cannot grow into
// the bytes of the items around it, and a written copy changes no other one.
TEST(RtspSeparatorTest, ItemsAreWholeFramesOfTheirOwn)
{
    Bytes input = interleaved(0, rtpPacket(300, true, 1, 1, 0x10));
    const Bytes second = interleaved(0, rtpPacket(300, true, 2, 2, 0x20));
    input.insert(input.end(), second.begin(), second.end());
    CRtspSeparator sep;
    int freeLen = 0;
    memcpy(sep.GetBuffer(&freeLen), input.data(), input.size());
    ASSERT_EQ(sep.separate(static_cast<int>(input.size())), 2);
    int count = 0;
    SeparatorItem* items = sep.getPacket(&count);
    FrameCopy first = items[0].frame;
    FrameCopy next = items[1].frame;

    // Holders on two threads may read a fresh header at once.
    FrameCopy other = first;
    std::thread reader([&other] { EXPECT_TRUE(other.getPacket().beginsFrame()); });
    const Korvex::Stream::CMediaFrame packet = first.getPacket();
    EXPECT_TRUE(packet.beginsFrame());
    EXPECT_TRUE(packet.endsFrame());
    EXPECT_EQ(packet.getFrameLength(), 304u);
    EXPECT_EQ(packet.getStreamNumber(), 0);
    EXPECT_EQ(packet.getTimeStamp(0), 0u);
    reader.join();

    const uint8_t more[4] = {1, 2, 3, 4};
    EXPECT_EQ(first.putBuffer(more, 4), 0);
    EXPECT_EQ(first.size(), 304u);

    // Written through a copy made writable: the separator's item, the other
    // copy and the next item keep their bytes.
    FrameCopy written = first;
    ASSERT_TRUE(written.makeWritable());
    written.getBuffer()[303] = 0xee;
    written.setType('A');
    EXPECT_EQ(bytesOf(first), Bytes(input.begin(), input.begin() + 304));
    EXPECT_EQ(bytesOf(next), second);
    EXPECT_NE(first.getType(), 'A');
}

// Switching to zero-copy mode, which writes its receive buffer from the
// start, leaves the items cut before in plain mode alone.
TEST(RtspSeparatorTest, ZeroCopyModeLeavesKeptItemsAlone)
{
    std::vector<Bytes> expected;
    const Bytes input = mixedStream(expected);
    const size_t half = 20000;
    CRtspSeparator sep;
    std::vector<FrameCopy> kept;
    const Outcome first = drive(sep, Bytes(input.begin(), input.begin() + half), readsOf(3000),
                                [&](const SeparatorItem& item) { kept.push_back(item.frame); });
    ASSERT_EQ(first.result, 0);
    ASSERT_FALSE(kept.empty());
    sep.setOptimizing(1);
    const Outcome rest =
        drive(sep, Bytes(input.begin() + half, input.end()), readsOf(3000), [](const SeparatorItem& item) {
            const MediaInterleaveInfo* info = item.frame.getInterleaveInfo();
            if (item.frame.getMemoryKind() == MEDIA_MEMORY_RAW && info != nullptr) {
                *info->heldFrom = info->endOffset;
                *info->reason = 1;
            }
        });
    ASSERT_EQ(rest.result, 0);
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(bytesOf(kept[i]), expected[i]) << "item " << i;
    }
}

TEST(RtspSeparatorTest, CapturedStreamIsCutWhole)
{
    const Bytes& input = capturedStream();
    ASSERT_GT(input.size(), 10000u);
    const Outcome run = separateWhole(input);
    ASSERT_EQ(run.result, 0);
    size_t total = 0;
    int messages = 0;
    for (const Item& item : run.items) {
        total += item.bytes.size();
        if (item.channel == -1) {
            ++messages;
            EXPECT_EQ(text(item).compare(0, 9, "RTSP/1.0 "), 0);
        } else {
            ASSERT_GE(item.bytes.size(), 5u);
            EXPECT_EQ(item.bytes[0], '$');
            EXPECT_EQ(item.bytes[1], item.channel);
            EXPECT_EQ(((item.bytes[2] << 8) | item.bytes[3]) + 4u, item.bytes.size());
        }
    }
    // Every byte belongs to exactly one item: nothing skipped, nothing left.
    EXPECT_EQ(total, input.size());
    EXPECT_GE(messages, 4);  // OPTIONS, DESCRIBE, two SETUP, PLAY replies
}

// Whatever the read sizes, the same items come out.
TEST(RtspSeparatorTest, EverySplitPointGivesTheSameItems)
{
    const Bytes& input = capturedStream();
    const Outcome whole = separateWhole(input);
    ASSERT_EQ(whole.result, 0);
    for (size_t split = 1; split < input.size(); ++split) {
        CRtspSeparator sep;
        const Outcome run = drive(sep, input, splitAt(split));
        ASSERT_EQ(run.result, 0) << split;
        ASSERT_TRUE(run.items == whole.items) << "split at " << split;
    }
    for (int size : {1, 2, 3, 7, 13, 14, 100, 1399, 4096}) {
        CRtspSeparator sep;
        const Outcome run = drive(sep, input, readsOf(size));
        ASSERT_TRUE(run.items == whole.items) << "reads of " << size;
    }
}

TEST(RtspSeparatorTest, PacketArrivingInThreeReads)
{
    const Bytes packet = interleaved(0, rtpPacket(1400, true, 1000, 1));
    CRtspSeparator sep;
    int sizes[] = {500, 500, 404};
    size_t offset = 0;
    int items = 0;
    for (int size : sizes) {
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        ASSERT_NE(where, nullptr);
        memcpy(where, packet.data() + offset, size);
        offset += size;
        const int cut = sep.separate(size);
        ASSERT_GE(cut, 0);
        items += cut;
        if (cut == 1) {
            int count = 0;
            SeparatorItem* got = sep.getPacket(&count);
            EXPECT_EQ(got[0].length, 1404);
            EXPECT_EQ(got[0].channel, 0);
            EXPECT_EQ(got[0].frame.getMemoryKind(), MEDIA_MEMORY_PACKET);
            EXPECT_EQ(copyItem(got[0]).bytes, packet);
        }
    }
    EXPECT_EQ(items, 1);
}

// A packet's short tail completes it at once instead of waiting for more
// bytes behind it.
TEST(RtspSeparatorTest, ShortTailCompletesThePendingPacket)
{
    const Bytes packet = interleaved(2, rtpPacket(200, true, 1, 1));
    CRtspSeparator sep;
    const Outcome run = drive(sep, packet, [](size_t offset, int) { return offset == 0 ? 197 : 7; });
    ASSERT_EQ(run.items.size(), 1u);
    EXPECT_EQ(run.items[0].bytes, packet);
}

// Packets and messages that nearly fill a receive buffer arrive whole behind
// held bytes of every length, in reads of any size, whether or not the
// consumer keeps the items (the held bytes then move to another buffer). A
// position moved for speed must never cost a packet its room.
TEST(RtspSeparatorTest, ItemsNearTheBufferSizeFitBehindHeldBytes)
{
    const int full = IStreamSeparator::kRecvBufferSize;
    for (int total : {full - 200, full - 64, full - 63, full - 30, full - 1, full}) {
        for (int lead : {0, 1, 17, 63, 700, 1403}) {
            Bytes input;
            std::vector<Item> expected;
            if (lead >= 4) {
                const Bytes first = interleaved(1, Bytes(lead - 4, 0x33));
                input.insert(input.end(), first.begin(), first.end());
                expected.push_back(Item{1, first});
            }
            const Bytes big = interleaved(0, rtpPacket(total - 4, true, 5, 6, static_cast<uint8_t>(lead)));
            input.insert(input.end(), big.begin(), big.end());
            expected.push_back(Item{0, big});
            // A message of the same length: a long header line (bodies are
            // limited far below that).
            const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nX-Pad: ";
            Bytes message(head.begin(), head.end());
            message.resize(total - 4, 'p');
            append(message, "\r\n\r\n");
            input.insert(input.end(), message.begin(), message.end());
            expected.push_back(Item{-1, message});
            input.insert(input.end(), big.begin(), big.end());
            expected.push_back(Item{0, big});
            for (int read : {1000, 4093, 16384, full}) {
                for (bool keep : {false, true}) {
                    SCOPED_TRACE("item " + std::to_string(total) + " behind " + std::to_string(lead) +
                                 ", reads of " + std::to_string(read) + (keep ? ", kept" : ""));
                    CRtspSeparator sep;
                    std::vector<FrameCopy> kept;
                    const Outcome run = drive(sep, input, readsOf(read), [&](const SeparatorItem& item) {
                        if (keep) {
                            kept.push_back(item.frame);
                        }
                    });
                    ASSERT_EQ(run.result, 0);
                    ASSERT_EQ(run.items.size(), expected.size());
                    for (size_t i = 0; i < expected.size(); ++i) {
                        EXPECT_EQ(run.items[i].channel, expected[i].channel) << i;
                        EXPECT_TRUE(run.items[i].bytes == expected[i].bytes) << i;
                    }
                    for (size_t i = 0; i < kept.size(); ++i) {
                        const Bytes got(kept[i].getBuffer(), kept[i].getBuffer() + expected[i].bytes.size());
                        EXPECT_TRUE(got == expected[i].bytes) << "kept " << i;
                    }
                }
            }
        }
    }
}

// Once held bytes move, the next read lands on a 64-byte line when the room
// allows it; the held bytes sit right before it, intact.
TEST(RtspSeparatorTest, ReceivePositionIsLineAlignedAfterAMove)
{
    const Bytes packet = interleaved(0, rtpPacket(1400, false, 1, 1));
    for (int tail : {0, 1, 5, 63, 64, 700}) {
        SCOPED_TRACE(tail);
        Bytes input = packet;
        input.insert(input.end(), packet.begin(), packet.begin() + tail);
        CRtspSeparator sep;
        int freeLen = 0;
        memcpy(sep.GetBuffer(&freeLen), input.data(), input.size());
        ASSERT_EQ(sep.separate(static_cast<int>(input.size())), 1);
        int count = 0;
        sep.getPacket(&count);
        // The item is still held: the tail stays where it is.
        uint8_t* where = sep.GetBuffer(&freeLen);
        ASSERT_NE(where, nullptr);
        EXPECT_EQ(Bytes(where - tail, where), Bytes(packet.begin(), packet.begin() + tail));
        // Now nothing holds the buffer: the tail moves.
        ASSERT_EQ(sep.separate(0), 0);
        where = sep.GetBuffer(&freeLen);
        ASSERT_NE(where, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(where) % 64, 0u);
        EXPECT_EQ(Bytes(where - tail, where), Bytes(packet.begin(), packet.begin() + tail));
        EXPECT_GE(freeLen, IStreamSeparator::kRecvBufferSize - 63 - tail);
        // The packet completes from there.
        memcpy(where, packet.data() + tail, packet.size() - tail);
        ASSERT_EQ(sep.separate(static_cast<int>(packet.size() - tail)), 1);
        SeparatorItem* items = sep.getPacket(&count);
        EXPECT_EQ(copyItem(items[0]).bytes, packet);
    }
}

// A call that cuts fewer items than the one before leaves the entries behind
// its items without bytes; once no entry has any, the receive buffer is used
// from its start again, and the entries serve the next items as new.
TEST(RtspSeparatorTest, EntriesPastTheCountHoldNoBytes)
{
    Bytes three;
    for (uint16_t i = 0; i < 3; ++i) {
        const Bytes packet = interleaved(0, rtpPacket(100 + i, false, 1, i, static_cast<uint8_t>(i)));
        three.insert(three.end(), packet.begin(), packet.end());
    }
    const Bytes one = interleaved(1, rtpPacket(50, true, 2, 9));
    CRtspSeparator sep;
    int freeLen = 0;
    uint8_t* first = sep.GetBuffer(&freeLen);
    memcpy(first, three.data(), three.size());
    ASSERT_EQ(sep.separate(static_cast<int>(three.size())), 3);
    int count = 0;
    SeparatorItem* items = sep.getPacket(&count);
    items[1].frame.setUserWord(7);

    memcpy(sep.GetBuffer(&freeLen), one.data(), one.size());
    ASSERT_EQ(sep.separate(static_cast<int>(one.size())), 1);
    items = sep.getPacket(&count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(copyItem(items[0]).bytes, one);
    for (int i : {1, 2}) {
        EXPECT_EQ(items[i].length, 0) << i;
        EXPECT_EQ(items[i].frame.size(), 0u) << i;
    }

    ASSERT_EQ(sep.separate(0), 0);
    uint8_t* again = sep.GetBuffer(&freeLen);
    ASSERT_NE(again, nullptr);
    EXPECT_GE(again, first);
    EXPECT_LT(again, first + 64);
    memcpy(again, three.data(), three.size());
    ASSERT_EQ(sep.separate(static_cast<int>(three.size())), 3);
    items = sep.getPacket(&count);
    ASSERT_EQ(count, 3);
    size_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        const Item got = copyItem(items[i]);
        EXPECT_EQ(got.bytes, Bytes(three.begin() + offset, three.begin() + offset + got.bytes.size())) << i;
        EXPECT_EQ(got.bytes.size(), 104u + i) << i;
        EXPECT_EQ(items[i].frame.getUserWord(), 0) << i;
        EXPECT_EQ(items[i].frame.getPacket().getFrameLength(), 104u + i) << i;
        offset += got.bytes.size();
    }
}

TEST(RtspSeparatorTest, AtMost32ItemsPerCall)
{
    Bytes input;
    for (int i = 0; i < 33; ++i) {
        const Bytes p = interleaved(0, rtpPacket(20, false, 7, static_cast<uint16_t>(i)));
        input.insert(input.end(), p.begin(), p.end());
    }
    CRtspSeparator sep;
    int freeLen = 0;
    memcpy(sep.GetBuffer(&freeLen), input.data(), input.size());
    EXPECT_EQ(sep.separate(static_cast<int>(input.size())), 32);
    sep.GetBuffer(&freeLen);
    EXPECT_EQ(sep.separate(0), 1);
    int count = 0;
    SeparatorItem* items = sep.getPacket(&count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(items[0].frame.getBuffer()[7], 32);  // the 33rd sequence number
}

TEST(RtspSeparatorTest, ContentLengthLimits)
{
    struct Case {
        std::string header;
        int result;
        const char* logged;
    } cases[] = {
        {"Content-Length: 7168", 1, nullptr},
        {"Content-Length: 7169", -1, "Content-Length(7169) is invalid"},
        {"Content-Length: -5", -1, "there is a negative number"},
        {"Content-Length: none", -1, "there is no number"},
        {"Content-Length: 99999999999999", -1, "content_len:"},
        {"content-length:12", 1, nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Bytes input;
        append(input, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + c.header + "\r\n\r\n");
        const size_t headerSize = input.size();
        input.resize(headerSize + (c.result == 1 ? 7168 : 0), 'b');
        if (c.header == "content-length:12") {
            input.resize(headerSize + 12);
        }
        CRtspSeparator sep;
        int freeLen = 0;
        memcpy(sep.GetBuffer(&freeLen), input.data(), input.size());
        EXPECT_EQ(sep.separate(static_cast<int>(input.size())), c.result) << c.header;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.header << log.all();
        }
        if (c.result == 1) {
            int count = 0;
            SeparatorItem* items = sep.getPacket(&count);
            ASSERT_EQ(count, 1);
            EXPECT_EQ(items[0].length, static_cast<int>(input.size()));
            // The message is followed by a NUL inside its frame.
            ASSERT_EQ(items[0].frame.size(), input.size() + 1);
            EXPECT_EQ(items[0].frame.getBuffer()[input.size()], 0);
        }
    }
}

TEST(RtspSeparatorTest, MessageStartsIgnoreCase)
{
    struct Case {
        const char* start;
        bool message;
    } cases[] = {
        {"options rtsp://127.0.0.1/a RTSP/1.0", true},
        {"Get_Parameter rtsp://127.0.0.1/a RTSP/1.0", true},
        {"rtsp/1.0 200 OK", true},
        {"ANNOUNCE rtsp://127.0.0.1/a RTSP/1.0", true},
        // Not in the list: treated as stray bytes.
        {"RECORD rtsp://127.0.0.1/a RTSP/1.0", false},
        {"REDIRECT rtsp://127.0.0.1/a RTSP/1.0", false},
    };
    for (const Case& c : cases) {
        Bytes input;
        append(input, std::string(c.start) + "\r\nCSeq: 1\r\n\r\n");
        const Outcome run = separateWhole(input);
        EXPECT_EQ(run.items.size(), c.message ? 1u : 0u) << c.start;
    }
}

// After stray bytes a packet is believed once the next one starts behind it
// (both come out then).
TEST(RtspSeparatorTest, StrayBytesAreSkippedAndNotLogged)
{
    LogCapture log;
    const Bytes packet = interleaved(0, rtpPacket(40, true, 9, 9));
    const Bytes next = interleaved(0, rtpPacket(40, true, 10, 10));
    Bytes input;
    append(input, "xyz");
    input.insert(input.end(), packet.begin(), packet.end());
    input.insert(input.end(), next.begin(), next.end());
    Outcome run = separateWhole(input);
    ASSERT_EQ(run.items.size(), 2u);
    EXPECT_EQ(run.items[0].bytes, packet);
    EXPECT_EQ(run.items[1].bytes, next);
    EXPECT_EQ(log.count("rtp over rtsp stream error"), 1);

    // Garbage that carries a header line: only a count and hex reach the log.
    log.clear();
    input.clear();
    append(input, "Authorization: Basic c2VjcmV0OnBhc3N3b3Jk\r\n");
    input.insert(input.end(), packet.begin(), packet.end());
    input.insert(input.end(), next.begin(), next.end());
    run = separateWhole(input);
    ASSERT_EQ(run.items.size(), 2u);
    EXPECT_FALSE(log.contains("c2VjcmV0")) << log.all();
    EXPECT_FALSE(log.contains("Authorization")) << log.all();
    EXPECT_TRUE(log.contains("131 bytes: 41 75 74 68 6f 72 69 7a 61 74 69 6f 6e 3a 20 42 \n")) << log.all();
}

TEST(RtspSeparatorTest, ZeroLengthPacketBreaksTheStream)
{
    Bytes input{'$', 0, 0, 0};
    const Bytes packet = interleaved(0, rtpPacket(40, true, 9, 9));
    input.insert(input.end(), packet.begin(), packet.end());
    EXPECT_EQ(separateWhole(input).result, -1);
}

TEST(RtspSeparatorTest, BufferFullIsReported)
{
    LogCapture log;
    CRtspSeparator sep;
    int freeLen = 0;
    uint8_t* where = sep.GetBuffer(&freeLen);
    ASSERT_EQ(freeLen, IStreamSeparator::kRecvBufferSize);
    // A header that never ends fills the buffer.
    memcpy(where, "RTSP/1.0 200 OK\r\n", 17);
    memset(where + 17, 'a', freeLen - 17);
    EXPECT_EQ(sep.separate(freeLen), 0);
    EXPECT_EQ(sep.GetBuffer(&freeLen), nullptr);
    EXPECT_EQ(freeLen, 0);
    EXPECT_TRUE(log.contains("StreamSeparator have not enough buffer(32768) to recv(32768)"));
}

TEST(RtspSeparatorTest, StatusMovesToTheNextSeparator)
{
    CRtspSeparator first;
    EXPECT_EQ(first.setStatus(IStreamSeparator::StatusPtr()), -1);

    // Half a reply in the first separator; a KX separator finishes it.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1234\r\n\r\n";
    int freeLen = 0;
    memcpy(first.GetBuffer(&freeLen), reply.data(), 20);
    EXPECT_EQ(first.separate(20), 0);

    CKXSeparator next;
    ASSERT_EQ(next.setStatus(first.getStatus()), 0);
    memcpy(next.GetBuffer(&freeLen), reply.data() + 20, reply.size() - 20);
    EXPECT_EQ(next.separate(static_cast<int>(reply.size() - 20)), 1);
    int count = 0;
    SeparatorItem* items = next.getPacket(&count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(text(copyItem(items[0])), reply);
}

// A header whose length lies (far longer than its packet), then junk with no
// packet boundary (with '$' bytes in it, as any junk has), a reply, then
// packets whose payloads hold '$' bytes too: the lie costs its own length, and
// from the junk on the separator believes only headers that check out, so
// the reply and every packet after the junk come out whole, in plain mode at
// any read size and in zero-copy mode.
TEST(RtspSeparatorTest, LyingLengthCostsABoundedLoss)
{
    std::vector<Bytes> before, after;
    Bytes input;
    for (int i = 0; i < 20; ++i) {
        before.push_back(interleaved(0, rtpPacket(200 + i * 37, i % 4 == 3, i / 4, static_cast<uint16_t>(i),
                                                  static_cast<uint8_t>(i * 13))));
        input.insert(input.end(), before.back().begin(), before.back().end());
    }
    Bytes lie{'$', 0};
    putBe16(lie, 16000);
    const Bytes start = rtpPacket(30, false, 9, 20);
    lie.insert(lie.end(), start.begin(), start.end());
    input.insert(input.end(), lie.begin(), lie.end());
    uint32_t state = 12345;
    auto junk = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            state = state * 1103515245u + 12345u;
            input.push_back(static_cast<uint8_t>(state >> 16));
        }
    };
    junk(40000);
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n";
    append(input, reply);
    junk(5000);
    for (int i = 0; i < 200; ++i) {
        after.push_back(interleaved(i % 3 == 0 ? 2 : 0,
                                    rtpPacket(100 + (i * 211) % 1300, i % 5 == 4, 100 + i / 5,
                                              static_cast<uint16_t>(100 + i), static_cast<uint8_t>(i * 7))));
        input.insert(input.end(), after.back().begin(), after.back().end());
    }
    auto check = [&](const Outcome& run, const std::string& how) {
        ASSERT_EQ(run.result, 0) << how;
        ASSERT_GE(run.items.size(), before.size() + after.size() + 1) << how;
        for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(run.items[i].bytes, before[i]) << how << " " << i;
        // The lying packet takes its length of what follows, no more.
        EXPECT_EQ(run.items[before.size()].bytes.size(), 16004u) << how;
        bool replySeen = false;
        for (const Item& item : run.items) replySeen = replySeen || text(item) == reply;
        EXPECT_TRUE(replySeen) << how;
        const size_t tail = run.items.size() - after.size();
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(run.items[tail + i].bytes, after[i]) << how << " packet " << i << " after the junk";
        }
    };
    for (int size : {1, 100, 1400, 32768, 1 << 20}) {
        CRtspSeparator sep;
        check(drive(sep, input, readsOf(size)), "plain, reads of " + std::to_string(size));
    }
    for (int size : {1400, 32768}) {
        CRtspSeparator sep;
        sep.setOptimizing(1);
        check(drive(sep, input, readsOf(size)), "zero copy, reads of " + std::to_string(size));
    }
}
