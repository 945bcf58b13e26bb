// The MP4 writer's layout, tables and refusals, read back from the file
// image its output records build.
#include <gtest/gtest.h>

#include <map>

#include "mp4_test_support.h"

using namespace mp4_test;

namespace {

// Both sets carry a four-byte start code, so the units themselves are 7 and 4 bytes long. The
// tests use those two lengths when they work out sample sizes and the avcC layout, so changing a
// byte count here changes the expected values there.
const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40};
const std::vector<uint8_t> kPps = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB};

// The slice length counts the start code: nal(0x65, 200) holds a unit of 196 bytes. A default key
// frame is thus 11 + 8 + 200 = 219 bytes, and it keeps that size when each start code is replaced
// by a four-byte length.
std::vector<uint8_t> keyFrame(size_t slice = 200)
{
    return concat({kSps, kPps, nal(0x65, slice)});
}

// Reads a table of 32-bit entries. skipWords is the number of words between the version/flags word
// and the entry count: 0 for stco and stss, 1 for stsz, whose common sample size comes first. A
// missing box gives an empty vector, so a comparison with expected entries fails instead of
// reading through an unset box.
std::vector<uint32_t> table(const std::vector<uint8_t>& b, const std::string& path, uint32_t skipWords, int trak = 0)
{
    Box box;
    if (!find(b, path, &box, trak)) {
        return {};
    }
    const uint8_t* p = payload(b, box);
    // With skipWords 1 the count is read at p + 8 and the entries start at p + 12; with 0 they are
    // at p + 4 and p + 8.
    const uint32_t count = be32(p + 4 + 4 * (skipWords));
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) {
        v.push_back(be32(p + 8 + 4 * skipWords + 4 * i));
    }
    return v;
}

std::vector<std::string> topLevel(const std::vector<uint8_t>& b)
{
    std::vector<std::string> names;
    for (const Box& box : walk(b, 0, b.size())) {
        // A box of size 0 gets a suffix on its name, so a broken layout fails the list comparison
        // and shows up in the failure text.
        names.push_back(box.size == 0 ? box.type + "(bad)" : box.type);
    }
    return names;
}

}  // namespace

// The offsets follow from the fixed start of the file: ftyp takes 32 bytes and the empty free box
// 8, so mdat starts at 40 and its first sample at 48. The feeding order of key frame, audio, P
// frame decides all later offsets.
TEST(Mp4Packager, DefaultLayoutAppendsTheIndexAndPatchesTheMediaSize)
{
    FileImage f(PACKAGE_MP4);
    ASSERT_NE(nullptr, f.handle);
    ASSERT_EQ(0, f.openCode);
    const std::vector<uint8_t> key = keyFrame();
    const std::vector<uint8_t> p = nal(0x41, 100);
    const std::vector<uint8_t> a = adts(50);
    ASSERT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I)));
    ASSERT_EQ(0, f.feed(audioFrame(a)));
    ASSERT_EQ(0, f.feed(videoFrame(p, SG_ENC_H264, SG_SUBTYPE_P)));
    ASSERT_EQ(0, f.finish());

    EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "mdat", "moov"}), topLevel(f.bytes));
    const auto boxes = walk(f.bytes, 0, f.bytes.size());
    EXPECT_EQ(32u, boxes[0].size);
    EXPECT_EQ(8u, boxes[1].size);
    EXPECT_EQ(40u, boxes[2].at);
    // Length-prefixed video (three units, one) and the audio without its
    // ADTS header.
    const uint32_t keyLength = (4 + 7) + (4 + 4) + (4 + 196);
    // The media box is 8 + 219 + 43 + 100 = 370 bytes long. The audio lies at 48 + 219 = 267 and
    // the second video frame at 267 + 43 = 310.
    const uint32_t pLength = 4 + 96;
    EXPECT_EQ(8 + keyLength + 43 + pLength, boxes[2].size);
    EXPECT_EQ((std::vector<uint32_t>{keyLength, pLength}), table(f.bytes, "moov/trak/mdia/minf/stbl/stsz", 1, 0));
    EXPECT_EQ((std::vector<uint32_t>{48, 48 + keyLength + 43}), table(f.bytes, "moov/trak/mdia/minf/stbl/stco", 0, 0));
    // Sample numbers in stss count from 1, so the key frame fed first is entry 1.
    EXPECT_EQ((std::vector<uint32_t>{1}), table(f.bytes, "moov/trak/mdia/minf/stbl/stss", 0, 0));
    EXPECT_EQ((std::vector<uint32_t>{43}), table(f.bytes, "moov/trak/mdia/minf/stbl/stsz", 1, 1));
    EXPECT_EQ((std::vector<uint32_t>{48 + keyLength}), table(f.bytes, "moov/trak/mdia/minf/stbl/stco", 0, 1));
    // The payload at the first offset is the SPS behind its length.
    EXPECT_EQ(7u, be32(&f.bytes[48]));
    // Byte 52 is the first one behind the four-byte length at 48, here the unit header of the SPS.
    EXPECT_EQ(0x67, f.bytes[52]);
    // The header went out first, then the frames in order; the tail
    // rewrote the media data header.
    EXPECT_EQ(40u, f.writes.back().position);
    // The size of mdat is known only once the last frame is in, so its 8-byte header at 40 is
    // written again, as the very last block.
    EXPECT_EQ(8u, f.writes.back().length);
}

