// Stream parsers: small converters with one source and one destination packet
// type. The owner feeds one frame at a time to Input and, while Input answers
// kInputReady, takes frames from Output until it hands out an empty one. A
// parser has no lock: one thread at a time drives it.
#ifndef STREAMSVR_STREAMPARSER_STREAMPARSER_H
#define STREAMSVR_STREAMPARSER_STREAMPARSER_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "infra/mutex.h"
#include "memory/shared_ptr.h"

namespace Korvex {
namespace StreamSvr {

// The frame handle of the toolkit; only references cross this interface.
class CMediaFrame;

// Parameter records; each is defined beside the parser class that takes it.
struct RtpDecodeParam;
struct PsMuxParam;
struct TsMuxParam;
struct PacketOutputParam;
class CRtpSendState;

// Packet-type identifiers shared by the stream parsers, decoders and encoder.
enum PacketType {
    PACKET_TYPE_UNKNOWN = 0,
    PACKET_TYPE_RTP = 1,            // optionally behind the 4-byte interleave prefix
    PACKET_TYPE_TS = 2,             // 188-byte transport-stream packets
    PACKET_TYPE_PS = 3,             // program-stream packets
    PACKET_TYPE_PRIVATE = 4,        // what a frame carries by default; no parser takes it
    PACKET_TYPE_RAW_FRAME = 5,      // elementary-stream frames
    PACKET_TYPE_PRIVATE_FRAME = 6,  // frames wrapped as private frames
    PACKET_TYPE_FRAME_AUTO = 7,     // frames whose codec comes from the parameters
    PACKET_TYPE_TS_OVER_RTP = 8,
};

// Name of a packet type; "Unknown" for every value outside 1..8. Any thread.
const char* packet_type_name(int type);

// Results of Input.
enum StreamParserResult {
    STREAM_PARSER_INPUT_READY = 1000,  // call Output
    STREAM_PARSER_TAKEN = 0,           // input taken, nothing ready yet
    STREAM_PARSER_UNSUPPORTED = 1,     // operation not supported by the class
    STREAM_PARSER_NOT_SET_UP = 2,      // no assembler or packer
    STREAM_PARSER_NO_DATA = 3,         // the input frame has no data
    STREAM_PARSER_FAILED = 4,          // processing failed; partial state dropped
    STREAM_PARSER_FRAME_PENDING = 5,   // a finished frame was not taken yet
};

// Output of GetStatis; the caller zeroes it.
struct StreamStatis {
    float bitRate;      // bits per second of the last completed window
    float frameRate;    // frames per second, smoothed
    uint32_t ssrc;      // RTP decoder only
    uint32_t lostRecent;  // RTP decoder only; cleared by GetStatis
    uint32_t lostTotal;   // RTP decoder only
    uint16_t lastSequence;  // RTP decoder only
};

// Frame statistics that every concrete parser keeps in m_statis.
struct FrameStatis {
    float m_frame_rate;
    float m_bit_rate;
    uint64_t m_window_start;  // stage-0 milliseconds at which the window began
    int32_t m_frame_count;
    uint32_t m_byte_count;
    uint32_t m_last_sequence;
    int32_t m_whole_rate;  // integer part of the previous frame rate
    float m_fraction;      // its fractional part
};

// Counts one frame (stage-0 time stamp in milliseconds, size, sequence number)
// into the statistics. The window restarts when the time goes back or the
// sequence skips; a window of a second or more gives a new rate.
void frame_statis_update(FrameStatis& statis, uint64_t timeStamp, uint32_t size, uint32_t sequence);

// Enters every live object of T into one process-wide list, under one
// process-wide mutex. Both outlive every static object, so parsers made or
// destroyed during static destruction are still counted safely.
template <class T>
class CObjectCount {
public:
    // Number of live objects. Any thread.
    static size_t liveCount()
    {
        Ravud::CGuard guard(mutex());
        return list().size();
    }
    // Whether the object is alive. Any thread.
    static bool isLive(const CObjectCount* object)
    {
        Ravud::CGuard guard(mutex());
        const std::vector<const void*>& objects = list();
        return std::find(objects.begin(), objects.end(), static_cast<const void*>(object)) !=
               objects.end();
    }

protected:
    CObjectCount() { enter(); }
    CObjectCount(const CObjectCount&) { enter(); }
    CObjectCount& operator=(const CObjectCount&) { return *this; }
    ~CObjectCount()
    {
        Ravud::CGuard guard(mutex());
        std::vector<const void*>& objects = list();
        std::vector<const void*>::iterator it = std::find(objects.begin(), objects.end(), key());
        if (it != objects.end()) {
            objects.erase(it);
        }
    }

private:
    // The base's address: no cast to the unfinished derived object is needed.
    const void* key() const { return this; }
    void enter()
    {
        Ravud::CGuard guard(mutex());
        list().push_back(key());
    }
    static Ravud::CMutex& mutex()
    {
        static Ravud::CMutex* lock = new Ravud::CMutex;
        return *lock;
    }
    static std::vector<const void*>& list()
    {
        static std::vector<const void*>* objects = new std::vector<const void*>;
        return *objects;
    }
};

// Base of every stream parser. The defaults log "... Unsup!" at error level
// and answer STREAM_PARSER_UNSUPPORTED (or an empty frame).
class CStreamParser : public CObjectCount<CStreamParser> {
public:
    // A new parser for the pair of packet types, or null (logged). Source 1
    // and 2 go to the decoders, source 7 to the encoder. The caller owns it.
    static CStreamParser* Create(int srcType, int dstType);

    virtual ~CStreamParser();

    virtual void PrintInfoOf(CStreamParser* parser);
    virtual int Input(CMediaFrame& frame);
    // Stores the next frame into the argument and returns it; an empty frame
    // when nothing is ready. The base class leaves the argument as it came.
    virtual CMediaFrame& Output(CMediaFrame& frame);
    virtual void Reset();
    virtual int SetParam(const RtpDecodeParam& param);
    virtual int SetParam(const PsMuxParam& param);
    virtual int SetParam(const TsMuxParam& param);
    virtual int SetParam(const CRtpSendState& param);
    virtual int SetParam(const PacketOutputParam& param);
    virtual int GetParam(CRtpSendState& state);
    virtual int GetStatis(StreamStatis& statis);
    virtual void PrintInfo();

    int getSrcType() const { return m_src_type; }
    int getDstType() const { return m_dst_type; }

    CStreamParser(const CStreamParser&) = delete;
    CStreamParser& operator=(const CStreamParser&) = delete;

protected:
    CStreamParser(int srcType, int dstType);

    int m_src_type;
    int m_dst_type;

private:
    // Logs "<operation> Unsup!" and answers STREAM_PARSER_UNSUPPORTED.
    int unsupported(const char* operation);
};

// The parser for the pair, held by a shared pointer that deletes it; empty
// when the pair is not supported.
Memory::TSharedPtr<CStreamParser> create_stream_parser(int srcType, int dstType);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
