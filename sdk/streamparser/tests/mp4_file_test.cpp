// The MP4 reader over small files put together box by box: the sample
// table walk (chunks, sync samples, rates, 64-bit offsets, one frame per
// chunk), codec prefixes, random access, and files whose sizes and counts
// are wrong (they end with an error, never a hang or a read past the data).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "streamparser/mp4_file.h"
#include "testsupport/files.h"

using namespace Korvex::StreamParser;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low bytes of value, most significant first, as MP4 fields are stored. Higher bits are
// dropped without notice: Put(b, 0x010203, 2) appends 02 03. The 64-bit value lets the same loop
// fill 8-byte offsets and box sizes.
void Put(Bytes& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}
Bytes U32(uint32_t v)
{
    Bytes b;
    Put(b, v, 4);
    return b;
}
Bytes U16(uint16_t v)
{
    Bytes b;
    Put(b, v, 2);
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// The size field counts its own four bytes and the four of the type, hence the 8: a payload of 4
// bytes gives a size of 12. Exactly four characters are read from type, so it must hold at least
// that many.
Bytes Box(const char* type, const Bytes& payload)
{
    Bytes out;
    Put(out, payload.size() + 8, 4);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
// A box whose payload starts with a version byte and 24 flag bits. Shifting the version by 24 puts
// it in the first byte and leaves the flags zero, so a table built here never announces optional
// fields.
Bytes Full(const char* type, uint8_t version, const Bytes& payload)
{
    return Box(type, Cat({U32(static_cast<uint32_t>(version) << 24), payload}));
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Recipe for one track, turned into boxes by Trak. The defaults describe H.264 video at 1000 ticks
// per second; a test changes just the fields it is about.
struct Track {
    const char* handler = "vide";
    const char* code = "avc1";
    uint32_t id = 1;
    uint32_t timescale = 1000;
    int version = 0;  // of mdhd
    // Byte length of each sample, written to stsz as given. MakeFile does not compare it with the
    // samples it is handed, so a test has to keep the two in step.
    std::vector<uint32_t> sizes;
    uint32_t delta = 40;
    // False leaves the stss box out altogether, which is not the same as writing one with an empty
    // list. The sync numbers are then ignored.
    bool stss = true;
    // Sample numbers count from 1, as stss stores them: the frame at index 5 is listed as 6.
    std::vector<uint32_t> sync;
    // Must not be zero, because MakeFile takes the sample index modulo this value.
    uint32_t perChunk = 1;
    bool co64 = false;
    uint64_t offsetShift = 0;  // added to every chunk offset
    Bytes codec;               // boxes at the end of the sample entry
    Bytes ownStbl;             // replaces the whole sample table when set
    std::vector<uint64_t> chunks;  // filled by MakeFile
};

Bytes SampleEntry(const Track& t)
{
    const bool audio = std::strcmp(t.handler, "soun") == 0;
    Bytes entry;
    entry.insert(entry.end(), t.code, t.code + 4);
    if (audio) {
        // reserved 6, data ref 2, version/revision/vendor 8, channels,
        // sample size, compression id, packet size, rate 16.16.
        entry = Cat({entry, Zeros(6), U16(1), Zeros(8), U16(2), U16(16), Zeros(4), U32(48000u << 16), t.codec});
    } else {
        // Reserved 6, data ref 2, 16 bytes left zero, width, height, then 50 more zero bytes: 78
        // bytes before the codec boxes start. A different total would make a reader look for avcC
        // or hvcC at the wrong place.
        entry = Cat({entry, Zeros(6), U16(1), Zeros(16), U16(320), U16(240), Zeros(50), t.codec});
    }
    // The length goes in front last because it covers the codec boxes too. The 4 is for the length
    // field itself; the code is already part of entry, so a video entry without codec boxes comes
    // to 4 + 4 + 78 = 86.
    return Cat({U32(static_cast<uint32_t>(entry.size() + 4)), entry});
}

// Needs t.chunks to be filled already, since the offsets are copied into stco or co64 here.
// MakeFile therefore lays out the sample data before it calls this.
Bytes Trak(const Track& t)
{
    // Version 1 widens the two leading times and the duration from 4 to 8 bytes, which moves the
    // timescale from 8 to 16 bytes behind the version field. The duration stays zero in both
    // forms, so a reader cannot take timing from it.
    Bytes mdhd = t.version == 1 ? Full("mdhd", 1, Cat({Zeros(16), U32(t.timescale), Zeros(8), Zeros(4)}))
                                : Full("mdhd", 0, Cat({Zeros(8), U32(t.timescale), Zeros(4), Zeros(4)}));
    // The handler type follows four zero bytes; the last single byte is the terminator of an empty
    // name.
    Bytes hdlr = Full("hdlr", 0, Cat({Zeros(4), Bytes(t.handler, t.handler + 4), Zeros(12), Bytes{0}}));
    Bytes stbl;
    if (!t.ownStbl.empty()) {
        stbl = t.ownStbl;
    } else {
        Bytes stsd = Full("stsd", 0, Cat({U32(1), SampleEntry(t)}));
        // One run covers the whole track, so sample n decodes at n * delta ticks.
        Bytes stts = Full("stts", 0, Cat({U32(1), U32(static_cast<uint32_t>(t.sizes.size())), U32(t.delta)}));
        // The leading zero says that samples have no common size, so a list of sizes has to follow
        // the count.
        Bytes stsz = Full("stsz", 0, Cat({U32(0), U32(static_cast<uint32_t>(t.sizes.size()))}));
        for (uint32_t s : t.sizes) {
            stsz = Cat({stsz, U32(s)});
        }
        // The sizes were appended after Full had written the box header, so that header's length
        // is too small. Dropping its 8 bytes and wrapping the rest again gives a length that
        // includes the list; version and flags stay in place.
        Bytes stszBox = Box("stsz", Bytes(stsz.begin() + 8, stsz.end()));
        // A single entry, from chunk 1 onwards, applies to the chunks after it as well. The tests
        // with several samples per chunk use totals that divide evenly, 20 by 10 and 100 by 50, so
        // the last chunk is full too.
        Bytes stsc = Full("stsc", 0, Cat({U32(1), U32(1), U32(t.perChunk), U32(1)}));
        Bytes offsets;
        for (uint64_t c : t.chunks) {
            // In the 4-byte form Put would cut an offset beyond 4 GiB, so a large offsetShift has
            // to go together with co64.
            Put(offsets, c + t.offsetShift, t.co64 ? 8 : 4);
        }
        Bytes stco = Full(t.co64 ? "co64" : "stco", 0, Cat({U32(static_cast<uint32_t>(t.chunks.size())), offsets}));
        Bytes parts = Cat({stsd, stts, stsc, stszBox, stco});
        if (t.stss) {
            Bytes list;
            for (uint32_t s : t.sync) {
                list = Cat({list, U32(s)});
            }
            parts = Cat({parts, Full("stss", 0, Cat({U32(static_cast<uint32_t>(t.sync.size())), list}))});
        }
        stbl = Box("stbl", parts);
    }
    // Two 4-byte times come before the track id. The 68 zero bytes after it fill the box to its
    // version 0 length.
    Bytes tkhd = Full("tkhd", 0, Cat({Zeros(8), U32(t.id), Zeros(68)}));
    return Box("trak", Cat({tkhd, Box("mdia", Cat({mdhd, hdlr, Box("minf", stbl)}))}));
}

// The 76 zero bytes stand between the duration and the final field, the next track id. Version 1
// has 8-byte times and an 8-byte duration, so just the front part of the box differs.
Bytes Mvhd(int version, uint32_t timescale, uint64_t duration)
{
    if (version == 1) {
        Bytes b = Cat({Zeros(16), U32(timescale)});
        Put(b, duration, 8);
        return Full("mvhd", 1, Cat({b, Zeros(76), U32(3)}));
    }
    return Full("mvhd", 0, Cat({Zeros(8), U32(timescale), U32(static_cast<uint32_t>(duration)), Zeros(76), U32(3)}));
}

// H.264 sample: one length-prefixed unit of the given type, filled to size.
Bytes AvcSample(uint32_t size, uint8_t type)
{
    // The length prefix does not count itself: size 100 gives a prefix of 96, the type at byte 4
    // and filler up to byte 99. The size has to be at least 5, since the type byte is added in any
    // case and a size below 4 would wrap around.
    Bytes s = U32(size - 4);
    s.push_back(type);
    while (s.size() < size) {
        // Filler takes the value of its own position, so bytes that arrive shifted or cut do not
        // compare equal.
        s.push_back(static_cast<uint8_t>(s.size()));
    }
    return s;
}

// ftyp, mdat with the tracks' samples (chunk by chunk), then the movie box.
Bytes MakeFile(std::vector<Track>& tracks, std::vector<std::vector<Bytes>> samples, int mvhdVersion = 0,
               bool moovLarge = false)
{
    Bytes file = Box("ftyp", Cat({Bytes{'i', 's', 'o', 'm'}, U32(0)}));
    Bytes data;
    // Samples start behind the 8-byte mdat header. With the 16-byte ftyp the first one lies at
    // offset 24.
    const size_t dataStart = file.size() + 8;
    for (size_t t = 0; t < tracks.size(); ++t) {
        // The caller's tracks are changed here: tests read chunks afterwards as the expected
        // offsets. Clearing first keeps a second call from adding to the list of the first.
        tracks[t].chunks.clear();
        for (size_t i = 0; i < samples[t].size(); ++i) {
            // Ten samples per chunk open chunks at samples 0, 10, 20 and so on. The data of one
            // track is written completely before the next, so the tracks are not interleaved in
            // the file.
            if (i % tracks[t].perChunk == 0) {
                tracks[t].chunks.push_back(dataStart + data.size());
            }
            data.insert(data.end(), samples[t][i].begin(), samples[t][i].end());
        }
    }
    file = Cat({file, Box("mdat", data)});
    // The movie box comes last, so its own length has no effect on the offsets it holds. Its 3000
    // units at 1000 per second are the 3 seconds that tests expect as duration, however long the
    // tracks are.
    Bytes moov = Mvhd(mvhdVersion, 1000, 3000);
    for (const Track& t : tracks) {
        moov = Cat({moov, Trak(t)});
    }
    if (moovLarge) {
        // A 32-bit size of 1 announces a 64-bit size behind the type. The header is then 16 bytes
        // long, and the size has to count all of them.
        Bytes large = U32(1);
        large.insert(large.end(), {'m', 'o', 'o', 'v'});
        Put(large, moov.size() + 16, 8);
        return Cat({file, large, moov});
    }
    return Cat({file, Box("moov", moov)});
}

// One callback as the tests see it. The bytes are copied out while the callback runs, so later
// comparisons don't depend on the frame pointer.
struct Delivered {
    SPIndexInfo index;
    SPFrameInfo frame;
    Bytes bytes;
};

// Records what the reader delivers, in order of arrival, for the test to check after ParseFile has
// returned.
class CCollect : public IIndexCallBack {
public:
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override
    {
        Delivered d{*index, *frame, {}};
        if (frame->frame != nullptr) {
            d.bytes.assign(frame->frame, frame->frame + frame->frameLength);
        }
        frames.push_back(d);
        return answer;
    }
    int32_t OnFileInfo(SPFileInfo* info) override
    {
        fileInfo = *info;
        return 0;
    }
    std::vector<Delivered> frames;
    SPFileInfo fileInfo{};
    // Returned from OnIndex for each frame. A test sets it before parsing to see how the reader
    // takes a result other than 0.
    int32_t answer = 0;
};

class Mp4File : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes files without
    // its folder.
    void SetUp() override { ASSERT_TRUE(m_dir.make("mp4_file")); }

    int32_t Parse(const Bytes& bytes, CMP4File* reader, CCollect* collect)
    {
        // The counter gives each call its own name, f0.mp4, f1.mp4 and so on, so a test can parse
        // several files while earlier readers still exist.
        const fs::path path = m_dir.path() / ("f" + std::to_string(m_files++) + ".mp4");
        testsupport::writeFile(path, bytes);
        return reader->ParseFile(CreateFileManipulate(path.string().c_str(), 0), collect);
    }

    testsupport::TempDir m_dir;
    int m_files = 0;
};

// An H.264 configuration with one sequence and one picture parameter set, each behind a 16-bit
// length. The low two bits of 0xFF announce 4-byte unit lengths, which is what AvcSample writes.
// Bytes 2 to 4 repeat bytes 2 to 4 of kSps.
Bytes AvcC(const Bytes& sps, const Bytes& pps)
{
    return Box("avcC", Cat({Bytes{1, 0x64, 0, 0x1E, 0xFF, 0xE1}, U16(static_cast<uint16_t>(sps.size())), sps,
                            Bytes{1}, U16(static_cast<uint16_t>(pps.size())), pps}));
}

const Bytes kSps = {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xD9, 0x40, 0xA0, 0x3D, 0xA1};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};

// 25 frames per second, a key frame every 5, one sample per chunk.
Track VideoTrack(size_t frames)
{
    // Twelve frames give sizes 100 to 111 and sync numbers 1, 6 and 11. No two sizes are equal, so
    // a sample mixed up with its neighbour shows as a wrong length. Zero frames give a track with
    // a codec but empty tables.
    Track t;
    t.codec = AvcC(kSps, kPps);
    for (size_t i = 0; i < frames; ++i) {
        t.sizes.push_back(static_cast<uint32_t>(100 + i));
        if (i % 5 == 0) {
            t.sync.push_back(static_cast<uint32_t>(i + 1));
        }
    }
    return t;
}

std::vector<Bytes> VideoSamples(const Track& t)
{
    std::vector<Bytes> s;
    for (size_t i = 0; i < t.sizes.size(); ++i) {
        // The unit type follows the same step of 5 as the sync list in VideoTrack. A change to one
        // has to be made in the other, or table and samples disagree about key frames.
        s.push_back(AvcSample(t.sizes[i], i % 5 == 0 ? 0x65 : 0x41));
    }
    return s;
}

// Takes one plain video track through the whole reader: the frames of the callback first, then the
// same frames through the calls by index.
TEST_F(Mp4File, VideoTrackTimesKeysRatesAndCodecPrefix)
{
    std::vector<Track> tracks = {VideoTrack(12)};
    std::vector<std::vector<Bytes>> samples = {VideoSamples(tracks[0])};
    // The sixth sample carries its own parameter sets: no prefix for it.
    samples[0][5] = Cat({U32(static_cast<uint32_t>(kSps.size())), kSps, AvcSample(105 - 4 - kSps.size(), 0x65)});
    // The replaced sample still has its 105 bytes, 4 + 10 for the parameter set and 91 for the
    // picture, so the size table stays right.
    const Bytes file = MakeFile(tracks, samples);
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    ASSERT_EQ(12u, c.frames.size());
    EXPECT_EQ(12u, c.fileInfo.videoCount);
    // Comes from the movie header, 3000 / 1000. The twelve frames themselves last 480 ms.
    EXPECT_EQ(3u, c.fileInfo.duration);
    const Bytes prefix = Cat({Bytes{0, 0, 0, 1}, kSps, Bytes{0, 0, 0, 1}, kPps});
    for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const Delivered& d = c.frames[i];
        EXPECT_EQ(SP_FRAME_VIDEO, static_cast<int>(d.frame.frameType));
        EXPECT_EQ(4u, d.frame.encodeType);
        EXPECT_EQ(static_cast<int32_t>(i), d.index.indexNumber);
        EXPECT_EQ(static_cast<int32_t>(i + 1), d.frame.frameSeq);
        EXPECT_EQ(i * 40, d.frame.timeStamp);
        EXPECT_EQ(static_cast<int64_t>(tracks[0].chunks[i]), d.index.frameOffset);
        EXPECT_EQ(i % 5 == 0 ? 0u : 1u, d.frame.frameSubType);
        EXPECT_EQ(25, d.frame.frameRate);
        EXPECT_EQ(320, d.frame.width);
        EXPECT_EQ(2u, d.frame.deinterlace);
        // Keys are frames 0, 5 and 10, and frame 5 brings its own sets. The prefix is 4 + 10 + 4 +
        // 4 = 22 bytes, so frame 0 has 122 bytes and frame 5 keeps its 105.
        const bool prefixed = i % 5 == 0 && i != 5;
        const Bytes& sample = samples[0][i];
        // Fatal, because the comparisons below take iterators from d.bytes and would run past a
        // shorter frame.
        ASSERT_EQ(sample.size() + (prefixed ? prefix.size() : 0), d.bytes.size());
        if (prefixed) {
            EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), d.bytes.begin()));
        }
        // Length prefixes became start codes, the rest is the sample.
        const size_t at = prefixed ? prefix.size() : 0;
        EXPECT_EQ((Bytes{0, 0, 0, 1}), Bytes(d.bytes.begin() + at, d.bytes.begin() + at + 4));
        // Frame 5 holds two units, and the second length at bytes 14 to 17 is rewritten as well.
        // The comparison for it therefore starts 14 bytes later, at byte 18 of the sample;
        // otherwise a correct frame would differ.
        EXPECT_TRUE(std::equal(sample.begin() + 4 + (i == 5 ? kSps.size() + 4 : 0), sample.end(),
                               d.bytes.begin() + at + 4 + (i == 5 ? kSps.size() + 4 : 0)));
    }
    // Random access, a filtered count and a capped list.
    SPIndexInfo index;
    SPFrameInfo frame;
    // Frame 10 is a key frame, so equality with the callback's bytes also shows that access by
    // index adds the prefix.
    ASSERT_EQ(0, reader.GetFrameByIndex(10, &index, &frame));
    EXPECT_EQ(c.frames[10].bytes, Bytes(frame.frame, frame.frame + frame.frameLength));
    EXPECT_EQ(0u, frame.frameSubType);
    // With twelve frames the last valid index is 11. One past the end and a negative index give
    // the same error.
    EXPECT_EQ(14, reader.GetFrameByIndex(12, &index, &frame));
    EXPECT_EQ(14, reader.GetFrameByIndex(-1, &index, &frame));
    int32_t count = 0;
    EXPECT_EQ(0, reader.GetIndexCount(SP_FILTER_I, &count));
    EXPECT_EQ(3, count);
    SPIndexInfo indexes[10];
    SPFrameInfo frames[10];
    // A start of -1 lists from frame 0. Room for 10 of the 12 frames caps the count, and the last
    // entry is frame 9.
    EXPECT_EQ(0, reader.GetIndexList(-1, indexes, frames, 10, &count));
    EXPECT_EQ(10, count);
    EXPECT_EQ(9, indexes[9].indexNumber);
    int32_t progress = 0;
    EXPECT_EQ(0, reader.GetProgress(&progress));
    EXPECT_EQ(100, progress);
    EXPECT_EQ(6, reader.GetProgress(nullptr));
}

