/*
 * Copies decoded frames into tightly packed 4:2:0 pictures, cuts out and rescales the part a
 * zoomed view shows, and encodes a picture as JPEG. Both picture producers first lay out their
 * target, then let swscale write into it, unless the frame already has the right layout and its
 * rows can be copied. The JPEG path converts to one RGB buffer and hands that to libjpeg, whose
 * errors come back by longjmp. No state is kept between calls.
 */
#include "picture.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <jpeglib.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kxplay {

namespace {

// Packed 4:2:0 planes of width x height, and the pointers and strides that
// swscale writes through.
void sizePicture(Picture& out, int width, int height, uint8_t* dst[4], int dstStride[4])
{
    // Chroma sizes round up so an odd last column or row keeps its colour: 5 x 3 gives chroma
    // planes of 3 x 2.
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    out.width = width;
    out.height = height;
    out.strides[0] = width;
    out.strides[1] = cw;
    out.strides[2] = cw;
    out.planes[0].resize(static_cast<size_t>(width) * height);
    out.planes[1].resize(static_cast<size_t>(cw) * ch);
    out.planes[2].resize(static_cast<size_t>(cw) * ch);
    // The pointers are taken after the resizes, which may move the storage.
    for (int p = 0; p < 3; ++p) {
        dst[p] = out.planes[p].data();
        dstStride[p] = out.strides[p];
    }
    dst[3] = nullptr;
    dstStride[3] = 0;
}

}  // namespace

// When no conversion context can be made, out has already been resized and stamped, so its content
// counts only after true.
bool copyPicture(const AVFrame* frame, Picture& out)
{
    const int w = frame->width;
    const int h = frame->height;
    if (w <= 0 || h <= 0) {
        return false;
    }
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    uint8_t* dst[4];
    int dstStride[4];
    sizePicture(out, w, h, dst, dstStride);
    out.timeStamp = frame->pts;
    const int fmt = frame->format;
    // Both formats share one memory layout and differ in sample range; the samples are copied as
    // they are.
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        const int rows[3] = {h, ch, ch};
        const int cols[3] = {w, cw, cw};
        for (int p = 0; p < 3; ++p) {
            // Row by row, because linesize may include padding; the signed offset also keeps a
            // negative linesize working.
            for (int y = 0; y < rows[p]; ++y) {
                memcpy(dst[p] + static_cast<size_t>(y) * dstStride[p],
                       frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p], static_cast<size_t>(cols[p]));
            }
        }
        return true;
    }
    SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(fmt), w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        return false;
    }
    sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return true;
}

namespace {

// First shown pixel and count on one axis, even for the chroma planes.
void visibleSpan(int size, float scale, float shift, int* first, int* count)
{
    // Clearing the lowest bit makes the value even: 1280 at scale 1.5 gives 853, then 852. A scale
    // below 1 would ask for more than there is and is cut to size.
    int n = static_cast<int>(size / scale + 0.5f) & ~1;
    n = n < 2 ? 2 : (n > size ? size : n);
    // The window's edge at -1 mapped back into the picture. For size 1920 and scale 2, shift 0
    // starts at 480 and shift 0.5 at 240, both with 960 pixels shown.
    int at = static_cast<int>(size / 2.0f * (1.0f - (1.0f + shift) / scale) + 0.5f) & ~1;
    at = at < 0 ? 0 : (at > size - n ? (size - n) & ~1 : at);
    *first = at;
    *count = n;
}

}  // namespace

