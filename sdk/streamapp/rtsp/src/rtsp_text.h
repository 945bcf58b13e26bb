// Small text helpers shared by the RTSP message readers and builders.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "streamapp_rtsp/rtsp_range.h"

namespace Korvex {
namespace StreamApp {

// Size of the buffers that content types and bodies pass through.
const int kContentTypeSize = 32768;
// Longest message text the builders hand out, without its NUL; the buffer
// they return holds one byte more.
const int kMaxBuiltText = 32767;
const int kBuiltBufferSize = 32768;

// The status code after the first space of the first line; -1 when the line
// has no space or no number follows.
int readStatusCode(const char* text, int& status);

// Case-insensitive search; null when absent.
const char* findNoCase(const char* text, const char* pattern);

// True for a header lookup: a name ending in its colon ("Range:",
// "Speed: ") or anchored at a line start ("\r\nPublic:").
bool isHeaderName(const char* name);

// A header line starting with `name` (case-insensitive; a leading "\r\n" of
// the name is dropped), looked for at line starts from `from` on and only
// inside the header section, before the first empty line: a body such as an
// SDP's "a=range:" never answers a header lookup. Null when absent.
const char* findHeader(const char* text, const char* name, size_t from = 0);

// What CRtspParser::getHeaderValue answers for a header name (see
// isHeaderName) on a scanner over text standing at from, without the
// scanner's copy of the text. *end (when given) is where the value ends.
int headerValue(const char* text, const char* name, char* dst, int size, size_t from = 0, int* end = nullptr);

// findHeader of two names without line breaks, from the text's start, in
// one pass.
void findTwoHeaders(const char* text, const char* first, const char* second, const char** firstHit,
                    const char** secondHit);
// headerValue for the line hit that findHeader found for name (null: -1).
int valueAt(const char* text, const char* hit, const char* name, char* dst, int size, int* end = nullptr);

// What CRtspParser::getContent answers for a scanner over text, read from
// the text itself.
int readContent(const char* text, std::string& contentType, std::string& body);

// getRange and getRtpInfo on a fresh scanner over text, read from the text
// itself.
int readRange(const char* text, RangeInfo& range);
int readRtpInfo(const char* text, const std::vector<MediaRecord>& media, std::vector<RtpInfoEntry>& entries);

bool hasLineBreak(const std::string& text);

void appendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace StreamApp
}  // namespace Korvex
