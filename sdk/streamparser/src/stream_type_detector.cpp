/*
 * Decides which container or vendor format a run of bytes holds. Detect slides a four-byte
 * big-endian window over the data; CheckWindow runs the marker tests of CheckMagic and CheckTail
 * on it and, when none decides, feeds start codes to the codec statistics. The first successful
 * marker test ends the scan, and only a scan without one asks CheckElementaryStream. Counters and
 * statistics are members that Detect does not reset, so they add up over successive calls.
 * m_lacking notes a test that ran out of bytes, and m_tentative that more data could change the
 * answer.
 */
#include "streamparser/stream_type.h"

#include <climits>
#include <cstring>

#include "infra/byte_reader.h"

namespace Korvex {
namespace StreamParser {

namespace {

// The first character lands in the top byte, the order in which the sliding window collects bytes:
// R, I, F, F gives 0x52494646.
constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    // The step through uint8_t keeps a char above 0x7F from sign-extending into the higher bytes.
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d));
}

// n bytes at a position that may be negative or past the data; null then.
const uint8_t* bytesAt(CLogicData* data, int64_t position, int32_t n)
{
    // Positions are 64-bit sums that include lengths read from the stream, so they can pass the
    // 32-bit range; without this test the cast below would wrap to an unrelated place.
    if (position < 0 || position > INT32_MAX) {
        return nullptr;
    }
    return data->GetData(static_cast<int32_t>(position), n);
}

using Ravud::getBe32;
using Ravud::getLe16;
using Ravud::getLe32;

// 0x1F2 is not among these codes; CheckMagic counts it separately.
bool isOldFormatCode(uint32_t value)
{
    return value == 0x000001F0 || (value >= 0x000001FA && value <= 0x000001FD);
}

// This range also covers the old-format codes, so CheckMagic has to try the old layouts before the
// program-stream walk.
bool isProgramStreamCode(uint32_t value) { return value >= 0x000001BA && value <= 0x000001FF; }

const uint8_t kAsfGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                              0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kIfvGuid[16] = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11,
                              0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

bool isRealMediaChunk(uint32_t value)
{
    return value == fourcc('.', 'R', 'M', 'F') || value == fourcc('P', 'R', 'O', 'P') ||
           value == fourcc('M', 'D', 'P', 'R') || value == fourcc('C', 'O', 'N', 'T') ||
           value == fourcc('D', 'A', 'T', 'A') || value == fourcc('I', 'N', 'D', 'X');
}

// The ZEV private format's group and frame headers, as the detector checks
// them: without a file header, so a resolution code leaves the size as given.
bool zevGroupHeader(const uint8_t* g, int32_t* width, int32_t* height)
{
    // Little-endian 1 is the byte run 01 00 00 00, the same bytes that CheckTail sees as window
    // 0x01000000.
    if (getLe32(g) != 1) {
        return false;
    }
    uint32_t kind = getLe32(g + 12);
    if (kind != 0x1000 && kind != 0x1001) {
        return false;
    }
    // The subtraction is unsigned, so a value below 4096 wraps to a huge number and fails the
    // limit too. One comparison thus accepts 4096 to 4099 for kind 0x1000 and 4096 to 4102 for
    // 0x1001.
    uint32_t count = getLe32(g + 16) - 4096u;
    if (count > (kind == 0x1000 ? 3u : 6u)) {
        return false;
    }
    uint32_t at24 = getLe32(g + 24);
    if (!((at24 >= 0x1001 && at24 <= 0x1007) || (at24 >= 0x2001 && at24 <= 0x3001))) {
        return false;
    }
    if (kind == 0x1000) {
        uint32_t code = getLe32(g + 20);
        // Outside the code range the same four bytes are two 16-bit numbers: 60 01 20 01 reads as
        // 0x01200160, which gives width 352 and height 288.
        if (code < 0x1001 || code > 0x1008) {
            *width = getLe16(g + 20);
            *height = getLe16(g + 22);
        }
    }
    return true;
}

