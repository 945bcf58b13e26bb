// Streams of older and other makers' framed formats pushed to a play port
// with the kit's demuxer installed: the pictures shown are ffmpeg's decode
// of the source, in number, size and content. The streams wrap ffmpeg's
// MPEG-4 and H.264 (B frames) and its program stream.
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_demux.h"
#include "kxplay/kxplay_test.h"
#include "player/stream_demuxer.h"
#include "streamparser/stream_type.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/test_stream.h"
#include "testsupport/vendor_frames.h"
#include "testsupport/wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
namespace vendor = testsupport::vendor;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

void putLe16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void putLe32(Bytes& b, uint32_t v)
{
    putLe16(b, v & 0xFFFF);
    putLe16(b, v >> 16);
}

void putBe32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(v >> s));
    }
}

struct Frame {
    Bytes bytes;
    bool key;
};

// A source stream, its frames as ffprobe cuts them, and the luma of every
// picture ffmpeg decodes from it.
struct Source {
    fs::path file;
    Bytes bytes;
    std::vector<Frame> frames;
    std::vector<Bytes> lumas;
};

class Sources {
public:
    Sources()
    {
        if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe") || !m_tmp.Ok()) {
            return;
        }
        make(m_mpeg4, "s.m4v", "m4v", "-c:v mpeg4 -bf 2 -g 12 -f m4v");
        make(m_h264, "s.h264", "h264", "-pix_fmt yuv420p -c:v libx264 -bf 2 -g 12 -f h264");
        make(m_ps, "s.mpg", "", "-pix_fmt yuv420p -c:v libx264 -bf 2 -g 12 -f mpeg");
    }
    bool ok() const { return m_mpeg4.frames.size() >= 20 && m_h264.frames.size() >= 20 && !m_ps.lumas.empty(); }
    const Source& mpeg4() const { return m_mpeg4; }
    const Source& h264() const { return m_h264; }
    const Source& ps() const { return m_ps; }

private:
    void make(Source& s, const std::string& name, const std::string& format, const std::string& args)
    {
        s.bytes = m_tmp.Encode(name, "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 " + args);
        s.file = m_tmp.Dir() / name;
        if (!format.empty()) {
            for (const auto& p : m_tmp.Packets(name, format)) {
                if (p.pos < 0 || static_cast<size_t>(p.pos + p.size) > s.bytes.size()) {
                    s.frames.clear();
                    return;
                }
                s.frames.push_back({Bytes(s.bytes.begin() + p.pos, s.bytes.begin() + p.pos + p.size), p.key});
            }
        }
        const fs::path yuv = m_tmp.Dir() / (name + ".yuv");
        if (!testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s.file.string(), "-f",
                                      "rawvideo", "-pix_fmt", "yuv420p", yuv.string()})) {
            return;
        }
        const Bytes all = testsupport::readFile(yuv);
        const size_t picture = kWidth * kHeight * 3 / 2;
        for (size_t at = 0; at + picture <= all.size(); at += picture) {
            s.lumas.emplace_back(all.begin() + at, all.begin() + at + kWidth * kHeight);
        }
    }

    testsupport::TempStreams m_tmp;
    Source m_mpeg4;
    Source m_h264;
    Source m_ps;
};

const Sources& sources()
{
    static const Sources* s = new Sources();
    return *s;
}

// Bytes with no start code in them.
Bytes filler(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t x = static_cast<uint8_t>(seed + i * 7);
        b[i] = x <= 1 ? 0x55 : x;
    }
    return b;
}

// Older private layouts: an audio frame behind 00 00 01 F0.
Bytes oldAudio(int headerLength)
{
    Bytes b = {0, 0, 1, 0xF0, 7, 4};
    putLe16(b, 160);
    b.resize(static_cast<size_t>(headerLength), 0);
    append(b, filler(160, 3));
    return b;
}

