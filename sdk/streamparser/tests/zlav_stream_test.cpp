// ZLAV frames are the private frames under other magic words; this table
// holds where the two parsers differ, on the same frames.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "es_test_util.h"
#include "kx_old_test_util.h"
#include "kxav_frames.h"
#include "streamparser/kxav_stream.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;

namespace {

// The same frame with "ZLAV" and "zlav" and the header sum made again
// (unless the frame was meant to have a bad one).
Bytes ToZlav(Bytes f, bool keepSum = false)
{
    const uint8_t old = f[0] + f[1] + f[2] + f[3];
    f[0] = 'Z';
    f[1] = 'L';
    f[2] = 'A';
    f[3] = 'V';
    const uint8_t now = f[0] + f[1] + f[2] + f[3];
    if (!keepSum) {
        f[23] = static_cast<uint8_t>(f[23] - old + now);
    }
    const size_t t = f.size() - 8;
    if (f[t] == 'k' && f[t + 1] == 'x' && f[t + 2] == 'a') {
        f[t] = 'z';
        f[t + 1] = 'l';
        f[t + 2] = 'a';
    }
    return f;
}

struct Expect {
    size_t frames;
    uint32_t streamType;
    uint32_t valid;
    int32_t frameLength;  // -1: the whole frame
    uint32_t millisecond;
    uint8_t aux4CountA;
};

struct Case {
    const char* name;
    kxav::Spec spec;
    Expect kxav;
    Expect zlav;
};

kxav::Spec With(std::function<void(kxav::Spec&)> f)
{
    kxav::Spec s;
    s.body = kxav::body(40);
    f(s);
    return s;
}

TEST(ZlavStream, DifferencesFromThePrivateFrames)
{
    const Case cases[] = {
        {"plain", With([](kxav::Spec&) {}), {1, 8, 0, -1, 0, 0}, {1, 150, 0, -1, 0, 0}},
        {"svc_block", With([](kxav::Spec& s) { s.ext = {0x94, 2, 1, 0}; }), {1, 13, 0, -1, 0, 0}, {1, 13, 0, -1, 0, 0}},
        {"millisecond_block", With([](kxav::Spec& s) { s.ext = {0xA0, 0, 0x34, 0x02}; }), {1, 8, 0, -1, 0x234, 0},
         {1, 150, 0, -1, 0, 0}},
        {"b4_block", With([](kxav::Spec& s) { s.ext = {0xB4, 8, 2, 3, 0, 0, 0, 0}; }), {1, 8, 0, -1, 0, 2},
         {1, 150, 0, -1, 0, 0}},
        // KXAV refuses the frame in its build (a 4-byte damaged frame and a
        // resynchronisation); ZLAV takes it and its check marks it whole.
        {"bad_trailer_magic", With([](kxav::Spec& s) { s.badTrailerMagic = true; }), {0, 0, 2, 4, 0, 0},
         {1, 150, 2, -1, 0, 0}},
        {"trailer_length_differs", With([](kxav::Spec& s) { s.trailerLength = 7; }), {0, 0, 2, 4, 0, 0},
         {1, 150, 11, -1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes k = kxav::make(c.spec);
        const Bytes z = ToZlav(k);
        for (int which = 0; which < 2; ++which) {
            const Expect& e = which == 0 ? c.kxav : c.zlav;
            std::unique_ptr<IStreamAnalzyer> parser(
                CreateStreamAnalyzerByType(which == 0 ? SP_STREAM_KXAV : SP_STREAM_ZLAV));
            ASSERT_NE(parser, nullptr);
            const Bytes& stream = which == 0 ? k : z;
            const auto frames = kx_old_test::FeedReadOnly(*parser, stream);
            SCOPED_TRACE(which == 0 ? "KXAV" : "ZLAV");
            if (e.frames == 0) {
                // Damaged head, then nothing that parses.
                ASSERT_FALSE(frames.empty());
                EXPECT_EQ(frames[0].info.valid, e.valid);
                EXPECT_EQ(frames[0].info.frameLength, e.frameLength);
                continue;
            }
            ASSERT_EQ(frames.size(), e.frames);
            const auto& f = frames[0].info;
            EXPECT_EQ(f.streamType, e.streamType);
            EXPECT_EQ(f.valid, e.valid);
            EXPECT_EQ(f.frameLength, e.frameLength < 0 ? static_cast<int32_t>(stream.size()) : e.frameLength);
            EXPECT_EQ(f.millisecond, e.millisecond);
            EXPECT_EQ(f.aux4CountA, e.aux4CountA);
        }
    }
}

TEST(ZlavStream, GarbageBetweenFramesIsPassedOver)
{
    kxav::Spec s;
    s.body = kxav::body(30);
    Bytes stream = ToZlav(kxav::make(s));
    es_test::Append(stream, {1, 2, 3, 4, 5, 6, 7});
    s.seq = 1;
    es_test::Append(stream, ToZlav(kxav::make(s)));
    CZLAVStream parser;
    EXPECT_EQ(parser.GetStreamType(), 150);
    const auto frames = kx_old_test::FeedReadOnly(parser, stream);
    size_t whole = 0;
    for (const auto& f : frames) {
        whole += f.info.valid == 0 ? 1 : 0;
    }
    EXPECT_EQ(whole, 2u);
    EXPECT_EQ(frames.back().info.frameSeq, 1);
    EXPECT_EQ(frames.back().offset, static_cast<int64_t>(stream.size() - (24 + 30 + 8)));
    // The private-frame parser finds none of them.
    CKXAVStream kxavParser;
    for (const auto& f : kx_old_test::FeedReadOnly(kxavParser, stream)) {
        EXPECT_NE(f.info.valid, 0u);
    }
}

// A stream of frames of all kinds (extension blocks, a damaged one between
// them) gives the same frames however it is cut.
TEST(ZlavStream, RandomCutsGiveTheSameFramesAsOneBlock)
{
    Bytes stream;
    for (uint32_t i = 0; i < 12; ++i) {
        kxav::Spec s;
        s.body = kxav::body(40 + 37 * i);
        s.seq = i;
        if (i % 3 == 1) {
            s.ext = {0xA0, 0, 0x34, 0x02};
        }
        s.badTrailerMagic = i == 7;
        es_test::Append(stream, ToZlav(kxav::make(s)));
    }
    CZLAVStream whole;
    const auto reference = es_test::Feed(whole, stream);
    ASSERT_GE(reference.size(), 12u);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        CZLAVStream cut;
        const auto frames = es_test::Feed(cut, stream, es_test::RandomPieces(stream.size(), seed, seed * 60));
        ASSERT_EQ(frames.size(), reference.size()) << seed;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i] == reference[i]) << "seed " << seed << " frame " << i;
        }
    }
}

