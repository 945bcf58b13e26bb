// H.264 and SVAC: picture questions, sequence parameter sets and slice
// headers, and the frame analysis handed to the H.264 parser library.
#include <cstring>

#include "es_bits.h"
#include "h264parser/h264_parser.h"
#include "infra/sps_reader.h"
#include "streamparser/es_parser.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int32_t kWorkSize = 256;

// Copies at most 256 bytes of one NAL unit, drops everything up to the first
// start code and (unless keepHeader) the NAL header byte after it, and
// removes the emulation prevention bytes. The resulting length.
int32_t PrepareNal(const uint8_t* data, int32_t length, uint8_t* work, bool keepHeader)
{
    // Anything past the first 256 bytes is cut off here, so work must have room for kWorkSize
    // bytes and the callers see only the head of a long unit.
    int32_t n = length < kWorkSize ? length : kWorkSize;
    if (data == nullptr || n <= 0) {
        return 0;
    }
    std::memcpy(work, data, static_cast<size_t>(n));
    bool dropped = false;
    // The bound keeps p + 4 inside the buffer, so the header byte after a start code at p exists
    // and at least one byte is left after the cut.
    for (int32_t p = 0; p + 4 < n;) {
        if (!dropped && work[p] == 0 && work[p + 1] == 0 && work[p + 2] == 1) {
            // With 00 00 00 01 67 42 the match is at p = 1, so cut is 1 + 3 + 1 = 5 and work then
            // begins at 42; with keepHeader cut is 4 and it begins at 67.
            const int32_t cut = p + 3 + (keepHeader ? 0 : 1);
            std::memmove(work, work + cut, static_cast<size_t>(n - cut));
            n -= cut;
            dropped = true;
            continue;  // the same p in the shortened buffer
        }
        // The 03 of 00 00 03 is stuffing and not payload. Left in, it would shift each bit field
        // read after it by eight bits.
        if (work[p] == 0 && work[p + 1] == 0 && work[p + 2] == 3) {
            std::memmove(work + p + 2, work + p + 3, static_cast<size_t>(n - p - 3));
            --n;
        }
        ++p;
    }
    return n;
}

// slice_type to 0 I, 1 P, 2 B, -1.
int32_t H264FrameType(uint32_t sliceType)
{
    // Types 5 to 7 mean the same as 0 to 2, with the promise that all slices of the picture share
    // the type. SP and SI slices (3, 4, 8, 9) fall to -1.
    switch (sliceType) {
        case 0: case 5: return 1;
        case 1: case 6: return 2;
        case 2: case 7: return 0;
        default: return -1;
    }
}

// 24-bit start code scan: calls f(position of the byte after the start
// code) for each one whose next byte lies inside the buffer; stops when f
// returns true.
template <typename F>
bool ForEachStartCode(const uint8_t* data, int32_t length, F f)
{
    if (data == nullptr) {
        return false;
    }
    // i stands on the 01 byte, so the two bytes before it exist from i = 2 on. The four-byte form
    // 00 00 00 01 is found too, since its last three bytes match.
    for (int32_t i = 2; i + 1 < length; ++i) {
        if (data[i] == 1 && data[i - 1] == 0 && data[i - 2] == 0 && f(i + 1)) {
            return true;
        }
    }
    return false;
}

// Keeps the low 32 bits: 2^32 + 5 becomes 5 and -1 stays -1. Oversized header fields thus wrap in
// one defined way.
int32_t ToInt(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace

// ---- H.264 ----

CH264ESParser::~CH264ESParser()
{
    if (m_handle != nullptr) {
        H264_Parser_Close(m_handle);
    }
}

// Opens the library handle on the first call and keeps it for later ones. A negative result marks
// the type as unknown, but width, height and a nonzero frameRate in info stay as the caller passed
// them.
int CH264ESParser::ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info)
{
    if (info == nullptr) {
        return -1;
    }
    if (m_handle == nullptr) {
        m_handle = H264_Parser_Open();
    }
    H264ParserInput in{data, length, 0};
    H264ParserOutput out;
    std::memset(&out, 0, sizeof(out));
    const int result = m_handle != nullptr ? H264_Parser_Start(m_handle, &in, &out) : -1;
    if (result < 0) {
        info->frameSubType = static_cast<uint32_t>(-1);
    } else {
        info->width = out.width;
        info->height = out.height;
        info->frameSubType = static_cast<uint32_t>(out.frameType);
        info->frameRate = out.frameRate;
    }
    // Runs after success and failure alike, so callers can divide by frameRate without testing for
    // zero.
    if (info->frameRate == 0) {
        info->frameRate = 25;
    }
    return result;
}