// Two tracks with different clocks: video steps by 40 ms, audio by 1024 / 48000 s, about 21.3 ms.
// The data of the tracks is not interleaved in the file, so the order of delivery must come from
// the times.
TEST_F(Mp4File, AudioGetsAdtsHeaderAndTracksMergeByTime)
{
    Track audio;
    audio.handler = "soun";
    audio.code = "mp4a";
    audio.id = 2;
    audio.timescale = 48000;
    audio.delta = 1024;
    audio.stss = false;
    // esds: ES descriptor, decoder config (AAC LC), decoder-specific 11 90.
    audio.codec = Full("esds", 0, Cat({Bytes{0x03, 25, 0, 1, 0, 0x04, 17, 0x40, 0x15}, Zeros(11),
                                       Bytes{0x05, 2, 0x11, 0x90, 0x06, 1, 2}}));
    std::vector<Bytes> audioSamples;
    for (int i = 0; i < 10; ++i) {
        audio.sizes.push_back(20);
        audioSamples.push_back(Bytes(20, static_cast<uint8_t>(i)));
    }
    std::vector<Track> tracks = {VideoTrack(6), audio};
    const Bytes file = MakeFile(tracks, {VideoSamples(tracks[0]), audioSamples});
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    ASSERT_EQ(16u, c.frames.size());
    uint32_t last = 0;
    int audioSeen = 0;
    for (const Delivered& d : c.frames) {
        // Times may step back by up to 40 ms, one video frame, but no more. Delivering one track
        // after the other would fail here, as video ends at 200 ms and audio starts again at 0.
        EXPECT_GE(d.frame.timeStamp + 40, last);
        last = d.frame.timeStamp;
        if (d.frame.frameType == SP_FRAME_AUDIO) {
            ++audioSeen;
            EXPECT_EQ(26u, d.frame.encodeType);
            EXPECT_EQ(48000, d.frame.samplesPerSec);
            EXPECT_EQ(2, d.frame.channels);
            ASSERT_EQ(27u, d.bytes.size());
            // FF F1, profile LC, index 3 (48 kHz), two channels, length 27.
            EXPECT_EQ((Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x03, 0x7F, 0xFC}), Bytes(d.bytes.begin(), d.bytes.begin() + 7));
            // Sequence numbers count per track from 1, and sample n is filled with the value n.
            // Frame 3 of the audio must therefore hold twenty bytes of 2 behind its 7-byte header.
            EXPECT_EQ(Bytes(20, static_cast<uint8_t>(d.frame.frameSeq - 1)), Bytes(d.bytes.begin() + 7, d.bytes.end()));
        }
    }
    EXPECT_EQ(10, audioSeen);
    int32_t count = 0;
    EXPECT_EQ(0, reader.GetIndexCount(SP_FILTER_AUDIO, &count));
    EXPECT_EQ(10, count);
}

