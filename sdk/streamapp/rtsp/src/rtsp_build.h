// Steps shared by the request and reply builders.
#pragma once

#include <string>

#include "streamapp_rtsp/rtsp_req_parser.h"

namespace Korvex {
namespace StreamApp {

// The text in a kRtspTextSize buffer; null (logged) when it does not fit.
RtspText toRtspText(const std::string& text, const void* object);

// Merges the lists in order; false when the text would not fit.
bool mergeLists(std::string& text, const ExtraHeaderList* first, const ExtraHeaderList* second, const void* object);

// false (logged) when a value that goes into a header line holds CR or LF.
bool lineSafe(const std::string& value, const char* what, const void* object);

}  // namespace StreamApp
}  // namespace Korvex
