// Frames behind the headers of other makers' streams (the vendor header
// classes), as tests wrap elementary-stream frames in them.
#ifndef TESTSUPPORT_VENDOR_FRAMES_H
#define TESTSUPPORT_VENDOR_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {
namespace vendor {

using Bytes = std::vector<uint8_t>;

// Builds each test frame as a header with the body appended last. A header starts with fixed
// bytes, the put helpers append fields at the current end, and resize(n, 0x66) fills up to
// absolute offset n, so the next field starts exactly there. The resize offsets must therefore
// grow from step to step, since a smaller one would cut off fields already written.
inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Keeps the low 16 bits, low byte first: 320 (0x0140) becomes 40 01.
inline void putLe16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void putLe32(Bytes& b, uint32_t v)
{
    putLe16(b, v & 0xFFFF);
    putLe16(b, v >> 16);
}

// High byte first: 320 becomes 01 40.
inline void putBe16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void putBe32(Bytes& b, uint32_t v)
{
    putBe16(b, v >> 16);
    putBe16(b, v & 0xFFFF);
}

// 32 header bytes, with the body length at offset 4 and kind at 15.
inline Bytes Sanli(const Bytes& body, uint8_t kind = 1)
{
    Bytes h = {0x00, 0x0D, 0x53, 0x54};
    putLe32(h, static_cast<uint32_t>(body.size()));
    h.resize(15, 0x66);
    h.push_back(kind);
    h.resize(32, 0x66);
    append(h, body);
    return h;
}

// The length counts the body and the 8 header bytes that follow the length field: a body of 100
// writes 108.
inline Bytes Lvff(const Bytes& body)
{
    Bytes h = {'0', '0', 'd', 'c'};
    putLe32(h, static_cast<uint32_t>(body.size() + 8));
    putLe32(h, 1234);
    h.resize(14, 0x66);
    putLe16(h, 25);
    append(h, body);
    return h;
}

inline Bytes Dvr(const Bytes& body)
{
    Bytes h = {0x10, 0x00, 0x09, 0x02};
    putLe32(h, static_cast<uint32_t>(body.size()));
    h.resize(16, 0x66);
    append(h, body);
    return h;
}

// 44 header bytes. The length at offset 4 counts from offset 12 on, which is 32 header bytes plus
// the body: a body of 100 writes 132.
inline Bytes HuangHe(const Bytes& body)
{
    Bytes h = {0x00, 0x00, 0x01, 0x0B};
    putLe32(h, static_cast<uint32_t>(body.size() + 32));
    h.resize(12, 0x66);
    putBe32(h, 0x09080706);  // what the detector knows the header by
    h.resize(22, 0x66);
    putLe16(h, 320);
    putLe16(h, 240);
    h.resize(28, 0x66);
    putLe16(h, 25);
    h.resize(36, 0x66);
    putLe32(h, 777);
    putBe32(h, 0x0D0C0B0A);
    append(h, body);
    return h;
}

// 24 header bytes, with the body length at offset 16 and kind at 21.
inline Bytes Pu8000(const Bytes& body, uint8_t kind = 5)
{
    Bytes h = {0x01, 0x00, 0x00, 0x00};
    putLe32(h, 1);
    h.resize(16, 0x66);
    putLe32(h, static_cast<uint32_t>(body.size()));
    h.push_back(0x66);
    h.push_back(kind);
    h.resize(24, 0x66);
    append(h, body);
    return h;
}

inline Bytes HengYiFileHeader()
{
    Bytes h = {0x00, 0x00, 0x01, 0xC6, 0, 0, 0, 0, 0, 0};
    putLe16(h, 25);
    putLe16(h, 8000);
    h.resize(19, 0);
    return h;
}

// The length at offset 14 includes the 4 filler bytes between it and the body, which starts at 22.
inline Bytes HengYi(const Bytes& body)
{
    Bytes h = {0x00, 0x00, 0x01, 0xC7, 1};
    h.resize(14, 0x66);
    putLe32(h, static_cast<uint32_t>(body.size() + 4));
    h.resize(22, 0x66);
    append(h, body);
    return h;
}

// The plain header is 28 bytes; extended adds 60 more, up to offset 88. The length at offset 20
// counts the body alone in both forms.
inline Bytes LangChi(const Bytes& body, bool extended)
{
    Bytes h = {0x00, 0x00, 0x01, 0xB3};
    putLe32(h, 4321);
    h.resize(12, 0x66);
    putLe32(h, 0);
    h.resize(20, 0x66);
    putLe32(h, static_cast<uint32_t>(body.size()));
    h.resize(28, 0x66);
    if (extended) {
        append(h, {'L', 'A', 'U', 'N', 'C', 'H', 'D', 'I', 'G', 'I', 'T', 'A', 'L'});
        h.resize(56, 0x66);
        putLe16(h, 320);
        putLe16(h, 240);
        h.resize(88, 0x66);
    }
    append(h, body);
    return h;
}

// The field after seq grows by 40 per frame: seq 3 writes 120.
inline Bytes Tdwy(const Bytes& body, uint32_t seq)
{
    Bytes h = {0x00, 0x00, 0x00, 0x02};
    h.resize(12, 0x66);
    putLe32(h, seq);
    putLe32(h, 40 * seq);
    putLe32(h, static_cast<uint32_t>(body.size()));
    h.resize(32, 0x66);
    append(h, body);
    return h;
}

// The length is 16 bits, high byte first, so a body must stay below 65536 bytes.
inline Bytes DaliMp4(const Bytes& body)
{
    Bytes h = {0x55, 0xAA, 0xAA, 0x55};
    h.resize(13, 0x66);
    h.push_back(0);
    putBe16(h, static_cast<uint32_t>(body.size()));
    append(h, body);
    return h;
}

// Starts with the same four bytes as Lvff and carries no length, so a reader needs something else
// to tell the two apart.
inline Bytes Mdvrx(const Bytes& body)
{
    Bytes h = {'0', '0', 'd', 'c'};
    h.resize(168, 0x66);
    append(h, body);
    return h;
}

inline Bytes Zwsj(const Bytes& body)
{
    Bytes h = {'J', 'V', 'S', 0x01};
    h.resize(8, 0x66);
    append(h, body);
    return h;
}

// An H3C fragment: the last of a frame carries 0x80; kind 6 is video.
inline Bytes H3cFragment(const Bytes& body, bool last, uint8_t kind)
{
    // The flag is at offset 12, kind at 17 and a 16-bit body length at 18, so one fragment holds
    // at most 65535 bytes.
    Bytes h = {0x57, 0x13, 0x00, 0x00};
    h.resize(12, 0x66);
    h.push_back(last ? 0x80 : 0x00);
    h.resize(17, 0x66);
    h.push_back(kind);
    putLe16(h, static_cast<uint32_t>(body.size()));
    h.resize(24, 0x66);
    append(h, body);
    return h;
}

}  // namespace vendor
}  // namespace testsupport

#endif