// The samples at 0, 5, 10 and 15 still carry the key unit type, but without the table the reader
// is expected to report subtype 1 throughout and to add no codec prefix.
TEST_F(Mp4File, TrackWithoutSyncTableGivesPFramesAndSeveralSamplesPerChunk)
{
    Track t = VideoTrack(20);
    t.stss = false;
    t.perChunk = 10;
    std::vector<Track> tracks = {t};
    const std::vector<Bytes> samples = VideoSamples(t);
    const Bytes file = MakeFile(tracks, {samples});
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    ASSERT_EQ(20u, c.frames.size());
    // Follows the offsets by hand: each sample starts where the one before ended, and sample 10
    // starts from the second chunk offset. The first chunk holds sizes 100 to 109, 1045 bytes, so
    // the second begins at 24 + 1045 = 1069.
    uint64_t expected = tracks[0].chunks[0];
    for (size_t i = 0; i < 20; ++i) {
        if (i == 10) {
            expected = tracks[0].chunks[1];
        }
        EXPECT_EQ(static_cast<int64_t>(expected), c.frames[i].index.frameOffset) << i;
        EXPECT_EQ(1u, c.frames[i].frame.frameSubType) << i;
        EXPECT_EQ(samples[i].size(), c.frames[i].bytes.size()) << i;
        expected += samples[i].size();
    }
    SPIndexInfo index;
    SPFrameInfo frame;
    ASSERT_EQ(0, reader.GetFrameByIndex(3, &index, &frame));
    EXPECT_EQ(1u, frame.frameSubType);
}

