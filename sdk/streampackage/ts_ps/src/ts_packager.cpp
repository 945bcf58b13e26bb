/*
 * Turns encoded video and audio frames into MPEG transport stream packets of 188 bytes. CTsPacket
 * checks the frame and the buffer, then its writer derives the 90 kHz clocks, puts PAT and PMT
 * packets in front where they are due and cuts the PES packet into transport packets; the finished
 * bytes go to outputBytes. Video and audio share m_lastTime, so whichever starts second can join
 * the running clock. open() has to come before the first frame, and a video key frame before P and
 * B frames. Stream information is optional and can set codecs and the starting time beforehand.
 */
#include "streampackage_tsps/ts_packager.h"

#include <cstring>
#include <new>

#include "streampackage_base/writer_helpers.h"
#include "streamsvr_streamparser/stmp_mpeg2_write.h"

namespace Korvex {
namespace StreamPackage {

namespace {

const uint32_t kPacket = 188;
// 188 less 4 header bytes, 1 length byte, 1 flag byte and 6 PCR bytes.
const uint32_t kFirstCapacity = 176;  // behind the adaptation field with the PCR
const uint32_t kNextCapacity = 182;   // behind a 2-byte adaptation field
// H.264 access unit delimiter with its start code, put before frames that lack one.
const uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

bool isKeySubtype(int32_t subtype)
{
    return subtype == SG_SUBTYPE_I || subtype == SG_SUBTYPE_KEY3 || subtype == SG_SUBTYPE_KEY4;
}

// getEncodeTypes and getSupportedEncodeTypes pass the row counts as a literal 4, so a row added to
// one of these lists needs a new count there.
const SGEncodeTypeInfo kVideoTypes[] = {{SG_ENC_H264_2, 0, 0, 0, {}}, {SG_ENC_MPEG4, 0, 0, 0, {}},
                                        {SG_ENC_H265, 0, 0, 0, {}}, {SG_ENC_MPEG2, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAudioTypes[] = {{SG_ENC_G711A, 0, 0, 0, {}}, {SG_ENC_G711U, 0, 0, 0, {}},
                                        {SG_ENC_AAC, 0, 0, 0, {}}, {SG_ENC_MPEG_AUDIO, 0, 0, 0, {}}};
// The same lists in the stream parser's public numbering.
const SGEncodeTypeInfo kVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {5, 0, 0, 0, {}}, {6, 0, 0, 0, {}}};
const SGEncodeTypeInfo kAudioPublic[] = {{28, 0, 0, 0, {}}, {31, 0, 0, 0, {}}, {33, 0, 0, 0, {}}, {38, 0, 0, 0, {}}};

// One PSI section in a packet of its own: header without adaptation field,
// pointer field, the section, its CRC and 0xFF to the end.
void writeSectionPacket(uint8_t* p, uint16_t pid, int32_t* cc, const uint8_t* section, uint32_t length)
{
    // The caller keeps the section to 179 bytes at most: 9 bytes go to header, pointer and CRC,
    // and a longer section would make the unsigned fill length below wrap. A 12-byte PAT leaves
    // 167 bytes of 0xFF.
    p[0] = 0x47;
    // 0x40 marks the start of a section; the PID has 13 bits, five of them in this byte.
    p[1] = static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (*cc & 0x0F));
    *cc = (*cc + 1) & 0x0F;
    p[4] = 0x00;
    std::memcpy(p + 5, section, length);
    writeU32BE(p + 5 + length, stmp_ts_crc32(section, static_cast<int32_t>(length)));
    std::memset(p + 9 + length, 0xFF, kPacket - 9 - length);
}

}  // namespace

// Zero means the codec has no stream type. packVideo refuses such a frame, and writePsi leaves a
// stream with type 0 out of the PMT.
uint8_t CTSPackageBase::videoStreamType(int32_t encodeType)
{
    switch (encodeType) {
    case SG_ENC_MPEG4: return 0x10;
    case SG_ENC_H264:
    case SG_ENC_H264_2:
    case SG_ENC_H264_3: return 0x1B;
    case SG_ENC_MPEG2: return 0x02;
    case SG_ENC_H265: return 0x24;
    default: return 0;
    }
}

uint8_t CTSPackageBase::audioStreamType(int32_t encodeType)
{
    switch (encodeType) {
    case SG_ENC_G711A:
    case SG_ENC_G711U: return 0x90;
    case SG_ENC_AAC: return 0x0F;
    case SG_ENC_MPEG_AUDIO: return 0x04;
    default: return 0;
    }
}

// Setting m_header makes the first frames start from baseTime rather than from their own
// timestamps. Null changes nothing, so the clocks then start from the first frame.
void CTSPackageBase::setStreamInfo(const SGStreamInfo* info)
{
    if (info == nullptr) {
        return;
    }
    if (info->hasVideo != 0) {
        m_videoType = videoStreamType(info->videoEncodeType);
        // Zero stands for an unknown rate, which packVideo replaces with the frame's own rate or
        // 25.
        m_frameRate = info->frameRate < 1 ? 0 : info->frameRate;
    }
    if (info->hasAudio != 0) {
        m_audioType = audioStreamType(info->audioEncodeType);
    }
    m_lastTime = info->baseTime;
    m_header = true;
}

// Sets the codecs alone and leaves the clocks untouched, so the first PMT can already list a
// stream whose frames come later.
void CTSPackageBase::declareStreams(const SGStreamInfo& info)
{
    if (info.hasVideo != 0) {
        m_videoType = videoStreamType(info.videoEncodeType);
    }
    if (info.hasAudio != 0) {
        m_audioType = audioStreamType(info.audioEncodeType);
    }
}

int64_t CTSPackageBase::packFrame(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity)
{
    if (frame.frameType == SG_FRAME_VIDEO) {
        return packVideo(frame, out, capacity);
    }
    if (frame.frameType == SG_FRAME_AUDIO) {
        return packAudio(frame, out, capacity);
    }
    return -1;
}

// Updates the clocks first, then writes the tables for a key frame and the PES packet.
// m_videoCount rises only on success, so after a refused first frame the next one is again treated
// as the first.
int64_t CTSPackageBase::packVideo(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity)
{
    const uint8_t type = videoStreamType(frame.encodeType);
    if (type == 0) {
        return -1;
    }
    m_videoType = type;
    if (frame.frameRate != 0) {
        m_frameRate = frame.frameRate;
    } else if (m_frameRate == 0) {
        m_frameRate = 25;
    }
    // A negative rate would make every step below meaningless.
    if (m_frameRate < 0) {
        m_frameRate = 25;
    }
    m_prevSeq = m_curSeq;
    m_curSeq = frame.frameSeq;
    // Second step of the realignment: an audio frame asked for it with 1, this key frame arms it
    // with 2, and the next audio frame takes over the clock and clears it.
    if (m_realign == 1 && isKeySubtype(frame.frameSubType)) {
        m_realign = 2;
    }
    if (m_videoCount == 0 && m_audioCount == 0 && !m_header) {
        m_lastTime = frame.timeStamp;
    }

    const uint32_t ts = frame.timeStamp;
    if (m_videoCount == 0) {
        // Without a header, a first timestamp within 127 ms of the running clock is kept,
        // otherwise video joins that clock. With audio at 1000, video at 1040 starts at 93600
        // ticks, but video at 5000 starts at 90000.
        const int64_t gap = static_cast<int64_t>(m_lastTime) - ts;
        m_videoPts = (m_header || gap > 127 || gap < -127) ? m_lastTime * 90 : ts * 90;
    } else if (ts != 0) {
        // A timestamp that runs backwards counts as one frame period, 40 ms or 3600 ticks at 25
        // frames a second. The raw timestamp is remembered, so the next step is measured from the
        // new time base.
        const uint32_t corrected = ts < m_lastVideoTs ? m_lastVideoTs + 1000 / static_cast<uint32_t>(m_frameRate) : ts;
        m_videoPts += (corrected - m_lastVideoTs) * 90;
    } else {
        // Without a timestamp the sequence numbers set the step, so going from 2 to 4 at 25 frames
        // a second adds 7200 ticks. A number that runs backwards counts as one frame.
        int64_t d = static_cast<int64_t>(m_curSeq) - static_cast<int64_t>(m_prevSeq);
        if (d < 0) {
            d = 1;
        }
        // Single precision with the fraction carried, so frame rates that do
        // not divide 90000 add no drift.
        const float step = 90000.0f / static_cast<float>(m_frameRate) * static_cast<float>(d);
        // At 7 frames a second a step is 12857 whole ticks and about 0.143 left over, and the
        // leftovers yield an extra tick about every seventh frame.
        const float whole = static_cast<float>(static_cast<uint32_t>(step));
        const float remainder = (step - whole) + m_fraction;
        const uint32_t carried = static_cast<uint32_t>(remainder);
        m_videoPts += static_cast<uint32_t>(whole) + carried;
        m_fraction = remainder - static_cast<float>(carried);
    }
    // m_videoPts runs in decoding order; the presentation delay is added only to the PTS written
    // into the header, so it does not build up from frame to frame.
    m_videoDts = m_videoPts;
    m_videoShowDelay = frame.presentationDelay * 90;
    // The PCR trails by 900 ticks, 10 ms, so that a receiver gets the frame before its decoding
    // time.
    m_pcr = m_videoPts - 900;
    m_lastVideoTs = ts;
    m_lastTime = m_videoPts / 90;

    uint8_t* p = out;
    uint64_t room = capacity;
    // Tables go before each key frame, so a receiver can start decoding there. Of the other
    // subtypes, P and B pass once a key frame has been seen.
    if (isKeySubtype(frame.frameSubType)) {
        m_keySeen = true;
        const int64_t psi = writePsi(p, room);
        if (psi < 0) {
            return -1;
        }
        p += psi;
        room -= static_cast<uint64_t>(psi);
    } else if (!((frame.frameSubType == SG_SUBTYPE_P || frame.frameSubType == SG_SUBTYPE_B) && m_keySeen)) {
        return -1;
    }

    uint8_t head[19 + sizeof(kAud)];
    uint32_t aud = 0;
    // Checking the length first keeps the five byte reads inside the frame. A frame that already
    // starts with a delimiter, NAL header 0x09, gets no second one.
    if ((frame.encodeType == SG_ENC_H264 || frame.encodeType == SG_ENC_H264_2) && frame.length >= 5 &&
        frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 0 && frame.data[3] == 1 && frame.data[4] != 0x09) {
        aud = sizeof(kAud);
    }
    // Counts what follows the length field: 3 flag bytes, 10 timestamp bytes, the delimiter and
    // the frame. 1000 bytes with a delimiter give 1019. Above 65535 the field is 0, which the
    // standard allows for video in a transport stream.
    const uint64_t pesLength = 13 + aud + static_cast<uint64_t>(frame.length);
    const uint32_t field = pesLength > 65535 ? 0 : static_cast<uint32_t>(pesLength);
    head[0] = 0x00;
    head[1] = 0x00;
    head[2] = 0x01;
    head[3] = 0xE0;
    head[4] = static_cast<uint8_t>(field >> 8);
    head[5] = static_cast<uint8_t>(field);
    head[6] = 0x84;  // data aligned
    head[7] = 0xC0;  // PTS and DTS
    head[8] = 10;
    stmp_pes_write_time(head + 9, STMP_PES_PTS, m_videoPts + m_videoShowDelay);
    stmp_pes_write_time(head + 14, STMP_PES_DTS, m_videoDts);
    std::memcpy(head + 19, kAud, aud);
    const int64_t pes = writePes(head, 19 + aud, frame.data, frame.length, VIDEO_PID, &m_videoCc, p, room);
    if (pes < 0) {
        return -1;
    }
    ++m_videoCount;
    return (p - out) + pes;
}

// Takes the clock from one of three sources: an armed realignment, the step since the last audio
// frame, or the shared clock for a first frame.
int64_t CTSPackageBase::packAudio(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity)
{
    const uint8_t type = audioStreamType(frame.encodeType);
    if (type == 0) {
        return -1;
    }
    m_audioType = type;
    if (m_videoCount == 0 && m_audioCount == 0 && !m_header) {
        m_lastTime = frame.timeStamp;
    }
    if (frame.audioRealign == 1) {
        m_realign = 1;
    }
    const uint32_t ts = frame.timeStamp;
    if (m_realign == 2) {
        m_audioPts = m_lastTime * 90;
        m_realign = 0;
    } else if (m_audioCount > 0) {
        if (ts != 0) {
            // Both a backward timestamp and a missing one move the clock by the duration of the
            // previous audio frame, which was stored when that frame was packed.
            const uint32_t corrected = ts < m_lastAudioTs ? m_lastAudioTs + m_audioDuration / 90 : ts;
            m_audioPts += (corrected - m_lastAudioTs) * 90;
        } else {
            m_audioPts += m_audioDuration;
        }
    } else {
        m_audioPts = m_lastTime * 90;
        // The same 127 ms window as for the first video frame; after a header the shared clock is
        // kept.
        const int64_t gap = static_cast<int64_t>(m_lastTime) - ts;
        if (!m_header && gap < 128 && gap > -128) {
            m_audioPts = ts * 90;
        }
    }
    m_pcr = m_audioPts - 900;
    m_lastAudioTs = ts;
    m_lastTime = m_audioPts / 90;

    // The PES length field has 16 bits; a longer audio frame cannot be
    // described, so it is refused rather than written with a wrapped length.
    if (static_cast<uint64_t>(frame.length) + 8 > 65535) {
        return -1;
    }
    uint8_t* p = out;
    uint64_t room = capacity;
    // Repeats the tables with packed audio frames 0, 10, 20 and so on, so a stream without video
    // carries them too.
    if (m_audioCount % 10 == 0) {
        const int64_t psi = writePsi(p, room);
        if (psi < 0) {
            return -1;
        }
        p += psi;
        room -= static_cast<uint64_t>(psi);
    }
    uint8_t head[14];
    const uint32_t field = frame.length + 8;
    head[0] = 0x00;
    head[1] = 0x00;
    head[2] = 0x01;
    head[3] = 0xC0;
    head[4] = static_cast<uint8_t>(field >> 8);
    head[5] = static_cast<uint8_t>(field);
    head[6] = 0x84;
    head[7] = 0x80;  // PTS only
    head[8] = 5;
    stmp_pes_write_time(head + 9, STMP_PES_PTS_ONLY, m_audioPts);
    const int64_t pes = writePes(head, sizeof(head), frame.data, frame.length, AUDIO_PID, &m_audioCc, p, room);
    if (pes < 0) {
        return -1;
    }
    ++m_audioCount;
    m_audioDuration = audioFrameDuration(&frame) * 90;
    return (p - out) + pes;
}

// Writes the PAT and the PMT as two packets, 376 bytes. The room is checked before either is
// written, so a refusal leaves both continuity counters as they were.
int64_t CTSPackageBase::writePsi(uint8_t* out, uint64_t capacity)
{
    if (capacity < 2 * kPacket) {
        return -1;
    }
    static const uint8_t pat[12] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                    0x00, 0x01, 0xE0 | (PMT_PID >> 8), PMT_PID & 0xFF};
    writeSectionPacket(out, 0x0000, &m_patCc, pat, sizeof(pat));