// NEW: I frames behind 00 00 01 FB with size, rate and date; the others
// behind FA.
Bytes newStream(const Source& s)
{
    Bytes out = oldAudio(8);
    append(out, oldAudio(8));
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const Frame& f = s.frames[i];
        Bytes h = {0, 0, 1, static_cast<uint8_t>(f.key ? 0xFB : 0xFA)};
        h.resize(f.key ? 16 : 8, 0xA5);
        memset(&h[4], 0, 4);
        if (f.key) {
            h[5] = 25;
            h[6] = kWidth / 8;
            h[7] = kHeight / 8;
            const uint32_t date = 25u << 26 | 6u << 22 | 1u << 17 | 12u << 12;
            memcpy(&h[8], &date, 4);
        }
        const uint32_t length = static_cast<uint32_t>(f.bytes.size());
        memcpy(&h[f.key ? 12 : 4], &length, 4);
        append(out, h);
        append(out, f.bytes);
        if (i % 5 == 4) {
            append(out, oldAudio(8));
        }
    }
    return out;
}

Bytes kxptStream(const Source& s)
{
    Bytes out = oldAudio(8);
    for (size_t i = 0; i < s.frames.size(); ++i) {
        Bytes r = {'K', 'X', 'P', 'T'};
        putLe32(r, static_cast<uint32_t>(s.frames[i].bytes.size()));
        append(out, r);
        append(out, s.frames[i].bytes);
        if (i % 5 == 4) {
            append(out, oldAudio(8));
        }
    }
    return out;
}

// HB: the whole elementary stream in 1024-byte pieces behind 16-byte
// headers, with 16-byte audio frames between them.
Bytes hbStream(const Source& s)
{
    Bytes out;
    uint32_t sequence = 5;
    for (size_t at = 0; at < s.bytes.size(); at += 1024, ++sequence) {
        Bytes b = {0, 0, 1, 0xF2, 0, static_cast<uint8_t>(25 << 3)};
        putLe16(b, static_cast<uint32_t>((kWidth / 16) << 3 | (kHeight / 16) << 9));
        putBe32(b, 1700000000u);
        putLe32(b, sequence);
        for (size_t i = 0; i < 1024; ++i) {
            b.push_back(at + i < s.bytes.size() ? s.bytes[at + i] : 0);
        }
        append(out, b);
        if (sequence % 4 == 0) {
            append(out, oldAudio(16));
        }
    }
    return out;
}

// KAER: each access unit as three packets of one frame id.
Bytes kaerPacket(uint16_t id, uint8_t hundredths, uint8_t kind, const Bytes& payload)
{
    Bytes b;
    putLe16(b, id);
    b.resize(8, 0x11);
    b.push_back(hundredths);
    b.push_back(kind);
    const bool apart = (kind & 0x80) != 0;
    putLe16(b, static_cast<uint32_t>(payload.size() + (apart ? 4 : 0)));
    if (apart) {
        append(b, {0, 0, 0, 1});
    }
    append(b, payload);
    return b;
}

Bytes kaerStream(const Source& s)
{
    Bytes out = {'K', 'A', 'E', 'R'};
    uint16_t id = 100;
    for (size_t i = 0; i < s.frames.size(); ++i, ++id) {
        const Bytes& au = s.frames[i].bytes;
        const uint8_t t = static_cast<uint8_t>((i * 4) % 100);
        const size_t third = (au.size() - 4) / 3;
        append(out, kaerPacket(id, t, 0x00, Bytes(au.begin(), au.begin() + 4 + third)));
        append(out, kaerPacket(id, t, 0x80, Bytes(au.begin() + 4 + third, au.begin() + 4 + 2 * third)));
        append(out, kaerPacket(id, t, 0x80, Bytes(au.begin() + 4 + 2 * third, au.end())));
    }
    return out;
}

// STAR: index blocks of up to five access units.
Bytes starStream(const Source& s)
{
    Bytes out;
    for (size_t at = 0; at < s.frames.size(); at += 5) {
        const size_t n = std::min<size_t>(5, s.frames.size() - at);
        Bytes block = {'F', 'G', 'G', 'F', 0, 0, 0, 0};
        putLe32(block, static_cast<uint32_t>(1000 + at * 40));
        putLe32(block, 0);
        putLe16(block, static_cast<uint32_t>(n));
        putLe16(block, 0);
        for (size_t k = 0; k < n; ++k) {
            const Frame& f = s.frames[at + k];
            putLe32(block, static_cast<uint32_t>(f.bytes.size()));
            putLe32(block, static_cast<uint32_t>(k * 40));
            append(block, {'x', '2', '6', '4', 0, 0});
            putLe16(block, kWidth);
            putLe16(block, kHeight);
            putLe16(block, f.key ? 3 : 2);
        }
        for (size_t k = 0; k < n; ++k) {
            append(block, s.frames[at + k].bytes);
        }
        append(out, block);
    }
    return out;
}

