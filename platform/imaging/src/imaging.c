/*
 * Decodes JPEG bytes into packed grey or RGB rows and encodes such rows as PNG into a growing
 * memory buffer. Both directions have the same shape: a public function checks arguments and
 * allocates a job, a run function does the library calls under setjmp, and the public function
 * then cleans up whatever the outcome. The error callbacks jump back into the run function, so
 * what must be freed is reached through the job and not through the run function's locals. On
 * success the pixel or byte buffer passes to the caller and the job is freed.
 */
#include "imaging/imaging.h"

#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

/* Everything a decode owns lives here, in the caller's frame, so that a
 * longjmp out of libjpeg finds it intact and frees it. */
struct jpeg_job {
    struct jpeg_decompress_struct cinfo;
    struct jpeg_error_mgr mgr;
    jmp_buf jump;
    /* Set once the decompressor exists, so that imaging_load destroys only what was created. */
    int created;
    unsigned char* pixels;
    unsigned char* row; /* CMYK scan line */
};

/* libjpeg requires error_exit not to return; its default ends the process. The jump lands in
   jpeg_run, which then returns -1. */
static void jpeg_fail(j_common_ptr cinfo)
{
    struct jpeg_job* job = (struct jpeg_job*)cinfo->client_data;
    longjmp(job->jump, 1);
}

/* Quiet; a picture that ends early is invalid rather than padded with grey. */
static void jpeg_message(j_common_ptr cinfo, int level)
{
    /* Warnings come with a negative level, trace messages with zero or more. Other warnings are
       ignored and decoding goes on. */
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        jpeg_fail(cinfo);
    }
}

static int jpeg_run(struct jpeg_job* job, const unsigned char* data, size_t length, ImagingPicture* out)
{
    struct jpeg_decompress_struct* cinfo = &job->cinfo;
    /* Must come before the libjpeg calls, since their failures jump here. */
    if (setjmp(job->jump) != 0) {
        return -1;
    }
    jpeg_create_decompress(cinfo);
    job->created = 1;
    cinfo->client_data = job;
    jpeg_mem_src(cinfo, data, (unsigned long)length);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
        return -1;
    }
    /* Checked before jpeg_start_decompress, which allocates working memory by picture size. Only
       the product is limited: 16384 x 4096 is exactly the maximum and passes. */
    if (cinfo->image_width == 0 || cinfo->image_height == 0 ||
        (unsigned long long)cinfo->image_width * cinfo->image_height > IMAGING_MAX_PIXELS) {
        return -1;
    }
    int cmyk = 0;
    /* libjpeg turns YCCK into CMYK but not into RGB, so four-channel pictures are taken as CMYK
       and reduced to RGB in the row loop. */
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo->out_color_space = JCS_CMYK;
        cmyk = 1;
        break;
    default: cinfo->out_color_space = JCS_RGB; break;
    }
    jpeg_start_decompress(cinfo);
    const int channels = cinfo->out_color_space == JCS_GRAYSCALE ? 1 : 3;
    const size_t stride = (size_t)cinfo->output_width * channels;
    job->pixels = malloc(stride * cinfo->output_height);
    if (job->pixels == NULL) {
        return -1;
    }
    if (cmyk) {
        job->row = malloc((size_t)cinfo->output_width * 4);
        if (job->row == NULL) {
            return -1;
        }
    }
    while (cinfo->output_scanline < cinfo->output_height) {
        /* dst is worked out before the read because jpeg_read_scanlines advances output_scanline.
           Grey and RGB rows are decoded straight into the picture. */
        unsigned char* dst = job->pixels + stride * cinfo->output_scanline;
        JSAMPROW row = cmyk ? job->row : dst;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            return -1;
        }
        if (cmyk) {
            /* Adobe writes CMYK inverted: each value is already 255 - ink. */
            for (JDIMENSION x = 0; x < cinfo->output_width; ++x) {
                const unsigned k = job->row[4 * x + 3];
                for (int c = 0; c < 3; ++c) {
                    /* Scales the colour by black, with 127 added for rounding: 200 with k = 128
                       gives (25600 + 127) / 255 = 100. */
                    dst[3 * x + c] = (unsigned char)((job->row[4 * x + c] * k + 127) / 255);
                }
            }
        }
    }
    /* Reads on to the end marker, so a file cut off after its last row fails too. */
    jpeg_finish_decompress(cinfo);
    out->width = (int)cinfo->output_width;
    out->height = (int)cinfo->output_height;
    out->channels = channels;
    return 0;
}

