/*
 * Holds what the transformats share: one stream parser slot and one RTP record per track, plus an
 * optional media adapter. createStreamParser fills a slot, input pushes a frame into that slot's
 * parser, and output pulls converted frames until it returns -1. The adapter works on frames
 * before the parser when the destination is raw frames, and on frames after it when the
 * destination is private frames. Derived classes decide which parsers exist and set their
 * parameters, so a base object without them accepts frames but yields none.
 */
#include "streamsvr_transformat/transformatbase.h"

#include <string.h>

#include "infra/random.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/streamenc.h"
#include "streamsvr_streamparser/streamparser.h"

namespace Korvex {
namespace StreamSvr {

namespace {

bool validIndex(int index)
{
    return index >= 0 && index < CTransformat::kMaxTracks;
}

}  // namespace

Memory::TSharedPtr<IMediaAdapter> shareMediaAdapter(IMediaAdapter* adapter)
{
    // The deleter goes through destroy() instead of delete, so the adapter ends itself when the
    // last shared pointer to it is dropped.
    return Memory::TSharedPtr<IMediaAdapter>(adapter, [](IMediaAdapter* a) { a->destroy(); });
}

int ITransformat::setParameter(const StreamApp::SdpInfo&)
{
    // These interface defaults all answer -1, so a transformat that does not override a call
    // reports it as not supported.
    return -1;
}

int ITransformat::getTrackInfo(int, RtpHeaderInfo&)
{
    return -1;
}

int ITransformat::setTrackEnable(int, int)
{
    return -1;
}

int ITransformat::getTrackAttr(int)
{
    return -1;
}

CTransformat::CTransformat()
    : m_dst_type(kPacketTypeNone),
      m_pkt_size(kDefaultPacketSize),
      m_src_type(kPacketTypeNone),
      m_optimizing_sum(0),
      m_input_fail(0)
{
    memset(m_track, 0, sizeof(m_track));
    for (RtpHeaderInfo& track : m_track) {
        // After the memset a track id of 0 would look like a real track; -1 marks the record as
        // not enabled, which setTrackEnable tests.
        track.trackId = -1;
        // From the process-wide generator, so that transformats made in the
        // same second get different values.
        track.ssrc = static_cast<uint32_t>(Ravud::Random::rand15());
    }
}

CTransformat::~CTransformat() {}

// Returns 1 when the parser has output to fetch, 0 when it only took the frame or no parser exists
// for the index, and -1 on failure.
int CTransformat::input(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid()) {
        SVR_ERR("Mediaframe is NULL, igored\n");
        return -1;
    }
    if (!validIndex(mediaIndex)) {
        SVR_ERR("media index [%d] out of range\n", mediaIndex);
        return -1;
    }
    // This destination uses a single parser in slot 0. The range check has already run, so an
    // index outside the range is still refused here.
    if (m_dst_type == kDstFrameAuto) {
        mediaIndex = 0;
    }
    // A second frame object, so that putting the adapter's result in its place leaves the caller's
    // frame object as it was.
    CMediaFrame work(frame);
    if (m_adapter && m_dst_type == kDstRawFrame) {
        // Interleaved channels come in pairs per track, so channel 4 belongs to adapter track 2.
        const int trackId = (m_track[mediaIndex].channel & 0xff) / 2;
        const int ret = m_adapter->input(trackId, work);
        // Only 1 means the adapter has a replacement frame; with 0 or -1 the parser gets the frame
        // that came in.
        if (ret == 1) {
            if (m_adapter->output(trackId, m_adapter_frame) < 0 || !m_adapter_frame.valid()) {
                SVR_ERR("get encrypted data failed for trackId[%d]\n", trackId);
                return -1;
            }
            work = m_adapter_frame;
        } else if (ret != 0 && ret != -1) {
            SVR_ERR("decode ret = %d for index = %d\n", ret, mediaIndex);
        }
    }
    CStreamParser* parser = m_stream_parser[mediaIndex].get();
    if (parser == nullptr) {
        SVR_WARN("media index %d no stream parser create. \n", mediaIndex);
        return 0;
    }
    const int ret = parser->Input(work);
    if (ret == STREAM_PARSER_INPUT_READY) {
        return 1;
    }
    if (ret == STREAM_PARSER_TAKEN) {
        return 0;
    }
    parser->Reset();
    if (++m_input_fail == 0) {
        SVR_ERR("MediaFrame Input fail, ret:%d, frame_type = %c .\n", ret, work.getType());
    }
    return -1;
}

int CTransformat::output(int mediaIndex, CMediaFrame& frame)
{
    if (m_dst_type == kDstFrameAuto) {
        mediaIndex = 0;
    }
    CStreamParser* parser = validIndex(mediaIndex) ? m_stream_parser[mediaIndex].get() : nullptr;
    if (parser == nullptr) {
        SVR_ERR("m_stream_parser for index = %d invalid\n", mediaIndex);
        return -1;
    }
    CMediaFrame next;
    // Fetched into an empty frame, so validity alone tells whether the parser had something, and
    // the caller's frame stays untouched when it had nothing.
    parser->Output(next);
    if (!next.valid()) {
        return -1;
    }
    if (!m_adapter || m_dst_type != kDstPrivateFrame) {
        frame = next;
        return 0;
    }
    const int ret = m_adapter->input(mediaIndex, next);
    if (ret == 1) {
        if (m_adapter->output(mediaIndex, frame) < 0 || !frame.valid()) {
            SVR_ERR("get unencrpt data failed for mediaIndex[%d]\n", mediaIndex);
            // The adapter may have left something in the caller's frame; it is cleared so that -1
            // never comes with stale data.
            frame = CMediaFrame();
            return -1;
        }
    } else if (ret != 0 && ret != -1) {
        SVR_ERR("decode ret = %d for index = %d\n", ret, mediaIndex);
    }
    return 0;
}

int CTransformat::getTrackInfo(int trackId, RtpHeaderInfo& info)
{
    if (!validIndex(trackId)) {
        SVR_ERR("invalid trackId:%d\n", trackId);
        return -1;
    }
    info = m_track[trackId];
    return 0;
}

int CTransformat::setTrackEnable(int trackId, int channel)
{
    if (!validIndex(trackId)) {
        SVR_ERR("invalid trackId:%d\n", trackId);
        return -1;
    }
    RtpHeaderInfo& track = m_track[trackId];
    // The first call fixes the channel: enabling track 0 with channel 2 and then with channel 4
    // leaves 2, and both calls return 0.
    if (track.trackId == -1) {
        track.trackId = trackId;
        track.channel = channel & 0xff;
    }
    return 0;
}

void CTransformat::release()
{
    // The object must come from new, and no member may be touched after this call.
    delete this;
}

int CTransformat::setOption(const char* name, int* value, int)
{
    if (name == nullptr || value == nullptr) {
        SVR_ERR("invalid parameter\n");
        return -1;
    }
    // A PKTSIZE of zero or less ends in the warning branch and keeps the old size; the call still
    // returns 0.
    if (strcmp(name, "PKTSIZE") == 0 && *value > 0) {
        m_pkt_size = *value;
    } else if (strcmp(name, "setOptimizingForSumVerify") == 0) {
        m_optimizing_sum = *value;
    } else {
        SVR_WARN("unrecognized option, type=%s\n", name);
    }
    return 0;
}

int CTransformat::setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter)
{
    if (m_adapter) {
        SVR_WARN("media adapter existed \n");
    }
    m_adapter = adapter;
    return 0;
}