// The reserve is the payload of the free box, whose own 8-byte header comes on top. Closing splits
// these 4104 bytes into a shorter free box and the index, so the media data never moves and the
// offsets noted while frames came in stay valid.
TEST(Mp4Packager, ReserveLargeEnoughPutsTheIndexBeforeTheMediaData)
{
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.indexReserve = 4096;
    FileImage f(PACKAGE_MP4, &info);
    const std::vector<uint8_t> key = keyFrame();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, f.feed(videoFrame(i == 0 ? key : nal(0x41, 80), SG_ENC_H264, i == 0 ? 0 : 1)));
        ASSERT_EQ(0, f.feed(audioFrame(adts(30))));
    }
    ASSERT_EQ(0, f.finish());
    EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "moov", "mdat"}), topLevel(f.bytes));
    const auto boxes = walk(f.bytes, 0, f.bytes.size());
    // The shortened reserve and the index fill exactly the reserved space.
    EXPECT_EQ(8u + 4096u, boxes[1].size + boxes[2].size);
    EXPECT_EQ(32u + 8u + 4096u, boxes[3].at);
    // The media data reaches the end of the file: nothing was appended behind it when the index
    // went into the reserve.
    EXPECT_EQ(f.bytes.size(), boxes[3].at + boxes[3].size);
    // Offsets still point into the media data behind the reserve.
    EXPECT_EQ(boxes[3].at + 8, table(f.bytes, "moov/trak/mdia/minf/stbl/stco", 0, 0).at(0));
}

// Sixteen bytes cannot hold an index, since a movie box without tracks already takes 116. The
// other reserve is 1000 bytes larger than the work buffer, so its filler cannot go out in one
// block.
TEST(Mp4Packager, ReserveTooSmallAppendsAndReserveLargerThanTheWorkBufferIsWrittenInPieces)
{
    for (uint32_t reserve : {16u, CMp4Packet::WORK_BUFFER_SIZE + 1000u}) {
        SCOPED_TRACE(reserve);
        SGStreamInfo info = {};
        info.size = SG_STREAM_INFO_SIZE;
        info.indexReserve = reserve;
        FileImage f(PACKAGE_MP4, &info);
        const std::vector<uint8_t> key = keyFrame();
        ASSERT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I)));
        ASSERT_EQ(0, f.finish());
        const auto names = topLevel(f.bytes);
        if (reserve == 16) {
            EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "mdat", "moov"}), names);
        } else {
            EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "moov", "mdat"}), names);
        }
        // The bound holds for each output block in both layouts, the filler of the large reserve
        // included.
        for (const auto& w : f.writes) {
            EXPECT_LE(w.length, CMp4Packet::WORK_BUFFER_SIZE);
        }
    }
}

// A header of 16 bytes is the form with a 64-bit size behind the box type. It goes together with
// co64, whose entries take eight bytes, where the 8-byte header goes with stco. The MOV rows also
// expect the QuickTime sound description, in which esds sits inside a wave box.
TEST(Mp4Packager, VariantsDifferInBrandMediaHeaderOffsetsAndAudioLayout)
{
    struct Case {
        int type;
        uint32_t ftyp;
        const char* brand;
        uint32_t mdatHeader;
        const char* offsets;
        bool mov;
    } cases[] = {
        {PACKAGE_MP4, 32, "isom", 8, "stco", false},   {PACKAGE_MOV, 20, "qt  ", 8, "stco", true},
        {PACKAGE_MP464, 32, "isom", 16, "co64", false}, {PACKAGE_MOV64, 20, "qt  ", 16, "co64", true},
        {PACKAGE_3GP, 32, "isom", 8, "stco", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<FileImage> f;
        if (c.type == PACKAGE_3GP) {
            // Only the file facade makes 3GP, through the MP4 class.
            f.reset(new FileImage(PACKAGE_MP4, nullptr, false));
            // The handle made by the constructor is destroyed before the member is overwritten, as
            // nothing would point to it afterwards.
            stream_package_destroy(f->handle);
            f->handle = createPackageOfClass(PACKAGER_MP4, PACKAGE_3GP, nullptr);
            ASSERT_NE(nullptr, f->handle);
            // The lambda captures nothing and gets its target through the user pointer. The
            // callback is set before the package is opened, so that no header block can be missed.
            static_cast<CPackage*>(f->handle)->setCallback(
                [](SGOutputInfo* o, void* user) { static_cast<FileImage*>(user)->put(o->position, o->data, o->length); },
                f.get());
            ASSERT_EQ(0, stream_package_open(f->handle, nullptr));
        } else {
            f.reset(new FileImage(c.type));
        }
        const std::vector<uint8_t> key = keyFrame();
        const std::vector<uint8_t> a = adts(40);
        ASSERT_EQ(0, f->feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I)));
        ASSERT_EQ(0, f->feed(audioFrame(a)));
        ASSERT_EQ(0, f->finish());
        const auto boxes = walk(f->bytes, 0, f->bytes.size());
        ASSERT_EQ(4u, boxes.size());
        EXPECT_EQ(c.ftyp, boxes[0].size);
        // The major brand follows the size and type words of ftyp, hence offset 8. The QuickTime
        // brand is padded with two spaces to four characters.
        EXPECT_EQ(c.brand, std::string(reinterpret_cast<const char*>(&f->bytes[8]), 4));
        EXPECT_EQ("mdat", boxes[2].type);
        EXPECT_EQ(c.mdatHeader, boxes[2].header);
        const uint64_t first = boxes[2].at + c.mdatHeader;
        Box offsets;
        ASSERT_TRUE(find(f->bytes, std::string("moov/trak/mdia/minf/stbl/") + c.offsets, &offsets));
        // The first entry sits behind the version/flags word and the entry count, at payload + 8
        // in both boxes; only its width differs.
        const uint64_t stored = c.mdatHeader == 16 ? be64(payload(f->bytes, offsets) + 8) : be32(payload(f->bytes, offsets) + 8);
        EXPECT_EQ(first, stored);
        Box mp4a;
        ASSERT_TRUE(find(f->bytes, "moov/trak/mdia/minf/stbl/stsd/mp4a", &mp4a, 1));
        // The sample entry begins with six reserved bytes and a data reference index, which puts
        // the version at 8, the compression ID at 20 and the 16.16 sample rate at 24. 0xFFFE is -2
        // as an unsigned 16-bit number, the QuickTime mark for compressed audio described by a
        // version 1 entry.
        const uint8_t* m = payload(f->bytes, mp4a);
        EXPECT_EQ(c.mov ? 1 : 0, be16(m + 8));                  // version
        EXPECT_EQ(c.mov ? 0xFFFE : 0, be16(m + 20));            // compression ID
        EXPECT_EQ(0xBB800000u, be32(m + 24));                   // 48000 << 16
        Box esds;
        ASSERT_TRUE(find(f->bytes, c.mov ? "moov/trak/mdia/minf/stbl/stsd/mp4a/wave/esds" : "moov/trak/mdia/minf/stbl/stsd/mp4a/esds",
                         &esds, 1));
        if (c.mov) {
            Box frma;
            ASSERT_TRUE(find(f->bytes, "moov/trak/mdia/minf/stbl/stsd/mp4a/wave/frma", &frma, 1));
            EXPECT_EQ("mp4a", std::string(reinterpret_cast<const char*>(payload(f->bytes, frma)), 4));
        }
    }
}

