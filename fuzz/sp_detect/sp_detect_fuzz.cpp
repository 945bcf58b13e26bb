#include <cstddef>
#include <cstdint>

#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;

// The first byte chooses the piece size; the rest is the stream. Small
// inputs are repeated so that the scan (which needs 4096 bytes) runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const size_t piece = 64 + static_cast<size_t>(data[0]) * 64;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;
    CStreamTypeDetector detector;
    CLogicData input;
    if (input.Init() != 0) {
        return 0;
    }
    size_t offset = 0;
    for (int round = 0; round < 4; ++round) {
        for (size_t at = 0; at < length; at += piece) {
            const size_t n = at + piece <= length ? piece : length - at;
            if (input.Attach(stream + at, static_cast<int32_t>(n)) != 0) {
                return 0;
            }
            if (detector.Detect(&input) != 0) {
                return 0;
            }
            offset += n;
        }
        if (offset >= (1u << 16)) {
            break;
        }
    }
    return 0;
}
