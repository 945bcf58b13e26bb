// PES header reading, rates from time stamps, ADTS headers, box search and
// NAL prefix rewriting; the frame copy list.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/es_helpers.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/sp_result.h"

using namespace Korvex::StreamParser;

namespace {

typedef std::vector<uint8_t> Bytes;

// A PES header with the given packet length, header data length and PTS
// (none when pts < 0).
Bytes pes(uint16_t packetLength, uint8_t headerData, int64_t pts)
{
    Bytes b = {0, 0, 1, 0xE0, static_cast<uint8_t>(packetLength >> 8), static_cast<uint8_t>(packetLength), 0x80,
               static_cast<uint8_t>(pts >= 0 ? 0x80 : 0), headerData};
    const uint64_t p = pts >= 0 ? static_cast<uint64_t>(pts) : 0;
    b.push_back(static_cast<uint8_t>(0x21 | ((p >> 29) & 0x0E)));
    b.push_back(static_cast<uint8_t>(p >> 22));
    b.push_back(static_cast<uint8_t>(((p >> 14) & 0xFE) | 1));
    b.push_back(static_cast<uint8_t>(p >> 7));
    b.push_back(static_cast<uint8_t>(((p << 1) & 0xFE) | 1));
    return b;
}

// Exact-size heap copy, so that a read past the end shows under ASan.
std::unique_ptr<uint8_t[]> exact(const Bytes& b)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
    std::memcpy(p.get(), b.data(), b.size());
    return p;
}

}  // namespace

TEST(EsHelpers, ParsePESHeader)
{
    Bytes b = pes(1000, 5, 0x1ABCDEF01LL);
    b.resize(40, 0x11);
    PESHeaderInfo info{};
    ASSERT_EQ(SP_OK, ParsePESHeader(b.data(), static_cast<int32_t>(b.size()), &info));
    EXPECT_EQ(1006u, info.totalLength);
    EXPECT_EQ(1000u - 5 - 3, info.payloadLength);
    EXPECT_EQ(14u, info.headerLength);
    // Bit 32 of the PTS falls off.
    EXPECT_EQ(0xABCDEF01u, info.timeStamp);
    uint32_t prefix;
    std::memcpy(&prefix, b.data(), 4);
    EXPECT_EQ(prefix, info.prefix);

    Bytes zero = pes(0, 5, 9000);
    ASSERT_EQ(SP_OK, ParsePESHeader(zero.data(), static_cast<int32_t>(zero.size()), &info));
    EXPECT_EQ(0u, info.totalLength);
    EXPECT_EQ(0u, info.payloadLength);
    EXPECT_EQ(9000u, info.timeStamp);

    Bytes none = pes(100, 0, -1);
    ASSERT_EQ(SP_OK, ParsePESHeader(none.data(), static_cast<int32_t>(none.size()), &info));
    EXPECT_EQ(0u, info.timeStamp);

    // Twelve bytes are enough for the fixed fields; the PTS bytes past them
    // are not read.
    const Bytes full = pes(100, 5, 9000);
    const Bytes twelve(full.begin(), full.begin() + 12);
    auto p = exact(twelve);
    ASSERT_EQ(SP_OK, ParsePESHeader(p.get(), 12, &info));
    EXPECT_EQ(0u, info.timeStamp);

    PESHeaderInfo untouched;
    std::memset(&untouched, 0x5A, sizeof(untouched));
    PESHeaderInfo out = untouched;
    EXPECT_EQ(16, ParsePESHeader(nullptr, 20, &out));
    EXPECT_EQ(SP_ERR_ARGUMENT, ParsePESHeader(b.data(), 11, &out));
    Bytes bad = b;
    bad[2] = 2;
    EXPECT_EQ(SP_ERR_ARGUMENT, ParsePESHeader(bad.data(), 40, &out));
    EXPECT_EQ(0, std::memcmp(&out, &untouched, sizeof(out)));
}

// A packet length shorter than its own header (header data + 3 bytes) is
// refused; the payload length would wrap to about 4 GiB. Exactly the header
// is an empty payload.
TEST(EsHelpers, ParsePESHeaderRefusesAPacketShorterThanItsHeader)
{
    struct Case {
        uint16_t packetLength;
        uint8_t headerData;
        int result;
        uint32_t payload;
    };
    const Case cases[] = {
        {7, 5, SP_ERR_ARGUMENT, 0},  // the 13-byte input fuzzing found
        {2, 0, SP_ERR_ARGUMENT, 0},
        {0x00FF, 0xFF, SP_ERR_ARGUMENT, 0},
        {8, 5, SP_OK, 0},
        {3, 0, SP_OK, 0},
        {9, 5, SP_OK, 1},
        {0x0102, 0xFF, SP_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packetLength << "/" << int(c.headerData));
        Bytes b = pes(c.packetLength, c.headerData, 9000);
        b.resize(13);
        auto p = exact(b);
        PESHeaderInfo info;
        std::memset(&info, 0x5A, sizeof(info));
        ASSERT_EQ(c.result, ParsePESHeader(p.get(), 13, &info));
        if (c.result == SP_OK) {
            EXPECT_EQ(c.payload, info.payloadLength);
            EXPECT_EQ(c.packetLength + 6u, info.totalLength);
        } else {
            EXPECT_EQ(0x5A5A5A5Au, info.payloadLength);
        }
    }
}

