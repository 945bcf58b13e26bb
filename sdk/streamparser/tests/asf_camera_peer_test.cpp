// Camera payloads inside ASF: "N264" pictures are NAL units behind their
// lengths, "HKH4" pictures a program stream or a private header. ffmpeg's
// H.264 (B frames) is wrapped in each form; what indexing reports and what
// read-back gives must be ffprobe's packets of the source, decodable, and a
// damaged payload must cost only its own picture.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "asf_test_util.h"
#include "es_test_util.h"
#include "file_test_util.h"
#include "streamparser/asf_file.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using asf_test::Bytes;

namespace {

std::vector<Bytes> SplitNals(const Bytes& au)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    std::vector<Bytes> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        while (end > starts[k] && au[end - 1] == 0) {
            --end;
        }
        nals.emplace_back(au.begin() + starts[k], au.begin() + end);
    }
    return nals;
}

class Bits {
public:
    explicit Bits(const Bytes& b) : m_b(b) {}
    uint32_t bit()
    {
        if (m_at / 8 >= m_b.size()) {
            m_ok = false;
            return 0;
        }
        const uint32_t v = (m_b[m_at / 8] >> (7 - m_at % 8)) & 1;
        ++m_at;
        return v;
    }
    uint32_t bits(int n)
    {
        uint32_t v = 0;
        while (n-- > 0) {
            v = v << 1 | bit();
        }
        return v;
    }
    uint32_t ue()
    {
        int zeros = 0;
        while (m_ok && bit() == 0) {
            ++zeros;
        }
        return (1u << zeros) - 1 + bits(zeros);
    }
    size_t at() const { return m_at; }
    bool ok() const { return m_ok; }

private:
    const Bytes& m_b;
    size_t m_at = 0;
    bool m_ok = true;
};

