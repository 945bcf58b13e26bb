/* The H.264 frame analyser the elementary-stream parser hands whole frames
 * to: picture size (cropped), picture type and frame rate of one frame's
 * bytes. Our own stand-in for the device maker's closed library, on the
 * media toolkit's SPS and slice readers. A handle is used on one thread at a
 * time; handles share nothing. */
#ifndef H264PARSER_H264_PARSER_H
#define H264PARSER_H264_PARSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct H264ParserInput {
    const uint8_t* data; /* one frame's bytes, start codes included */
    int32_t length;
    int32_t reserved; /* 0 */
} H264ParserInput;

/* 56 bytes, zeroed by the caller. */
typedef struct H264ParserOutput {
    int32_t width;     /* pixels, cropped; the last SPS seen when the frame has none */
    int32_t height;
    int32_t frameType; /* 0 I, 1 P, 2 B */
    int32_t sliceType; /* slice_type as read */
    int32_t frameRate; /* frames per second from the VUI timing, 0 when unknown */
    int32_t nalCount;  /* NAL units in the frame */
    uint8_t reserved[32];
} H264ParserOutput;

/* A handle, or 0 when no memory. */
void* H264_Parser_Open(void);
/* 0 when the frame holds a slice; -1 for bad arguments or no slice (the
 * output then holds only what the frame's SPS gave). */
int H264_Parser_Start(void* handle, const H264ParserInput* in, H264ParserOutput* out);
void H264_Parser_Close(void* handle);

#ifdef __cplusplus
}
#endif

#endif
