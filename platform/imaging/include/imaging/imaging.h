/* The imaging kit: a picture decoded from a file image in memory and encoded
 * again into a buffer of the kit's own. Plain C; no state between calls, so
 * any thread. Decoding errors return, they never end the process. */
#ifndef IMAGING_IMAGING_H
#define IMAGING_IMAGING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { IMAGING_FORMAT_JPG = 3, IMAGING_FORMAT_PNG = 4 };

/* Pictures with more pixels than this are refused before anything is
 * allocated for them (a 16-bit JPEG header may claim 4 gigapixels). */
#define IMAGING_MAX_PIXELS (8192u * 8192u)

/* 8-bit pixels, rows packed: 1 channel (grey) or 3 (RGB). */
typedef struct ImagingPicture {
    int width;
    int height;
    int channels;
    unsigned char* pixels;
} ImagingPicture;

/* Decodes data of the given format (only IMAGING_FORMAT_JPG). Null for an
 * unknown format, an invalid, truncated or too large picture. Release with
 * imaging_release. */
ImagingPicture* imaging_load(const unsigned char* data, size_t length, int format);
void imaging_release(ImagingPicture* picture);

/* Encodes as the given format (only IMAGING_FORMAT_PNG) at zlib level 0-9, or
 * -1 for zlib's default. On success *out is a buffer of *outLength bytes that
 * the caller frees with imaging_free_buffer; 0, or -1 on failure. */
int imaging_encode(const ImagingPicture* picture, int format, int level, unsigned char** out,
                   size_t* outLength);
void imaging_free_buffer(unsigned char* buffer);

#ifdef __cplusplus
}
#endif

#endif
