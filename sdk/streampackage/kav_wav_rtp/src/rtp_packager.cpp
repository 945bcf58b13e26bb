/*
 * Cuts encoded video, audio and data frames into RTP packets. inputFrame and inputFrameTo check a
 * frame and hand it to packetize, which moves the stream clock on and picks the packer for the
 * payload format. Each packer opens a packet with beginUnit, fills in the payload and closes it
 * with endUnit, and these two keep the write position and unit lengths in members. deliver passes
 * the bytes on once the whole frame is packed. Those members describe one frame, so calls on one
 * object must not overlap.
 */
#include "streampackage_kwr/rtp_packager.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "infra/print_log.h"
#include "infra/random.h"
#include "streampackage_base/jpeg_headers.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// The lengths of these four tables are written out as 4 and 5 in getEncodeTypes and
// getSupportedEncodeTypes and must be changed together with them.
const SGEncodeTypeInfo kRtpVideoTypes[] = {
    {4, 0, 0, 0, {}}, {12, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {3, 0, 0, 0, {}}};
const SGEncodeTypeInfo kRtpAudioTypes[] = {
    {14, 0, 0, 0, {}}, {22, 0, 0, 0, {}}, {26, 0, 0, 0, {}}, {31, 0, 0, 0, {}}, {7, 0, 0, 0, {}}};
const SGEncodeTypeInfo kRtpVideoPublic[] = {
    {2, 0, 0, 0, {}}, {5, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {3, 0, 0, 0, {}}};
const SGEncodeTypeInfo kRtpAudioPublic[] = {
    {28, 0, 0, 0, {}}, {31, 0, 0, 0, {}}, {33, 0, 0, 0, {}}, {38, 0, 0, 0, {}}, {21, 0, 0, 0, {}}};

// Decides which sequence, timestamp, SSRC and payload type packGeneric stamps on a frame. Audio
// types outside this list, and data frames, take the video identity.
bool usesAudioIdentity(const SGFrameInfo& f) {
    if (f.frameType != SG_FRAME_AUDIO) {
        return false;
    }
    switch (f.encodeType) {
        case 7:
        case 14:
        case 16:
        case 22:
        case 26:
        case 31:
            return true;
        default:
            return false;
    }
}

// Positions of the start codes (00 00 00 01 before 00 00 01); after one the
// scan goes on skip bytes later. The last three bytes start none.
void findStartCodes(const uint8_t* d, uint32_t n, uint32_t skip, std::vector<uint32_t>& out) {
    out.clear();
    uint32_t i = 0;
    while (i + 3 < n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
            out.push_back(i);
            // With skip 1 the byte after the code is not tested: 00 00 00 01 at position 0 resumes
            // the scan at 5. packH264 steps over the NAL header this way, while packH265 passes 0.
            i += 4 + skip;
        } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            out.push_back(i);
            i += 3 + skip;
        } else {
            ++i;
        }
    }
}

// A view into the frame, without the start code. It owns nothing and is valid only as long as the
// frame's data.
struct Nal {
    const uint8_t* data;
    uint32_t length;
};

// The NAL units of an Annex B frame (a frame without start codes is one
// unit); units shorter than minimum are left out.
void splitNals(const uint8_t* d, uint32_t n, const std::vector<uint32_t>& starts, uint32_t minimum,
               std::vector<Nal>& out) {
    out.clear();
    if (starts.empty()) {
        if (n >= minimum) {
            out.push_back(Nal{d, n});
        }
        return;
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // The third byte tells the two code lengths apart: 0 means four bytes, 1 means three. A
        // four-byte code at 10 with the next code at 50 gives a unit of 36 bytes starting at 14.
        const uint32_t begin = starts[k] + (d[starts[k] + 2] == 0 ? 4 : 3);
        const uint32_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        if (end > begin && end - begin >= minimum) {
            out.push_back(Nal{d + begin, end - begin});
        }
    }
}

