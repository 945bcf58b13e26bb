// The TS assembler: 188-byte transport-stream packets in, frames of the
// program's first elementary stream out. One thread at a time drives it.
#ifndef STREAMSVR_STREAMPARSER_TS2FRAME_H
#define STREAMSVR_STREAMPARSER_TS2FRAME_H

#include <stdint.h>

#include "streamsvr_streamparser/stmp_ts.h"

namespace Korvex {
namespace StreamSvr {

class CTs2Frame {
public:
    // Results of inputPacket.
    enum {
        TS_INPUT_ERROR = -1,
        TS_INPUT_TAKEN = 0,
        TS_INPUT_COMPLETE = 1,  // the frame ends with this packet (last flag)
        TS_INPUT_BEFORE = 2,    // the frame before this packet is complete; the packet was not taken
    };
    enum { FRAME_CAPACITY = 0x80000 };

    CTs2Frame();
    ~CTs2Frame();
    CTs2Frame(const CTs2Frame&) = delete;
    CTs2Frame& operator=(const CTs2Frame&) = delete;

    // Uses the first 188 bytes of the packet; a shorter packet is an error.
    int inputPacket(const uint8_t* packet, int length, int last);

    int frameLength() const { return m_frame.used; }
    const uint8_t* frameData() const { return m_buffer; }
    // Copies the frame into dst; its bytes, or -1 when size is too small.
    int copyFrame(uint8_t* dst, int size) const;
    // Milliseconds: the PTS of the frame's first PES, else the PCR before it.
    uint64_t frameTime() const { return m_time; }
    int codec() const { return m_codec; }
    int frameType() const { return m_frame_type; }
    uint16_t width() const { return m_width; }
    uint16_t height() const { return m_height; }
    int progressive() const { return m_progressive; }
    void clearFrame();
    // Clears the frame and skips packets up to the next frame start, so the
    // rest of a broken frame never passes for a frame.
    void dropFrame();

private:
    int input(const uint8_t* packet, int length, int last);
    int append(const uint8_t* packet, bool error);
    int parseFrameInfo();

    stmp_ts_demux m_demux;
    stmp_ts_frame_buf m_frame;
    uint8_t* m_buffer;
    uint64_t m_time;
    int32_t m_codec;
    int32_t m_frame_type;
    uint16_t m_width;
    uint16_t m_height;
    int32_t m_progressive;
    // The first stream the frame buffer belongs to; a PMT that changes it
    // drops the partial frame.
    int32_t m_pid;
    int32_t m_kind;
    bool m_resync;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