TEST(EsHelpers, GetPESPayload)
{
    Bytes b = pes(200, 5, 0);
    b.resize(206, 0x22);
    PESPayload payload{};
    EXPECT_EQ(206, GetPESPayload(b.data(), 206, &payload));
    EXPECT_EQ(b.data() + 14, payload.data);
    EXPECT_EQ(192, payload.length);
    // Only part of the packet there: the payload ends with it.
    auto part = exact(Bytes(b.begin(), b.begin() + 50));
    EXPECT_EQ(206, GetPESPayload(part.get(), 50, &payload));
    EXPECT_EQ(36, payload.length);
    // A header longer than what is there: no payload.
    Bytes longHeader = pes(200, 100, 0);
    EXPECT_EQ(206, GetPESPayload(longHeader.data(), static_cast<int32_t>(longHeader.size()), &payload));
    EXPECT_EQ(0, payload.length);
    EXPECT_EQ(nullptr, payload.data);
    // Fewer bytes than the fixed header: nothing read.
    auto tiny = exact({0, 0, 1, 0xE0, 0, 10});
    EXPECT_EQ(0, GetPESPayload(tiny.get(), 6, &payload));
    EXPECT_EQ(0, payload.length);
}

TEST(EsHelpers, RateFromPTS)
{
    uint32_t previous = 0;
    const Bytes a = pes(100, 5, 3600);
    const Bytes b = pes(100, 5, 7200);
    const Bytes c = pes(100, 5, 10200);
    const Bytes back = pes(100, 5, 5000);
    EXPECT_EQ(-1, RateFromPTS(a.data(), 14, &previous));
    EXPECT_EQ(3600u, previous);
    EXPECT_EQ(25, RateFromPTS(b.data(), 14, &previous));
    EXPECT_EQ(-1, RateFromPTS(b.data(), 14, &previous));
    EXPECT_EQ(30, RateFromPTS(c.data(), 14, &previous));
    EXPECT_EQ(0, RateFromPTS(back.data(), 14, &previous));
    EXPECT_EQ(5000u, previous);
    const Bytes none = pes(100, 0, -1);
    EXPECT_EQ(-1, RateFromPTS(none.data(), 14, &previous));
    EXPECT_EQ(5000u, previous);
    // Too short to hold the PTS: not read.
    auto shortHeader = exact(Bytes(a.begin(), a.begin() + 13));
    EXPECT_EQ(-1, RateFromPTS(shortHeader.get(), 13, &previous));
    EXPECT_EQ(5000u, previous);
}

TEST(EsHelpers, MakeADTSHeaderVectors)
{
    const struct {
        Bytes config;
        int32_t payload;
        Bytes header;
    } rows[] = {
        {{0x12, 0x10}, 200, {0xFF, 0xF1, 0x50, 0x80, 0x19, 0xFF, 0xFC}},
        // 48 kHz mono, 100 bytes: index 3, channel 1, length 107.
        {{0x11, 0x88}, 100, {0xFF, 0xF1, 0x4C, 0x40, 0x0D, 0x7F, 0xFC}},
        // Object type 5 (HE) is still written as LC; 8 kHz index 11.
        {{0x2D, 0x88}, 0, {0xFF, 0xF1, 0x6C, 0x40, 0x00, 0xFF, 0xFC}},
        // Longest frame the 13-bit field holds.
        {{0x12, 0x10}, 8184, {0xFF, 0xF1, 0x50, 0x83, 0xFF, 0xFF, 0xFC}},
    };
    for (const auto& r : rows) {
        uint8_t out[7] = {0};
        ASSERT_EQ(0, MakeADTSHeader(r.config.data(), 2, r.payload, out));
        EXPECT_EQ(r.header, Bytes(out, out + 7)) << r.payload;
    }
    // A channel code of 8 or more does not spill into the next fields.
    const Bytes wide = {0x12, 0x48};
    uint8_t out[7];
    ASSERT_EQ(0, MakeADTSHeader(wide.data(), 2, 200, out));
    EXPECT_EQ(0x50, out[2]);
    EXPECT_EQ(0x40, out[3] & 0xC0);
    EXPECT_EQ(0x19, out[4]);

    uint8_t untouched[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(-1, MakeADTSHeader(nullptr, 2, 10, untouched));
    EXPECT_EQ(-1, MakeADTSHeader(wide.data(), 1, 10, untouched));
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7}), Bytes(untouched, untouched + 7));
}