// The SPS without its VUI: the cameras' format gives an SPS unit 16 bytes
// with its start code, and x264's timing information does not fit. Empty
// when the SPS is not of the plain kind x264 writes.
Bytes SpsWithoutVui(const Bytes& sps)
{
    Bits r(sps);
    r.bits(8 + 8 + 8 + 8);  // NAL header, profile, constraints, level
    const uint32_t profile = sps.size() > 1 ? sps[1] : 0;
    r.ue();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (r.ue() == 3) {
            r.bit();
        }
        r.ue();
        r.ue();
        r.bit();
        if (r.bit() != 0) {
            return {};  // scaling lists
        }
    }
    r.ue();
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        return {};
    }
    r.ue();
    r.bit();
    r.ue();
    r.ue();
    if (r.bit() == 0) {
        r.bit();
    }
    r.bit();
    if (r.bit() != 0) {
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    if (!r.ok()) {
        return {};
    }
    const size_t keep = r.at();
    Bytes out((keep + 2 + 7) / 8, 0);
    for (size_t i = 0; i < keep; ++i) {
        if ((sps[i / 8] >> (7 - i % 8)) & 1) {
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
    }
    // No VUI, then the stop bit.
    out[(keep + 1) / 8] |= static_cast<uint8_t>(0x80 >> ((keep + 1) % 8));
    for (size_t i = 2; i < out.size(); ++i) {
        if (out[i - 2] == 0 && out[i - 1] == 0 && out[i] <= 3) {
            return {};  // would need emulation prevention
        }
    }
    return out;
}

struct Picture {
    Bytes bytes;          // ffprobe's packet of the source
    std::vector<Bytes> nals;
    bool key = false;
};

// ffmpeg's H.264 with B frames, rewritten the way the cameras' format can
// carry it (SPS without VUI, padded to 16 bytes with its start code, no SEI,
// four-byte start codes), then probed again: the pictures are ffprobe's
// packets of that stream.
struct Source {
    std::vector<Picture> pictures;
    std::string error;
};

const Source& GetSource()
{
    static Source* source = [] {
        auto* s = new Source;
        testsupport::TempStreams tmp;
        if (!tmp.Ok()) {
            s->error = "no temp dir";
            return s;
        }
        const Bytes es = tmp.Encode("x.h264",
                                    "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p "
                                    "-c:v libx264 -bf 2 -g 12 -f h264");
        const auto packets = tmp.Packets("x.h264", "h264");
        Bytes rewritten;
        for (const auto& p : packets) {
            if (p.pos < 0 || static_cast<size_t>(p.pos + p.size) > es.size()) {
                s->error = "ffprobe packets outside the stream";
                return s;
            }
            const Bytes au(es.begin() + p.pos, es.begin() + p.pos + p.size);
            for (const Bytes& nal : SplitNals(au)) {
                const int type = nal[0] & 0x1F;
                Bytes unit = {0, 0, 0, 1};
                if (type == 6 || type == 9) {
                    continue;
                }
                if (type == 7) {
                    const Bytes sps = SpsWithoutVui(nal);
                    if (sps.empty() || sps.size() > 12) {
                        s->error = "SPS does not shrink to 12 bytes";
                        return s;
                    }
                    es_test::Append(unit, sps);
                    unit.resize(16, 0);
                } else {
                    es_test::Append(unit, nal);
                }
                es_test::Append(rewritten, unit);
            }
        }
        const auto path = tmp.Dir() / "camera.h264";
        testsupport::writeFile(path, rewritten);
        const std::string decode =
            testsupport::capture("ffmpeg -nostdin -v error -f h264 -i '" + path.string() + "' -f null - 2>&1");
        if (!decode.empty()) {
            s->error = "rewritten source does not decode: " + decode;
            return s;
        }
        for (const auto& p : tmp.Packets("camera.h264", "h264")) {
            if (p.pos < 0 || static_cast<size_t>(p.pos + p.size) > rewritten.size()) {
                s->error = "ffprobe packets outside the rewritten stream";
                return s;
            }
            Picture pic;
            pic.bytes.assign(rewritten.begin() + p.pos, rewritten.begin() + p.pos + p.size);
            pic.nals = SplitNals(pic.bytes);
            pic.key = p.key;
            s->pictures.push_back(pic);
        }
        return s;
    }();
    return *source;
}

#define REQUIRE_SOURCE()                                                                 \
    do {                                                                                 \
        if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) { \
            QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");                        \
        }                                                                                \
    } while (0);                                                                         \
    ASSERT_EQ("", GetSource().error);                                                    \
    ASSERT_EQ(40u, GetSource().pictures.size())

// "N264": each unit behind four bytes, its length where the cameras put it
// (two bytes before the start code, less one, for slices whose second byte
// is at most 128; else the first two bytes; the SPS is 16 bytes by rule).
Bytes N264Payload(const Picture& pic)
{
    Bytes out;
    for (const Bytes& nal : pic.nals) {
        Bytes unit = {0, 0, 0, 1};
        es_test::Append(unit, nal);
        const int type = nal[0] & 0x1F;
        Bytes prefix = {0x77, 0x77, 0x77, 0xEE};
        if (type == 7) {
            unit.resize(16, 0);
        } else if ((type == 1 || type == 5) && nal.size() > 1 && nal[1] <= 128) {
            const uint32_t v = static_cast<uint32_t>(unit.size() - 1);
            prefix[1] = static_cast<uint8_t>(v);
            prefix[2] = static_cast<uint8_t>(v >> 8);
        } else {
            const uint32_t v = static_cast<uint32_t>(unit.size());
            prefix[0] = static_cast<uint8_t>(v);
            prefix[1] = static_cast<uint8_t>(v >> 8);
        }
        es_test::Append(out, prefix);
        es_test::Append(out, unit);
    }
    return out;
}

void Be16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// "HKH4" with a program stream: a pack header, a stream map on key
// pictures, and the picture in PES packets of at most 1000 bytes.
Bytes PsPayload(const Picture& pic, uint32_t number)
{
    // The stuffing of the pack header carries the picture number.
    Bytes f = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xFE, 0xFF, 0xFF};
    Be16(f, number >> 16);
    Be16(f, number);
    if (pic.key) {
        const Bytes es = {0x1B, 0xE0, 0, 0};
        Bytes map = {0, 0, 1, 0xBC};
        Be16(map, static_cast<uint32_t>(4 + 2 + es.size() + 4));
        es_test::Append(map, {0xE0, 0xFF, 0, 0});
        Be16(map, static_cast<uint32_t>(es.size()));
        es_test::Append(map, es);
        es_test::Append(map, {1, 2, 3, 4});
        es_test::Append(f, map);
    }
    const uint64_t pts = 90000 + uint64_t(number) * 3600;
    // The cameras' PES: the copyright bit set, and a last header byte
    // that says whether more of the picture follows.
    for (size_t at = 0; at < pic.bytes.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, pic.bytes.size() - at);
        const bool first = at == 0;
        const bool more = at + n < pic.bytes.size();
        Bytes pes = {0, 0, 1, 0xE0};
        Be16(pes, static_cast<uint32_t>(3 + (first ? 5 : 0) + 1 + n));
        es_test::Append(pes, {0x88, static_cast<uint8_t>(first ? 0x80 : 0x00), static_cast<uint8_t>(first ? 6 : 1)});
        if (first) {
            pes.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
            Be16(pes, static_cast<uint32_t>(((pts >> 14) & 0xFFFE) | 1));
            Be16(pes, static_cast<uint32_t>(((pts << 1) & 0xFFFE) | 1));
        }
        pes.push_back(more ? 1 : 0);
        pes.insert(pes.end(), pic.bytes.begin() + at, pic.bytes.begin() + at + n);
        es_test::Append(f, pes);
    }
    return f;
}

