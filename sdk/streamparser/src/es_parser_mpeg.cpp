// MPEG-4 Part 2, MPEG-2 video and Sorenson H.263 picture headers.
#include <cstring>

#include "es_bits.h"
#include "streamparser/es_parser.h"

namespace Korvex {
namespace StreamParser {

namespace {

// Position of the next 00 00 01 XX at or after from whose XX is code, or -1.
int32_t findCode(const uint8_t* data, int32_t length, int32_t from, uint8_t code)
{
    // The result is the position of the first zero, so the code is at +3 and its payload starts at
    // +4. Only +3 is known to be inside the buffer.
    for (int32_t i = from; i + 3 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code) {
            return i;
        }
    }
    return -1;
}

int vopType(uint8_t byte)
{
    static const int types[4] = {0, 1, 2, 1};  // I, P, B, S (counted as P)
    // The top two bits of the byte after 00 00 01 B6 are the coding type: 0x40 >> 6 = 1 is P and
    // 0x80 >> 6 = 2 is B.
    return types[byte >> 6];
}

// Bits needed for value (at least 1).
int bitsFor(uint32_t value)
{
    int n = 0;
    while (value != 0) {
        ++n;
        value >>= 1;
    }
    return n == 0 ? 1 : n;
}

bool atEnd(const CSPBitReader& br, int32_t length)
{
    // Counts whole bytes, so a reader inside the last byte is not yet at the end.
    return br.BitsRead() / 8 >= length;
}

}  // namespace

// ---- MPEG-4 ----

int CMPEG4ESParser::ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info)
{
    if (data == nullptr || length <= 0 || info == nullptr) {
        return -1;
    }
    CSPBitReader br;
    br.Init(data, length);
    // Looks for start codes byte by byte, stepping over the headers it knows, until a video object
    // layer gives the size. Each branch that stays in the loop uses at least 8 bits, so the end
    // test is reached at last.
    for (;;) {
        br.ByteAlign();
        const uint32_t code = br.Peek(32);
        if (code == 0x1B0) {
            SkipBits(br, 40);
        } else if (code == 0x1B1) {
            SkipBits(br, 32);
        } else if (code == 0x1B5) {
            SkipBits(br, 32);
            if (br.Read(1)) {
                SkipBits(br, 7);  // visual_object_verid, visual_object_priority
            }
            if (br.Peek(4) != 1) {
                return -1;  // not a video object
            }
            SkipBits(br, 4);
            if (br.Read(1)) {  // video_signal_type
                SkipBits(br, 4);
                if (br.Read(1)) {
                    SkipBits(br, 24);
                }
            }
        } else if (code >= 0x100 && code <= 0x11F) {
            SkipBits(br, 32);
        } else if (code >= 0x120 && code <= 0x12F) {
            SkipBits(br, 32);
            SkipBits(br, 9);  // random_accessible_vol, video_object_type_indication
            // The version is 1 unless the layer names one; other values add fields further down,
            // so a wrong version would shift the rest.
            uint32_t verid = 1;
            if (br.Read(1)) {
                verid = br.Read(4);
                SkipBits(br, 3);
            }
            if (br.Read(4) == 15) {
                SkipBits(br, 16);  // par_width, par_height
            }
            if (br.Read(1)) {  // vol_control_parameters
                SkipBits(br, 3);
                if (br.Read(1)) {
                    // The 79 bits are the rate, buffer size and occupancy fields with their marker
                    // bits; the shape is read right after them.
                    SkipBits(br, 79);  // vbv_parameters
                }
            }
            const uint32_t shape = br.Read(2);
            if (shape == 3 && verid != 1) {
                SkipBits(br, 4);
            }
            SkipBits(br, 1);
            const uint32_t resolution = br.Read(16);
            // The increment field is just wide enough for resolution - 1: for 25 that is 24, so 5
            // bits, and for 30000 it is 15. The test for 0 and 1 comes first because 0 - 1 would
            // wrap and give 32 bits.
            const int bits = resolution <= 1 ? 1 : bitsFor(resolution - 1);
            SkipBits(br, 1);
            if (br.Read(1)) {  // fixed_vop_rate
                const uint32_t increment = br.Read(bits);
                if (increment != 0) {
                    // Whole frames per second, rounded down: 25 / 1 gives 25 and 30000 / 1001
                    // gives 29.
                    info->frameRate = static_cast<int32_t>(resolution / increment);
                }
            }
            // Covers streams without a fixed rate; a nonzero rate already in info is kept.
            if (info->frameRate == 0) {
                info->frameRate = 25;
            }
            // Only a rectangular layer has its size here, as two 13-bit numbers with a marker bit
            // before each. This is the one way to a result of 0.
            if (shape == 0) {
                SkipBits(br, 1);
                info->width = static_cast<int32_t>(br.Read(13));
                SkipBits(br, 1);
                info->height = static_cast<int32_t>(br.Read(13));
                return 0;
            }
            if (shape == 1 || shape == 3) {
                return -1;
            }
            if (verid != 1 && br.Peek(1) != 0) {
                return -1;
            }
            SkipBits(br, 1);
        } else if (code == 0x1B3) {
            // The start code, an 18-bit time code and two flags of a group of pictures header.
            SkipBits(br, 32 + 18 + 2);
        } else if (code == 0x1B2) {
            SkipBits(br, 48);
        } else if (code == 0x1B6) {
            // The picture data begins before any layer header gave a size, so the search ends.
            return -1;
        } else {
            SkipBits(br, 8);
        }
        if (atEnd(br, length)) {
            return -1;
        }
    }
}