bool zevFrameHeader(const uint8_t* f, int32_t width, int32_t height)
{
    // The 16-bit kind selects the length limit. Reading up to the length field takes 20 bytes from
    // f.
    uint32_t kind = getLe16(f);
    uint32_t length = getLe32(f + 16);
    if (kind >= 0x1003 && kind <= 0x1005) {
        // The limit is one picture at 1.5 bytes per pixel, 152064 for 352 x 288. The 64-bit
        // product cannot overflow, and a size left at 0 admits only length 0.
        uint64_t limit = static_cast<uint64_t>(static_cast<uint32_t>(width)) * static_cast<uint32_t>(height) * 3 / 2;
        return length <= limit;
    }
    if (kind == 0x1001 || kind == 0x1002) {
        return length <= 1024;
    }
    if (kind == 0x2001 || kind == 0x2002 || (kind >= 0x3001 && kind <= 0x3003)) {
        return length <= 5120;
    }
    return false;
}

// Start codes the program-stream walk examines before it gives up; a real
// stream reports after four, so this only bounds the work on junk full of
// start codes that never chain.
const int kChainLimit = 16;

}  // namespace

// Needs 24 readable bytes at h. The kind byte, the length range and the checksum must all hold;
// CheckMagic uses it for both the KXAV and the ZLAV markers.
bool IsValidKavHeader(const uint8_t* h)
{
    switch (h[4]) {
    case 0x80:
    case 0xF0:
    case 0xF1:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
        break;
    default:
        return false;
    }
    // A length with its top bit set turns negative here and is refused together with those above
    // 10 MiB.
    int32_t length = static_cast<int32_t>(getLe32(h + 12));
    if (length < 0 || length > 10485760) {
        return false;
    }
    // Byte 23 holds the sum of the 23 bytes before it, modulo 256; the cast back to uint8_t drops
    // the carries.
    uint8_t sum = 0;
    for (int i = 0; i < 23; ++i) {
        sum = static_cast<uint8_t>(sum + h[i]);
    }
    return sum == h[23];
}

// Reads like bytesAt but records in m_lacking when the range ends past the data. A negative
// position is not recorded, because more bytes at the end would not cure it.
const uint8_t* CStreamTypeDetector::BytesAt(CLogicData* data, int64_t position, int32_t n)
{
    const uint8_t* p = bytesAt(data, position, n);
    if (p == nullptr && position >= 0 && position + n > data->GetSize()) {
        m_lacking = true;
    }
    return p;
}

// On false, *out keeps its old value, so callers look at the result before they use the number.
bool CStreamTypeDetector::Be32At(CLogicData* data, int64_t position, uint32_t* out)
{
    const uint8_t* p = BytesAt(data, position, 4);
    if (p == nullptr) {
        return false;
    }
    *out = getBe32(p);
    return true;
}

bool CStreamTypeDetector::Counting() const
{
    // Or-ing the counters gives nonzero as soon as one of them has left 0, even if its marker was
    // seen just once.
    return (m_dvr | m_jvs | m_h3c | m_f2 | m_kxpt | m_c7 | m_dali | m_lvff | m_pu80 | m_star | m_mp4 | m_f0) != 0;
}

int CStreamTypeDetector::Detect(CLogicData* data)
{
    // Set before the early returns, so that null or too little data also counts as an open answer.
    m_tentative = true;
    if (data == nullptr) {
        return SP_STREAM_UNKNOWN;
    }
    const int32_t size = data->GetSize();
    if (size < kMinBytes) {
        // Nothing is consumed, so the same bytes can be examined again once more have arrived.
        data->Consume(0);
        return SP_STREAM_UNKNOWN;
    }
    // Only this flag starts afresh with each scan; the marker counters carry on from earlier
    // calls.
    m_lacking = false;
    // All ones in the unread places keep the first three, incomplete windows from looking like a
    // marker or a start code.
    uint32_t window = 0xFFFFFFFFu;
    for (int32_t p = 0; p < size; ++p) {
        window = (window << 8) | data->GetByte(p);
        // The window ends at p, so its first byte is at p - 3; this is -3 to -1 for the first
        // three windows, and the tests must cope with that.
        const int32_t position = p - 3;
        int type = CheckWindow(data, window, position);
        if (type != SP_STREAM_UNKNOWN) {
            // Consumes up to the matching window and not past it, so the marker itself is still
            // there for whatever reads the stream next.
            data->Consume(position > 0 ? position : 0);
            // A test that ran out of bytes before this window might have
            // decided otherwise with more of them.
            m_tentative = m_lacking;
            return type;
        }
    }
    // The last three bytes stay, since a marker may be cut by the end of the data. Three bytes
    // never fill a window, so nothing already counted is counted again.
    data->Consume(size - 3);
    // Reached only when no marker decided, so a container marker anywhere in the data outranks the
    // codec statistics.
    const int type = CheckElementaryStream();
    // The statistics speak only for the bytes seen: a marker that must
    // repeat may still reach its count further on.
    m_tentative = type == SP_STREAM_UNKNOWN || m_lacking || Counting();
    return type;
}