// Each frame gets a complete media box of its own, whose size is known when it is written. No
// header has to be patched later, so the output suits a sink that can only append.
TEST(Mp4Packager, NoSeekWritesOneMediaBoxPerFrameAndRewritesNothing)
{
    FileImage f(PACKAGE_MP4NOSEEK);
    const std::vector<uint8_t> key = keyFrame();
    const std::vector<uint8_t> p = nal(0x41, 60);
    const std::vector<uint8_t> a = adts(27);
    ASSERT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I)));
    ASSERT_EQ(0, f.feed(audioFrame(a)));
    ASSERT_EQ(0, f.feed(videoFrame(p, SG_ENC_H264, SG_SUBTYPE_P)));
    ASSERT_EQ(0, f.finish());
    EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "mdat", "mdat", "mdat", "moov"}), topLevel(f.bytes));
    const auto boxes = walk(f.bytes, 0, f.bytes.size());
    const auto video = table(f.bytes, "moov/trak/mdia/minf/stbl/stco", 0, 0);
    const auto audio = table(f.bytes, "moov/trak/mdia/minf/stbl/stco", 0, 1);
    ASSERT_EQ(2u, video.size());
    ASSERT_EQ(1u, audio.size());
    // Each chunk offset points 8 bytes into its box, past that box's own header. The two video
    // entries skip the audio box between them.
    EXPECT_EQ(boxes[2].at + 8, video[0]);
    EXPECT_EQ(boxes[3].at + 8, audio[0]);
    EXPECT_EQ(boxes[4].at + 8, video[1]);
    // The audio frame of 27 bytes loses its 7-byte ADTS header, which leaves 20 behind the box
    // header.
    EXPECT_EQ(20u + 8, boxes[3].size);
    // Every block went to the running end.
    uint64_t end = 0;
    // Each block must start where the one before it ended. A patched header or a gap would break
    // this chain at the first block concerned.
    for (const auto& w : f.writes) {
        EXPECT_EQ(end, w.position);
        end += w.length;
    }
}

// Return codes tell the outcomes apart. 0 is also the answer for a frame that is dropped without
// an error, so the sample counts at the end show what was really stored; 5 refuses an encoding,
// and 3 an empty frame.
TEST(Mp4Packager, FramesBeforeTheFirstKeyFrameAndRefusedEncodings)
{
    FileImage f(PACKAGE_MP4);
    const std::vector<uint8_t> p = nal(0x41, 60);
    const std::vector<uint8_t> a = adts(27);
    const std::vector<uint8_t> jpeg(100, 0xFF);
    const std::vector<uint8_t> alaw(160, 0xD5);
    EXPECT_EQ(0, f.feed(audioFrame(a)));                                  // before video: dropped
    EXPECT_EQ(0, f.feed(videoFrame(p, SG_ENC_H264, SG_SUBTYPE_P)));      // P first: dropped
    EXPECT_EQ(5, f.feed(videoFrame(jpeg, SG_ENC_MJPEG, SG_SUBTYPE_I)));  // refused
    EXPECT_EQ(5, f.feed(audioFrame(alaw, SG_ENC_G711A, 8000, 1)));       // refused
    SGFrameInfo empty = videoFrame(p, SG_ENC_H264, SG_SUBTYPE_I);
    empty.length = 0;
    EXPECT_EQ(3, f.feed(empty));
    // Up to here only the 40 bytes in front of the media data and its 8-byte header are out:
    // neither the dropped nor the refused frames left a byte behind.
    const size_t before = f.bytes.size();
    EXPECT_EQ(40u + 8u, before);
    // Subtype 8 starts the track but is no sync sample.
    const std::vector<uint8_t> key = keyFrame();
    EXPECT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_KEY2)));
    EXPECT_EQ(0, f.feed(videoFrame(key, SG_ENC_H265, SG_SUBTYPE_I)));  // other codec: dropped
    // This key frame is the second stored video sample, because the H.265 frame before it was
    // dropped. That is why the sync table holds just the number 2.
    EXPECT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_KEY4)));
    EXPECT_EQ(0, f.feed(audioFrame(a)));
    EXPECT_EQ(0, f.feed(audioFrame(a, SG_ENC_MPEG_AUDIO)));  // other audio codec: dropped
    ASSERT_EQ(0, f.finish());
    EXPECT_EQ(2u, table(f.bytes, "moov/trak/mdia/minf/stbl/stsz", 1, 0).size());
    EXPECT_EQ((std::vector<uint32_t>{2}), table(f.bytes, "moov/trak/mdia/minf/stbl/stss", 0, 0));
    // Of the three AAC and MPEG audio frames fed, one counts: the first came before the video
    // track had started and the last has another codec.
    EXPECT_EQ(1u, table(f.bytes, "moov/trak/mdia/minf/stbl/stsz", 1, 1).size());
}