// Finds the first slice unit (type 1, or 5 for IDR) and decodes the second Exp-Golomb code after
// its header. Gives -1 if the buffer has no such slice.
int CH264ESParser::GetFrameType(const uint8_t* data, int32_t length)
{
    int type = -1;
    ForEachStartCode(data, length, [&](int32_t p) {
        // The low five bits are the unit type: 0x65 gives 5 and 0x67 gives 7.
        const int nal = data[p] & 0x1F;
        if (nal != 1 && nal != 5) {
            return false;
        }
        CSPBitReader br;
        br.Init(data + p + 1, length - p - 1);
        // Passes over first_mb_in_slice; the codes have no fixed length, so slice_type can be
        // reached only by decoding what stands before it.
        br.ReadUE();
        type = H264FrameType(br.ReadUE());
        return true;
    });
    return type;
}

bool CH264ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    return ForEachStartCode(data, length, [&](int32_t p) {
        const int nal = data[p] & 0x1F;
        return nal == 1 || nal == 5;
    });
}

bool CH264ESParser::IsNewFrame(const uint8_t* data, int32_t length)
{
    return ForEachStartCode(data, length, [&](int32_t p) {
        const int nal = data[p] & 0x1F;
        if (nal == 1 || nal == 5) {
            // The first code of a slice is its first macroblock, and 0 is coded as the single bit
            // 1. A set top bit therefore means the slice begins a picture; a later slice gives
            // false and the scan goes on.
            return p + 1 < length && (data[p + 1] & 0x80) != 0;
        }
        // SEI, sequence and picture parameter sets and the access unit delimiter (6 to 9) stand
        // before the slices of a picture, so they open a new frame as well.
        return nal >= 6 && nal <= 9;
    });
}

// Besides filling info, this stores the field widths and flags that ParseSliceHeader and
// GetFieldType need, so it must run first for the stream. It returns 0 even for a refused set;
// info then stays all zero, and a width of 0 tells the caller.
int CH264ESParser::ParseSPS(const uint8_t* data, int32_t length, SPSInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    std::memset(info, 0, sizeof(*info));
    uint8_t work[kWorkSize];
    const int32_t n = PrepareNal(data, length, work, false);
    Ravud::CBitReader br(work, static_cast<size_t>(n));
    // Chroma fields and scaling lists as this parser has always read them;
    // the size is the one shown (the cropping applied).
    Ravud::H264SpsRules rules;
    rules.fourHighProfilesOnly = !m_everyHighProfile;
    rules.eightScalingLists = true;
    rules.maxPocCycle = 15;
    Ravud::H264Sps sps;
    const Ravud::SpsRead read = Ravud::readH264Sps(br, sps, rules);
    // Stored before the refusal test, so a refused set still replaces this width, while the order
    // count fields and m_frameMbsOnly keep their earlier values.
    m_log2MaxFrameNumMinus4 = ToInt(sps.log2MaxFrameNumMinus4);
    if (read == Ravud::SpsRead::kRefused) {
        return 0;
    }
    m_pocType = static_cast<int32_t>(sps.pocType);
    m_log2MaxPocLsbMinus4 = ToInt(sps.log2MaxPocLsbMinus4);
    // The standard allows 0 to 12. Treating the type as 2 makes ParseSliceHeader skip the order
    // count and report -1 with pocBits 0.
    if (m_pocType == 0 && m_log2MaxPocLsbMinus4 > 12) {
        m_pocType = 2;  // out of range: order unknown
    }
    // Falls back to the coded size when cropping leaves nothing in either direction, so that both
    // values come from the same source.
    const bool shown = sps.width() > 0 && sps.height() > 0;
    info->width = ToInt(shown ? sps.width() : sps.codedWidth());
    info->height = ToInt(shown ? sps.height() : sps.codedHeight());
    m_frameMbsOnly = sps.frameMbsOnly ? 1 : 0;
    info->interlaced = sps.frameMbsOnly ? 0 : 1;
    if (sps.timing && sps.unitsInTick != 0) {
        // H.264 counts two ticks for each frame: 50 / (2 * 1) gives 25, and 60000 / (2 * 1001) is
        // cut to 29. The 64-bit product keeps large tick values from overflowing.
        info->rate = static_cast<int32_t>(sps.timeScale / (2 * static_cast<uint64_t>(sps.unitsInTick)));
    }
    if (info->rate == 0) {
        info->rate = 25;
    }
    return 0;
}

