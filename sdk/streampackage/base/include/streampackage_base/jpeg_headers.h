// The JPEG headers of RTP JPEG packing (RFC 2435): reading the parts of a
// JPEG picture they need, and writing the three RTP payload headers. The
// picture is outside bytes; every read is bounded by its length. Reentrant.
#ifndef STREAMPACKAGE_BASE_JPEG_HEADERS_H
#define STREAMPACKAGE_BASE_JPEG_HEADERS_H

#include <cstdint>

namespace Korvex {
namespace StreamPackage {

struct JpegMainHeader {
    uint8_t typeSpecific;
    uint32_t fragmentOffset;  // 24 bits
    uint8_t type;
    uint8_t q;
    uint16_t width8;   // width / 8; the header holds 8 bits (up to 2040 pixels)
    uint16_t height8;  // height / 8
};

struct JpegRestartHeader {
    uint16_t interval;  // 0: the picture has no restart markers
    uint8_t first;      // F
    uint8_t last;       // L
    uint16_t count;     // 14 bits
};

struct JpegQuantHeader {
    uint8_t mbz;
    uint8_t precision;  // bit i set: table i holds 16-bit values (128 bytes)
    uint16_t length;    // bytes of all tables
    uint8_t tableCount;
    const uint8_t* tables[4];  // into the picture
};

// Scans the picture for its frame size (SOF0), quantisation tables (DQT, at
// most four), restart interval (DRI) and the start of scan (SOS), skipping
// every other byte one at a time. Returns the offset of the scan data (the
// end of the SOS segment), or -1 for a malformed segment (too short, longer
// than the data, a fifth table), no SOS or a null argument. The outputs
// are zeroed first.
int64_t parseJpegHeaders(const uint8_t* data, uint32_t n, JpegMainHeader* main, JpegRestartHeader* restart,
                         JpegQuantHeader* quant);

// 8 bytes; -1 when capacity < 8, out is null, or width or height exceeds
// what the header can hold.
int writeJpegMainHeader(uint8_t* out, uint32_t capacity, const JpegMainHeader& header);
// 4 bytes; -1 when capacity < 4 or out is null.
int writeJpegRestartHeader(uint8_t* out, uint32_t capacity, const JpegRestartHeader& header);
// 4 + length bytes: MBZ, precision, length, then the tables; -1 when the
// tables do not make up length bytes or they do not fit the capacity.
int writeJpegQuantHeader(uint8_t* out, uint32_t capacity, const JpegQuantHeader& header);

}  // namespace StreamPackage
}  // namespace Korvex

#endif