ImagingPicture* imaging_load(const unsigned char* data, size_t length, int format)
{
    if (data == NULL || length == 0 || format != IMAGING_FORMAT_JPG) {
        return NULL;
    }
    ImagingPicture* picture = calloc(1, sizeof(*picture));
    struct jpeg_job* job = calloc(1, sizeof(*job));
    if (picture == NULL || job == NULL) {
        free(picture);
        free(job);
        return NULL;
    }
    /* jpeg_std_error fills the whole table with defaults, so the two callbacks are replaced after
       it, and all of it before the decompressor is created. */
    job->cinfo.err = jpeg_std_error(&job->mgr);
    job->mgr.error_exit = jpeg_fail;
    job->mgr.emit_message = jpeg_message;
    const int result = jpeg_run(job, data, length, picture);
    if (job->created) {
        jpeg_destroy_decompress(&job->cinfo);
    }
    free(job->row);
    if (result != 0) {
        free(job->pixels);
        free(job);
        free(picture);
        return NULL;
    }
    /* The picture owns the pixels from here; only the job is freed. */
    picture->pixels = job->pixels;
    free(job);
    return picture;
}

void imaging_release(ImagingPicture* picture)
{
    if (picture != NULL) {
        free(picture->pixels);
        free(picture);
    }
}

/* The output buffer and libpng's two structs. length never exceeds capacity, which the subtraction
   in png_append relies on. */
struct png_job {
    png_structp png;
    png_infop info;
    unsigned char* data;
    size_t length;
    size_t capacity;
    int failed;
};

static void png_append(png_structp png, png_bytep bytes, size_t length)
{
    struct png_job* job = (struct png_job*)png_get_io_ptr(png);
    if (length > job->capacity - job->length) {
        /* Starts at 64 KiB and doubles: with 65000 bytes held and 8192 arriving, 536 are free, so
           capacity becomes 131072. */
        size_t capacity = job->capacity != 0 ? job->capacity : 65536;
        while (capacity - job->length < length) {
            /* Doubling beyond this would wrap size_t. png_error does not return. */
            if (capacity > ((size_t)-1) / 2) {
                job->failed = 1;
                png_error(png, "too large");
            }
            capacity *= 2;
        }
        /* A failed realloc leaves the old block in job->data, where imaging_encode frees it. */
        unsigned char* grown = realloc(job->data, capacity);
        if (grown == NULL) {
            job->failed = 1;
            png_error(png, "out of memory");
        }
        job->data = grown;
        job->capacity = capacity;
    }
    memcpy(job->data + job->length, bytes, length);
    job->length += length;
}

static void png_flush_nothing(png_structp png) { (void)png; }

/* libpng needs an error handler that does not return; this one jumps to the setjmp in png_run. */
static void png_fail(png_structp png, png_const_charp message)
{
    (void)message;
    png_longjmp(png, 1);
}

static void png_quiet(png_structp png, png_const_charp message)
{
    (void)png;
    (void)message;
}

static int png_run(struct png_job* job, const ImagingPicture* picture, int level)
{
    if (setjmp(png_jmpbuf(job->png)) != 0) {
        return -1;
    }
    png_set_write_fn(job->png, job, png_append, png_flush_nothing);
    /* Level -1 skips the call and so keeps the default level. */
    if (level >= 0) {
        png_set_compression_level(job->png, level);
    }
    png_set_IHDR(job->png, job->info, (png_uint_32)picture->width, (png_uint_32)picture->height, 8,
                 picture->channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job->png, job->info);
    const size_t stride = (size_t)picture->width * picture->channels;
    for (int y = 0; y < picture->height; ++y) {
        png_write_row(job->png, picture->pixels + stride * y);
    }
    png_write_end(job->png, job->info);
    return 0;
}

int imaging_encode(const ImagingPicture* picture, int format, int level, unsigned char** out, size_t* outLength)
{
    if (picture == NULL || picture->pixels == NULL || out == NULL || outLength == NULL ||
        format != IMAGING_FORMAT_PNG || picture->width <= 0 || picture->height <= 0 ||
        (picture->channels != 1 && picture->channels != 3) || level < -1 || level > 9) {
        return -1;
    }
    struct png_job* job = calloc(1, sizeof(*job));
    if (job == NULL) {
        return -1;
    }
    job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, png_fail, png_quiet);
    job->info = job->png != NULL ? png_create_info_struct(job->png) : NULL;
    int result = -1;
    if (job->info != NULL) {
        result = png_run(job, picture, level);
    }
    png_destroy_write_struct(job->png != NULL ? &job->png : NULL, job->info != NULL ? &job->info : NULL);
    /* On failure the partial buffer is freed and the caller's out and outLength stay unwritten. */
    if (result != 0 || job->failed) {
        free(job->data);
        free(job);
        return -1;
    }
    *out = job->data;
    *outLength = job->length;
    free(job);
    return 0;
}

/* Pairs with the realloc in png_append; null is allowed, as for free. */
void imaging_free_buffer(unsigned char* buffer) { free(buffer); }
