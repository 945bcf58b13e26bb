/*
 * Parses each input three ways, as a whole URL, as bare content and behind a fixed address, each
 * into a fresh result. check aborts on a result out of bounds and otherwise derives a key from it.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../svr_quiet_log.h"
#include "streamapp_session/rtsp_url_parser.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

namespace {

void check(const RtspUrlInfo& info) {
    // strnlen returns the array's full size only when no NUL lies inside it, so equality means an
    // unterminated string.
    if (::strnlen(info.content, sizeof(info.content)) == sizeof(info.content) ||
        ::strnlen(info.workingContent, sizeof(info.workingContent)) == sizeof(info.workingContent) ||
        ::strnlen(info.keyInfo.token, sizeof(info.keyInfo.token)) == sizeof(info.keyInfo.token) ||
        ::strnlen(info.fileName, sizeof(info.fileName)) == sizeof(info.fileName)) {
        std::abort();
    }
    if (info.liveSubtype < -1 || info.liveSubtype > 6 || info.proto < 0 || info.proto > 3) std::abort();
    RtspUrlKeyInfo key;
    CRtspUrlParser::getUrlInfo(key, info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RtspUrlInfo whole;
    CRtspUrlParser::parseUrl(text, whole);
    check(whole);
    RtspUrlInfo content;
    // Through c_str() the text ends at its first NUL; parseUrl is given all the bytes.
    CRtspUrlParser::parseContent(text.c_str(), content);
    check(content);
    RtspUrlInfo prefixed;
    CRtspUrlParser::parseUrl("rtsp://127.0.0.1:554/" + text, prefixed);
    check(prefixed);
    return 0;
}
