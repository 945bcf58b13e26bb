/*
 * Gathers the transport packets of the first stream of the first program into whole frames and
 * reads the picture type and size of each finished frame. Accepted packets pass through the
 * demuxer state, which tells where frames start, and then into one buffer that is allocated on
 * first use. A finished frame stays in that buffer when the return code announces it, so it has to
 * be copied out before the buffer is cleared. After an error the partial frame is thrown away and
 * packets are ignored until the demuxer reports a frame start.
 */
#include "streamsvr_streamparser/ts2frame.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "parser_log.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// 'I' when the first picture of the access unit is a random access point.
int h265FrameLetter(const uint8_t* buf, int len)
{
    // A three-byte start code also matches the tail of a four-byte one. Bits 1 to 6 of the byte
    // after it are the NAL unit type: 0x26 gives 19 and so 'I', 0x02 gives 1 and so 'P'. Types
    // from 32 up, such as parameter sets, carry no picture and are passed over.
    for (int pos = 0; pos + 3 < len; ++pos) {
        if (buf[pos] == 0 && buf[pos + 1] == 0 && buf[pos + 2] == 1) {
            const int type = (buf[pos + 3] >> 1) & 0x3F;
            if (type <= 31) {
                return type >= 16 && type <= 23 ? 'I' : 'P';
            }
            pos += 2;
        }
    }
    return 'P';
}

// Picture size from the first SPS of the access unit; -1 when there is none.
int h265Size(const uint8_t* buf, int len, int32_t* width, int32_t* height)
{
    for (int pos = 0; pos + 3 < len; ++pos) {
        if (buf[pos] == 0 && buf[pos + 1] == 0 && buf[pos + 2] == 1) {
            if (((buf[pos + 3] >> 1) & 0x3F) == 33) {
                stmp_buffer sps = {nullptr, 0};
                // The range runs from the NAL unit header to the end of the buffer, not to the
                // next start code. The unescaped copy belongs to this function, which frees it
                // once the parser has read it.
                if (stmp_remove_emulation_prevention(buf + pos + 3, len - pos - 3, &sps) != 0) {
                    return -1;
                }
                const int r = stmp_function_table.ParseH265Sps(sps.data, sps.len, width, height);
                std::free(sps.data);
                return r;
            }
            pos += 2;
        }
    }
    return -1;
}

}  // namespace

// The -1 in m_pid and m_kind is what input() uses for "no stream", so the first stream found
// counts as a change, but with nothing gathered yet it is not an error.
CTs2Frame::CTs2Frame()
    : m_demux(), m_frame(), m_buffer(nullptr), m_time(0), m_codec(0), m_frame_type(0), m_width(0), m_height(0),
      m_progressive(1), m_pid(-1), m_kind(-1), m_resync(false)
{
}

CTs2Frame::~CTs2Frame() { delete[] m_buffer; }

// Returns the byte count, which is 0 for an empty frame, or -1 when dst is null or too small;
// nothing is copied in part.
int CTs2Frame::copyFrame(uint8_t* dst, int size) const
{
    if (dst == nullptr || size < m_frame.used) {
        return -1;
    }
    if (m_frame.used > 0) {
        std::memcpy(dst, m_buffer, static_cast<size_t>(m_frame.used));
    }
    return m_frame.used;
}

void CTs2Frame::dropFrame()
{
    clearFrame();
    m_resync = true;
}

void CTs2Frame::clearFrame()
{
    m_frame.used = 0;
    m_frame.packets = 0;
    m_frame.skip = 0;
}

int CTs2Frame::append(const uint8_t* packet, bool error)
{
    // The time belongs to the packet that opens the frame. It must be taken before the call below,
    // which makes the frame non-empty.
    if (m_frame.used == 0) {
        m_time = m_demux.pes_time[0];
    }
    const int r = stmp_function_table.TsInputPacket(&m_frame, packet, STMP_TS_PACKET_SIZE);
    if (r < 0) {
        PARSER_LOG(this, error ? SVR_LOG_ERR : SVR_LOG_WARN, "_ts_stream.dec ret:%d \n", r);
    }
    return r;
}

// Wraps input() so that each of its error returns, whichever step it comes from, also drops the
// partial frame and starts the wait for a frame start.
int CTs2Frame::inputPacket(const uint8_t* packet, int length, int last)
{
    const int r = input(packet, length, last);
    if (r == TS_INPUT_ERROR) {
        dropFrame();
    }
    return r;
}