    // A receiver rereads the PMT when its version changes. The first table with streams keeps the
    // starting version; a later codec change or added stream raises it, wrapping from 31 to 0.
    // Version 0 gives the byte 0xC1, version 1 gives 0xC3.
    if ((m_videoType != m_pmtVideoType || m_audioType != m_pmtAudioType) &&
        (m_pmtVideoType != 0 || m_pmtAudioType != 0)) {
        m_pmtVersion = (m_pmtVersion + 1) & 0x1F;
    }
    m_pmtVideoType = m_videoType;
    m_pmtAudioType = m_audioType;
    // The clock comes from video if there is any, else from audio; 0x1FFF says that no PID carries
    // a PCR.
    const uint16_t pcrPid = m_videoType != 0 ? VIDEO_PID : m_audioType != 0 ? AUDIO_PID : 0x1FFF;
    // At most 22 bytes are used: 12 fixed ones and 5 for each of two streams.
    uint8_t s[32];
    uint32_t n = 0;
    s[n++] = 0x02;
    n += 2;  // section length below
    s[n++] = 0x00;
    s[n++] = 0x01;
    s[n++] = static_cast<uint8_t>(0xC1 | (m_pmtVersion << 1));
    s[n++] = 0x00;
    s[n++] = 0x00;
    s[n++] = static_cast<uint8_t>(0xE0 | (pcrPid >> 8));
    s[n++] = static_cast<uint8_t>(pcrPid);
    s[n++] = 0xF0;
    s[n++] = 0x00;
    const struct {
        uint8_t type;
        uint16_t pid;
    } entries[2] = {{m_videoType, VIDEO_PID}, {m_audioType, AUDIO_PID}};
    for (const auto& e : entries) {
        if (e.type == 0) {
            continue;
        }
        s[n++] = e.type;
        s[n++] = static_cast<uint8_t>(0xE0 | (e.pid >> 8));
        s[n++] = static_cast<uint8_t>(e.pid);
        s[n++] = 0xF0;
        s[n++] = 0x00;
    }
    // Leaves out the 3 bytes up to and including the length field and adds the CRC, so two streams
    // give 22 - 3 + 4 = 23.
    const uint32_t sectionLength = n - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | (sectionLength >> 8));
    s[2] = static_cast<uint8_t>(sectionLength);
    writeSectionPacket(out + kPacket, PMT_PID, &m_pmtCc, s, n);
    return 2 * kPacket;
}

