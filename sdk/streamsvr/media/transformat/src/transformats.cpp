/*
 * Converts RTP packets into private frames, and private frames into RTP, TS over RTP or a plain TS
 * stream. In both directions setParameter reads the SDP, picks sections by media direction,
 * creates the parsers and hands them codec and packetizing parameters; plain TS uses the single
 * parser in slot 0, the others one per track. Frames then travel through input and output of the
 * base class. setTrackEnable belongs before setParameter, which copies the stored channel into the
 * parser parameters. Track queries copy parser state into the shared track records, and for RTP
 * output the saved send state can be put back later.
 */
#include "streamsvr_transformat/transformats.h"

#include <string.h>

#include "infra/random.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/streamparser.h"

namespace Korvex {
namespace StreamSvr {

namespace {

enum { kVideoBuffer = 1024, kVorbisBuffer = 6144 };

bool validTrack(int track)
{
    return track >= 0 && track < CTransformat::kMaxTracks;
}

// Whether section i carries a track for this side, and its track id.
// receiver: the RTP-input transformat; otherwise the private-frame one.
bool chooseSection(const CSdpParser& parser, CSdpHelper& helper, int mode, bool receiver, int i, int& trackId)
{
    // The meaning of a direction depends on the mode, which comes from the SDP's valid field. In
    // mode 1 the sendonly sections feed the private-frame side, the rest feed the RTP side, and
    // the track id is the section index. In the other modes the RTP side takes sendonly, the
    // private-frame side takes recvonly, and the id comes from the control attribute. A sendrecv
    // section is therefore taken by the receiver in mode 1 and by neither side otherwise.
    const int direction = helper.getMediaDirection(i);
    bool chosen;
    if (mode == 1) {
        chosen = receiver ? direction != SDP_DIR_SENDONLY : direction == SDP_DIR_SENDONLY;
        trackId = i;
    } else {
        chosen = receiver ? direction == SDP_DIR_SENDONLY : direction == SDP_DIR_RECVONLY;
        trackId = parser.getTrackIdByControl(parser.getMediaControl(i));
    }
    // The track id is filled in even for a section that is not chosen, so callers must test the
    // result first and check the id only afterwards.
    return chosen;
}

}  // namespace

// ------------------------------------------------------------ RTP input

CTransformatRtpRaw::CTransformatRtpRaw(int dstType, int srcType) : m_param_set(false)
{
    // Assigned in the body because these members belong to the base class, whose constructor has
    // set them to none.
    m_dst_type = dstType;
    m_src_type = srcType;
    memset(m_decode, 0, sizeof(m_decode));
    SVR_INFO("create CTransformatRtpRaw, dstPktType=%d\n", m_dst_type);
}

CTransformatRtpRaw::~CTransformatRtpRaw()
{
    SVR_INFO("destroy CTransformatRtpRaw, dstPktType=%d\n", m_dst_type);
}

const RtpDecodeParam& CTransformatRtpRaw::decodeParam(int track) const
{
    // A reference has to refer to something, so an index out of range gets the entry of track 0.
    return m_decode[validTrack(track) ? track : 0];
}

int CTransformatRtpRaw::setParameter(const StreamApp::SdpInfo& sdp)
{
    // The SDP is applied once; later calls return 0 and leave the parsers as they are.
    if (m_param_set) {
        return 0;
    }
    m_param_set = true;
    if (m_dst_type != TRANSFORMAT_PRIVATE_FRAME) {
        SVR_ERR("RtpRaw transformat do not support type: %d\n", m_dst_type);
        return -1;
    }
    CSdpParser parser;
    if (parser.attach(sdp.text.c_str()) != 0) {
        SVR_ERR("attach sdp failed, sdp len=%u\n", static_cast<unsigned>(sdp.text.size()));
        return -1;
    }
    CSdpHelper helper(&parser);
    const int mode = sdp.valid;
    const int audioCount = helper.getMediaCountByType(SDP_MEDIA_AUDIO);
    int audioCounter = 0;
    const int count = parser.getMediaCount();
    for (int i = 0; i < count; ++i) {
        int track = -1;
        if (!chooseSection(parser, helper, mode, true, i, track)) {
            continue;
        }
        if (!validTrack(track)) {
            SVR_ERR("track id error! trackid=%d \n", track);
            return -1;
        }
        // The slot may be filled already when two sections name the same track. They then share
        // the parser, and the later section's parameters are the ones kept in m_decode.
        if (!m_stream_parser[track] && createStreamParser(track, PACKET_TYPE_RTP, PACKET_TYPE_PRIVATE_FRAME) != 0) {
            SVR_ERR("create_stream_parser failed, srcType %d dstType %d \n", PACKET_TYPE_RTP,
                    PACKET_TYPE_PRIVATE_FRAME);
            return -1;
        }
        RtpDecodeParam p;
        // Zeroed for each section, so that a config missing from the SDP reaches the parser as a
        // null pointer with length 0, and nothing carries over from the section before.
        memset(&p, 0, sizeof(p));
        int kind = -1;
        int code = 0;
        p.encodeType = helper.getEncodeType(i, &kind, &code);
        p.encodeCode = static_cast<uint8_t>(code);
        // Kept until SetParam has copied them.
        uint8_t videoBuffer[kVideoBuffer];
        // Kept off the stack because of its size, and per thread so that transformats set up in
        // parallel do not overwrite each other. Sections of one SDP reuse it in turn.
        static thread_local uint8_t vorbisBuffer[kVorbisBuffer];
        if (kind == SDP_MEDIA_VIDEO) {
            // The frame rate is a fixed value here, whereas the clock rate is read from the SDP.
            p.video.frameRate = 25;
            p.video.clockRate = static_cast<uint32_t>(helper.getClockRate(i));
            if (p.encodeType == RTP_ENCODE_H264 || p.encodeType == RTP_ENCODE_H264_SVC) {
                SdpH264Config h264 = {};
                // The video helpers report success with a value above 0. On anything else the
                // pointers stay null and the stream is set up without parameter sets.
                if (helper.getSpropParameterSets(videoBuffer, sizeof(videoBuffer), &h264) > 0) {
                    p.video.sps = h264.sps;
                    p.video.spsLength = h264.spsLength;
                    p.video.pps = h264.pps;
                    p.video.ppsLength = h264.ppsLength;
                }
            } else if (p.encodeType == RTP_ENCODE_MPEG4) {
                SdpConfigBlob config = {};
                if (helper.getMpeg4Config(videoBuffer, sizeof(videoBuffer), &config) > 0) {
                    p.video.config = config.data;
                    p.video.configLength = config.length;
                }
            }
        } else if (kind == SDP_MEDIA_AUDIO) {
            const char* control = parser.getMediaControl(i);
            const int channels = helper.getAudioToneNum(i);
            const uint8_t rateCode = sdp_sample_rate_to_code(helper.getClockRate(i));
            if (mode == 1 && audioCount == 1 && parser.getPacketizationSupported() == 0 &&
                parser.getTrackIdByControl(control) == 2) {
                // A private-packetizing sender numbers its only audio track 2:
                // it is the second audio of the private frames.
                p.audio.trackCount = 2;
                // The index counts from 0, so the second audio is index 1 and its format goes into
                // pairs[1], while pairs[0] stays zero. audioCounter is not moved in this branch.
                p.audio.trackIndex = 1;
                p.audio.pairs[1].channels = static_cast<uint8_t>(channels);
                p.audio.pairs[1].sampleRateCode = rateCode;
                SVR_INFO("set audio.audio_total_num = 2,audio.audio_channel=1\n");
            } else if (audioCounter < 5) {
                // Each audio section fills the pair at its own position. With three audio sections
                // the third gets trackCount 3, trackIndex 2 and pairs[2]; the lower pairs stay
                // zero because p was cleared for this section. From the sixth audio section on, no
                // audio layout is written.
                if (audioCount > 0) {
                    p.audio.trackCount = static_cast<uint8_t>(audioCount);
                }
                p.audio.pairs[audioCounter].channels = static_cast<uint8_t>(channels);
                p.audio.pairs[audioCounter].sampleRateCode = rateCode;
                p.audio.trackIndex = static_cast<uint8_t>(audioCounter);
                ++audioCounter;
            }
            if (p.encodeType == RTP_ENCODE_VORBIS) {
                SdpConfigBlob config = {};
                // Unlike the two video helpers above, this one reports success with 0.
                if (helper.getVorbisConfig(vorbisBuffer, sizeof(vorbisBuffer), &config) == 0) {
                    p.audio.vorbis = config.data;
                    p.audio.vorbisLength = config.length;
                }
            }
        } else {
            SVR_INFO("enc type:%d\n", kind);
        }
        p.payloadType = static_cast<uint8_t>(helper.getPayloadType(i));
        // The channel is the one stored by setTrackEnable; a track that was never enabled still
        // has channel 0.
        p.channel = static_cast<uint8_t>(m_track[track].channel & 0xff);
        p.dropOnLoss = 1;
        p.noChecksum = m_optimizing_sum;
        if (m_src_type == TRANSFORMAT_RTP_PRIVATE) {
            // For a private RTP source the codec named in the SDP does not matter to the parser,
            // only the kind does, and everything that is not audio is handled as video. The
            // encodeCode set earlier is left in place.
            p.encodeType = kind == SDP_MEDIA_AUDIO ? RTP_ENCODE_PRIVATE_AUDIO : RTP_ENCODE_PRIVATE_VIDEO;
        }
        m_stream_parser[track]->SetParam(p);
        // The pointers lead to scratch memory that ends with this iteration or is reused by the
        // next, so the copy kept for decodeParam must not hold them. The lengths remain.
        p.video.sps = p.video.pps = p.video.config = p.audio.vorbis = nullptr;
        m_decode[track] = p;
    }
    return 0;
}

int CTransformatRtpRaw::getTrackInfo(int trackId, RtpHeaderInfo& info)
{
    if (!validTrack(trackId)) {
        SVR_ERR("invalid trackId:%d\n", trackId);
        return -1;
    }
    RtpHeaderInfo& record = m_track[trackId];
    if (m_dst_type == TRANSFORMAT_PRIVATE_FRAME && m_stream_parser[trackId]) {
        // Taken from the parser at each query. With another destination, or before a parser
        // exists, the record is returned as it was last stored.
        StreamStatis statis;
        memset(&statis, 0, sizeof(statis));
        m_stream_parser[trackId]->GetStatis(statis);
        const uint32_t stand = 0x1234u + (static_cast<uint32_t>(trackId) & 0x7C3u);
        record.ssrc = statis.ssrc != 0 ? statis.ssrc : stand;
        record.sequence = statis.lastSequence != 0 ? statis.lastSequence : static_cast<uint16_t>(stand);
        record.lostTotal = static_cast<int32_t>(statis.lostTotal);
        record.lostRecent = static_cast<int32_t>(statis.lostRecent);
    }
    info = record;
    return 0;
}

// ------------------------------------------------------ private-frame input

CTransformatKX::CTransformatKX(int dstType) : m_initialised(false)
{
    m_dst_type = dstType;
    m_src_type = TRANSFORMAT_PRIVATE_FRAME;
    for (int t = 0; t < kMaxTracks; ++t) {
        // From the process-wide generator: transformats made in the same
        // second must not share their RTP bases.
        const int r = Ravud::Random::rand15();
        // One draw seeds both the time and the sequence of a track; its SSRC was drawn separately
        // in the base constructor.
        m_track[t].rtpTime = static_cast<uint32_t>(r);
        m_track[t].sequence = static_cast<uint16_t>(r);
        // The value -2 says that no TS parameters were set yet, as distinct from -1, which
        // setParameter writes for a kind the stream does not have.
        m_ts[t] = TsMuxParam{-2, -2, 0};
    }
    SVR_DEBUG("create CTransformatKX, dstPktType=%d\n", m_dst_type);
}

CTransformatKX::~CTransformatKX()
{
    SVR_INFO("destroy CTransformatKX, dstPktType=%d\n", m_dst_type);
}

const TsMuxParam& CTransformatKX::tsParam(int track) const
{
    return m_ts[validTrack(track) ? track : 0];
}

// The first successful call creates the parsers. For RTP outputs later calls only send the output
// parameters again, so a new packet size takes effect while the RTP numbering runs on.
int CTransformatKX::setParameter(const StreamApp::SdpInfo& sdp)
{
    SVR_DEBUG("CTransformatKX::setParameter, init state is %d \n", m_initialised ? 1 : 0);
    int videoType = -1;
    int audioType = -1;
    CSdpParser parser;
    if (parser.attach(sdp.text.c_str()) != 0) {
        SVR_ERR("attach sdp failed, sdp len=%u\n", static_cast<unsigned>(sdp.text.size()));
        return -1;
    }
    CSdpHelper helper(&parser);
    const int count = parser.getMediaCount();
    if (count <= 0) {
        SVR_ERR("CTransformatKX getMediaTotal is 0 \n");
        return -1;
    }
    SVR_DEBUG("CTransformatKX getMediaTotal is %d \n", count);
    const bool rtpOut = m_dst_type == TRANSFORMAT_RTP || m_dst_type == TRANSFORMAT_TS_OVER_RTP ||
                        m_dst_type == TRANSFORMAT_RTP_PRIVATE;
    const int mode = sdp.valid;
    for (int i = 0; i < count; ++i) {
        int track = -1;
        if (!chooseSection(parser, helper, mode, false, i, track)) {
            continue;
        }
        if (!validTrack(track)) {
            SVR_ERR("track id error! trackid=%d \n", track);
            return -1;
        }
        int kind = -1;
        const int encodeType = helper.getEncodeType(i, &kind, nullptr);
        if (kind == SDP_MEDIA_VIDEO) {
            // Gathered for the plain TS muxer, which describes one video and one audio stream; a
            // later section of the same kind replaces the earlier type.
            videoType = encodeType;
        } else if (kind == SDP_MEDIA_AUDIO) {
            audioType = encodeType;
        }
        const int clockRate = helper.getClockRate(i);
        int payloadType = helper.getPayloadType(i);
        if (m_dst_type == TRANSFORMAT_TS_OVER_RTP) {
            // The static RTP payload type for an MPEG transport stream; the type in the SDP
            // belongs to the codec inside it.
            payloadType = 33;
        }
        RtpHeaderInfo& record = m_track[track];
        const CRtpSendState state(encodeType, static_cast<uint8_t>(payloadType), record.sequence, record.rtpTime,
                                  record.ssrc, static_cast<uint32_t>(clockRate),
                                  m_dst_type == TRANSFORMAT_RTP_PRIVATE ? RTP_SEND_FLAG_PRIVATE_FRAMES : 0, 0,
                                  nullptr);
        SVR_DEBUG("CTransformatKX m_dst_packet_type is %d \n", m_dst_type);
        // For plain TS the loop only collects the codec types, and the muxer is created after it.
        // Unsupported destinations also pass through here and are refused there.
        if (!rtpOut) {
            continue;
        }
        const PacketOutputParam out = outputParam(track);
        if (m_initialised) {
            // A section that was not set up in the first call has no parser; it is logged and
            // skipped, and the other tracks still get their update.
            if (m_stream_parser[track]) {
                m_stream_parser[track]->SetParam(out);
            } else {
                SVR_ERR("invalid stream paraser for trackid = %d\n", track);
            }
            continue;
        }
        SVR_INFO("CTransformatKX create_stream_parser for mediaIndex %d \n", track);
        const int dst = m_dst_type == TRANSFORMAT_TS_OVER_RTP ? PACKET_TYPE_TS_OVER_RTP : PACKET_TYPE_RTP;
        if (createStreamParser(track, PACKET_TYPE_FRAME_AUTO, dst) != 0) {
            SVR_ERR("create_stream_parser for mediaIndex %d ,StreamType_Frame_Auto --> StreamType_RTP failed. \n",
                    track);
            return -1;
        }
        m_stream_parser[track]->SetParam(state);
        m_stream_parser[track]->SetParam(out);
        // A resume before any query goes on from the first state, not from a
        // fresh random one.
        m_send_state[track] = state;
        // The counters start with the new parser, since output adds to them for each frame it
        // hands out.
        record.octets = 0;
        record.packets = 0;
        if (m_dst_type == TRANSFORMAT_TS_OVER_RTP) {
            // Each track has its own muxer here, so only the type of its own kind is set and the
            // other is -1. A video track gets its encode type and -1 for audio.
            const TsMuxParam ts = {kind == SDP_MEDIA_VIDEO ? encodeType : -1,
                                   kind == SDP_MEDIA_AUDIO ? encodeType : -1, 7};
            SVR_INFO("ts over rtp : ts param (video type:%d, audio type:%d)\n", ts.videoEncodeType,
                     ts.audioEncodeType);
            m_stream_parser[track]->SetParam(ts);
            m_ts[track] = ts;
        }
    }
    if (m_dst_type == TRANSFORMAT_TS) {
        const TsMuxParam ts = {videoType, audioType, 7};
        SVR_DEBUG("ts param (video type:%d, audio type:%d)\n", ts.videoEncodeType, ts.audioEncodeType);
        if (!m_stream_parser[0] && createStreamParser(0, PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_TS) != 0) {
            SVR_ERR("create ts muxer failed\n");
            return -1;
        }
        m_stream_parser[0]->SetParam(ts);
        PacketOutputParam out = outputParam(0);
        // A plain TS stream is not split into channels, so the interleaved framing that
        // outputParam switches on is turned off.
        out.interleaved = 0;
        m_stream_parser[0]->SetParam(out);
        m_ts[0] = ts;
    } else if (!rtpOut) {
        SVR_ERR("KX transformat do not support type: %d\n", m_dst_type);
        return -1;
    }
    // Set only once everything has succeeded. After a failure the next call goes through creation
    // again, and createStreamParser keeps the parsers that were already made.
    m_initialised = true;
    return 0;
}

int CTransformatKX::input(int mediaIndex, CMediaFrame& frame)
{
    // All tracks go into the one muxer in slot 0 for plain TS, whatever index the caller gives;
    // output maps the index the same way.
    return CTransformat::input(m_dst_type == TRANSFORMAT_TS ? 0 : mediaIndex, frame);
}

int CTransformatKX::output(int mediaIndex, CMediaFrame& frame)
{
    const int ret = CTransformat::output(m_dst_type == TRANSFORMAT_TS ? 0 : mediaIndex, frame);
    // The frame handed out is counted, whatever object the caller passed in.
    if (ret == 0 && frame.valid() &&
        (m_dst_type == TRANSFORMAT_RTP || m_dst_type == TRANSFORMAT_TS_OVER_RTP ||
         m_dst_type == TRANSFORMAT_RTP_PRIVATE) &&
        validTrack(mediaIndex)) {
        const uint32_t size = static_cast<uint32_t>(frame.size());
        // Keeps the division below from dividing by zero.
        const uint32_t packetSize = m_pkt_size > 0 ? static_cast<uint32_t>(m_pkt_size) : 1;
        m_track[mediaIndex].octets += size;
        // The packet count is worked out from the size, rounded up, and not reported by the
        // parser. With a packet size of 1400, a 3000 byte frame adds (3000 + 1399) / 1400 = 3.
        m_track[mediaIndex].packets += (size + packetSize - 1) / packetSize;
    }
    return ret;
}

int CTransformatKX::getTrackInfo(int trackId, RtpHeaderInfo& info)
{
    if (!validTrack(trackId)) {
        SVR_ERR("invalid trackId:%d\n", trackId);
        return -1;
    }
    RtpHeaderInfo& record = m_track[trackId];
    if (m_dst_type == TRANSFORMAT_RTP || m_dst_type == TRANSFORMAT_TS_OVER_RTP ||
        m_dst_type == TRANSFORMAT_RTP_PRIVATE) {
        if (m_stream_parser[trackId]) {
            // Refreshes the saved send state as well as the record. getTrackAttr later puts
            // exactly this snapshot back, so a query fixes the point from which a resume goes on.
            m_stream_parser[trackId]->GetParam(m_send_state[trackId]);
            record.rtpTime = m_send_state[trackId].timeStampBase;
            record.sequence = m_send_state[trackId].sequence;
        } else {
            record.trackId = trackId;
        }
    }
    info = record;
    return 0;
}

// Writes to the parser although it reads like a query: the saved send state is set again, so the
// RTP sequence and time go on from the last getTrackInfo, or from setParameter if there was none.
// Without a parser it does nothing and still returns 0.
int CTransformatKX::getTrackAttr(int trackId)
{
    if (!validTrack(trackId)) {
        SVR_ERR("invalid trackId:%d\n", trackId);
        return -1;
    }
    if ((m_dst_type == TRANSFORMAT_RTP || m_dst_type == TRANSFORMAT_TS_OVER_RTP ||
         m_dst_type == TRANSFORMAT_RTP_PRIVATE) &&
        m_stream_parser[trackId]) {
        m_stream_parser[trackId]->SetParam(m_send_state[trackId]);
    }
    return 0;
}

CTransformatKXInterleave::CTransformatKXInterleave(int dstType) : CTransformatKX(dstType)
{
    SVR_INFO("create CTransformatKXInterleave, dstPktType=%d\n", m_dst_type);
}

CTransformatKXInterleave::~CTransformatKXInterleave()
{
    SVR_INFO("destroy CTransformatKXInterleave, dstPktType=%d\n", m_dst_type);
}

int CTransformatKXInterleave::input(int mediaIndex, CMediaFrame& frame)
{
    // The buffer is tested as well, and before the size, so a frame without memory is reported as
    // an error and not mistaken for one to skip.
    if (!frame.valid() || frame.getBuffer() == nullptr) {
        SVR_ERR("Mediaframe is NULL, igored\n");
        return -1;
    }
    // Frames of exactly 6 bytes are dropped before the parser sees them. The caller gets 0, the
    // same answer as for a frame that was taken but gave no output yet.
    if (frame.size() == 6) {
        return 0;
    }
    return CTransformatKX::input(mediaIndex, frame);
}

}  // namespace StreamSvr
}  // namespace Korvex