int CStreamTypeDetector::CheckWindow(CLogicData* data, uint32_t window, int32_t position)
{
    int type = CheckMagic(data, window, position);
    // 00 00 01 xx is a start code and its last byte the code. Windows that a marker test has
    // decided are not counted.
    if (type == SP_STREAM_UNKNOWN && (window >> 8) == 1) {
        AddStartCode(static_cast<uint8_t>(window));
    }
    return type;
}

// The codec is still unknown, so the same byte is read by the rules of MPEG-4, MPEG-2, H.264,
// H.265 and SVAC in turn, and each keeps its own evidence.
void CStreamTypeDetector::AddStartCode(uint8_t code)
{
    ++m_startCodes;
    if (code == 0xB6 && m_mpeg4Vops < INT32_MAX) {
        ++m_mpeg4Vops;
    }
    const uint8_t previous = m_mpeg2Previous;
    // Counts neighbours that follow the MPEG-2 order of sequence, group, picture and slice. The
    // run B3 B5 B8 00 B5 01 scores three: B3-B5, B8-00 and 00-B5.
    if ((previous == 0xB3 && (code == 0xB5 || code == 0xB8)) || (previous == 0xB8 && (code == 0xB5 || code == 0x00)) ||
        (previous == 0x00 && (code == 0xB5 || code == 0x01))) {
        if (m_mpeg2Pairs < INT32_MAX) {
            ++m_mpeg2Pairs;
        }
    }
    m_mpeg2Previous = code;

    // The low five bits are the H.264 unit type: 0x67 gives 7 and 0x68 gives 8, a sequence
    // parameter set directly followed by a picture parameter set. Another start code between the
    // two breaks the pair.
    const int t264 = code & 0x1F;
    if (t264 == 8 && m_h264Previous == 7) {
        m_h264ParameterSets = true;
        if (m_h264Count < INT32_MAX) {
            ++m_h264Count;
        }
    }
    // Slices count even before a parameter set pair was seen; the verdict asks for both.
    if ((t264 == 1 || t264 == 5) && m_h264Count < INT32_MAX) {
        ++m_h264Count;
    }
    m_h264Previous = t264;

    // H.265 keeps its type in the six bits above the lowest one: 0x40, 0x42 and 0x44 give 32, 33
    // and 34.
    const int t265 = (code >> 1) & 0x3F;
    if (t265 == 32) {
        m_h265Vps = true;
    } else if (t265 == 33) {
        m_h265Sps = true;
    } else if (t265 == 34) {
        m_h265Pps = true;
    } else {
        // Any other type breaks the run, so parameter sets scattered through the data do not add
        // up. m_h265ParameterSets, once set, is not taken back here.
        m_h265Vps = m_h265Sps = m_h265Pps = false;
    }
    // The three parameter sets in a row decide, whatever follows them.
    if (m_h265Vps && m_h265Sps && m_h265Pps) {
        m_h265ParameterSets = true;
    }

    // This type sits in bits 2 to 5, so 0x1C gives 7 and 0x20 gives 8. As for H.264, the 7 must
    // come immediately before the 8.
    const int tSvac = (code >> 2) & 0x0F;
    if (tSvac == 8 && m_svacPrevious == 7) {
        m_svacParameterSets = true;
        if (m_svacCount < INT32_MAX) {
            ++m_svacCount;
        }
    }
    if (tSvac >= 1 && tSvac <= 4 && m_svacCount < INT32_MAX) {
        ++m_svacCount;
    }
    m_svacPrevious = tSvac;
}

