// Wrapping MPEG-4 frames into the maker's older stream layouts, and feeding
// parsers from read-only memory so that a write into the input faults.
#ifndef STREAMPARSER_TESTS_KX_OLD_TEST_UTIL_H
#define STREAMPARSER_TESTS_KX_OLD_TEST_UTIL_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "es_test_util.h"

namespace kx_old_test {

using es_test::Bytes;

inline void PutLe16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutLe32(Bytes& b, uint32_t v)
{
    PutLe16(b, v & 0xFFFF);
    PutLe16(b, v >> 16);
}

inline void PutBe16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void PutBe32(Bytes& b, uint32_t v)
{
    PutBe16(b, v >> 16);
    PutBe16(b, v & 0xFFFF);
}

// The maker's packed date-time.
inline uint32_t PackDate(int year, int month, int day, int hour, int minute, int second)
{
    return static_cast<uint32_t>(year - 2000) << 26 | static_cast<uint32_t>(month) << 22 |
           static_cast<uint32_t>(day) << 17 | static_cast<uint32_t>(hour) << 12 |
           static_cast<uint32_t>(minute) << 6 | static_cast<uint32_t>(second);
}

// An audio frame behind 00 00 01 F0 with an 8- or 16-byte header.
inline Bytes AudioFrame(int headerLength, uint8_t encode, uint8_t rateIndex, const Bytes& body)
{
    Bytes b = {0, 0, 1, 0xF0, encode, rateIndex};
    PutLe16(b, static_cast<uint32_t>(body.size()));
    b.resize(static_cast<size_t>(headerLength), 0);
    es_test::Append(b, body);
    return b;
}

// A NEW video frame: code FA to FD, header of headerLength bytes with the
// length at lengthAt; I-frame headers carry size, rate and date.
inline Bytes NewFrame(uint8_t code, int headerLength, int lengthAt, const Bytes& body, int width = 320,
                      int height = 240, uint8_t rateByte = 25, uint32_t date = 0, uint8_t mediaFlag = 0)
{
    Bytes b = {0, 0, 1, code};
    // Header bytes this reader does not use are not zero in real streams.
    b.resize(static_cast<size_t>(headerLength), 0xA5);
    std::memset(&b[4], 0, 4);
    if (lengthAt == 12) {
        b[4] = mediaFlag;
        b[5] = rateByte;
        b[6] = static_cast<uint8_t>(width / 8);
        b[7] = static_cast<uint8_t>(height / 8);
        std::memcpy(&b[8], &date, 4);
    }
    const uint32_t length = static_cast<uint32_t>(body.size());
    std::memcpy(&b[static_cast<size_t>(lengthAt)], &length, 4);
    es_test::Append(b, body);
    return b;
}

inline Bytes KxptRecord(const Bytes& payload)
{
    Bytes b = {'K', 'X', 'P', 'T'};
    PutLe32(b, static_cast<uint32_t>(payload.size()));
    es_test::Append(b, payload);
    return b;
}

// One 1040-byte HB chunk of the elementary stream es from offset (zero
// padded past its end).
inline Bytes HbChunk(const Bytes& es, size_t offset, uint32_t sequence, int width = 320, int height = 240,
                     int rate = 25, uint32_t seconds = 1700000000u)
{
    Bytes b = {0, 0, 1, 0xF2, 0, static_cast<uint8_t>(rate << 3)};
    PutLe16(b, static_cast<uint32_t>((width / 16) << 3 | (height / 16) << 9));
    PutBe32(b, seconds);
    PutLe32(b, sequence);
    for (size_t i = 0; i < 1024; ++i) {
        b.push_back(offset + i < es.size() ? es[offset + i] : 0);
    }
    return b;
}

// Program-stream pieces of the maker's flavour: an MPEG-2 pack header, PES
// packets with a PTS, and a stream map whose descriptors carry the
// picture size (+0x1234), rate, audio parameters and a start date.
inline Bytes PackHeader()
{
    return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
}

inline Bytes Pts(uint64_t pts)
{
    return {static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)), static_cast<uint8_t>(pts >> 22),
            static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1), static_cast<uint8_t>(pts >> 7),
            static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
}

inline Bytes Pes(uint8_t id, uint64_t pts, const Bytes& payload)
{
    Bytes b = {0, 0, 1, id};
    PutBe16(b, static_cast<uint32_t>(payload.size() + 8));
    es_test::Append(b, {0x80, 0x80, 5});
    es_test::Append(b, Pts(pts));
    es_test::Append(b, payload);
    return b;
}

inline Bytes Descriptor(const Bytes& fields16, uint32_t date)
{
    Bytes d = {0x40, 18, 'K', 'X', 'E', 'S'};
    es_test::Append(d, fields16);
    for (int i = 0; i < 4; ++i) {
        d.push_back(static_cast<uint8_t>(date >> (8 * i)));
    }
    return d;
}