// Here the reader delivers a chunk as one frame. 50 samples of 34 bytes make 1700 bytes, so a
// buffer sized for the largest sample would be far too small. The last byte, 49 or 99, shows that
// the frame reaches the end of its chunk.
TEST_F(Mp4File, ChunkModeFrameLargerThanAnySampleIsReadWhole)
{
    Track t;
    t.handler = "soun";
    t.code = "ima4";
    t.timescale = 48000;
    t.delta = 64;
    t.stss = false;
    t.perChunk = 50;
    std::vector<Bytes> samples;
    for (int i = 0; i < 100; ++i) {
        t.sizes.push_back(34);
        samples.push_back(Bytes(34, static_cast<uint8_t>(i)));
    }
    std::vector<Track> tracks = {t};
    const Bytes file = MakeFile(tracks, {samples});
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    ASSERT_EQ(2u, c.frames.size());
    for (size_t f = 0; f < 2; ++f) {
        EXPECT_EQ(9u, c.frames[f].frame.encodeType);
        ASSERT_EQ(50u * 34, c.frames[f].bytes.size());
        EXPECT_EQ(static_cast<uint8_t>(f * 50 + 49), c.frames[f].bytes.back());
    }
    // The second chunk starts after 50 samples of 64 ticks: 3200 ticks at 48000 per second are 66
    // ms, rounded down.
    EXPECT_EQ(50u * 64 * 1000 / 48000, c.frames[1].frame.timeStamp);
}

