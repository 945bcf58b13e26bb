/*
 * Sets the input bytes as a line of a PLAY request, runs the range and speed readers over it, and
 * writes what they found back out as text.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "streamapp_rtsp/rtsp_range.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string message = "PLAY rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\n" + value + "\r\n\r\n";
    CStrParser scanner(message.c_str());
    RangeInfo range;
    getRange(scanner, range);
    std::string out;
    appendRangeRequest(out, range);
    appendRangeReply(out, range);
    ClockTime start, end;
    // This reader gets the bare bytes, ending at their first NUL.
    getClockRange(value.c_str(), start, end);
    appendOptionsClockRange(out, start);
    double speed = 1.0;
    uint8_t mode = 0;
    getScaleSpeed(message.c_str(), speed, mode);
    appendScaleSpeedRequest(out, speed, mode);
    return 0;
}
