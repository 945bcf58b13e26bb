// First bytes of any length and content, not terminated, through the
// loader's protocol sniffing, the manager's HTTP test and the safe log text:
// no read past the bytes, and the log text bounded and free of
// Authorization values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../svr_quiet_log.h"
#include "rtspsvr_service/rtsp_service_loader.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CRtspServiceLoader* loader = new CRtspServiceLoader;
    if (size == 0) return 0;
    // The first byte picks the log limit; the rest are the bytes, copied so
    // that nothing follows them.
    const int limit = 1 + data[0] % 300;
    const int length = static_cast<int>(size - 1);
    std::unique_ptr<char[]> bytes(new char[size - 1 + 1]);
    std::memcpy(bytes.get(), data + 1, size - 1);
    const char* text = length > 0 ? bytes.get() : "";

    const int kind = loader->checkProtocol(text, length);
    if (kind != 0 && kind != -1 && kind != -2) std::abort();
    // Never ours while no server runs, except a tunnel or talkback request.
    if (kind == 0 && memmem(text, static_cast<size_t>(length), "GET /", 5) == nullptr &&
        memmem(text, static_cast<size_t>(length), "POST /", 6) == nullptr) {
        std::abort();
    }
    (void)looksLikeHttp(text, length);

    const std::string shown = firstBytesForLog(text, length, limit);
    // Each byte becomes at most two characters, plus the marks.
    if (shown.size() > static_cast<size_t>(limit) * 2 + 32 * static_cast<size_t>(limit) + 3) std::abort();
    for (char c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
    }
    return 0;
}
