// Client URLs of any length and bytes through the server's URL filter, with
// result buffers of every size: no read or write past either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../svr_quiet_log.h"
#include "rtspsvr_loader/url_filter.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CUrlFilter* filter = [] {
        CUrlFilter* f = new CUrlFilter;
        f->add("/live", 2, 1);
        f->add("/", 3, 0);
        f->add("/a/b", 70000, 9);
        return f;
    }();
    if (size == 0) return 0;
    // The first byte picks the result buffer's size; the rest is the URL.
    const int room = 1 + data[0] % 64 + (data[0] & 0x80 ? 2000 : 0);
    const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
    std::unique_ptr<char[]> result(new char[room]);
    for (int pass = 0; pass < 2; ++pass) {
        const std::string text = pass == 0 ? url : "rtsp://" + url;
        std::memset(result.get(), 'Z', static_cast<size_t>(room));
        const char* out = filter->filter(text.c_str(), result.get(), room);
        if (out != nullptr && (out != result.get() || ::strnlen(out, static_cast<size_t>(room)) >= static_cast<size_t>(room))) {
            std::abort();
        }
        filter->mapMediaPath(text.c_str(), result.get(), room);
        filter->preFilter(text.c_str(), result.get(), room);
    }
    return 0;
}
