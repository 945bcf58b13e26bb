/*
 * Turns the RTP packets of one payload type into whole media frames. PutPacket checks a packet's
 * layout, sorts out duplicates, late arrivals and gaps by sequence number, and queues the payload
 * in a chain of nodes. A new time stamp or the marker bit then makes makeFrame pass the chain to
 * the routine for the encode type, and copyFrame writes out the result. Transport streams go
 * through a CTs2Frame instead, which then answers for length, type and size. Nodes only point into
 * the packets put in, so that memory must stay valid until the frame is copied, and resetNodes
 * must empty the chain before the next frame.
 */
#include "streamsvr_streamparser/rtp2frame.h"

#include <string.h>

#include <new>

#include "infra/byte_reader.h"
#include "parser_log.h"
#include "streamsvr/debugfilter.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr_streamparser/ts2frame.h"

namespace Korvex {
namespace StreamSvr {

namespace {

const stmp_function_table_t& T = stmp_function_table;

enum {
    kRtpHeader = 12,
    kRtpExtensionMax = 1024,
    kAbsoluteTimeProfile = 0xABAC,
    // Packets this far behind the last one are late (reordered on the way),
    // not a restart of the numbering.
    kLateWindow = 1024,
};

using Ravud::getBe16;
using Ravud::getBe32;

}  // namespace

// m_write starts at the embedded m_head, so the first packet needs no allocated node; a
// member-wise copy of the object would leave it pointing into the source.
CRtp2Frame::CRtp2Frame()
    : m_enc_type(0), m_pt(0), m_sample_rate(8000), m_channels(1), m_head(), m_write(&m_head), m_count(0),
      m_frame_time(0), m_abs_time(0), m_last_ts(0), m_last_ssrc(0), m_last_seq(0), m_packet_count(0), m_video(),
      m_mpa(), m_notify(nullptr), m_drop_on_loss(0), m_loss(0), m_ts(nullptr), m_assist_kind(255), m_lost_total(0),
      m_lost_recent(0), m_vorbis(), m_vorbis_pending(0), m_probe_done(0), m_foreign_numbering(0),
      m_probe_pending(0), m_probe_seq(0), m_video_clock(90000), m_unsupported(0)
{
}

CRtp2Frame::~CRtp2Frame()
{
    T.NodeListDestroy(&m_head);
    delete m_ts;
}

void CRtp2Frame::setEncodeType(int type)
{
    m_enc_type = type;
    // A repeated call replaces the demultiplexer and loses what it had gathered. The allocation
    // may leave m_ts null, which is why its users test it first.
    if (type == RTP_ENCODE_MP2T) {
        delete m_ts;
        m_ts = new (std::nothrow) CTs2Frame;
    }
}

void CRtp2Frame::setParamSets(const uint8_t* bytes, int length)
{
    // A null, empty or too long block is ignored without a log line, and the parameter sets stored
    // earlier stay in force.
    if (bytes == nullptr || length <= 0 || length >= STMP_PARAM_SETS_MAX) {
        return;
    }
    memcpy(m_video.param_sets, bytes, static_cast<size_t>(length));
    m_video.param_sets_len = length;
}

int CRtp2Frame::SetVorbisHeaders(const uint8_t* bytes, uint16_t length)
{
    if (bytes == nullptr || length == 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "invalid args, buf:%p, len:%u \n", static_cast<const void*>(bytes), length);
        return -1;
    }
    if (T.VorbisAnalyse(bytes, length, &m_vorbis) != 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "vorbis_head_analyze fail,buf_len:%u \n", length);
        return -1;
    }
    // From here the analysed configuration is due once: copyFrame writes it ahead of the next
    // Vorbis frame and clears the mark.
    m_vorbis_pending = 1;
    PARSER_LOG(this, SVR_LOG_INFO, "SetVorbisHeaders success \n");
    return 0;
}

