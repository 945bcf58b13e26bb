// A peer's SDP configures the transformats' decoders and encoders; packets
// that follow go through them. Input: one mode byte, the SDP text up to a
// NUL, then RTP packets, each behind a 2-byte length.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "streamsvr/svrlog.h"
#include "streamsvr_transformat/transformats.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        CSvrLog::instance()->setConsoleOutput(false);
        CSvrLog::instance()->setLevel(SVR_LOG_ERR + 1);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* text = data + 1;
    const size_t rest = size - 1;
    const uint8_t* end = static_cast<const uint8_t*>(memchr(text, 0, rest));
    // Without a NUL the whole rest is SDP text and no packets follow.
    const size_t textLength = end != nullptr ? static_cast<size_t>(end - text) : rest;
    Korvex::StreamApp::SdpInfo sdp;
    sdp.set(std::string(reinterpret_cast<const char*>(text), textLength).c_str(), 0);
    // Assigned after set(), so the mode bit decides the flag whatever the text was.
    sdp.valid = mode & 1;

    // Mode 0x0E, for example, gives the receiver 5 and the sender dsts[3], which is 7.
    CTransformatRtpRaw* receiver = new CTransformatRtpRaw(0, (mode & 2) != 0 ? 5 : 2);
    const int dsts[4] = {2, 3, 5, 7};
    CTransformatKX* sender = new CTransformatKX(dsts[(mode >> 2) & 3]);
    receiver->setParameter(sdp);
    sender->setParameter(sdp);
    // The repeated call configures a sender that already holds these parameters.
    sender->setParameter(sdp);

    size_t at = end != nullptr ? textLength + 1 : rest;
    while (at + 3 <= rest) {
        // The length does not count the track byte after it. A length beyond the input is cut
        // below: 10 claimed with 4 left gives a packet of 4.
        const size_t length = (static_cast<size_t>(text[at]) << 8) | text[at + 1];
        const int track = text[at + 2] & 7;
        at += 3;
        const size_t n = length < rest - at ? length : rest - at;
        // One spare byte keeps the requested size above zero for an empty packet.
        CMediaFrame packet(static_cast<int>(n) + 1, MEDIA_MEMORY_PACKET);
        packet.putBuffer(text + at, static_cast<int>(n));
        packet.setType((mode & 0x10) != 0 ? 'I' : 'P');
        at += n;
        if (receiver->input(track, packet) == 1) {
            // An input result of 1 means frames are waiting; they are drained until output returns
            // nonzero, with a fresh frame object for each call.
            for (CMediaFrame out; receiver->output(track, out) == 0; out = CMediaFrame()) {
                // Frames handed out by the receiver become the sender's input.
                if (sender->input(track, out) == 1) {
                    for (CMediaFrame p; sender->output(track, p) == 0; p = CMediaFrame()) {
                    }
                }
            }
        }
        // Queried after every packet, whatever input returned, so tracks that have produced
        // nothing are asked as well.
        RtpHeaderInfo info;
        receiver->getTrackInfo(track, info);
        sender->getTrackInfo(track, info);
        sender->getTrackAttr(track);
    }
    receiver->release();
    sender->release();
    return 0;
}