inline Bytes StreamMap(int width, int height, int num, int den, uint32_t date)
{
    Bytes video;
    PutBe16(video, 1);  // MPEG-4
    PutBe16(video, static_cast<uint32_t>(width + 0x1234));
    PutBe16(video, static_cast<uint32_t>(height + 0x1234));
    PutBe16(video, static_cast<uint32_t>(num));
    PutBe16(video, static_cast<uint32_t>(den));
    Bytes audio;
    PutBe16(audio, 7);
    PutBe32(audio, 8000 + 0x1234);
    PutBe16(audio, 16 + 0x1234);
    PutBe16(audio, 1 + 0x1234);
    Bytes entries = {0x10, 0xE0};
    const Bytes vd = Descriptor(video, date);
    PutBe16(entries, static_cast<uint32_t>(vd.size()));
    es_test::Append(entries, vd);
    es_test::Append(entries, {0x90, 0xC0});
    const Bytes ad = Descriptor(audio, date);
    PutBe16(entries, static_cast<uint32_t>(ad.size()));
    es_test::Append(entries, ad);
    Bytes body = {0xE0, 0xFF, 0, 0};
    PutBe16(body, static_cast<uint32_t>(entries.size()));
    es_test::Append(body, entries);
    es_test::Append(body, {0, 0, 0, 0});  // CRC, not read
    Bytes map = {0, 0, 1, 0xBC};
    PutBe16(map, static_cast<uint32_t>(body.size()));
    es_test::Append(map, body);
    return map;
}

// One whole frame of the ZEV flavour: a pack header whose stuffing carries
// the frame number, a stream map, then one video or one audio packet (the
// demultiplexer joins all packets of a whole frame into one).
inline Bytes ZevFrame(uint32_t number, bool video)
{
    Bytes f = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xFE, 0xFF, 0xFF};
    PutBe32(f, number);
    const Bytes es = {0x1B, 0xE0, 0, 0, 0x90, 0xC0, 0, 0};
    Bytes map = {0, 0, 1, 0xBC};
    PutBe16(map, static_cast<uint32_t>(4 + 2 + es.size() + 4));
    es_test::Append(map, {0xE0, 0xFF, 0, 0});
    PutBe16(map, static_cast<uint32_t>(es.size()));
    es_test::Append(map, es);
    es_test::Append(map, {1, 2, 3, 4});
    es_test::Append(f, map);
    auto pes = [](uint8_t id, const Bytes& payload) {
        Bytes p = {0, 0, 1, id};
        PutBe16(p, static_cast<uint32_t>(3 + 6 + payload.size()));
        es_test::Append(p, {0x88, 0x80, 6});
        es_test::Append(p, Pts(90000));
        p.push_back(0x00);
        es_test::Append(p, payload);
        return p;
    };
    es_test::Append(f, video ? pes(0xE0, {0, 0, 0, 1, 0x65, 0x88, 1, 2}) : pes(0xC0, {5, 6, 7}));
    return f;
}

// A ZEV program-stream unit as the cameras write it: a pack header with the
// frame number, a stream map (H.264 and G.711 A-law) when asked, then PES
// packets whose last header byte says whether the frame goes on in the next
// packet (1) and whether this one continues the previous (2).
struct ZevPes {
    uint8_t id;
    Bytes payload;
    uint64_t pts;
    uint8_t flags;
};

inline Bytes ZevUnit(uint32_t number, bool map, const std::vector<ZevPes>& packets)
{
    Bytes f = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xFE, 0xFF, 0xFF};
    PutBe32(f, number);
    if (map) {
        const Bytes es = {0x1B, 0xE0, 0, 0, 0x90, 0xC0, 0, 0};
        Bytes m = {0, 0, 1, 0xBC};
        PutBe16(m, static_cast<uint32_t>(4 + 2 + es.size() + 4));
        es_test::Append(m, {0xE0, 0xFF, 0, 0});
        PutBe16(m, static_cast<uint32_t>(es.size()));
        es_test::Append(m, es);
        es_test::Append(m, {1, 2, 3, 4});
        es_test::Append(f, m);
    }
    for (const ZevPes& k : packets) {
        Bytes p = {0, 0, 1, k.id};
        PutBe16(p, static_cast<uint32_t>(3 + 6 + k.payload.size()));
        es_test::Append(p, {0x88, 0x80, 6});
        es_test::Append(p, Pts(k.pts));
        p.push_back(k.flags);
        es_test::Append(p, k.payload);
        es_test::Append(f, p);
    }
    return f;
}

// Bytes on pages mapped read-only: a parser that writes into its input
// faults.
class ReadOnlyBytes {
public:
    explicit ReadOnlyBytes(const Bytes& bytes) : m_size(bytes.size())
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_mapped = (bytes.size() + page - 1) / page * page;
        if (m_mapped == 0) {
            m_mapped = page;
        }
        void* p = mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;
        }
        if (!bytes.empty()) {
            std::memcpy(p, bytes.data(), bytes.size());
        }
        mprotect(p, m_mapped, PROT_READ);
        m_data = static_cast<const uint8_t*>(p);
    }
    ~ReadOnlyBytes()
    {
        if (m_data != nullptr) {
            munmap(const_cast<uint8_t*>(m_data), m_mapped);
        }
    }
    ReadOnlyBytes(const ReadOnlyBytes&) = delete;
    ReadOnlyBytes& operator=(const ReadOnlyBytes&) = delete;
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size;
    size_t m_mapped = 0;
};

// Feeds the whole input from read-only pages in one block, then ends it.
inline std::vector<es_test::Delivered> FeedReadOnly(Korvex::StreamParser::IStreamAnalzyer& parser,
                                                    const Bytes& input)
{
    ReadOnlyBytes ro(input);
    Korvex::StreamParser::CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    if (ro.data() == nullptr) {
        ADD_FAILURE() << "mmap failed";
        return {};
    }
    data.Attach(ro.data(), static_cast<int32_t>(ro.size()));
    parser.ParseData(&data, &sink);
    parser.ParseEnd(&data, &sink);
    return sink.frames;
}

}  // namespace kx_old_test

#endif