// Lengths that cannot hold the frame's parts (a total below header, blocks
// and trailer; blocks running past their area): no read outside the frame,
// no negative body, and the next frame is found.
TEST(ZlavStream, LengthsThatCannotBeTakeNothingOutsideTheFrame)
{
    const struct {
        const char* name;
        int64_t total;
        Bytes ext;
    } rows[] = {
        {"total below the header and trailer", 28, {}},
        {"total below header, blocks and trailer", 24 + 8 + 7, {0xA0, 0, 0x34, 0x02, 0xA0, 0, 0x34, 0x02}},
        {"zero total", 0, {}},
        {"9C longer than its area", -1, {0x9C, 1, 0, 0, 0xFF, 0, 0, 0, 1, 2}},
        {"B0 data past its area", -1, {0xB0, 4, 0, 0, 0, 0, 0, 200}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxav::Spec bad;
        bad.body = kxav::body(24);
        bad.ext = r.ext;
        bad.total = r.total;
        kxav::Spec good;
        good.body = kxav::body(30);
        good.seq = 1;
        Bytes stream = ToZlav(kxav::make(bad));
        es_test::Append(stream, ToZlav(kxav::make(good)));
        CZLAVStream parser;
        const auto frames = kx_old_test::FeedReadOnly(parser, stream);
        ASSERT_FALSE(frames.empty());
        for (const auto& f : frames) {
            if (f.info.valid == 0) {
                ASSERT_GE(f.info.bodyLength, 0);
                ASSERT_GE(f.info.body, f.info.frame);
                ASSERT_LE(f.info.body + f.info.bodyLength, f.info.frame + f.info.frameLength);
            }
        }
        EXPECT_EQ(frames.back().info.valid, 0u);
        EXPECT_EQ(frames.back().info.frameSeq, 1);
        EXPECT_EQ(frames.back().bytes, ToZlav(kxav::make(good)));
    }
}

}  // namespace
