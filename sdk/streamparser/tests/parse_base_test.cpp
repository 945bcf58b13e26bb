#include "streamparser/stream_parse_base.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "streamparser/sp_result.h"
#include "testsupport/toy_parser.h"

using namespace Korvex::StreamParser;
using toy::appendFrame;
using toy::CCollector;
using toy::CToyParser;
using toy::Frame;

namespace {

struct Harness {
    CLogicData data;
    CToyParser parser;
    CCollector frames{&data};
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor. The same holds for feed(), which returns a value.
    explicit Harness(bool trustLength = false) : parser(trustLength) { EXPECT_EQ(SP_OK, data.Init(0)); }
    int feed(const std::vector<uint8_t>& bytes, size_t from, size_t length)
    {
        EXPECT_EQ(SP_OK, data.Attach(bytes.data() + from, static_cast<int32_t>(length)));
        return parser.ParseData(&data, &frames);
    }
    int feed(const std::vector<uint8_t>& bytes) { return feed(bytes, 0, bytes.size()); }
};

// The length comes from the string object, so zero bytes survive only if the caller built the
// string with an explicit count. A plain literal would stop at its first zero.
std::vector<uint8_t> text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

TEST(CStreamParseBase, NullArgumentsAreRefused)
{
    Harness h;
    EXPECT_EQ(SP_ERR_ARGUMENT, h.parser.ParseData(nullptr, &h.frames));
    EXPECT_EQ(SP_ERR_ARGUMENT, h.parser.ParseData(&h.data, nullptr));
}

TEST(CStreamParseBase, TwoFramesBackToBackAndTheirPositions)
{
    Harness h;
    std::vector<uint8_t> bytes = text("xx");
    appendFrame(bytes, 1, "hello");
    appendFrame(bytes, 2, "TOYworld");  // the next head right at the end of the first
    bytes.push_back('z');
    EXPECT_EQ(SP_OK, h.feed(bytes));
    ASSERT_EQ(2u, h.frames.frames.size());
    // Offsets count from the start of the stream. "xx" puts the first head at 2; the head is 9
    // bytes (4 magic, 4 length, 1 sequence), so the body starts at 11. Five bytes of "hello" end
    // the frame at 16, where the second one begins.
    EXPECT_EQ(2, h.frames.frames[0].frameOffset);
    EXPECT_EQ(11, h.frames.frames[0].bodyOffset);
    EXPECT_EQ(1, h.frames.frames[0].seq);
    EXPECT_EQ(16, h.frames.frames[1].frameOffset);
    EXPECT_EQ(25, h.frames.frames[1].bodyOffset);
    // The length field is little-endian and covers the head too: 9 + 8 bytes of "TOYworld" = 17 =
    // 0x11. The count of 17 is needed because of the zeros in the literal. The "TOY" inside the
    // payload must not be taken for a new head.
    EXPECT_EQ(std::string("TOYF\x11\0\0\0\x02TOYworld", 17), h.frames.frames[1].bytes);
    EXPECT_EQ(1, h.parser.begins);
    EXPECT_EQ(1, h.parser.ends);
    // With no frame pending the last four bytes stay buffered.
    EXPECT_EQ(SP_OK, h.feed(bytes, 0, 0));
    // The input had 2 + 14 + 17 + 1 = 34 bytes, so 30 are gone after the second, empty pass.
    EXPECT_EQ(4, h.data.GetSize());
}

TEST(CStreamParseBase, HeadAtTheEndWaitsForTheRest)
{
    Harness h;
    std::vector<uint8_t> bytes = text("junk");
    appendFrame(bytes, 7, "payload");
    // The block ends right after the magic, before the length field, so the frame cannot be
    // measured yet. The scanner has to keep the head and report offset 4 later, counted over both
    // blocks.
    EXPECT_EQ(SP_OK, h.feed(bytes, 0, 8));  // "junk" + "TOYF"
    EXPECT_TRUE(h.frames.frames.empty());
    EXPECT_EQ(SP_OK, h.feed(bytes, 8, bytes.size() - 8));
    ASSERT_EQ(1u, h.frames.frames.size());
    EXPECT_EQ(4, h.frames.frames[0].frameOffset);
    EXPECT_EQ(7, h.frames.frames[0].seq);
}

TEST(CStreamParseBase, AHeadSplitOverTinyFirstInputsIsNotLost)
{
    Harness h;
    std::vector<uint8_t> bytes;
    appendFrame(bytes, 3, "abc");
    // Three bytes are fewer than the four of the magic, so no head can be recognised until the
    // next one-byte block completes it.
    EXPECT_EQ(SP_OK, h.feed(bytes, 0, 3));  // "TOY": kept whole
    EXPECT_EQ(SP_OK, h.feed(bytes, 3, 1));
    EXPECT_EQ(SP_OK, h.feed(bytes, 4, bytes.size() - 4));
    ASSERT_EQ(1u, h.frames.frames.size());
    EXPECT_EQ(0, h.frames.frames[0].frameOffset);
}

TEST(CStreamParseBase, DamagedFrameWaitsForTheNextSyncCode)
{
    Harness h;
    std::vector<uint8_t> bytes;
    appendFrame(bytes, 1, "Dbroken");  // fails the check
    const size_t damagedEnd = bytes.size();
    appendFrame(bytes, 2, "good");
    // The damaged frame is 9 + 7 = 16 bytes long, so this block of 18 ends with "TO", half of the
    // next magic. A frame that fails its check is held back until a whole sync code confirms where
    // it ends.
    EXPECT_EQ(SP_OK, h.feed(bytes, 0, damagedEnd + 2));
    EXPECT_TRUE(h.frames.frames.empty());  // no sync code yet
    EXPECT_EQ(SP_OK, h.feed(bytes, damagedEnd + 2, bytes.size() - damagedEnd - 2));
    ASSERT_EQ(2u, h.frames.frames.size());
    EXPECT_EQ(static_cast<uint32_t>(SP_VALID_DAMAGED), h.frames.frames[0].valid);
    EXPECT_EQ(static_cast<int64_t>(damagedEnd), static_cast<int64_t>(h.frames.frames[0].bytes.size()));
    EXPECT_EQ(static_cast<uint32_t>(SP_VALID_OK), h.frames.frames[1].valid);
    EXPECT_EQ(static_cast<int64_t>(damagedEnd), h.frames.frames[1].frameOffset);
}

TEST(CStreamParseBase, ABadLengthIsDamagedUpToTheNextHead)
{
    Harness h;
    // The length field says 3, less than the 9-byte head, so it cannot be used to find the end.
    // The frame is cut at the next magic instead: 4 + 4 + 1 + 2 = 11 bytes, zeros included by the
    // explicit count.
    std::vector<uint8_t> bytes = text(std::string("TOYF\x03\0\0\0\x01zz", 11));
    appendFrame(bytes, 2, "next");
    EXPECT_EQ(SP_OK, h.feed(bytes));
    ASSERT_EQ(2u, h.frames.frames.size());
    EXPECT_EQ(static_cast<uint32_t>(SP_VALID_DAMAGED), h.frames.frames[0].valid);
    EXPECT_EQ(11u, h.frames.frames[0].bytes.size());
    EXPECT_EQ(11, h.frames.frames[1].frameOffset);
}

TEST(CStreamParseBase, ALengthBelowTheHeadNeverStallsTheScan)
{
    // Lengths 0 .. 3 taken as they stand would rescan the same head.
    for (uint8_t length = 0; length < 4; ++length) {
        // With true the toy parser hands on the length field unchecked, so the base class itself
        // has to cope with it.
        Harness h(true);
        std::vector<uint8_t> bytes = text("TOYF");
        bytes.insert(bytes.end(), {length, 0, 0, 0, 9});
        appendFrame(bytes, 2, "after");
        EXPECT_EQ(SP_OK, h.feed(bytes));
        ASSERT_EQ(2u, h.frames.frames.size()) << int(length);
        EXPECT_EQ(static_cast<uint32_t>(SP_VALID_DAMAGED), h.frames.frames[0].valid);
        // The damaged frame shrinks to the four magic bytes, which is enough to move the scan past
        // this head. The five bytes up to the next head at 9 belong to no frame.
        EXPECT_EQ("TOYF", h.frames.frames[0].bytes);
        EXPECT_EQ(9, h.frames.frames[1].frameOffset);
    }
}

TEST(CFrameHelper, PFrameBeforeAnyIFrameGetsZeroes)
{
    struct Helper : CFrameHelper {
    } helper;
    SPFrameInfo p{};
    p.frameType = SP_FRAME_VIDEO;
    p.frameSubType = 1;
    p.width = 640;
    p.height = 480;
    p.frameRate = 30;
    p.encodeType = 2;
    helper.FillVideoInfo(&p);
    EXPECT_EQ(0, p.width);
    EXPECT_EQ(0, p.height);
    EXPECT_EQ(0, p.frameRate);
    EXPECT_EQ(0u, p.encodeType);

    SPFrameInfo i{};
    i.frameType = SP_FRAME_VIDEO;
    i.frameSubType = 0;
    i.width = 704;
    i.height = 576;
    i.encodeType = 2;
    i.deinterlace = 1;
    i.mediaFlag = 5;
    i.timeStamp = 1234;
    helper.FillVideoInfo(&i);
    EXPECT_EQ(25, i.frameRate);  // an I frame without a rate gets 25

    SPFrameInfo next{};
    next.frameType = SP_FRAME_VIDEO;
    next.frameSubType = 2;
    next.timeStamp = 99;
    helper.FillVideoInfo(&next);
    EXPECT_EQ(704, next.width);
    EXPECT_EQ(576, next.height);
    EXPECT_EQ(25, next.frameRate);
    EXPECT_EQ(2u, next.encodeType);
    EXPECT_EQ(1u, next.deinterlace);
    EXPECT_EQ(5, next.mediaFlag);
    EXPECT_EQ(99u, next.timeStamp);  // only the six fields are inherited
}

namespace {

// Random junk and frames (some damaged by the check, some by their length)
// that never contain the magic by accident.
std::vector<uint8_t> makeStream(std::mt19937& rng, int frames)
{
    std::vector<uint8_t> out;
    auto junk = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = static_cast<uint8_t>(rng());
            // Swapping 'T' out keeps the magic from starting inside random bytes. The length field
            // cannot start it either: a frame is at most 9 + 2999 + 1 = 3009 = 0x0BC1 bytes, so a
            // low byte equal to 'T' is followed by 0x0B or less, not by 'O'.
            out.push_back(b == 'T' ? 't' : b);
        }
    };
    for (int f = 0; f < frames; ++f) {
        junk(rng() % 40);
        std::string payload;
        size_t n = rng() % 3000;
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(rng());
            payload.push_back(c == 'T' ? 't' : c);
        }
        switch (rng() % 8) {
        case 0:
            payload.insert(payload.begin(), 'D');
            appendFrame(out, static_cast<uint8_t>(f), payload);
            break;
        case 1:
            // A head whose length of 2 is below the head size, with no sequence byte of its own;
            // the junk after it may even be empty, so the next head can follow at once.
            out.insert(out.end(), {'T', 'O', 'Y', 'F', 2, 0, 0, 0});
            junk(rng() % 20);
            break;
        default:
            appendFrame(out, static_cast<uint8_t>(f), payload);
            break;
        }
    }
    return out;
}

