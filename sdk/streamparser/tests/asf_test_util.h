// Hand-made ASF: payload headers and a file of one video stream.
#ifndef SP_TESTS_ASF_TEST_UTIL_H
#define SP_TESTS_ASF_TEST_UTIL_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "file_test_util.h"

namespace asf_test {

using filetest::Bytes;

// Builds ASF bytes for the tests from the bottom up: Le appends a little-endian number,
// PayloadHeader uses it for one payload's fields, and MakeAsf puts a whole file together from
// pictures. Object sizes are written as fixed numbers, so a field that is added or removed means
// changing the matching size, and also the offsets that tests reckon from them.
inline void Le(Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A payload header with property flags 0x5D: stream byte, object number
// (byte), offset (dword), 8 bytes of replicated data.
inline void PayloadHeader(Bytes& b, uint8_t stream, uint8_t object, uint32_t offset, uint32_t objectSize, uint32_t time)
{
    // The header comes to 15 bytes: 1 + 1 + 4, the length byte 8, then the eight replicated bytes
    // of object size and time. Tests and MakeAsf count on this sum.
    b.push_back(stream);
    b.push_back(object);
    Le(b, offset, 4);
    b.push_back(8);
    Le(b, objectSize, 4);
    Le(b, time, 4);
}

const uint8_t kGuidHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kGuidData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kGuidFile[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kGuidStream[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kGuidVideo[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// An ASF file of pictures (stream 1, the given fourcc; key flags as keys
// says, else every tenth) in 256-byte packets of one
// payload each, a picture spread over as many packets as it needs.
inline Bytes MakeAsf(const std::vector<Bytes>& pictures, uint32_t packetSize = 256, const char* fourcc = "H264",
                     const std::vector<bool>& keys = {})
{
    // The file properties take 104 bytes: GUID, size and zeros up to 92, then three dwords. The
    // smallest and largest packet size are equal, as all packets have one length.
    Bytes props(kGuidFile, kGuidFile + 16);
    Le(props, 104, 8);
    props.resize(92, 0);
    Le(props, packetSize, 4);
    Le(props, packetSize, 4);
    Le(props, 0, 4);
    Bytes stream(kGuidStream, kGuidStream + 16);
    // 78 bytes of stream properties come before the 51 of type-specific data: 11 for width,
    // height, a flag byte and a length word, and 40 for the bitmap header.
    Le(stream, 78 + 51, 8);
    stream.insert(stream.end(), kGuidVideo, kGuidVideo + 16);
    stream.resize(64, 0);
    Le(stream, 51, 4);
    Le(stream, 0, 4);
    Le(stream, 1, 2);
    Le(stream, 0, 4);
    Le(stream, 320, 4);
    Le(stream, 240, 4);
    stream.push_back(2);
    Le(stream, 40, 2);
    Le(stream, 40, 4);
    Le(stream, 320, 4);
    Le(stream, 240, 4);
    Le(stream, 1, 2);
    Le(stream, 24, 2);
    // Exactly four characters are copied, so a shorter fourcc would be read past its end.
    stream.insert(stream.end(), fourcc, fourcc + 4);
    stream.resize(78 + 51, 0);
    Bytes f(kGuidHeader, kGuidHeader + 16);
    Le(f, static_cast<uint32_t>(30 + props.size() + stream.size()), 8);
    Le(f, 2, 4);
    f.push_back(1);
    f.push_back(2);
    f.insert(f.end(), props.begin(), props.end());
    f.insert(f.end(), stream.begin(), stream.end());
    Bytes packets;
    uint32_t count = 0;
    // What is left for picture data once error correction data, parsing information and payload
    // header are taken off: 229 bytes in a 256-byte packet.
    const uint32_t room = packetSize - 3 - 9 - 15;
    for (size_t n = 0; n < pictures.size(); ++n) {
        const Bytes& pic = pictures[n];
        // A picture of no bytes writes no packet at all. One of 231 bytes writes two, with 229 and
        // 2 bytes.
        for (uint32_t offset = 0; offset < pic.size(); offset += room) {
            const uint32_t length = std::min<uint32_t>(room, static_cast<uint32_t>(pic.size()) - offset);
            // The padding must fit in one byte. In 256-byte packets it reaches 228 at most, but
            // packets longer than 283 bytes could need more than 255 and wrap.
            Bytes p = {0x82, 0, 0, 0x08, 0x5D, static_cast<uint8_t>(room - length)};
            Le(p, static_cast<uint32_t>(n * 40), 4);
            Le(p, 0, 2);
            // If keys is given it needs an entry for each picture, since the access is not
            // checked.
            const bool key = keys.empty() ? n % 10 == 0 : keys[n];
            PayloadHeader(p, key ? 0x81 : 0x01, static_cast<uint8_t>(n), offset,
                          static_cast<uint32_t>(pic.size()), static_cast<uint32_t>(n * 40));
            p.insert(p.end(), pic.begin() + offset, pic.begin() + offset + length);
            p.resize(packetSize, 0);
            packets.insert(packets.end(), p.begin(), p.end());
            ++count;
        }
    }
    f.insert(f.end(), kGuidData, kGuidData + 16);
    // The data object opens with 50 bytes: GUID 16, size 8, file identifier 16, packet count 8 and
    // a reserved word.
    Le(f, static_cast<uint32_t>(50 + packets.size()), 8);
    f.resize(f.size() + 16, 0);
    Le(f, count, 8);
    Le(f, 0x0101, 2);
    f.insert(f.end(), packets.begin(), packets.end());
    return f;
}

}  // namespace asf_test

#endif