// Reads and clears the count, so each call gives the losses since the previous one; m_lost_total
// runs on.
uint32_t CRtp2Frame::takeLostRecent()
{
    const uint32_t n = m_lost_recent;
    m_lost_recent = 0;
    return n;
}

// Rewinds the chain without freeing it, so later frames reuse the nodes. m_count and m_write must
// go back together: makeFrame works by the count, while frameLength and copyFrame walk up to
// m_write.
void CRtp2Frame::resetNodes()
{
    m_count = 0;
    m_write = &m_head;
    if (m_ts != nullptr) {
        m_ts->clearFrame();
    }
}

// Asked only after a gap, to tell whether the packet opens a new frame, in which case the gap did
// not touch that frame. For H.264 the low five bits are the NAL type: 0x67 gives 7, a parameter
// set, and counts as a start. A fragment (type 28) does not, so a gap before one is taken as loss.
bool CRtp2Frame::startsFrame(const uint8_t* payload, int length) const
{
    switch (m_enc_type) {
    case RTP_ENCODE_H264:
    case RTP_ENCODE_H264_SVC: {
        if (length < 1) return false;
        const int nal = payload[0] & 0x1F;
        return nal == 1 || nal == 5 || nal == 7;
    }
    case RTP_ENCODE_PRIVATE_VIDEO:
    case RTP_ENCODE_PRIVATE_AUDIO:
        return length > 4 && memcmp(payload, "KXAV", 4) == 0;
    default:
        return false;
    }
}

