#ifndef STREAMPACKAGE_AUDIO_AUDIO_TO_G711A_H
#define STREAMPACKAGE_AUDIO_AUDIO_TO_G711A_H

#include <stdint.h>

namespace Korvex {
namespace StreamConvertor {

class Resampler;

// G.711 (A-law, mu-law) or 16-bit PCM audio to A-law at 8000 Hz, configured
// once. One thread at a time.
class CAudioToG711A {
public:
    // Each of the three work areas (decoded, resampled, A-law).
    static const int kAreaSize = 131072;

    CAudioToG711A();
    ~CAudioToG711A();
    CAudioToG711A(const CAudioToG711A&) = delete;
    CAudioToG711A& operator=(const CAudioToG711A&) = delete;

    // -1 when the work block cannot be allocated, else 0.
    int create();
    // 1, or -1 without create or when the resampler refuses the format.
    int setFormat(int encodeType, int inputRate, int bits, int channels, int outputRate);
    // out points into this object until the next call. 0, or -1 when the
    // input type, format or size is refused.
    int convert(const uint8_t* in, int length, const uint8_t** out, int* outLength);
    void release();

private:
    Resampler* m_resampler = nullptr;
    int m_encodeType = 0;
    int m_inputRate = 0;
    int m_bits = 0;
    int m_channels = 0;
    int m_outputRate = 8000;
    uint8_t* m_block = nullptr;  // three areas of kAreaSize bytes
};

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
