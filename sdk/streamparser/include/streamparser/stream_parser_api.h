// The stream engine behind integer handles, for the stream converters. Any
// thread may call any function on any handle; a handle's calls are not
// serialised (callers use each handle from one thread at a time), but a
// destroy never deletes an engine that another call is still using.
// Results are the library's internal codes (streamparser/sp_result.h).
#ifndef STREAMPARSER_STREAM_PARSER_API_H
#define STREAMPARSER_STREAM_PARSER_API_H

#include <cstdint>

#include "streamparser/frame_info.h"
#include "streamparser/sp_runtime.h"

namespace Korvex {
namespace StreamParser {

// Parameters of the RTP stream parser, each read and written under the
// name given beside it.
struct SPRtpParams {
    int32_t size;               // callers set 48; not read
    int32_t encodeType;         // "rtp_encode_type"
    int32_t payloadType;        // "rtp_payload_type"
    int32_t audioSample;        // "rtp_audio_sample"
    int32_t audioChannels;      // "rtp_audio_channels"
    int32_t channelCount;       // "rtp_channel_count"
    int32_t channelId;          // "rtp_channel_id"
    int32_t discardFlag;        // "rtp_discard_flag"
    int32_t audioPayloadType;   // "rtp_audio_payload_type"
    int32_t audioEncodeType;    // "rtp_audio_encode_type"
    int32_t deinterlace;        // "rtp_deinter_lace"
    int32_t frameRate;          // "rtp_frame_rate"
};
static_assert(sizeof(SPRtpParams) == 48, "SPRtpParams size");

class CStreamAnalyzer;

// The eleven RTP parameters into and out of an engine, in the handle
// functions' order; a name the parser does not answer reads 0. 0, or 6 for
// a null argument.
int32_t SetRtpParams(CStreamAnalyzer* engine, const SPRtpParams& params);
int32_t GetRtpParams(CStreamAnalyzer* engine, SPRtpParams* params);

// The process-wide table of handles 1 .. kSlots - 1 (0 is no handle). Each
// slot is guarded by its own mutex; the object is deleted by the Release
// that drops its last use.
class CHandleMgr {
public:
    static const int32_t kSlots = 4096;
    static const int32_t kStreamEngine = 1;

    CHandleMgr();
    virtual ~CHandleMgr();
    CHandleMgr(const CHandleMgr&) = delete;
    CHandleMgr& operator=(const CHandleMgr&) = delete;

    static CHandleMgr& instance();

    // Takes object into the lowest free slot with one use; the handle, or
    // -1 when the table is full (object not taken).
    int32_t Allocate(CStreamAnalyzer* object, int32_t kind);
    // The handle's engine with one more use, or null for a bad, empty or
    // destroyed handle. Pair with Release.
    CStreamAnalyzer* Lock(int32_t handle);
    // Drops one use; false for a bad or empty handle.
    bool Release(int32_t handle);
    // Drops the creation use once: the handle is refused from now on and
    // the engine goes with its last use. False for a bad, empty or already
    // destroyed handle.
    bool Destroy(int32_t handle);

private:
    struct Slot {
        CSPMutex mutex;
        CStreamAnalyzer* object = nullptr;
        int32_t kind = -1;
        int32_t count = -1;
    };
    bool Drop(int32_t handle, bool destroy);

    Slot m_slots[kSlots];
};

}  // namespace StreamParser
}  // namespace Korvex

extern "C" {
// A detecting engine; handle 1 .. 4095, or 0 when none could be made.
int32_t stream_parser_create(int32_t bufferSize);
// An engine for a fixed internal stream type; handle or 0.
int32_t stream_parser_create_with_type(int32_t streamType, int32_t bufferSize);
// 1 bad handle; else the engine's InputData result.
int32_t stream_parser_input_data(int32_t handle, const uint8_t* data, int32_t length);
// 1 bad handle; else the engine's InputEnd result: the frames the parser
// still held are queued for stream_parser_get_frame.
int32_t stream_parser_input_end(int32_t handle);
// 1 bad handle; 6 null record; 0 with the oldest frame copied (its pointers
// valid until the next input on the handle); 14 when none is queued.
int32_t stream_parser_get_frame(int32_t handle, Korvex::StreamParser::SPFrameInfo* info);
// 1 bad handle; else the engine's SetKey result.
int32_t stream_parser_set_key(int32_t handle, int32_t keyType, const uint8_t* key, int32_t length);
// 6 null record or (flag 0) size below 48; 1 bad handle; 0 (flag non-zero
// sets nothing).
int32_t stream_parser_set_rtp_params(int32_t handle, int32_t flag, const Korvex::StreamParser::SPRtpParams* params,
                                     int32_t size);
// 6 null record or size, or (flag 0) *size below 48; 1 bad handle; 0 with
// the fields read and *size 48 (flag non-zero: *size 0). A field whose name
// the parser does not answer reads 0.
int32_t stream_parser_get_rtp_params(int32_t handle, int32_t flag, Korvex::StreamParser::SPRtpParams* params,
                                     int32_t* size);
// 0 when the creation reference was dropped; 1 for a bad or destroyed handle.
int32_t stream_parser_destroy(int32_t handle);
}

#endif
