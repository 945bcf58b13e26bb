// Reads the first HTTP request of an RTSP-over-HTTP connection: GET (the
// server's replies and media) or POST (the client's requests), the
// x-sessioncookie that ties the two together, and keeps the bytes after the
// HTTP header (the first RTSP data) for the RTSP session. One connection's
// reader; not shared between threads.
#pragma once

#include <string>

namespace Korvex {
namespace StreamApp {

class CHttpParser {
public:
    static constexpr int kBufferSize = 4096;
    enum Result { kParsed = 0, kIncomplete = 1, kNoCookie = 2, kNotTunnel = -1 };

    CHttpParser();

    // The free part of the buffer and its size; null (size untouched, error
    // line) when the buffer is full. Copy bytes there, then addLength.
    char* getFreeSpace(int& size);
    // Counts bytes copied into the free part; -1 (nothing counted) when more
    // than is free or negative.
    int addLength(int count);
    // Copies bytes in (getFreeSpace and addLength); the number taken.
    int append(const void* data, int count);

    // kParsed, kIncomplete (the header has not ended yet), kNoCookie or
    // kNotTunnel (neither GET nor POST). After kParsed the buffer holds only
    // what followed the header; the other results leave it unchanged.
    int parse();

    const std::string& method() const { return m_method; }
    const std::string& sessionCookie() const { return m_sessionCookie; }
    const char* data() const { return m_buffer; }
    int length() const { return m_length; }

private:
    char m_buffer[kBufferSize];
    int m_length = 0;
    std::string m_method;
    std::string m_sessionCookie;
};

}  // namespace StreamApp
}  // namespace Korvex