bool copyData(std::vector<uint8_t>& to, const uint8_t* data, uint32_t length) {
    if (data == to.data() && length == to.size()) {
        return true;  // the packager's own copy given back
    }
    try {
        // The copy is complete before the swap, so data may point into the old buffer, and running
        // out of memory leaves the old contents in place.
        std::vector<uint8_t> copy(data, data + length);
        to.swap(copy);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

CRtpPacket::CRtpPacket(int packageType, const SGPackageCallbacks* callbacks)
    : CPackage(packageType, callbacks),
      m_videoSsrc(static_cast<uint32_t>(Ravud::Random::rand15())),
      m_audioSsrc(static_cast<uint32_t>(Ravud::Random::rand15())) {}

// The size must stay the one inputFrame allocates with.
CRtpPacket::~CRtpPacket() { release(m_work, WORK_BUFFER_SIZE); }

int CRtpPacket::writeHeader(const SGStreamInfo* info, Memory::CPacket*) {
    return info == nullptr ? SG_BAD_ARGUMENT : SG_OK;
}

int CRtpPacket::writeTail(void* first, void*) { return first == nullptr ? SG_BAD_ARGUMENT : SG_OK; }

// Video is limited to the types packetize has a case for, so a new type has to be added in both
// places. Audio and data pass whatever their type.
bool CRtpPacket::isSupported(const SGFrameInfo* frame) {
    if (frame == nullptr) {
        return false;
    }
    if (frame->frameType == SG_FRAME_VIDEO) {
        const int32_t e = frame->encodeType;
        return e == 4 || e == 2 || e == 1 || e == 3 || e == 12;
    }
    return frame->frameType == SG_FRAME_AUDIO || frame->frameType == SG_FRAME_DATA;
}

int CRtpPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, kRtpVideoTypes, 4, kRtpAudioTypes, 5);
}

int CRtpPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, kRtpVideoPublic, 4, kRtpAudioPublic, 5);
}

int CRtpPacket::setParamData(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        m_extension.clear();
        return SG_OK;
    }
    // The header counts the extension in 32-bit words on 16 bits.
    if (length > 0xFFFFu * 4) {
        return SG_BAD_ARGUMENT;
    }
    return copyData(m_extension, data, length) ? SG_OK : SG_NO_MEMORY;
}

int CRtpPacket::getParamData(const uint8_t** data, uint32_t* length) {
    if (data != nullptr) {
        *data = m_extension.empty() ? nullptr : m_extension.data();
    }
    if (length != nullptr) {
        *length = static_cast<uint32_t>(m_extension.size());
    }
    return SG_OK;
}

// Sets the bytes beginUnit puts in front of each video packet. Zero length with a non-null pointer
// clears them; null is refused and leaves them as they were.
bool CRtpPacket::setCustomData(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length > 127) {
        return false;
    }
    return copyData(m_custom, data, length);
}

bool CRtpPacket::setAudioCustomData(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length > 4) {
        return false;
    }
    return copyData(m_audioCustom, data, length);
}

// Loads the settings of both streams. The sequence numbers are the last ones used, not the next:
// beginUnit adds one first, so 100 here makes the next packet 101. A null extension pointer
// removes the extension, but null custom data pointers leave the stored custom bytes alone.
void CRtpPacket::setRtpParam(const RtpPackageParam& p) {
    m_maxPacket = p.maxPacketLength;
    m_videoSeq = static_cast<uint16_t>(p.sequenceNumber);
    // Only a changed start value moves the running clock, so passing the same structure again to
    // alter another setting does not throw the timestamps back to the beginning.
    if (p.timestamp != m_initialVideoTs) {
        m_initialVideoTs = p.timestamp;
        m_videoTs = p.timestamp;
    }
    m_videoSsrc = p.ssrc;
    m_audioRate = static_cast<int32_t>(p.audioSampleRate);
    setPayloadType(static_cast<int32_t>(p.payloadType));
    setParamData(p.extensionData, p.extensionLength);
    if (p.customData != nullptr) {
        setCustomData(p.customData, p.customLength);
    }
    m_outputAll = static_cast<int32_t>(p.outputAll);
    setAudioPayloadType(static_cast<int32_t>(p.audioPayloadType));
    if (p.audioCustomData != nullptr) {
        setAudioCustomData(p.audioCustomData, p.audioCustomLength);
    }
    m_audioSeq = static_cast<uint16_t>(p.audioSequenceNumber);
    if (p.audioTimestamp != m_initialAudioTs) {
        m_initialAudioTs = p.audioTimestamp;
        m_audioTs = p.audioTimestamp;
    }
    m_audioSsrc = p.audioSsrc;
}