// Needs headLength below 176, since the header must fit whole into the first packet. The room for
// all packets is checked up front, so a refusal writes nothing and leaves the counter alone.
int64_t CTSPackageBase::writePes(const uint8_t* head, uint32_t headLength, const uint8_t* payload, uint32_t length,
                                 uint16_t pid, int32_t* cc, uint8_t* out, uint64_t capacity) const
{
    const uint64_t total = static_cast<uint64_t>(headLength) + length;
    // Packets the PES takes: the first holds 176 bytes, every later one 182.
    const uint64_t packets = total <= kFirstCapacity ? 1 : 1 + (total - kFirstCapacity + kNextCapacity - 1) / kNextCapacity;
    if (packets * kPacket > capacity) {
        return -1;
    }
    uint8_t* p = out;
    const uint64_t pcr = m_pcr;
    const uint32_t first = total < kFirstCapacity ? static_cast<uint32_t>(total) : kFirstCapacity;
    // The helper returns the offset at which the payload starts. The first packet carries the
    // start flag and the PCR, the later ones neither.
    int32_t at = stmp_ts_write_packet_head(p, pid, 1, cc, static_cast<int32_t>(first), &pcr);
    std::memcpy(p + at, head, headLength);
    std::memcpy(p + at + headLength, payload, first - headLength);
    p += kPacket;
    uint32_t done = first - headLength;
    while (done < length) {
        const uint32_t left = length - done;
        const uint32_t n = left > kNextCapacity ? kNextCapacity : left;
        at = stmp_ts_write_packet_head(p, pid, 0, cc, static_cast<int32_t>(n), nullptr);
        std::memcpy(p + at, payload + done, n);
        p += kPacket;
        done += n;
    }
    return p - out;
}

