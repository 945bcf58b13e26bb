/*
 * Feeds the HTTP parser as a connection would: ask for free space, copy a chunk in, report its
 * length, parse. It aborts when the result, the buffered length or the method of a parsed request
 * is out of range.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../svr_quiet_log.h"
#include "streamapp_session/http_parser.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

// First byte: the size of each chunk (0 means all at once).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] == 0 ? size : data[0];
    ++data;
    --size;
    CHttpParser parser;
    size_t fed = 0;
    while (fed < size) {
        int room = 0;
        char* free = parser.getFreeSpace(room);
        if (free == nullptr) {
            // With no room left, only a parsed request can let the loop go on; any other result
            // ends it, since no byte could be fed.
            if (parser.parse() != CHttpParser::kParsed) break;
            continue;
        }
        size_t n = size - fed < chunk ? size - fed : chunk;
        // A chunk larger than the room is cut, and its rest goes in on the next round.
        if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
        std::memcpy(free, data + fed, n);
        if (parser.addLength(static_cast<int>(n)) != 0) std::abort();
        fed += n;
        const int result = parser.parse();
        if (result < -1 || result > 2) std::abort();
        if (parser.length() < 0 || parser.length() > CHttpParser::kBufferSize) std::abort();
        if (result == CHttpParser::kParsed && parser.method() != "GET" && parser.method() != "POST") std::abort();
    }
    return 0;
}
