// Private frames made byte by byte for the parser tests: any header field,
// any extension blocks, and deliberately broken sums and lengths.
#ifndef STREAMPARSER_TESTS_KXAV_FRAMES_H
#define STREAMPARSER_TESTS_KXAV_FRAMES_H

#include <cstdint>
#include <vector>

namespace kxav {

typedef std::vector<uint8_t> Bytes;

// 2024-05-17 13:45:30 in the packed layout of the header.
constexpr uint32_t kDate = (24u << 26) | (5u << 22) | (17u << 17) | (13u << 12) | (45u << 6) | 30u;

struct Spec {
    uint8_t type = 0xFD;
    uint8_t subType = 0;
    uint32_t seq = 0;
    uint32_t date = kDate;
    uint16_t stamp = 0;
    Bytes ext;
    Bytes body;
    bool badSum = false;
    int64_t total = -1;          // header length field; -1: the true length
    int64_t trailerLength = -1;  // trailer length word; -1: the true length
    bool badTrailerMagic = false;
};

inline void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline Bytes make(const Spec& s)
{
    const uint32_t total = static_cast<uint32_t>(24 + s.ext.size() + s.body.size() + 8);
    Bytes f(24, 0);
    f[0] = 'K';
    f[1] = 'X';
    f[2] = 'A';
    f[3] = 'V';
    f[4] = s.type;
    f[5] = s.subType;
    put32(f, 8, s.seq);
    put32(f, 12, s.total >= 0 ? static_cast<uint32_t>(s.total) : total);
    put32(f, 16, s.date);
    f[20] = static_cast<uint8_t>(s.stamp);
    f[21] = static_cast<uint8_t>(s.stamp >> 8);
    f[22] = static_cast<uint8_t>(s.ext.size());
    uint8_t sum = 0;
    for (int i = 0; i < 23; ++i) {
        sum = static_cast<uint8_t>(sum + f[i]);
    }
    f[23] = s.badSum ? static_cast<uint8_t>(sum + 1) : sum;
    f.insert(f.end(), s.ext.begin(), s.ext.end());
    f.insert(f.end(), s.body.begin(), s.body.end());
    const Bytes trailer = {'k', 'x', 'a', s.badTrailerMagic ? uint8_t('x') : uint8_t('v'), 0, 0, 0, 0};
    f.insert(f.end(), trailer.begin(), trailer.end());
    put32(f, f.size() - 4, s.trailerLength >= 0 ? static_cast<uint32_t>(s.trailerLength) : total);
    return f;
}

// A body of n bytes that holds no magic.
inline Bytes body(size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(0x20 + (seed + i * 7) % 0x40);
    }
    return b;
}

}  // namespace kxav

#endif
