#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hls/hls_log.h"
#include "hls/m3u_parser.h"

namespace {
void quiet(unsigned int, const char*) {}
}  // namespace

// The input is split at the first NUL byte into a playlist and its refresh;
// the first four bytes also pick the seek time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QZHLS::hls_set_log_callback(quiet);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string first = input.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    float seek = 0;
    if (size >= 4) memcpy(&seek, data, 4);

    QZHLS::CM3uParser parser;
    int result = 0;
    parser.AddIndex(first.c_str(), 0, &result);
    QZHLS::HLSSlice slice;
    for (int i = 0; i < 3 && parser.NextSlice(&slice); ++i) {
    }
    parser.AddIndex(second.c_str(), 1.5f, &result);
    std::vector<QZHLS::HLSSlice> slices;
    std::vector<QZHLS::HLSKeyPoint> keys;
    parser.SeekSlice(seek, &slices, &keys);
    parser.SeekSlice(static_cast<float>(parser.getDuration()) / 2, &slices, &keys);
    while (parser.NextSlice(&slice)) {
    }
    parser.dumpIndex();
    return 0;
}
