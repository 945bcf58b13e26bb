// Small text helpers shared by the RTSP message readers and builders.
#pragma once

#include <cstddef>
#include <string>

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

bool hasLineBreak(const std::string& text);

void appendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace StreamApp
}  // namespace Korvex