// A frame's duration is 1000 divided by its rate in whole milliseconds: 40 at 25 a second, 33 at
// 30. A rate of 0 keeps the last duration, so the three frames at 30 and the three at 0 form a
// single run of six.
TEST(Mp4Packager, DurationsAndTimeRunsFollowTheFrameRate)
{
    FileImage f(PACKAGE_MP4);
    const std::vector<uint8_t> key = keyFrame();
    const std::vector<uint8_t> p = nal(0x41, 60);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, f.feed(videoFrame(i == 0 ? key : p, SG_ENC_H264, i == 0 ? 0 : 1, 25)));
    }
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(0, f.feed(videoFrame(p, SG_ENC_H264, 1, i < 3 ? 30 : 0)));  // 0: unchanged
    }
    ASSERT_EQ(0, f.finish());
    Box stts;
    ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/minf/stbl/stts", &stts));
    const uint8_t* s = payload(f.bytes, stts);
    // An stts entry is a pair of frame count and duration, and equal neighbours share one: 10 x
    // 40, then 6 x 33.
    ASSERT_EQ(2u, be32(s + 4));
    EXPECT_EQ(10u, be32(s + 8));
    EXPECT_EQ(40u, be32(s + 12));
    EXPECT_EQ(6u, be32(s + 16));
    EXPECT_EQ(33u, be32(s + 20));
    // 400 + 198 = 598. The media, track and movie headers all show this same number, because the
    // durations are in milliseconds throughout.
    const uint32_t total = 10 * 40 + 6 * 33;
    Box mdhd, tkhd, mvhd;
    ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/mdhd", &mdhd));
    ASSERT_TRUE(find(f.bytes, "moov/trak/tkhd", &tkhd));
    ASSERT_TRUE(find(f.bytes, "moov/mvhd", &mvhd));
    EXPECT_EQ(1000u, be32(payload(f.bytes, mdhd) + 12));
    EXPECT_EQ(total, be32(payload(f.bytes, mdhd) + 16));
    EXPECT_EQ(total, be32(payload(f.bytes, tkhd) + 20));
    EXPECT_EQ(total, be32(payload(f.bytes, mvhd) + 16));
    // One track is in the file with ID 1, so the next free ID is 2. An audio track would raise it.
    EXPECT_EQ(2u, be32(payload(f.bytes, mvhd) + 96));  // next track ID
    // The track header stores the width as a 16.16 fixed-point number, so 320 pixels sit in the
    // upper half of the word.
    EXPECT_EQ(320u << 16, be32(payload(f.bytes, tkhd) + 76));
}

