/*
 * Turns the Base64 text of a tunnel's request connection back into RTSP messages, however the text
 * is cut. feed collects characters into quanta of four and decodes them into a small buffer; push
 * moves full buffers into the separator, which frames the messages handed to the callback. An
 * unfinished quantum and an unfinished message both wait in the object for the next feed. Any
 * failure is final for the decoder.
 */
#include "rtspsvr_httptunnel/tunnel_request_decoder.h"

#include <cstring>
#include <new>

#include "streamsvr/rtspseparator.h"

namespace Korvex {
namespace StreamApp {

namespace {

// The value of a character of the standard alphabet, -1 for '=', -2 for
// anything else.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -1;
    return -2;
}

// Whitespace may stand anywhere, even inside a quantum, because feed drops it before counting
// characters.
bool skipped(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

// Bytes of one quantum (1 to 3), -1 when padding stands where it cannot.
int decodeQuantum(const char q[4], uint8_t out[3]) {
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = base64Value(q[i]);
    // Padding may fill the last place or the last two: "T1B=" gives two bytes and "Tw==" one,
    // while "T1=U" is refused.
    if (v[0] < 0 || v[1] < 0 || (v[2] < 0 && v[3] >= 0)) return -1;
    // For "T1BU" the values are 19, 53, 1 and 20, which give 79, 80 and 84, the text "OPT".
    out[0] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
    if (v[2] < 0) return 1;
    out[1] = static_cast<uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
    if (v[3] < 0) return 2;
    out[2] = static_cast<uint8_t>(((v[2] & 0x03) << 6) | v[3]);
    return 3;
}

}  // namespace

// A failed allocation shows at the first feed, which checks the pointer.
CTunnelRequestDecoder::CTunnelRequestDecoder() : m_separator(new (std::nothrow) StreamSvr::CRtspSeparator) {}

CTunnelRequestDecoder::~CTunnelRequestDecoder() = default;

int CTunnelRequestDecoder::pending() const { return m_pending; }

// Returns the number of messages handed over, or -1 when the separator or the callback fails. The
// bytes go in pieces no larger than the separator's free room, and finished messages are taken out
// after each piece.
int CTunnelRequestDecoder::push(const uint8_t* bytes, int count, const MessageProc& proc) {
    int handed = 0;
    while (count > 0) {
        int room = 0;
        uint8_t* at = m_separator->GetBuffer(&room);
        // A message longer than the separator holds never completes.
        if (at == nullptr || room <= 0) return -1;
        const int n = count < room ? count : room;
        std::memcpy(at, bytes, static_cast<size_t>(n));
        bytes += n;
        count -= n;
        const int cut = m_separator->separate(n);
        if (cut < 0) return -1;
        int items = 0;
        StreamSvr::SeparatorItem* item = m_separator->getPacket(&items);
        for (int i = 0; item != nullptr && i < items; ++i) {
            // Interleaved data has no place on the request connection.
            if (item[i].channel != -1) continue;
            // The frame holds a NUL after the message.
            const int size = static_cast<int>(item[i].frame.size());
            // A length of 120 in a frame of 121 bytes gives 120; a length of 0 or beyond the frame
            // falls back to the frame's size.
            const int message = item[i].length > 0 && item[i].length <= size ? item[i].length : size;
            if (proc(reinterpret_cast<const char*>(item[i].frame.getBuffer()), message) < 0) {
                return -1;
            }
            ++handed;
        }
    }
    return handed;
}

// Returns the messages completed by this text, which may be 0. Messages handed over before a
// failure stay handed over.
int CTunnelRequestDecoder::feed(const char* text, int length, const MessageProc& proc) {
    if (m_failed || !m_separator || length < 0 || (text == nullptr && length > 0)) {
        m_failed = true;
        return -1;
    }
    uint8_t decoded[3 * 256];
    int used = 0;
    int handed = 0;
    auto flush = [&]() {
        if (used == 0) return true;
        const int got = push(decoded, used, proc);
        m_pending += used;
        used = 0;
        if (got < 0) return false;
        handed += got;
        return true;
    };
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        if (skipped(c)) continue;
        // Plain RTSP such as "OPTIONS * RTSP/1.0" fails at the asterisk, since the letters before
        // it belong to the alphabet.
        if (base64Value(c) == -2) {
            m_failed = true;
            return -1;
        }
        m_quantum[m_quantumLength++] = c;
        if (m_quantumLength < 4) continue;
        // Decoding goes on after a padded quantum, so requests encoded one by one may follow each
        // other in the stream.
        m_quantumLength = 0;
        const int n = decodeQuantum(m_quantum, decoded + used);
        if (n < 0) {
            m_failed = true;
            return -1;
        }
        used += n;
        // Keeps three bytes free for the next quantum: at 765 of 768 bytes one more fits, at 766
        // the buffer must be flushed first.
        if (used + 3 > static_cast<int>(sizeof(decoded)) && !flush()) {
            m_failed = true;
            return -1;
        }
    }
    if (!flush()) {
        m_failed = true;
        return -1;
    }
    StreamSvr::IStreamSeparator::StatusPtr status = m_separator->getStatus();
    // Replaces the running sum kept by flush with the separator's own count.
    m_pending = status ? status->recvLen : 0;
    return handed;
}

}  // namespace StreamApp
}  // namespace Korvex