// The 40-byte media header of a program stream.
Bytes mediaHeader()
{
    Bytes h = {'I', 'M', 'K', 'H', 1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 1, 16, 0x80, 0x3E};
    h.resize(40, 0);
    return h;
}

Bytes zevPsStream(const Source& s)
{
    Bytes out = mediaHeader();
    append(out, s.bytes);
    return out;
}

Bytes ssavRecord(uint8_t kind, const Bytes& payload)
{
    Bytes r = {'S', 'S', 'A', 'V', kind};
    r.resize(21, 0);
    putLe32(r, static_cast<uint32_t>(payload.size()));
    append(r, payload);
    return r;
}

Bytes ssavStream(const Source& s)
{
    Bytes out = ssavRecord(1, mediaHeader());
    for (size_t at = 0; at < s.bytes.size(); at += 1000) {
        append(out, ssavRecord(2, Bytes(s.bytes.begin() + at, s.bytes.begin() + std::min(s.bytes.size(), at + 1000))));
    }
    return out;
}

// Vendor header streams: a header of the class before every frame, after
// the stream's own start where it has one. Classes whose last frame only
// the next header ends get an empty frame after it.
Bytes vendorStream(const Source& s, const Bytes& prefix, const std::function<Bytes(const Bytes&, size_t)>& wrap,
                   bool endMarker = false)
{
    Bytes out = prefix;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        append(out, wrap(s.frames[i].bytes, i));
    }
    if (endMarker) {
        append(out, wrap(Bytes(), s.frames.size()));
    }
    return out;
}

Bytes sanliStream(const Source& s)
{
    return vendorStream(s, {}, [](const Bytes& b, size_t) { return vendor::Sanli(b); });
}

Bytes dvrStream(const Source& s)
{
    return vendorStream(s, {}, [](const Bytes& b, size_t) { return vendor::Dvr(b); });
}

// H3C: each access unit in three fragments, a sound fragment after it.
Bytes h3cStream(const Source& s)
{
    Bytes out;
    for (const Frame& f : s.frames) {
        const Bytes& b = f.bytes;
        const size_t third = b.size() / 3;
        append(out, vendor::H3cFragment(Bytes(b.begin(), b.begin() + third), false, 6));
        append(out, vendor::H3cFragment(Bytes(b.begin() + third, b.begin() + 2 * third), false, 6));
        append(out, vendor::H3cFragment(Bytes(b.begin() + 2 * third, b.end()), true, 6));
        append(out, vendor::H3cFragment(Bytes(160, 0xD5), true, 0));
    }
    return out;
}

double psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0.0) {
        return 99.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

struct Shown {
    std::mutex lock;
    std::vector<Bytes> lumas;
    std::vector<std::pair<int, int>> sizes;
};

void onFrame(const KxRenderFrame* f, void* user)
{
    Shown* s = static_cast<Shown*>(user);
    Bytes y(static_cast<size_t>(f->width * f->height));
    for (int row = 0; row < f->height; ++row) {
        memcpy(y.data() + row * f->width, f->planes[0] + row * f->strides[0], static_cast<size_t>(f->width));
    }
    std::lock_guard<std::mutex> lk(s->lock);
    s->lumas.push_back(std::move(y));
    s->sizes.emplace_back(f->width, f->height);
}

class StreamDemuxerPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sources().ok()) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed or the clips could not be made");
        }
        installPlayerStreamDemuxer();
        m_sink = {onFrame, nullptr, &m_shown};
        ASSERT_EQ(1, KxRenderSink_Register(&m_sink));
    }
    void TearDown() override
    {
        if (m_port >= 0) {
            PLAY_Stop(m_port);
            PLAY_CloseStream(m_port);
            PLAY_ReleasePort(m_port);
        }
        KxRenderSink_Unregister(&m_sink);
        KXPLAY_SetStreamDemuxerMaker(nullptr);
    }

    // Plays stream pushed in blocks of piece bytes to its end; the pictures
    // shown once the port has nothing left.
    void play(const Bytes& stream, size_t piece)
    {
        ASSERT_EQ(1, PLAY_GetFreePort(&m_port));
        ASSERT_EQ(1, KXPLAY_SetPacing(m_port, 0));
        ASSERT_EQ(1, PLAY_OpenStream(m_port, nullptr, 0, static_cast<int>(stream.size()) + (1 << 20)));
        ASSERT_EQ(1, setStreamOpenMode(m_port, 1));
        ASSERT_EQ(1, PLAY_Play(m_port, &m_sink));
        for (size_t at = 0; at < stream.size(); at += piece) {
            const int n = static_cast<int>(std::min(piece, stream.size() - at));
            ASSERT_EQ(1, inputStreamData(m_port, stream.data() + at, n));
        }
        ASSERT_EQ(1, KXPLAY_InputEnd(m_port));
    }

    // Waits until want pictures were shown and the buffer is empty.
    void expectPictures(const Source& src)
    {
        const size_t want = src.lumas.size();
        ASSERT_GE(want, 20u);
        const bool done = testsupport::waitUntil([&] {
            KxPortTestState st;
            std::lock_guard<std::mutex> lk(m_shown.lock);
            return KXPLAY_TestPortState(m_port, &st) == 1 && st.bufferedBytes == 0 && m_shown.lumas.size() >= want;
        });
        std::lock_guard<std::mutex> lk(m_shown.lock);
        ASSERT_TRUE(done) << "shown " << m_shown.lumas.size() << " of " << want;
        ASSERT_EQ(want, m_shown.lumas.size());
        for (size_t i = 0; i < want; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            EXPECT_EQ(std::make_pair(kWidth, kHeight), m_shown.sizes[i]);
            EXPECT_GE(psnr(src.lumas[i], m_shown.lumas[i]), 45.0);
        }
    }

    int m_port = -1;
    Shown m_shown;
    KxRenderSink m_sink;
};

struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::function<const Source&()> source;
    int type;  // the kit's type code the stream is read as
};

using namespace Korvex::StreamParser;