TEST_F(Mp4File, WideOffsetsAndVersionOneHeaders)
{
    Track t = VideoTrack(6);
    t.co64 = true;
    t.version = 1;
    t.timescale = 90000;
    t.delta = 3600;
    std::vector<Track> tracks = {t};
    const Bytes file = MakeFile(tracks, {VideoSamples(t)}, 1);
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    ASSERT_EQ(6u, c.frames.size());
    EXPECT_EQ(3u, c.fileInfo.duration);
    // 3600 ticks at 90000 per second are 40 ms, so frame 5 lies at 200. A timescale read from the
    // version 0 position would give other times.
    EXPECT_EQ(200u, c.frames[5].frame.timeStamp);
    EXPECT_EQ(25, c.frames[0].frame.frameRate);

    // Offsets past 4 GiB come through unchanged; the frames are indexed
    // without their bytes once the callback asks for no more data.
    t.offsetShift = 0x100000000ull;
    // MakeFile shifts the offsets in the table but not the data, so the first chunk points to 4
    // GiB + 24 in a small file.
    tracks = {t};
    const Bytes far = MakeFile(tracks, {VideoSamples(t)}, 1);
    CMP4File farReader;
    CCollect farCollect;
    farCollect.answer = -1;
    EXPECT_EQ(13, Parse(far, &farReader, &farCollect)) << "the first frame lies past the end";
}

