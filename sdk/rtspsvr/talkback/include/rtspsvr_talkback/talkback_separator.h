// Cuts the byte stream of an HTTP talkback connection: heads (request or
// reply, handed out as the canonical text) and '$'-framed audio packets
// ('$', channel, 32-bit big-endian length, one audio frame).
#pragma once

#include "streamsvr/streamseparator.h"

namespace Korvex {
namespace StreamApp {

// The fixed heads of the talkback exchange.
extern const char kTalkRequestHead[];
extern const char kTalkReplyHead[];

class CHttpTalkbackStreamSeparator : public StreamSvr::IStreamSeparator {
public:
    enum {
        kHeaderSize = 6,
        // A packet must fit the receive buffer whole.
        kMaxPayload = kRecvBufferSize - kHeaderSize,
    };

    // keepReceived: heads are handed out as received, not as the canonical
    // text (the server checks a request's credentials, the client reads a
    // reply's status and challenge).
    explicit CHttpTalkbackStreamSeparator(bool keepReceived = false) : m_keepReceived(keepReceived) {}

    // Items cut (at most 32 a call; call again with 0 for the rest), 0 when
    // more bytes are needed, -1 for a broken stream (what was held is
    // dropped).
    int separate(int received) override;

private:
    bool m_keepReceived;
};

}  // namespace StreamApp
}  // namespace Korvex
