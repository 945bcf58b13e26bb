/*
 * Splits a RealMedia byte stream into audio and video frames and hands them to a callback.
 * ParseData first has ParseHeaders walk the chunks ahead of the packets, where ParseMDPR takes the
 * stream formats into members, then runs ParsePacket until the buffered input holds no whole
 * packet. Audio packets leave at once as frames, while video goes through VideoPacket, which
 * gathers pieces in m_video until a closing packet arrives. m_position is the offset of the next
 * packet in the buffered input, so it is lowered by whatever is consumed.
 */
#include <cstring>
#include <string>

#include "container_bytes.h"
#include "streamparser/container_streams.h"
#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamParser {

namespace {

// Compares exactly four bytes without looking for a terminator, so the caller must have checked
// that four bytes can be read at p.
bool RmId(const uint8_t* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

// A frame total length or offset: 14 bits in 2 bytes when bit 6 of the
// first byte is set, else 30 bits in 4 bytes. The bytes used, 0 when they
// are not there.
int32_t RmVarLength(const uint8_t* p, int32_t available, uint32_t* value)
{
    // For example 43 E8 has bit 6 set and gives 0x43E8 & 0x3FFF = 1000 from two bytes, while 00 01
    // 11 70 has it clear and gives 70000 from four.
    if (available >= 2 && (p[0] & 0x40) != 0) {
        *value = Bin::Be16(p) & 0x3FFF;
        return 2;
    }
    if (available >= 4 && (p[0] & 0x40) == 0) {
        *value = Bin::Be32(p) & 0x3FFFFFFF;
        return 4;
    }
    return 0;
}

// A frame gathered from packets is not allowed to grow past this.
const size_t kRmMaxFrame = 16u << 20;

}  // namespace

int CRMStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return 6;
    }
    m_callback = callback;
    // The copies VideoPacket made during the previous call are let go here, so a callback must not
    // hold on to video pointers past the next ParseData.
    m_copies.FreeAll();
    if (!m_headerParsed) {
        int32_t position = 0;
        const int result = ParseHeaders(data, &position);
        // A negative result means a chunk has begun but is not complete. Consuming up to its first
        // byte drops the chunks already handled, and the next call meets this chunk again at
        // offset 0.
        if (result < 0) {
            return data->Consume(position);
        }
        if (result == 0) {
            // Only the last three bytes may still begin a chunk id.
            const int32_t size = data->GetSize();
            return data->Consume(size > 3 ? size - 3 : 0);
        }
        m_headerParsed = true;
    }
    // ParsePacket moves m_position on each time it returns true and leaves it alone when it
    // returns false, so the loop ends and an incomplete packet is retried with more input.
    while (ParsePacket(data)) {
    }
    const int32_t size = data->GetSize();
    const int32_t keep = m_position < size ? m_position : size;
    // Offsets shift down by the bytes consumed, so the position must drop by the same amount to
    // keep pointing at the same packet.
    m_position -= keep;
    return data->Consume(keep);
}