struct Report {
    SPIndexInfo index;
    SPFrameInfo frame;
    Bytes bytes;
    Bytes body;
};

class Reports : public IIndexCallBack {
public:
    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override
    {
        got.push_back({*index, *frame, Bytes(frame->frame, frame->frame + frame->frameLength),
                       Bytes(frame->body, frame->body + frame->bodyLength)});
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo* info) override
    {
        fileInfo = *info;
        return 0;
    }
    std::vector<Report> got;
    SPFileInfo fileInfo{};
};

struct Indexed {
    std::unique_ptr<IFileAnalzyer> parser;
    Reports reports;
    int32_t count = 0;
};

void IndexFile(const testsupport::TempDir& dir, const std::string& name, const Bytes& file, Indexed* out)
{
    const auto path = dir.path() / name;
    testsupport::writeFile(path, file);
    out->parser.reset(CreateFileAnalyzerByType(SP_STREAM_ASF));
    ASSERT_TRUE(out->parser);
    ASSERT_EQ(SP_OK, out->parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &out->reports));
    ASSERT_EQ(SP_OK, out->parser->GetIndexCount(-1, &out->count));
}

void ExpectDecodes(const testsupport::TempDir& dir, const Bytes& es)
{
    const auto path = dir.path() / "out.h264";
    testsupport::writeFile(path, es);
    EXPECT_EQ("", testsupport::capture("ffmpeg -nostdin -v error -f h264 -i '" + path.string() +
                                       "' -f null - 2>&1"));
}

std::vector<bool> Keys(const std::vector<Picture>& pictures)
{
    std::vector<bool> keys;
    for (const auto& p : pictures) {
        keys.push_back(p.key);
    }
    return keys;
}