int CRtp2Frame::PutPacket(const uint8_t* bytes, int length)
{
    if (bytes == nullptr) {
        PARSER_LOG(this, SVR_LOG_ERR, "CRtp2Frame::PutPacket buf is null \n");
        return PUT_ERROR;
    }
    // RTSP interleaving puts '$', a channel byte and a two-byte length before the packet. '$' is
    // 0x24, whose top two bits are 0, while an RTP version 2 packet has 2 there, so the two cannot
    // be confused.
    if (bytes[0] == '$' && length > 4) {
        bytes += 4;
        length -= 4;
    }
    if (length <= kRtpHeader) {
        PARSER_LOG(this, SVR_LOG_ERR, "CRtp2Frame::PutPacket input invalid. len[%d]\n", length);
        return PUT_ERROR;
    }
    // The whole header and the padding must lie inside the packet.
    int header = kRtpHeader + 4 * (bytes[0] & 0x0F);
    int extension = 0;
    if ((bytes[0] & 0x10) != 0) {
        if (header + 4 > length) {
            PARSER_LOG(this, SVR_LOG_ERR, "CRtp2Frame::PutPacket header extension past the end. len[%d]\n", length);
            return PUT_ERROR;
        }
        // The length field counts 32-bit words after the extension's own 4-byte head: a value of 3
        // makes 4 + 12 = 16 bytes.
        extension = 4 + 4 * getBe16(bytes + header + 2);
    }
    // With the padding bit set, the last byte of the packet says how many bytes of padding there
    // are, itself included.
    const int padding = (bytes[0] & 0x20) != 0 ? bytes[length - 1] : 0;
    // Equality passes: such a packet has no payload and append queues nothing, but its sequence
    // number must still be followed or the next packet would look like a gap.
    if (header + extension + padding > length) {
        PARSER_LOG(this, SVR_LOG_ERR, "CRtp2Frame::PutPacket header or padding past the end. len[%d]\n", length);
        return PUT_ERROR;
    }
    const uint16_t seq = getBe16(bytes + 2);
    const uint32_t ts = getBe32(bytes + 4);
    const uint32_t ssrc = getBe32(bytes + 8);
    const uint8_t pt = bytes[1] & 0x7F;
    const bool marker = (bytes[1] & 0x80) != 0;

    // Another payload type: not assembled; it may share the track's numbering.
    if (pt != m_pt) {
        // When both payload types share one numbering, the foreign packet has to move m_last_seq
        // on, or the next packet of this type would count as loss. Until that is settled, only the
        // latest foreign number is kept for the probe below.
        if (m_last_seq != 0 && m_foreign_numbering) {
            if (seq != static_cast<uint16_t>(m_last_seq + 1)) {
                m_loss = 1;
            }
            m_last_seq = seq;
        } else if (!m_probe_done) {
            m_probe_pending = 1;
            m_probe_seq = seq;
        }
        return PUT_TAKEN;
    }

    // The loss mark belongs to one time stamp; a packet with another one starts clean unless the
    // gap check below sets it again.
    if (ts != m_last_ts) {
        m_loss = 0;
    }
    // A new source numbers its packets from its own start, so the sequence check is left out for
    // this packet. The very first packet comes here too, unless its SSRC is 0.
    if (ssrc != m_last_ssrc) {
        PARSER_LOG(this, SVR_LOG_INFO, ">>> RTP SSRC CHANGES from [%08x] to [%08x]\n", m_last_ssrc, ssrc);
        if (m_notify != nullptr) {
            m_notify->onSsrcChanged(m_last_ssrc, ssrc);
        }
    } else if (m_packet_count > 0 && seq != static_cast<uint16_t>(m_last_seq + 1)) {
        // The 16-bit difference survives the wrap: 65535 to 1 gives 2, one packet lost. After 100,
        // number 98 gives 65534, which lies in the late window from 64512 up.
        const uint16_t forward = static_cast<uint16_t>(seq - m_last_seq);
        if (forward == 0) {
            return PUT_TAKEN;  // duplicate
        }
        if (forward >= 0x10000 - kLateWindow) {
            // Late: its frame has been made or given up already.
            PARSER_LOG(this, SVR_LOG_DEBUG, "late packet seq %u after %u ignored\n", seq, m_last_seq);
            return PUT_TAKEN;
        }
        bool loss = true;
        // The gap lies between two frames or reaches into both. The queued frame lacks its end and
        // is given up; the new one counts as damaged only if this packet does not open it.
        if (ts != m_last_ts) {
            const int payloadLength = length - header - extension - padding;
            loss = !startsFrame(bytes + header + extension, payloadLength);
            if (m_count > 0) {
                if (m_notify != nullptr) m_notify->onLostFrame(m_last_seq, seq);
            }
            resetNodes();
        }
        if (loss) {
            if (m_notify != nullptr) m_notify->onLostFrame(m_last_seq, seq);
            m_loss = 1;
            // A jump backwards beyond the late window restarts the numbering.
            const uint32_t lost = forward < 0x8000 ? static_cast<uint32_t>(forward - 1) : 0;
            // After 100, number 103 gives forward 3 and adds 2. After 30000, number 5 gives 35541,
            // a restart, and adds 0.
            m_lost_recent += lost;
            m_lost_total += lost;
        }
    }
    // The first packet is its own reference, so the time step further down comes out as 0.
    if (m_packet_count == 0) {
        m_last_ts = ts;
        m_loss = 0;
    }
    // Settles once whether foreign packets share the numbering: foreign 500 followed by 501 here
    // means shared, followed by 37 means separate.
    if (!m_probe_done) {
        if (m_probe_pending) {
            m_foreign_numbering = seq == static_cast<uint16_t>(m_probe_seq + 1) ? 1 : 0;
            m_probe_done = 1;
        }
        m_probe_pending = 0;
    }
    // The time stamp changed with no reset since, so the queued packets form a frame of their own,
    // for instance when the marker packet never came.
    if (m_count > 0 && ts != m_last_ts) {
        const int r = makeFrame();
        if (r < 0) {
            if (m_unsupported == 0) {
                PARSER_LOG(this, SVR_LOG_ERR, "make frame failed, ret = %d\n", r);
            }
            return PUT_ERROR;
        }
        // A chain holding only SEI or parameter sets is no picture. It stays queued and this
        // packet joins it, so they go out together.
        if (r != STMP_REASSEMBLE_SEI_ONLY && r != STMP_REASSEMBLE_PARAMS_ONLY) {
            // The packet at hand has been neither queued nor noted in the m_last_ fields. The
            // caller has to copy the frame, call resetNodes and put the same packet again.
            return PUT_FRAME_BEFORE;
        }
    }
    append(bytes, length, header, padding, extension);

    // Signed: a B-frame's time stamp lies before the frame sent ahead of it.
    const int32_t d = static_cast<int32_t>(ts - m_last_ts);
    // Encode types above 10 count in audio samples, the others in the video clock: 3600 ticks at
    // 90000 are 40 ms. A negative step, added as unsigned, wraps round to a subtraction.
    const int rate = m_enc_type > 10 ? m_sample_rate : m_video_clock;
    if (rate > 0) {
        m_frame_time += static_cast<uint64_t>(static_cast<int64_t>(d) * 1000 / rate);
    }
    if (m_loss && debugFilterSelects(__FILE__, "Korvex::StreamSvr::CRtp2Frame::PutPacket")) {
        PARSER_LOG(this, SVR_LOG_INFO,
                   "lost pack happen!! seq:%u,m_last_seq:%u,m_rtp_count:%u,now_ts:%u,m_last_ts:%u,m_pt:%u,rtp_hd->pt:%u \n",
                   seq, m_last_seq, static_cast<uint32_t>(m_packet_count), ts, m_last_ts, m_pt, pt);
    }
    m_last_ts = ts;
    m_last_ssrc = ssrc;
    m_last_seq = seq;
    ++m_packet_count;

    // m_loss stays set until the time stamp changes, so the rest of the damaged frame is thrown
    // away packet by packet as well.
    if (m_loss && m_drop_on_loss) {
        resetNodes();
        return PUT_TAKEN;
    }
    if (!marker) {
        return PUT_TAKEN;
    }
    const int r = makeFrame();
    if (r < 0) {
        if (m_unsupported == 0) {
            PARSER_LOG(this, SVR_LOG_ERR, "make frame err for ret(%d)\n", r);
        }
        return PUT_ERROR;
    }
    if (r == 1) return PUT_FRAME_COMPLETE;
    if (r == 2 || r == 3) return PUT_HEADERS_ONLY;
    return PUT_TAKEN;
}

