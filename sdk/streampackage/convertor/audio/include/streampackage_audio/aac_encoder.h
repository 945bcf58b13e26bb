#ifndef STREAMPACKAGE_AUDIO_AAC_ENCODER_H
#define STREAMPACKAGE_AUDIO_AAC_ENCODER_H

#include <stdint.h>

#include "streampackage_audio/audio_types.h"

namespace Korvex {
namespace StreamConvertor {

struct AacEncoderConfig {
    int sampleRate;
    int channels;
    int bitRate;       // total, shared among the channels
    int shortControl;  // block switching; accepted, the encoder decides alone
};

// Result codes of AacEncoder.
enum AacEncoderResult {
    AAC_ENC_OK = 0,
    AAC_ENC_ERR_MEMORY = -1,       // memory, encoder creation, or not initialised
    AAC_ENC_ERR_NULL = -2,         // null argument
    AAC_ENC_ERR_LENGTH = -3,       // byte length 0 or odd
    AAC_ENC_ERR_CLOSE = -4,        // the encoder could not be closed
    AAC_ENC_ERR_CONFIG = -6,       // configuration rejected (rate, channels, bit rate)
    AAC_ENC_ERR_STEP = -7,         // sample step not positive or too small
    AAC_ENC_ERR_CHANNELS = -8,     // channel count wrong or unsupported
    AAC_ENC_ERR_OUTPUT_SPACE = -9, // output area too small for what the block completes
    AAC_ENC_ERR_ENCODE = -10,      // the encoder failed on a frame
};

struct AacEncoderContext;

// AAC Low Complexity in ADTS framing (MPEG-4, no CRC). Samples are gathered
// into frames of 1024 per channel; what does not fill a frame is held for
// the next call. The encoder runs one frame behind (its look-ahead), so the
// ADTS frame for the samples of a call comes out on a later call or at
// flush. One thread at a time per context.
class AacEncoder {
public:
    // A zeroed context, -1 when memory runs out.
    static int open(AacEncoderContext** ctx);
    // Sets the encoder up (again); -8 for channels not in 1..6, -6 when the
    // configuration is refused (sample rate without an ADTS index, bit rate).
    static int init(const AacEncoderConfig* config, AacEncoderContext* ctx);
    // Appends the block's samples and writes the ADTS frames that come out
    // to out; count = bytes written. out must hold outputBound() bytes for
    // the block, else -9 and nothing is taken.
    static int encode(AacEncoderContext* ctx, const AudioSampleBlock* block, uint8_t* out, int capacity,
                      int* count);
    // Encodes the held samples (padded with silence to a frame) and drains
    // the encoder; afterwards the context takes no more samples until init.
    static int flush(AacEncoderContext* ctx, uint8_t* out, int capacity, int* count);
    // Frees the encoder and the context; -4 when closing the encoder failed.
    static int close(AacEncoderContext* ctx);

    // Worst-case bytes that encode can write for samplesPerChannel more
    // samples (per channel), and that flush can write.
    static int64_t outputBound(const AacEncoderContext* ctx, int64_t samplesPerChannel);
    static int flushBound(const AacEncoderContext* ctx);
    static int maxFrameBytes(const AacEncoderContext* ctx);  // largest ADTS frame
    static int heldSamples(const AacEncoderContext* ctx);    // all channels
    static int64_t framesEncoded(const AacEncoderContext* ctx);
};

// Sends libavcodec's own messages to the foundation's log at debug level
// (never to standard error); once per process, also done by open.
void routeCodecLog();

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
