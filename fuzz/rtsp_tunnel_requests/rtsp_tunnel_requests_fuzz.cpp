// The first byte picks the read size. The rest goes in twice: as the text a
// client sends (raw, mostly not Base64) and Base64 encoded (valid, each run
// of 300 bytes encoded on its own, so padding stands inside the stream).
// No crash or overread; a valid stream hands on every byte at most once, and
// what waits stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../svr_quiet_log.h"
#include "infra/base64.h"
#include "rtspsvr_httptunnel/tunnel_request_decoder.h"
#include "streamsvr/streamseparator.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

std::string base64(const uint8_t* data, size_t size) {
    std::string out(static_cast<size_t>(Utils::base64EncodeLen(static_cast<int>(size))), '\0');
    const int n = Utils::base64Encode(&out[0], reinterpret_cast<const char*>(data), static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return out;
}

// The number of bytes handed on, or -1 when the feed failed.
long long feed(const std::string& text, size_t step) {
    CTunnelRequestDecoder decoder;
    long long handed = 0;
    auto proc = [&](const char* m, int n) {
        if (m == nullptr || n <= 0) std::abort();
        // Every message is readable to its end.
        volatile char last = m[n - 1];
        (void)last;
        handed += n;
        return 0;
    };
    for (size_t at = 0; at < text.size(); at += step) {
        const size_t n = text.size() - at < step ? text.size() - at : step;
        if (decoder.feed(text.data() + at, static_cast<int>(n), proc) < 0) {
            if (!decoder.failed()) std::abort();
            return -1;
        }
        if (decoder.pending() < 0 || decoder.pending() > StreamSvr::IStreamSeparator::kRecvBufferSize) std::abort();
    }
    return handed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0];
    ++data;
    --size;
    (void)feed(std::string(reinterpret_cast<const char*>(data), size), step);
    std::string encoded;
    for (size_t at = 0; at < size; at += 300) {
        encoded += base64(data + at, size - at < 300 ? size - at : 300);
    }
    const long long handed = feed(encoded, step);
    if (handed > static_cast<long long>(size)) std::abort();
    return 0;
}
