/*
 * Sets the input bytes as a line of a 200 reply, reads entries from it against two known tracks,
 * and writes them out again as a reply.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_range.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string message = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n" + value + "\r\n\r\n";
    std::vector<MediaRecord> media(2);
    media[0].trackIndex = 0;
    media[0].control = "stream=0";
    media[1].trackIndex = 1;
    media[1].control = "stream=1";
    CStrParser scanner(message.c_str());
    std::vector<RtpInfoEntry> entries;
    getRtpInfo(scanner, media, entries);
    std::string out;
    // Runs whatever the reader made of the input, even with no entries.
    appendRtpInfoReply(out, entries, "rtsp://127.0.0.1/a");
    return 0;
}
