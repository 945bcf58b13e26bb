/*
 * Joins video data that arrives in pieces of any size into whole pictures and hands each to a
 * callback. InputData first settles the codec, from a type set beforehand or by collecting pieces
 * until DetectEncodeType recognizes one; after that CutAndInput splits the data at picture starts
 * and InputOne gathers the parts in m_frame. A picture goes out when the next one begins, so the
 * last one needs Flush or DeliverNow. Types above kFlagTypesAbove skip the start codes and follow
 * the frame flags of the piece. Time stamps are matched by stream position, so SetPiecePts has to
 * be called before the piece it belongs to is fed.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "analysis_prefix.h"
#include "mpeg2_common.h"
#include "mpeg2_log.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int32_t kReserve = 0x4000;
// While the codec is unknown, unrecognized pieces up to this size are kept, since parameter sets
// may come one to a piece.
constexpr int32_t kDetectSmallPiece = 128;
constexpr int32_t kDetectKeepMax = 0x300000;
// A picture that never ends (no picture start found in a damaged stream)
// is dropped rather than grown without bound.
constexpr int32_t kMaxPictureBytes = 32 * 1024 * 1024;
constexpr int kFlagTypesAbove = 36;

// How one unit (its header bytes h, n of them) takes part in picture
// boundaries: a unit that may begin a picture, and a unit of picture data.
struct UnitClass {
    // False when the header bytes are too few or the type has no rules here; the other two flags
    // then say nothing.
    bool known;
    bool begins;
    bool picture;
};

UnitClass Classify(int type, const uint8_t* h, int32_t n)
{
    UnitClass c{false, false, false};
    if (n < 1) {
        return c;
    }
    switch (type) {
    case SP_ENCODE_H264: {
        const int nal = h[0] & 0x1F;
        if (nal == 1 || nal == 5) {
            // The flag that tells a first slice is in the byte after the one-byte header.
            if (n < 2) {
                return c;
            }
            c.picture = true;
            // The field is Exp-Golomb coded, where the value 0 is a single 1 bit, so the top bit
            // alone decides.
            c.begins = (h[1] & 0x80) != 0;  // first_mb_in_slice == 0
        } else {
            // SEI, parameter sets and the access unit delimiter come ahead of the picture they
            // belong to, so the cut has to fall before them: 0x67 & 0x1F is 7, a sequence
            // parameter set.
            c.begins = nal >= 6 && nal <= 9;
        }
        break;
    }
    case SP_ENCODE_H265: {
        // The unit header takes two bytes, so the first-slice flag is in the third.
        if (n < 3) {
            return c;
        }
        const int t = (h[0] >> 1) & 0x3F;
        if (CH265ESParser::IsVclNalType(t)) {
            c.picture = true;
            c.begins = (h[2] & 0x80) != 0;  // first_slice_segment_in_pic_flag
        } else {
            // Parameter sets, delimiter and prefix SEI (39) lead a picture. Suffix SEI (40)
            // follows its picture and must not start a new one.
            c.begins = (t >= 32 && t <= 35) || t == 39;
        }
        break;
    }
    case SP_ENCODE_MPEG2:
        // Slices have codes 0x01 to 0xAF. The picture header 0x00 is not picture data itself, so a
        // sequence header, group header and picture header in a row stay together.
        c.picture = h[0] >= 0x01 && h[0] <= 0xAF;
        c.begins = h[0] == 0xB3 || h[0] == 0xB8 || h[0] == 0x00;
        break;
    case SP_ENCODE_MPEG4:
        // A VOP (0xB6) both begins a picture and is its data, so two in a row are cut between
        // them.
        c.picture = h[0] == 0xB6;
        c.begins = h[0] == 0xB0 || h[0] == 0xB3 || h[0] == 0xB5 || h[0] <= 0x2F || h[0] == 0xB6;
        break;
    case SP_ENCODE_SVAC: {
        const int t = (h[0] >> 2) & 0xF;
        c.picture = t >= 1 && t <= 4;
        c.begins = c.picture || t == 5 || t == 7 || t == 8;
        break;
    }
    default:
        return c;
    }
    c.known = true;
    return c;
}

// Bytes at the end of a piece that may be the first bytes of a start code
// whose unit cannot be classified yet: held back for the next piece.
int32_t TailToHold(const uint8_t* d, int32_t n)
{
    constexpr int32_t kLook = 6;  // 00 00 01 and three header bytes
    // Goes from the earliest place to the latest, so the longest possible start is held: a piece
    // ending in 00 00 01 65 holds 4 bytes, or 5 with another zero before them. The most is 7, and
    // m_carry must have room for that.
    for (int32_t k = std::max(0, n - kLook); k < n; ++k) {
        if (d[k] != 0) {
            continue;
        }
        // Past the end of the piece there is nothing to compare, so a lone zero as the last byte
        // counts as a possible start.
        if (k + 1 < n && d[k + 1] != 0) {
            continue;
        }
        if (k + 2 < n && d[k + 2] != 1) {
            continue;
        }
        // The zero byte of a four-byte start code goes with it.
        return (k > 0 && d[k - 1] == 0) ? n - k + 1 : n - k;
    }
    return 0;
}

// The piece begins with a start code whose unit may begin a picture.
bool StartsPicture(int type, const uint8_t* d, int32_t n)
{
    // Index of the unit's first header byte, behind a three-byte or four-byte start code; -1 when
    // the piece starts with neither.
    int32_t h = -1;
    if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
        h = 3;
    } else if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
        h = 4;
    }
    return h > 0 && Classify(type, d + h, n - h).begins;
}

}  // namespace

CCutFrames::CCutFrames()
{
    m_frame.Reserve(kReserve);
    m_detect.Reserve(kReserve);
}

CCutFrames::~CCutFrames() = default;

// Has no effect once a parser exists, because m_encodeType has to match the parser.
void CCutFrames::SetEncodeType(int type)
{
    if (!m_parser) {
        m_encodeType = type;
    }
}

// Stays 0 until the parser is made, even when a type was set beforehand.
int CCutFrames::GetEncodeType() const
{
    return m_parser ? m_parser->GetEncodeType() : 0;
}

void CCutFrames::SetPiecePts(bool has, uint64_t pts)
{
    if (!has) {
        return;
    }
    // A time stamp belongs to the first picture that starts at or after the
    // first byte of its packet.
    if (m_ptsQueue.size() >= kMaxQueuedPts) {
        m_ptsQueue.pop_front();
    }
    m_ptsQueue.emplace_back(m_fed, pts);
}

// Called with the position of the first byte that goes into an empty buffer. The last entry at or
// before it wins: with entries at 0, 500 and 2000, position 600 uses the one at 500, drops the one
// at 0 and leaves 2000 for later. A picture without an entry of its own gets no time stamp.
void CCutFrames::TakePts(uint64_t position)
{
    m_bufferHasPts = false;
    while (!m_ptsQueue.empty() && m_ptsQueue.front().first <= position) {
        m_bufferHasPts = true;
        m_bufferPts = m_ptsQueue.front().second;
        m_ptsQueue.pop_front();
    }
}

// Meant to be called from within OnFrame: Deliver sets the state just before the callback and
// clears it afterwards.
bool CCutFrames::DeliveringPts(uint64_t* pts) const
{
    if (m_deliverHasPts && pts != nullptr) {
        *pts = m_deliverPts;
    }
    return m_deliverHasPts;
}

bool CCutFrames::CreateParser(int type)
{
    // m_parser takes ownership. When no parser can be made, the type and the old parser stay as
    // they were.
    CESParser* parser = NewESParser(type);
    if (parser == nullptr) {
        return false;
    }
    m_parser.reset(parser);
    m_encodeType = type;
    return true;
}

bool CCutFrames::HasPicture(const uint8_t* data, int32_t length)
{
    if (!m_parser || data == nullptr || length <= 0) {
        return false;
    }
    switch (m_encodeType) {
    case SP_ENCODE_H264:
    case SP_ENCODE_MPEG4:
    case SP_ENCODE_SVAC:
    case SP_ENCODE_H265:
    case SP_ENCODE_MPEG2:
        return m_parser->HasPicture(data, length);
    default:
        return false;
    }
}

// Reads each unit header under the rules of several codecs at once and collects evidence: bits[0]
// for SVAC, bits[1] for H.264, bits[2] for H.265. A codec is named once its set is complete,
// counting m_savedBits from kept pieces; one typical start code is enough for MPEG-4 and MPEG-2.
// Returns 0 while undecided.
int CCutFrames::ScanStartCodes(const uint8_t* data, int32_t length, uint8_t bits[3]) const
{
    for (int32_t s = FindStartCode(data, length, 0); s >= 0 && s + 3 < length; s = FindStartCode(data, length, s + 3)) {
        const uint8_t b = data[s + 3];
        if (b == 0xB0 || b == 0xB6) {
            return SP_ENCODE_MPEG4;
        }
        if (b == 0xB3 || b == 0xB5 || b == 0xB8) {
            return SP_ENCODE_MPEG2;
        }
        // The top bit of an H.264 or H.265 unit header is zero, so the piece cannot be read as
        // either.
        if (b >= 0x80) {
            return 0;
        }
        const int t = (b >> 2) & 0xF;
        if (t == 2 || t == 4) {
            bits[0] |= 4;
        } else if (t == 7) {
            bits[0] |= 1;
        } else if (t == 8) {
            bits[0] |= 2;
        }
        if (((bits[0] | m_savedBits[0]) & 7) == 7) {
            return SP_ENCODE_SVAC;
        }
        const int n = b & 0x1F;
        const int r = (b >> 5) & 3;
        bool counted = true;
        // H.264 ties the reference bits to the unit type: zero for SEI and types 9 to 12, not zero
        // for IDR slices and parameter sets. So 0x67 (type 7, bits 3) counts and 0x07 does not,
        // which keeps bytes of other codecs from passing as evidence.
        if (n == 6 || (n >= 9 && n <= 12)) {
            counted = r == 0;
        } else if (n == 5 || n == 7 || n == 8 || n == 13) {
            counted = r != 0;
        }
        if (counted) {
            if (n == 7) {
                bits[1] |= 1;
            } else if (n == 8) {
                bits[1] |= 2;
            } else if (n == 5) {
                bits[1] |= 4;
            }
        }
        if (((bits[1] | m_savedBits[1]) & 7) == 7) {
            return SP_ENCODE_H264;
        }
        const int u = (b >> 1) & 0x3F;
        if (u >= 16 && u <= 21) {
            bits[2] |= 8;
        } else if (u == 32) {
            bits[2] |= 1;
        } else if (u == 33) {
            bits[2] |= 2;
        } else if (u == 34) {
            bits[2] |= 4;
        } else if (u == 39 || u == 40) {
            bits[2] |= 0x10;
        }
        // Needs the three parameter sets and a random access picture; the SEI bit 0x10 is noted
        // but not required.
        if (((bits[2] | m_savedBits[2]) & 0xF) == 0xF) {
            return SP_ENCODE_H265;
        }
    }
    return 0;
}

namespace {

// Every unit of the piece is supplemental enhancement information (H.264
// type 6, H.265 types 39 and 40), and there is at least one.
bool OnlySeiUnits(const uint8_t* data, int32_t length)
{
    bool any = false;
    for (int32_t s = FindStartCode(data, length, 0); s >= 0 && s + 3 < length; s = FindStartCode(data, length, s + 3)) {
        const uint8_t b = data[s + 3];
        const int h265 = (b >> 1) & 0x3F;
        if (b >= 0x80 || ((b & 0x1F) != 6 && h265 != 39 && h265 != 40)) {
            return false;
        }
        any = true;
    }
    // A piece without a start code gives false.
    return any;
}

}  // namespace

// True means that m_encodeType is set and m_frame holds the bytes to begin with; false means that
// more data is needed. Undecided small pieces gather in m_detect, with their evidence in
// m_savedBits.
bool CCutFrames::DetectEncodeType(const uint8_t* data, int32_t length)
{
    if (data == nullptr || length <= 0) {
        return false;
    }
    uint8_t bits[3] = {0, 0, 0};
    const int result = ScanStartCodes(data, length, bits);
    auto append = [&](const uint8_t* bytes, int32_t n) {
        if (m_frame.Append(bytes, n, false) != SP_OK) {
            SP_MPEG2_LOG(2, "Dynamic Buffer append buffer error.");
        }
    };
    if (result == SP_ENCODE_MPEG4 || result == SP_ENCODE_MPEG2) {
        append(data, length);
        m_encodeType = result;
        return true;
    }
    if (result != 0) {
        // Tells whether this piece alone holds the full evidence. If not, part of it came from
        // kept pieces, for example the parameter sets in two small pieces and the IDR slice in
        // this one, and the kept bytes have to go in front of it.
        const bool whole = (result == SP_ENCODE_SVAC && (bits[0] & 7) == 7) ||
                           (result == SP_ENCODE_H264 && (bits[1] & 7) == 7) ||
                           (result == SP_ENCODE_H265 && (bits[2] & 0xF) == 0xF);
        if (!whole) {
            const uint8_t* kept = m_detect.Data();
            const int32_t keptLength = m_detect.Length();
            int32_t from = -1;
            for (int32_t s = FindStartCode(kept, keptLength, 0); s >= 0 && s + 3 < keptLength;
                 s = FindStartCode(kept, keptLength, s + 3)) {
                const uint8_t b = kept[s + 3];
                bool hit = false;
                if (result == SP_ENCODE_H264) {
                    const int n = b & 0x1F;
                    hit = n >= 7 && n <= 9;
                } else if (result == SP_ENCODE_SVAC) {
                    const int t = (b >> 2) & 0xF;
                    hit = t == 7 || t == 8;
                } else {
                    const int u = (b >> 1) & 0x3F;
                    hit = u >= 32 && u <= 35;
                }
                if (hit) {
                    // The kept bytes are used from the first parameter set or delimiter on;
                    // whatever lies before it is dropped.
                    from = (s > 0 && kept[s - 1] == 0) ? s - 1 : s;
                    break;
                }
            }
            if (from < 0) {
                return false;
            }
            append(kept + from, keptLength - from);
        }
        append(data, length);
        m_detect.Clear();
        m_savedBits[0] = m_savedBits[1] = m_savedBits[2] = 0;
        m_encodeType = result;
        return true;
    }
    // A long piece of SEI alone after kept parameter sets does not clear
    // them: x264 writes a long SEI between the parameter sets and the first
    // picture, and a packager that gives each unit its own PES would
    // otherwise lose the whole first GOP.
    const bool keptParameterSets = (m_savedBits[0] & 3) != 0 || (m_savedBits[1] & 3) != 0 || (m_savedBits[2] & 7) != 0;
    const bool longSei = length > kDetectSmallPiece && keptParameterSets && OnlySeiUnits(data, length);
    if ((length > kDetectSmallPiece && !longSei) || m_detect.Length() > kDetectKeepMax) {
        m_detect.Clear();
        m_savedBits[0] = m_savedBits[1] = m_savedBits[2] = 0;
        return false;
    }
    if (m_detect.Append(data, length, false) != SP_OK) {
        SP_MPEG2_LOG(2, "Dynamic Buffer append buffer error.");
    }
    // Saved only together with the bytes appended above, so that the evidence describes what
    // m_detect holds.
    m_savedBits[0] |= bits[0];
    m_savedBits[1] |= bits[1];
    m_savedBits[2] |= bits[2];
    return false;
}

// Resets the per-picture state together with the bytes, since m_checked is an index into them.
// m_fields is left to the callers.
void CCutFrames::StartBuffer()
{
    m_frame.Clear();
    m_checked = 0;
    m_pictureStarted = false;
    m_bufferHasPts = false;
}

// Fills info from the gathered picture and adds its field to m_fields, by which the callers decide
// whether the picture is complete.
void CCutFrames::Analyse(SPFrameInfo* info, bool analyse)
{
    info->encodeType = static_cast<uint32_t>(m_encodeType);
    uint32_t field = 0;
    if (analyse && m_parser) {
        const uint8_t* d = m_frame.Data();
        const int32_t n = AnalysisPrefix(m_encodeType, m_frame.Data(), m_frame.Length());
        m_parser->ParseFrame(d, n, info);
        const int type = m_parser->GetFrameType(d, n);
        info->frameSubType = static_cast<uint32_t>(type);
        if (m_encodeType == SP_ENCODE_H264) {
            auto* h264 = static_cast<CH264ESParser*>(m_parser.get());
            // The sequence parameters before the first slice tell whether
            // pictures may be coded as fields.
            for (int32_t at = FindStartCode(d, n, 0); at >= 0 && at + 3 < n; at = FindStartCode(d, n, at + 3)) {
                const int nal = d[at + 3] & 0x1F;
                if (nal == 1 || nal == 5) {
                    break;
                }
                if (nal == 7) {
                    SPSInfo sps;
                    h264->ParseSPS(d + at, n - at, &sps);
                    // Kept in a member because later pictures may come without parameter sets of
                    // their own.
                    m_fieldCoding = sps.interlaced != 0;
                }
            }
            // A picture that is not field coded counts as 3, both fields at once, and can go out
            // alone.
            field = m_fieldCoding ? static_cast<uint32_t>(h264->GetFieldType(d, m_frame.Length())) : 3;
        }
        info->encodeType = static_cast<uint32_t>(m_encodeType);
    }
    // Collected over calls: if one field reports 1 and the next 2, the sum is 3 and the pair goes
    // out as one picture. Other codecs add 0, which the callers also take as complete.
    m_fields |= field;
}

// The frame pointers lead straight into m_frame, which is cleared or refilled afterwards, so the
// callback has to use or copy the bytes before it returns.
void CCutFrames::Deliver(SPFrameInfo* info)
{
    info->frameType = SP_FRAME_VIDEO;
    info->streamType = 11;
    info->frame = m_frame.Data();
    info->body = m_frame.Data();
    info->frameLength = m_frame.Length();
    info->bodyLength = m_frame.Length();
    m_deliverHasPts = m_bufferHasPts;
    m_deliverPts = m_bufferPts;
    if (m_callback != nullptr) {
        m_callback->OnFrame(info);
    }
    m_deliverHasPts = false;
}

// Takes one part that holds no picture start except perhaps at its first byte, which startsNew
// tells. Position is the stream position of that byte.
int CCutFrames::InputOne(const CutPacket& piece, bool startsNew, uint64_t position)
{
    const uint8_t* data = piece.data;
    const int32_t length = static_cast<int32_t>(std::min<uint32_t>(piece.length, 0x7FFFFFFF));
    if (!m_parser && m_encodeType <= kFlagTypesAbove) {
        // With a type set beforehand the first piece just creates the parser and fills m_frame;
        // InputData then takes the bytes out again and cuts them.
        if (m_encodeType != 0) {
            if (!CreateParser(m_encodeType)) {
                return SP_ERR_MEMORY;
            }
            if (m_frame.Append(data, length, false) != SP_OK) {
                return SP_ERR_MEMORY;
            }
            return SP_OK;
        }
        if (DetectEncodeType(data, length) && !CreateParser(m_encodeType)) {
            return SP_ERR_MEMORY;
        }
        return SP_OK;
    }
    if (m_parser && m_encodeType <= kFlagTypesAbove) {
        // The buffer was checked up to m_checked; only what came since (and
        // a start code's worth before it) is scanned again.
        if (!m_pictureStarted && m_frame.Length() > m_checked) {
            const int32_t from = std::max(0, m_checked - 5);
            m_pictureStarted = HasPicture(m_frame.Data() + from, m_frame.Length() - from);
            m_checked = m_frame.Length();
        }
        // The finished picture goes out before the new part is appended. Parameter sets alone do
        // not, because m_pictureStarted is still false for them.
        if (m_pictureStarted && m_frame.Length() > 0 && startsNew) {
            SPFrameInfo info;
            std::memset(&info, 0, sizeof(info));
            Analyse(&info, piece.noAnalysis == 0);
            // After a first field the buffer stays as it is and the second field is appended to
            // it.
            if (m_fields == 3 || m_fields == 0) {
                info.deinterlace = 2;
                Deliver(&info);
                StartBuffer();
                m_fields = 0;
            }
        }
        if (m_frame.Length() > kMaxPictureBytes) {
            StartBuffer();
            m_fields = 0;
        }
        const bool empty = m_frame.Length() == 0;
        if (m_frame.Append(data, length, false) != SP_OK) {
            return SP_ERR_MEMORY;
        }
        // The time stamp goes with the first byte of a picture, so appending to a filled buffer
        // does not take one.
        if (empty) {
            TakePts(position);
        }
        return SP_OK;
    }
    // Flag-driven types: pieces without bit 0x80 are skipped, bit 2 continues the frame before and
    // bit 1 says more follows. So 0x81, 0x83, 0x82 bring a frame in three pieces, and 0x80 a whole
    // one.
    if ((piece.frameFlags & 0x80) == 0) {
        return SP_OK;
    }
    if ((piece.frameFlags & 2) == 0) {
        StartBuffer();
    }
    if (m_frame.Length() > kMaxPictureBytes) {
        StartBuffer();
    }
    const bool empty = m_frame.Length() == 0;
    if (m_frame.Append(data, length, false) != SP_OK) {
        return SP_ERR_MEMORY;
    }
    if (empty) {
            TakePts(position);
        }
    if ((piece.frameFlags & 1) != 0) {
        return SP_OK;
    }
    if (m_frame.Length() > 0) {
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.encodeType = static_cast<uint32_t>(m_encodeType);
        Deliver(&info);
        // The buffer empties when the next piece starts a frame.
    }
    return SP_OK;
}

// Returns where the data should be cut, or n when no new picture starts inside it. sawPicture
// outlives the call, because a picture may have begun in an earlier piece.
int32_t CCutFrames::NextPictureStart(const uint8_t* d, int32_t n, bool* sawPicture) const
{
    for (int32_t s = FindStartCode(d, n, 0); s >= 0; s = FindStartCode(d, n, s + 3)) {
        const UnitClass c = Classify(m_encodeType, d + s + 3, n - s - 3);
        if (!c.known) {
            continue;
        }
        const bool nal = m_encodeType == SP_ENCODE_H264 || m_encodeType == SP_ENCODE_H265 || m_encodeType == SP_ENCODE_SVAC;
        const int32_t at = (nal && s > 0 && d[s - 1] == 0) ? s - 1 : s;
        // A cut needs picture data before it, so in SPS, PPS, IDR, P the cut falls before P. A
        // start at position 0 is no cut, which also makes each returned length greater than zero.
        if (c.begins && *sawPicture && at > 0) {
            *sawPicture = false;
            return at;
        }
        // Cleared before the picture test below, since a first slice both begins a picture and is
        // its data.
        if (c.begins) {
            *sawPicture = false;
        }
        if (c.picture) {
            *sawPicture = true;
        }
    }
    return n;
}

int CCutFrames::InputData(const CutPacket& piece)
{
    if (piece.data == nullptr || piece.length == 0) {
        return SP_OK;
    }
    if (m_encodeType > kFlagTypesAbove) {
        const int result = InputOne(piece, false, m_fed);
        m_fed += piece.length;
        return result;
    }
    if (!m_parser) {
        const int result = InputOne(piece, false, m_fed);
        if (result != SP_OK || !m_parser) {
            // Counted while the codec is still unknown as well, so that queued time stamps keep
            // their positions.
            m_fed += piece.length;
            return result;
        }
        // Cut what the recognition kept like any later piece.
        m_join.assign(m_frame.Data(), m_frame.Data() + m_frame.Length());
        m_frame.Clear();
        m_checked = 0;
        m_pictureStarted = false;
        m_sawPicture = false;
        m_bufferHasPts = false;
        std::vector<uint8_t> kept;
        // Moves the bytes out of m_join, because CutAndInput may refill m_join while it still
        // reads its input.
        kept.swap(m_join);
        CutPacket again = piece;
        again.data = kept.data();
        again.length = static_cast<uint32_t>(kept.size());
        // The kept bytes end where this piece ends.
        m_fed = m_fed + piece.length >= kept.size() ? m_fed + piece.length - kept.size() : 0;
        return CutAndInput(again);
    }
    return CutAndInput(piece);
}

int CCutFrames::CutAndInput(const CutPacket& piece)
{
    const uint8_t* d = piece.data;
    int32_t n = static_cast<int32_t>(std::min<uint32_t>(piece.length, 0x7FFFFFFF));
    // The held bytes come first, so the data starts that much earlier: 1000 bytes fed with 4 held
    // give 996.
    uint64_t position = m_fed - static_cast<uint64_t>(m_carryLength);
    m_fed += static_cast<uint64_t>(n);
    if (m_carryLength > 0) {
        m_join.assign(m_carry, m_carry + m_carryLength);
        m_join.insert(m_join.end(), d, d + n);
        d = m_join.data();
        n = static_cast<int32_t>(m_join.size());
        m_carryLength = 0;
    }
    const int32_t hold = TailToHold(d, n);
    n -= hold;
    // The held bytes are copied now, but m_carryLength is set after the loop.
    std::memcpy(m_carry, d + n, static_cast<size_t>(hold));
    int result = SP_OK;
    while (n > 0 && result == SP_OK) {
        const int32_t cut = NextPictureStart(d, n, &m_sawPicture);
        CutPacket part = piece;
        part.data = d;
        part.length = static_cast<uint32_t>(cut);
        result = InputOne(part, StartsPicture(m_encodeType, d, cut), position);
        position += static_cast<uint64_t>(cut);
        d += cut;
        n -= cut;
    }
    m_carryLength = hold;
    return result;
}

int CCutFrames::InputPayload(const SPPesPayload& payload)
{
    CutPacket piece;
    std::memset(&piece, 0, sizeof(piece));
    piece.data = payload.payload;
    // A negative length becomes 0, which InputData passes over.
    piece.length = payload.length > 0 ? static_cast<uint32_t>(payload.length) : 0;
    piece.frameFlags = payload.frameFlags;
    return InputData(piece);
}

// With no further piece to complete them, the held bytes belong to the current picture.
void CCutFrames::TakeCarry()
{
    if (m_carryLength > 0) {
        m_frame.Append(m_carry, m_carryLength, false);
        m_carryLength = 0;
    }
}

// Ends the stream: a last picture goes out, while leftover bytes without picture data and a single
// field without its partner are dropped.
void CCutFrames::Flush()
{
    TakeCarry();
    if (m_frame.Length() > 0 && m_parser && m_encodeType <= kFlagTypesAbove &&
        HasPicture(m_frame.Data(), m_frame.Length())) {
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        Analyse(&info, true);
        if (m_fields == 3 || m_fields == 0) {
            info.deinterlace = 2;
            Deliver(&info);
        }
        m_fields = 0;
    }
    StartBuffer();
    m_sawPicture = false;
}

// Unlike Flush, hands out whatever is gathered, with or without picture data, a complete field
// pair or even a parser.
int CCutFrames::DeliverNow()
{
    TakeCarry();
    if (m_frame.Length() > 0) {
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.deinterlace = 2;
        if (m_parser) {
            m_encodeType = m_parser->GetEncodeType();
            Analyse(&info, true);
        } else {
            info.encodeType = static_cast<uint32_t>(m_encodeType);
        }
        Deliver(&info);
        m_fields = 0;
    }
    StartBuffer();
    m_sawPicture = false;
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
