/*
 * Puts the input into an RTSP reply, parses its transport and, on success, writes the result back
 * as request and reply; the raw text also goes to getHostFromText.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "../svr_quiet_log.h"
#include "streamapp_rtsp/rtsp_transport.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string message = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + value + "\r\n\r\n";
    CStrParser scanner(message.c_str());
    TransportInfo info;
    // Odd sizes take the IPv4 base, even ones, empty input included, bracketed IPv6 with a port.
    if (getTransport(scanner, nullptr, info, size % 2 ? "rtsp://127.0.0.1/a" : "rtsp://[::1]:8554/a") == 0) {
        std::string out;
        appendTransportRequest(out, info, "play");
        appendTransportReply(out, info, nullptr);
    }
    char host[128];
    getHostFromText(host, value.c_str());
    return 0;
}