// Reports the running sequence numbers but the start timestamps, so that handing the structure
// back to setRtpParam does not reset the clock. The data pointers lead into the packager's own
// buffers and last only until those are changed.
void CRtpPacket::getRtpParam(RtpPackageParam& p) {
    p.maxPacketLength = m_maxPacket;
    p.sequenceNumber = m_videoSeq;
    p.timestamp = m_initialVideoTs;
    p.ssrc = m_videoSsrc;
    p.audioSampleRate = static_cast<uint32_t>(m_audioRate);
    p.payloadType = static_cast<uint32_t>(m_videoPt);
    p.extensionData = m_extension.empty() ? nullptr : m_extension.data();
    p.extensionLength = static_cast<uint32_t>(m_extension.size());
    if (p.customData != nullptr) {
        p.customData = m_custom.empty() ? nullptr : m_custom.data();
        p.customLength = static_cast<uint32_t>(m_custom.size());
    }
    p.outputAll = static_cast<uint32_t>(m_outputAll);
    p.audioPayloadType = static_cast<uint32_t>(m_audioPt);
    p.audioSequenceNumber = m_audioSeq;
    p.audioTimestamp = m_initialAudioTs;
    p.audioSsrc = m_audioSsrc;
}

// 12 fixed bytes, plus 4 for the extension head and the extension rounded up to whole words: 5
// bytes give 16 + 8 = 24. beginUnit must write exactly this many, as the packers use it to find
// the payload.
uint32_t CRtpPacket::headerLength() const {
    return m_extension.empty() ? 12u : 16u + ((static_cast<uint32_t>(m_extension.size()) + 3) & ~3u);
}

// Starts a unit at m_total, laid out as custom bytes, optional 2-byte length, RTP header and
// payload, and returns the address of the RTP header. Null means the unit does not fit; the buffer
// and the sequence number are then untouched. m_total moves only in endUnit, which must follow
// before the next unit begins.
uint8_t* CRtpPacket::beginUnit(const Identity& id, Custom custom, bool prefixed, uint32_t payloadBytes) {
    const std::vector<uint8_t>* data =
        custom == CUSTOM_VIDEO ? &m_custom : (custom == CUSTOM_AUDIO ? &m_audioCustom : nullptr);
    const uint32_t customLength = data != nullptr ? static_cast<uint32_t>(data->size()) : 0;
    const uint32_t header = headerLength();
    const uint64_t need = uint64_t(customLength) + (prefixed ? 2 : 0) + header + payloadBytes;
    if (m_total + need > m_capacity) {
        return nullptr;
    }
    uint8_t* at = m_out + m_total;
    if (customLength != 0) {
        std::memcpy(at, data->data(), customLength);
    }
    m_unitStart = m_total;
    m_unitCustom = customLength;
    m_unitPrefixed = prefixed;
    // Leaves a gap for the length, which endUnit fills in.
    uint8_t* rtp = at + customLength + (prefixed ? 2 : 0);
    *id.sequence = static_cast<uint16_t>(*id.sequence + 1);
    rtp[0] = static_cast<uint8_t>(0x80 | (m_extension.empty() ? 0 : 0x10));
    rtp[1] = static_cast<uint8_t>(id.payloadType & 0x7F);
    writeU16BE(rtp + 2, *id.sequence);
    writeU32BE(rtp + 4, id.timestamp);
    writeU32BE(rtp + 8, id.ssrc);
    if (!m_extension.empty()) {
        const uint32_t words = (static_cast<uint32_t>(m_extension.size()) + 3) / 4;
        writeU16BE(rtp + 12, 0);
        writeU16BE(rtp + 14, static_cast<uint16_t>(words));
        std::memcpy(rtp + 16, m_extension.data(), m_extension.size());
        std::memset(rtp + 16 + m_extension.size(), 0, words * 4 - m_extension.size());
    }
    return rtp;
}

// rtpLength covers the RTP header and payload. The prefix holds just that, while the recorded unit
// length adds the custom bytes and the prefix itself: 4 custom bytes and an rtpLength of 1000 give
// a prefix of 1000 and a unit of 1006.
void CRtpPacket::endUnit(uint8_t* rtp, uint32_t rtpLength, bool marker) {
    if (marker) {
        rtp[1] = static_cast<uint8_t>(rtp[1] | 0x80);
    }
    if (m_unitPrefixed) {
        writeU16BE(rtp - 2, static_cast<uint16_t>(rtpLength));
    }
    const uint32_t unit = m_unitCustom + (m_unitPrefixed ? 2 : 0) + rtpLength;
    m_total += unit;
    m_unitLengths.push_back(unit);
}

