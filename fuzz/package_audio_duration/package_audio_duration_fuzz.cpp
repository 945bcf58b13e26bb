// The first byte picks the encode type, sample rate and audio format of the
// frame record; the rest is the payload, copied to a buffer of its exact
// size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streampackage_base/codec_config.h"
#include "streampackage_base/writer_helpers.h"

using namespace Korvex::StreamPackage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static const int32_t kEncodeTypes[4] = {SG_ENC_MPEG_AUDIO, SG_ENC_AAC, SG_ENC_G711A, SG_ENC_PCM16};
    static const int32_t kRates[8] = {48000, 44100, 32000, 24000, 22050, 16000, 8000, 1};
    const uint8_t control = data[0];
    std::vector<uint8_t> payload(data + 1, data + size);
    SGFrameInfo frame = {};
    frame.size = SG_FRAME_INFO_SIZE;
    frame.frameType = SG_FRAME_AUDIO;
    frame.encodeType = kEncodeTypes[control & 3];
    frame.samplesPerSec = kRates[(control >> 2) & 7];
    frame.bitsPerSample = (control & 0x20) ? 8 : 16;
    frame.channels = (control & 0x40) ? 2 : 1;
    frame.data = payload.empty() ? nullptr : payload.data();
    frame.length = static_cast<uint32_t>(payload.size());
    const uint32_t duration = audioFrameDuration(&frame);
    // Every counted frame takes at least one byte and holds at most 1152
    // samples.
    if (frame.samplesPerSec > 1 && duration > (uint64_t(payload.size()) + 1) * 1152000 / frame.samplesPerSec) {
        abort();
    }
    (void)AdtsToAudioSpecificConfig(&frame);
    return 0;
}
