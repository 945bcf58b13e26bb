// Video decoding of one port with libavcodec.
#ifndef KXPLAY_DECODER_H
#define KXPLAY_DECODER_H

#include <stdint.h>

#include <functional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kxplay {

class VideoDecoder {
public:
    // frame is valid during the call only; its pts is the time stamp given.
    typedef std::function<void(const AVFrame* frame)> PictureSink;

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    void setThreads(int count, bool frameThreads);
    // Decodes one frame of elementary stream (Annex B for H.264 and H.265) of
    // the given private-frame encode code; -1 guesses from the data. Returns
    // the number of pictures handed out, or -1 when the data could not be
    // decoded (the next key frame recovers).
    int decode(int encodeCode, const uint8_t* data, int length, int64_t timeStamp, const PictureSink& sink);
    // Hands out the pictures the decoder still holds, then accepts new input.
    int drain(const PictureSink& sink);
    // Forgets held pictures and references (after a seek or a buffer reset).
    void flush();
    void close();

private:
    bool open(int codecId);
    int receive(const PictureSink& sink);

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_codecId = 0;
    int m_threads = 1;
    bool m_frameThreads = false;
};

// The private-frame encode code of Annex B video data: H.265 when its first
// NAL unit header reads as an H.265 parameter set or slice, else H.264.
int guessEncodeCode(const uint8_t* data, int length);

}  // namespace kxplay

#endif