// Returns 1 when the DATA chunk is reached and m_position is set, -1 when more input is needed
// from *position on, and 0 when the input ran out between chunks. Bytes that match no known id are
// stepped over one at a time, so junk before or between chunks is tolerated.
int CRMStream::ParseHeaders(CLogicData* data, int32_t* position)
{
    const int32_t size = data->GetSize();
    int32_t p = 0;
    while (p + 4 <= size) {
        const uint8_t* id = data->GetData(p, 4);
        if (id == nullptr) {
            break;
        }
        const bool known = RmId(id, ".RMF") || RmId(id, "PROP") || RmId(id, "MDPR") || RmId(id, "CONT") ||
                           RmId(id, "INDX") || RmId(id, "DATA");
        if (!known) {
            ++p;
            continue;
        }
        const uint8_t* head = data->GetData(p, 10);
        if (head == nullptr) {
            *position = p;
            return -1;
        }
        const uint32_t chunkSize = Bin::Be32(head + 4);
        const uint16_t version = Bin::Be16(head + 8);
        if (RmId(id, "DATA")) {
            if (size - p < 18) {
                *position = p;
                return -1;
            }
            // The size field of DATA is not looked at: packets are read from 18 bytes after its id
            // for as long as input comes.
            m_position = p + 18;
            return 1;
        }
        // A chunk must at least hold its id, size and version, and is not
        // awaited beyond a sane header size.
        if (chunkSize < 10 || chunkSize > (4u << 20)) {
            ++p;
            continue;
        }
        if (static_cast<uint32_t>(size - p) < chunkSize) {
            *position = p;
            return -1;
        }
        // A chunk with a version handled here is passed over whole, so that an id lookalike inside
        // it is not matched. For other versions of .RMF, PROP and MDPR only the 10 header bytes
        // are skipped and the search goes on inside the chunk.
        int32_t step = static_cast<int32_t>(chunkSize);
        if (RmId(id, ".RMF")) {
            step = version == 1 ? static_cast<int32_t>(chunkSize) : 10;
        } else if (RmId(id, "PROP") || RmId(id, "MDPR")) {
            if (RmId(id, "MDPR") && version == 0) {
                const uint8_t* chunk = data->GetData(p, static_cast<int32_t>(chunkSize));
                if (chunk != nullptr) {
                    ParseMDPR(chunk, static_cast<int32_t>(chunkSize));
                }
            }
            step = version == 0 ? static_cast<int32_t>(chunkSize) : 10;
        }
        p += step;
    }
    return 0;
}