// m_write is the free node behind the last filled one, and filling it moves m_write to the next,
// grown on demand. A packet of 1412 bytes with a plain 12-byte header queues 1400 bytes.
void CRtp2Frame::append(const uint8_t* packet, int length, int header, int padding, int extension)
{
    const int payloadAt = header + extension;
    if (payloadAt + padding >= length) {
        return;  // nothing to assemble
    }
    stmp_node* node = m_write;
    T.NodeReset(node);
    if (extension > 0) {
        const uint8_t* ext = packet + header;
        // Only JPEG needs the extension later on, so only there is it copied into the node. One
        // that is too long is left out, but the payload is still queued.
        if (m_enc_type == RTP_ENCODE_JPEG) {
            if (extension > kRtpExtensionMax) {
                PARSER_LOG(this, SVR_LOG_ERR, "stream code error for ext_len(%d)\n", extension);
            } else {
                memcpy(node->ext_hdr, ext, static_cast<size_t>(extension));
                node->ext_hdr_len = extension;
            }
        }
        // The time is the word after the 4-byte head, hence the minimum of 8 bytes. A zero word
        // leaves the earlier time in place.
        if (getBe16(ext) == kAbsoluteTimeProfile && extension >= 8 && getBe32(ext + 4) != 0) {
            m_abs_time = getBe32(ext + 4);
        }
    }
    node->rtp_payload = packet + payloadAt;
    node->rtp_payload_len = length - payloadAt - padding;
    ++m_count;
    if (node->next == nullptr && T.NodeListGrow(node) != 0) {
        return;  // stays counted; the next packet reuses the node
    }
    m_write = node->next;
}