// The order of the tests settles the case where several codecs have gathered enough evidence: the
// first one satisfied wins.
int CStreamTypeDetector::CheckElementaryStream() const
{
    if (m_startCodes == 0) {
        return SP_STREAM_UNKNOWN;
    }
    if (m_mpeg4Vops >= 3) {
        return SP_STREAM_MPEG4;
    }
    if (m_mpeg2Pairs >= 10) {
        return SP_STREAM_MPEG2;
    }
    // More than five means six: one parameter set pair and five slices are enough, as in 67 68 65
    // 41 41 41 41.
    if (m_h264ParameterSets && m_h264Count > 5) {
        return SP_STREAM_H264;
    }
    if (m_h265ParameterSets) {
        return SP_STREAM_H265;
    }
    if (m_svacParameterSets && m_svacCount > 5) {
        return SP_STREAM_SVAC;
    }
    return SP_STREAM_UNKNOWN;
}

// Tests one of three header layouts. The header's length must lead exactly to another old-format
// code, because the marker alone does not tell which layout applies.
bool CStreamTypeDetector::OldFormatHeader(CLogicData* data, uint32_t window, int32_t position, int layout)
{
    // For other windows the first four bytes of the data are tested instead of those at position.
    // Data that opens with an old-format code is therefore decided on the very first window, at
    // position -3.
    if (window < 0x000001FA || window > 0x000001FD) {
        const uint8_t* first = data->GetData(0, 4);
        return first != nullptr && isOldFormatCode(getBe32(first));
    }
    // Header length and the offset of the payload length, per layout, for
    // the FA/FC and the FB/FD windows.
    static const int32_t kHeader[3][2] = {{8, 16}, {16, 8}, {12, 20}};
    static const int32_t kLengthAt[3][2] = {{4, 12}, {12, 4}, {4, 12}};
    const int column = (window == 0x000001FA || window == 0x000001FC) ? 0 : 1;
    const int32_t header = kHeader[layout][column];
    const uint8_t* h = BytesAt(data, position, header);
    if (h == nullptr) {
        return false;
    }
    // Only the low 24 bits form the length; the top byte of the field is masked off.
    const uint32_t payload = getLe32(h + kLengthAt[layout][column]) & 0x00FFFFFFu;
    uint32_t after = 0;
    if (!Be32At(data, static_cast<int64_t>(position) + header, &after)) {
        return false;
    }
    // The payload must open with 00 00 00 01, with four zero bytes or with a 00 00 01 start code.
    if (after != 0x00000001 && after != 0x00000000 && (after >> 8) != 1) {
        return false;
    }
    uint32_t next = 0;
    // With layout 0, an FA window at 100 and a payload of 500, the next code must stand at 100 + 8
    // + 500 = 608.
    return Be32At(data, static_cast<int64_t>(position) + header + payload, &next) && isOldFormatCode(next);
}

// The third KXPT marker decides by itself. Before that, the length at offset 4 must lead over the
// 8-byte header to another KXPT.
bool CStreamTypeDetector::KxptHeader(CLogicData* data, int32_t position)
{
    if (m_kxpt < INT32_MAX) {
        ++m_kxpt;
    }
    if (m_kxpt >= 3) {
        return true;
    }
    const uint8_t* h = BytesAt(data, position, 8);
    uint32_t next = 0;
    return h != nullptr && Be32At(data, static_cast<int64_t>(position) + 8 + getLe32(h + 4), &next) &&
           next == fourcc('K', 'X', 'P', 'T');
}

