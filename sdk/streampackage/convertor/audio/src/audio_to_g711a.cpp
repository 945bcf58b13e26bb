/*
 * Converts G.711 or 16-bit PCM to A-law at another sample rate. convert runs three stages, decode,
 * resample and A-law encode, each writing to its own area of one shared block. create must come
 * first, then setFormat, and the resampler carries its state from one convert call to the next.
 */
#include "streampackage_audio/audio_to_g711a.h"

#include <string.h>

#include <new>

#include "streampackage_audio/audio_types.h"
#include "streampackage_audio/g711codec.h"
#include "streampackage_audio/resampler.h"

namespace Korvex {
namespace StreamConvertor {

CAudioToG711A::CAudioToG711A() = default;

CAudioToG711A::~CAudioToG711A() { release(); }

int CAudioToG711A::create()
{
    // Starting from nothing lets create be called again without leaking. It also replaces the
    // resampler, so setFormat has to follow once more.
    release();
    if (Resampler::create(&m_resampler) != 0) {
        return -1;
    }
    m_block = new (std::nothrow) uint8_t[3 * kAreaSize];
    if (m_block == nullptr) {
        release();
        return -1;
    }
    return 0;
}

int CAudioToG711A::setFormat(int encodeType, int inputRate, int bits, int channels, int outputRate)
{
    // The decoded and resampled areas always hold 16-bit samples.
    if (m_resampler == nullptr || m_resampler->setup(inputRate, outputRate, 2) != 0) {
        return -1;
    }
    m_encodeType = encodeType;
    m_inputRate = inputRate;
    m_bits = bits;
    m_channels = channels;
    m_outputRate = outputRate;
    // Success is 1 here, while create and convert return 0 for it.
    return 1;
}

// On success *out points into m_block, so the caller must not free it and must use it before the
// next convert, create or release.
int CAudioToG711A::convert(const uint8_t* in, int length, const uint8_t** out, int* outLength)
{
    if (m_block == nullptr || in == nullptr || out == nullptr || outLength == nullptr || length <= 0 ||
        m_channels <= 0 || m_channels > 64) {
        return -1;
    }
    uint8_t* decoded = m_block;
    uint8_t* resampled = m_block + kAreaSize;
    uint8_t* alaw = m_block + 2 * kAreaSize;
    int decodedBytes = 0;
    if (m_encodeType == AUDIO_ENCODE_G711A || m_encodeType == AUDIO_ENCODE_G711U) {
        // Decoding doubles the size, so only half an area of G.711 input fits. PCM16 is copied as
        // it is and may fill the whole area.
        if (length > kAreaSize / 2) {
            return -1;
        }
        const int r = m_encodeType == AUDIO_ENCODE_G711A ? G711Codec::alawDecode(in, decoded, length, &decodedBytes)
                                                         : G711Codec::ulawDecode(in, decoded, length, &decodedBytes);
        if (r != 1) {
            return -1;
        }
    } else if (m_encodeType == AUDIO_ENCODE_PCM16) {
        if (length > kAreaSize) {
            return -1;
        }
        memcpy(decoded, in, static_cast<size_t>(length));
        decodedBytes = length;
    } else {
        return -1;
    }
    AudioSampleBlock src = {decoded, m_inputRate, decodedBytes, 16, 2 * m_channels, m_channels, kAreaSize};
    // process fills in the zero fields. Only the capacity matters beforehand: process returns an
    // error before writing if its output bound exceeds it.
    AudioSampleBlock dst = {resampled, 0, 0, 0, 0, 0, kAreaSize};
    if (m_resampler->process(&src, &dst) != 0) {
        return -1;
    }
    int count = 0;
    // alawEncode takes a length in bytes and counts codes, so 320 resampled bytes give 160 bytes
    // of A-law.
    if (dst.length <= 0 || G711Codec::alawEncode(resampled, alaw, dst.length, &count) != 1) {
        return -1;
    }
    *out = alaw;
    *outLength = count;
    return 0;
}

void CAudioToG711A::release()
{
    // Both pointers are nulled after freeing, so the destructor can follow an explicit release:
    // deleting null does nothing.
    Resampler::destroy(m_resampler);
    m_resampler = nullptr;
    delete[] m_block;
    m_block = nullptr;
}

}  // namespace StreamConvertor
}  // namespace Korvex
