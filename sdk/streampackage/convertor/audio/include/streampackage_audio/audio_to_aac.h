#ifndef STREAMPACKAGE_AUDIO_AUDIO_TO_AAC_H
#define STREAMPACKAGE_AUDIO_AUDIO_TO_AAC_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "streampackage_audio/aac_encoder.h"
#include "streampackage_audio/audio_decode.h"
#include "streampackage_audio/audio_types.h"
#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamConvertor {

// Audio frames (PCM, G.711) to AAC in ADTS framing; AAC frames pass as they
// are. Configured once; the decoder is chosen by the first frame. One thread
// at a time.
class AudioToAac {
public:
    static const int kWorkBufferSize = 1 << 20;
    // Frames with more channels are refused (-8) before any arithmetic on them.
    static const int kMaxFrameChannels = 8;

    AudioToAac();
    ~AudioToAac();
    AudioToAac(const AudioToAac&) = delete;
    AudioToAac& operator=(const AudioToAac&) = delete;

    // Opens the encoder; -1 when already created or it cannot be opened.
    int create();
    // -1 before create; else the encoder's init result.
    int setFormat(const AacEncoderConfig& config);
    // 0 with the ADTS bytes written to out (capacity bytes), or a negative
    // code (-1 refused or not created, the encoder's codes otherwise).
    int encode(const SPFrameInfo& frame, uint8_t* out, int capacity, int* count);
    // Writes what the encoder still holds (end of the stream).
    int flush(uint8_t* out, int capacity, int* count);
    // Output bytes that encode needs at most for this frame, and flush.
    int64_t outputBound(const SPFrameInfo& frame) const;
    int flushBound() const;

private:
    bool m_created = false;
    bool m_configured = false;
    std::unique_ptr<IDecode> m_decode;
    AacEncoderContext* m_encoder = nullptr;
    AudioSampleBlock m_block = {};
    std::vector<uint8_t> m_decoded;
};

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