int CTs2Frame::input(const uint8_t* packet, int length, int last)
{
    if (m_buffer == nullptr) {
        m_buffer = new (std::nothrow) uint8_t[FRAME_CAPACITY];
        if (m_buffer == nullptr) {
            PARSER_LOG(this, SVR_LOG_ERR, "new failed \n");
            return TS_INPUT_ERROR;
        }
        m_frame.buf = m_buffer;
        m_frame.capacity = FRAME_CAPACITY;
        clearFrame();
    }
    if (packet == nullptr || length < STMP_TS_PACKET_SIZE) {
        PARSER_LOG(this, SVR_LOG_WARN, "ts packet too short: %d\n", length);
        return TS_INPUT_ERROR;
    }
    const int r = stmp_function_table.TsDemux(&m_demux, packet, STMP_TS_PACKET_SIZE);
    if (r == -1) {
        PARSER_LOG(this, SVR_LOG_WARN, "_ts_stream.demux ret:%d \n", r);
        return TS_INPUT_ERROR;
    }
    // A new first stream: what was gathered of the old one is no frame.
    const int32_t pid = m_demux.stream_count > 0 ? m_demux.pids[0] : -1;
    const int32_t kind = m_demux.stream_count > 0 ? m_demux.kinds[0] : -1;
    if (pid != m_pid || kind != m_kind) {
        const bool hadFrame = m_frame.used > 0;
        // The new stream is stored before the error return, so the next packet compares equal and
        // the change is reported once.
        m_pid = pid;
        m_kind = kind;
        if (hadFrame) {
            PARSER_LOG(this, SVR_LOG_WARN, "first stream changed to pid %d kind %d, partial frame dropped\n", pid,
                       kind);
            return TS_INPUT_ERROR;
        }
    }
    if (r == -2) {
        return TS_INPUT_TAKEN;
    }
    if (!m_demux.frame_ready || m_demux.program_index != 0 || m_demux.stream_index != 0) {
        return TS_INPUT_TAKEN;
    }
    // After a drop, packets from the middle of a frame are skipped; otherwise the next frame would
    // begin with a torn piece.
    if (m_resync) {
        if (!m_demux.frame_start) {
            return TS_INPUT_TAKEN;
        }
        m_resync = false;
    }
    // A packet that starts a frame ends the one before it, also when it is
    // the last packet: it must not be glued to that frame.
    if (m_demux.frame_boundary && m_frame.used > 0) {
        if (parseFrameInfo() < 0) {
            PARSER_LOG(this, SVR_LOG_ERR, "_ts_stream.dec ret:%d \n", -1);
            return TS_INPUT_ERROR;
        }
        // The packet has not been appended here: the buffer still holds just the earlier frame.
        return TS_INPUT_BEFORE;
    }
    if (last) {
        append(packet, false);
        if (parseFrameInfo() < 0) {
            PARSER_LOG(this, SVR_LOG_ERR, "_ts_stream parse_frame_info ret:%d \n", -1);
            return TS_INPUT_ERROR;
        }
        return TS_INPUT_COMPLETE;
    }
    if (append(packet, true) < 0) {
        return TS_INPUT_ERROR;
    }
    return TS_INPUT_TAKEN;
}

// Width and height change only on an 'I' frame with a readable positive size, so other frames keep
// the last known values.
int CTs2Frame::parseFrameInfo()
{
    const uint8_t* buf = m_buffer;
    const int len = m_frame.used;
    m_codec = m_demux.kinds[0];
    int32_t w = 0;
    int32_t h = 0;
    switch (m_codec) {
    case STMP_TS_KIND_MPEG4:
        m_frame_type = stmp_es_mpeg4_frame_letter(buf, len);
        if (m_frame_type == 'I' && stmp_es_mpeg4_size(buf, len, &w, &h, nullptr) >= 0 && w > 0 && h > 0) {
            m_width = static_cast<uint16_t>(w);
            m_height = static_cast<uint16_t>(h);
        }
        break;
    case STMP_TS_KIND_H264: {
        m_frame_type = stmp_es_h264_frame_letter(buf, len);
        int32_t frameMbsOnly = 1;
        if (m_frame_type == 'I' && stmp_es_h264_size(buf, len, &w, &h, &frameMbsOnly) >= 0 && w > 0 && h > 0) {
            m_width = static_cast<uint16_t>(w);
            m_height = static_cast<uint16_t>(h);
            m_progressive = frameMbsOnly;
        }
        break;
    }
    case STMP_TS_KIND_MPEG2: {
        int32_t rate = 0;
        int32_t letter = 0;
        if (stmp_es_mpeg2_analyse(buf, len, &w, &h, &rate, &letter) < 0) {
            return -1;
        }
        // A zero letter keeps the type of the frame before.
        if (letter != 0) {
            m_frame_type = letter;
        }
        if (letter == 'I' && w > 0 && h > 0) {
            m_width = static_cast<uint16_t>(w);
            m_height = static_cast<uint16_t>(h);
        }
        break;
    }
    case STMP_TS_KIND_H265:
        m_frame_type = h265FrameLetter(buf, len);
        if (m_frame_type == 'I' && h265Size(buf, len, &w, &h) >= 0 && w > 0 && h > 0) {
            m_width = static_cast<uint16_t>(w);
            m_height = static_cast<uint16_t>(h);
        }
        break;
    default:
        PARSER_LOG(this, SVR_LOG_ERR, "unsupported encode type, %d.\n", m_codec);
        return -1;
    }
    return 0;
}

}  // namespace StreamSvr
}  // namespace Korvex