// Walks one stream description whose strings carry a one-byte length, checking each length before
// the bytes behind it are read. With a 12-byte name the mime length sits at 40 + 1 + 12 = 53; a
// 20-byte mime type then puts the 32-bit data length at 74 and the type-specific data at 78. If
// several streams share a mime type, the fields set by the later one replace those of the earlier.
void CRMStream::ParseMDPR(const uint8_t* chunk, int32_t length)
{
    // id, size, version, stream number, seven 32-bit values.
    int32_t p = 10 + 2 + 28;
    if (p + 1 > length) {
        return;
    }
    p += 1 + chunk[p];  // stream name
    if (p + 1 > length) {
        return;
    }
    const int32_t mimeLength = chunk[p];
    // The 4 covers the data length field read next, and also keeps length - p from going negative
    // before it is cast to unsigned below.
    if (p + 1 + mimeLength + 4 > length) {
        return;
    }
    const std::string mime(reinterpret_cast<const char*>(chunk + p + 1), static_cast<size_t>(mimeLength));
    p += 1 + mimeLength;
    const uint32_t dataLength = Bin::Be32(chunk + p);
    p += 4;
    if (dataLength > static_cast<uint32_t>(length - p)) {
        return;
    }
    const uint8_t* d = chunk + p;
    const int32_t n = static_cast<int32_t>(dataLength);
    if (mime == "audio/x-pn-realaudio") {
        if (n < 6 || !RmId(d, ".ra\xFD")) {
            return;
        }
        const uint16_t version = Bin::Be16(d + 4);
        // The version 3 layout is not read for its format: fixed values are set, and any codec
        // bytes from an earlier stream are dropped.
        if (version == 3) {
            m_audioEncodeType = 0;
            m_sampleRate = 8000;
            m_bitsPerSample = 16;
            m_channels = 1;
            m_audioCodecData.clear();
            return;
        }
        if (version != 4 && version != 5) {
            return;
        }
        // The rate, sample size and channels sit 6 bytes further on in the
        // version 5 layout, which also has fixed-length interleaver and
        // codec ids.
        const int32_t base = version == 4 ? 48 : 54;
        if (n < base + 8) {
            return;
        }
        m_sampleRate = Bin::Be16(d + base);
        m_bitsPerSample = Bin::Be16(d + base + 4);
        m_channels = Bin::Be16(d + base + 6);
        int32_t q = base + 8;
        const uint8_t* fourcc = nullptr;
        // Version 4 stores both ids with a length byte in front. With a 4-byte interleaver id, q
        // goes from 56 to 61, the codec id is at 62 and q ends at 66. In version 5 the ids have no
        // length bytes, so q starts at 62, the codec id is at 66 and q ends at 70.
        if (version == 4) {
            if (q + 1 > n || q + 1 + d[q] + 1 > n) {
                return;
            }
            q += 1 + d[q];
            if (d[q] != 4 || q + 5 > n) {
                return;
            }
            fourcc = d + q + 1;
            q += 5;
        } else {
            if (q + 8 > n) {
                return;
            }
            fourcc = d + q + 4;
            q += 8;
        }
        m_audioEncodeType = RmId(fourcc, "dnet") ? 49 : ((RmId(fourcc, "raac") || RmId(fourcc, "racp")) ? 26 : 0);
        // Three unknown bytes (and one more in version 5), then the codec's
        // extra bytes with their 32-bit length.
        q += version == 5 ? 4 : 3;
        // Cleared first, so that a missing or overlong extra block leaves no codec data instead of
        // that of another stream. The length is compared with the bytes left, n - q - 4, rather
        // than added to q, which could overflow.
        m_audioCodecData.clear();
        if (q + 4 <= n) {
            const uint32_t extra = Bin::Be32(d + q);
            if (extra <= static_cast<uint32_t>(n - q - 4)) {
                m_audioCodecData.assign(d + q + 4, d + q + 4 + extra);
            }
        }
    } else if (mime == "video/x-pn-realvideo") {
        // The furthest field read below ends at byte 24, so this check covers them all.
        if (n < 26) {
            return;
        }
        const uint8_t* fourcc = d + 8;
        m_width = Bin::Be16(d + 12);
        m_height = Bin::Be16(d + 14);
        m_frameRate = Bin::Be16(d + 22);
        if (RmId(fourcc, "RV10") || RmId(fourcc, "RV13")) {
            m_videoEncodeType = 42;
        } else if (RmId(fourcc, "RV20") || RmId(fourcc, "RVTR")) {
            m_videoEncodeType = 43;
        } else if (RmId(fourcc, "RV30") || RmId(fourcc, "RVT2")) {
            m_videoEncodeType = 44;
        } else if (RmId(fourcc, "RV40")) {
            m_videoEncodeType = 45;
        } else {
            m_videoEncodeType = 0;
        }
    }
}

// Handles the packet at m_position. False means the packet is not complete yet; true means the
// position moved on, whether or not a frame came out of it.
bool CRMStream::ParsePacket(CLogicData* data)
{
    const int32_t size = data->GetSize();
    if (size - m_position < 12) {
        return false;
    }
    const uint8_t* header = data->GetData(m_position, 12);
    if (header == nullptr) {
        return false;
    }
    const uint16_t version = Bin::Be16(header);
    const uint16_t length = Bin::Be16(header + 2);
    // A packet shorter than its header would never move the parse on.
    if (length < 12) {
        // Moving a single byte lets the parse find its way back to a real packet header after
        // damage.
        m_position += 1;
        return true;
    }
    if (size - m_position < length) {
        return false;
    }
    const uint8_t* packet = data->GetData(m_position, length);
    if (packet == nullptr) {
        return false;
    }
    const int32_t at = m_position;
    // The position is advanced before the version and stream are looked at, so packets of another
    // version or stream number are passed over by their length.
    m_position += length;
    if (version != 0) {
        return true;
    }
    const uint16_t stream = Bin::Be16(packet + 4);
    const uint32_t timeStamp = Bin::Be32(packet + 6);
    const bool key = (packet[11] & 2) != 0;
    if (stream == 0) {
        // A gathered frame has no single place in the input: its last
        // packet's is given.
        data->SetFramePos(at + 12, at);
        VideoPacket(packet + 12, length - 12, timeStamp, key);
    } else if (stream == 1) {
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.streamType = 30;
        info.frameType = SP_FRAME_AUDIO;
        // Audio is handed out straight from the packet bytes, with no copy made here, unlike
        // video.
        info.frame = packet + 12;
        info.body = packet + 12;
        info.frameLength = length - 12;
        info.bodyLength = length - 12;
        info.encodeType = static_cast<uint32_t>(m_audioEncodeType);
        info.samplesPerSec = m_sampleRate;
        info.bitsPerSample = m_bitsPerSample;
        info.channels = m_channels;
        if (!m_audioCodecData.empty()) {
            info.audioCodecData = m_audioCodecData.data();
            info.audioCodecDataLength = static_cast<uint32_t>(m_audioCodecData.size());
        }
        info.timeStamp = timeStamp;
        info.frameSeq = static_cast<int32_t>(++m_audioCount);
        data->SetFramePos(at + 12, at);
        m_callback->OnFrame(&info);
    }
    return true;
}

