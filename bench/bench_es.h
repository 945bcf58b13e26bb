// Elementary streams for the benchmarks: a whole file read into a kept
// buffer, H.264 access units cut at their delimiters, ADTS frames.
#ifndef QZ_BENCH_ES_H
#define QZ_BENCH_ES_H

#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"

namespace benchutil {

// Reads the file into all, whose storage is kept from run to run: on this
// kind of machine first touching 100 MB of fresh memory costs more than the
// packaging, and the peers reuse their small read buffers too.
inline void readAll(const std::string& path, std::vector<uint8_t>& all) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        all.clear();
        return;
    }
    all.resize(static_cast<size_t>(fileSize(path)));
    const size_t n = fread(all.data(), 1, all.size(), f);
    all.resize(n);
    fclose(f);
}

struct Span {
    size_t at;
    size_t length;
    bool key;
};

// Access units of an H.264 stream with a delimiter in front of each.
inline std::vector<Span> accessUnits(const std::vector<uint8_t>& es) {
    std::vector<Span> units;
    const uint8_t* d = es.data();
    const size_t n = es.size();
    size_t start = n;
    bool key = false;
    size_t i = 2;
    while (i + 1 < n) {
        const void* hit = memchr(d + i, 0x01, n - 1 - i);
        if (hit == nullptr) {
            break;
        }
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
        if (d[i - 1] == 0 && d[i - 2] == 0) {
            const int type = d[i + 1] & 0x1F;
            if (type == 9) {
                const size_t at = i >= 3 && d[i - 3] == 0 ? i - 3 : i - 2;
                if (start < at) {
                    units.push_back({start, at - start, key});
                }
                start = at;
                key = false;
            } else if (type == 5) {
                key = true;
            }
        }
        ++i;
    }
    if (start < n) {
        units.push_back({start, n - start, key});
    }
    return units;
}

inline std::vector<Span> adtsFrames(const std::vector<uint8_t>& aac) {
    std::vector<Span> frames;
    size_t at = 0;
    while (at + 7 <= aac.size() && aac[at] == 0xFF && (aac[at + 1] & 0xF0) == 0xF0) {
        const size_t length = ((aac[at + 3] & 0x03) << 11) | (aac[at + 4] << 3) | (aac[at + 5] >> 5);
        if (length < 7 || at + length > aac.size()) {
            break;
        }
        frames.push_back({at, length, false});
        at += length;
    }
    return frames;
}

}  // namespace benchutil

#endif
