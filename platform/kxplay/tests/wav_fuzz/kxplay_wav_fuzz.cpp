// Any bytes as a WAV file for the capture: a file is taken only as 16-bit
// mono PCM with samples inside it; and as the body of a private audio frame
// of any encoding for the sound output.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<int16_t> samples;
    int rate = 0;
    if (kxplay::parseWav(data, size, samples, rate)) {
        if (samples.empty() || samples.size() * 2 > size || rate <= 0 || rate > 192000) __builtin_trap();
    } else if (!samples.empty()) {
        // A refused file keeps nothing that could be played.
        __builtin_trap();
    }
    if (size > 0) {
        std::vector<int16_t> pcm;
        const int code = data[0];
        if (kxplay::decodeAudio(code, data + 1, static_cast<int>(size - 1), pcm)) {
            const size_t want = (code == 7 || code == 16) ? (size - 1) / 2 : size - 1;
            if (pcm.size() != want) __builtin_trap();
        }
        const int r = kxplay::audioRateOfCode(code);
        if (r < 8000 || r > 48000) __builtin_trap();
    }
    return 0;
}
