// Private frames for the cipher tests.
#ifndef STREAMSVR_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H
#define STREAMSVR_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H

#include <stdint.h>

#include <vector>

#include "streamsvr/mediaframe.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

// A private frame: 24-byte header with extLength extension bytes, then
// body bytes ending with the "kxav" trailer; the total length field holds
// the frame's size.
inline Bytes kxFrame(uint8_t type, size_t body, uint8_t extLength = 4)
{
    Bytes f(24 + extLength + body, 0);
    f[0] = 'K', f[1] = 'X', f[2] = 'A', f[3] = 'V';
    f[4] = type;
    const uint32_t total = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) {
        f[12 + i] = static_cast<uint8_t>(total >> (8 * i));
    }
    f[22] = extLength;
    for (size_t i = 24; i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    if (body >= 8) {
        const size_t t = f.size() - 8;
        f[t] = 'k', f[t + 1] = 'x', f[t + 2] = 'a', f[t + 3] = 'v';
    }
    return f;
}

inline Korvex::StreamSvr::CMediaFrame frameOf(const Bytes& bytes)
{
    Korvex::StreamSvr::CMediaFrame frame(static_cast<int>(bytes.size()) + 1,
                                         Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    frame.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    return frame;
}

inline Bytes bytesOf(const Korvex::StreamSvr::CMediaFrame& frame)
{
    const uint8_t* p = frame.getBuffer();
    return p ? Bytes(p, p + frame.size()) : Bytes();
}

inline const unsigned char* testKey()
{
    static const unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    return key;
}

}  // namespace cryptotest

#endif
