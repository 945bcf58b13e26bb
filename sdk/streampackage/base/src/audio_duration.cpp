// Duration of the audio in one frame record, for frames that carry no
// timestamp. The payload is outside bytes: every header read is bounded by
// the payload length.
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// Layer II bit rates in kbit/s by header index 1..14.
const uint32_t kMpeg1LayerII[14] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
// MPEG-2 and 2.5: one table for Layer II and Layer III.
const uint32_t kMpeg2LowRate[14] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

enum { MPEG_VERSION_25 = 0, MPEG_VERSION_RESERVED = 1, MPEG_VERSION_2 = 2, MPEG_VERSION_1 = 3 };
enum { LAYER_RESERVED = 0, LAYER_III = 1, LAYER_II = 2, LAYER_I = 3 };

uint32_t mpegSamplesPerFrame(uint32_t version, uint32_t layer)
{
    if (version == MPEG_VERSION_RESERVED) {
        return 0;
    }
    switch (layer) {
    case LAYER_I:
        return 384;
    case LAYER_II:
        return 1152;
    case LAYER_III:
        return version == MPEG_VERSION_1 ? 1152 : 576;
    default:
        return 0;
    }
}

// Bytes of the frame whose third header byte is given; 0 ends the walk.
// MPEG-1 frames are measured for Layer II only. MPEG-2 and 2.5 frames are
// measured as ISO/IEC 13818-3 gives them: 144 x bit rate / rate for Layer
// II, 72 x for Layer III.
uint32_t mpegFrameLength(uint32_t version, uint32_t layer, uint8_t third, uint32_t sampleRate)
{
    const uint32_t index = third >> 4;
    const uint32_t padding = (third >> 1) & 1;
    if (index == 0 || index == 15) {
        return 0;
    }
    if (version == MPEG_VERSION_1) {
        if (layer != LAYER_II) {
            return 0;
        }
        return static_cast<uint32_t>(uint64_t(kMpeg1LayerII[index - 1]) * 144 * 1000 / sampleRate) + padding;
    }
    if (layer != LAYER_II && layer != LAYER_III) {
        return 0;
    }
    const uint32_t factor = layer == LAYER_II ? 144 : 72;
    return static_cast<uint32_t>(uint64_t(kMpeg2LowRate[index - 1]) * factor * 1000 / sampleRate) + padding;
}

uint32_t mpegAudioDuration(const uint8_t* data, uint32_t length, uint32_t sampleRate)
{
    if (length < 2) {
        return 0;
    }
    const uint32_t version = (data[1] >> 3) & 3;
    const uint32_t layer = (data[1] >> 1) & 3;
    const uint32_t samples = mpegSamplesPerFrame(version, layer);
    if (samples == 0) {
        return 0;
    }
    uint64_t frames = 0;
    uint64_t position = 0;
    while (position + 2 < length && data[position] == 0xFF && data[position + 1] >= 0xE0) {
        ++frames;
        const uint32_t frameLength = mpegFrameLength(version, layer, data[position + 2], sampleRate);
        if (frameLength == 0) {
            break;
        }
        position += frameLength;
    }
    return static_cast<uint32_t>(frames * samples * 1000 / sampleRate);
}

uint32_t adtsDuration(const uint8_t* data, uint32_t length, uint32_t sampleRate)
{
    uint64_t frames = 0;
    uint64_t position = 0;
    // A frame counts when its whole 7-byte header is there.
    while (position + 7 <= length && data[position] == 0xFF && data[position + 1] == 0xF1) {
        ++frames;
        const uint32_t frameLength = (uint32_t(data[position + 3] & 0x03) << 11) |
                                     (uint32_t(data[position + 4]) << 3) | (data[position + 5] >> 5);
        if (frameLength == 0) {
            break;
        }
        position += frameLength;
    }
    return static_cast<uint32_t>(frames * 1024000 / sampleRate);
}

}  // namespace

uint32_t audioFrameDuration(const SGFrameInfo* frame)
{
    if (frame == nullptr || frame->data == nullptr || frame->samplesPerSec <= 0) {
        return 0;
    }
    const uint32_t sampleRate = static_cast<uint32_t>(frame->samplesPerSec);
    switch (frame->encodeType) {
    case SG_ENC_MPEG_AUDIO:
        return mpegAudioDuration(frame->data, frame->length, sampleRate);
    case SG_ENC_AAC:
        return adtsDuration(frame->data, frame->length, sampleRate);
    case SG_ENC_G711A: {
        if (frame->bitsPerSample <= 0 || frame->channels <= 0) {
            return 0;
        }
        const uint64_t factor = uint64_t(frame->bitsPerSample) * uint64_t(frame->channels) * sampleRate;
        return static_cast<uint32_t>(uint64_t(frame->length) * 16000 / factor);
    }
    default:
        return 0;
    }
}

}  // namespace StreamPackage
}  // namespace Korvex
