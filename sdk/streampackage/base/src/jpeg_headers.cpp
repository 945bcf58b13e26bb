/*
 * Gathers from the marker segments of a JPEG picture the values for the main, restart and
 * quantization headers of RTP JPEG, and writes each header as bytes. The parser fills three
 * records and returns the offset just after the SOS header, where the scan data begins; each
 * writer takes one record and returns its byte count or -1. Quantization tables are not copied
 * while parsing: the record points into the picture, which must stay alive until
 * writeJpegQuantHeader is done.
 */
#include "streampackage_base/jpeg_headers.h"

#include <cstring>

namespace Korvex {
namespace StreamPackage {

namespace {

uint16_t readU16BE(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

enum { MARKER_SOF0 = 0xC0, MARKER_DQT = 0xDB, MARKER_DRI = 0xDD, MARKER_SOS = 0xDA };

}  // namespace

// Once the pointers are accepted the records are reset, so a later -1 can leave them partly
// filled. Reaching the end without an SOS segment also gives -1.
int64_t parseJpegHeaders(const uint8_t* data, uint32_t n, JpegMainHeader* main, JpegRestartHeader* restart,
                         JpegQuantHeader* quant)
{
    if (data == nullptr || main == nullptr || restart == nullptr || quant == nullptr) {
        return -1;
    }
    *main = JpegMainHeader();
    *restart = JpegRestartHeader();
    *quant = JpegQuantHeader();
    uint64_t pos = 0;
    while (pos + 1 < n) {
        const uint8_t marker = data[pos + 1];
        // Whatever is not one of the four markers is stepped over byte by byte, without reading a
        // length.
        if (data[pos] != 0xFF ||
            (marker != MARKER_SOF0 && marker != MARKER_DQT && marker != MARKER_DRI && marker != MARKER_SOS)) {
            ++pos;
            continue;
        }
        if (pos + 4 > n) {
            return -1;
        }
        const uint32_t segment = readU16BE(data + pos + 2);
        // The length counts its own two bytes but not the marker. A DQT segment with one 8-bit
        // table has length 67 and ends at pos + 69.
        const uint64_t end = pos + 2 + segment;
        if (segment < 2 || end > n) {
            return -1;
        }
        switch (marker) {
        case MARKER_SOF0:
            // FF C0, length, precision, height, width.
            if (segment < 7) {
                return -1;
            }
            // Sizes are kept in units of 8 pixels, rounded down: 1920 x 1080 becomes 240 x 135.
            main->height8 = static_cast<uint16_t>(readU16BE(data + pos + 5) >> 3);
            main->width8 = static_cast<uint16_t>(readU16BE(data + pos + 7) >> 3);
            break;
        case MARKER_DQT: {
            uint64_t table = pos + 4;
            while (table < end) {
                const uint32_t wide = (data[table] >> 4) & 1;
                const uint32_t size = wide ? 128 : 64;
                // Checked before the table is recorded, so each stored pointer has its full size
                // inside the segment and the array of four is not overrun.
                if (table + 1 + size > end || quant->tableCount == 4) {
                    return -1;
                }
                // Bit i marks table i as 16-bit. An 8-bit table followed by a 16-bit one gives
                // precision 2 and length 192.
                quant->precision = static_cast<uint8_t>(quant->precision | (wide << quant->tableCount));
                quant->tables[quant->tableCount++] = data + table + 1;
                quant->length = static_cast<uint16_t>(quant->length + size);
                table += 1 + size;
            }
            break;
        }
        case MARKER_DRI:
            if (segment != 4) {
                // Not a restart interval this reader knows: look on.
                ++pos;
                // This continues the outer loop, so the jump to end below the switch is skipped.
                continue;
            }
            restart->interval = readU16BE(data + pos + 4);
            // Both flags set with the highest 14-bit count is how RTP JPEG marks restart intervals
            // that are not aligned to packets.
            restart->first = 1;
            restart->last = 1;
            restart->count = 0x3FFF;
            break;
        case MARKER_SOS:
            return static_cast<int64_t>(end);
        }
        pos = end;
    }
    return -1;
}

int writeJpegMainHeader(uint8_t* out, uint32_t capacity, const JpegMainHeader& header)
{
    // Each dimension has one byte, so pictures of 2048 pixels (256 units) or more are refused.
    if (out == nullptr || capacity < 8 || header.width8 > 0xFF || header.height8 > 0xFF) {
        return -1;
    }
    out[0] = header.typeSpecific;
    out[1] = static_cast<uint8_t>(header.fragmentOffset >> 16);
    out[2] = static_cast<uint8_t>(header.fragmentOffset >> 8);
    out[3] = static_cast<uint8_t>(header.fragmentOffset);
    out[4] = header.type;
    out[5] = header.q;
    out[6] = static_cast<uint8_t>(header.width8);
    out[7] = static_cast<uint8_t>(header.height8);
    return 8;
}

int writeJpegRestartHeader(uint8_t* out, uint32_t capacity, const JpegRestartHeader& header)
{
    if (out == nullptr || capacity < 4) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(header.interval >> 8);
    out[1] = static_cast<uint8_t>(header.interval);
    // The two flags take the top bits and the 14-bit count the rest; the parser's values come out
    // as FF FF.
    out[2] = static_cast<uint8_t>(((header.first & 1) << 7) | ((header.last & 1) << 6) | ((header.count >> 8) & 0x3F));
    out[3] = static_cast<uint8_t>(header.count);
    return 4;
}

int writeJpegQuantHeader(uint8_t* out, uint32_t capacity, const JpegQuantHeader& header)
{
    if (out == nullptr || header.tableCount > 4 || capacity < 4u + header.length) {
        return -1;
    }
    uint32_t tablesLength = 0;
    for (uint32_t i = 0; i < header.tableCount; ++i) {
        if (header.tables[i] == nullptr) {
            return -1;
        }
        tablesLength += ((header.precision >> i) & 1) ? 128 : 64;
    }
    // The sizes implied by the precision bits must add up to the length, because capacity was
    // checked against the length and the copies below rely on it.
    if (tablesLength != header.length) {
        return -1;
    }
    out[0] = header.mbz;
    out[1] = header.precision;
    out[2] = static_cast<uint8_t>(header.length >> 8);
    out[3] = static_cast<uint8_t>(header.length);
    uint32_t written = 4;
    for (uint32_t i = 0; i < header.tableCount; ++i) {
        const uint32_t size = ((header.precision >> i) & 1) ? 128 : 64;
        std::memcpy(out + written, header.tables[i], size);
        written += size;
    }
    return static_cast<int>(written);
}

}  // namespace StreamPackage
}  // namespace Korvex