// Follows packet lengths from start code to start code and accepts once four jumps have landed on
// another program-stream code. A jump that misses does not clear the successes; the walk just
// looks for the next code from there.
bool CStreamTypeDetector::ProgramStreamChain(CLogicData* data, int32_t position)
{
    const int64_t size = data->GetSize();
    int successes = 0;
    int examined = 0;
    uint32_t window = 0xFFFFFFFFu;
    int64_t p = position;
    // The walk's own window starts at the start code of the tested window.
    for (int64_t q = position; q < size; ++q) {
        window = (window << 8) | data->GetByte(static_cast<int32_t>(q));
        if (!isProgramStreamCode(window)) {
            continue;
        }
        p = q - 3;
        if (++examined > kChainLimit) {
            return false;
        }
        const int64_t left = size - p;
        int64_t next = -1;
        if (window == 0x000001BA) {
            if (left <= 10) {
                m_lacking = true;
                return false;
            }
            next = p + 14 + (data->GetByte(static_cast<int32_t>(p + 13)) & 7);
        } else if (window == 0x000001BB) {
            if (left <= 9) {
                m_lacking = true;
                return false;
            }
            // After 12 bytes of system header come entries of three bytes whose first byte has its
            // top bit set. The 00 that opens the next start code ends the list.
            int64_t entry = p + 12;
            while (entry < size && (data->GetByte(static_cast<int32_t>(entry)) & 0x80) != 0) {
                entry += 3;
            }
            if (size - entry < 4) {
                m_lacking = true;
                return false;
            }
            next = entry;
        } else {
            uint16_t length = 0;
            if (left < 3 || !data->ReadUInt16BE(static_cast<int32_t>(p + 4), &length)) {
                m_lacking = true;
                return false;
            }
            // The 16-bit length counts the bytes after the six of start code and length field.
            next = p + 6 + length;
            // The packet runs past the data, so whether a code follows it cannot be told yet;
            // m_lacking keeps the answer open.
            if (next >= size) {
                m_lacking = true;
                return false;
            }
        }
        uint32_t code = 0;
        if (Be32At(data, next, &code) && isProgramStreamCode(code)) {
            if (++successes >= 4) {
                return true;
            }
        }
        // Continue at the expected place with a fresh window.
        q = next - 1;
        window = 0xFFFFFFFFu;
    }
    // The data ended before the fourth success, and more of it might complete the chain.
    m_lacking = true;
    return false;
}