// Splits the frame into pieces of one size, the last possibly shorter, without looking for units
// inside it. AAC and MPEG audio get a 4-byte payload header in each packet; the rest goes as bare
// bytes.
int CRtpPacket::packGeneric(const SGFrameInfo& frame) {
    const bool audio = usesAudioIdentity(frame);
    const Identity id = audio ? audioIdentity() : videoIdentity();
    const Custom custom = frame.frameType == SG_FRAME_VIDEO   ? CUSTOM_VIDEO
                          : frame.frameType == SG_FRAME_AUDIO ? CUSTOM_AUDIO
                                                              : CUSTOM_NONE;
    const uint32_t customLength = static_cast<uint32_t>(
        custom == CUSTOM_VIDEO ? m_custom.size() : (custom == CUSTOM_AUDIO ? m_audioCustom.size() : 0));
    const uint32_t header = headerLength();
    const int64_t room = int64_t(maxPacket()) - 2 - customLength;  // RTP packet bound

    const uint8_t* data = frame.data;
    uint32_t length = frame.length;
    uint32_t lead = 0;  // per-packet payload header
    const bool aac = frame.encodeType == SG_ENC_AAC && frame.frameType == SG_FRAME_AUDIO;
    const bool mpa = frame.encodeType == SG_ENC_MPEG_AUDIO && frame.frameType == SG_FRAME_AUDIO;
    if (aac) {
        if (frame.length >= MAX_AUDIO_FRAME) {
            return SG_NO_MEMORY;
        }
        // The access unit goes without its ADTS header.
        if (length >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
            // The low bit set means no CRC and a 7-byte header; clear means 9 bytes with the CRC.
            // A frame with nothing after the header is refused.
            const uint32_t adts = (data[1] & 1) ? 7 : 9;
            if (length <= adts) {
                return SG_BAD_ARGUMENT;
            }
            data += adts;
            length -= adts;
        }
        lead = 4;
    } else if (mpa) {
        if (uint64_t(frame.length) + 4 >= MAX_AUDIO_FRAME) {
            return SG_NO_MEMORY;
        }
        lead = 4;
    }
    if (room <= int64_t(header) + lead) {
        return SG_BAD_ARGUMENT;
    }
    // With maxPacket() at 1400, no custom bytes and no extension, room is 1398 and an AAC chunk
    // 1398 - 12 - 4 = 1382, so a 3000-byte unit goes as 1382, 1382 and 236.
    const uint32_t chunk = static_cast<uint32_t>(room - header - lead);
    uint32_t sent = 0;
    while (sent < length) {
        const uint32_t n = length - sent < chunk ? length - sent : chunk;
        uint8_t* rtp = beginUnit(id, custom, true, lead + n);
        if (rtp == nullptr) {
            return SG_BAD_ARGUMENT;
        }
        uint8_t* p = rtp + header;
        if (aac) {
            // AU-headers-length 16 bits, one AU header: size (13 bits) and
            // index 0. A fragment carries the size of the whole unit.
            writeU16BE(p, 0x0010);
            // A 300-byte unit gives 2400: the size in the upper 13 bits, the index in the lower 3.
            writeU16BE(p + 2, static_cast<uint16_t>(length << 3));
        } else if (mpa) {
            writeU16BE(p, 0);
            writeU16BE(p + 2, static_cast<uint16_t>(sent));
        }
        std::memcpy(p + lead, data + sent, n);
        sent += n;
        endUnit(rtp, header + lead + n, sent == length);
    }
    return SG_OK;
}