// The same movie box behind a 16-byte header. A reader that skipped only 8 bytes would take the
// 64-bit size for the first child box.
TEST_F(Mp4File, MovieBoxWithLargeSizeField)
{
    std::vector<Track> tracks = {VideoTrack(5)};
    const Bytes file = MakeFile(tracks, {VideoSamples(tracks[0])}, 0, true);
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    EXPECT_EQ(5u, c.frames.size());
}

// The three tracks hold 7, 4 and 4 frames, so a count of 7 can only mean the first video track
// alone. The data track keeps its avc1 entry, which leaves the handler to rule it out.
TEST_F(Mp4File, OtherTracksAreSkipped)
{
    Track data = VideoTrack(4);
    data.handler = "KXAV";
    data.id = 3;
    Track second = VideoTrack(4);
    second.id = 2;
    std::vector<Track> tracks = {VideoTrack(7), data, second};
    const Bytes file = MakeFile(tracks, {VideoSamples(tracks[0]), VideoSamples(data), VideoSamples(second)});
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    EXPECT_EQ(7u, c.frames.size());
}

TEST_F(Mp4File, HevcConfigurationWithSeveralUnitsPerArray)
{
    // hvcC: 23 bytes of configuration, two arrays, the second with two units.
    Bytes hvcc = Cat({Zeros(22), Bytes{2}, Bytes{0x20}, U16(1), U16(3), Bytes{0x40, 1, 2}, Bytes{0x21}, U16(2), U16(2),
                      Bytes{0x42, 1}, U16(3), Bytes{0x44, 1, 9}});
    Track t = VideoTrack(3);
    t.code = "hvc1";
    t.codec = Box("hvcC", hvcc);
    std::vector<Track> tracks = {t};
    const Bytes file = MakeFile(tracks, {VideoSamples(t)});
    CMP4File reader;
    CCollect c;
    ASSERT_EQ(0, Parse(file, &reader, &c));
    ASSERT_EQ(3u, c.frames.size());
    EXPECT_EQ(12u, c.frames[0].frame.encodeType);
    // The three units of both arrays in stored order, each behind a start code in place of its
    // 16-bit length: 7 + 6 + 7 = 20 bytes.
    const Bytes prefix = {0, 0, 0, 1, 0x40, 1, 2, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 9};
    ASSERT_GE(c.frames[0].bytes.size(), prefix.size());
    EXPECT_EQ(prefix, Bytes(c.frames[0].bytes.begin(), c.frames[0].bytes.begin() + prefix.size()));
    // Frame 1 is no key frame, so it gets no prefix and keeps its table size of 101.
    EXPECT_EQ(tracks[0].sizes[1], static_cast<uint32_t>(c.frames[1].frame.frameLength));
}