// Reads the fields in bitstream order, with widths taken from the last ParseSPS. info is not
// cleared here: fieldType and idr are written only on some paths, so both must be 0 on entry.
int CH264ESParser::ParseSliceHeader(const uint8_t* data, int32_t length, SliceHeaderInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    uint8_t work[kWorkSize];
    const int32_t n = PrepareNal(data, length, work, false);
    CSPBitReader br;
    br.Init(work, n);
    info->firstUnit = ToInt(br.ReadUE());
    const uint32_t sliceType = br.ReadUE();
    info->sliceType = ToInt(sliceType);
    info->frameType = H264FrameType(sliceType);
    br.ReadUE();  // pic_parameter_set_id
    // frame_num is 4 bits wide for a stored value of 0 and 8 bits for 4. The sum is made in 64
    // bits so that a wild stored value can't overflow it.
    info->frameNumber = static_cast<int32_t>(ReadBits(br, static_cast<int64_t>(m_log2MaxFrameNumMinus4) + 4));
    // The field flag is in the stream only if the sequence allows field coding, and the bottom
    // flag only if the field flag is set. The result is 1 for top, 2 for bottom and 3 for a whole
    // frame.
    if (m_frameMbsOnly == 0 && br.Read(1)) {
        info->fieldType = br.Read(1) ? 2 : 1;
    }
    if (info->fieldType == 0) {
        info->fieldType = 3;
    }
    // The unit's type: the byte after the first start code.
    for (int32_t i = 0; i + 3 < length && i < 4; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            info->idr = (data[i + 3] & 0x1F) == 5 ? 1 : 0;
            break;
        }
    }
    // idr_pic_id is present only in IDR slices and stands before the order count; without this
    // read pocLsb would start at the wrong bit.
    if (info->idr != 0) {
        br.ReadUE();  // idr_pic_id
    }
    info->pocLsb = m_pocType == 0 ? static_cast<int32_t>(ReadBits(br, static_cast<int64_t>(m_log2MaxPocLsbMinus4) + 4))
                                  : -1;
    // Tells the caller where pocLsb wraps: a stored 4 gives 8 bits, so values run from 0 to 255.
    info->pocBits = m_pocType == 0 ? m_log2MaxPocLsbMinus4 + 4 : 0;
    return 0;
}

// Gives 0 with no slice, 1 for top field, 2 for bottom field and 3 for a frame. The scan runs to
// the end of the buffer, so the last slice decides. Needs the widths stored by ParseSPS.
int CH264ESParser::GetFieldType(const uint8_t* data, int32_t length)
{
    int result = 0;
    if (data == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i + 4 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const int nal = data[i + 3] & 0x1F;
        if (nal != 1 && nal != 5) {
            continue;
        }
        CSPBitReader br;
        br.Init(data + i + 4, length - i - 4);
        br.ReadUE();
        br.ReadUE();
        br.ReadUE();
        // frame_num is read only to reach the field flag behind it.
        ReadBits(br, static_cast<int64_t>(m_log2MaxFrameNumMinus4) + 4);
        result = 3;
        if (m_frameMbsOnly == 0 && br.Read(1)) {
            result = br.Read(1) ? 2 : 1;
        }
    }
    return result;
}

// ---- SVAC ----

namespace {

int SvacNalType(uint8_t header)
{
    // The type sits in bits 2 to 5 of the header byte: 0x1C >> 2 gives 7. ParseSliceHeader splits
    // the byte the same way, by skipping 2 bits, reading 4 and skipping 2.
    return (header >> 2) & 0x0F;
}

}  // namespace

// Walks the units up to the first picture unit, which gives the type, and remembers the last
// sequence unit (7) on the way. ParseSvacSequenceHeader then reads size and rate from there.
int CSvacESParser::ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info)
{
    if (data == nullptr || info == nullptr) {
        return 0;
    }
    int32_t type = -1;
    int32_t sequence = -1;
    for (int32_t i = 0; i < length - 4; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const int nal = SvacNalType(data[i + 3]);
        if (nal == 1 || nal == 3) {
            type = 1;
            break;
        }
        if (nal == 2 || nal == 4) {
            type = 0;
            break;
        }
        if (nal == 7) {
            // Points at the header byte and not at the start code, because ParseSvacSequenceHeader
            // expects the header byte first.
            sequence = i + 3;
        }
    }
    info->frameSubType = static_cast<uint32_t>(type);
    // Without a sequence unit the buffer itself is taken to begin with the header byte.
    const int32_t from = sequence < 0 ? 0 : sequence;
    if (length > from) {
        ParseSvacSequenceHeader(data + from, length - from, &info->width, &info->height, &info->frameRate);
    }
    if (info->frameRate == 0) {
        info->frameRate = 25;
    }
    return 0;
}