// In the first case the sorted times 1000 to 1160, moved back by 40, give the decoding times 960,
// 1000, 1040, 1080 and 1120. Taken from the stamps in feeding order, the offsets are 40, 120, 0, 0
// and 40. Moving back keeps every offset at zero or above, even for a B picture that shows at
// once.
TEST(Mp4Packager, TimeStampsGiveDurationsAndCompositionOffsets)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> stamps;  // presentation times in decoding order
        std::vector<std::pair<uint32_t, uint32_t>> stts;
        std::vector<std::pair<uint32_t, uint32_t>> ctts;  // none: no ctts box
    } cases[] = {
        // I P B B at 40 ms: decoding times are the sorted times moved back
        // one picture, so the B pictures show when they decode.
        {"b frames", {1000, 1120, 1040, 1080, 1160}, {{5, 40}}, {{1, 40}, {1, 120}, {2, 0}, {1, 40}}},
        // In order at 30 a second (33 and 34 ms steps): no offsets.
        {"in order", {0, 33, 67, 100}, {{1, 33}, {1, 34}, {2, 33}}, {}},
        // A camera's 16-bit millisecond stamp wraps.
        {"wrap", {65480, 65520, 24, 64}, {{4, 40}}, {}},
        // Equal stamps say nothing: the frame rate gives the durations.
        {"equal", {500, 500, 500}, {{3, 40}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileImage f(PACKAGE_MP4);
        const std::vector<uint8_t> key = keyFrame();
        const std::vector<uint8_t> p = nal(0x41, 60);
        // The last frame has no successor to measure against and repeats the step before it: 0,
        // 33, 67, 100 gives steps of 33, 34, 33 and again 33. In the wrap case 24 counts as 65560,
        // which is 40 after 65520.
        for (size_t i = 0; i < c.stamps.size(); ++i) {
            SGFrameInfo v = videoFrame(i == 0 ? key : p, SG_ENC_H264, i == 0 ? 0 : 1, 25);
            v.timeStamp = c.stamps[i];
            ASSERT_EQ(0, f.feed(v));
        }
        ASSERT_EQ(0, f.finish());
        Box stts;
        ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/minf/stbl/stts", &stts));
        const uint8_t* s = payload(f.bytes, stts);
        // This has to stop the test on a mismatch, as the loop below reads as many pairs from the
        // box as the case lists.
        ASSERT_EQ(c.stts.size(), be32(s + 4));
        uint32_t total = 0;
        for (size_t i = 0; i < c.stts.size(); ++i) {
            EXPECT_EQ(c.stts[i].first, be32(s + 8 + 8 * i)) << i;
            EXPECT_EQ(c.stts[i].second, be32(s + 12 + 8 * i)) << i;
            total += c.stts[i].first * c.stts[i].second;
        }
        Box mdhd;
        ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/mdhd", &mdhd));
        EXPECT_EQ(total, be32(payload(f.bytes, mdhd) + 16));
        Box ctts;
        const bool haveCtts = find(f.bytes, "moov/trak/mdia/minf/stbl/ctts", &ctts);
        // The box must be missing, not merely filled with zeros, when each picture shows at its
        // decoding time.
        ASSERT_EQ(!c.ctts.empty(), haveCtts);
        if (haveCtts) {
            const uint8_t* t = payload(f.bytes, ctts);
            ASSERT_EQ(c.ctts.size(), be32(t + 4));
            for (size_t i = 0; i < c.ctts.size(); ++i) {
                EXPECT_EQ(c.ctts[i].first, be32(t + 8 + 8 * i)) << i;
                EXPECT_EQ(c.ctts[i].second, be32(t + 12 + 8 * i)) << i;
            }
        }
    }
}

// MPEG-4 Visual B pictures are never references: a stream whose times only
// count up in decoding order (or that has none) shows each reference picture
// after the B pictures that follow it. The VOP header marks a B picture
// where the frame's subtype does not.
TEST(Mp4Packager, Mpeg4BPicturesShowBeforeTheirReference)
{
    // The coding type is in the top two bits behind the VOP start code: 0 for I, 1 for P, 2 for B,
    // so a B picture has 0x80 there. The filler byte 0x5A cannot form another start code.
    auto vop = [](int type) {
        std::vector<uint8_t> v = {0, 0, 1, 0xB6, static_cast<uint8_t>(type << 6), 0x11, 0x22, 0x33};
        v.resize(60, 0x5A);
        return v;
    };
    // The first frame needs the stream headers as well as a picture, so the I VOP is appended to
    // them.
    std::vector<uint8_t> mpeg4Key = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0x20, 0x00, 0xC4, 0x88, 0xBA, 0x98, 0x50, 0x58, 0x41, 0x21};
    const std::vector<uint8_t> i = vop(0);
    mpeg4Key.insert(mpeg4Key.end(), i.begin(), i.end());
    // At 40 ms a picture the first P shows in fourth place, at 120, and its two B pictures at 40
    // and 80. With decoding times of -40, 0, 40, 80, 120, 160 and 200 the offsets become 40, 120,
    // 0, 0, 120, 0, 0, which pack into five runs.
    const std::vector<int> order = {0, 1, 2, 2, 1, 2, 2};  // I P B B P B B in decoding order
    // Shown at 0 120 40 80 240 160 200; decoding times moved back 40 ms.
    const std::vector<std::pair<uint32_t, uint32_t>> shown = {{1, 40}, {1, 120}, {2, 0}, {1, 120}, {2, 0}};
    struct Case {
        const char* name;
        int32_t encode;
        bool subtypes;  // the frames say B; else only the VOP does
        std::vector<uint32_t> stamps;
        std::vector<std::pair<uint32_t, uint32_t>> ctts;
    } cases[] = {
        {"decoding times, B only in the VOP", SG_ENC_MPEG4, false, {0, 40, 80, 120, 160, 200, 240}, shown},
        {"no times", SG_ENC_MPEG4, true, {0, 0, 0, 0, 0, 0, 0}, shown},
        {"times that say where each shows", SG_ENC_MPEG4, true, {0, 120, 40, 80, 240, 160, 200}, shown},
        // H.264 B pictures may be references: their times are taken as they are.
        {"H.264", SG_ENC_H264, true, {0, 40, 80, 120, 160, 200, 240}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileImage f(PACKAGE_MP4);
        for (size_t n = 0; n < order.size(); ++n) {
            std::vector<uint8_t> body;
            if (c.encode == SG_ENC_MPEG4) {
                body = n == 0 ? mpeg4Key : vop(order[n]);
            } else {
                body = n == 0 ? keyFrame() : nal(0x41, 60);
            }
            // Without the subtypes flag a B picture is fed with the same subtype as a P picture,
            // which leaves the VOP header as the only sign of it.
            const int32_t subtype = n == 0 ? 0 : (c.subtypes && order[n] == 2) ? SG_SUBTYPE_B : 1;
            SGFrameInfo v = videoFrame(body, c.encode, subtype, 25);
            v.timeStamp = c.stamps[n];
            ASSERT_EQ(0, f.feed(v));
        }
        ASSERT_EQ(0, f.finish());
        Box stts;
        ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/minf/stbl/stts", &stts));
        const uint8_t* s = payload(f.bytes, stts);
        // Reordering shows only in ctts. The decoding steps stay one run of seven times 40 in all
        // four cases, with or without stamps.
        ASSERT_EQ(1u, be32(s + 4));
        EXPECT_EQ(7u, be32(s + 8));
        EXPECT_EQ(40u, be32(s + 12));
        Box ctts;
        const bool haveCtts = find(f.bytes, "moov/trak/mdia/minf/stbl/ctts", &ctts);
        EXPECT_EQ(!c.ctts.empty(), haveCtts);
        // The checks on presence and count let the test go on after a failure, so the loop is
        // bounded by both counts and reads no pair that one side lacks.
        if (haveCtts && !c.ctts.empty()) {
            const uint8_t* t = payload(f.bytes, ctts);
            EXPECT_EQ(c.ctts.size(), be32(t + 4));
            for (size_t k = 0; k < c.ctts.size() && k < be32(t + 4); ++k) {
                EXPECT_EQ(c.ctts[k].first, be32(t + 8 + 8 * k)) << k;
                EXPECT_EQ(c.ctts[k].second, be32(t + 12 + 8 * k)) << k;
            }
        }
    }
}

// The sample entry has 16 bits for the whole rate. 96000 is 0x17700, so the field holds 0x7700 and
// the full rate is found in the media header and the AudioSpecificConfig. That config packs object
// type (5 bits), rate index (4) and channels (4): AAC LC 2, index 3 and 2 channels give 0x11 0x90;
// 8000 Hz is index 11 and gives 0x15 0x88 for mono.
TEST(Mp4Packager, AudioSampleRateFieldAndAudioSpecificConfig)
{
    struct Case {
        int32_t rate;
        int32_t channels;
        uint32_t field;
        uint8_t asc0;
        uint8_t asc1;
    } cases[] = {{48000, 2, 0xBB800000u, 0x11, 0x90}, {96000, 1, 0x77000000u, 0x10, 0x08}, {8000, 1, 0x1F400000u, 0x15, 0x88}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        FileImage f(PACKAGE_MP4);
        const std::vector<uint8_t> key = keyFrame();
        const std::vector<uint8_t> a = adts(40);
        ASSERT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I)));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, f.feed(audioFrame(a, SG_ENC_AAC, c.rate, c.channels)));
        }
        ASSERT_EQ(0, f.finish());
        Box mp4a, esds, mdhd;
        ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/minf/stbl/stsd/mp4a", &mp4a, 1));
        EXPECT_EQ(c.field, be32(payload(f.bytes, mp4a) + 24));
        ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds", &esds, 1));
        // ES descriptor, decoder config (AAC, audio), then the DSI, every
        // length in four bytes.
        const uint8_t* e = payload(f.bytes, esds);
        EXPECT_EQ(0x03, e[4]);
        // Each length byte holds seven bits, and the top bit says that another follows. Padding
        // the 34 to four bytes keeps the fields behind it at fixed places.
        EXPECT_EQ((std::vector<uint8_t>{0x80, 0x80, 0x80, 20 + 14}), std::vector<uint8_t>(e + 5, e + 9));
        EXPECT_EQ(2u, be16(e + 9));  // ES ID of the audio track
        EXPECT_EQ(0x04, e[12]);
        EXPECT_EQ(0x40, e[17]);
        EXPECT_EQ(0x15, e[18]);
        EXPECT_EQ(0x05, e[30]);
        // The decoder-specific part is the two config bytes, right behind its four-byte length at
        // 31 to 34.
        EXPECT_EQ(2, e[34]);
        EXPECT_EQ(c.asc0, e[35]);
        EXPECT_EQ(c.asc1, e[36]);
        EXPECT_EQ(0x06, e[37]);
        ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/mdhd", &mdhd, 1));
        // The time scale is the sample rate itself, so each AAC frame lasts exactly 1024 units and
        // no rounding builds up.
        EXPECT_EQ(uint32_t(c.rate), be32(payload(f.bytes, mdhd) + 12));
        EXPECT_EQ(3u * 1024u, be32(payload(f.bytes, mdhd) + 16));
    }
}