// Cuts each payload into transport packets and feeds them in order; bytes beyond the last whole
// packet of a payload are not read. The first positive result ends the walk.
int CRtp2Frame::makeTsFrame()
{
    if (m_ts == nullptr) {
        return -1;
    }
    int result = 0;
    stmp_node* node = &m_head;
    for (int i = 0; i < m_count && node != nullptr; ++i, node = node->next) {
        const int packets = node->rtp_payload_len / STMP_TS_PACKET_SIZE;
        for (int k = 0; k < packets; ++k) {
            // Tells the demultiplexer that no more data follows for this frame.
            const bool last = (i == m_count - 1 || node->next == nullptr) && k == packets - 1;
            result = m_ts->inputPacket(node->rtp_payload + k * STMP_TS_PACKET_SIZE, STMP_TS_PACKET_SIZE, last ? 1 : 0);
            if (result > 0) {
                return result;
            }
        }
    }
    return result;
}

// Leaves the chain queued whatever the outcome, so copyFrame can read it afterwards. A negative
// result means failure; PutPacket maps the others to its own codes.
int CRtp2Frame::makeFrame()
{
    int r = -1;
    switch (m_enc_type) {
    case RTP_ENCODE_H264:
    case RTP_ENCODE_H264_SVC:
        r = T.RtpToH264(&m_head, m_count, &m_video, m_enc_type == RTP_ENCODE_H264_SVC ? 1 : 0);
        break;
    case RTP_ENCODE_MPEG4:
        r = T.RtpToMpeg4(&m_head, m_count, &m_video);
        break;
    case RTP_ENCODE_JPEG:
        r = T.RtpToJpeg(&m_head, m_count, &m_video);
        break;
    case RTP_ENCODE_MP2T:
        r = makeTsFrame();
        break;
    case RTP_ENCODE_ASSIST:
        r = T.RtpToAssistFrame(&m_head, m_count, &m_assist_kind);
        break;
    case RTP_ENCODE_APPDATA:
        r = T.RtpToFrame(&m_head, m_count, &m_video);
        m_assist_kind = 13;
        break;
    case RTP_ENCODE_H265:
        r = T.RtpToH265(&m_head, m_count, &m_video);
        break;
    case RTP_ENCODE_PRIVATE_VIDEO:
    case RTP_ENCODE_AUDIO:
    case RTP_ENCODE_PRIVATE_AUDIO:
    case RTP_ENCODE_L16:
        r = T.RtpToFrame(&m_head, m_count, &m_video);
        break;
    case RTP_ENCODE_MPA:
        r = T.RtpToMpa(&m_head, m_count, &m_mpa);
        break;
    case RTP_ENCODE_AAC:
        r = T.RtpToAac(&m_head, m_count, m_sample_rate, m_channels);
        break;
    case RTP_ENCODE_VORBIS: {
        // The routine gets a local copy, so whatever it writes there does not reach m_vorbis.
        int32_t ident = static_cast<int32_t>(m_vorbis.ident);
        r = T.RtpToVorbis(&m_head, m_count, &ident);
        break;
    }
    default:
        // Logged the first time only. While the counter is not zero, the failure messages in
        // PutPacket and below stay quiet too, or an unknown type would fill the log at packet
        // rate.
        ++m_unsupported;
        if (m_unsupported <= 1) {
            PARSER_LOG(this, SVR_LOG_ERR, "CRtp2Frame enc_type[%d] not right, num = %d!\n", m_enc_type, m_unsupported);
        }
        return -1;
    }
    if (r < 0 && m_unsupported == 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "CRtp2Frame::PutPacket make_frame[enc_type=%d] fail, ret = %d.\n", m_enc_type, r);
    }
    return r;
}

// Must count just what copyFrame will write, the pending Vorbis configuration included, since
// callers size their buffer by it and copyFrame checks against it.
int CRtp2Frame::frameLength() const
{
    if (m_enc_type == RTP_ENCODE_MP2T) {
        return m_ts != nullptr ? m_ts->frameLength() : 0;
    }
    int length = 0;
    for (const stmp_node* node = &m_head; node != m_write && node != nullptr; node = node->next) {
        length += T.NodeLength(node);
    }
    if (m_vorbis_pending && m_enc_type == RTP_ENCODE_VORBIS && m_vorbis.config_len > 0) {
        length += m_vorbis.config_len;
    }
    return length;
}

