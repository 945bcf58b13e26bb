/*
 * Encodes interleaved 16-bit samples to AAC Low Complexity through libavcodec and puts a 7-byte
 * ADTS header before each packet. A context is opened, set up by init, fed by encode, drained by
 * flush and freed by close; after a flush only another init makes it usable again. Samples collect
 * in the context's buffer until 1024 per channel are there, then go to the codec as planar floats,
 * and whatever packets are ready are written to the caller's area. Output space is checked against
 * a worst case before samples are taken, so a call refused for lack of space can be repeated with
 * a larger area.
 */
#include "streampackage_audio/aac_encoder.h"

#include <string.h>

#include <cstdarg>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "infra/print_log.h"

namespace Korvex {
namespace StreamConvertor {

namespace {

// init compares this with the frame size the opened codec reports, because the buffer, the
// timestamps and the output bounds are all built on it.
const int kFrameSamples = 1024;  // per channel
const int kAdtsHeaderSize = 7;
// A raw AAC frame holds at most 6144 bits per channel.
const int kMaxRawBytesPerChannel = 768;
// Up to six channels the ADTS channel configuration equals the channel count, so the count goes
// into the header as it is. The value 7 means eight channels and would need a mapping.
const int kMaxChannels = 6;

// The position in this table is the sampling index written into the ADTS header, for example 3 for
// 48000 and 4 for 44100, so the order must not change.
const int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int adtsRateIndex(int rate)
{
    for (int i = 0; i < static_cast<int>(sizeof(kAdtsRates) / sizeof(kAdtsRates[0])); ++i) {
        if (kAdtsRates[i] == rate) {
            return i;
        }
    }
    return -1;
}

// libavcodec's own lines ("Qavg", queue reports) go to the kit's log at
// debug level instead of the program's standard error.
void forwardAvLog(void* object, int level, const char* format, va_list args)
{
    // libavutil's level numbers grow with verbosity, so this drops what is more detailed than
    // debug. A custom callback has to do its own filtering.
    if (level > AV_LOG_DEBUG) {
        return;
    }
    // libavutil may deliver one line in several calls and remembers here whether the next piece
    // starts a new line. Keeping it per thread stops encoders on different threads from disturbing
    // each other's prefix.
    thread_local int printPrefix = 1;
    char line[1024];
    va_list copy;
    // Formatting consumes an argument list, so it works on a copy and the caller's list stays
    // usable.
    va_copy(copy, args);
    av_log_format_line2(object, level, format, copy, line, sizeof(line), &printPrefix);
    va_end(copy);
    // The text is passed as an argument to "%s", so percent signs inside a codec message are not
    // interpreted again.
    Ravud::logModule(Ravud::logLevelDebug, "libavcodec", nullptr, nullptr, 0, nullptr, "%s", line);
}

}  // namespace

void routeCodecLog()
{
    static std::once_flag once;
    // The callback is global to libavutil, so it also receives messages from other users of the
    // library in the process.
    std::call_once(once, [] { av_log_set_callback(&forwardAvLog); });
}

// A null codec marks a context that is not set up; encode and flush test for it. held and capacity
// count samples over all channels, so stereo is full at 2048.
struct AacEncoderContext {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int16_t* buffer = nullptr;  // interleaved samples of one frame
    int held = 0;               // samples held, all channels
    int capacity = 0;           // channels x 1024
    int frameBytes = 0;         // 2 bytes per sample for every channel count
    int maxOutputBytes = 0;     // one ADTS frame
    int channels = 0;
    int rateIndex = 0;
    int64_t framesEncoded = 0;
    int64_t nextPts = 0;
    bool flushed = false;
};

namespace {

// Returns the context to the state open leaves it in, apart from rateIndex, which init sets again.
// The libav free functions accept null and clear the pointer, so this also works on a half-built
// context or when called twice.
void releaseEncoder(AacEncoderContext* ctx)
{
    avcodec_free_context(&ctx->codec);
    av_frame_free(&ctx->frame);
    av_packet_free(&ctx->packet);
    delete[] ctx->buffer;
    ctx->buffer = nullptr;
    ctx->held = 0;
    ctx->capacity = 0;
    ctx->frameBytes = 0;
    ctx->maxOutputBytes = 0;
    ctx->channels = 0;
    ctx->framesEncoded = 0;
    ctx->nextPts = 0;
    ctx->flushed = false;
}

// frameLength includes these 7 bytes and is split over h[3] to h[5] as a 13-bit field; the largest
// case, six channels, is 4615 and fits below 8192. Example: 48000 Hz (index 3), stereo, length 300
// gives h[2] = 0x4C, h[3] = 0x80, h[4] = 0x25 and h[5] = 0x9F.
void writeAdtsHeader(uint8_t* h, int rateIndex, int channels, int frameLength)
{
    h[0] = 0xFF;
    h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    h[2] = static_cast<uint8_t>((1 << 6) | (rateIndex << 2) | ((channels >> 2) & 1));  // Low Complexity
    h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
    h[4] = static_cast<uint8_t>(frameLength >> 3);
    h[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);  // buffer fullness 0x7FF (variable)
    h[6] = 0xFC;                                                    // one raw data block
}

// Writes every packet the encoder has ready. end: the encoder is draining.
int drainPackets(AacEncoderContext* ctx, uint8_t* out, int capacity, int* written, bool end)
{
    for (;;) {
        const int r = avcodec_receive_packet(ctx->codec, ctx->packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            // While feeding, EAGAIN just means the codec wants more samples. While draining no
            // more input can come, so only end of file is a proper finish and EAGAIN counts as a
            // failure.
            return end && r == AVERROR(EAGAIN) ? AAC_ENC_ERR_ENCODE : AAC_ENC_OK;
        }
        if (r < 0) {
            return AAC_ENC_ERR_ENCODE;
        }
        const int frameLength = ctx->packet->size + kAdtsHeaderSize;
        // Both limits are tested before a byte is written. A packet above the per-frame maximum is
        // an encoder error, since the bounds given to callers rely on that maximum; the packet is
        // released on either path.
        if (frameLength > ctx->maxOutputBytes || frameLength > capacity - *written) {
            av_packet_unref(ctx->packet);
            return frameLength > ctx->maxOutputBytes ? AAC_ENC_ERR_ENCODE : AAC_ENC_ERR_OUTPUT_SPACE;
        }
        writeAdtsHeader(out + *written, ctx->rateIndex, ctx->channels, frameLength);
        memcpy(out + *written + kAdtsHeaderSize, ctx->packet->data, static_cast<size_t>(ctx->packet->size));
        *written += frameLength;
        av_packet_unref(ctx->packet);
    }
}

int encodeHeldFrame(AacEncoderContext* ctx, uint8_t* out, int capacity, int* written)
{
    // The codec may still hold a reference to the samples of the previous frame for its
    // look-ahead. Without this call the loop below could overwrite them.
    if (av_frame_make_writable(ctx->frame) < 0) {
        return AAC_ENC_ERR_MEMORY;
    }
    for (int c = 0; c < ctx->channels; ++c) {
        float* plane = reinterpret_cast<float*>(ctx->frame->data[c]);
        for (int i = 0; i < kFrameSamples; ++i) {
            // Turns interleaved samples into one float plane per channel, scaled so that -32768
            // becomes -1.0 and 16384 becomes 0.5.
            plane[i] = ctx->buffer[i * ctx->channels + c] * (1.0f / 32768.0f);
        }
    }
    // Timestamps count samples, matching the time base of 1 / sample rate set in init: 0, 1024,
    // 2048 and so on.
    ctx->frame->pts = ctx->nextPts;
    ctx->nextPts += kFrameSamples;
    if (avcodec_send_frame(ctx->codec, ctx->frame) < 0) {
        return AAC_ENC_ERR_ENCODE;
    }
    // The buffer is emptied only after the codec has accepted the frame. Draining right after each
    // send keeps the codec ready for the next one.
    ctx->held = 0;
    ++ctx->framesEncoded;
    return drainPackets(ctx, out, capacity, written, false);
}

}  // namespace

int AacEncoder::open(AacEncoderContext** ctx)
{
    if (ctx == nullptr) {
        return AAC_ENC_ERR_NULL;
    }
    routeCodecLog();
    *ctx = new (std::nothrow) AacEncoderContext();
    return *ctx != nullptr ? AAC_ENC_OK : AAC_ENC_ERR_MEMORY;
}

int AacEncoder::init(const AacEncoderConfig* config, AacEncoderContext* ctx)
{
    if (config == nullptr || ctx == nullptr) {
        return AAC_ENC_ERR_NULL;
    }
    if (config->channels <= 0 || config->channels > kMaxChannels) {
        return AAC_ENC_ERR_CHANNELS;
    }
    // A bad channel count is refused above and leaves an earlier setup working. From here on the
    // old encoder is gone, so a later failure leaves the context needing another init.
    releaseEncoder(ctx);
    const int rateIndex = adtsRateIndex(config->sampleRate);
    if (rateIndex < 0 || config->bitRate <= 0) {
        return AAC_ENC_ERR_CONFIG;
    }
    // Asks for libavcodec's own encoder by name first, because a lookup by id may return a
    // different AAC encoder with other sample formats.
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
        codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    }
    if (codec == nullptr) {
        return AAC_ENC_ERR_MEMORY;
    }
    ctx->codec = avcodec_alloc_context3(codec);
    ctx->frame = av_frame_alloc();
    ctx->packet = av_packet_alloc();
    ctx->buffer = new (std::nothrow) int16_t[config->channels * kFrameSamples];
    if (ctx->codec == nullptr || ctx->frame == nullptr || ctx->packet == nullptr || ctx->buffer == nullptr) {
        releaseEncoder(ctx);
        return AAC_ENC_ERR_MEMORY;
    }
    AVCodecContext* c = ctx->codec;
    // Planar float is what encodeHeldFrame writes, and the Low Complexity profile below is what
    // writeAdtsHeader states; each pair must change together.
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = config->sampleRate;
    av_channel_layout_default(&c->ch_layout, config->channels);
    c->bit_rate = config->bitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    c->time_base = AVRational{1, config->sampleRate};
    if (avcodec_open2(c, codec, nullptr) < 0 || c->frame_size != kFrameSamples) {
        releaseEncoder(ctx);
        return AAC_ENC_ERR_CONFIG;
    }
    // Sample count, format and channel layout must be set before av_frame_get_buffer, which sizes
    // the planes from them.
    ctx->frame->nb_samples = kFrameSamples;
    ctx->frame->format = AV_SAMPLE_FMT_FLTP;
    ctx->frame->sample_rate = config->sampleRate;
    if (av_channel_layout_copy(&ctx->frame->ch_layout, &c->ch_layout) < 0 ||
        av_frame_get_buffer(ctx->frame, 0) < 0) {
        releaseEncoder(ctx);
        return AAC_ENC_ERR_MEMORY;
    }
    // These are filled in only when everything has succeeded, so after a failed init the channel
    // count is 0 and outputBound gives 0.
    ctx->channels = config->channels;
    ctx->rateIndex = rateIndex;
    ctx->capacity = config->channels * kFrameSamples;
    ctx->frameBytes = ctx->capacity * 2;
    // Gives 775 bytes for mono and 1543 for stereo.
    ctx->maxOutputBytes = kMaxRawBytesPerChannel * config->channels + kAdtsHeaderSize;
    return AAC_ENC_OK;
}

int AacEncoder::encode(AacEncoderContext* ctx, const AudioSampleBlock* block, uint8_t* out, int capacity,
                       int* count)
{
    if (ctx == nullptr || block == nullptr || block->data == nullptr || out == nullptr || count == nullptr) {
        return AAC_ENC_ERR_NULL;
    }
    *count = 0;
    if (ctx->codec == nullptr || ctx->flushed) {
        return AAC_ENC_ERR_MEMORY;
    }
    if (block->length <= 0 || (block->length & 1) != 0) {
        return AAC_ENC_ERR_LENGTH;
    }
    if (block->channels != ctx->channels) {
        return AAC_ENC_ERR_CHANNELS;
    }
    if (block->step <= 0 || block->step < 2 * block->channels) {
        return AAC_ENC_ERR_STEP;
    }
    // Only whole steps count: 4098 bytes with a step of 4 give 1024 steps, and the last 2 bytes
    // are not used. A block shorter than one step succeeds with no output.
    const int steps = block->length / block->step;
    if (outputBound(ctx, steps) > capacity) {
        return AAC_ENC_ERR_OUTPUT_SPACE;
    }
    int written = 0;
    const uint8_t* src = block->data;
    const int channels = ctx->channels;
    int left = steps;
    while (left > 0) {
        // Room is in samples per channel, so a block is cut at the frame border and a long block
        // can complete several frames in this loop.
        const int room = (ctx->capacity - ctx->held) / channels;
        const int take = left < room ? left : room;
        int16_t* dst = ctx->buffer + ctx->held;
        if (channels == 1 && block->step == 2) {
            memcpy(dst, src, static_cast<size_t>(take) * 2);
            src += static_cast<size_t>(take) * 2;
        } else {
            // Copies the leading samples of each step and skips extra bytes when the step is wider
            // than the channels need. memcpy is used because the source may be unaligned.
            for (int i = 0; i < take; ++i, src += block->step) {
                memcpy(dst + i * channels, src, static_cast<size_t>(channels) * 2);
            }
        }
        ctx->held += take * channels;
        left -= take;
        if (ctx->held == ctx->capacity) {
            const int r = encodeHeldFrame(ctx, out, capacity, &written);
            // Frames written before the failure stay valid in out, so their byte count is still
            // reported.
            if (r != AAC_ENC_OK) {
                *count = written;
                return r;
            }
        }
    }
    *count = written;
    return AAC_ENC_OK;
}

int AacEncoder::flush(AacEncoderContext* ctx, uint8_t* out, int capacity, int* count)
{
    if (ctx == nullptr || out == nullptr || count == nullptr) {
        return AAC_ENC_ERR_NULL;
    }
    *count = 0;
    if (ctx->codec == nullptr) {
        return AAC_ENC_ERR_MEMORY;
    }
    // A repeated flush succeeds and writes nothing.
    if (ctx->flushed) {
        return AAC_ENC_OK;
    }
    if (capacity < flushBound(ctx)) {
        return AAC_ENC_ERR_OUTPUT_SPACE;
    }
    int written = 0;
    if (ctx->held > 0) {
        // Pads the frame with silence: with 100 mono samples held, the other 924 samples (1848
        // bytes) are zeroed. Marking the buffer full afterwards meets what encodeHeldFrame
        // expects.
        memset(ctx->buffer + ctx->held, 0, static_cast<size_t>(ctx->capacity - ctx->held) * 2);
        ctx->held = ctx->capacity;
        const int r = encodeHeldFrame(ctx, out, capacity, &written);
        if (r != AAC_ENC_OK) {
            *count = written;
            return r;
        }
    }
    // Set before draining, so the context refuses further samples even if the drain fails.
    ctx->flushed = true;
    // A null frame tells libavcodec that the input has ended; it then gives out its delayed
    // packets and takes no more frames.
    int r = avcodec_send_frame(ctx->codec, nullptr) < 0 ? AAC_ENC_ERR_ENCODE : AAC_ENC_OK;
    if (r == AAC_ENC_OK) {
        r = drainPackets(ctx, out, capacity, &written, true);
    }
    *count = written;
    return r;
}

int AacEncoder::close(AacEncoderContext* ctx)
{
    if (ctx == nullptr) {
        return AAC_ENC_ERR_NULL;
    }
    releaseEncoder(ctx);
    // The caller's pointer is passed by value and is not cleared, so it must not be used after
    // this.
    delete ctx;
    return AAC_ENC_OK;
}

int64_t AacEncoder::outputBound(const AacEncoderContext* ctx, int64_t samplesPerChannel)
{
    if (ctx == nullptr || ctx->channels == 0 || samplesPerChannel < 0) {
        return 0;
    }
    // Counts the frames the new samples will complete together with the held ones: 1000 held and
    // 100 more per channel make 1100 / 1024 = 1 frame, so 1543 bytes for stereo.
    const int64_t frames = (ctx->held / ctx->channels + samplesPerChannel) / kFrameSamples;
    return frames * ctx->maxOutputBytes;
}

// The held frame plus what the look-ahead still keeps.
int AacEncoder::flushBound(const AacEncoderContext* ctx)
{
    return ctx != nullptr ? 3 * ctx->maxOutputBytes : 0;
}

int AacEncoder::maxFrameBytes(const AacEncoderContext* ctx) { return ctx != nullptr ? ctx->maxOutputBytes : 0; }

int AacEncoder::heldSamples(const AacEncoderContext* ctx) { return ctx != nullptr ? ctx->held : 0; }

int64_t AacEncoder::framesEncoded(const AacEncoderContext* ctx) { return ctx != nullptr ? ctx->framesEncoded : 0; }

}  // namespace StreamConvertor
}  // namespace Korvex