// Sends each NAL unit whole if it fits, otherwise as FU-A fragments. The packets of a frame share
// one timestamp, and the marker goes only on the last packet of the last unit.
int CRtpPacket::packH264(const SGFrameInfo& frame) {
    findStartCodes(frame.data, frame.length, 1, m_nalStarts);
    std::vector<Nal> nals;
    splitNals(frame.data, frame.length, m_nalStarts, 1, nals);
    if (nals.empty()) {
        return SG_BAD_ARGUMENT;  // start codes only: nothing to send
    }
    const Identity id = videoIdentity();
    const uint32_t header = headerLength();
    const int64_t room = int64_t(maxPacket()) - 2 - int64_t(m_custom.size()) - header;  // payload bound
    if (room <= 2) {
        return SG_BAD_ARGUMENT;
    }
    for (size_t k = 0; k < nals.size(); ++k) {
        const Nal& nal = nals[k];
        const bool lastNal = k + 1 == nals.size();
        if (nal.length <= room) {
            uint8_t* rtp = beginUnit(id, CUSTOM_VIDEO, true, nal.length);
            if (rtp == nullptr) {
                return SG_BAD_ARGUMENT;
            }
            std::memcpy(rtp + header, nal.data, nal.length);
            endUnit(rtp, header + nal.length, lastNal);
            continue;
        }
        // The indicator keeps the top three bits of the NAL header and takes type 28; the original
        // type moves to the second byte. For 0x65 the indicator is 0x7C and the second byte 0x85
        // on the first fragment, 0x05 in between and 0x45 on the last.
        const uint8_t indicator = static_cast<uint8_t>((nal.data[0] & 0xE0) | 28);
        const uint8_t type = static_cast<uint8_t>(nal.data[0] & 0x1F);
        const uint32_t chunk = static_cast<uint32_t>(room - 2);
        // The NAL header byte is skipped because receivers rebuild it from the two fragment bytes.
        // A unit that gets here is longer than room, so it takes at least two fragments and the
        // start and end bits never meet in one packet.
        uint32_t at = 1;
        while (at < nal.length) {
            const uint32_t n = nal.length - at < chunk ? nal.length - at : chunk;
            uint8_t* rtp = beginUnit(id, CUSTOM_VIDEO, true, 2 + n);
            if (rtp == nullptr) {
                return SG_BAD_ARGUMENT;
            }
            const bool last = at + n == nal.length;
            rtp[header] = indicator;
            rtp[header + 1] = static_cast<uint8_t>(type | (at == 1 ? 0x80 : 0) | (last ? 0x40 : 0));
            std::memcpy(rtp + header + 2, nal.data + at, n);
            at += n;
            endUnit(rtp, header + 2 + n, last && lastNal);
        }
    }
    return SG_OK;
}

// Works like packH264, except that the NAL header has 2 bytes, units under 3 bytes are dropped,
// and the length prefix is written only when custom data is set.
int CRtpPacket::packH265(const SGFrameInfo& frame) {
    findStartCodes(frame.data, frame.length, 0, m_nalStarts);
    std::vector<Nal> nals;
    splitNals(frame.data, frame.length, m_nalStarts, 3, nals);
    if (nals.empty()) {
        return SG_BAD_ARGUMENT;
    }
    const Identity id = videoIdentity();
    const uint32_t header = headerLength();
    const bool prefixed = !m_custom.empty();
    const int64_t room = int64_t(maxPacket()) - (prefixed ? int64_t(m_custom.size()) + 2 : 0) - header;
    if (room <= 3) {
        return SG_BAD_ARGUMENT;
    }
    for (size_t k = 0; k < nals.size(); ++k) {
        const Nal& nal = nals[k];
        const bool lastNal = k + 1 == nals.size();
        if (nal.length <= room) {
            uint8_t* rtp = beginUnit(id, CUSTOM_VIDEO, prefixed, nal.length);
            if (rtp == nullptr) {
                return SG_BAD_ARGUMENT;
            }
            std::memcpy(rtp + header, nal.data, nal.length);
            endUnit(rtp, header + nal.length, lastNal);
            continue;
        }
        // 0x62 puts type 49, a fragmentation unit, in the type field, and the mask keeps the bits
        // on either side. For a first byte of 0x26, type 19, the third byte is 0x93 on the first
        // fragment, 0x13 in between and 0x53 on the last.
        const uint8_t h0 = static_cast<uint8_t>((nal.data[0] & 0x81) | 0x62);
        const uint8_t h1 = nal.data[1];
        const uint8_t type = static_cast<uint8_t>((nal.data[0] >> 1) & 0x3F);
        const uint32_t chunk = static_cast<uint32_t>(room - 3);
        uint32_t at = 2;
        while (at < nal.length) {
            const uint32_t n = nal.length - at < chunk ? nal.length - at : chunk;
            uint8_t* rtp = beginUnit(id, CUSTOM_VIDEO, prefixed, 3 + n);
            if (rtp == nullptr) {
                return SG_BAD_ARGUMENT;
            }
            const bool last = at + n == nal.length;
            rtp[header] = h0;
            rtp[header + 1] = h1;
            rtp[header + 2] = static_cast<uint8_t>(type | (at == 2 ? 0x80 : 0) | (last ? 0x40 : 0));
            std::memcpy(rtp + header + 3, nal.data + at, n);
            at += n;
            endUnit(rtp, header + 3 + n, last && lastNal);
        }
    }
    return SG_OK;
}

