#include "h264parser/h264_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streamsvr_streamparser/stmp.h"

namespace {

struct Parser {
    int32_t width = 0;
    int32_t height = 0;
    int32_t log2MaxFrameNum = 4;
};

// slice_type (0-9) to 0 I, 1 P, 2 B; SP counts as P, SI as I.
int32_t pictureType(int32_t sliceType)
{
    static const int32_t map[5] = {1, 2, 0, 1, 0};
    return sliceType >= 0 ? map[sliceType % 5] : -1;
}

// Only the start of a unit is read: a slice header fits in its first bytes,
// a parameter set in a few kilobytes (unescaping the rest of the picture
// cost a copy of it).
const int32_t kSliceHeadBytes = 512;
const int32_t kParameterSetBytes = 8192;

// The first len bytes of the NAL unit at nal (its header byte), without
// emulation prevention bytes. False when they cannot be copied.
bool unescape(const uint8_t* nal, int32_t len, stmp_buffer* out)
{
    out->data = nullptr;
    out->len = 0;
    return stmp_remove_emulation_prevention(nal, len, out) == 0 && out->data != nullptr;
}

}  // namespace

extern "C" {

void* H264_Parser_Open(void)
{
    return new (std::nothrow) Parser();
}

int H264_Parser_Start(void* handle, const H264ParserInput* in, H264ParserOutput* out)
{
    if (handle == nullptr || in == nullptr || out == nullptr || in->data == nullptr || in->length <= 0) {
        return -1;
    }
    Parser* p = static_cast<Parser*>(handle);
    const uint8_t* d = in->data;
    const int32_t len = in->length;
    bool sliceFound = false;
    int32_t nals = 0;
    for (int32_t i = 0; i + 3 < len; ++i) {
        // Start codes found by memchr on their 01 byte.
        const void* one = std::memchr(d + i + 2, 1, static_cast<size_t>(len - i - 2));
        if (one == nullptr) {
            break;
        }
        i = static_cast<int32_t>(static_cast<const uint8_t*>(one) - d) - 2;
        if (i + 3 >= len || d[i] != 0 || d[i + 1] != 0) {
            continue;
        }
        const int32_t hdr = i + 3;
        const int type = d[hdr] & 0x1F;
        ++nals;
        if (type == 7) {
            stmp_buffer sps;
            if (unescape(d + hdr, std::min(len - hdr, kParameterSetBytes), &sps)) {
                int32_t w = 0, h = 0, mbsOnly = 1;
                int32_t log2 = stmp_function_table.ParseH264Sps(sps.data, sps.len, &w, &h, nullptr, &mbsOnly);
                if (log2 >= 0) {
                    p->width = w;
                    p->height = h;
                    p->log2MaxFrameNum = log2;
                }
                std::free(sps.data);
            }
        } else if ((type == 1 || type == 5) && !sliceFound) {
            stmp_buffer slice;
            if (unescape(d + hdr + 1, std::min(len - hdr - 1, kSliceHeadBytes), &slice)) {
                int32_t st = stmp_function_table.GetH264SliceType(slice.data, slice.len);
                if (st >= 0 && st <= 9) {
                    out->sliceType = st;
                    out->frameType = pictureType(st);
                    sliceFound = true;
                }
                std::free(slice.data);
            }
        }
        i = hdr - 1;
    }
    out->width = p->width;
    out->height = p->height;
    out->nalCount = nals;
    return sliceFound ? 0 : -1;
}

void H264_Parser_Close(void* handle)
{
    delete static_cast<Parser*>(handle);
}

}  // extern "C"