// Gives the position of the type, not of the box: the size field starts 4 bytes before it. The
// first match wins. Not found also gives 0, so callers that subtract 4 must ask for a type that is
// present.
size_t Search(const Bytes& bytes, const char* type)
{
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, type, 4) == 0) {
            return i;
        }
    }
    return 0;
}

// Files whose boxes lie about their sizes or counts: a clear result and
// no hang; the sanitizers see any read past the bytes.
TEST_F(Mp4File, DamagedFilesEndWithAnError)
{
    std::vector<Track> tracks = {VideoTrack(5)};
    const std::vector<std::vector<Bytes>> samples = {VideoSamples(tracks[0])};
    const Bytes good = MakeFile(tracks, samples);
    const Bytes ftyp = Box("ftyp", Cat({Bytes{'i', 's', 'o', 'm'}, U32(0)}));

    struct Case {
        const char* name;
        Bytes file;
        int32_t result;
    };
    Bytes moovPastEnd = good;
    {
        // The movie box's size field claims far more than the file holds.
        const size_t at = Search(good, "moov") - 4;
        // Overwrites the most significant byte of the size, which then claims at least 0x7F000000
        // bytes.
        moovPastEnd[at] = 0x7F;
    }
    Bytes stblChildZero = good;
    {
        const size_t at = Search(good, "stts") - 4;
        // A walk that moves on by the child's size would stay on this box forever if it did not
        // check for zero.
        stblChildZero[at] = stblChildZero[at + 1] = stblChildZero[at + 2] = stblChildZero[at + 3] = 0;
    }
    Bytes hugeCounts = good;
    {
        // Entry counts far above what the boxes hold.
        for (const char* type : {"stts", "stsz", "stco", "stss", "stsc"}) {
            // Skips the type and the version field to reach the count; stsz has its common sample
            // size in front of the count, hence 4 more. Positions are searched in the untouched
            // file and hold for the copy, since only values change.
            const size_t at = Search(good, type) + 4 + 4 + (std::strcmp(type, "stsz") == 0 ? 4 : 0);
            // Sets the upper half of the count: 5 samples become 0xFFFF0005.
            hugeCounts[at] = hugeCounts[at + 1] = 0xFF;
        }
    }
    // The avc1 entry is 12 bytes long, its length, its code and 4 more, and ends well before the
    // width, height and codec boxes that a video entry holds.
    Bytes shortEntry = Cat({ftyp, Box("moov", Cat({Mvhd(0, 1000, 1),
                                                   Box("trak", Cat({Full("tkhd", 0, Zeros(80)),
                                                                    Box("mdia", Cat({Full("mdhd", 0, Zeros(20)),
                                                                                     Full("hdlr", 0, Cat({Zeros(4), Bytes{'v', 'i', 'd', 'e'}, Zeros(13)})),
                                                                                     Box("minf", Box("stbl", Full("stsd", 0, Cat({U32(1), U32(12), Bytes{'a', 'v', 'c', '1'}, Zeros(4)}))))}))}))}))});
    // Movie fragments whose runs announce four billion samples without
    // any per-sample field: one for a track that is not read, one for the
    // video track with samples of no size.
    Track empty = VideoTrack(0);
    // No samples in the tables, but the track and its codec are known, so fragments can refer to
    // track 1.
    std::vector<Track> emptyTracks = {empty};
    Bytes fragmented = MakeFile(emptyTracks, {{}});
    {
        const size_t moovAt = Search(fragmented, "moov") - 4;
        // Takes the children without the 8-byte header, so that mvex can be added and Box can
        // write a size that includes it. This works because the movie box is the last one in the
        // file.
        Bytes moov(fragmented.begin() + static_cast<long>(moovAt) + 8, fragmented.end());
        // Defaults for track 1: description 1, 40 ticks per sample, size 0. Runs without fields of
        // their own fall back on these.
        moov = Cat({moov, Box("mvex", Full("trex", 0, Cat({U32(1), U32(1), U32(40), U32(0), U32(0)})))});
        fragmented.resize(moovAt);
        fragmented = Cat({fragmented, Box("moov", moov)});
        // With zero flags the run holds nothing but its count, so the length of the box sets no
        // limit on the samples it announces.
        const Bytes huge = Full("trun", 0, U32(0xFFFFFFFF));
        // Track 7 does not exist in the movie box; track 1 is the video track with a default size
        // of 0.
        const Bytes moof = Box("moof", Cat({Full("mfhd", 0, U32(1)),
                                            Box("traf", Cat({Full("tfhd", 0, U32(7)), huge})),
                                            Box("traf", Cat({Full("tfhd", 0, U32(1)), huge}))}));
        fragmented = Cat({fragmented, moof, Box("mdat", Zeros(16))});
    }
    // Files without a movie box that can be read end with 9. Where the movie box is found and just
    // its tables or fragments are damaged, parsing ends with 0.
    std::vector<Case> cases = {
        {"empty", {}, 9},
        {"size zero box runs to the end", Cat({Box("ftyp", Zeros(8)), U32(0), Bytes{'m', 'd', 'a', 't'}, Zeros(64)}), 9},
        {"size below a header", Cat({Box("ftyp", Zeros(8)), U32(5), Bytes{'f', 'r', 'e', 'e'}, Zeros(64)}), 9},
        {"box past the end", Cat({Box("ftyp", Zeros(8)), U32(100000), Bytes{'m', 'd', 'a', 't'}, Zeros(64)}), 9},
        {"large size below a header", Cat({Box("ftyp", Zeros(8)), U32(1), Bytes{'m', 'd', 'a', 't'}, Zeros(7), Bytes{4}, Zeros(64)}), 9},
        {"movie box past the end", moovPastEnd, 9},
        {"no movie box", Cat({ftyp, Box("mdat", Zeros(2000))}), 9},
        {"movie box too short", Cat({ftyp, Box("moov", Zeros(2))}), 9},
        {"stbl child of size zero", stblChildZero, 0},
        {"counts above the boxes", hugeCounts, 0},
        {"short sample entry", shortEntry, 0},
        {"fragment runs with huge counts", fragmented, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new reader and collector per case, so nothing left from one damaged file affects the
        // next.
        CMP4File reader;
        CCollect c;
        EXPECT_EQ(k.result, Parse(k.file, &reader, &c));
        for (const Delivered& d : c.frames) {
            // Frames that are still delivered must lie within the file. The 64 leaves room for
            // bytes the reader puts in front, such as the 22-byte codec prefix.
            EXPECT_LE(static_cast<size_t>(d.index.frameOffset) + d.bytes.size(), k.file.size() + 64);
        }
    }
}

}  // namespace