// Sends the scan data with the file's JPEG headers replaced by RTP payload headers. The parsed
// headers are adjusted once before the loop; after that only the fragment offset changes from
// packet to packet.
int CRtpPacket::packJpeg(const SGFrameInfo& frame) {
    JpegMainHeader main;
    JpegRestartHeader restart;
    JpegQuantHeader quant;
    const int64_t scanStart = parseJpegHeaders(frame.data, frame.length, &main, &restart, &quant);
    if (scanStart < 0 || uint64_t(scanStart) > frame.length) {
        return SG_BAD_ARGUMENT;
    }
    const uint8_t* scan = frame.data + scanStart;
    const uint32_t scanLength = frame.length - static_cast<uint32_t>(scanStart);
    // The payload header has 24 bits for the fragment offset, hence the upper limit.
    if (scanLength == 0 || scanLength > 0xFFFFFF) {
        return SG_BAD_ARGUMENT;
    }
    if (main.width8 == 0 || main.height8 == 0) {
        main.width8 = static_cast<uint16_t>(frame.width / 8);
        main.height8 = static_cast<uint16_t>(frame.height / 8);
    }
    const bool withRestart = restart.count == 0x3FFF;
    // 4:2:0 pictures; with restart markers the type says a restart header
    // follows, or receivers would take it for scan data.
    main.type = withRestart ? 65 : 1;
    if (quant.tableCount == 1) {
        // The payload types carry a luma and a chroma table; a picture whose
        // components share one table sends it for both, or receivers refuse
        // the header.
        quant.tables[1] = quant.tables[0];
        quant.precision = static_cast<uint8_t>(quant.precision | ((quant.precision & 1) << 1));
        quant.length = static_cast<uint16_t>(quant.length * 2);
        quant.tableCount = 2;
    }
    // A Q of 128 or more tells receivers that the tables travel with the picture.
    if (quant.tableCount > 0) {
        main.q = 128;
    }
    const Identity id = videoIdentity();
    const uint32_t header = headerLength();
    const bool prefixed = !m_custom.empty();
    const int64_t room = int64_t(maxPacket()) - (prefixed ? int64_t(m_custom.size()) + 2 : 0);
    uint32_t sent = 0;
    while (sent < scanLength) {
        const bool first = sent == 0;
        // The tables go only in the packet at offset 0. Two 8-bit tables take 4 + 128 = 132 bytes,
        // so with room 1400, a 12-byte RTP header and no restart header the first packet holds
        // 1248 bytes of scan data and later ones up to 1380.
        const uint32_t quantBytes = first && quant.tableCount > 0 ? 4u + quant.length : 0u;
        const int64_t fixed = int64_t(header) + 8 + (withRestart ? 4 : 0) + quantBytes;
        if (room <= fixed) {
            return SG_BAD_ARGUMENT;
        }
        const uint32_t space = static_cast<uint32_t>(room - fixed);
        const uint32_t n = scanLength - sent < space ? scanLength - sent : space;
        uint8_t* rtp = beginUnit(id, CUSTOM_VIDEO, prefixed, static_cast<uint32_t>(fixed - header) + n);
        if (rtp == nullptr) {
            return SG_BAD_ARGUMENT;
        }
        uint8_t* p = rtp + header;
        main.fragmentOffset = sent;
        if (writeJpegMainHeader(p, 8, main) < 0) {
            return SG_BAD_ARGUMENT;
        }
        p += 8;
        if (withRestart) {
            writeJpegRestartHeader(p, 4, restart);
            p += 4;
        }
        if (quantBytes != 0) {
            if (writeJpegQuantHeader(p, quantBytes, quant) < 0) {
                return SG_BAD_ARGUMENT;
            }
            p += quantBytes;
        }
        std::memcpy(p, scan + sent, n);
        sent += n;
        endUnit(rtp, static_cast<uint32_t>(p + n - rtp), sent == scanLength);
    }
    return SG_OK;
}