TEST(EsHelpers, FindBoxOffset)
{
    const uint8_t moov[4] = {'m', 'o', 'o', 'v'};
    Bytes b = {0, 0, 0, 8, 'm', 'o', 'o', 'v', 0, 0};
    EXPECT_EQ(0, FindBoxOffset(moov, b.data(), static_cast<int32_t>(b.size())));
    Bytes tail = {0, 0, 0, 0, 0, 0, 'm', 'o', 'o'};
    tail.push_back('v');
    EXPECT_EQ(2, FindBoxOffset(moov, tail.data(), 10));
    // The type starting within the last three bytes is not found.
    EXPECT_EQ(-1, FindBoxOffset(moov, tail.data(), 9));
    EXPECT_EQ(-1, FindBoxOffset(moov, tail.data(), 3));
    EXPECT_EQ(-1, FindBoxOffset(moov, nullptr, 10));
}

TEST(EsHelpers, ConvertLengthPrefixedNals)
{
    Bytes b = {0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 3, 0x41, 5, 6};
    uint8_t* end = ConvertLengthPrefixedNals(b.data(), b.data() + b.size());
    EXPECT_EQ(b.data() + b.size(), end);
    EXPECT_EQ(Bytes({0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 1, 0x41, 5, 6}), b);

    const struct {
        const char* name;
        Bytes bytes;
        size_t stop;
    } rows[] = {
        {"zero length", {0, 0, 0, 2, 9, 9, 0, 0, 0, 0, 7}, 6},
        {"top bit", {0x80, 0, 0, 1, 9}, 0},
        {"past the end", {0, 0, 0, 2, 9, 9, 0, 0, 0, 9, 1, 2}, 6},
        {"three bytes left", {0, 0, 0, 1, 9, 0, 0, 0}, 5},
    };
    for (const auto& r : rows) {
        Bytes copy = r.bytes;
        uint8_t* stop = ConvertLengthPrefixedNals(copy.data(), copy.data() + copy.size());
        EXPECT_EQ(r.stop, static_cast<size_t>(stop - copy.data())) << r.name;
        // Everything from the stop on is untouched.
        EXPECT_EQ(Bytes(r.bytes.begin() + r.stop, r.bytes.end()), Bytes(copy.begin() + r.stop, copy.end())) << r.name;
    }
}

TEST(BufferList, CopiesLiveUntilFreeAll)
{
    CSPBufferList list;
    const Bytes a = {1, 2, 3};
    EXPECT_EQ(nullptr, list.CopyAndKeep(a.data(), 0));
    EXPECT_EQ(nullptr, list.CopyAndKeep(a.data(), -1));
    EXPECT_EQ(nullptr, list.CopyAndKeep(nullptr, 3));
    EXPECT_EQ(0u, list.Count());
    uint8_t* c1 = list.CopyAndKeep(a.data(), 3);
    uint8_t* c2 = list.CopyAndKeep(a.data() + 1, 2);
    ASSERT_NE(nullptr, c1);
    ASSERT_NE(nullptr, c2);
    EXPECT_NE(a.data(), c1);
    EXPECT_EQ(a, Bytes(c1, c1 + 3));
    EXPECT_EQ(Bytes({2, 3}), Bytes(c2, c2 + 2));
    EXPECT_EQ(2u, list.Count());
    list.FreeAll();
    EXPECT_EQ(0u, list.Count());
    list.FreeAll();
    EXPECT_EQ(0u, list.Count());
    // Copies left at destruction are freed (LeakSanitizer checks).
    list.CopyAndKeep(a.data(), 3);
}

TEST(BufferList, EmptyFramesStayDeliverableAndLargeCopiesSurviveLaterOnes)
{
    CSPBufferList list;
    const Bytes a = {7, 8, 9};
    EXPECT_NE(nullptr, list.CopyFrame(nullptr, 0));
    EXPECT_NE(nullptr, list.CopyFrame(a.data(), 0));
    EXPECT_EQ(nullptr, list.CopyFrame(a.data(), -1));
    EXPECT_EQ(nullptr, list.CopyFrame(nullptr, 3));
    EXPECT_EQ(0u, list.Count());
    // A copy larger than any block, then small ones: none overwrites another.
    Bytes big(6 << 20);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 31);
    }
    const uint8_t* small1 = list.CopyFrame(a.data(), 3);
    const uint8_t* large = list.CopyFrame(big.data(), static_cast<int32_t>(big.size()));
    const uint8_t* small2 = list.CopyFrame(a.data() + 1, 2);
    ASSERT_NE(nullptr, small1);
    ASSERT_NE(nullptr, large);
    ASSERT_NE(nullptr, small2);
    EXPECT_EQ(a, Bytes(small1, small1 + 3));
    EXPECT_EQ(big, Bytes(large, large + big.size()));
    EXPECT_EQ(Bytes({8, 9}), Bytes(small2, small2 + 2));
    EXPECT_EQ(3u, list.Count());
    // After FreeAll the storage is reused and copies are whole again.
    list.FreeAll();
    const uint8_t* again = list.CopyFrame(big.data(), static_cast<int32_t>(big.size()));
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(big, Bytes(again, again + big.size()));
}
