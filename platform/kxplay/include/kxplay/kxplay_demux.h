// A demultiplexer for pushed streams of formats the play library does not
// read itself (older and other makers' framed formats). The kit installs a
// maker; without one, or when it declines a stream, a port reads private
// frames and transport streams as always.
#ifndef KXPLAY_KXPLAY_DEMUX_H
#define KXPLAY_KXPLAY_DEMUX_H

#include <stdint.h>

#include "kxplay/kxplay.h"

// Video codecs a demultiplexed frame may carry.
enum { KX_CODEC_UNKNOWN = 0, KX_CODEC_H264 = 1, KX_CODEC_H265 = 2, KX_CODEC_MPEG4 = 3, KX_CODEC_JPEG = 4 };

struct KxDemuxedFrame {
    int kind;               // KX_FRAME_KIND_VIDEO, KX_FRAME_KIND_AUDIO, or 2 for anything else
    int codec;              // KX_CODEC_* (video)
    int keyFrame;
    const uint8_t* data;    // the elementary-stream bytes; valid until the next call on the demuxer
    int length;
    int64_t timeMs;         // the stream's own time of the frame in ms, -1 when it has none
    int frameRate;          // 0 when unknown
    int width;
    int height;
};

class IKxStreamDemuxer {
public:
    virtual ~IKxStreamDemuxer() {}
    // More bytes of the stream; false when they were refused (the stream
    // goes on with the next block).
    virtual bool input(const uint8_t* data, int length) = 0;
    // The input has ended: what the demultiplexer still holds comes out.
    virtual void end() = 0;
    // The next frame, or false when more input is needed.
    virtual bool next(KxDemuxedFrame& frame) = 0;
};

// Called with the first bytes pushed to a stream port (again with more of
// them while it sets *more to 1): a demuxer for the stream, or null to leave
// it to the library's own reading. On entry *more is 1 when the port can
// still wait for more bytes, 0 when this is its last look (the input ended
// or the port holds all it will hold). Any thread.
typedef IKxStreamDemuxer* (*KxStreamDemuxerMaker)(const uint8_t* head, int length, int* more);

// Process-wide; null removes the maker. Ports opened later use it.
KXPLAY_API void KXPLAY_SetStreamDemuxerMaker(KxStreamDemuxerMaker maker);

#endif