// Moves the audio or video timestamp on by the time since the previous frame of that kind; data
// frames count as video. While the stored time is negative there is no previous frame and the step
// is 0.
void CRtpPacket::advanceClock(const SGFrameInfo& frame) {
    const bool audio = frame.frameType == SG_FRAME_AUDIO;
    int64_t& previous = audio ? m_prevAudioTime : m_prevVideoTime;
    const int64_t now = frame.timeStamp;
    int64_t d = previous < 0 ? 0 : now - previous;
    previous = now;
    // A step backwards, or of 4 seconds and more, is replaced by 40 ms, so the timestamp still
    // goes forward: by 3600 ticks on the video clock.
    if (d >= 4000 || d < 0) {
        if (audio) {
            RAVUD_LOG_LIMITED(logWarn, "audio time_diff is very large!!!!!\n");
        } else {
            RAVUD_LOG_LIMITED(logWarn, "video time_diff is very large!!!!!\n");
        }
        d = 40;
    }
    if (audio) {
        // Samples per millisecond with the remainder carried, so 44.1 kHz
        // does not lose a tenth of a sample every millisecond.
        m_audioFraction += uint64_t(d) * uint32_t(m_audioRate > 0 ? m_audioRate : 0);
        // At 44100 Hz and with nothing carried over, a step of 23 ms makes 1014300: 1014 samples
        // are added and 300 is kept for the next frame.
        m_audioTs += static_cast<uint32_t>(m_audioFraction / 1000);
        m_audioFraction %= 1000;
    } else {
        m_videoTs += static_cast<uint32_t>(d * 90);
    }
}

// Resets the per-frame state and packs into out, which stays the caller's. On success m_total and
// m_unitLengths describe the result for deliver. The start timestamps must be loaded before
// advanceClock adds to them.
int CRtpPacket::packetize(const SGFrameInfo& frame, uint8_t* out, uint32_t capacity) {
    m_out = out;
    m_capacity = capacity;
    m_total = 0;
    m_unitLengths.clear();
    if (!m_clockLoaded) {
        m_videoTs = m_initialVideoTs;
        m_audioTs = m_initialAudioTs;
        m_clockLoaded = true;
    }
    // Each frame carries its own time: the step from the previous frame is
    // applied before its packets are made.
    advanceClock(frame);
    if (frame.frameType == SG_FRAME_VIDEO) {
        switch (frame.encodeType) {
            case 1:
                return packGeneric(frame);
            case 2:
            case 4:
                return packH264(frame);
            case 3:
                return packJpeg(frame);
            case 12:
                return packH265(frame);
            default:
                return SG_BAD_ARGUMENT;
        }
    }
    return packGeneric(frame);
}

// Hands the frame on in one call, or in one call per unit. The unit lengths add up to m_total, so
// both ways pass the same bytes in the same order.
void CRtpPacket::deliver(const uint8_t* start) {
    if (m_outputAll == 1) {
        outputBytesAppend(start, m_total);
        return;
    }
    uint32_t at = 0;
    for (uint32_t length : m_unitLengths) {
        outputBytesAppend(start + at, length);
        at += length;
    }
}

int CRtpPacket::inputFrame(const SGFrameInfo* frame, void*) {
    if (frame == nullptr || frame->data == nullptr || frame->length == 0) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    // The work buffer is made for the first supported frame and reused until the destructor.
    if (m_work == nullptr) {
        m_work = static_cast<uint8_t*>(allocate(WORK_BUFFER_SIZE));
        if (m_work == nullptr) {
            return SG_BAD_ARGUMENT;
        }
    }
    const int result = packetize(*frame, m_work, WORK_BUFFER_SIZE);
    if (result != SG_OK) {
        return result;
    }
    // Reached only when the whole frame is packed, so a failing frame puts out nothing instead of
    // its first packets.
    deliver(m_work);
    return SG_OK;
}

// Packs straight into the caller's packet instead of the work buffer, then sends the same bytes
// through deliver as well. A frame that needs more than the packet's capacity fails in beginUnit,
// before the packet is resized.
int CRtpPacket::inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet) {
    if (frame == nullptr || frame->data == nullptr || frame->length == 0 || packet == nullptr ||
        packet->getBuffer() == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    const size_t capacity = packet->capacity();
    const int result = packetize(*frame, packet->getBuffer(),
                                 static_cast<uint32_t>(capacity < 0xFFFFFFFFu ? capacity : 0xFFFFFFFFu));
    if (result != SG_OK) {
        return result;
    }
    packet->resize(m_total);
    deliver(packet->getBuffer());
    return SG_OK;
}

}  // namespace StreamPackage
}  // namespace Korvex
