/*
 * Splits an MPEG program stream into packs and turns their contents into audio, video and private
 * data frames for a callback. ParseData finds packs in the buffered bytes and sends each complete
 * one through CallBackFrame and OnFrame to ParsePack, which handles its packets by stream id. The
 * program stream map must be read before the packets it describes, because it fills the stream
 * type table and the descriptor records that later frames draw on. Audio and data packets go out
 * one frame per packet, while video payloads pass through m_cutter, which reports back to the same
 * OnFrame with another stream type. A pack is complete only when the next pack start is seen, so
 * ParseEnd supplies a last one. ExtractPSPayload stands apart and uses none of this state.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "infra/byte_reader.h"
#include "mpeg2_common.h"
#include "mpeg2_log.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr uint32_t kPackStart = 0x000001BA;
// Added to the sample rate, sample size and channel count in a KXES tag, so ParseDescriptors
// subtracts it: a stored 12660 means 8000.
constexpr int32_t kKxOffset = 0x1234;
// Video encode types above this take their subtype from m_privateSubtype instead of from the
// cutter, and ParseEnd does not flush the cutter for them.
constexpr int kPsFlagTypesAbove = 36;

using Ravud::getBe16;
using Ravud::getBe32;

// Tests the whole 32-bit word, prefix included, so it also tells whether a start code stands where
// a packet's length says the next one should.
inline bool IsValidID(uint32_t id) { return id == 0x1BA || id == 0x1BB || (id >= 0x1BC && id <= 0x1FF); }

// Position of the next 00 00 01 xx (with xx present) at or after from, or -1.
inline int32_t NextStartCode(const uint8_t* d, int32_t n, int32_t from) { return FindStartCode(d, n - 1, from); }

int32_t NextPackStart(const uint8_t* d, int32_t n, int32_t from)
{
    for (int32_t s = NextStartCode(d, n, from); s >= 0; s = NextStartCode(d, n, s + 1)) {
        if (d[s + 3] == 0xBA) {
            return s;
        }
    }
    return -1;
}

}  // namespace

CPSStream::CPSStream()
{
    // Pictures with a nonzero subtype inherit from this template, so it has to be zero until a
    // picture of subtype 0 has filled it.
    std::memset(&m_iTemplate, 0, sizeof(m_iTemplate));
    // The cutter hands its pictures to OnFrame of this object, which is why OnFrame must tell
    // packs and pictures apart by streamType.
    m_cutter.SetCallback(this);
}

CPSStream::~CPSStream() = default;

// Names must match exactly, and a nonzero value switches the flag on. A null or unknown name
// returns false and changes nothing.
bool CPSStream::SetParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return false;
    }
    if (std::strcmp(name, "auto_detect_video_encode_type") == 0) {
        m_autoDetect = value != 0;
        return true;
    }
    if (std::strcmp(name, "drop_frames_before_i") == 0) {
        m_dropBeforeI = value != 0;
        return true;
    }
    if (std::strcmp(name, "drop_frames_before_ps_map") == 0) {
        m_dropBeforeMap = value != 0;
    }
    return false;
}

// Expects the last four stream bytes as one big-endian word. m_magic keeps its earlier value when
// there is no match.
bool CPSStream::IsFrameHead(uint32_t window)
{
    if (window == kPackStart) {
        m_magic = window;
        return true;
    }
    return false;
}

// Returns the pack header's length, or 0 when the bytes at hand do not yet hold all of it. Callers
// read 0 as "wait for more data", not as an error.
int32_t CPSStream::TrySkipPSHeader(const uint8_t* data, int32_t available)
{
    if (data == nullptr || available < 5) {
        return 0;
    }
    int32_t length = 0;
    if ((data[4] & 0xF0) == 0x20) {
        length = 12;  // an MPEG-1 pack header
    } else {
        if (available < 14) {
            return 0;
        }
        // The low three bits of byte 13 count the stuffing bytes after the fixed 14: 0xF8 gives 14
        // and 0xFB gives 17.
        length = (data[13] & 7) + 14;
    }
    if (available < length) {
        return 0;
    }
    // A bad id after the header is only logged. The length still stands, and the caller searches
    // for the next start code from there.
    if (available >= length + 4 && !IsValidID(getBe32(data + length))) {
        SP_MPEG2_LOG(2, "After PS Header is not a Valid ID, MAYBE some wrong in data.\n");
    }
    return length;
}

// Returns how far to move past a packet, or 0 when more bytes are needed. The 16-bit length counts
// what follows the first six bytes, so a field of 100 makes a packet of 106. With trustLength the
// length is taken as it is; without it, a valid id must follow the packet to confirm it.
int32_t CPSStream::TrySkipPESOrSystemHeader(const uint8_t* p, int32_t available, bool trustLength)
{
    if (p == nullptr || available < 6) {
        return 0;
    }
    const int32_t total = static_cast<int32_t>(getBe16(p + 4)) + 6;
    if (total > available) {
        return 0;
    }
    if (available - total >= 4) {
        if (!IsValidID(getBe32(p + total))) {
            SP_MPEG2_LOG(2, "After PES(or System header) is not a Valid ID, MAYBE some wrong in data.\n");
            // An unconfirmed length moves past just the six fixed bytes, so the search goes on
            // inside the payload and can still find a start code that a wrong length would have
            // jumped over.
            return trustLength ? total : 6;
        }
        return total;
    }
    // Fewer than four bytes follow, so the next id cannot be checked yet. An untrusted packet
    // waits for them.
    return trustLength ? total : 0;
}

// Walks packet by packet from the pack start and returns the distance to the next pack start, or 0
// if that has not arrived. Jumping over whole packets keeps a 00 00 01 BA inside a confirmed
// payload from ending the pack early. On 0, *resume receives the offset from the pack start at
// which a later call may continue; it is always a point between packets or in unparsed bytes,
// never inside a packet already skipped.
int32_t CPSStream::PackLength(const uint8_t* data, int32_t available, int32_t from, int32_t* resume) const
{
    const int32_t header = TrySkipPSHeader(data, available);
    if (header == 0) {
        *resume = 0;
        return 0;
    }
    // The walk never starts inside the pack header, even when from is 0.
    int32_t p = std::max(header, from);
    while (true) {
        const int32_t s = NextStartCode(data, available, p);
        if (s < 0) {
            *resume = std::max(p, available - 3);
            return 0;
        }
        const uint32_t id = getBe32(data + s);
        if (id == kPackStart) {
            *resume = 0;
            return s;
        }
        int32_t skip = 0;
        if (id == 0x1BB || id == 0x1BC) {
            skip = TrySkipPESOrSystemHeader(data + s, available - s, true);
        } else if (IsPESStreamId(id)) {
            skip = TrySkipPESOrSystemHeader(data + s, available - s, false);
        } else {
            // Not a packet with a length to follow, so step one byte and look for the next start
            // code.
            p = s + 1;
            continue;
        }
        if (skip == 0) {
            *resume = s;
            return 0;
        }
        p = s + skip;
    }
}

// Measures one pack at position without using or changing m_packResume, so it walks the pack from
// its start each time. The frame and body pointers refer to the bytes owned by data and are not
// copies.
bool CPSStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t available = data->GetSize() - position;
    const uint8_t* bytes = available > 0 ? data->GetData(position, available) : nullptr;
    if (bytes == nullptr) {
        return false;
    }
    int32_t resume = 0;
    const int32_t length = PackLength(bytes, available, 0, &resume);
    if (length == 0) {
        return false;
    }
    info->streamType = SP_STREAM_PS;
    info->frame = bytes;
    info->body = bytes;
    info->frameLength = length;
    return true;
}

// Handles every complete pack in the buffer and passes Consume the offset from which bytes are
// still needed. That is the start of an unfinished pack or, when no pack start is found, the last
// three bytes, since a start code may be split across two blocks.
int CPSStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    m_output = callback;
    OnParseBegin();
    const int32_t size = data->GetSize();
    if (size < 4) {
        return data->Consume(0);
    }
    // One contiguous view of the pass; packs are walked in place.
    const uint8_t* d = data->GetData(0, size);
    if (d == nullptr) {
        return SP_ERR_MEMORY;
    }
    int32_t keep = size - 3;
    int32_t i = 0;
    while (true) {
        const int32_t s = NextPackStart(d, size, i);
        if (s < 0) {
            keep = std::max(i, size - 3);
            break;
        }
        // A pack kept from the last pass resumes its walk where it stopped,
        // so a long pack is not walked again for every block.
        int32_t resume = 0;
        const int32_t length = PackLength(d + s, size - s, s == 0 ? m_packResume : 0, &resume);
        if (length == 0) {
            // Counted from the pack start rather than from d, so it still fits once the bytes
            // before the pack are gone and the pack sits at offset 0.
            m_packResume = resume;
            keep = s;
            break;
        }
        m_packResume = 0;
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.streamType = SP_STREAM_PS;
        info.frame = d + s;
        info.body = d + s;
        info.frameLength = length;
        data->SetFramePos(s, s);
        CallBackFrame(&info);
        // length ends exactly on the next pack start, so the next search finds that pack at once.
        i = s + length;
    }
    OnParseEnd();
    return data->Consume(keep);
}

void CPSStream::CallBackFrame(SPFrameInfo* info)
{
    OnFrame(info);
}

// Entry point for two senders: ParseData with whole packs and the cutter with finished pictures.
// Other stream types are ignored.
int CPSStream::OnFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    if (info->streamType == SP_STREAM_PS) {
        ParsePack(info->frame, info->frameLength);
    } else if (info->streamType == 11) {
        OnVideoFrame(info);
    }
    return 0;
}

// Works on a pack whose end is known, so a packet running past length cannot be completed by
// waiting. The order of the tests matters: IsAudioStream and IsVideoStream consult the map first
// and also set the encode type that the frame built next will use.
void CPSStream::ParsePack(const uint8_t* pack, int32_t length)
{
    const int32_t header = TrySkipPSHeader(pack, length);
    int32_t p = header > 0 ? header : 4;
    while (p + 4 <= length) {
        const int32_t s = NextStartCode(pack, length, p);
        if (s < 0) {
            break;
        }
        const uint32_t id = getBe32(pack + s);
        const int32_t rest = length - s;
        if (id == 0x1BC) {
            const int32_t used = ParsePSMapTable(pack + s, rest);
            // The first picture delivered after a map gets private subtype 0, unless its packet
            // has priority 0, which makes it 2. OnVideoFrame sets 1 for those that follow.
            m_privateSubtype = 0;
            p = s + std::max(used, 4);
        } else if (IsAudioStream(id)) {
            // At least the four start code bytes are passed, so a packet that cannot be parsed
            // does not stop the walk from advancing.
            p = s + std::max(BuildAndCallBackAudioFrame(pack + s, rest), 4);
        } else if (IsVideoStream(id)) {
            p = s + std::max(ParseVideoPES(pack + s, rest), 4);
        } else if (id == 0x1BD) {
            p = s + std::max(BuildAndCallBackDataFrame(pack + s, rest), 4);
        } else if (IsPESStreamId(id)) {
            p = s + SkipPESPacket(pack + s, rest);
        } else {
            p = s + 1;
        }
    }
}

// Returns the map's full length, or 4 when its lengths do not agree, which passes just the start
// code. The 16 fixed bytes are six of start code and length, two of flags, two for each of the two
// inner lengths and four of CRC. A map length of 18 with no program info thus gives 24 in total
// and 8 bytes of entries.
int32_t CPSStream::ParsePSMapTable(const uint8_t* p, int32_t len)
{
    if (len < 16) {
        SP_MPEG2_LOG(2, "PS MAP must more than %d bytes, actual:%d.\n", 16, len);
        return 4;
    }
    const int32_t mapLength = static_cast<int32_t>(getBe16(p + 4));
    const int32_t total = mapLength + 6;
    if (total > len) {
        SP_MPEG2_LOG(2, "Program_stream_map_length(%d) is LESS than the input buffer len(%d).\n", mapLength, len);
        return 4;
    }
    const int32_t infoLength = static_cast<int32_t>(getBe16(p + 8));
    if (infoLength + 16 > total) {
        SP_MPEG2_LOG(2, "Program_stream_info_length(%d) is too large, PS MAP len(%d).\n", infoLength, total);
        return 4;
    }
    const int32_t esMapLength = static_cast<int32_t>(getBe16(p + 10 + infoLength));
    if (esMapLength + infoLength + 16 != total) {
        // Some streams count the CRC in the entry length, which makes the sum four too large: 12 +
        // 0 + 16 is 28 against a total of 24. That one mismatch is tolerated.
        if (esMapLength + infoLength + 16 == total + 4) {
            SP_MPEG2_LOG(2, "Something wrong in PS MAP, MAYBE CRC is contained in elementary_stream_map_length.\n");
        } else {
            SP_MPEG2_LOG(2, "Something wrong in PS MAP, length filed: %d != %d + %d + 16.\n", total, infoLength,
                         esMapLength);
            return 4;
        }
    }
    // Stream id 0 marks program-level descriptors, which belong to no single stream.
    ParseDescriptors(p + 10, infoLength, 0);
    int32_t at = 12 + infoLength;
    // Derived from total and not from esMapLength, so the loop stops before the CRC even when the
    // entry length included it.
    int32_t remaining = total - infoLength - 16;
    while (remaining > 0) {
        if (remaining < 4) {
            SP_MPEG2_LOG(2, "Wrong in Elementary Stream Map.\n");
            break;
        }
        const uint8_t streamType = p[at];
        // The map stores just the last id byte. Adding 0x100 gives the form ParsePack looks up, so
        // 0xE0 becomes 0x1E0.
        const uint32_t id = 0x100u + p[at + 1];
        const int32_t esInfoLength = static_cast<int32_t>(getBe16(p + at + 2));
        auto found = m_streamMap.find(id);
        if (found != m_streamMap.end() && found->second != streamType) {
            SP_MPEG2_LOG(4, "PS MAP: stream type of %08X changed, old value:%d, new value:%d.\n", id, found->second,
                         streamType);
        }
        // Stored before the info length is checked, so a damaged descriptor length does not lose
        // the stream's type.
        m_streamMap[id] = streamType;
        if (esInfoLength + 4 > remaining) {
            SP_MPEG2_LOG(2, "Wrong stream info len in PS MAP.\n");
            break;
        }
        ParseDescriptors(p + at + 4, esInfoLength, id);
        at += esInfoLength + 4;
        remaining -= esInfoLength + 4;
    }
    return total;
}

// Reads two kinds of entry: the four-letter KXES tag, which has no length byte here, and ordinary
// descriptors of tag, length and body. Each round moves on by at least two bytes, so the loop ends
// for any input. The records are created on first use and overwritten by later maps; if allocation
// fails, the record stays empty and the walk continues.
void CPSStream::ParseDescriptors(const uint8_t* data, int32_t len, uint32_t streamId)
{
    int32_t at = 0;
    while (len - at >= 3) {
        const uint8_t* d = data + at;
        const int32_t left = len - at;
        if (left >= 4 && std::memcmp(d, "KXES", 4) == 0) {
            int32_t used = 0;
            if (IsAudioStreamId(streamId) && left >= 20) {
                if (!m_kxAudio) {
                    m_kxAudio.reset(new (std::nothrow) KXAudio);
                }
                if (m_kxAudio) {
                    m_kxAudio->encodeType = static_cast<int32_t>(getBe16(d + 6));
                    // The encode type above is stored plainly, but this field and the next two
                    // carry the kKxOffset shift.
                    m_kxAudio->sampleRate = static_cast<int32_t>(getBe32(d + 8)) - kKxOffset;
                    m_kxAudio->bitsPerSample = static_cast<int32_t>(getBe16(d + 12)) - kKxOffset;
                    m_kxAudio->channels = static_cast<int32_t>(getBe16(d + 14)) - kKxOffset;
                } else {
                    SP_MPEG2_LOG(2, "m_pKXAudioInfo is NULL, MAYBE malloc failed!\n");
                }
                used = 20;
            } else if (IsVideoStreamId(streamId) && left >= 20) {
                used = 20;
            }
            // A tag under another id, or a short one, is passed by its four
            // letters so the walk moves on.
            at += used > 0 ? used : 4;
            m_streamType = SP_STREAM_KXPS;
            continue;
        }
        const uint8_t tag = d[0];
        if (tag >= 0x40 && tag <= 0x44) {
            m_streamType = SP_STREAM_ZEV_PS;
            const int32_t length = d[1] + 2;
            // A descriptor that runs past the end is not read; moving by what is left ends the
            // walk.
            if (left < length) {
                at += left;
                continue;
            }
            const bool markOk = length >= 4 && d[2] == 'H' && d[3] == 'K';
            switch (tag) {
            case 0x40:
                // The date reads up to d[11], so length must be at least 12. The other cases set
                // their limits by the last byte they read in the same way.
                if (length <= 11) {
                    SP_MPEG2_LOG(2, "Descriptor len is too small, MAYBE not ZEV Stream descriptor.\n");
                } else if (!markOk) {
                    SP_MPEG2_LOG(2, "Wrong compony mark, need:'HK', actual:'%c%c'.\n", d[2], d[3]);
                } else {
                    // The fields are packed across byte borders: year 8 bits, month 4, day 5, hour
                    // 5, minute 6, second 6, then one skipped bit and 10 bits of milliseconds. For
                    // example 18 57 A9 EB and a next byte starting with bits 01 give 2024-05-15
                    // 10:30:45.
                    m_date[0] = d[6] + 2000;
                    m_date[1] = d[7] >> 4;
                    m_date[2] = ((d[7] << 1) & 0x1F) | (d[8] >> 7);
                    m_date[3] = (d[8] >> 2) & 0x1F;
                    m_date[4] = ((d[8] << 4) & 0x3F) | (d[9] >> 4);
                    m_date[5] = ((d[9] << 2) & 0x3F) | (d[10] >> 6);
                    m_date[6] = ((d[10] << 5) | (d[11] >> 3)) & 0x3FF;
                }
                break;
            case 0x41:
                if (length < 20) {
                    SP_MPEG2_LOG(2, "Descriptor len is too small, MAYBE not ZEV Device descriptor.\n");
                } else if (!markOk) {
                    SP_MPEG2_LOG(2, "Wrong compony mark, need:'HK', actual:'%c%c'.\n", d[2], d[3]);
                }
                break;
            case 0x42:
                if (length <= 15) {
                    SP_MPEG2_LOG(2, "Descriptor len is too small, MAYBE not ZEV Video descriptor.\n");
                } else {
                    if (!m_zevVideo) {
                        m_zevVideo.reset(new (std::nothrow) ZEVVideo);
                    }
                    if (m_zevVideo) {
                        m_zevVideo->width = static_cast<int32_t>(getBe16(d + 6));
                        m_zevVideo->height = static_cast<int32_t>(getBe16(d + 8));
                        m_zevVideo->interlaced = (d[10] & 0x80) != 0;
                        // A 23-bit picture interval in 90 kHz ticks. Bytes 00 1C 20 give 28 * 128
                        // + 16 = 3600, which OnVideoFrame turns into 25 frames per second.
                        m_zevVideo->interval = (static_cast<uint32_t>(d[13]) << 15) |
                                               (static_cast<uint32_t>(d[14]) << 7) | (d[15] >> 1);
                    } else {
                        SP_MPEG2_LOG(2, "m_pZEVVideo is NULL, MAYBE malloc failed!\n");
                    }
                }
                break;
            case 0x43:
                if (length <= 10) {
                    SP_MPEG2_LOG(2, "Descriptor len is too small, MAYBE not ZEV Audio descriptor.\n");
                } else {
                    if (!m_zevAudio) {
                        m_zevAudio.reset(new (std::nothrow) ZEVAudio);
                    }
                    if (m_zevAudio) {
                        // A 22-bit number whose last six bits sit at the top of the third byte: 00
                        // 7D 00 gives 125 * 64 = 8000. The bit rate is packed the same way.
                        m_zevAudio->sampleRate = (static_cast<uint32_t>(d[5]) << 14) +
                                                 (static_cast<uint32_t>(d[6]) << 6) + (d[7] >> 2);
                        m_zevAudio->bitRate = (static_cast<uint32_t>(d[8]) << 14) +
                                              (static_cast<uint32_t>(d[9]) << 6) + (d[10] >> 2);
                    } else {
                        SP_MPEG2_LOG(2, "m_pZEVAudio is NULL, MAYBE malloc failed!\n");
                    }
                }
                break;
            default:
                if (length < 10) {
                    SP_MPEG2_LOG(2, "Descriptor len is too small, MAYBE not ZEV Video Clip descriptor.\n");
                }
                break;
            }
            at += length;
            continue;
        }
        at += std::min(d[1] + 2, left);
    }
}

// A known type in the map decides before the id range does, and sets m_audioEncodeType as a side
// effect. When only the id matches, the encode type keeps its previous value.
bool CPSStream::IsAudioStream(uint32_t id)
{
    auto found = m_streamMap.find(id);
    if (found != m_streamMap.end()) {
        switch (found->second) {
        case 0x03:
        case 0x04:
            m_audioEncodeType = 31;
            return true;
        case 0x0F:
            m_audioEncodeType = 26;
            return true;
        case 0x90:
            m_audioEncodeType = 14;
            return true;
        case 0x91:
            m_audioEncodeType = 22;
            return true;
        case 0x92:
            m_audioEncodeType = 34;
            return true;
        default:
            break;
        }
    }
    return IsAudioStreamId(id);
}

bool CPSStream::IsVideoStream(uint32_t id)
{
    auto found = m_streamMap.find(id);
    if (found != m_streamMap.end()) {
        const uint8_t type = found->second;
        // With auto detection on, these three types do not set m_videoEncodeType, and the id range
        // alone decides whether the packet is video. The two types below are taken from the map
        // either way.
        if (!m_autoDetect) {
            if (type == 0x02) {
                m_videoEncodeType = 9;
                return true;
            }
            if (type == 0x24) {
                m_videoEncodeType = 12;
                return true;
            }
            if (type == 0x80) {
                m_videoEncodeType = 11;
                return true;
            }
        }
        if (type == 0xB0) {
            m_videoEncodeType = 129;
            return true;
        }
        if (type == 0xB1) {
            m_videoEncodeType = 3;
            return true;
        }
    }
    return IsVideoStreamId(id);
}

// Updates the clock from the packet and feeds its payload to the cutter. An empty payload changes
// no state.
int32_t CPSStream::ParseVideoPES(const uint8_t* p, int32_t len)
{
    SPPesPayload payload;
    std::memset(&payload, 0, sizeof(payload));
    const int32_t used = CPESParser::GetPayloadWithParse(p, len, &payload);
    if (payload.payload == nullptr || payload.length <= 0) {
        return used;
    }
    // Done for packets without a PTS too. Both values are then equal, so the next difference is
    // still measured from the last PTS seen.
    m_previousPts = m_currentPts;
    uint64_t pts = 0;
    const bool hasPts = CPESParser::GetPTS(p, len, &pts);
    if (hasPts) {
        m_currentPts = pts;
        if (m_currentPts > m_previousPts) {
            // Ticks of 90 kHz between two stamps: 3600 gives 25. Equal or falling stamps leave the
            // old rate, which also avoids dividing by zero.
            m_ptsRate = static_cast<int32_t>(90000 / (m_currentPts - m_previousPts));
        }
        // A PTS of 0 is treated as absent for the running clock, though the cutter still receives
        // it as given.
        if (m_currentPts == 0) {
            m_currentPts = m_previousPts;
        }
    }
    if (payload.priority == 0) {
        m_privateSubtype = 2;
    }
    // Set only while the cutter has no encode type, so a later change in the map does not switch
    // it in mid-stream.
    if (m_cutter.GetEncodeType() == 0) {
        m_cutter.SetEncodeType(m_videoEncodeType);
    }
    if (m_videoEncodeType < 37 || m_videoEncodeType == 129) {
        // Must come before the payload, so that the cutter knows the time of the piece it is about
        // to take in.
        m_cutter.SetPiecePts(hasPts, pts);
        m_cutter.InputPayload(payload);
    }
    return used;
}

void CPSStream::FillTime(SPFrameInfo* info) const
{
    info->year = static_cast<uint32_t>(m_date[0]);
    info->month = static_cast<uint32_t>(m_date[1]);
    info->day = static_cast<uint32_t>(m_date[2]);
    info->hour = static_cast<uint32_t>(m_date[3]);
    info->minute = static_cast<uint32_t>(m_date[4]);
    info->second = static_cast<uint32_t>(m_date[5]);
    info->millisecond = static_cast<uint32_t>(m_date[6]);
}

// Completes a picture from the cutter and delivers it. The order of the steps sets the priority:
// values inherited from the template come first, the descriptor then overrides them, and the rate
// measured from PTS fills in only when no frame rate is known.
void CPSStream::OnVideoFrame(SPFrameInfo* info)
{
    if (info->frameSubType == 0) {
        // Set before Dropping() is asked, so that its answer can already take this picture into
        // account.
        m_iFrameSeen = true;
    }
    if (Dropping()) {
        return;
    }
    const uint8_t* copy = m_copies.CopyFrame(info->frame, info->frameLength);
    if (copy != nullptr) {
        info->frame = copy;
        info->body = copy;
        info->streamType = static_cast<uint32_t>(m_streamType);
        FillTime(info);
        // The picture's own time when its first piece carried one, else the
        // time of the packet before the latest.
        uint64_t pts = 0;
        // 90 kHz ticks divided by 90 give milliseconds, cut to 32 bits.
        info->timeStamp = static_cast<uint32_t>((m_cutter.DeliveringPts(&pts) ? pts : m_previousPts) / 90);
        info->frameSeq = m_videoSeq++;
        // Tested on the cutter's subtype, before m_privateSubtype may replace it below.
        if (info->frameSubType != 0) {
            InheritVideoTemplate(m_iTemplate, info);
        }
        if (info->encodeType > kPsFlagTypesAbove) {
            info->frameSubType = static_cast<uint32_t>(m_privateSubtype);
        }
        if (m_zevVideo) {
            info->deinterlace = m_zevVideo->interlaced ? 0 : 2;
            info->width = m_zevVideo->width;
            info->height = m_zevVideo->height;
            if (m_zevVideo->interval != 0) {
                info->frameRate = static_cast<int32_t>(90000 / m_zevVideo->interval);
            }
        }
        if (info->frameRate <= 0) {
            info->frameRate = m_ptsRate;
        }
        if (m_output != nullptr) {
            m_output->OnFrame(info);
        }
    }
    // Uses the subtype as it stands after the replacement above, and runs even when the copy
    // failed and nothing was delivered.
    if (info->frameSubType == 0) {
        m_iTemplate = *info;
    }
    m_privateSubtype = 1;
}

// Shared start of audio and data frames. False means there is nothing to deliver, either because
// the payload is empty or because frames are being dropped; *consumed is set in both cases so the
// caller can move on. The frame points into the pack's own bytes, and a missing PTS gives time 0.
bool CPSStream::StartPesFrame(const uint8_t* p, int32_t len, uint32_t frameType, SPFrameInfo* info, int32_t* consumed)
{
    uint64_t pts = 0;
    if (!CPESParser::GetPTS(p, len, &pts)) {
        pts = 0;
    }
    SPPesPayload payload;
    std::memset(&payload, 0, sizeof(payload));
    const int32_t used = CPESParser::GetPayloadWithParse(p, len, &payload);
    if (payload.payload == nullptr || payload.length <= 0) {
        *consumed = used;
        return false;
    }
    *consumed = payload.length + 6;
    if (Dropping()) {
        return false;
    }
    std::memset(info, 0, sizeof(*info));
    info->frameType = frameType;
    info->streamType = static_cast<uint32_t>(m_streamType);
    info->timeStamp = static_cast<uint32_t>(pts / 90);
    FillTime(info);
    info->body = payload.payload;
    info->frame = payload.payload;
    info->bodyLength = payload.length;
    info->frameLength = payload.length;
    return true;
}

// Takes the audio format from the best source present: the KXES tag, then the audio descriptor,
// then the media header, then fixed defaults. Fields the chosen source lacks stay zero from
// StartPesFrame, as the bit rate does with KXES.
int32_t CPSStream::BuildAndCallBackAudioFrame(const uint8_t* p, int32_t len)
{
    SPFrameInfo info;
    int32_t consumed = 0;
    if (!StartPesFrame(p, len, SP_FRAME_AUDIO, &info, &consumed)) {
        return consumed;
    }
    if (m_kxAudio) {
        if (m_kxAudio->encodeType != m_audioEncodeType) {
            SP_MPEG2_LOG(3, "EncodeType in KXES is not same with PS MAP.\n");
        }
        info.encodeType = static_cast<uint32_t>(m_kxAudio->encodeType);
        info.samplesPerSec = m_kxAudio->sampleRate;
        info.bitsPerSample = m_kxAudio->bitsPerSample;
        info.channels = m_kxAudio->channels;
    } else if (m_zevAudio) {
        info.encodeType = static_cast<uint32_t>(m_audioEncodeType);
        info.samplesPerSec = static_cast<int32_t>(m_zevAudio->sampleRate);
        // The descriptor holds just sample rate and bit rate, so sample size and channels come
        // from the media header, or are 0 without one.
        info.bitsPerSample = m_zevMedia ? m_zevMedia->bitsPerSample : 0;
        info.channels = m_zevMedia ? m_zevMedia->channels : 0;
        info.bitsPerSecond = m_zevAudio->bitRate;
        if (m_zevMedia && (m_zevMedia->sampleRate != m_zevAudio->sampleRate || m_zevMedia->bitRate != m_zevAudio->bitRate)) {
            SP_MPEG2_LOG(3, "Parameter is different between ZEVMediaInfo and AudioDescriptor, AudioDescriptor is prior!\n");
        }
    } else if (m_zevMedia) {
        info.encodeType = static_cast<uint32_t>(m_audioEncodeType);
        info.samplesPerSec = static_cast<int32_t>(m_zevMedia->sampleRate);
        info.bitsPerSample = m_zevMedia->bitsPerSample;
        info.channels = m_zevMedia->channels;
        info.bitsPerSecond = m_zevMedia->bitRate;
    } else {
        info.encodeType = static_cast<uint32_t>(m_audioEncodeType);
        info.samplesPerSec = (m_audioEncodeType == 14 || m_audioEncodeType == 22) ? 8000 : 16000;
        info.bitsPerSample = 16;
        info.channels = 1;
    }
    // Counted after the drop check, so dropped packets leave no gap in the numbers.
    info.frameSeq = m_audioSeq++;
    if (m_output != nullptr) {
        m_output->OnFrame(&info);
    }
    return consumed;
}

int32_t CPSStream::BuildAndCallBackDataFrame(const uint8_t* p, int32_t len)
{
    SPFrameInfo info;
    int32_t consumed = 0;
    if (!StartPesFrame(p, len, SP_FRAME_DATA, &info, &consumed)) {
        return consumed;
    }
    info.frameSeq = m_dataSeq++;
    if (m_output != nullptr) {
        m_output->OnFrame(&info);
    }
    return consumed;
}

// The caller must pass at least 24 readable bytes, as the length is not checked here. The rates
// are little-endian, unlike the big-endian fields of the stream: 40 1F 00 00 is 8000.
void CPSStream::SetZEVMediaInfo(const uint8_t* header)
{
    if (header == nullptr) {
        return;
    }
    if (!m_zevMedia) {
        m_zevMedia.reset(new (std::nothrow) ZEVMedia);
    }
    if (!m_zevMedia) {
        return;
    }
    m_zevMedia->channels = header[14];
    m_zevMedia->bitsPerSample = header[15];
    m_zevMedia->sampleRate = static_cast<uint32_t>(header[16]) | (static_cast<uint32_t>(header[17]) << 8) |
                             (static_cast<uint32_t>(header[18]) << 16) | (static_cast<uint32_t>(header[19]) << 24);
    m_zevMedia->bitRate = static_cast<uint32_t>(header[20]) | (static_cast<uint32_t>(header[21]) << 8) |
                          (static_cast<uint32_t>(header[22]) << 16) | (static_cast<uint32_t>(header[23]) << 24);
}

// Flushes what is still held at the end of the stream: first the last pack, then the last picture
// in the cutter.
int CPSStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    static const uint8_t kEnd[4] = {0x00, 0x00, 0x01, 0xBA};
    // PackLength ends a pack only at the next pack start, so an artificial one is added to release
    // the final pack.
    if (data->Attach(kEnd, 4) == SP_OK) {
        ParseData(data, callback);
    }
    // OnVideoFrame falls back on m_previousPts because a picture normally comes out when a later
    // packet arrives. No packet follows the last picture, so the newest time is its own.
    m_previousPts = m_currentPts;
    if (m_videoEncodeType <= kPsFlagTypesAbove) {
        // Set again because ParseData, which normally sets it, does not run when Attach fails.
        m_output = callback;
        m_cutter.DeliverNow();
    }
    return SP_OK;
}

// Appends the payloads of the accepted packets to out in stream order, leaving their headers
// behind. It returns 0 even if none were found, and -1 for null or fewer than 7 bytes. A null out
// is allowed and just walks the data.
int ExtractPSPayload(const uint8_t* data, int32_t length, CSPDynamicBuffer* out)
{
    if (data == nullptr || length < 7) {
        return -1;
    }
    uint32_t window = 0xFFFFFFFFu;
    // 64-bit positions keep start plus total from overflowing when length is near the 32-bit
    // limit.
    for (int64_t i = 0; i < length; ++i) {
        window = (window << 8) | data[i];
        const bool skipped = window == 0x1BB || window == 0x1BC || window == 0x1BE;
        const bool payload = window == 0x1BD || window == 0x1BF || window == 0x1C0 || window == 0x1E0;
        if (!skipped && !payload) {
            continue;
        }
        const int64_t start = i - 3;
        if (start + 6 > length) {
            break;  // the length field lies beyond the data
        }
        const int64_t total = static_cast<int64_t>(getBe16(data + start + 4)) + 6;
        if (payload && out != nullptr && start + 9 <= length) {
            // Byte 8 holds the length of the optional header fields after the nine fixed bytes.
            // With a length field of 19 and a value of 5 there, the packet is 25 bytes, the header
            // 14 and the payload 11.
            const int64_t header = 9 + static_cast<int64_t>(data[start + 8]);
            // A packet cut off by the end of the data gives the part that is present. A length too
            // small for its own header gives zero or less, and nothing is appended.
            int64_t bytes = std::min(total, static_cast<int64_t>(length) - start) - header;
            if (bytes > 0x10000) {
                bytes = 0;
            }
            if (bytes > 0) {
                out->Append(data + start + header, static_cast<int32_t>(bytes), false);
            }
        }
        // The loop's own increment then lands on the first byte after the packet. Resetting the
        // window keeps bytes from before the jump from joining those after it into a false start
        // code.
        i = start + total - 1;
        window = 0xFFFFFFFFu;
    }
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
