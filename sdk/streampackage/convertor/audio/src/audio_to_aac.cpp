/*
 * Feeds audio frames to an AAC encoder, decoding them to 16-bit PCM in a work buffer first, while
 * frames that are already AAC are copied through. Call create once, then setFormat, then encode
 * for each frame and flush for what the encoder still holds. outputBound and flushBound give the
 * caller the sizes to provide for those two calls.
 */
#include "streampackage_audio/audio_to_aac.h"

#include <string.h>

#include <new>

namespace Korvex {
namespace StreamConvertor {

AudioToAac::AudioToAac() = default;

AudioToAac::~AudioToAac()
{
    // The encoder handle is owned here. create nulls it on each failure after open, so this closes
    // only an encoder that was opened successfully.
    if (m_encoder != nullptr) {
        AacEncoder::close(m_encoder);
    }
}

int AudioToAac::create()
{
    if (m_created) {
        return -1;
    }
    if (AacEncoder::open(&m_encoder) != AAC_ENC_OK) {
        m_encoder = nullptr;
        return -1;
    }
    try {
        m_decoded.resize(kWorkBufferSize);
    } catch (const std::bad_alloc&) {
        // Undoing the open leaves m_created false and no handle behind, so create can be called
        // again after running out of memory.
        AacEncoder::close(m_encoder);
        m_encoder = nullptr;
        return -1;
    }
    m_created = true;
    return 0;
}

int AudioToAac::setFormat(const AacEncoderConfig& config)
{
    if (!m_created) {
        return -1;
    }
    const int r = AacEncoder::init(&config, m_encoder);
    // A failed init also withdraws an earlier configuration: until setFormat succeeds, flush and
    // the encoding of non-AAC frames return -1.
    m_configured = r == AAC_ENC_OK;
    m_block = {};
    m_block.sampleRate = config.sampleRate;
    m_block.channels = config.channels;
    m_block.bitsPerSample = 16;
    return r;
}

int AudioToAac::encode(const SPFrameInfo& frame, uint8_t* out, int capacity, int* count)
{
    if (count == nullptr) {
        return -1;
    }
    *count = 0;
    if (!m_created || out == nullptr || frame.body == nullptr || frame.bodyLength <= 0) {
        return -1;
    }
    // Stands before the m_configured check because a copy doesn't involve the encoder: AAC frames
    // pass after create alone.
    if (frame.encodeType == AUDIO_ENCODE_AAC) {
        if (frame.bodyLength > capacity) {
            return AAC_ENC_ERR_OUTPUT_SPACE;
        }
        memcpy(out, frame.body, static_cast<size_t>(frame.bodyLength));
        *count = frame.bodyLength;
        return 0;
    }
    // Made on the first non-AAC frame and kept for later calls. PCM8 goes through widenPcm8
    // instead, but still needs this step to succeed.
    if (!m_decode) {
        m_decode.reset(createAudioDecode(frame.encodeType));
        if (!m_decode) {
            return -1;
        }
    }
    if (!m_configured) {
        return -1;
    }
    if (frame.channels <= 0 || frame.channels > kMaxFrameChannels) {
        return AAC_ENC_ERR_CHANNELS;
    }
    int decoded = 0;
    // 8-bit samples are widened as for PCM output: read as 16-bit pairs they
    // would be noise at half the duration.
    const int r = frame.encodeType == AUDIO_ENCODE_PCM8
                      ? widenPcm8(frame.body, frame.bodyLength, m_decoded.data(), kWorkBufferSize, &decoded)
                      : m_decode->decode(frame, m_decoded.data(), kWorkBufferSize, &decoded);
    if (r != 0 || decoded <= 0) {
        return -1;
    }
    m_block.data = m_decoded.data();
    m_block.length = decoded;
    // Bytes from one sample of a channel to its next in interleaved 16-bit data: 2 for mono, 4 for
    // stereo.
    m_block.step = 2 * frame.channels;
    m_block.channels = frame.channels;
    m_block.capacity = kWorkBufferSize;
    return AacEncoder::encode(m_encoder, &m_block, out, capacity, count);
}

int AudioToAac::flush(uint8_t* out, int capacity, int* count)
{
    if (count == nullptr) {
        return -1;
    }
    *count = 0;
    if (!m_configured) {
        return -1;
    }
    return AacEncoder::flush(m_encoder, out, capacity, count);
}

int64_t AudioToAac::outputBound(const SPFrameInfo& frame) const
{
    if (frame.encodeType == AUDIO_ENCODE_AAC) {
        return frame.bodyLength;
    }
    if (!m_configured || frame.channels <= 0 || frame.bodyLength <= 0) {
        return 0;
    }
    // PCM16 takes two bytes per sample, the other types one. 640 bytes of stereo PCM16 are 640 / 4
    // = 160 steps, 640 bytes of mono G.711 are 640.
    const int64_t bytesPerStep =
        (frame.encodeType == AUDIO_ENCODE_PCM16 ? 2 : 1) * static_cast<int64_t>(frame.channels);
    return AacEncoder::outputBound(m_encoder, frame.bodyLength / bytesPerStep);
}

int AudioToAac::flushBound() const { return m_configured ? AacEncoder::flushBound(m_encoder) : 0; }

}  // namespace StreamConvertor
}  // namespace Korvex
