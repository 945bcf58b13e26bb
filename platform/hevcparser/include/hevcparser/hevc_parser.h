/* The HEVC frame analyser the elementary-stream parser hands whole frames
 * to: picture size, slice type and rate of one frame's bytes. Our own
 * stand-in for the device maker's closed library, on the media toolkit's
 * parameter set and slice segment readers. A handle is used on one thread at
 * a time; handles share nothing. */
#ifndef HEVCPARSER_HEVC_PARSER_H
#define HEVCPARSER_HEVC_PARSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HevcParserInput {
    int32_t length;
    const uint8_t* data; /* one frame's bytes, start codes included */
} HevcParserInput;

/* 24 bytes, zeroed by the caller. */
typedef struct HevcParserOutput {
    int32_t width;     /* pixels, cropped; 0 when no SPS was seen yet */
    int32_t height;
    int32_t sliceType; /* of the first slice: 0 B, 1 P, 2 I; -1 none */
    int32_t rate;      /* frames per second; 0 when unknown */
    int32_t reserved[2];
} HevcParserOutput;

/* A handle for the caller's context (kept, not used), or 0 when no memory. */
void* HevcParserOpen(void* context);
/* 0 when the frame holds a slice whose type could be read, -1 otherwise. */
int HevcParserOneFrame(void* handle, const HevcParserInput* in, HevcParserOutput* out);
void HevcParserClose(void* handle);

#ifdef __cplusplus
}
#endif

#endif
