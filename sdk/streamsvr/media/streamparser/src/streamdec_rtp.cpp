/*
 * Collects RTP packets into frames and gives them out as the original packets, as bare frames or
 * behind a private header. SetParam configures the depacketizer m_rtp; Input then puts packets
 * into it and holds them in m_held until it reports a frame. That report stays in m_put_result and
 * decides what Output may give. Output is called repeatedly, since packets and AAC units leave one
 * per call. Once a frame is out, finishFrame clears the state and, if the last packet belongs to
 * the next frame, feeds it to Input again.
 */
#include "streamsvr_streamparser/streamdec_rtp.h"

#include <string.h>

#include <new>

#include "infra/byte_reader.h"
#include "infra/clock.h"
#include "parser_log.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"

namespace Korvex {
namespace StreamSvr {

namespace {

enum { kSampleRateCodeMax = 14, kAudioPairs = 5 };

// Seconds from the NTP epoch (1900) to the UNIX epoch.
const uint64_t kNtpToUnix = 2208988800ull;

// Such payloads can carry their own KXAV header, so they are never wrapped in a second one, and
// their own numbering is preferred to m_sequence.
bool isPrivatePayload(int encodeType)
{
    return encodeType == RTP_ENCODE_PRIVATE_VIDEO || encodeType == RTP_ENCODE_PRIVATE_AUDIO;
}

uint64_t utcNow() { return static_cast<uint64_t>(Ravud::Clock::wallMicros() / 1000000); }

using Ravud::getBe16;
using Ravud::getLe32;

// Writes the separator's words of a raw packet; false when it has none.
bool setInterleaveWords(CMediaFrame& frame, const int32_t* consumed, int32_t status)
{
    // The words are written through pointers held in the interleave info. A null consumed leaves
    // heldFrom as it was and sets the reason alone.
    const MediaInterleaveInfo* info = frame.getInterleaveInfo();
    if (info == nullptr || info->heldFrom == nullptr || info->reason == nullptr) {
        return false;
    }
    if (consumed != nullptr) {
        *info->heldFrom = *consumed;
    }
    *info->reason = status;
    return true;
}

}  // namespace

// Skips one frame number, so the reader of the output sees a gap where the frame was lost. The two
// sequence numbers passed in are not used.
void CStreamDecRtpNotify::onLostFrame(uint16_t lastSequence, uint16_t newSequence)
{
    PARSER_LOG(m_decoder, SVR_LOG_INFO, "CStreamDecRtp[%p], discover lost frame seq %d\n",
               static_cast<void*>(m_decoder), static_cast<int>(m_decoder->m_sequence));
    ++m_decoder->m_sequence;
}

// The depacketizer is allocated without exceptions, so m_rtp may stay null; SetParam and Input
// then return STREAM_PARSER_NOT_SET_UP and Output gives an empty frame.
CStreamDecRtp::CStreamDecRtp(int srcType, int dstType)
    : CStreamDec(srcType, dstType), m_statis(), m_rtp(new (std::nothrow) CRtp2Frame), m_held(), m_held_count(0),
      m_put_result(0), m_pass_index(0), m_notify(this), m_builder(), m_param(), m_sequence(0), m_kx_ms_clock(0),
      m_last_ms(0), m_units(), m_unit_at(0), m_unit_index(0), m_unit(nullptr)
{
    if (m_rtp != nullptr) {
        m_rtp->setNotify(&m_notify);
    }
    m_held.reserve(kHeldMax);
    kxframe_build_header(&m_builder);
}

// m_rtp is owned here and holds a pointer to m_notify. Deleting it in the body ends it before the
// members are destroyed.
CStreamDecRtp::~CStreamDecRtp() { delete m_rtp; }

// Corrections go into a local copy, which becomes m_param at the end; the caller's structure is
// not changed.
int CStreamDecRtp::SetParam(const RtpDecodeParam& param)
{
    if (m_rtp == nullptr) {
        return STREAM_PARSER_NOT_SET_UP;
    }
    RtpDecodeParam p = param;
    // A track index outside the table falls back to 0. The corrected index is stored in m_param
    // below, which lets wrapFrame index the pairs without a check.
    const int index = p.audio.trackIndex < kAudioPairs ? p.audio.trackIndex : 0;
    int code = p.audio.pairs[index].sampleRateCode;
    int rate = sdp_sample_rate_from_code(code);
    // An unknown code is replaced by code 2 and 8000 Hz together, because the code itself is later
    // written into the private header by wrapFrame.
    if (rate <= 0) {
        PARSER_LOG(this, SVR_LOG_WARN, "sample rate(%d) invalid max is %d\n", code, kSampleRateCodeMax);
        p.audio.pairs[index].sampleRateCode = 2;
        rate = 8000;
    }
    m_rtp->setEncodeType(p.encodeType);
    m_rtp->setPayloadType(p.payloadType);
    m_rtp->setSampleRate(rate);
    m_rtp->setChannels(p.audio.pairs[index].channels);
    if (p.video.clockRate != 0) {
        m_rtp->setVideoClockRate(static_cast<int>(p.video.clockRate));
    }
    if (p.encodeType == RTP_ENCODE_MPEG4) {
        // A configuration outside 1 to 1023 bytes is passed over without an error, and SetParam
        // still succeeds.
        if (p.video.config != nullptr && p.video.configLength >= 1 && p.video.configLength <= 1023) {
            m_rtp->setParamSets(p.video.config, p.video.configLength);
        }
    } else if (p.encodeType == RTP_ENCODE_H264 || p.encodeType == RTP_ENCODE_H264_SVC) {
        // The 8 counts the two 4-byte start codes, so the joined sets fit the stack buffer. An SPS
        // of 20 bytes and a PPS of 4 give 4 + 20 + 4 + 4 = 32 bytes.
        if (p.video.sps != nullptr && p.video.pps != nullptr && p.video.spsLength > 0 && p.video.ppsLength > 0 &&
            p.video.spsLength + p.video.ppsLength + 8 < STMP_PARAM_SETS_MAX) {
            uint8_t sets[STMP_PARAM_SETS_MAX];
            static const uint8_t kStart[4] = {0, 0, 0, 1};
            int n = 0;
            memcpy(sets + n, kStart, 4);
            n += 4;
            memcpy(sets + n, p.video.sps, static_cast<size_t>(p.video.spsLength));
            n += p.video.spsLength;
            memcpy(sets + n, kStart, 4);
            n += 4;
            memcpy(sets + n, p.video.pps, static_cast<size_t>(p.video.ppsLength));
            n += p.video.ppsLength;
            m_rtp->setParamSets(sets, n);
        }
    } else if (p.encodeType == RTP_ENCODE_VORBIS) {
        m_rtp->SetVorbisHeaders(p.audio.vorbis, p.audio.vorbisLength);
    }
    m_rtp->setDropOnLoss(p.dropOnLoss != 0);
    kxframe_set_no_checksum(&m_builder, p.noChecksum);
    // The configuration has been copied; no pointer of the caller is kept.
    p.video.sps = p.video.pps = p.video.config = p.audio.vorbis = nullptr;
    p.audio.trackIndex = static_cast<uint8_t>(index);
    m_param = p;
    return 0;
}

// Accepts either one bare RTP packet or, when the first byte is '$', a run of interleaved packets,
// each behind a 4-byte header with its length in the last two bytes. Relies on Input having
// checked m_rtp.
int CStreamDecRtp::putFrame(CMediaFrame& frame)
{
    const uint8_t* bytes = frame.getBuffer();
    const int size = static_cast<int>(frame.size());
    if (bytes == nullptr || size <= 0) {
        return m_rtp->PutPacket(nullptr, 0);
    }
    if (bytes[0] != '$') {
        return m_rtp->PutPacket(bytes, size);
    }
    int at = 0;
    // Four bytes or fewer cannot hold a header and any payload, so such a tail is ignored.
    while (size - at > 4) {
        // The length field does not count its own header: 0x05DC is 1500, so the step is 1504
        // bytes.
        const int length = 4 + getBe16(bytes + at + 2);
        // Packets earlier in the run may already be in m_rtp by now; Input resets on the error and
        // so drops them too.
        if (length > size - at) {
            PARSER_LOG(this, SVR_LOG_ERR, "interleaved packet of %d bytes past the end (%d left)\n", length,
                       size - at);
            return CRtp2Frame::PUT_ERROR;
        }
        int r = m_rtp->PutPacket(bytes + at, length);
        at += length;
        if (r != CRtp2Frame::PUT_TAKEN) {
            // Packets after a frame end are put again with the whole run once
            // the frame is out; those taken already are then duplicates.
            if (r == CRtp2Frame::PUT_FRAME_COMPLETE && size - at > 4) {
                // PUT_FRAME_BEFORE makes finishFrame keep this buffer across the Reset and put it
                // again. With PUT_FRAME_COMPLETE the packets behind the frame end would be lost.
                r = CRtp2Frame::PUT_FRAME_BEFORE;
            }
            return r;
        }
    }
    return CRtp2Frame::PUT_TAKEN;
}

// STREAM_PARSER_INPUT_READY tells the caller to fetch with Output before the next Input; a frame
// left waiting is dropped by that next call.
int CStreamDecRtp::Input(CMediaFrame& frame)
{
    if (m_rtp == nullptr) {
        return STREAM_PARSER_NOT_SET_UP;
    }
    // At the limit everything held is dropped, and the new packet then starts from a clean state
    // instead of being refused.
    if (m_held_count >= kHeldMax) {
        PARSER_LOG(this, SVR_LOG_ERR, "frame packet count exceed %d! clean to go ahead.\n", kHeldMax);
        if (frame.getMemoryKind() == MEDIA_MEMORY_RAW) {
            const MediaInterleaveInfo* info = frame.getInterleaveInfo();
            const int32_t consumed = info != nullptr ? info->endOffset : 0;
            if (!setInterleaveWords(frame, &consumed, 1)) {
                PARSER_LOG(this, SVR_LOG_ERR, "tmp_ext_rtp_info is NULL. \n");
            }
        }
        Reset();
    }
    if (m_put_result > 0 && m_put_result != CRtp2Frame::PUT_HEADERS_ONLY) {
        PARSER_LOG(this, SVR_LOG_ERR, "frame not taken yet, take it first. \n");
        Reset();
    }
    const int r = putFrame(frame);
    m_put_result = r;
    if (r < 0) {
        if (frame.getMemoryKind() == MEDIA_MEMORY_RAW) {
            const MediaInterleaveInfo* info = frame.getInterleaveInfo();
            if (info != nullptr) {
                // Reports the position before this packet, not after it as in the overflow case
                // above: an end offset of 5000 and a size of 1504 give 3496.
                const int32_t consumed = info->endOffset - static_cast<int32_t>(frame.size());
                setInterleaveWords(frame, &consumed, 1);
            }
        }
        Reset();
        return STREAM_PARSER_FAILED;
    }
    // Held only after a successful put. Output passes these entries on for RTP targets, and
    // finishFrame takes the last one from here.
    m_held.push_back(frame);
    ++m_held_count;
    if (r == CRtp2Frame::PUT_HEADERS_ONLY) {
        if (frame.getMemoryKind() == MEDIA_MEMORY_RAW) {
            setInterleaveWords(frame, nullptr, 3);
        }
        // No frame came of this packet, so the result is cleared and Output will give nothing; the
        // packet itself stays held.
        m_put_result = 0;
        return STREAM_PARSER_TAKEN;
    }
    if (r == CRtp2Frame::PUT_FRAME_COMPLETE || r == CRtp2Frame::PUT_FRAME_BEFORE) {
        return STREAM_PARSER_INPUT_READY;
    }
    return STREAM_PARSER_TAKEN;
}

// A private frame that begins with KXAV describes itself, and its fields are read from there.
// Otherwise they come from m_rtp and m_sequence. Callers without such bytes pass null, and
// utcSeconds of 0 means the current time.
void CStreamDecRtp::fillFrameInfo(CMediaFrame& frame, uint64_t utcSeconds, const uint8_t* bytes, int length)
{
    frame.setStreamNumber(m_param.channel);
    if (isPrivatePayload(m_param.encodeType) && bytes != nullptr && length >= KXFRAME_HEADER_SIZE &&
        memcmp(bytes, "KXAV", 4) == 0) {
        const uint64_t t = kxframe_unpack_time(getLe32(bytes + 16));
        const uint16_t ms = static_cast<uint16_t>(bytes[20] | (bytes[21] << 8));
        // Zero marks a clock not yet started. The first frame sets it from seconds and
        // milliseconds; later ones add just the difference of the 16-bit counter, which wraps at
        // 65536. From 65500 to 24 the step is 24 + 65536 - 65500 = 60 ms.
        if (m_kx_ms_clock == 0) {
            m_kx_ms_clock = t * 1000 + ms;
        } else {
            m_kx_ms_clock += ms >= m_last_ms ? static_cast<uint64_t>(ms - m_last_ms)
                                             : static_cast<uint64_t>(ms) + 65536 - m_last_ms;
        }
        m_last_ms = ms;
        frame.setType(kxframe_frame_letter(bytes[4], bytes[5]));
        frame.setTimeStamp(m_kx_ms_clock, 0);
        frame.setTime(static_cast<double>(t));
        frame.setSequence(static_cast<int>(getLe32(bytes + 8)));
        return;
    }
    frame.setType(m_rtp->frameType());
    frame.setTimeStamp(frameTime(), 0);
    frame.setTime(static_cast<double>(utcSeconds != 0 ? utcSeconds : utcNow()));
    frame.setSequence(static_cast<int>(m_sequence));
}

CMediaFrame CStreamDecRtp::rawFrame(int length)
{
    CMediaFrame out(length, MEDIA_MEMORY_PACKET);
    if (!out.valid() || out.getBuffer() == nullptr || !out.resize(length) ||
        copyOut(out.getBuffer(), length) != length) {
        PARSER_LOG(this, SVR_LOG_ERR, "CStreamDecRtp::Output frame alloc failed!\n");
        return CMediaFrame();
    }
    // Must follow the copy, since the KXAV header is read from the output buffer itself.
    fillFrameInfo(out, 0, out.getBuffer(), length);
    if (!isPrivatePayload(m_param.encodeType)) {
        ++m_sequence;
    }
    return out;
}

// Puts the private header before length bytes of payload. The builder is a member, so settings
// such as the checksum flag from SetParam carry over from frame to frame.
CMediaFrame CStreamDecRtp::wrapFrame(int length)
{
    KxFrameBuilder& b = m_builder;
    const int type = m_rtp->frameType();
    kxframe_set_channel(&b, m_param.channel);
    kxframe_type_from_frame(&b, type);
    kxframe_set_sequence(&b, m_sequence);
    // The header has room for 16 bits of the time: 70000 ms is stored as 4464.
    kxframe_set_ms_stamp(&b, static_cast<uint16_t>(frameTime() & 0xFFFF));
    const uint64_t abs = m_rtp->absoluteTime();
    // An absolute time not beyond the NTP offset cannot be converted to UNIX seconds, so the wall
    // clock stands in.
    const uint64_t u = abs > kNtpToUnix ? abs - kNtpToUnix : utcNow();
    kxframe_set_time(&b, u);
    const int encodeType = m_param.encodeType;
    if (encodeType == RTP_ENCODE_MP2T) {
        // For a transport stream the codec is taken from the stream itself, replacing the
        // configured code.
        m_param.encodeCode = static_cast<uint8_t>(m_rtp->tsEncodeCode());
    } else if (encodeType == RTP_ENCODE_ASSIST || encodeType == RTP_ENCODE_APPDATA) {
        kxframe_set_subtype(&b, m_rtp->assistKind());
    }
    kxframe_set_encode(&b, m_param.encodeCode);
    if (type == 'I' || type == 'J' || type == 1) {
        kxframe_set_interlace(&b, m_rtp->interlaced());
        kxframe_set_size(&b, m_rtp->width(), m_rtp->height());
        // The measured rate is cut to a whole number, so 0.8 becomes 0 and the configured rate is
        // used, as it is before anything has been measured.
        const int measured = static_cast<int>(m_statis.m_frame_rate);
        if (measured > 0) {
            kxframe_set_frame_rate(&b, measured);
        } else {
            PARSER_LOG(this, SVR_LOG_INFO, "m_statis.m_frame_rate:%f invalid, frame_rate:%d \n",
                       static_cast<double>(m_statis.m_frame_rate), measured);
            kxframe_set_frame_rate(&b, m_param.video.frameRate);
        }
    } else if (type == 'A') {
        const int i = m_param.audio.trackIndex;
        if (encodeType == RTP_ENCODE_MPA) {
            const stmp_mpa_info& mpa = m_rtp->mpaInfo();
            if (mpa.layer == 3) {
                // Overrides the encode code set above, so it has to come after that call. Channels
                // and sample rate also come from the stream here, not from SetParam.
                kxframe_set_encode(&b, 33);
            }
            kxframe_set_audio(&b, mpa.channels, mpa.sample_rate_code);
        } else {
            kxframe_set_audio(&b, m_param.audio.pairs[i].channels, m_param.audio.pairs[i].sampleRateCode);
        }
        kxframe_set_audio_track(&b, m_param.audio.trackCount, i);
    }
    if (b.wantA0) {
        kxframe_set_millisecond(&b, static_cast<int>((Ravud::Clock::wallMicros() / 1000) % 1000));
    }
    int headerLength = 0;
    // expand_len gives the full size and, through headerLength, where the payload starts. A total
    // of 0 is treated as a failure.
    const uint32_t total = expand_len(&b, length, &headerLength);
    CMediaFrame out(static_cast<int>(total), MEDIA_MEMORY_PACKET);
    if (total == 0 || !out.valid() || out.getBuffer() == nullptr || !out.resize(static_cast<int>(total)) ||
        copyOut(out.getBuffer() + headerLength, length) != length) {
        PARSER_LOG(this, SVR_LOG_ERR, "CStreamDecRtp::Output frame alloc failed!\n");
        return CMediaFrame();
    }
    out.setFrameFlag(0);
    // Passing u gives the frame the same seconds as its header. m_sequence moves on only
    // afterwards, so both carry the same number too.
    fillFrameInfo(out, u, nullptr, 0);
    kxframe_write_header(&b, out.getBuffer(), total);
    ++m_sequence;
    return out;
}

// An invalid frame means nothing more to take for now. For RTP targets that empty result is also
// the call that closes the frame, so the caller has to read on until it appears.
CMediaFrame& CStreamDecRtp::Output(CMediaFrame& frame)
{
    if (m_rtp == nullptr || m_put_result <= 0) {
        frame = CMediaFrame();
        return frame;
    }
    if (m_dst_type == PACKET_TYPE_RTP) {
        // With PUT_FRAME_BEFORE the last held packet belongs to the next frame. Of three held, two
        // go out, and the third call returns empty and puts the last one again.
        const int n = m_held_count - (m_put_result == CRtp2Frame::PUT_FRAME_BEFORE ? 1 : 0);
        if (m_pass_index < n) {
            CMediaFrame packet = m_held[static_cast<size_t>(m_pass_index)];
            fillFrameInfo(packet, 0, nullptr, 0);
            // Updated on the first packet alone, so a frame counts once however many packets it
            // has.
            if (m_pass_index == 0) {
                frame_statis_update(m_statis, packet.getTimeStamp(0), packet.size(),
                                    static_cast<uint32_t>(packet.getSequence()));
            }
            ++m_pass_index;
            frame = packet;
            return frame;
        }
        // One sequence number for all packets of the frame.
        ++m_sequence;
        frame = CMediaFrame();
        finishFrame();
        return frame;
    }
    if (m_param.encodeType == RTP_ENCODE_AAC) {
        frame = nextAccessUnit();
        return frame;
    }
    CMediaFrame out;
    const int length = m_rtp->frameLength();
    if (length > 0) {
        if (m_dst_type == PACKET_TYPE_PRIVATE_FRAME && !isPrivatePayload(m_param.encodeType)) {
            out = wrapFrame(length);
        } else {
            out = rawFrame(length);
        }
        if (out.valid()) {
            frame_statis_update(m_statis, out.getTimeStamp(0), out.size(), static_cast<uint32_t>(out.getSequence()));
        }
    }
    // Has to come after the copy, as it resets the nodes the frame is read from. It also runs when
    // no frame could be built, so decoding can go on.
    finishFrame();
    frame = out;
    return frame;
}

// While m_unit is set the bytes come from that access unit, otherwise from the whole frame in
// m_rtp. This lets rawFrame and wrapFrame serve both cases.
int CStreamDecRtp::copyOut(uint8_t* dst, int length)
{
    if (m_unit == nullptr) {
        return m_rtp->copyFrame(dst, length);
    }
    memcpy(dst, m_unit, static_cast<size_t>(length));
    return length;
}

uint64_t CStreamDecRtp::frameTime() const
{
    // Each access unit of AAC holds 1024 samples.
    const int rate = m_rtp->sampleRate();
    // Computed from the index rather than by adding rounded steps, which would drift: at 48000 Hz
    // unit 3 is at 3 * 1024000 / 48000 = 64 ms, while three steps of 21 give 63.
    const uint64_t offset = m_unit != nullptr && rate > 0 ? static_cast<uint64_t>(m_unit_index) * 1024000u / rate : 0;
    return m_rtp->frameTime() + offset;
}

// Gives one AAC unit per call. The first call copies the whole frame into m_units; later calls cut
// from that copy until it is used up. An empty m_units means no frame is being split.
CMediaFrame CStreamDecRtp::nextAccessUnit()
{
    if (m_units.empty()) {
        const int length = m_rtp->frameLength();
        if (length <= 0) {
            finishFrame();
            return CMediaFrame();
        }
        m_units.resize(static_cast<size_t>(length));
        if (m_rtp->copyFrame(m_units.data(), length) != length) {
            m_units.clear();
            finishFrame();
            return CMediaFrame();
        }
        m_unit_at = 0;
        m_unit_index = 0;
    }
    // One ADTS frame by its own length; what does not parse goes out whole.
    const uint8_t* p = m_units.data() + m_unit_at;
    const size_t left = m_units.size() - m_unit_at;
    size_t n = left;
    // Checks the 12 sync bits and the zero layer bits. The mask leaves out the version and
    // protection bits, so 0xF1 and 0xF9 both pass.
    if (left >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
        // The 13-bit length is spread over three bytes and includes the header: 0x80, 0x2E, 0x7F
        // give 0 + 368 + 3 = 371.
        const size_t adts = static_cast<size_t>((p[3] & 3) << 11 | p[4] << 3 | p[5] >> 5);
        if (adts >= 7 && adts <= left) n = adts;
    }
    // Switches copyOut and frameTime to this unit for the one call below. It points into m_units,
    // so it is cleared before that buffer can be.
    m_unit = p;
    CMediaFrame out = m_dst_type == PACKET_TYPE_PRIVATE_FRAME ? wrapFrame(static_cast<int>(n))
                                                               : rawFrame(static_cast<int>(n));
    m_unit = nullptr;
    if (out.valid()) {
        frame_statis_update(m_statis, out.getTimeStamp(0), out.size(), static_cast<uint32_t>(out.getSequence()));
    }
    // Advances even when the output frame could not be allocated, so a failure costs one unit and
    // not the rest.
    m_unit_at += n;
    ++m_unit_index;
    if (m_unit_at >= m_units.size()) {
        m_units.clear();
        finishFrame();
    }
    return out;
}

// With PUT_FRAME_BEFORE the last packet is copied out first, because Reset empties m_held, and is
// then put as the start of the next frame. That Input sets m_put_result anew, so another frame may
// be ready at once.
void CStreamDecRtp::finishFrame()
{
    if (m_put_result == CRtp2Frame::PUT_FRAME_COMPLETE) {
        Reset();
    } else if (m_put_result == CRtp2Frame::PUT_FRAME_BEFORE && m_held_count > 0) {
        CMediaFrame last = m_held[static_cast<size_t>(m_held_count - 1)];
        if (last.getMemoryKind() == MEDIA_MEMORY_RAW && !setInterleaveWords(last, nullptr, 2)) {
            PARSER_LOG(this, SVR_LOG_ERR, "tmp_ext_rtp_info is NULL!\n");
        }
        Reset();
        Input(last);
    }
}

// Drops the packets and the frame in progress. Parameters, statistics, m_sequence and the
// millisecond clock stay, so numbering and time run on across frames and errors.
void CStreamDecRtp::Reset()
{
    m_units.clear();
    if (m_rtp != nullptr) {
        m_rtp->resetNodes();
    }
    m_held.clear();
    m_held_count = 0;
    m_put_result = 0;
    m_pass_index = 0;
}

// Without a depacketizer the SSRC, loss and sequence fields are left as the caller had them, and
// the result is still 0.
int CStreamDecRtp::GetStatis(StreamStatis& statis)
{
    statis.bitRate = m_statis.m_bit_rate;
    statis.frameRate = m_statis.m_frame_rate;
    if (m_rtp != nullptr) {
        statis.ssrc = m_rtp->lastSsrc();
        statis.lostRecent = m_rtp->takeLostRecent();
        statis.lostTotal = m_rtp->lostTotal();
        statis.lastSequence = m_rtp->lastSequence();
    }
    return 0;
}

void CStreamDecRtp::PrintInfo()
{
    PARSER_LOG(this, SVR_LOG_INFO, "CStreamDecRtp enc_type:%d pt:%u held:%d seq:%u\n", m_param.encodeType,
               m_param.payloadType, m_held_count, m_sequence);
}

}  // namespace StreamSvr
}  // namespace Korvex
