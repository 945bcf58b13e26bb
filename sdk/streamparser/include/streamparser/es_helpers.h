// Byte-level chores around elementary streams that the container readers
// share: the fixed part of an MPEG PES header and its time stamp, a frame
// rate from successive time stamps, the 7-byte ADTS header of a raw AAC
// frame, a box type inside an MP4 buffer, and length-prefixed H.264 NAL
// units to start-code form. Plain functions over caller-owned bytes; they
// allocate nothing and never read past the length given. Any thread.
#ifndef STREAMPARSER_ES_HELPERS_H
#define STREAMPARSER_ES_HELPERS_H

#include <cstdint>

namespace Korvex {
namespace StreamParser {

struct PESHeaderInfo {
    uint32_t prefix;         // bytes 0-3 (00 00 01 and the stream id) in memory order
    uint32_t totalLength;    // PES_packet_length + 6; 0 when PES_packet_length is 0
    uint32_t payloadLength;  // PES_packet_length - PES_header_data_length - 3; 0 likewise
    uint32_t headerLength;   // PES_header_data_length + 9
    uint32_t timeStamp;      // low 32 bits of the PTS (90 kHz), 0 without one
};

struct PESPayload {
    const uint8_t* data;
    int32_t length;
};

// 0 and info filled; 16 for null bytes or info; 6 for fewer than 12 bytes,
// no 00 00 01 prefix, or a non-zero PES_packet_length shorter than the
// header data length + 3 (info untouched). A PTS whose bytes lie past length
// reads as none.
int ParsePESHeader(const uint8_t* bytes, int32_t length, PESHeaderInfo* info);
// The packet's total length (PES_packet_length + 6); the payload after the
// header, never beyond length (a negative or oversized payload length is 0).
// 0 with an empty payload when the fixed header (9 bytes) is not there.
int32_t GetPESPayload(const uint8_t* bytes, int32_t length, PESPayload* payload);
// Frames per second from this header's PTS and *previous (updated): -1
// without a PTS (or bytes too short to hold it), on the first stamp of a
// stream (*previous 0) and for a repeated stamp; 0 when time went back.
int32_t RateFromPTS(const uint8_t* bytes, int32_t length, uint32_t* previous);
// The ADTS header (AAC LC, no CRC) of a frame whose raw payload has
// payloadLength bytes, from the first two AudioSpecificConfig bytes. 0; -1
// for a null or 1-byte configuration or a null output (nothing written).
int MakeADTSHeader(const uint8_t* config, int32_t configLength, int32_t payloadLength, uint8_t out[7]);
// The sample rate of an AAC sampling-frequency index; 0 for 12 and above.
int32_t AacSampleRate(int index);
// Offset of the box whose four type bytes are boxType (the type's offset
// minus 4), or -1.
int32_t FindBoxOffset(const uint8_t boxType[4], const uint8_t* buffer, int32_t length);
// Rewrites each 4-byte big-endian length prefix from start on to 00 00 00
// 01, in place, until a length is 0, has its top bit set or runs past end.
// Returns where it stopped.
uint8_t* ConvertLengthPrefixedNals(uint8_t* start, uint8_t* end);

}  // namespace StreamParser
}  // namespace Korvex

#endif