const std::vector<Case>& cases()
{
    static const std::vector<Case> c = {
        {"NEW", [] { return newStream(sources().mpeg4()); }, []() -> const Source& { return sources().mpeg4(); },
         SP_STREAM_KX_OLD},
        {"KXPT", [] { return kxptStream(sources().mpeg4()); }, []() -> const Source& { return sources().mpeg4(); },
         SP_STREAM_KX_OLD},
        {"HB", [] { return hbStream(sources().mpeg4()); }, []() -> const Source& { return sources().mpeg4(); },
         SP_STREAM_KX_OLD},
        {"KAER", [] { return kaerStream(sources().h264()); }, []() -> const Source& { return sources().h264(); },
         SP_STREAM_KAER},
        {"STAR", [] { return starStream(sources().h264()); }, []() -> const Source& { return sources().h264(); },
         SP_STREAM_STAR},
        {"ZEV_PS", [] { return zevPsStream(sources().ps()); }, []() -> const Source& { return sources().ps(); },
         SP_STREAM_ZEV_PS},
        {"SSAV", [] { return ssavStream(sources().ps()); }, []() -> const Source& { return sources().ps(); },
         SP_STREAM_SSAV},
        {"SANLI", [] { return sanliStream(sources().mpeg4()); }, []() -> const Source& { return sources().mpeg4(); },
         SP_STREAM_SANLI},
        // Its marker must be seen five times; with fewer, the MPEG-4 inside
        // looks like a plain elementary stream.
        {"DVR", [] { return dvrStream(sources().mpeg4()); }, []() -> const Source& { return sources().mpeg4(); },
         SP_STREAM_DVR},
        {"LVFF",
         [] {
             return vendorStream(sources().mpeg4(), {'L', 'V', 'F', 'F', 0, 0, 0, 0, 'L', 'V', 'F', 'F'},
                                 [](const Bytes& b, size_t) { return vendor::Lvff(b); });
         },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_LVFF},
        {"HUANGHE",
         [] { return vendorStream(sources().mpeg4(), {}, [](const Bytes& b, size_t) { return vendor::HuangHe(b); }); },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_HUANGHE},
        {"PU8000",
         [] { return vendorStream(sources().mpeg4(), {}, [](const Bytes& b, size_t) { return vendor::Pu8000(b); }); },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_PU8000},
        {"LANGCHI",
         [] {
             return vendorStream(sources().mpeg4(), {}, [](const Bytes& b, size_t) { return vendor::LangChi(b, true); });
         },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_LANGCHI},
        {"TDWY",
         [] {
             return vendorStream(
                 sources().mpeg4(), {}, [](const Bytes& b, size_t i) { return vendor::Tdwy(b, static_cast<uint32_t>(i + 1)); },
                 true);
         },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_TDWY},
        {"DALI",
         [] {
             return vendorStream(sources().mpeg4(), {'D', 'A', 'L', 'I', 'M', 'P', '4'},
                                 [](const Bytes& b, size_t) { return vendor::DaliMp4(b); });
         },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_DALI},
        {"MDVRX",
         [] {
             return vendorStream(sources().mpeg4(), {'M', 'D', 'V', 'R', 'X'},
                                 [](const Bytes& b, size_t) { return vendor::Mdvrx(b); }, true);
         },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_MDVRX},
        {"ZWSJ",
         [] {
             return vendorStream(sources().mpeg4(), {}, [](const Bytes& b, size_t) { return vendor::Zwsj(b); }, true);
         },
         []() -> const Source& { return sources().mpeg4(); }, SP_STREAM_ZWSJ},
        {"H3C", [] { return h3cStream(sources().h264()); }, []() -> const Source& { return sources().h264(); },
         SP_STREAM_H3C},
        // HENGYI, and LANGCHI without its "LAUNCHDIGITAL", have no mark the
        // detector can reach: a port cannot tell them from their bytes.
    };
    return c;
}

class EachFormat : public StreamDemuxerPeerTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EachFormat, ShowsTheSourcesPictures)
{
    const Case& c = cases()[GetParam()];
    const Bytes stream = c.make();
    ASSERT_GT(stream.size(), 4096u);
    // Blocks that cut headers and frames anywhere.
    play(stream, 1777);
    expectPictures(c.source());
}

// However much of the stream the port holds when it asks, the kit either
// waits for more or tells the stream's own format; at the last look it
// always decides.
TEST_P(EachFormat, TheTypeDoesNotDependOnHowMuchHasArrived)
{
    const Case& c = cases()[GetParam()];
    const Bytes stream = c.make();
    int decidedAt = -1;
    // Every 997 bytes over the first 64 KiB (where the port looks first),
    // then in steps of an eighth.
    for (size_t n = 1; n <= stream.size(); n = n < 4096 ? n * 2 : n < 65536 ? n + 997 : n + n / 8) {
        SCOPED_TRACE("first " + std::to_string(n) + " bytes");
        const int type = playerStreamType(stream.data(), static_cast<int>(n), true);
        if (type >= 0) {
            ASSERT_EQ(c.type, type);
            if (decidedAt < 0) {
                decidedAt = static_cast<int>(n);
            }
        }
    }
    EXPECT_GT(decidedAt, 0) << "never decided before the end";
    EXPECT_EQ(c.type, playerStreamType(stream.data(), static_cast<int>(stream.size()), false));
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(cases()[info.param].name);
                         });