// A stream may start with a key frame that brings no parameter sets. The configuration box is
// written all the same, with fixed values for profile, compatibility and level and without any
// sets.
TEST(Mp4Packager, AvcConfigurationFromTheFirstKeyFrameOrDefaults)
{
    for (bool withSps : {true, false}) {
        SCOPED_TRACE(withSps);
        FileImage f(PACKAGE_MP4);
        const std::vector<uint8_t> key = withSps ? keyFrame() : nal(0x65, 100);
        ASSERT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I)));
        ASSERT_EQ(0, f.finish());
        Box avcC;
        ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC", &avcC));
        const uint8_t* c = payload(f.bytes, avcC);
        if (withSps) {
            // Profile, compatibility and level are copied from the three bytes behind the SPS
            // header. The low two bits of 0xFF say that unit lengths take four bytes, and the low
            // five bits of 0xE1 count one SPS, which is 7 bytes long.
            EXPECT_EQ((std::vector<uint8_t>{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 7}), std::vector<uint8_t>(c, c + 8));
            EXPECT_EQ(0x67, c[8]);
            // The SPS fills bytes 8 to 14, so the PPS count is at 15, followed by its length of 4
            // and the unit. The box header's 8 bytes are taken off the size before it is compared.
            EXPECT_EQ((std::vector<uint8_t>{1, 0, 4, 0x68}), std::vector<uint8_t>(c + 15, c + 19));
            EXPECT_EQ(11u + 7 + 4, avcC.size - 8);
        } else {
            EXPECT_EQ((std::vector<uint8_t>{1, 77, 64, 30, 0xFF, 0xE0, 0, 0, 0, 0, 0}), std::vector<uint8_t>(c, c + 11));
            EXPECT_EQ(11u, avcC.size - 8);
        }
    }
}

