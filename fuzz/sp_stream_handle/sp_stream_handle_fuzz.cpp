/*
 * Drives the handle-based parser interface through one full life: create, set a key, feed, read
 * frames, exchange RTP parameters, destroy. After each piece the frames are drained until the
 * getter returns non-zero, before more input goes in. No results are compared, so faults show only
 * as crashes or sanitizer reports.
 */
#include <cstddef>
#include <cstdint>

#include "streamparser/stream_parser_api.h"

using Korvex::StreamParser::SPFrameInfo;
using Korvex::StreamParser::SPRtpParams;

// Byte 0: fixed type (0 detects); byte 1: piece size; the rest is the stream,
// fed up to eight times so that detection sees more than its 4096 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const int32_t type = data[0];
    const size_t piece = 1 + static_cast<size_t>(data[1]) * 32;
    const uint8_t* stream = data + 2;
    const size_t length = size - 2;
    const int32_t handle = type == 0 ? stream_parser_create(0x100000) : stream_parser_create_with_type(type, 0x100000);
    if (handle == 0) {
        return 0;
    }
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    stream_parser_set_key(handle, 1, key, sizeof(key));
    size_t fed = 0;
    // The byte cap is tested only between rounds, so a started round always finishes: a
    // 100000-byte stream passes at 100000 and stops at 200000.
    for (int round = 0; round < 8 && fed < (1u << 17); ++round) {
        for (size_t at = 0; at < length; at += piece) {
            const size_t n = at + piece <= length ? piece : length - at;
            stream_parser_input_data(handle, stream + at, static_cast<int32_t>(n));
            fed += n;
            SPFrameInfo info;
            while (stream_parser_get_frame(handle, &info) == 0) {
                // Touch every byte the record claims.
                volatile uint8_t sink = 0;
                for (int32_t i = 0; info.frame != nullptr && i < info.frameLength; ++i) {
                    sink = sink ^ info.frame[i];
                }
                (void)sink;
            }
        }
    }
    // Zeroed first, so the set call below passes defined values even if the get fills nothing in.
    SPRtpParams params{};
    int32_t recordSize = sizeof(params);
    stream_parser_get_rtp_params(handle, 0, &params, &recordSize);
    stream_parser_set_rtp_params(handle, 0, &params, sizeof(params));
    stream_parser_destroy(handle);
    return 0;
}