// The tests run as a priority list, and the first success decides. Where a marker matches but its
// follow-up check fails, the code often goes straight to CheckTail, so the tests in between are
// skipped for that window.
int CStreamTypeDetector::CheckMagic(CLogicData* data, uint32_t window, int32_t position)
{
    // Widened so that adding a 32-bit length from the stream cannot overflow.
    const int64_t pos = position;
    uint32_t value = 0;

    // 1: RIFF with its form type.
    if (window == fourcc('R', 'I', 'F', 'F')) {
        if (Be32At(data, pos + 8, &value)) {
            if (value == fourcc('A', 'V', 'I', ' ')) {
                return SP_STREAM_AVI;
            }
            if (value == fourcc('W', 'A', 'V', 'E')) {
                return SP_STREAM_WAV;
            }
        }
        return CheckTail(data, window, position);
    }
    // 2
    if (window == fourcc('K', 'X', 'I', 'I') && position == 0) {
        return SP_STREAM_KXAV;
    }
    // 3
    if (window == fourcc('K', 'X', 'A', 'V') || window == fourcc('k', 'x', 'a', 'v')) {
        const uint8_t* h = BytesAt(data, pos, 24);
        if (h != nullptr && IsValidKavHeader(h)) {
            return SP_STREAM_KXAV;
        }
        return CheckTail(data, window, position);
    }
    // 4: the maker's old layouts.
    for (int layout = 0; layout < 3; ++layout) {
        if (OldFormatHeader(data, window, position, layout)) {
            return SP_STREAM_KX_OLD;
        }
    }
    if (window == fourcc('K', 'X', 'P', 'T') && KxptHeader(data, position)) {
        return SP_STREAM_KX_OLD;
    }
    // 5
    if (window == 0x000001F2) {
        if (++m_f2 >= 6) {
            return SP_STREAM_KX_OLD;
        }
        return CheckTail(data, window, position);
    }
    // 6
    if (window == 0x000001F0) {
        const uint8_t* h = BytesAt(data, pos, 8);
        if (h != nullptr) {
            // The length at offset 6 follows an 8-byte header. The next code is looked for right
            // behind the payload and, failing that, 8 bytes further on.
            const int64_t n = 8 + getLe16(h + 6);
            bool audio = Be32At(data, pos + n, &value) && value == 0x000001F0;
            if (!audio) {
                audio = Be32At(data, pos + n + 8, &value) && isOldFormatCode(value);
            }
            if (audio) {
                const int32_t before = m_f0;
                if (m_f0 < INT32_MAX) {
                    ++m_f0;
                }
                // The value before the increment is compared, so the twelfth chained F0 decides,
                // not the eleventh.
                if (before > 10) {
                    return SP_STREAM_KX_OLD;
                }
            }
        }
        return CheckTail(data, window, position);
    }
    // 7
    if (window == fourcc('S', 'S', 'A', 'V')) {
        const uint8_t* h = BytesAt(data, pos, 25);
        // The header has 25 bytes with the payload length at 21, and the next SSAV must follow
        // directly.
        if (h != nullptr && Be32At(data, pos + 25 + getLe32(h + 21), &value) && value == fourcc('S', 'S', 'A', 'V')) {
            return SP_STREAM_SSAV;
        }
        return CheckTail(data, window, position);
    }
    // 8: pack, system header or PES.
    if (window == 0x000001BA || window == 0x000001BB || (window >= 0x000001BC && window <= 0x000001FF)) {
        if (ProgramStreamChain(data, position)) {
            return SP_STREAM_PS;
        }
        return CheckTail(data, window, position);
    }
    // 9
    if (window == 0xA1DCAB8C) {
        const uint8_t* g = BytesAt(data, pos, 16);
        if (g != nullptr && std::memcmp(g, kAsfGuid, 16) == 0) {
            return SP_STREAM_ASF;
        }
        return CheckTail(data, window, position);
    }
    // 10
    if (window == fourcc('f', 't', 'y', 'p') || window == fourcc('m', 'o', 'o', 'v') ||
        window == fourcc('m', 'd', 'a', 't')) {
        // The three names share one counter, so an ftyp and a later moov are enough.
        if (++m_mp4 >= 2) {
            return SP_STREAM_MP4;
        }
        return CheckTail(data, window, position);
    }
    // 11-13: magics that count only at the start.
    if (window == 0x1A45DFA3 && position == 0) {
        return SP_STREAM_MKV;
    }
    if (window == fourcc('4', 'H', 'K', 'H') && position == 0) {
        return SP_STREAM_ZEV_PRIVATE;
    }
    // Only three bytes are compared; the fourth one of the window may have any value.
    if ((window >> 8) == 0x464C56 && position == 0) {
        return SP_STREAM_FLV;
    }
    // 14
    if (window == fourcc('N', 'W', 'J', 'K')) {
        const uint8_t* h = BytesAt(data, pos, 16);
        if (h != nullptr && h[11] == 0x40 && Be32At(data, pos + 16 + getLe32(h + 4), &value) &&
            value == fourcc('n', 'w', 'j', 'k')) {
            return SP_STREAM_LIYUAN;
        }
        return CheckTail(data, window, position);
    }
    // 15: ten transport packets in a row.
    if ((window >> 24) == 0x47) {
        bool all = position >= 0;
        // The window's own 0x47 is followed by ten more at steps of 188, the last at pos + 1880.
        // Data that ends earlier fails the test but sets m_lacking.
        for (int k = 1; all && k <= 10; ++k) {
            const uint8_t* b = BytesAt(data, pos + 188 * k, 1);
            all = b != nullptr && b[0] == 0x47;
        }
        if (all) {
            return SP_STREAM_TS;
        }
        return CheckTail(data, window, position);
    }
    // 16
    if (window == fourcc('Z', 'L', 'A', 'V') || window == fourcc('z', 'l', 'a', 'v')) {
        const uint8_t* h = BytesAt(data, pos, 24);
        if (h != nullptr && IsValidKavHeader(h)) {
            return SP_STREAM_ZLAV;
        }
        return CheckTail(data, window, position);
    }
    // 17
    if (window == 0x57130000) {
        if (++m_h3c >= 6) {
            return SP_STREAM_H3C;
        }
        return CheckTail(data, window, position);
    }
    // 18: never reached for 00 00 01 C7, which test 8 claims first.
    if (window == 0x000001C7) {
        if (++m_c7 >= 6) {
            return SP_STREAM_HENGYI;
        }
        return CheckTail(data, window, position);
    }
    // 19
    if (window == fourcc('H', 'H', 'D', 'V') && position == 0) {
        return SP_STREAM_HUANGHE;
    }
    // 20
    if (window == 0x0000010B || window == 0x0000010E) {
        const uint8_t* h = BytesAt(data, pos, 44);
        if (h != nullptr && getBe32(h + 12) == 0x09080706 && getBe32(h + 40) == 0x0D0C0B0A) {
            return SP_STREAM_HUANGHE;
        }
        return CheckTail(data, window, position);
    }
    // 21
    if (window == fourcc('D', 'A', 'L', 'I')) {
        const uint8_t* h = BytesAt(data, pos, 7);
        if (h != nullptr && (std::memcmp(h, "DALI264", 7) == 0 || std::memcmp(h, "DALIMP4", 7) == 0)) {
            return SP_STREAM_DALI;
        }
        return CheckTail(data, window, position);
    }
    // 22
    if (window == 0x55AAAA55) {
        if (++m_dali >= 6) {
            return SP_STREAM_DALI;
        }
        return CheckTail(data, window, position);
    }
    // 23
    if (window == fourcc('L', 'V', 'F', 'F') || window == fourcc('l', 'v', 'f', ' ')) {
        if (++m_lvff >= 2) {
            return SP_STREAM_LVFF;
        }
        return CheckTail(data, window, position);
    }
    // 24
    if (window == fourcc('p', 'u', '8', '0')) {
        // Each marker adds 5 and the sum must exceed 10, so the third one decides.
        if (m_pu80 < INT32_MAX - 5) {
            m_pu80 += 5;
        }
        if (m_pu80 > 10) {
            return SP_STREAM_PU8000;
        }
        return CheckTail(data, window, position);
    }
    // 25
    if (window == 0x01000000) {
        const uint8_t* h = BytesAt(data, pos, 24);
        if (h != nullptr && getLe32(h) == 1 && getLe32(h + 4) == 1) {
            // A second header with the same two ones must follow the payload. If it does not,
            // CheckTail examines the same window as a ZEV group header.
            const uint8_t* n = BytesAt(data, pos + 24 + getLe32(h + 16), 24);
            if (n != nullptr && getLe32(n) == 1 && getLe32(n + 4) == 1) {
                return SP_STREAM_PU8000;
            }
        }
        return CheckTail(data, window, position);
    }
    // 26, 27: one counter for both.
    if (window == fourcc('S', 'T', 'A', 'R')) {
        if (m_star < INT32_MAX - 5) {
            m_star += 5;
        }
        if (m_star > 10) {
            return SP_STREAM_STAR;
        }
        return CheckTail(data, window, position);
    }
    if (window == fourcc('F', 'G', 'G', 'F')) {
        if (m_star < INT32_MAX - 5) {
            m_star += 5;
        }
        // The limit here is 10 where STAR must exceed it: STAR then FGGF decides at once, FGGF
        // then STAR needs one more marker.
        if (m_star >= 10) {
            return SP_STREAM_STAR;
        }
        return CheckTail(data, window, position);
    }
    // 28
    if ((window >> 8) == 0x4A5653) {
        if (++m_jvs >= 6) {
            return SP_STREAM_ZWSJ;
        }
        return CheckTail(data, window, position);
    }
    // 29: decides either way.
    if (window == fourcc('M', 'D', 'V', 'R')) {
        const uint8_t* x = BytesAt(data, pos + 4, 1);
        // If the fifth byte is not there yet, the answer is H.264, but BytesAt has set m_lacking
        // and the result stays tentative.
        return (x != nullptr && x[0] == 'X') ? SP_STREAM_MDVRX : SP_STREAM_H264;
    }
    // 30
    if (window == 0x000D5354) {
        const uint8_t* h = BytesAt(data, pos, 8);
        if (h != nullptr &&
            Be32At(data, pos + 32 + static_cast<int32_t>(getLe32(h + 4)), &value) && value == 0x000D5354) {
            return SP_STREAM_SANLI;
        }
        return CheckTail(data, window, position);
    }
    // 31
    if (window == fourcc('L', 'A', 'U', 'N')) {
        const uint8_t* h = BytesAt(data, pos, 13);
        if (h != nullptr && std::memcmp(h, "LAUNCHDIGITAL", 13) == 0) {
            return SP_STREAM_LANGCHI;
        }
        return CheckTail(data, window, position);
    }
    // 32
    if (window == 0x11D2D3AB) {
        const uint8_t* g = BytesAt(data, pos, 16);
        if (g != nullptr && std::memcmp(g, kIfvGuid, 16) == 0) {
            return SP_STREAM_IFV;
        }
        return CheckTail(data, window, position);
    }
    // 33: a RealMedia chunk followed by another.
    if (isRealMediaChunk(window) && position >= 0) {
        uint32_t chunk = 0;
        // The chunk size counts from the start of the chunk, so nothing is added for its header: a
        // chunk of 18 bytes at 0 puts the next at 18.
        if (Be32At(data, pos + 4, &chunk) && Be32At(data, pos + chunk, &value) && isRealMediaChunk(value)) {
            return SP_STREAM_RM;
        }
    }
    return CheckTail(data, window, position);
}

