#ifndef STREAMPACKAGE_AUDIO_AUDIO_TO_PCM_H
#define STREAMPACKAGE_AUDIO_AUDIO_TO_PCM_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "streampackage_audio/audio_decode.h"
#include "streampackage_audio/audio_types.h"
#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamConvertor {

class Resampler;

// Audio frames to 16-bit mono PCM at a fixed rate (for WAV and ASF). The
// decoder is chosen by the first frame; the resampler follows each frame's
// rate and keeps its phase and history. One thread at a time.
class AudioToPcm {
public:
    static const int kWorkBufferSize = 1 << 20;

    AudioToPcm();
    ~AudioToPcm();
    AudioToPcm(const AudioToPcm&) = delete;
    AudioToPcm& operator=(const AudioToPcm&) = delete;

    // -1 when already created or memory runs out, else 0.
    int create();
    // -1 before create or when the resampler refuses; else 0.
    int setFormat(int inputRate, int outputRate, int bits, int channels);
    // Decodes, mixes to mono and resamples one frame into out (capacity
    // bytes). 0 with the byte count; -1 with the count 0 when the frame is
    // refused (type, rate, size, or it would not fit).
    int convert(const SPFrameInfo& frame, uint8_t* out, int capacity, int* outBytes);

private:
    bool m_created = false;
    std::unique_ptr<IDecode> m_decode;
    Resampler* m_resampler = nullptr;
    std::vector<uint8_t> m_decoded;
    std::vector<uint8_t> m_spare;
    int m_inputRate = 0;
    int m_outputRate = 0;
    int m_bits = 0;
    int m_bytesPerSample = 2;
    int m_channels = 1;  // output channels
};

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
