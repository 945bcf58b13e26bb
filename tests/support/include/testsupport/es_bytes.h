// Elementary-stream bytes for tests: made-up H.264 units, joined parts, and
// an ADTS stream cut into its frames.
#ifndef TESTSUPPORT_ES_BYTES_H
#define TESTSUPPORT_ES_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// An H.264 unit of n bytes in all (n >= 5): 00 00 00 01, the header byte,
// then bytes that hold no start code.
inline std::vector<uint8_t> nal(uint8_t header, size_t n)
{
    std::vector<uint8_t> v(n, 0x5A);
    v[0] = 0;
    v[1] = 0;
    v[2] = 0;
    v[3] = 1;
    v[4] = header;
    return v;
}

inline std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The whole ADTS frames at the start of aac, up to the first that is broken
// or cut short.
inline std::vector<std::vector<uint8_t>> splitAdts(const std::vector<uint8_t>& aac)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at + 7 <= aac.size() && aac[at] == 0xFF && (aac[at + 1] & 0xF0) == 0xF0) {
        const size_t length = ((aac[at + 3] & 0x03) << 11) | (aac[at + 4] << 3) | (aac[at + 5] >> 5);
        if (length < 7 || at + length > aac.size()) {
            break;
        }
        frames.emplace_back(aac.begin() + static_cast<long>(at), aac.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

}  // namespace testsupport

#endif