// Adds one packet to the gathered frame and delivers it unless the packet is of type 0, which
// means more pieces follow. The type is the top two bits of the first byte. Type 1 carries no
// total or offset; the others carry both, followed by a sequence byte.
void CRMStream::VideoPacket(const uint8_t* payload, int32_t length, uint32_t timeStamp, bool key)
{
    if (length < 1) {
        return;
    }
    const int type = payload[0] >> 6;
    // With a first byte below 0xC0 a second byte precedes the lengths. For 00 81 43 E8 40 00 05, p
    // starts at 2, the total 1000 takes it to 4, the offset 0 to 6 and the sequence byte to 7,
    // where the frame data begins.
    int32_t p = payload[0] < 0xC0 ? 2 : 1;
    if (type != 1) {
        uint32_t total = 0;
        uint32_t offset = 0;
        const int32_t a = p <= length ? RmVarLength(payload + p, length - p, &total) : 0;
        if (a == 0) {
            return;
        }
        p += a;
        const int32_t b = RmVarLength(payload + p, length - p, &offset);
        if (b == 0) {
            return;
        }
        p += b + 1;  // and the sequence byte
        if (type == 0 && m_video.empty()) {
            m_videoTotal = total;
        } else if (type != 0) {
            m_videoTotal = total;
        }
    } else {
        m_videoTotal = 0;
    }
    // The sequence byte, or the second byte of a type 1 packet, may lie beyond the payload.
    // Without this check the insert below would get a start past its end.
    if (p > length) {
        return;
    }
    if (m_video.size() + static_cast<size_t>(length - p) > kRmMaxFrame) {
        m_video.clear();
        return;
    }
    m_video.insert(m_video.end(), payload + p, payload + length);
    if (type == 0) {
        return;
    }
    // m_video is cleared and refilled for the next frame, so the callback gets a copy of its own.
    const uint8_t* copy = m_copies.CopyAndKeep(m_video.data(), static_cast<int32_t>(m_video.size()));
    if (copy != nullptr) {
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.streamType = 30;
        info.frameType = SP_FRAME_VIDEO;
        info.frameSubType = key ? 0 : 1;
        info.encodeType = static_cast<uint32_t>(m_videoEncodeType);
        info.width = m_width;
        info.height = m_height;
        info.frameRate = m_frameRate;
        info.frame = copy;
        info.body = copy;
        info.frameLength = static_cast<int32_t>(m_video.size());
        info.bodyLength = info.frameLength;
        // The closing packet states the size of the whole frame, so a lost piece shows up as a
        // mismatch. The frame is still delivered, but marked. Type 1 has no stated size to
        // compare.
        if (type != 1 && m_videoTotal != m_video.size()) {
            info.valid = SP_VALID_DAMAGED;
        }
        info.timeStamp = timeStamp;
        info.frameSeq = static_cast<int32_t>(++m_videoCount);
        FillVideoInfo(&info);
        m_callback->OnFrame(&info);
    }
    m_video.clear();
}

}  // namespace StreamParser
}  // namespace Korvex