// Must agree with videoStreamType and audioStreamType: a codec accepted here without a stream type
// there would still be refused by packFrame.
bool CStdTSPackage::isSupported(const SGFrameInfo& frame) const
{
    if (frame.frameType == SG_FRAME_VIDEO) {
        switch (frame.encodeType) {
        case SG_ENC_H264_2:
        case SG_ENC_H264:
        case SG_ENC_H264_3:
        case SG_ENC_MPEG4:
        case SG_ENC_H265:
        case SG_ENC_MPEG2: return true;
        default: return false;
        }
    }
    if (frame.frameType == SG_FRAME_AUDIO) {
        switch (frame.encodeType) {
        case SG_ENC_AAC:
        case SG_ENC_MPEG_AUDIO:
        case SG_ENC_G711A:
        case SG_ENC_G711U: return true;
        default: return false;
        }
    }
    return false;
}

CTsPacket::CTsPacket(int packageType, const SGPackageCallbacks* callbacks) : CPackage(packageType, callbacks)
{
    // A failed allocation shows up later, when pack() finds the null buffer and refuses the frame.
    m_buffer = static_cast<uint8_t*>(allocate(WORK_BUFFER_SIZE));
}

CTsPacket::~CTsPacket()
{
    delete m_writer;
    release(m_buffer, WORK_BUFFER_SIZE);
}

