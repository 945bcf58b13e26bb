/*
 * Scans one frame's bytes for start codes, keeps the parameter sets it meets in the handle and
 * takes the picture type from the first slice that can be read. Since the sets outlive the call, a
 * later frame without its own SPS still gets a size, so a stream's frames belong on one handle in
 * stream order. Bit-level parsing is left to the stmp_ functions; this code picks the units,
 * strips their headers and translates the type codes.
 */
#include "hevcparser/hevc_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streamsvr_streamparser/stmp.h"

namespace {

struct Parser {
    void* context = nullptr;
    stmp_h265_sps sps{};
    stmp_h265_pps pps{};
    bool haveSps = false;
    bool havePps = false;
};

const int32_t kSliceHeadBytes = 512;
const int32_t kParameterSetBytes = 8192;

// Types 0-9 and 16-21 are the slice segments with a defined meaning; the reserved ranges 10-15 and
// 22-31 are passed over.
bool isVcl(int type)
{
    return (type >= 0 && type <= 9) || (type >= 16 && type <= 21);
}

}  // namespace

extern "C" {

void* HevcParserOpen(void* context)
{
    // nothrow turns a failed allocation into a null handle, so no exception leaves through the C
    // interface.
    Parser* p = new (std::nothrow) Parser();
    if (p != nullptr) {
        p->context = context;
    }
    return p;
}

int HevcParserOneFrame(void* handle, const HevcParserInput* in, HevcParserOutput* out)
{
    if (handle == nullptr || in == nullptr || out == nullptr || in->data == nullptr || in->length <= 0) {
        return -1;
    }
    Parser* p = static_cast<Parser*>(handle);
    const uint8_t* d = in->data;
    const int32_t len = in->length;
    out->sliceType = -1;
    bool sliceFound = false;
    // i + 4 < len leaves room for the three start code bytes and the two-byte unit header.
    for (int32_t i = 0; i + 4 < len && !sliceFound; ++i) {
        // Start codes found by memchr on their 01 byte.
        const void* one = std::memchr(d + i + 2, 1, static_cast<size_t>(len - i - 2));
        if (one == nullptr) {
            break;
        }
        // Steps back to where the two zeros should be. For 00 00 00 01 the 01 is at 3, so i
        // becomes 1 and the header is at 4. If the zeros are missing, the next search begins just
        // after this 01, so no byte is found twice.
        i = static_cast<int32_t>(static_cast<const uint8_t*>(one) - d) - 2;
        if (i + 4 >= len || d[i] != 0 || d[i + 1] != 0) {
            continue;
        }
        const int32_t hdr = i + 3;
        // The type is the six bits below the top bit: 0x42 gives 33 (SPS), 0x44 gives 34 (PPS).
        const int type = (d[hdr] >> 1) & 0x3F;
        i = hdr;
        if (type != 33 && type != 34 && !isVcl(type)) {
            continue;
        }
        // Only the start of a unit is read: a slice header fits in its first
        // bytes, a parameter set in a few kilobytes; unescaping the whole
        // picture cost a copy of it.
        const int32_t take = std::min(len - hdr, isVcl(type) ? kSliceHeadBytes : kParameterSetBytes);
        stmp_buffer nal{nullptr, 0};
        if (stmp_remove_emulation_prevention(d + hdr, take, &nal) != 0 || nal.data == nullptr) {
            continue;
        }
        // The two header bytes are skipped before parsing; a unit with nothing behind them is
        // ignored.
        if (nal.len > 2) {
            if (type == 33) {
                // Parsed into a local first, so a damaged set leaves the last good one in the
                // handle.
                stmp_h265_sps sps{};
                if (stmp_h265_parse_sps(nal.data + 2, nal.len - 2, &sps) == 0) {
                    p->sps = sps;
                    p->haveSps = true;
                }
            } else if (type == 34) {
                stmp_h265_pps pps{};
                if (stmp_h265_parse_pps(nal.data + 2, nal.len - 2, &pps) == 0) {
                    p->pps = pps;
                    p->havePps = true;
                }
            } else {
                // 1 I, 2 P, 3 B, 0 undecided.
                int32_t t = stmp_h265_slice_type(nal.data + 2, nal.len - 2, type, p->havePps ? &p->pps : nullptr,
                                                 p->haveSps ? &p->sps : nullptr);
                // An undecided type does not end the scan; the next slice of the frame gets its
                // turn.
                if (t >= 1 && t <= 3) {
                    static const int32_t hevcType[4] = {-1, 2, 1, 0};
                    out->sliceType = hevcType[t];
                    sliceFound = true;
                }
            }
        }
        std::free(nal.data);
    }
    // Runs even when no slice was found. Without an SPS the size is left untouched, which is why
    // the caller zeroes out.
    if (p->haveSps) {
        out->width = p->sps.width;
        out->height = p->sps.height;
    }
    return sliceFound ? 0 : -1;
}

void HevcParserClose(void* handle)
{
    delete static_cast<Parser*>(handle);
}

}  // extern "C"
