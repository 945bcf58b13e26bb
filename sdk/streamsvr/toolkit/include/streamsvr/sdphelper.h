// What an SDP says about each media section, as the numbers the stream
// decoders, encoders and transformats work with: the RTP encode type that
// selects the cutting and reassembly routines, the private-frame encode code,
// clock rate, channel count and the codec configuration of the fmtp lines.
#ifndef STREAMSVR_SDPHELPER_H
#define STREAMSVR_SDPHELPER_H

#include <stdint.h>

namespace Korvex {
namespace StreamSvr {

class CSdpParser;

// RTP encode types.
enum RtpEncodeType {
    RTP_ENCODE_H264 = 1,
    RTP_ENCODE_MPEG4 = 2,
    RTP_ENCODE_JPEG = 3,
    RTP_ENCODE_MP2T = 4,
    RTP_ENCODE_ASSIST = 5,      // application "stream-assist-frame"
    RTP_ENCODE_APPDATA = 6,     // other application data
    RTP_ENCODE_H265 = 7,
    RTP_ENCODE_H264_SVC = 8,
    RTP_ENCODE_PRIVATE_VIDEO = 9,   // every frame arrives as a whole private frame
    RTP_ENCODE_AUDIO = 11,      // audio carried as plain payload
    RTP_ENCODE_MPA = 12,
    RTP_ENCODE_AAC = 14,        // MPEG4-GENERIC
    RTP_ENCODE_PRIVATE_AUDIO = 15,
    RTP_ENCODE_L16 = 16,
    RTP_ENCODE_VORBIS = 17,
};

// H.264 parameter sets found in the SDP, pointing into the caller's buffer.
struct SdpH264Config {
    const uint8_t* sps;
    int32_t spsLength;
    const uint8_t* pps;
    int32_t ppsLength;
};

// A configuration blob in the caller's buffer.
struct SdpConfigBlob {
    const uint8_t* data;
    uint16_t length;
};

// Reads through a parser that the caller owns and keeps alive; the helper
// keeps only the pointer. One thread at a time, as the parser.
class CSdpHelper {
public:
    explicit CSdpHelper(CSdpParser* parser);

    int getMediaCount();
    // Sections of the parser's media kind (0 audio, 1 video, 2 text, 3 application, ...).
    int getMediaCountByType(int mediaKind);
    int getPayloadType(int index);
    // 0 sendrecv, 1 sendonly, 2 recvonly, 3 no such section (or no parser).
    int getMediaDirection(int index);
    // The RTP encode type, or -1; 0 for a video format we do not support.
    // *mediaKind (0 audio, 1 video, 3 application) is left alone for -1;
    // *encodeCode is always written when given.
    int getEncodeType(int index, int* mediaKind, int* encodeCode);
    // The clock rate; 90000 (video, application) or 8000 when nothing says.
    int getClockRate(int index);
    // Audio channels; 1 when nothing says.
    int getAudioToneNum(int index);
    // Sample rate and channels of the first AAC section's 2-byte config -> 0 or -1.
    int parseAACSdp(int* sampleRate, int* channels);
    // sprop-parameter-sets of every video section, each behind 00 00 00 01,
    // into buffer; the SPS and PPS found are pointed to by *config. The bytes
    // written, or 0 (nothing found, too long, or the buffer too small).
    int getSpropParameterSets(uint8_t* buffer, int size, SdpH264Config* config);
    // The hexadecimal config= of the first video section -> bytes, or 0.
    int getMpeg4Config(uint8_t* buffer, int size, SdpConfigBlob* config);
    // The Base64 configuration= of the first vorbis section -> 0 or -1.
    int getVorbisConfig(uint8_t* buffer, int size, SdpConfigBlob* config);

private:
    // The rtpmap name or the static payload type's name -> 0, or -1 (logged).
    int encodingName(int index, char* name, int size);

    CSdpParser* m_parser;
};

// Encode name and clock rate of a static RTP payload type; false when the
// payload type is not in the table.
bool sdp_static_payload(int payloadType, const char** name, int* clockRate);

// Private-frame encode code of an audio encoding name (matched by prefix,
// case-insensitively); 10 when nothing matches.
int sdp_audio_encode_code(const char* name);

// Hz of an AAC sampling-frequency index; 8000 for the reserved indexes.
int sdp_aac_sample_rate(int index);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