int CSvacESParser::GetFrameType(const uint8_t* data, int32_t length)
{
    // Without a picture unit the answer stays 1, unlike the H.264 parser, which gives -1.
    int type = 1;
    ForEachStartCode(data, length, [&](int32_t p) {
        const int nal = SvacNalType(data[p]);
        if (nal >= 1 && nal <= 4) {
            type = (nal == 2 || nal == 4) ? 0 : 1;
            return true;
        }
        return false;
    });
    return type;
}

bool CSvacESParser::HasPicture(const uint8_t* data, int32_t length)
{
    return ForEachStartCode(data, length, [&](int32_t p) {
        const int nal = SvacNalType(data[p]);
        return nal >= 1 && nal <= 4;
    });
}

bool CSvacESParser::IsNewFrame(const uint8_t* data, int32_t length)
{
    return ForEachStartCode(data, length, [&](int32_t p) {
        const int nal = SvacNalType(data[p]);
        // Each picture unit counts, since no slice position is tested here; types 5 to 9 count
        // too.
        return nal >= 1 && nal <= 9;
    });
}

// Reads from the byte after the unit header and keeps m_frameOnly, which ParseSliceHeader needs to
// know whether field flags are present. Returns 0 on all paths.
int CSvacESParser::ParseSPS(const uint8_t* data, int32_t length, SPSInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    std::memset(info, 0, sizeof(*info));
    uint8_t work[kWorkSize];
    const int32_t n = PrepareNal(data, length, work, false);
    CSPBitReader br;
    br.Init(work, n);
    SkipBits(br, 16);
    br.ReadUE();
    SkipBits(br, 2);
    br.ReadUE();
    br.ReadUE();
    // The size is coded in blocks of 16, less one: 119 gives (119 + 1) * 16 = 1920.
    info->width = ToInt((static_cast<int64_t>(br.ReadUE()) + 1) * 16);
    info->height = ToInt((static_cast<int64_t>(br.ReadUE()) + 1) * 16);
    m_frameOnly = static_cast<int32_t>(br.Read(1));
    SkipBits(br, 2);
    // The second flag is read only if the first is set, so a clear first flag uses up one bit and
    // ends the parse with the default rate.
    if (br.Read(1) && br.Read(1)) {
        const uint32_t num = br.Read(32);
        const uint32_t scale = br.Read(32);
        SkipBits(br, 1);
        if (num != 0) {
            info->rate = ToInt(scale / num);
        }
    }
    if (info->rate == 0) {
        info->rate = 25;
    }
    return 0;
}

int CSvacESParser::ParseSliceHeader(const uint8_t* data, int32_t length, SliceHeaderInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    uint8_t work[kWorkSize];
    // The header byte is kept here because the unit type decides which fields follow.
    const int32_t n = PrepareNal(data, length, work, true);
    CSPBitReader br;
    br.Init(work, n);
    SkipBits(br, 2);
    const uint32_t nal = br.Read(4);
    SkipBits(br, 2);
    br.ReadUE();
    info->frameNumber = static_cast<int32_t>(br.Read(8));
    // Units 2 and 4, the ones GetFrameType reports as 0, have one more code in front of the field
    // flags.
    if (nal == 2 || nal == 4) {
        br.ReadUE();
    }
    if (m_frameOnly == 0 && br.Read(1)) {
        info->fieldType = br.Read(1) ? 2 : 1;
    }
    if (info->fieldType == 0) {
        info->fieldType = 3;
    }
    info->firstUnit = ToInt(br.ReadUE());
    const uint32_t sliceType = br.ReadUE();
    info->sliceType = ToInt(sliceType);
    // Guards the six-entry table; its order matches H264FrameType for slice types 0 to 5.
    if (sliceType > 5) {
        info->frameType = -1;
    } else {
        static const int32_t types[6] = {1, 2, 0, 1, 2, 0};
        info->frameType = types[sliceType];
    }
    return 0;
}

// The size is in bits, not bytes. The buffer is borrowed and must outlive the reader. Null data
// gives size 0, so later reads fail with -1 instead of touching the pointer.
int SvacBitReader::Init(const uint8_t* data, int64_t bits)
{
    if (bits < 0) {
        return -1;
    }
    m_data = data;
    m_size = data == nullptr ? 0 : bits;
    m_pos = 0;
    return 0;
}

// A read that doesn't fit returns -1 and leaves the position alone. With at most 8 bits the value
// is 0 to 255, so -1 can't be mistaken for data.
int SvacBitReader::ReadBits(int n)
{
    if (n < 0 || n > 8 || m_pos + n > m_size) {
        return -1;
    }
    const int value = static_cast<int>(Ravud::peekBits(m_data, static_cast<uint64_t>(m_size),
                                                       static_cast<uint64_t>(m_pos), static_cast<unsigned>(n)));
    m_pos += n;
    return value;
}

