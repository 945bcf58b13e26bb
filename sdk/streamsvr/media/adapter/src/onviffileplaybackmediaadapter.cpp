/*
 * Turns private frames into RTP packets that carry the replay extension. setParameter parses the
 * SDP once and prepares an encoder and a send state for each track. After that, input fills in the
 * track's extension, pushes it to the encoder and keeps the packed result in a single pending
 * slot, which output empties. syncRtpInfo works in two directions: it sets the RTP start values
 * before the first packed frame and reports the current ones afterwards. The tracks share the
 * pending slot, so each input should be followed by its output.
 */
#include "streamsvr_mediaadapter/onviffileplaybackmediaadapter.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include "infra/random.h"
#include "streamsvr/debugfilter.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/rtcp_parser.h"
#include "streamsvr_streamparser/streamparser.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// Added to Unix seconds to get NTP seconds: Unix time 0 becomes 2208988800.
const uint32_t kNtpEpochOffset = 2208988800u;  // seconds from 1900 to 1970
const int kMaxPacketSize = 1500;
// syncRtpInfo assigns this to the flags and so clears the extension flag, which input sets again
// for the next frame.
const uint32_t kSyncFlags = 0x80000000u;

// Frame types come both as letters and as small numbers, so the two forms are tested together.
bool isVideo(int type)
{
    return type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2;
}

