// Client URLs of any length and bytes through the server's URL filter, with
// result buffers of every size: no read or write past either. The same URL
// with a user and password in front and an authbasic= login behind: no line
// the filter logs, at any level, shows either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../svr_quiet_log.h"
#include "rtspsvr_loader/url_filter.h"

using namespace Korvex::StreamApp;

namespace {

const char kPassword[] = "Pw5entinel";
const char kBasic[] = "QjY0U2VudGluZWw";  // an authbasic= value

// Every line the filter logs is looked at as it is written.
bool g_leaked = false;

void onLogLine(const char* line) {
    if (std::strstr(line, kPassword) != nullptr || std::strstr(line, kBasic) != nullptr) g_leaked = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    Korvex::StreamSvr::CSvrLog* log = Korvex::StreamSvr::CSvrLog::instance();
    log->setLevel(Korvex::StreamSvr::SVR_LOG_NONE);
    log->setHook(Korvex::StreamSvr::SvrLogHook(&onLogLine));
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
    // The credentials go where a client puts them; the URL's own bytes do not
    // hold the sentinels, so any sighting in the log is a leak.
    const bool ownSentinels = url.find(kPassword) != std::string::npos || url.find(kBasic) != std::string::npos;
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 2 && ownSentinels) break;
        const std::string text = pass == 0   ? url
                                 : pass == 1 ? "rtsp://" + url
                                             : "rtsp://fz:" + std::string(kPassword) + "@" + url +
                                                   (url.find('?') == std::string::npos ? "?" : "&") + "authbasic=" +
                                                   kBasic;
        g_leaked = false;
        std::memset(result.get(), 'Z', static_cast<size_t>(room));
        const char* out = filter->filter(text.c_str(), result.get(), room);
        if (out != nullptr && (out != result.get() || ::strnlen(out, static_cast<size_t>(room)) >= static_cast<size_t>(room))) {
            std::abort();
        }
        filter->mapMediaPath(text.c_str(), result.get(), room);
        filter->preFilter(text.c_str(), result.get(), room);
        if (pass == 2 && g_leaked) std::abort();
    }
    return 0;
}