// The cuts are ascending end offsets: each piece runs from the previous cut to this one, and two
// equal cuts give an empty piece. The last cut must be the stream size, or the tail is not parsed.
std::vector<Frame> parseInPieces(const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts)
{
    Harness h;
    size_t from = 0;
    for (size_t cut : cuts) {
        // Each piece is a block of its own, freed after its pass, so a
        // parser that kept a pointer into an old block is caught.
        std::vector<uint8_t> piece(stream.begin() + from, stream.begin() + cut);
        // The extra byte keeps data() from being null for an empty piece. It is not part of the
        // input, since the length passed on is still cut - from.
        piece.push_back(0);
        EXPECT_EQ(SP_OK, h.data.Attach(piece.data(), static_cast<int32_t>(cut - from)));
        EXPECT_EQ(SP_OK, h.parser.ParseData(&h.data, &h.frames));
        from = cut;
    }
    return h.frames.frames;
}

}  // namespace

TEST(CStreamParseBase, AnySplitGivesTheSameFramesAsOneBlock)
{
    // A fixed seed, and raw generator output instead of the library's distributions, give the same
    // streams on each platform.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 60; ++round) {
        const std::vector<uint8_t> stream = makeStream(rng, 25);
        const std::vector<Frame> whole = parseInPieces(stream, {stream.size()});
        // Keeps the comparison from passing on two empty results. The limit is below 25 because a
        // damaged frame at the end still waits for a head that does not come.
        ASSERT_GE(whole.size(), 15u);
        std::vector<size_t> cuts;
        size_t at = 0;
        while (at < stream.size()) {
            // Mostly small pieces, now and then an empty or a long one.
            size_t step = rng() % 10 == 0 ? rng() % 5000 : rng() % 64;
            // Clamping makes the last cut equal the stream size, which also ends the loop. A step
            // of 0 repeats the previous cut and so yields an empty piece.
            at = std::min(stream.size(), at + step);
            cuts.push_back(at);
        }
        const std::vector<Frame> split = parseInPieces(stream, cuts);
        // Fatal, because the loop below uses the indexes of whole on split.
        ASSERT_EQ(whole.size(), split.size()) << "round " << round;
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_TRUE(whole[i] == split[i]) << "round " << round << " frame " << i << " at "
                                              << whole[i].frameOffset << " / " << split[i].frameOffset;
        }
    }
}
