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

// Noisy test pictures at size ("1280x720") as H.264 at about 8 Mbit/s
// without B frames, a delimiter before every access unit, and a 440 Hz tone
// as 48 kHz mono AAC in ADTS, both seconds long, made by ffmpeg in dir and
// looped (by cat) to at least minMb MB of video into video and audio. False,
// with a message, when a step fails.
inline bool makeLoopedEs(const std::string& dir, const std::string& size, int seconds, long long minMb,
                         const std::string& video, const std::string& audio) {
    const std::string src = dir + "/src.h264";
    const std::string srcAudio = dir + "/src.aac";
    const std::string t = std::to_string(seconds);
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
             ":rate=25,noise=alls=12:allf=t -t " + t +
             " -c:v libx264 -preset ultrafast -bf 0 -b:v 8M -maxrate 8M -bufsize 8M -g 50 -x264-params aud=1 "
             "-f h264 '" +
             src + "'") ||
        !run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + t +
             " -ac 1 -c:a aac -f adts '" + srcAudio + "'")) {
        fprintf(stderr, "could not make the streams\n");
        return false;
    }
    const long long one = fileSize(src);
    const long long loops = one > 0 ? (minMb * 1000000 + one - 1) / one : 1;
    std::string catVideo = "cat";
    std::string catAudio = "cat";
    for (long long i = 0; i < loops; ++i) {
        catVideo += " '" + src + "'";
        catAudio += " '" + srcAudio + "'";
    }
    if (!run(catVideo + " > '" + video + "'") || !run(catAudio + " > '" + audio + "'")) {
        fprintf(stderr, "could not loop the streams\n");
        return false;
    }
    return true;
}

}  // namespace benchutil

#endif
