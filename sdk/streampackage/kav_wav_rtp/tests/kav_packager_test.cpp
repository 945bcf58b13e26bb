// The KAV packager: frames built as the maker's frame format says, read back
// by the kit's own private-frame parser.
#include "streampackage_kwr/kav_packager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kwr_test_support.h"
#include "memory/packet.h"
#include "streampackage_base/writer_helpers.h"

using namespace kwr_test;
using testsupport::nal;

namespace {

// Byte i is seed + 7 * i modulo 256, so the default seed gives 1, 8, 15 and so on. Because 7 is
// odd, no two neighbours are equal and a value comes back only after 256 bytes; a start code with
// its two zero bytes cannot turn up in such a body by chance.
std::vector<uint8_t> payload(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

// The extension blocks of one frame: tag and bytes.
std::vector<std::vector<uint8_t>> blocks(const std::vector<uint8_t>& frame) {
    std::vector<std::vector<uint8_t>> out;
    // Byte 22 holds the length of the extension area, which begins right behind the 24-byte
    // header. As a single byte it limits the area to 255 bytes.
    const uint32_t ext = frame[22];
    uint32_t at = 24;
    while (at < 24 + ext) {
        const uint8_t tag = frame[at];
        // Blocks have no common length field, so the size has to follow from the tag. A block of
        // another size that is not listed here would put the walk out of step with the blocks
        // behind it.
        uint32_t size = 4;
        if (tag == 0x82 || tag == 0x88 || tag == 0x8C || tag == 0x92 || tag == 0x95) {
            size = 8;
        } else if (tag == 0x99) {
            // The entry counts sit in the block itself: 2 by 2 gives 8 + 64 = 72 bytes, while 4 by
            // 4 would give 264, more than the area can hold.
            size = 8 + 16 * frame[at + 1] * frame[at + 2];
        }
        out.emplace_back(frame.begin() + at, frame.begin() + at + size);
        at += size;
    }
    return out;
}

// Returns the first block with the tag. The pointer leads into the list passed in, so a caller
// that reads the block must keep that list in a variable; a temporary list will do only for a null
// check.
const std::vector<uint8_t>* findBlock(const std::vector<std::vector<uint8_t>>& list, uint8_t tag) {
    for (const auto& b : list) {
        if (b[0] == tag) {
            return &b;
        }
    }
    return nullptr;
}

TEST(KavPacket, KeyFrameSizesTakeTheShortOrTheLongBlock) {
    // The short block has one byte for each side, in units of 8 pixels: 1920 / 8 = 240 and 1080 /
    // 8 = 135 fit. 2560 / 8 = 320 does not fit in a byte and 1922 is no multiple of 8, so these
    // two need the long block with its 16-bit sizes in pixels.
    struct Case {
        int32_t width;
        int32_t height;
        uint8_t tag;
    } cases[] = {{1920, 1080, 0x80}, {2560, 1440, 0x82}, {1922, 1080, 0x82}, {320, 240, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Collector k(PACKAGE_KAV);
        const std::vector<uint8_t> body = nal(0x65, 500);
        ASSERT_EQ(0, k.feed(video(body, 0, c.width, c.height)));
        ASSERT_EQ(1u, k.outputs.size());
        EXPECT_EQ(SG_OUTPUT_APPEND, k.outputs[0].kind);
        EXPECT_EQ(0u, k.outputs[0].position);
        const std::vector<uint8_t>& f = k.outputs[0].bytes;
        const auto list = blocks(f);
        const std::vector<uint8_t>* size = findBlock(list, c.tag);
        ASSERT_NE(nullptr, size);
        if (c.tag == 0x80) {
            EXPECT_EQ(c.width / 8, (*size)[2]);
            EXPECT_EQ(c.height / 8, (*size)[3]);
        } else {
            EXPECT_EQ(c.width, le16(size->data() + 4));
            EXPECT_EQ(c.height, le16(size->data() + 6));
        }
        // A valid field of 0 stands for a good frame; DamagedPayloadFailsTheCrcCheck shows the
        // other outcome.
        const auto parsed = parseKav(k.all());
        ASSERT_EQ(1u, parsed.size());
        EXPECT_EQ(0u, parsed[0].info.valid);
        EXPECT_EQ(1u, parsed[0].info.frameType);
        EXPECT_EQ(0u, parsed[0].info.frameSubType);
        EXPECT_EQ(2u, parsed[0].info.encodeType);
        EXPECT_EQ(c.width, parsed[0].info.width);
        EXPECT_EQ(c.height, parsed[0].info.height);
        EXPECT_EQ(25, parsed[0].info.frameRate);
        EXPECT_EQ(body, parsed[0].body);
    }
}

TEST(KavPacket, FrameLayoutLengthsChecksumAndCrc) {
    Collector k(PACKAGE_KAV);
    const std::vector<uint8_t> key = nal(0x65, 300);
    const std::vector<uint8_t> p = payload(777);
    // The key frame has to go first, because a P frame before it is refused with 3, as
    // RefusalsAndErrors checks. The layout is then read from the second output.
    ASSERT_EQ(0, k.feed(video(key, 0)));
    ASSERT_EQ(0, k.feed(video(p, 1)));
    ASSERT_EQ(2u, k.outputs.size());
    const std::vector<uint8_t>& f = k.outputs[1].bytes;
    // A P frame carries the CRC block only.
    EXPECT_EQ(8, f[22]);
    // 24 header bytes, the 8-byte CRC block and the 8-byte trailer make the 40 on top of the
    // payload, so 777 bytes become 817.
    EXPECT_EQ(p.size() + 40, f.size());
    EXPECT_EQ(0, std::memcmp(f.data(), "KXAV", 4));
    EXPECT_EQ(0xFC, f[4]);
    EXPECT_EQ(1, f[6]);
    EXPECT_EQ(f.size(), le32(f.data() + 12));
    // The header checksum sums bytes 0 to 22 and is stored in byte 23. It covers the extension
    // length but neither the extension blocks nor the payload, which has its own CRC.
    EXPECT_EQ(byteSum8(f.data(), 23), f[23]);
    // The trailer repeats the total length from byte 12, so the frame can be checked from both
    // ends.
    EXPECT_EQ(0, std::memcmp(f.data() + f.size() - 8, "kxav", 4));
    EXPECT_EQ(f.size(), le32(f.data() + f.size() - 4));
    EXPECT_EQ(0x88, f[24]);
    // The CRC follows the tag directly and so starts at the odd offset 25; le32 puts it together
    // byte by byte and needs no alignment.
    EXPECT_EQ(crc32(p.data(), static_cast<uint32_t>(p.size())), le32(f.data() + 25));
    EXPECT_EQ(2, f[31]);
    const auto parsed = parseKav(k.all());
    ASSERT_EQ(2u, parsed.size());
    EXPECT_EQ(0u, parsed[1].info.valid);
    EXPECT_EQ(1u, parsed[1].info.frameSubType);
    EXPECT_EQ(p, parsed[1].body);
}

TEST(KavPacket, DamagedPayloadFailsTheCrcCheck) {
    Collector k(PACKAGE_KAV);
    ASSERT_EQ(0, k.feed(video(nal(0x65, 300), 0)));
    ASSERT_EQ(0, k.feed(video(payload(400), 1)));
    std::vector<uint8_t> bytes = k.all();
    // The second frame has 24 + 8 + 400 + 8 = 440 bytes. 100 from its end is offset 340, which is
    // payload byte 308, so header, checksum and trailer stay intact and the CRC alone can tell.
    // The frame is still delivered, just marked as bad.
    bytes[bytes.size() - 100] ^= 0x40;  // inside the second payload
    const auto parsed = parseKav(bytes);
    ASSERT_EQ(2u, parsed.size());
    EXPECT_EQ(0u, parsed[0].info.valid);
    EXPECT_NE(0u, parsed[1].info.valid);
}

TEST(KavPacket, SequenceAndMillisecondsWithoutTimestamps) {
    Collector k(PACKAGE_KAV);
    ASSERT_EQ(0, k.feed(video(nal(0x65, 100), 0)));
    ASSERT_EQ(0, k.feed(video(payload(50), 1)));
    const std::vector<uint8_t> numberedBody = payload(50);
    SGFrameInfo numbered = video(numberedBody, 1);
    // A number given by the caller replaces the packager's own count, and counting goes on from
    // it: the next frame without a number gets 101.
    numbered.frameSeq = 100;
    ASSERT_EQ(0, k.feed(numbered));
    ASSERT_EQ(0, k.feed(video(payload(50), 1)));
    const uint32_t seq[4] = {1, 2, 100, 101};
    // Without time stamps the milliseconds are the sequence number times the frame duration, 1000
    // / 25 = 40, so number 100 gives 4000.
    const uint16_t ms[4] = {40, 80, 4000, 4040};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seq[i], le32(k.outputs[i].bytes.data() + 8));
        EXPECT_EQ(ms[i], le16(k.outputs[i].bytes.data() + 20));
    }
    // The parser reads the numbers back (and marks the gap from 2 to 100).
    const auto parsed = parseKav(k.all());
    // The marked gap leaves the exact number of entries open, so the ends of the list are compared
    // instead of fixed indexes.
    ASSERT_GE(parsed.size(), 4u);
    EXPECT_EQ(1, parsed.front().info.frameSeq);
    EXPECT_EQ(101, parsed.back().info.frameSeq);
    // Audio takes the other counter and the last video milliseconds.
    ASSERT_EQ(0, k.feed(audio(payload(160), SG_ENC_G711A, 8000)));
    EXPECT_EQ(1u, le32(k.outputs[4].bytes.data() + 8));
    EXPECT_EQ(4040, le16(k.outputs[4].bytes.data() + 20));
}

TEST(KavPacket, TimestampsGiveMillisecondsModulo65536) {
    Collector k(PACKAGE_KAV);
    const std::vector<uint8_t> fBody = nal(0x65, 100);
    SGFrameInfo f = video(fBody, 0);
    f.timeStamp = 70000;
    ASSERT_EQ(0, k.feed(f));
    // The field has 16 bits and wraps: 70000 - 65536 = 4464.
    EXPECT_EQ(70000 % 65536, le16(k.outputs[0].bytes.data() + 20));
}

TEST(KavPacket, AudioBlocksByBitRate) {
    // A bit rate selects the 8-byte block 0x8C, and a bit rate of 0 the short 0x83, where bitIndex
    // goes unchecked. 12345 Hz has no entry in the rate table and is written as index 0, so the
    // parser cannot give that rate back and the comparison below is left out.
    struct Case {
        int32_t rate;
        int32_t bitRate;
        uint8_t tag;
        uint8_t rateIndex;
        uint8_t bitIndex;
    } cases[] = {{44100, 32000, 0x8C, 8, 2},
                 {8000, 0, 0x83, 2, 0},
                 {16000, 16000, 0x8C, 4, 1},
                 {12345, 0, 0x83, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Collector k(PACKAGE_KAV);
        const std::vector<uint8_t> aBody = payload(200);
        SGFrameInfo a = audio(aBody, SG_ENC_AAC, c.rate, 2);
        a.bitRate = c.bitRate;
        ASSERT_EQ(0, k.feed(a));
        const std::vector<uint8_t>& f = k.outputs[0].bytes;
        EXPECT_EQ(0xF0, f[4]);
        const auto list = blocks(f);
        const std::vector<uint8_t>* b = findBlock(list, c.tag);
        ASSERT_NE(nullptr, b);
        if (c.tag == 0x8C) {
            EXPECT_EQ(2, (*b)[2]);
            EXPECT_EQ(SG_ENC_AAC, (*b)[3]);
            EXPECT_EQ(c.rateIndex, (*b)[4]);
            EXPECT_EQ(c.bitIndex, (*b)[5]);
        } else {
            EXPECT_EQ(c.rateIndex, (*b)[3]);
        }
        const auto parsed = parseKav(f);
        ASSERT_EQ(1u, parsed.size());
        EXPECT_EQ(2u, parsed[0].info.frameType);
        if (c.rateIndex != 0) {
            EXPECT_EQ(c.rate, parsed[0].info.samplesPerSec);
        }
        EXPECT_EQ(2, parsed[0].info.channels);
        if (c.tag == 0x8C) {
            EXPECT_EQ(static_cast<uint32_t>(c.bitRate), parsed[0].info.bitsPerSecond);
        }
    }
}

TEST(KavPacket, EncryptedRegionDecryptsWithTheKey) {
    const std::vector<uint8_t> key = payload(16, 0x30);
    Collector k(PACKAGE_KAV);
    // The collector holds the packager by its general handle; the key setter is reached through
    // the concrete class.
    auto* packet = static_cast<CKavPacket*>(k.handle);
    ASSERT_EQ(0, packet->setEncryptKey(0, key.data(), 16));
    const std::vector<uint8_t> body = payload(300);
    SGFrameInfo f = video(body, 0);
    f.encryptOffset = 10;
    // Only whole 16-byte AES blocks are encrypted: 100 / 16 gives 6 blocks, 96 bytes, so payload
    // bytes 10 to 105 change and clear data resumes at 106.
    f.encryptLength = 100;
    ASSERT_EQ(0, k.feed(f));
    const std::vector<uint8_t>& out = k.outputs[0].bytes;
    const uint32_t start = 24 + out[22];
    // 96 bytes changed, the 4 after them and the rest clear.
    EXPECT_NE(0, std::memcmp(out.data() + start + 10, body.data() + 10, 16));
    EXPECT_EQ(0, std::memcmp(out.data() + start, body.data(), 10));
    EXPECT_EQ(0, std::memcmp(out.data() + start + 106, body.data() + 106, body.size() - 106));
    const auto list = blocks(out);
    const std::vector<uint8_t>* b = findBlock(list, 0x95);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(10, le16(b->data() + 2));
    // The block keeps the length that was asked for, 100, not the 96 bytes really encrypted, so a
    // reader has to round down in the same way.
    EXPECT_EQ(100, le16(b->data() + 4));
    // The CRC covers the payload as written.
    const std::vector<uint8_t>* c = findBlock(list, 0x88);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(crc32(out.data() + start, static_cast<uint32_t>(body.size())), le32(c->data() + 1));
    const auto parsed = parseKav(out, key);
    ASSERT_EQ(1u, parsed.size());
    EXPECT_EQ(body, parsed[0].body);
}

TEST(KavPacket, KeyKindOtherThanAesLeavesNoKey) {
    Collector k(PACKAGE_KAV);
    auto* packet = static_cast<CKavPacket*>(k.handle);
    const std::vector<uint8_t> key = payload(16);
    ASSERT_EQ(0, packet->setEncryptKey(0, key.data(), 16));
    // The first call set a working key, so this one shows that a refused kind also drops the key
    // already there. The frame below then goes out clear and without the 0x95 block, although it
    // asks for encryption.
    EXPECT_EQ(3, packet->setEncryptKey(1, key.data(), 16));
    const std::vector<uint8_t> fBody = payload(200);
    SGFrameInfo f = video(fBody, 0);
    f.encryptLength = 100;
    ASSERT_EQ(0, k.feed(f));
    EXPECT_EQ(nullptr, findBlock(blocks(k.outputs[0].bytes), 0x95));
    EXPECT_EQ(0, std::memcmp(k.outputs[0].bytes.data() + 24 + k.outputs[0].bytes[22], f.data, f.length));
}

TEST(KavPacket, ShortRegionStaysClear) {
    Collector k(PACKAGE_KAV);
    const std::vector<uint8_t> key = payload(16);
    static_cast<CKavPacket*>(k.handle)->setEncryptKey(0, key.data(), 16);
    const std::vector<uint8_t> fBody = payload(20);
    SGFrameInfo f = video(fBody, 0);
    f.encryptOffset = 10;
    f.encryptLength = 100;  // only 10 bytes left after the offset
    ASSERT_EQ(0, k.feed(f));
    // The region is cut to the 10 bytes that are left, less than one AES block. Nothing is
    // encrypted, and the block that announces a region is left out as well.
    EXPECT_EQ(nullptr, findBlock(blocks(k.outputs[0].bytes), 0x95));
}

TEST(KavPacket, RefusalsAndErrors) {
    Collector k(PACKAGE_KAV);
    const std::vector<uint8_t> body = payload(100);
    EXPECT_EQ(3, k.feed(video(body, 1)));  // before a key frame
    EXPECT_EQ(5, k.feed(video(body, 0, 320, 240, 25, 5)));
    SGFrameInfo silent = audio(body, 0, 8000);
    EXPECT_EQ(5, k.feed(silent));
    SGFrameInfo unknown = video(body, 0);
    unknown.frameType = 7;
    EXPECT_EQ(3, k.feed(unknown));
    SGFrameInfo empty = video(body, 0);
    empty.length = 0;
    EXPECT_EQ(3, k.feed(empty));
    // Each refusal has to leave the output empty, so a rejected frame cannot damage the stream.
    EXPECT_TRUE(k.outputs.empty());
    // A data frame needs no key frame before it: no video frame has been accepted at this point.
    // Its subtype goes unchanged into byte 5.
    SGFrameInfo data = testsupport::frameRecord(body, SG_FRAME_DATA, 0);
    data.frameSubType = 5;
    EXPECT_EQ(0, k.feed(data));
    ASSERT_EQ(1u, k.outputs.size());
    EXPECT_EQ(0xF1, k.outputs[0].bytes[4]);
    EXPECT_EQ(5, k.outputs[0].bytes[5]);
}

TEST(KavPacket, PacketTooSmallForTheFrameGetsNothing) {
    CKavPacket k(PACKAGE_KAV, nullptr);
    const std::vector<uint8_t> body = payload(1000);
    SGFrameInfo f = video(body, 0);
    Korvex::Memory::CPacket small(500, 0);
    // 500 bytes cannot hold the 1000-byte payload. The failed call must leave the packager usable,
    // because the same key frame goes into the larger packet next.
    EXPECT_EQ(3, k.inputFrameTo(&f, &small));
    Korvex::Memory::CPacket big(4096, 0);
    ASSERT_EQ(0, k.inputFrameTo(&f, &big));
    // Header, payload and trailer alone take 24 + 1000 + 8 = 1032 bytes; the extension blocks of a
    // key frame come on top.
    ASSERT_GT(big.size(), 1032u);
    EXPECT_EQ(big.size(), le32(big.getBuffer() + 12));
}

TEST(KavPacket, ExtensionBlocksThatDoNotFitAreLeftOutButLaterOnesStay) {
    Collector k(PACKAGE_KAV);
    // The frame record only points to these entries, so they must live until the last feed.
    std::vector<SGBlockEntry> entries(16, SGBlockEntry{1, 2, 3, 4, 5, 0});
    const std::vector<uint8_t> fBody = payload(100);
    SGFrameInfo f = video(fBody, 0);
    f.blockListPresent = 1;
    f.blocksPerRow = 4;
    f.blockRows = 4;  // 8 + 256 bytes: too long
    f.blocks = entries.data();
    f.tpCompanyType = 7;
    f.tpStreamHeaderLength = 40;
    f.maTotalChannels = 4;
    f.maCurrentChannel = 2;
    ASSERT_EQ(0, k.feed(f));
    const auto list = blocks(k.outputs[0].bytes);
    EXPECT_EQ(nullptr, findBlock(list, 0x99));
    ASSERT_NE(nullptr, findBlock(list, 0x92));
    ASSERT_NE(nullptr, findBlock(list, 0x96));
    // A list that fits goes in.
    f.blocksPerRow = 2;
    f.blockRows = 2;
    ASSERT_EQ(0, k.feed(f));
    const auto second = blocks(k.outputs[1].bytes);
    const std::vector<uint8_t>* b = findBlock(second, 0x99);
    ASSERT_NE(nullptr, b);
    // The 2 by 2 list takes 8 + 16 * 4 = 72 bytes and fits beside the other blocks of the frame.
    EXPECT_EQ(8u + 64u, b->size());
    const auto parsed = parseKav(k.all());
    ASSERT_EQ(2u, parsed.size());
    EXPECT_EQ(7, parsed[1].info.tpCompanyType);
    EXPECT_EQ(40, parsed[1].info.tpStreamHeaderLength);
    EXPECT_EQ(4, parsed[1].info.maTotalChannels);
    EXPECT_EQ(2, parsed[1].info.maCurrentChannel);
    EXPECT_EQ(2, parsed[1].info.slicesAcross);
}

TEST(KavPacket, EncodeTypeLists) {
    CKavPacket k(PACKAGE_KAV, nullptr);
    const SGEncodeTypeInfo* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(0, k.getEncodeTypes(0, &list, &count));
    EXPECT_EQ(6u, count);
    ASSERT_EQ(0, k.getSupportedEncodeTypes(1, &list, &count));
    ASSERT_EQ(5u, count);
    EXPECT_EQ(28, list[0].encodeType);
    // A kind outside the known ones is refused with 3 here, the same code as for bad frames.
    EXPECT_EQ(3, k.getEncodeTypes(2, &list, &count));
}

}  // namespace