// Falls back to plain seconds when the time cannot be split or the text does not fit, so the
// buffer holds a string either way.
void formatTime(double t, char* out, size_t size)
{
    const time_t s = static_cast<time_t>(t);
    struct tm parts;
    if (localtime_r(&s, &parts) == nullptr || strftime(out, size, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        snprintf(out, size, "%.3f", t);
    }
}

#define ADAPTER_LOG(level, ...)                                                                          \
    svr_log_print_obj(CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

}  // namespace

// Builds each byte by shifting, so the result does not depend on the byte order or struct layout
// of the host.
void OnvifReplayExtension::write(uint8_t out[16]) const
{
    out[0] = static_cast<uint8_t>(profile >> 8);
    out[1] = static_cast<uint8_t>(profile);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    for (int i = 0; i < 4; ++i) {
        // The shift runs 24, 16, 8, 0, highest byte first: 0x83AA7E80 is written as 83 AA 7E 80.
        out[4 + i] = static_cast<uint8_t>(ntpSeconds >> (24 - 8 * i));
        out[8 + i] = static_cast<uint8_t>(ntpFraction >> (24 - 8 * i));
    }
    // Nonzero counts as set. A clean point after a jump, c = 1 and d = 1, gives 0x80 | 0x20 =
    // 0xA0.
    out[12] = static_cast<uint8_t>((c ? 0x80 : 0) | (e ? 0x40 : 0) | (d ? 0x20 : 0));
    out[13] = cseq;
    out[14] = 0;
    out[15] = 0;
}

COnvifFilePlaybackMediaAdapter::COnvifFilePlaybackMediaAdapter()
{
    // Gives every track random start values until attachSdp replaces those of the tracks in the
    // SDP.
    for (CRtpSendState& s : m_send_states) {
        s = CRtpSendState(0, 0, static_cast<uint16_t>(Ravud::Random::rand15()),
                          static_cast<uint32_t>(Ravud::Random::rand15()),
                          static_cast<uint32_t>(Ravud::Random::rand15()), 90000, 0, 0, nullptr);
    }
}

COnvifFilePlaybackMediaAdapter::~COnvifFilePlaybackMediaAdapter()
{
    ADAPTER_LOG(SVR_LOG_INFO, "%s :%d ~COnvifFilePlaybackMediaAdapter\n", __FILE__, __LINE__);
}

int COnvifFilePlaybackMediaAdapter::setParameter(IMediaAdapterParameter* parameter)
{
    // A null pointer or a parameter of another class both end up as null here and are refused
    // before any state changes.
    const COnvifFilePlaybackMediaAdapterParameter* p =
        dynamic_cast<const COnvifFilePlaybackMediaAdapterParameter*>(parameter);
    if (p == nullptr) {
        ADAPTER_LOG(SVR_LOG_ERR, "invalid parameter\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_param = *p;
    // Once attached, a new SDP text is stored but not parsed, so the tracks and their RTP
    // numbering stay as they are.
    if (m_attached) {
        return 0;
    }
    return attachSdp();
}

// Called with the lock held. A failure leaves m_attached false, so the next setParameter tries
// again from the start.
int COnvifFilePlaybackMediaAdapter::attachSdp()
{
    CSdpParser sdp;
    if (sdp.attach(m_param.sdp.text.c_str()) != 0) {
        ADAPTER_LOG(SVR_LOG_ERR, "attach sdp failed, sdp len=%u\n", static_cast<unsigned>(m_param.sdp.text.size()));
        return -1;
    }
    CSdpHelper helper(&sdp);
    const int count = helper.getMediaCount();
    if (count <= 0) {
        ADAPTER_LOG(SVR_LOG_ERR, "get total medianum is 0. \n");
        return -1;
    }
    ADAPTER_LOG(SVR_LOG_INFO, "total medianum is %d. \n", count);
    m_interleave.interleaved = 1;
    m_interleave.magic = '$';
    m_interleave.channel = 0xFF;
    m_interleave.oneBuffer = 1;
    m_interleave.packetSize = kMaxPacketSize;
    for (int i = 0; i < count; ++i) {
        // The arrays are indexed by the track id from the control attribute, while the helper is
        // asked by position i. The first media entry may have track id 2 and then uses slot 2.
        const int t = sdp.getTrackIdByControl(sdp.getMediaControl(i));
        if (t < 0 || t >= kMaxMedia) {
            ADAPTER_LOG(SVR_LOG_ERR, "track id error! trackid=%d \n", t);
            return -1;
        }
        // An encoder left from an attempt that failed later on is used again.
        if (m_encoders[t].get() == nullptr) {
            m_encoders[t] = create_stream_parser(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
            if (m_encoders[t].get() == nullptr) {
                ADAPTER_LOG(SVR_LOG_ERR, "transformat KX create streamparser failed!\n");
                return -1;
            }
        }
        // RTSP interleaving gives each track a pair of channels, the even one for RTP. Track 3
        // uses channel 6, and the highest track, 7, uses 14.
        m_interleave.channel = static_cast<uint8_t>(2 * t);
        m_encoders[t]->SetParam(m_interleave);
        int kind = 0;
        int code = 0;
        CRtpSendState& s = m_send_states[t];
        // The three random numbers are only defaults; syncRtpInfo can replace them before the
        // first frame. It has to run after setParameter, because this assignment would overwrite
        // its values.
        s = CRtpSendState(helper.getEncodeType(i, &kind, &code), static_cast<uint8_t>(helper.getPayloadType(i)),
                          static_cast<uint16_t>(Ravud::Random::rand15()),
                          static_cast<uint32_t>(Ravud::Random::rand15()),
                          static_cast<uint32_t>(Ravud::Random::rand15()),
                          static_cast<uint32_t>(helper.getClockRate(i)), 0, 0, nullptr);
        m_encoders[t]->SetParam(s);
        OnvifReplayExtension& x = m_extra[t];
        x.profile = 0xABAC;
        x.length = 3;
        x.ntpFraction = 0;
    }
    // Set only after every track is ready, so a half-built set of encoders does not count as
    // attached.
    m_attached = true;
    return 0;
}

// Returns 1 when a result waits for output. A result that was not fetched is replaced by the next
// one.
int COnvifFilePlaybackMediaAdapter::input(int m, CMediaFrame& frame)
{
    if (m < 0 || m >= kMaxMedia) {
        ADAPTER_LOG(SVR_LOG_ERR, "media index[%d] out of range[%d]\n", m, kMaxMedia);
        return -1;
    }
    if (!frame.valid()) {
        ADAPTER_LOG(SVR_LOG_ERR, "inData frame is not valid. \n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    const uint8_t* bytes = frame.getBuffer();
    // The size is tested before memcmp so that a very short buffer is not read past its end.
    if (bytes == nullptr || frame.size() < 4 || memcmp(bytes, "KXAV", 4) != 0) {
        ADAPTER_LOG(SVR_LOG_INFO, "not media frame, may be rtcp data. mediaIndex:%d \n", m);
        // Passed on unchanged and without setting m_streaming, so data that comes ahead of the
        // first media frame does not end the phase in which syncRtpInfo may set start values.
        m_pending = frame;
        return 1;
    }
    if (frame.size() >= 6 && bytes[4] == 0xF1 && bytes[5] == 0x0D) {
        ADAPTER_LOG(SVR_LOG_INFO, "frame type is [0x%x] .\n", static_cast<unsigned>(frame.getType()));
    }
    OnvifReplayExtension& x = m_extra[m];
    // Only the low byte fits the extension: a CSeq of 258 is sent as 2, and the unset value -1 as
    // 255.
    const uint8_t cseq = static_cast<uint8_t>(m_param.playSeq);
    // Must be worked out before x.cseq is overwritten. The number is kept per track, so each track
    // marks its own first frame after a new PLAY.
    const bool newPlay = m_streaming && x.cseq != cseq;
    x.cseq = cseq;

    int zone = m_param.timeZone;
    if (zone < 0 || zone >= CRtcpParser::kTimeZoneCount) {
        ADAPTER_LOG(SVR_LOG_WARN, "m_time_zone frame config is [%d] .\n", zone);
        zone = kDefaultTimeZone;
    }
    const double t = frame.getTime();
    const int64_t whole = static_cast<int64_t>(t);
    // Computed in 64 bits and cut to 32 at the end. With a zone offset of 0, second 1000 becomes
    // 2208989800.
    x.ntpSeconds = static_cast<uint32_t>(whole + kNtpEpochOffset - CRtcpParser::timeZoneOffset(zone));
    if (t < 0) {
        ADAPTER_LOG(SVR_LOG_ERR, "the time less than 0\n");
        x.ntpFraction = 0;
    } else {
        // Scales the part below one second to units of 1/2^32: a time ending in .5 gives
        // 2147483648. The part is less than 1, so the product stays within 32 bits.
        x.ntpFraction = static_cast<uint32_t>((t - floor(t)) * 4294967296.0);
    }

    const int type = frame.getType();
    x.c = (type == 'I' || type == 'J' || type == 1) ? 1 : 0;
    // Video and audio each have their own last time, so the offset between the two kinds is not
    // taken for a jump.
    double* previous = isVideo(type) ? &m_pre_video_time : type == 'A' ? &m_pre_audio_time : nullptr;
    if (previous != nullptr) {
        // A step of more than one second either way counts as a jump: 10.0 to 10.04 gives 0, 10.0
        // to 8.5 gives 1. The last time starts at 0, so a first frame with a real clock time is
        // marked too.
        x.d = fabs(t - *previous) > 1.0 ? 1 : 0;
        if (debugFilterSelects(__FILE__, "")) {
            char now[32];
            char before[32];
            formatTime(t, now, sizeof(now));
            formatTime(*previous, before, sizeof(before));
            ADAPTER_LOG(SVR_LOG_INFO,
                        previous == &m_pre_video_time
                            ? "indata.getUtc():[%s] - m_preframe_video_utctime is [%s] \n"
                            : "indata.getUtc():[%s] - m_preframe_audio_utctime is [%s] \n",
                        now, before);
        }
        *previous = t;
    }
    // Any other value leaves the bit as the previous frame of this track had it.
    if (m_param.endFlag == 0 || m_param.endFlag == 1) {
        x.e = static_cast<uint8_t>(m_param.endFlag);
    }
    // Comes after the time test so that a new PLAY is marked even when it resumes within a second
    // of the last frame.
    if (newPlay) {
        x.d = 1;
    }
    if (x.d != 0 || x.e != 0) {
        ADAPTER_LOG(SVR_LOG_INFO,
                    " \nframeType:[%c]\n \t\t\t\t\t\t\tmediaIndex :[%d]\n \t\t\t\t\t\t\tm_RtpOnvifExtra[%d].d "
                    ":[%d]\n \t\t\t\t\t\t\tm_RtpOnvifExtra[%d].e :[%d] \n",
                    type > 0x20 && type < 0x7F ? type : '?', m, m, x.d, m, x.e);
    }
    CRtpSendState& s = m_send_states[m];
    // The extension is written into the send state and handed over before Input, because the
    // encoder has to know it when it builds this frame's packets.
    s.flags |= RTP_SEND_FLAG_EXTENSION;
    s.extensionLength = RTP_SEND_EXTENSION_SIZE;
    x.write(s.extension);

    // True for a valid index that the SDP did not list, or when no SDP was attached.
    if (m_encoders[m].get() == nullptr) {
        ADAPTER_LOG(SVR_LOG_ERR, "this mediaIndex:[%d] stream parser is not create \n", m);
        return -1;
    }
    m_encoders[m]->SetParam(s);
    const int ret = m_encoders[m]->Input(frame);
    if (ret != STREAM_PARSER_INPUT_READY) {
        ADAPTER_LOG(SVR_LOG_ERR, "MediaFrame Input fail, ret:%d, frame_type() = %c \n", ret,
                    type > 0x20 && type < 0x7F ? type : '?');
        return -1;
    }
    CMediaFrame out;
    m_encoders[m]->Output(out);
    // An invalid result is stored as well, which drops any older one, so output then fails instead
    // of repeating an earlier frame.
    m_pending = out;
    if (!m_pending.valid()) {
        return -1;
    }
    // The packed frame is a new one, so type and user word are carried over from the source frame.
    m_pending.setType(type);
    m_pending.setUserWord(frame.getUserWord());
    // Set only once a frame has really been packed, since from here on syncRtpInfo reports values
    // instead of setting them.
    m_streaming = true;
    return 1;
}

// The index is only checked for its range; the frame handed out is the latest one, whatever track
// it came from.
int COnvifFilePlaybackMediaAdapter::output(int m, CMediaFrame& out)
{
    if (m < 0 || m >= kMaxMedia) {
        ADAPTER_LOG(SVR_LOG_ERR, "media index[%d] out of range[%d]\n", m, kMaxMedia);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_pending.valid()) {
        return -1;
    }
    out = m_pending;
    // Each result is handed out once; a second call without a new input returns -1.
    m_pending = CMediaFrame();
    return 1;
}

// The two pointers are inputs before streaming and outputs afterwards. Either may be null, and
// ssrc is ignored once streaming.
void COnvifFilePlaybackMediaAdapter::syncRtpInfo(int m, uint16_t* sequence, uint32_t* rtpTime, uint32_t ssrc)
{
    if (m < 0 || m >= kMaxMedia) {
        ADAPTER_LOG(SVR_LOG_ERR, "index[%d] is valid.\n", m);
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    CRtpSendState& s = m_send_states[m];
    if (m_streaming) {
        if (m_encoders[m].get() == nullptr) {
            return;
        }
        // The encoder fills a copy, and only sequence and RTP time are taken over, so the rest of
        // the stored state stays as it was.
        CRtpSendState current = s;
        m_encoders[m]->GetParam(current);
        if (sequence != nullptr) *sequence = current.sequence;
        if (rtpTime != nullptr) *rtpTime = current.timeStampBase;
        s.sequence = current.sequence;
        s.timeStampBase = current.timeStampBase;
        s.flags = kSyncFlags;
        m_encoders[m]->SetParam(s);
        return;
    }
    // A null pointer keeps the random start value made in attachSdp.
    if (sequence != nullptr) s.sequence = *sequence;
    if (rtpTime != nullptr) s.timeStampBase = *rtpTime;
    s.ssrc = ssrc;
    s.flags = kSyncFlags;
    if (m_encoders[m].get() != nullptr) {
        m_encoders[m]->SetParam(s);
    } else {
        ADAPTER_LOG(SVR_LOG_ERR, "stream parser [%d] is not create.\n", m);
    }
}

// The adapter must come from new, as it deletes itself; the protected destructor keeps others from
// deleting it directly.
void COnvifFilePlaybackMediaAdapter::destroy()
{
    ADAPTER_LOG(SVR_LOG_INFO, "destroy onvifFilePlaybackMediaAdapter..\n");
    {
        // The inner scope releases the mutex before the delete, because a mutex must not be
        // destroyed while it is locked. No other thread may still be using the adapter at that
        // point.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pre_video_time = 0;
        m_pre_audio_time = 0;
        m_streaming = false;
        m_attached = false;
    }
    delete this;
}

OnvifReplayExtension COnvifFilePlaybackMediaAdapter::extension(int m) const
{
    if (m < 0 || m >= kMaxMedia) {
        return OnvifReplayExtension{};
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // Returns a copy made under the lock, so the caller does not see a half-updated extension
    // while input runs.
    return m_extra[m];
}

bool COnvifFilePlaybackMediaAdapter::streaming() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_streaming;
}

}  // namespace StreamSvr
}  // namespace Korvex