int CMPEG4ESParser::GetFrameType(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return -1;
    }
    int32_t at = findCode(data, length, 0, 0xB6);
    // findCode vouches only for the four bytes of the code, so the type byte needs its own test.
    if (at < 0 || at + 4 >= length) {
        return -1;
    }
    return vopType(data[at + 4]);
}

bool CMPEG4ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    return data != nullptr && findCode(data, length, 0, 0xB6) >= 0;
}

bool CMPEG4ESParser::IsNewFrame(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t at = findCode(data, length, 0, 0xB6); at >= 0; at = findCode(data, length, at + 1, 0xB6)) {
        // Below 0xC0 the coding type is I, P or B. A picture of type 3 doesn't count, and the
        // search goes on behind it.
        if (at + 4 < length && data[at + 4] < 0xC0) {
            return true;
        }
    }
    return false;
}

// Matches b against four fixed layouts and picks the rate bits from each. No length is passed and
// bytes up to b[7] are read, so the caller must supply at least 8 bytes. If none matches, info
// stays as it was.
int CMPEG4ESParser::GuessRateFromVol(const uint8_t* b, SPFrameInfo* info, int* found)
{
    if (b == nullptr || info == nullptr) {
        return 0;
    }
    if (b[1] == 0xC8 && b[2] == 0x88) {
        // n is 16 bits, starting after the top bit of b[3]; d is the 15 bits from b[5] to b[7].
        // With 3A 98 00 FA 40 in b[3] to b[7], n is 30000 and d is 1001, so the rate is 29.
        const uint32_t n = ((b[3] & 0x7Fu) << 9) | (static_cast<uint32_t>(b[4]) << 1) | (b[5] >> 7);
        const uint32_t d = ((b[5] & 0x1Fu) << 10) | (static_cast<uint32_t>(b[6]) << 2) | (b[7] >> 6);
        if (d != 0) {
            info->frameRate = static_cast<int32_t>(n / d);
        }
    } else if (b[0] == 0x00 && b[1] == 0x86) {
        // Takes 16 bits that end two bits above the bottom of b[4]: b[2] = 0, b[3] = 0 and b[4] =
        // 0x64 give 25. Values above 30 are replaced by 25.
        const uint32_t v = (((static_cast<uint32_t>(b[2]) << 16) | (b[3] << 8) | b[4]) >> 2) & 0xFFFF;
        info->frameRate = v > 30 ? 25 : static_cast<int32_t>(v);
    } else if (b[0] == 0x00 && b[1] == 0xC8 && b[2] == 0x08 && b[3] == 0x80) {
        // A five-bit number across two bytes: 0x0C and 0x80 give 24 + 1 = 25.
        info->frameRate = static_cast<int32_t>(((b[4] & 0x0Fu) << 1) | (b[5] >> 7));
    } else if (b[0] == 0x00 && b[1] == 0xCA) {
        info->frameRate = (b[5] >> 3) & 0x1F;
        // Only this layout reports through found; the others leave it alone.
        if (found != nullptr) {
            *found = 1;
        }
    }
    return 0;
}

// ---- MPEG-2 ----

namespace {

// Indexed by the rate code of the sequence header. ParseFrame lets through 1 to 12 only, so the
// table and that test must change together.
const int32_t kMpeg2Rates[13] = {0, 24000, 24, 25, 30000, 30, 50, 60000, 60, 15, 5, 10, 12};

}  // namespace

