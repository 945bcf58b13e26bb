// Framing and header reading of RTSP messages: the pre-parse that cuts one
// message out of received text and classifies it, and the header readers
// that every other message operation uses. All work is on NUL-terminated
// text: a message that contains a NUL byte ends there.
#pragma once

#include <cstdint>
#include <string>

#include "streamapp_rtsp/rtsp_scanner.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamApp {

// Method indices; 10 marks a reply.
enum RtspMethod {
    RTSP_METHOD_OPTIONS = 0,
    RTSP_METHOD_DESCRIBE = 1,
    RTSP_METHOD_ANNOUNCE = 2,
    RTSP_METHOD_SETUP = 3,
    RTSP_METHOD_PLAY = 4,
    RTSP_METHOD_RECORD = 5,
    RTSP_METHOD_PAUSE = 6,
    RTSP_METHOD_TEARDOWN = 7,
    RTSP_METHOD_SET_PARAMETER = 8,
    RTSP_METHOD_GET_PARAMETER = 9,
    RTSP_METHOD_REPLY = 10,
};

// Pre-parse results.
enum RtspPreParseResult {
    RTSP_PREPARSE_REQUEST = 0,
    RTSP_PREPARSE_REPLY = 1,
    RTSP_PREPARSE_INCOMPLETE = 2,
    RTSP_PREPARSE_MALFORMED = 3,
};

// Text of a method index 0..10 ("RTSP/" for 10); null outside.
const char* getRtspMethodName(int method);

struct RtspMessageHead {
    int32_t method;  // 0..9 request, 10 reply
    uint32_t cseq;
    int32_t status;  // replies only
};

// A literal host address and port read from an rtsp:// URL.
struct RtspHostPort {
    char ip[128];
    int family;  // 4 or 6
    uint16_t port;
};

class CRtspParser {
public:
    // The longest message the buffer holds, without its terminating NUL.
    static const int kMaxMessage = 65539;
    static const int kBufferSize = 65541;

    CRtspParser();
    virtual ~CRtspParser();

    CRtspParser(const CRtspParser&) = delete;
    CRtspParser& operator=(const CRtspParser&) = delete;

    // Frames one message at the start of text (length bytes, not necessarily
    // terminated). On a complete or too-short message length is set to the
    // bytes the whole message needs (0 when the header is not complete).
    int preParse(const char* text, int& length, RtspMessageHead& head);
    // Copies the stored message; -1 when none is stored.
    int getBuffer(std::string& out) const;

    // Value of a header (name with its colon) from the scanner's position:
    // its full length (0 when empty), at most size - 1 characters copied; -1
    // when absent. The scanner then stands after the value.
    static int getHeaderValue(CStrParser& scanner, const char* name, char* dst, int size);

    // One number from the start of text, ended by one of delimiters; returns
    // the index just past that delimiter (token length + 1). An empty token
    // leaves out unchanged; a token without a digit gives -1 (all bits set).
    static int getNumber(const char* delimiters, uint32_t& out, const char* text);
    static int getNumber(const char* delimiters, int32_t& out, const char* text);
    static int getNumber(const char* delimiters, uint16_t& out, const char* text);
    static int getNumber(const char* delimiters, int64_t& out, const char* text);
    static int getNumber(const char* delimiters, double& out, const char* text);

    // 0, or -1 when the header is absent.
    static int getHeaderNumber(CStrParser& scanner, const char* name, uint32_t& out);
    static int getHeaderNumber(CStrParser& scanner, const char* name, int32_t& out);
    static int getHeaderNumber(CStrParser& scanner, const char* name, uint16_t& out);
    static int getHeaderNumber(CStrParser& scanner, const char* name, double& out);

    // "a-b": 0 when both were read, -1 when there is no '-' (first stays set).
    static int getNumberPair(const char* text, int32_t& first, int32_t& second);
    static int getNumberPair(const char* text, int64_t& first, int64_t& second);
    static int getNumberPair(const char* text, double& first, double& second);

    static const int kSessionSize = 1024;
    // First token of the Session header into dst (kSessionSize bytes). The
    // scanner is then set over the Session value. -1 when absent.
    static int getSession(CStrParser& scanner, char* dst);
    // Content-Length from the start of the text; 0 when absent.
    static int getContentLength(CStrParser& scanner);
    // Body (Content-Length bytes after the blank line, at most what is there)
    // and Content-Type. -1 without a body.
    static int getContent(CStrParser& scanner, std::string& contentType, std::string& body);
    // 0 when expected is empty or equals the message's session id.
    static int checkSession(const char* text, const std::string& expected);
    // Literal IPv4 or bracketed IPv6 host and port (554 when none) of an
    // rtsp:// URL; -1 otherwise. object is the one logged with.
    static int getIpPortFromUrl(const char* url, const void* object, RtspHostPort& out);
    // The same into a socket address.
    static int getIpPortFromUrl(const char* url, const void* object, VarEdovuradi::CSockAddrStorage& addr);
    // The host and port as a socket address: a literal as above, or a host
    // name looked up through the system resolver, an IPv4 address first.
    // Blocks while the resolver answers. -1, logged as above, when the host
    // is neither or the name does not resolve.
    static int resolveUrlHost(const char* url, const void* object, VarEdovuradi::CSockAddrStorage& addr);

private:
    char m_buffer[kBufferSize];
    int m_length;
};

}  // namespace StreamApp
}  // namespace Korvex