// Decodes one Exp-Golomb code: a run of zeros, a 1, then as many bits as there were zeros. For
// 00101 there are two zeros and the last bits are 01, so the value is 4 - 1 + 1 = 4. After a
// failure the position stays behind the zeros.
int64_t SvacBitReader::ReadUE()
{
    int zeros = 0;
    for (;;) {
        if (m_pos >= m_size) {
            return -1;  // the run of zeros reaches the end
        }
        if (Ravud::peekBits(m_data, static_cast<uint64_t>(m_size), static_cast<uint64_t>(m_pos), 1) != 0) {
            break;
        }
        ++zeros;
        ++m_pos;
    }
    // With at most 62 zeros the largest value is 2^63 - 2, which still fits int64_t.
    if (zeros > 62 || m_pos + 1 + zeros > m_size) {
        return -1;
    }
    ++m_pos;  // the 1 bit
    int64_t bits = 0;
    for (int left = zeros; left > 0;) {
        // Takes at most 32 bits at a time; a run of 40 is read as 32 and then 8.
        const int take = left < 32 ? left : 32;
        bits = (bits << take) | Ravud::peekBits(m_data, static_cast<uint64_t>(m_size), static_cast<uint64_t>(m_pos),
                                                static_cast<unsigned>(take));
        m_pos += take;
        left -= take;
    }
    return (static_cast<int64_t>(1) << zeros) - 1 + bits;
}

// Expects the header byte at data[0]. The return value is 0 in each case: a header that ends
// before the size leaves all three outputs untouched, and one without timing leaves rate as it
// was.
int ParseSvacSequenceHeader(const uint8_t* data, int32_t length, int32_t* width, int32_t* height, int32_t* rate)
{
    if (data == nullptr || length <= 0 || width == nullptr || height == nullptr || rate == nullptr) {
        return 0;
    }
    // The low bit of the first byte says that a second header byte follows. If length is 1 in that
    // case, the bit count is negative and Init refuses it.
    const int32_t header = (data[0] & 1) ? 2 : 1;
    SvacBitReader br;
    if (br.Init(data + header, (static_cast<int64_t>(length) - header) * 8) != 0) {
        return 0;
    }
    // The fields are read left to right for their position only, and the first failed read ends
    // the parse.
    if (br.ReadBits(8) < 0 || br.ReadBits(8) < 0 || br.ReadUE() < 0 || br.ReadBits(2) < 0 || br.ReadUE() < 0 ||
        br.ReadUE() < 0) {
        return 0;
    }
    // Sizes wrap as the 32-bit fields they are; a damaged code may read up
    // to 2^62.
    auto times16 = [](int64_t ue) {
        // A failed ReadUE gives -1, which wraps to 0 in the unsigned sum, so a missing size comes
        // out as 0.
        return ToInt(static_cast<int64_t>(static_cast<uint32_t>((static_cast<uint64_t>(ue) + 1) * 16u)));
    };
    const int32_t w = times16(br.ReadUE());
    int32_t h = times16(br.ReadUE());
    // Sizes are multiples of 16, so 1080 lines are coded as 68 * 16 = 1088. The usual height is
    // put back before any doubling.
    if (w == 1920 && h == 1088) {
        h = 1080;
    } else if (w == 1280 && h == 736) {
        h = 720;
    }
    *width = w;
    *height = h;
    br.ReadBits(1);
    br.ReadBits(1);
    // This flag doubles both sides, so 1920 x 1080 becomes 3840 x 2160.
    if (br.ReadBits(1) == 1) {
        *width = ToInt(static_cast<int64_t>(w) * 2);
        *height = ToInt(static_cast<int64_t>(h) * 2);
    }
    if (br.ReadBits(1) == 0 || br.ReadBits(1) == 0) {
        return 0;
    }
    uint32_t num = 0;
    uint32_t scale = 0;
    // ReadBits takes at most 8 bits, so each 32-bit value is built from four reads, high byte
    // first.
    for (int i = 0; i < 4; ++i) {
        num = (num << 8) | (static_cast<uint32_t>(br.ReadBits(8)) & 0xFF);
    }
    for (int i = 0; i < 4; ++i) {
        scale = (scale << 8) | (static_cast<uint32_t>(br.ReadBits(8)) & 0xFF);
    }
    *rate = num != 0 ? ToInt(scale / num) : 0;
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
