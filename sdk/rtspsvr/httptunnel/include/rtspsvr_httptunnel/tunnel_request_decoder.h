// The client's side of an RTSP-over-HTTP tunnel: the POST connection carries
// RTSP requests as Base64 text, cut by TCP anywhere. The decoder keeps the
// part of a Base64 quantum that a read cut off, decodes the rest (each
// request may end in its own padding), and cuts the decoded bytes into RTSP
// messages as a plain connection's separator does (bodies by
// Content-Length, several pipelined messages). One connection's decoder;
// the caller serialises its calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Korvex {
namespace StreamSvr {
class CRtspSeparator;
}
namespace StreamApp {

class CTunnelRequestDecoder {
public:
    // Receives each complete message (text and length); a negative result
    // stops the feed and fails it.
    using MessageProc = std::function<int(const char* message, int length)>;

    CTunnelRequestDecoder();
    ~CTunnelRequestDecoder();
    CTunnelRequestDecoder(const CTunnelRequestDecoder&) = delete;
    CTunnelRequestDecoder& operator=(const CTunnelRequestDecoder&) = delete;

    // Decodes length bytes of Base64 text (line breaks and blanks between
    // characters are skipped) and hands every message they complete to proc,
    // in order. The number of messages handed on, or -1 when the text is not
    // Base64, a message outgrows the buffer, the stream cannot be cut or
    // proc failed; after -1 the decoder refuses everything.
    int feed(const char* text, int length, const MessageProc& proc);

    // Decoded bytes waiting for the rest of their message.
    int pending() const;
    bool failed() const { return m_failed; }

private:
    int push(const uint8_t* bytes, int count, const MessageProc& proc);

    std::unique_ptr<StreamSvr::CRtspSeparator> m_separator;
    char m_quantum[4] = {};
    int m_quantumLength = 0;
    int m_pending = 0;
    bool m_failed = false;
};

}  // namespace StreamApp
}  // namespace Korvex