// A sequence header fills the members, a picture start code copies them to info, and the first
// slice ends the parse with 0. The members outlive the call, so a picture without its own sequence
// header gets the size and rate of an earlier one.
int CMPEG2ESParser::ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info)
{
    if (data == nullptr || length <= 0 || info == nullptr) {
        return -1;
    }
    CSPBitReader br;
    br.Init(data, length);
    for (;;) {
        br.ByteAlign();
        const uint32_t code = br.Peek(32);
        if (code == 0x1B3) {
            SkipBits(br, 32);
            const int32_t width = static_cast<int32_t>(br.Read(12));
            const int32_t height = static_cast<int32_t>(br.Read(12));
            if (width == 0 || height == 0) {
                return -1;
            }
            if (br.Read(4) == 0) {
                return -2;
            }
            const uint32_t rateCode = br.Read(4);
            if (rateCode == 0 || rateCode > 12) {
                return -3;
            }
            // Stored only after all checks passed, so a bad header leaves the earlier size and
            // rate in place.
            m_width = width;
            m_height = height;
            m_rate = kMpeg2Rates[rateCode];
            m_previous = code;
        } else if (code == 0x1B5) {
            SkipBits(br, 32);
            const uint32_t id = br.Read(4);
            if (id == 1) {
                // A sequence extension is accepted only right after a sequence header. m_previous
                // holds the last code that matters for this order, also across calls.
                if (m_previous != 0x1B3) {
                    return -4;
                }
                // The size extensions are read and not applied.
                SkipBits(br, 11);
                br.Read(2);
                br.Read(2);
                SkipBits(br, 29);
            } else if (id == 2) {
                SkipBits(br, 3);
                if (br.Read(1)) {
                    SkipBits(br, 24);
                }
                SkipBits(br, 14 + 1 + 14 + 3);
            } else if (id == 3 || id == 7) {
                SkipBits(br, 4);
            } else if (id == 8) {
                if (m_previous != 0x100) {
                    return -4;
                }
                const uint32_t f00 = br.Read(4);
                const uint32_t f01 = br.Read(4);
                const uint32_t f10 = br.Read(4);
                const uint32_t f11 = br.Read(4);
                if (f10 == 15 && f11 == 15) {
                    info->frameSubType = (f00 == 15 && f01 == 15) ? 0 : 1;
                } else {
                    info->frameSubType = 2;
                }
            }
            m_previous = code;
        } else if (code == 0x100 || code == 0x1B2) {
            SkipBits(br, 8);
            info->width = m_width;
            info->height = m_height;
            info->frameRate = m_rate;
            m_previous = code;
        } else if (code >= 0x101 && code <= 0x1AF) {
            SkipBits(br, 8);
            return 0;
        } else {
            SkipBits(br, 8);
        }
        if (atEnd(br, length)) {
            return -1;
        }
    }
}

int CMPEG2ESParser::GetFrameType(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const uint8_t code = data[i + 3];
        // A slice before any picture header leaves no type to read.
        if (code >= 0x01 && code <= 0xAF) {
            return -1;
        }
        if (code == 0x00) {
            if (i + 5 >= length) {
                return -1;
            }
            // The type is three bits behind the 10-bit temporal reference. Bytes 00 10 give 0x0010
            // >> 3 = 2, which is P and returned as 1.
            const uint32_t type = ((static_cast<uint32_t>(data[i + 4]) << 8 | data[i + 5]) >> 3) & 7;
            return type >= 1 && type <= 3 ? static_cast<int>(type) - 1 : -1;
        }
    }
    return -1;
}

bool CMPEG2ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    // Holds the last four bytes read. Starting with all ones prevents a match before four real
    // bytes have gone through.
    uint32_t window = 0xFFFFFFFFu;
    for (int32_t i = 0; i < length; ++i) {
        window = (window << 8) | data[i];
        if (window == 0x100 || window == 0x101 || window == 0x1B3 || window == 0x1B7 || window == 0x1B8) {
            return true;
        }
    }
    return false;
}

// ---- Sorenson H.263 ----

int CFLV1ESParser::ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info)
{
    if (data == nullptr || length <= 0 || info == nullptr) {
        return -1;
    }
    CSPBitReader br;
    br.Init(data, length);
    br.ByteAlign();
    // Start code, version and temporal reference, 30 bits in all, lie before the size format.
    SkipBits(br, 17 + 5 + 8);
    switch (br.Read(3)) {
        // Formats 0 and 1 carry the size itself, in 8 or 16 bits a side; 2 to 6 stand for fixed
        // sizes and use no further bits.
        case 0:
            info->width = static_cast<int32_t>(br.Read(8));
            info->height = static_cast<int32_t>(br.Read(8));
            break;
        case 1:
            info->width = static_cast<int32_t>(br.Read(16));
            info->height = static_cast<int32_t>(br.Read(16));
            break;
        case 2: info->width = 352; info->height = 288; break;
        case 3: info->width = 176; info->height = 144; break;
        case 4: info->width = 128; info->height = 96; break;
        case 5: info->width = 320; info->height = 240; break;
        case 6: info->width = 160; info->height = 120; break;
        default: info->width = 0; info->height = 0; break;
    }
    m_pictureType = static_cast<int>(br.Read(2));
    info->frameSubType = static_cast<uint32_t>(m_pictureType);
    SkipBits(br, 1 + 5);
    // Extra information bytes; bits past the end read as zero, so this ends.
    while (br.Read(1) != 0 && br.BitsRead() / 8 < length) {
        SkipBits(br, 8);
    }
    info->frameRate = 25;
    return -1;
}

bool CFLV1ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    if (data == nullptr || length <= 0) {
        return false;
    }
    CSPBitReader br;
    br.Init(data, length);
    br.ByteAlign();
    // The start code is sixteen zeros and a 1, so it matches bytes 00 00 and a third byte with its
    // top bit set.
    return br.Peek(17) == 1;
}

}  // namespace StreamParser
}  // namespace Korvex