TEST(Mp4Packager, HevcConfigurationHoldsTheParameterSetsInOrder)
{
    // VPS, SPS (range extensions profile, level 60, 4:4:4, 8 bit) and PPS
    // as libx265 writes them for an RGB source.
    const std::vector<uint8_t> vps = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
                                      0x9e, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3c, 0x95, 0x98, 0x09};
    const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                                      0x00, 0x00, 0x03, 0x00, 0x00, 0x3c, 0x90, 0x01, 0x41, 0x01, 0xe2, 0xcb, 0x2b,
                                      0x34, 0x92, 0x65, 0x78, 0x0b, 0x70, 0x20, 0x20, 0x00, 0x40, 0x00, 0x00, 0x03,
                                      0x00, 0x40, 0x00, 0x00, 0x06, 0x42};
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x44, 0x01, 0xc1, 0x72, 0x86, 0x0c, 0x46, 0x24};
    const std::vector<uint8_t> key = concat({vps, sps, pps, nal(0x26, 50)});
    FileImage f(PACKAGE_MP4);
    ASSERT_EQ(0, f.feed(videoFrame(key, SG_ENC_H265, SG_SUBTYPE_I)));
    ASSERT_EQ(0, f.finish());
    Box hvcC;
    ASSERT_TRUE(find(f.bytes, "moov/trak/mdia/minf/stbl/stsd/hev1/hvcC", &hvcC));
    // The profile fields are taken from the SPS after its emulation prevention bytes (the 3 in 0,
    // 0, 3) are removed. With them left in, the constraint bytes and the level at 12 would be read
    // from shifted places.
    const uint8_t* c = payload(f.bytes, hvcC);
    EXPECT_EQ(1, c[0]);
    EXPECT_EQ(0x04, c[1]);                // range extensions
    EXPECT_EQ(0x08000000u, be32(c + 2));  // compatibility (emulation prevention removed)
    EXPECT_EQ(0x9e, c[6]);
    EXPECT_EQ(0x08, c[7]);
    EXPECT_EQ(60, c[12]);
    EXPECT_EQ(0xFF, c[16]);  // 4:4:4
    EXPECT_EQ(0xF8, c[17]);
    EXPECT_EQ(0xF8, c[18]);
    // 0x0F is one temporal layer, nested, with unit lengths of four bytes.
    EXPECT_EQ(0x0F, c[21]);
    EXPECT_EQ(3, c[22]);
    size_t at = 23;
    // Each array is a type byte, a 16-bit unit count, a 16-bit length and the unit, so the next
    // one starts 5 + length further on. The type is checked a second time in the unit header,
    // where it is bits 1 to 6: 0x40 gives 32.
    for (uint8_t type : {32, 33, 34}) {
        EXPECT_EQ(type, c[at]);
        EXPECT_EQ(1u, be16(c + at + 1));
        const uint16_t length = be16(c + at + 3);
        EXPECT_EQ(type, (c[at + 5] >> 1) & 0x3F);
        at += 5 + length;
    }
    // The three arrays end exactly at the end of the box, so no stray byte follows them.
    EXPECT_EQ(hvcC.size - 8, at);
}

// Closing without a frame still leaves a complete file: the movie box holds its 8-byte header and
// a movie header of 108 bytes, no track, and 1 as the next track ID.
TEST(Mp4Packager, NoFramesGivesAMovieHeaderOnly)
{
    FileImage f(PACKAGE_MP4);
    ASSERT_EQ(0, f.finish());
    EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "mdat", "moov"}), topLevel(f.bytes));
    Box moov, mvhd;
    ASSERT_TRUE(find(f.bytes, "moov", &moov));
    EXPECT_EQ(8u + 108u, moov.size);
    ASSERT_TRUE(find(f.bytes, "moov/mvhd", &mvhd));
    EXPECT_EQ(1u, be32(payload(f.bytes, mvhd) + 96));
    EXPECT_EQ(0u, be32(payload(f.bytes, mvhd) + 16));
    EXPECT_EQ(8u, be32(&f.bytes[40]));  // the media data stays empty
}

// The query builds the index for the frames stored so far and reports the present end of the data
// as its place. Feeding goes on normally afterwards.
TEST(Mp4Packager, IndexDataIsTheCurrentMovieBoxUpToThreeMegabytes)
{
    FileImage f(PACKAGE_MP4);
    const std::vector<uint8_t> key = keyFrame();
    const std::vector<uint8_t> p = nal(0x41, 6);
    ASSERT_EQ(0, f.feed(videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I)));
    SGIndexData index = {};
    const int size = stream_package_get_index_data(f.handle, &index);
    ASSERT_GT(size, 0);
    ASSERT_EQ(uint32_t(size), index.length);
    EXPECT_EQ(uint32_t(size), be32(index.data));
    EXPECT_EQ("moov", std::string(reinterpret_cast<const char*>(index.data + 4), 4));
    EXPECT_EQ(f.bytes.size(), index.seekPosition);
    // stsz and stco grow by 8 bytes a sample: past 3 MB the query gives up.
    SGFrameInfo frame = videoFrame(p, SG_ENC_H264, SG_SUBTYPE_P);
    // The 400001 samples need 3200008 bytes in stsz and stco alone, more than the limit of
    // 3145728. The frames carry 6 bytes each to keep the file image small.
    for (int i = 0; i < 400000; ++i) {
        ASSERT_EQ(0, f.feed(frame));
    }
    EXPECT_EQ(0, stream_package_get_index_data(f.handle, &index));
    ASSERT_EQ(0, f.finish());
    Box moov;
    ASSERT_TRUE(find(f.bytes, "moov", &moov));
    // The limit binds the query only; closing still writes the whole index, however large.
    EXPECT_GT(moov.size, 3145728u);
}