int CTransformat::createStreamParser(int mediaIndex, int srcType, int dstType)
{
    if (!validIndex(mediaIndex)) {
        SVR_ERR("media index [%d] out of range\n", mediaIndex);
        return -1;
    }
    // An existing parser is kept and counts as success, even if the types differ from those it was
    // made with.
    if (m_stream_parser[mediaIndex]) {
        SVR_WARN("stream parser for mediaIndex %d not null \n", mediaIndex);
        return 0;
    }
    Memory::TSharedPtr<CStreamParser> parser(CStreamParser::Create(srcType, dstType));
    if (!parser) {
        SVR_ERR("transformat KX create streamparser failed!\n");
        return -1;
    }
    m_stream_parser[mediaIndex] = parser;
    return 0;
}

const CStreamParser* CTransformat::streamParser(int mediaIndex) const
{
    return validIndex(mediaIndex) ? m_stream_parser[mediaIndex].get() : nullptr;
}

PacketOutputParam CTransformat::outputParam(int track) const
{
    PacketOutputParam out = {};
    out.interleaved = 1;
    // The dollar sign opens each interleaved packet on an RTSP connection.
    out.magic = '$';
    out.channel = validIndex(track) ? static_cast<uint8_t>(m_track[track].channel & 0xff) : 0;
    out.oneBuffer = 1;
    out.packetSize = m_pkt_size;
    return out;
}

}  // namespace StreamSvr
}  // namespace Korvex
