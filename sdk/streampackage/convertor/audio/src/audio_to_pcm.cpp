/*
 * Decodes an audio frame to 16-bit samples, can mix stereo down to mono, and resamples the result
 * into the caller's buffer. create allocates the resampler and two work buffers, setFormat fixes
 * the output rate and sample size, and convert then handles one frame per call. Resampling history
 * carries over between frames, so a stream should go through one object in order.
 */
#include "streampackage_audio/audio_to_pcm.h"

#include <string.h>

#include <new>

#include "streampackage_audio/resampler.h"

namespace Korvex {
namespace StreamConvertor {

AudioToPcm::AudioToPcm() = default;

AudioToPcm::~AudioToPcm() { Resampler::destroy(m_resampler); }

int AudioToPcm::create()
{
    if (m_created) {
        return -1;
    }
    if (Resampler::create(&m_resampler) != 0) {
        return -1;
    }
    try {
        m_decoded.resize(kWorkBufferSize);
        m_spare.resize(kWorkBufferSize);
    } catch (const std::bad_alloc&) {
        // The resampler goes too, so that a failed create leaves nothing half built and can be
        // repeated.
        Resampler::destroy(m_resampler);
        m_resampler = nullptr;
        return -1;
    }
    m_created = true;
    return 0;
}

int AudioToPcm::setFormat(int inputRate, int outputRate, int bits, int channels)
{
    // The limits of 64 keep channels * bits small. The quotient is the output bytes per sample, 2
    // for 16-bit mono, and setup refuses anything below 2.
    if (!m_created || channels <= 0 || bits <= 0 || channels > 64 || bits > 64 ||
        m_resampler->setup(inputRate, outputRate, channels * bits / 8) != 0) {
        return -1;
    }
    m_inputRate = inputRate;
    m_outputRate = outputRate;
    m_bits = bits;
    m_bytesPerSample = channels * bits / 8;
    return 0;
}

int AudioToPcm::convert(const SPFrameInfo& frame, uint8_t* out, int capacity, int* outBytes)
{
    if (outBytes == nullptr) {
        return -1;
    }
    *outBytes = 0;
    if (!m_created || m_outputRate <= 0 || out == nullptr || frame.body == nullptr) {
        return -1;
    }
    // Happens for PCM8 as well, though widenPcm8 does that work, so an unsupported type in the
    // first frame is refused here.
    if (!m_decode) {
        m_decode.reset(createAudioDecode(frame.encodeType));
        if (!m_decode) {
            return -1;
        }
    }
    int decoded = 0;
    const int r = frame.encodeType == AUDIO_ENCODE_PCM8
                      ? widenPcm8(frame.body, frame.bodyLength, m_decoded.data(), kWorkBufferSize, &decoded)
                      : m_decode->decode(frame, m_decoded.data(), kWorkBufferSize, &decoded);
    if (r != 0 || decoded <= 0) {
        return -1;
    }
    const uint8_t* samples = m_decoded.data();
    if (frame.channels == 2 && m_channels == 1) {
        // Sum each pair, saturated: a mix that keeps the level of one-sided audio.
        const int pairs = decoded / 4;
        for (int i = 0; i < pairs; ++i) {
            int16_t left, right;
            memcpy(&left, samples + 4 * i, 2);
            memcpy(&right, samples + 4 * i + 2, 2);
            const int sum = left + right;
            // The sum is formed as int so it can't wrap: 20000 + 20000 = 40000 is stored as 32767.
            const int16_t v = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
            memcpy(m_spare.data() + 2 * i, &v, 2);
        }
        samples = m_spare.data();
        // Each 4-byte pair leaves one 2-byte sample, so 640 bytes become 320. Fewer than 4 bytes
        // leave nothing and fail below.
        decoded = pairs * 2;
        if (decoded <= 0) {
            return -1;
        }
    }
    // Repeated for each frame because the input rate comes from the frame. setup replaces rates
    // and coefficients but leaves the phase and earlier samples alone, so consecutive frames join
    // up.
    if (m_resampler->setup(frame.samplesPerSec, m_outputRate, m_bytesPerSample) != 0) {
        return -1;
    }
    // The cast is needed only because the block's data pointer isn't const: process reads the
    // input and doesn't write to it.
    AudioSampleBlock in = {const_cast<uint8_t*>(samples), frame.samplesPerSec, decoded, 16, 2, 1, decoded};
    AudioSampleBlock result = {out, 0, 0, 0, 0, 0, capacity};
    if (m_resampler->process(&in, &result) != 0) {
        return -1;
    }
    *outBytes = result.length;
    return 0;
}

}  // namespace StreamConvertor
}  // namespace Korvex