int CRtp2Frame::copyFrame(uint8_t* dst, int size)
{
    if (dst == nullptr) {
        return -1;
    }
    if (m_enc_type == RTP_ENCODE_MP2T) {
        return m_ts != nullptr ? m_ts->copyFrame(dst, size) : -1;
    }
    // The one size check for the whole copy: NodeCopy is not told how much room is left. Failing
    // here, before anything is written, also keeps a pending Vorbis configuration for the next
    // try.
    if (frameLength() > size) {
        return -1;
    }
    int written = 0;
    if (m_vorbis_pending && m_enc_type == RTP_ENCODE_VORBIS && m_vorbis.config_len > 0) {
        memcpy(dst, m_vorbis.config, static_cast<size_t>(m_vorbis.config_len));
        written = m_vorbis.config_len;
        m_vorbis_pending = 0;
    }
    for (const stmp_node* node = &m_head; node != m_write && node != nullptr; node = node->next) {
        int32_t hasExt = 0;
        written += T.NodeCopy(node, dst + written, &hasExt);
    }
    // L16 samples travel high byte first and are handed out low byte first: 12 34 becomes 34 12.
    // An odd last byte stays as it is.
    if (m_enc_type == RTP_ENCODE_L16) {
        if ((written & 1) != 0) {
            PARSER_LOG(this, SVR_LOG_ERR, "data error, ret = %d, frame_len = %d\n", written, frameLength());
        }
        for (int i = 0; i + 1 < written; i += 2) {
            const uint8_t b = dst[i];
            dst[i] = dst[i + 1];
            dst[i + 1] = b;
        }
    }
    return written;
}

int CRtp2Frame::frameType() const
{
    if (m_enc_type == RTP_ENCODE_MP2T) {
        return m_ts != nullptr ? m_ts->frameType() : 'P';
    }
    // Tested before the audio rule, so these two types give 'W' on whichever side of 10 their
    // values lie.
    if (m_enc_type == RTP_ENCODE_ASSIST || m_enc_type == RTP_ENCODE_APPDATA) {
        return 'W';
    }
    if (m_enc_type > 10) {
        return 'A';
    }
    switch (m_video.frame_type) {
    case STMP_FRAME_I: return 'I';
    case STMP_FRAME_B: return 'B';
    case STMP_FRAME_JPEG: return 'J';
    default: return 'P';
    }
}

int CRtp2Frame::width() const
{
    if (m_enc_type == RTP_ENCODE_MP2T) return m_ts != nullptr ? m_ts->width() : 0;
    return m_video.width;
}

int CRtp2Frame::height() const
{
    if (m_enc_type == RTP_ENCODE_MP2T) return m_ts != nullptr ? m_ts->height() : 0;
    return m_video.height;
}

// Known for transport streams only; other types report 0.
int CRtp2Frame::interlaced() const
{
    if (m_enc_type == RTP_ENCODE_MP2T && m_ts != nullptr) return m_ts->progressive() ? 0 : 1;
    return 0;
}

// Gives 255 both when there is no demultiplexer and when its codec has no code here.
int CRtp2Frame::tsEncodeCode() const
{
    if (m_ts == nullptr) {
        PARSER_LOG(this, SVR_LOG_ERR, "error process crash!\n");
        return 255;
    }
    switch (m_ts->codec()) {
    case STMP_TS_KIND_MPEG4: return 1;
    case STMP_TS_KIND_H264: return 2;
    case STMP_TS_KIND_MPEG2: return 9;
    case STMP_TS_KIND_H265: return 12;
    default:
        PARSER_LOG(this, SVR_LOG_ERR, "do not support type: %d\n", m_ts->codec());
        return 255;
    }
}

}  // namespace StreamSvr
}  // namespace Korvex