// The size is checked before anything is stored, so a refused frame changes neither the track nor
// the file. That holds before the track starts as well as after, and for audio and data frames
// too.
TEST(Mp4Packager, FrameLargerThanTheWorkBufferIsRefusedWhole)
{
    for (int type : {PACKAGE_MP4, PACKAGE_MP4NOSEEK}) {
        SCOPED_TRACE(type);
        FileImage f(type);
        const uint32_t capacity = type == PACKAGE_MP4NOSEEK ? CMp4Packet::NOSEEK_CAPACITY : CMp4Packet::WORK_BUFFER_SIZE;
        // Start-code form is as long as the length-prefixed form here: a
        // frame of exactly the capacity fits, one byte more does not.
        const std::vector<uint8_t> fits = nal(0x65, capacity);
        const std::vector<uint8_t> over = nal(0x65, capacity + 1);
        const std::vector<uint8_t> bigAudio(capacity + 1, 0x11);
        EXPECT_EQ(5, f.feed(videoFrame(over, SG_ENC_H264, SG_SUBTYPE_I)));
        EXPECT_EQ(0, f.feed(videoFrame(fits, SG_ENC_H264, SG_SUBTYPE_I)));
        EXPECT_EQ(5, f.feed(videoFrame(over, SG_ENC_H264, SG_SUBTYPE_P)));
        EXPECT_EQ(5, f.feed(audioFrame(bigAudio, SG_ENC_MPEG_AUDIO)));
        SGFrameInfo data = audioFrame(bigAudio);
        data.frameType = SG_FRAME_DATA;
        EXPECT_EQ(5, f.feed(data));
        ASSERT_EQ(0, f.finish());
        // One sample of exactly the capacity is left, so none of the refused frames got an entry
        // or was cut to fit.
        EXPECT_EQ((std::vector<uint32_t>{capacity}), table(f.bytes, "moov/trak/mdia/minf/stbl/stsz", 1, 0));
    }
}

// A sink that only counts: the 32-bit limit is reached through a reserve of
// nearly 4 GiB, whose zero bytes are never stored.
TEST(Mp4Packager, ThirtyTwoBitVariantsRefuseDataPastFourGigabytes)
{
    struct Case {
        int type;
        int expected;
    } cases[] = {{PACKAGE_MP4, 5}, {PACKAGE_MOV, 5}, {PACKAGE_MP4NOSEEK, 5}, {PACKAGE_MP464, 0}, {PACKAGE_MOV64, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        registerMp4Packager();
        struct Sink {
            uint64_t end = 0;
            std::map<uint64_t, std::vector<uint8_t>> small;  // blocks past the reserve
        } sink;
        // A captureless lambda takes the blocks and finds the sink through the user pointer, which
        // must stay valid until the package is destroyed.
        SGPackageCallbacks callbacks = {};
        callbacks.user = &sink;
        callbacks.output = [](SGOutputInfo* o, void* user) {
            Sink* s = static_cast<Sink*>(user);
            if (o->position + o->length > s->end) s->end = o->position + o->length;
            if (o->position > 0xF0000000u || o->position < 64) s->small[o->position].assign(o->data, o->data + o->length);
        };
        StreamPackageHandle h = stream_package_create(c.type, &callbacks);
        ASSERT_NE(nullptr, h);
        SGStreamInfo info = {};
        info.size = SG_STREAM_INFO_SIZE;
        // 32 bytes of ftyp, 8 of free header and 8 of mdat header surround the reserve, so the
        // first sample would start 100 bytes below 0xFFFFFFFF. The key frame of 319 bytes crosses
        // that limit and the one of 40 does not.
        info.indexReserve = 0xFFFFFFFFu - 8 - 32 - 8 - 100;
        ASSERT_EQ(0, stream_package_open(h, &info));
        const std::vector<uint8_t> key = keyFrame(300);
        const std::vector<uint8_t> small = nal(0x65, 40);
        const SGFrameInfo big = videoFrame(key, SG_ENC_H264, SG_SUBTYPE_I);
        const SGFrameInfo fits = videoFrame(small, SG_ENC_H264, SG_SUBTYPE_I);
        // The 64-bit types take the same frame, as their offsets and media size are not bound to
        // 32 bits.
        EXPECT_EQ(c.expected, stream_package_input_frame(h, &big));
        if (c.expected != 0) {
            // A frame that still ends below 4 GiB goes in.
            EXPECT_EQ(0, stream_package_input_frame(h, &fits));
        }
        EXPECT_EQ(0, stream_package_close(h));
        stream_package_destroy(h);
    }
    SGStreamInfo tooLarge = {};
    tooLarge.size = SG_STREAM_INFO_SIZE;
    // With the 8 bytes of its header the free box would be exactly 2^32 bytes long, which its
    // 32-bit size cannot hold, so opening fails with 3.
    tooLarge.indexReserve = 0xFFFFFFF8u;
    FileImage f(PACKAGE_MP4, &tooLarge);
    EXPECT_EQ(3, f.openCode);
}

// The types have to be registered before a handle can be made. 3GP is left out of this interface
// on purpose of the check below: creating it gives null, although the class itself accepts the
// type.
TEST(Mp4Packager, HandleInterfaceMakesTheFiveTypesAndListsTheirEncodings)
{
    registerMp4Packager();
    for (int type : {PACKAGE_MP4, PACKAGE_MOV, PACKAGE_MP4NOSEEK, PACKAGE_MP464, PACKAGE_MOV64}) {
        StreamPackageHandle h = stream_package_create(type, nullptr);
        ASSERT_NE(nullptr, h) << type;
        // The handle is taken back to the base class first; the dynamic cast then shows that each
        // type is served by this writer.
        EXPECT_NE(nullptr, dynamic_cast<CMp4Packet*>(static_cast<CPackage*>(h)));
        stream_package_destroy(h);
    }
    EXPECT_EQ(nullptr, stream_package_create(PACKAGE_3GP, nullptr));
    CMp4Packet p(PACKAGE_MP4, nullptr);
    const SGEncodeTypeInfo* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(0, p.getEncodeTypes(0, &list, &count));
    ASSERT_EQ(4u, count);
    EXPECT_EQ(4, list[0].encodeType);
    EXPECT_EQ(3, list[3].encodeType);
    ASSERT_EQ(0, p.getSupportedEncodeTypes(1, &list, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(33, list[0].encodeType);
    // 0 and 1 are the valid selectors, with four and two entries. Another selector and a null list
    // pointer both return 3.
    EXPECT_EQ(3, p.getEncodeTypes(2, &list, &count));
    EXPECT_EQ(3, p.getEncodeTypes(0, nullptr, &count));
}