// The last tests, also reached by windows whose own marker test failed earlier. SP_STREAM_UNKNOWN
// here only ends the tests for this window; the scan goes on.
int CStreamTypeDetector::CheckTail(CLogicData* data, uint32_t window, int32_t position)
{
    const int64_t pos = position;
    // 34
    if (window == 0x10000902 || window == 0x90000902) {
        if (++m_dvr >= 5) {
            return SP_STREAM_DVR;
        }
    }
    // 35
    if (window == 0x00000002) {
        const uint8_t* h = BytesAt(data, pos, 32);
        uint32_t value = 0;
        // A 32-byte header with its length at 20 must lead to one of the three markers that
        // CTdwyStream::IsFrameHead accepts.
        if (h != nullptr && Be32At(data, pos + 32 + getLe32(h + 20), &value) &&
            (value == 2 || value == 0x00011600 || value == 0x0001A000)) {
            return SP_STREAM_TDWY;
        }
    }
    // 36: decides or ends.
    if (window == fourcc('I', 'M', 'K', 'H')) {
        const uint8_t* h = BytesAt(data, pos, 40);
        if (h == nullptr) {
            return SP_STREAM_UNKNOWN;
        }
        switch (getLe16(h + 8)) {
        case 1:
            return SP_STREAM_ZEV_PRIVATE;
        case 2:
            return SP_STREAM_ZEV_PS;
        case 5:
            return SP_STREAM_MP4;
        case 6:
            return SP_STREAM_ASF;
        case 0:
            // Value 0 at offset 8 names no container, so the codec number at offset 10 decides
            // instead.
            switch (getLe16(h + 10)) {
            case 3:
                return SP_STREAM_MPEG4;
            case 256:
                return SP_STREAM_H264;
            default:
                return SP_STREAM_UNKNOWN;
            }
        default:
            return SP_STREAM_UNKNOWN;
        }
    }
    // 37: decides or ends.
    if (window == 0x01000000) {
        // 68 bytes cover the 48 of the group header and the 20 that zevFrameHeader reads after it.
        const uint8_t* g = BytesAt(data, pos, 68);
        int32_t width = 0;
        int32_t height = 0;
        if (g != nullptr && zevGroupHeader(g, &width, &height) && zevFrameHeader(g + 48, width, height)) {
            return SP_STREAM_ZEV_PRIVATE;
        }
        return SP_STREAM_UNKNOWN;
    }
    // 38
    if (window == fourcc('K', 'A', 'E', 'R') && position == 0) {
        return SP_STREAM_KAER;
    }
    return SP_STREAM_UNKNOWN;
}

}  // namespace StreamParser
}  // namespace Korvex