// The kit takes only streams the play library does not read itself, and
// asks for more bytes while it cannot tell the format (some headers are
// told only from several frames).
TEST_F(StreamDemuxerPeerTest, TheMakerTakesOnlyOtherFormats)
{
    const Bytes fresh = newStream(sources().mpeg4());
    const Bytes sanli = sanliStream(sources().mpeg4());
    // DVR frames up to the one that brings the third picture start: the
    // statistics already say MPEG-4, the DVR marker is below its count.
    const Bytes dvr = dvrStream(sources().mpeg4());
    size_t dvrThree = 0;
    for (size_t k = 0; k < 3; ++k) {
        dvrThree += 16 + sources().mpeg4().frames[k].bytes.size();
    }
    dvrThree = std::max<size_t>(dvrThree, 4096);
    struct Look {
        const char* name;
        Bytes head;
        int canWait;  // what the port says on entry
        bool taken;
        int more;
    };
    const std::vector<Look> looks = {
        {"NEW", Bytes(fresh.begin(), fresh.begin() + 8192), 1, true, 0},
        {"SANLI whole", sanli, 1, true, 0},
        {"SANLI first frames", Bytes(sanli.begin(), sanli.begin() + 5000), 1, false, 1},
        {"NEW too short to tell", Bytes(fresh.begin(), fresh.begin() + 100), 1, false, 1},
        {"garbage", filler(8192, 9), 1, false, 1},
        {"garbage, last look", filler(8192, 9), 0, false, 0},
        {"DVR three frames", Bytes(dvr.begin(), dvr.begin() + dvrThree), 1, false, 1},
        {"DVR three frames, last look", Bytes(dvr.begin(), dvr.begin() + dvrThree), 0, true, 0},
        {"DVR whole", dvr, 1, true, 0},
        {"transport stream", Bytes(188 * 30, 0x47), 1, false, 0},
        {"empty", {}, 1, false, 0},
    };
    for (const Look& c : looks) {
        SCOPED_TRACE(c.name);
        int more = c.canWait;
        std::unique_ptr<IKxStreamDemuxer> d(
            makePlayerStreamDemuxer(c.head.data(), static_cast<int>(c.head.size()), &more));
        EXPECT_EQ(c.taken, d != nullptr);
        EXPECT_EQ(c.more, more);
    }
    EXPECT_EQ(nullptr, makePlayerStreamDemuxer(nullptr, 100));
    // The three DVR frames alone read as plain MPEG-4: that is what the wait
    // is for.
    EXPECT_EQ(SP_STREAM_MPEG4, playerStreamType(dvr.data(), static_cast<int>(dvrThree), false));
}

// Without a demuxer the port reads such a stream as private frames, as it
// always did: nothing shows and the bytes leave the buffer as garbage.
TEST_F(StreamDemuxerPeerTest, WithoutTheDemuxerTheStreamIsReadAsBefore)
{
    KXPLAY_SetStreamDemuxerMaker(nullptr);
    const Bytes stream = newStream(sources().mpeg4());
    play(stream, 4000);
    // The private-frame reader keeps the last three bytes, a magic may begin there.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        KxPortTestState st;
        return KXPLAY_TestPortState(m_port, &st) == 1 && st.bufferedBytes <= 3;
    }));
    KxPortTestState st;
    ASSERT_EQ(1, KXPLAY_TestPortState(m_port, &st));
    EXPECT_EQ(0, st.framesShown);
    std::lock_guard<std::mutex> lk(m_shown.lock);
    EXPECT_TRUE(m_shown.lumas.empty());
}

// A private-frame stream keeps the library's own reading with the demuxer
// installed (its frame count comes from the library's reader, which also
// reports every unit to the demux callback as the whole private frame).
TEST_F(StreamDemuxerPeerTest, PrivateFramesKeepTheLibrarysOwnReading)
{
    testsupport::PrivateStream s;
    std::string error;
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_demux_kav"));
    ASSERT_TRUE(testsupport::makeStream(dir.path().string(), "h264", 160, 120, 30, 25, 25, s, &error)) << error;
    const Bytes stream = s.bytes();
    play(stream, 3000);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> lk(m_shown.lock);
        return m_shown.lumas.size() >= 30;
    }));
    std::lock_guard<std::mutex> lk(m_shown.lock);
    EXPECT_EQ(30u, m_shown.lumas.size());
    EXPECT_EQ(std::make_pair(160, 120), m_shown.sizes.back());
}

}  // namespace