// A second call keeps the existing writer, and with it the clocks and continuity counters, because
// close() does not delete it.
int CTsPacket::open()
{
    if (m_writer == nullptr) {
        m_writer = new (std::nothrow) CStdTSPackage();
    }
    return m_writer != nullptr ? SG_OK : SG_NO_MEMORY;
}

int CTsPacket::close()
{
    return SG_OK;
}

// Emits no bytes, as the tables are written together with frames. Before open() the information is
// dropped, yet the call still reports success.
int CTsPacket::writeHeader(const SGStreamInfo* info, Memory::CPacket*)
{
    if (m_writer != nullptr) {
        m_writer->setStreamInfo(info);
    }
    return SG_OK;
}

int CTsPacket::setParamData(const uint8_t* data, uint32_t length)
{
    // The data must be exactly one SGStreamInfo; it is copied because a byte pointer need not be
    // aligned for the struct.
    if (data == nullptr || length != sizeof(SGStreamInfo) || m_writer == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    SGStreamInfo info;
    std::memcpy(&info, data, sizeof(info));
    m_writer->declareStreams(info);
    return SG_OK;
}

// Shared by both input methods, which differ only in the target buffer. Bytes are handed on after
// the whole frame has been packed, so a refused frame emits nothing.
int CTsPacket::pack(const SGFrameInfo* frame, uint8_t* out, uint64_t capacity)
{
    if (frame == nullptr || frame->data == nullptr || frame->length == 0 || m_buffer == nullptr ||
        m_writer == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    if (!m_writer->isSupported(*frame)) {
        return SG_REFUSED;
    }
    const int64_t n = m_writer->packFrame(*frame, out, capacity);
    if (n <= 0) {
        return SG_REFUSED;
    }
    outputBytes(out, static_cast<uint32_t>(n));
    return SG_OK;
}

int CTsPacket::inputFrame(const SGFrameInfo* frame, void*)
{
    return pack(frame, m_buffer, WORK_BUFFER_SIZE);
}

int CTsPacket::inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet)
{
    if (packet == nullptr || !packet->valid() || packet->getBuffer() == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    return pack(frame, packet->getBuffer(), packet->size());
}

int CTsPacket::writeTail(void*, void*)
{
    return SG_OK;
}

int CTsPacket::getIndexData(SGIndexData* out)
{
    if (out != nullptr) {
        out->data = nullptr;
        out->length = 0;
        out->seekType = 0;
        out->seekPosition = 0;
    }
    return SG_OK;
}

bool CTsPacket::isSupported(const SGFrameInfo* frame)
{
    if (frame == nullptr) {
        return false;
    }
    // Lets callers ask about codecs before open() has made the writer.
    CStdTSPackage probe;
    return m_writer != nullptr ? m_writer->isSupported(*frame) : probe.isSupported(*frame);
}

int CTsPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    return pickEncodeTypes(kind, list, count, kVideoTypes, 4, kAudioTypes, 4);
}

int CTsPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    return pickEncodeTypes(kind, list, count, kVideoPublic, 4, kAudioPublic, 4);
}

}  // namespace StreamPackage
}  // namespace Korvex
