#include "decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string.h>

#include "frame_source.h"

namespace kxplay {

VideoDecoder::VideoDecoder() = default;

VideoDecoder::~VideoDecoder() { close(); }

void VideoDecoder::setThreads(int count, bool frameThreads)
{
    m_threads = count < 0 ? 1 : count;
    m_frameThreads = frameThreads;
}

void VideoDecoder::close()
{
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    m_codecId = 0;
}

bool VideoDecoder::open(int codecId)
{
    close();
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (codec == nullptr) {
        return false;
    }
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_ctx == nullptr || m_frame == nullptr || m_packet == nullptr) {
        close();
        return false;
    }
    m_ctx->thread_count = m_threads;
    // Frame threading holds pictures back by the thread count, which a live
    // view cannot afford; slices only unless asked.
    m_ctx->thread_type = m_frameThreads ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : FF_THREAD_SLICE;
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
        close();
        return false;
    }
    m_codecId = codecId;
    return true;
}

int guessEncodeCode(const uint8_t* data, int length)
{
    for (int i = 0; i + 4 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const uint8_t b = data[i + 3];
            const int h265Type = (b >> 1) & 0x3F;
            // H.265 VPS/SPS/PPS/AUD or slice headers have the forbidden bit and
            // a zero layer id; H.264 headers of the same bytes mean other types.
            if ((b & 0x81) == 0 && (h265Type == 32 || h265Type == 33 || h265Type == 34 || h265Type == 35) &&
                data[i + 4] == 1) {
                return ENCODE_H265;
            }
            return ENCODE_H264;
        }
    }
    return ENCODE_H264;
}

int VideoDecoder::decode(int encodeCode, const uint8_t* data, int length, int64_t timeStamp,
                         const PictureSink& sink)
{
    if (data == nullptr || length <= 0) {
        return -1;
    }
    if (encodeCode == ENCODE_MPEG4_ALT) {
        encodeCode = ENCODE_MPEG4;
    }
    if (encodeCode != ENCODE_H264 && encodeCode != ENCODE_H265 && encodeCode != ENCODE_JPEG &&
        encodeCode != ENCODE_MPEG4) {
        encodeCode = guessEncodeCode(data, length);
    }
    const int codecId = encodeCode == ENCODE_H265   ? AV_CODEC_ID_HEVC
                        : encodeCode == ENCODE_JPEG  ? AV_CODEC_ID_MJPEG
                        : encodeCode == ENCODE_MPEG4 ? AV_CODEC_ID_MPEG4
                                                     : AV_CODEC_ID_H264;
    if (codecId != m_codecId && !open(codecId)) {
        return -1;
    }
    av_packet_unref(m_packet);
    // The parsers of libavcodec read up to the padding past the end.
    if (av_new_packet(m_packet, length) < 0) {
        return -1;
    }
    memcpy(m_packet->data, data, static_cast<size_t>(length));
    m_packet->pts = timeStamp;
    m_packet->dts = timeStamp;
    int ret = avcodec_send_packet(m_ctx, m_packet);
    int shown = 0;
    if (ret == AVERROR(EAGAIN)) {
        // Output first, then the packet fits.
        shown = receive(sink);
        ret = avcodec_send_packet(m_ctx, m_packet);
    }
    av_packet_unref(m_packet);
    if (ret < 0) {
        return shown > 0 ? shown : -1;
    }
    return shown + receive(sink);
}

int VideoDecoder::receive(const PictureSink& sink)
{
    int shown = 0;
    for (;;) {
        const int ret = avcodec_receive_frame(m_ctx, m_frame);
        if (ret < 0) {
            return shown;
        }
        // The packet's own number: the guess of libavcodec takes the
        // decoding order for the picture's once reordered numbers look faulty.
        if (m_frame->pts == AV_NOPTS_VALUE && m_frame->best_effort_timestamp != AV_NOPTS_VALUE) {
            m_frame->pts = m_frame->best_effort_timestamp;
        }
        sink(m_frame);
        av_frame_unref(m_frame);
        ++shown;
    }
}

int VideoDecoder::drain(const PictureSink& sink)
{
    if (m_ctx == nullptr) {
        return 0;
    }
    avcodec_send_packet(m_ctx, nullptr);
    const int shown = receive(sink);
    avcodec_flush_buffers(m_ctx);
    return shown;
}

void VideoDecoder::flush()
{
    if (m_ctx != nullptr) {
        avcodec_flush_buffers(m_ctx);
    }
}

}  // namespace kxplay