TEST(AsfCameraPeer, N264UnitsComeBackWithStartCodes)
{
    REQUIRE_SOURCE();
    const auto& pictures = GetSource().pictures;
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf_cam"));
    std::vector<Bytes> payloads;
    for (const auto& p : pictures) {
        payloads.push_back(N264Payload(p));
    }
    // A payload whose lengths are all wrong holds no unit: its picture only
    // is lost.
    const size_t broken = 17;
    Bytes garbage = payloads[broken];
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<uint8_t>(0x80 | (i * 7));
    }
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "whole" : "damaged");
        std::vector<Bytes> in = payloads;
        if (pass == 1) {
            in[broken] = garbage;
        }
        Indexed x;
        IndexFile(dir, "n264.asf", asf_test::MakeAsf(in, 256, "n264", Keys(pictures)), &x);
        const size_t want = pass == 0 ? pictures.size() : pictures.size() - 1;
        ASSERT_EQ(want, x.reports.got.size());
        ASSERT_EQ(static_cast<int32_t>(want), x.count);
        EXPECT_EQ(want, x.reports.fileInfo.videoCount);
        Bytes joined;
        size_t k = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (pass == 1 && i == broken) {
                continue;
            }
            SCOPED_TRACE("picture " + std::to_string(i));
            const Report& r = x.reports.got[k];
            EXPECT_EQ(pictures[i].bytes, r.body);
            EXPECT_EQ(in[i], r.bytes);  // the frame is the payload as stored, the units follow it
            EXPECT_EQ(static_cast<uint32_t>(SP_ENCODE_H264), r.frame.encodeType);
            EXPECT_EQ(pictures[i].key ? 0u : 1u, r.frame.frameSubType);
            EXPECT_EQ(static_cast<int32_t>(k), r.index.indexNumber);
            EXPECT_EQ(static_cast<int32_t>(k + 1), r.frame.frameSeq);  // a dropped picture takes no number
            es_test::Append(joined, r.body);
            SPIndexInfo index;
            SPFrameInfo frame;
            ASSERT_EQ(SP_OK, x.parser->GetFrameByIndex(static_cast<int32_t>(k), &index, &frame));
            EXPECT_EQ(r.bytes, Bytes(frame.frame, frame.frame + frame.frameLength));
            EXPECT_EQ(pictures[i].bytes, Bytes(frame.body, frame.body + frame.bodyLength));
            ++k;
        }
        if (pass == 0) {
            ExpectDecodes(dir, joined);
        }
    }
}

TEST(AsfCameraPeer, Hkh4ProgramStreamsAreDemultiplexed)
{
    REQUIRE_SOURCE();
    const auto& pictures = GetSource().pictures;
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf_cam"));
    std::vector<Bytes> payloads;
    for (size_t i = 0; i < pictures.size(); ++i) {
        payloads.push_back(PsPayload(pictures[i], static_cast<uint32_t>(i)));
    }
    const size_t broken = 22;  // not a key picture: the map stays
    ASSERT_FALSE(pictures[broken].key);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "whole" : "damaged");
        std::vector<Bytes> in = payloads;
        if (pass == 1) {
            std::fill(in[broken].begin(), in[broken].end(), 0xFF);
        }
        Indexed x;
        IndexFile(dir, "hkh4.asf", asf_test::MakeAsf(in, 256, "HKH4", Keys(pictures)), &x);
        const size_t want = pass == 0 ? pictures.size() : pictures.size() - 1;
        ASSERT_EQ(want, x.reports.got.size());
        ASSERT_EQ(static_cast<int32_t>(want), x.count);
        EXPECT_EQ(want, x.reports.fileInfo.videoCount);
        Bytes joined;
        size_t k = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (pass == 1 && i == broken) {
                continue;
            }
            SCOPED_TRACE("picture " + std::to_string(i));
            const Report& r = x.reports.got[k];
            EXPECT_EQ(pictures[i].bytes, r.body);
            EXPECT_EQ(in[i], r.bytes);  // the frame is the payload as stored
            EXPECT_EQ(static_cast<uint32_t>(SP_FRAME_VIDEO), r.frame.frameType);
            // A picture with a stream map is a key picture to the demultiplexer.
            EXPECT_EQ(pictures[i].key ? 0u : 1u, r.frame.frameSubType);
            EXPECT_EQ(static_cast<int32_t>(k), r.index.indexNumber);
            es_test::Append(joined, r.body);
            ++k;
        }
        // Read back in reverse: each entry gives its own picture.
        for (size_t j = k; j-- > 0;) {
            SCOPED_TRACE("read-back " + std::to_string(j));
            SPIndexInfo index;
            SPFrameInfo frame;
            ASSERT_EQ(SP_OK, x.parser->GetFrameByIndex(static_cast<int32_t>(j), &index, &frame));
            EXPECT_EQ(x.reports.got[j].bytes, Bytes(frame.frame, frame.frame + frame.frameLength));
            EXPECT_EQ(x.reports.got[j].body, Bytes(frame.body, frame.body + frame.bodyLength));
        }
        if (pass == 0) {
            ExpectDecodes(dir, joined);
        }
    }
}

