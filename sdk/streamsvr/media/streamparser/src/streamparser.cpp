/*
 * Gives stream parsers their common base, the factory that chooses one, and the shared rate
 * measurement. Create goes by the source type: RTP and transport stream lead to the decoder
 * factory, automatic frames to the encoder factory. The base methods mostly log and return
 * STREAM_PARSER_UNSUPPORTED, so a derived class overrides just the operations it supports.
 */
#include "streamsvr_streamparser/streamparser.h"

#include "streamsvr/mediaframe.h"

#include "parser_log.h"
#include "streamsvr_streamparser/streamdec.h"
#include "streamsvr_streamparser/streamenc.h"

namespace Korvex {
namespace StreamSvr {

// The order of the names has to follow the packet type values, as the type is the index. Anything
// outside the range, 0 included, gives "Unknown".
const char* packet_type_name(int type)
{
    static const char* const names[] = {"Unknown",   "RTP",           "TS",         "PS",         "Private",
                                        "Raw Frame", "Private Frame", "Frame Auto", "Ts Over Rtp"};
    if (type < 1 || type > PACKET_TYPE_TS_OVER_RTP) {
        return names[0];
    }
    return names[type];
}

void frame_statis_update(FrameStatis& s, uint64_t timeStamp, uint32_t size, uint32_t sequence)
{
    if (s.m_window_start == 0) {
        s.m_window_start = timeStamp;
        // The frame that opens a window counts as 0, because the rate is taken from the gaps
        // between frames: 26 frames 40 ms apart span 1000 ms and give 25.
        s.m_frame_count = -1;
    }
    s.m_frame_count += 1;
    s.m_byte_count += size;
    // A clock that runs backwards starts a new window; the unsigned difference below would wrap
    // otherwise.
    if (timeStamp < s.m_window_start) {
        s.m_frame_count = 0;
        s.m_byte_count = 0;
        s.m_window_start = timeStamp;
    }
    const int32_t elapsed = static_cast<int32_t>(timeStamp - s.m_window_start);
    // A gap in the numbering discards the window, since lost frames would lower the rates. A last
    // sequence of 0 means there is nothing to compare with.
    if (s.m_last_sequence != 0 && sequence != s.m_last_sequence + 1) {
        s.m_frame_count = 0;
        s.m_byte_count = 0;
        s.m_window_start = timeStamp;
    } else if (elapsed >= 1000) {
        s.m_frame_rate = static_cast<float>(s.m_frame_count * 1000.0 / elapsed);
        // Bytes over milliseconds become bits per second: 125000 bytes in 1000 ms give 1000000.
        s.m_bit_rate = static_cast<float>(s.m_byte_count * 8000.0 / elapsed);
        s.m_frame_count = 0;
        s.m_byte_count = 0;
        s.m_window_start = timeStamp;
        if (static_cast<int32_t>(s.m_frame_rate) == 0) {
            // Keeps a slow stream from showing as 0 when the rate is cut to a whole number; 0.5
            // becomes 1.5.
            s.m_frame_rate += 1.0f;
        } else {
            // Smooth with the fraction of the previous rate.
            if (s.m_whole_rate != 0) {
                // With a previous rate of 25.5 and a new one of 25, this adds 25 * 0.5 / 25 and
                // gives 25.5. The test above prevents a division by zero in the first window.
                s.m_frame_rate += s.m_frame_rate * s.m_fraction / s.m_whole_rate;
            }
            s.m_whole_rate = static_cast<int32_t>(s.m_frame_rate);
            s.m_fraction = s.m_frame_rate - s.m_whole_rate;
        }
    }
    // Stored after a gap as well, so one loss restarts the window once and not on each later
    // frame.
    s.m_last_sequence = sequence;
}

CStreamParser::CStreamParser(int srcType, int dstType) : m_src_type(srcType), m_dst_type(dstType) {}

CStreamParser::~CStreamParser() {}

CStreamParser* CStreamParser::Create(int srcType, int dstType)
{
    switch (srcType) {
    case PACKET_TYPE_RTP:
    case PACKET_TYPE_TS:
        return CStreamDec::Create(srcType, dstType);
    case PACKET_TYPE_FRAME_AUTO:
        return CStreamEnc::Create(srcType, dstType);
    default:
        svr_log_print(CSvrLog::instance(), __FILE__, __LINE__, "", SVR_LOG_ERR,
                      "CStreamParser::Create src_type[%s] dst_type[%s] unsupported!\n",
                      packet_type_name(srcType), packet_type_name(dstType));
        return nullptr;
    }
}

int CStreamParser::unsupported(const char* operation)
{
    PARSER_LOG(this, SVR_LOG_ERR, "%s Unsup!\n", operation);
    return STREAM_PARSER_UNSUPPORTED;
}

void CStreamParser::PrintInfoOf(CStreamParser* parser)
{
    if (parser != nullptr) {
        parser->PrintInfo();
    }
}

int CStreamParser::Input(CMediaFrame& frame) { return unsupported("InputFrame"); }

CMediaFrame& CStreamParser::Output(CMediaFrame& frame)
{
    unsupported("OutputFrame");
    // An empty frame ends the caller's Output loop.
    frame = CMediaFrame();
    return frame;
}

// Does nothing and logs nothing, so it can be called on a parser that keeps no state.
void CStreamParser::Reset() {}

int CStreamParser::SetParam(const RtpDecodeParam& param) { return unsupported("SetParam"); }

int CStreamParser::SetParam(const PsMuxParam& param) { return unsupported("SetParam"); }

int CStreamParser::SetParam(const TsMuxParam& param) { return unsupported("SetParam"); }

int CStreamParser::SetParam(const CRtpSendState& param) { return unsupported("SetParam"); }

int CStreamParser::SetParam(const PacketOutputParam& param) { return unsupported("SetParam"); }

int CStreamParser::GetParam(CRtpSendState& state) { return unsupported("GetParam"); }

int CStreamParser::GetStatis(StreamStatis& statis) { return unsupported("GetStatis"); }

void CStreamParser::PrintInfo() { unsupported("PrintInfo"); }

// The pointer takes ownership of the parser and is empty if Create returned nullptr, so callers
// have to test it.
Memory::TSharedPtr<CStreamParser> create_stream_parser(int srcType, int dstType)
{
    return Memory::TSharedPtr<CStreamParser>(CStreamParser::Create(srcType, dstType));
}

}  // namespace StreamSvr
}  // namespace Korvex