bool zoomPicture(const uint8_t* const planes[3], const int strides[3], int width, int height, float scale,
                 float tx, float ty, Picture& out)
{
    // Written as a negation so that a NaN scale is refused too.
    if (!(scale > 0.0f) || (scale == 1.0f && tx == 0.0f && ty == 0.0f) || width < 2 || height < 2) {
        return false;
    }
    int left, cw, top, ch;
    visibleSpan(width, scale, tx, &left, &cw);
    visibleSpan(height, scale, ty, &top, &ch);
    // Cropping is done by moving the plane pointers. left and top are even, so their halves hit
    // the matching chroma sample exactly.
    const uint8_t* src[4] = {planes[0] + static_cast<ptrdiff_t>(top) * strides[0] + left,
                             planes[1] + static_cast<ptrdiff_t>(top / 2) * strides[1] + left / 2,
                             planes[2] + static_cast<ptrdiff_t>(top / 2) * strides[2] + left / 2, nullptr};
    const int srcStride[4] = {strides[0], strides[1], strides[2], 0};
    uint8_t* dst[4];
    int dstStride[4];
    // out must not own the source planes, which are still read while its own are written.
    sizePicture(out, width, height, dst, dstStride);
    SwsContext* sws = sws_getContext(cw, ch, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        return false;
    }
    sws_scale(sws, src, srcStride, 0, ch, dst, dstStride);
    sws_freeContext(sws);
    return true;
}

namespace {

// mgr has to stay the first member: onJpegError casts the pointer libjpeg holds back to the whole
// struct.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's default handler ends the process; this one returns to the caller.
void onJpegError(j_common_ptr info)
{
    JpegError* err = reinterpret_cast<JpegError*>(info->err);
    longjmp(err->jump, 1);
}

void onJpegMessage(j_common_ptr) {}

// Everything that crosses the longjmp lives here, outside the jumping frame.
struct JpegJob {
    FILE* file = nullptr;
    std::vector<uint8_t> rgb;
    jpeg_compress_struct cinfo;
    JpegError err;
};

bool compress(JpegJob& job, const Picture& picture, int quality)
{
    // The handlers must be in place before jpeg_create_compress, which can already report an error
    // through them.
    job.cinfo.err = jpeg_std_error(&job.err.mgr);
    job.err.mgr.error_exit = onJpegError;
    job.err.mgr.output_message = onJpegMessage;
    // Any libjpeg error below lands here with 1. The file stays open for the caller to close.
    if (setjmp(job.err.jump) != 0) {
        jpeg_destroy_compress(&job.cinfo);
        return false;
    }
    jpeg_create_compress(&job.cinfo);
    jpeg_stdio_dest(&job.cinfo, job.file);
    job.cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    job.cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    job.cinfo.input_components = 3;
    job.cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and set a quality of their own, so this goes after the
    // one and before the other.
    jpeg_set_defaults(&job.cinfo);
    jpeg_set_quality(&job.cinfo, quality, TRUE);
    jpeg_start_compress(&job.cinfo, TRUE);
    const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
    // libjpeg advances next_scanline with each row written, which ends the loop.
    while (job.cinfo.next_scanline < job.cinfo.image_height) {
        JSAMPROW row = job.rgb.data() + job.cinfo.next_scanline * rowBytes;
        jpeg_write_scanlines(&job.cinfo, &row, 1);
    }
    jpeg_finish_compress(&job.cinfo);
    jpeg_destroy_compress(&job.cinfo);
    return true;
}

}  // namespace

bool writeJpeg(const Picture& picture, const char* path, int quality)
{
    if (picture.width <= 0 || picture.height <= 0 || path == nullptr) {
        return false;
    }
    JpegJob job;
    job.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    SwsContext* sws = sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P, picture.width,
                                     picture.height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        return false;
    }
    const uint8_t* src[4] = {picture.planes[0].data(), picture.planes[1].data(), picture.planes[2].data(), nullptr};
    const int srcStride[4] = {picture.strides[0], picture.strides[1], picture.strides[2], 0};
    uint8_t* dst[4] = {job.rgb.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {picture.width * 3, 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, picture.height, dst, dstStride);
    sws_freeContext(sws);
    // Opened after the conversion, so a failure up to here leaves an existing file at path alone.
    job.file = fopen(path, "wb");
    if (job.file == nullptr) {
        return false;
    }
    const bool ok = compress(job, picture, quality);
    // Closed also after an encoder error. Buffered bytes may fail to reach the disk as late as
    // here, so the result counts, and a partial file is removed.
    const bool closed = fclose(job.file) == 0;
    if (!ok || !closed) {
        remove(path);
        return false;
    }
    return true;
}

}  // namespace kxplay