// The first pictures show no kind (plain H.264): they are taken as they
// stand, and read back so, after the stream turned out a program stream.
TEST(AsfCameraPeer, Hkh4KindLearntAfterPlainPictures)
{
    REQUIRE_SOURCE();
    const auto& pictures = GetSource().pictures;
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf_cam"));
    std::vector<Bytes> in;
    for (size_t i = 0; i < 12; ++i) {
        in.push_back(i < 2 ? pictures[i].bytes : PsPayload(pictures[i], static_cast<uint32_t>(i)));
    }
    std::vector<bool> keys = Keys(pictures);
    keys.resize(in.size());
    keys[2] = true;  // the first program-stream picture brings the map
    std::vector<Picture> shown(pictures.begin(), pictures.begin() + 12);
    shown[2].key = true;
    in[2] = PsPayload(shown[2], 2);
    Indexed x;
    IndexFile(dir, "late.asf", asf_test::MakeAsf(in, 256, "HKH4", keys), &x);
    ASSERT_EQ(static_cast<int32_t>(in.size()), x.count);
    for (size_t i = in.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        SPIndexInfo index;
        SPFrameInfo frame;
        ASSERT_EQ(SP_OK, x.parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
        EXPECT_EQ(in[i], Bytes(frame.frame, frame.frame + frame.frameLength));
        EXPECT_EQ(pictures[i].bytes, Bytes(frame.body, frame.body + frame.bodyLength));
    }
}

// Pictures are read back while the indexing thread is still at work: the
// read-back demultiplexer and re-framing must not meet the indexing ones.
TEST(AsfCameraPeer, ReadBackWhileIndexingRuns)
{
    REQUIRE_SOURCE();
    const auto& pictures = GetSource().pictures;
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asf_cam"));
    for (const char* fourcc : {"N264", "HKH4"}) {
        SCOPED_TRACE(fourcc);
        std::vector<Bytes> payloads;
        for (size_t i = 0; i < pictures.size(); ++i) {
            payloads.push_back(fourcc[0] == 'N' ? N264Payload(pictures[i])
                                                : PsPayload(pictures[i], static_cast<uint32_t>(i)));
        }
        const auto path = dir.path() / "c.asf";
        testsupport::writeFile(path, asf_test::MakeAsf(payloads, 256, fourcc, Keys(pictures)));
        std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
        Reports reports;
        std::atomic<bool> done{false};
        std::thread indexing([&] {
            parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &reports);
            done = true;
        });
        size_t checked = 0;
        bool equal = true;
        for (bool last = false; !last && equal;) {
            last = done;
            int32_t count = 0;
            parser->GetIndexCount(-1, &count);
            // Backwards from the newest, so the map picture is often not the
            // one the demultiplexer saw last.
            for (int32_t i = count - 1; i >= static_cast<int32_t>(checked) && equal; --i) {
                SPIndexInfo index{};
                SPFrameInfo frame{};
                equal = parser->GetFrameByIndex(i, &index, &frame) == SP_OK &&
                        pictures.at(static_cast<size_t>(i)).bytes == Bytes(frame.body, frame.body + frame.bodyLength);
                EXPECT_TRUE(equal) << i;
            }
            checked = static_cast<size_t>(count);
        }
        indexing.join();
        EXPECT_EQ(pictures.size(), checked);
        EXPECT_EQ(pictures.size(), reports.got.size());
    }
}

}  // namespace
