/*
 * Packs media frames as RTP and hands them to a transport channel for sending. The media index
 * ties the parts together: it selects the encoder slot and is also the channel number. setSdp or
 * setMediaInfo has to run before put, because they create the encoder and give it its RTP state;
 * Attach supplies the socket and may come before or after them. put feeds a frame to the encoder,
 * copies the frame's type, user word and time onto the output and passes it to send_frame. Setting
 * a media up again keeps its encoder and only replaces the parameters.
 */
#include "streamsvr_quickmulticast/udpstreamsender.h"

#include <string.h>

#include <new>

#include "infra/random.h"
#include "streamsvr/debugfilter.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

using StreamSvr::CMediaFrame;
using StreamSvr::CRtpSendState;
using StreamSvr::CSdpParser;
using StreamSvr::PacketOutputParam;

namespace {

// The macro passes this to the logger, so it works only in non-static members. That is why create
// and the two static audio lookups report failure through their results alone.
#define SENDER_LOG(level, ...)                                                                           \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

const int kPackRtp = 2;

struct VideoName {
    const char* name;
    int encodeType;
    int payloadType;
};

// Names for setMediaInfo, matched exactly and with case. They differ from the SDP spellings:
// "H.264" is found here, "H264" is not. 26 is the static RTP payload type of JPEG, while 96 and 98
// lie in the dynamic range.
const VideoName kVideoNames[] = {
    {"MPEG4", StreamSvr::RTP_ENCODE_MPEG4, 96},
    {"H.264", StreamSvr::RTP_ENCODE_H264, 96},
    {"MJPG", StreamSvr::RTP_ENCODE_JPEG, 26},
    {"JPEG", StreamSvr::RTP_ENCODE_JPEG, 26},
    {"H.265", StreamSvr::RTP_ENCODE_H265, 98},
};

// The audio codes of the private frame format.
struct AudioName {
    int code;
    const char* name;
};

// Several spellings may share a code, and small differences count: "G711" is code 7 and ends up as
// PCMA, while "G.711" is code 10 and ends up as PCMU.
const AudioName kAudioNames[] = {
    {7, "G711"},          {8, "G729"},     {8, "G.729"},     {9, "ADPCM"},         {10, "G.711"},
    {10, "G.711U"},       {10, "G.711Mu"}, {10, "PCMU"},     {11, "G721"},         {12, "PCM8_VWIS"},
    {13, "MS_ADPCM"},     {14, "G.711A"},  {14, "PCMA"},     {16, "PCM16"},        {16, "PCM"},
    {25, "G723.1"},       {26, "AAC"},     {27, "G.726-40"}, {28, "G.726-32"},     {29, "G.726-24"},
    {30, "G.726"},        {30, "G.726-16"}, {31, "MPEG2-Layer2"}, {31, "MP2L2"}, {34, "G.722.1"},
    {34, "G722.1"},
};
// This is also the code of "G711", so an unrecognised audio name is not refused but handled as
// PCMA with payload type 8.
const int kUnknownAudioCode = 7;

// sampleRate has two uses: it is part of the lookup key, and it is the RTP clock rate for static
// payload types other than 14.
struct AudioPayload {
    int code;
    int sampleRate;
    int payloadType;
    const char* name;
};

// Looked up by (code, rate), else by code alone, in this order. MPEG audio
// (payload type 14) runs on the 90 kHz clock whatever its sample rate.
const AudioPayload kAudioPayloads[] = {
    {7, 8000, 8, "PCMA"},        {8, 8000, 18, "G729"},       {9, 8000, 5, "DVI4"},
    {9, 16000, 6, "DVI4"},       {10, 8000, 0, "PCMU"},       {11, 8000, 2, "G721"},
    {12, 8000, 97, "PCM8_VWIS"}, {13, 8000, 5, "MS_ADPCM"},   {14, 8000, 8, "PCMA"},
    {16, 16000, 97, "L16"},      {25, 8000, 97, "G723.1"},    {26, 8000, 97, "MPEG4-GENERIC"},
    {27, 8000, 97, "G726-40"},   {28, 8000, 97, "G726-32"},   {29, 8000, 97, "G726-24"},
    {30, 8000, 97, "G726-16"},   {31, 16000, 14, "MPA"},      {31, 16000, 14, "MPA"},
    {34, 16000, 97, "G7221"},
};

uint16_t random15() { return static_cast<uint16_t>(Ravud::Random::rand15()); }

// Asks the encoder for RTSP-style interleaved framing: '$', a channel byte and a two-byte length
// ahead of the RTP packet. send_frame relies on this four-byte prefix when it picks out the
// sequence number. The braces zero the fields that are not set here.
PacketOutputParam outputParam(int mediaIndex)
{
    PacketOutputParam p{};
    p.interleaved = 1;
    p.magic = '$';
    p.channel = static_cast<uint8_t>(mediaIndex);
    p.oneBuffer = 1;
    p.packetSize = 1500;
    return p;
}

// Accepts two letter codes and the number 1. In key-frame-only mode put drops video frames of
// other types, such as 'P'.
bool isKeyFrame(int type) { return type == 'I' || type == 'J' || type == 1; }

}  // namespace

// The constructor cannot report failure, so the channel it tried to make is checked here. The pack
// type is not checked at this point: an unsupported one still yields a sender, and setSdp then
// returns 0 and setMediaInfo -1 for a used record.
CUdpStreamSender* CUdpStreamSender::create(int packType)
{
    CUdpStreamSender* sender = new (std::nothrow) CUdpStreamSender(packType);
    if (sender != nullptr && sender->m_transport_channel_ind == nullptr) {
        delete sender;
        return nullptr;
    }
    return sender;
}

CUdpStreamSender::CUdpStreamSender(int packType)
    : m_transport_channel_ind(StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendRecv)),
      m_pack_type(packType)
{
}

CUdpStreamSender::~CUdpStreamSender()
{
    // The channel is null when create deletes a half-made sender. The encoders need no step here,
    // since their shared pointers drop them.
    if (m_transport_channel_ind != nullptr) {
        m_transport_channel_ind->destroy();
    }
}

void CUdpStreamSender::destroy()
{
    // Logging has to come before the delete because the macro uses this. The destructor is
    // private, so callers end a sender through this method and must not touch it afterwards.
    SENDER_LOG(StreamSvr::SVR_LOG_INFO, "CUdpStreamSender::destroy(). \n");
    delete this;
}

// Only binds a socket to the channel numbered mediaIndex. No encoder is needed yet, but until one
// is set up put returns false for that index.
bool CUdpStreamSender::Attach(int descriptor, int mediaIndex, const char* address, int port, bool ownSock)
{
    if (descriptor < 0 || address == nullptr || port < 0 || mediaIndex < 0 || mediaIndex >= UDP_SENDER_MAX_MEDIA) {
        return false;
    }
    if (m_transport_channel_ind == nullptr) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "CUdpStreamSender::Attach >>> create failed. \n");
        return false;
    }
    if (m_transport_channel_ind->addDataChannel(descriptor, mediaIndex, address, port, ownSock) != 0) {
        // The caller must know that this media will not be sent.
        SENDER_LOG(StreamSvr::SVR_LOG_WARN, "m_transport_channel_ind addDataChannel faild. \n");
        return false;
    }
    return true;
}

// Removes the channel but keeps the encoder and its RTP state, so a later Attach of the same index
// carries on with them. The result does not tell whether the index had been attached.
bool CUdpStreamSender::detach(int mediaIndex)
{
    if (m_transport_channel_ind == nullptr) {
        return false;
    }
    SENDER_LOG(StreamSvr::SVR_LOG_INFO, "CUdpStreamSender::detach ,mediaindex[%d]\n", mediaIndex);
    m_transport_channel_ind->removeDataChannel(mediaIndex);
    return true;
}

// Fills the slot once and leaves an existing encoder alone, which makes repeated setup possible.
// It does not check the index, so callers must have done that.
bool CUdpStreamSender::makeEncoder(int mediaIndex)
{
    if (m_encoders[mediaIndex].get() == nullptr) {
        m_encoders[mediaIndex] =
            StreamSvr::create_stream_parser(StreamSvr::PACKET_TYPE_FRAME_AUTO, StreamSvr::PACKET_TYPE_RTP);
        if (m_encoders[mediaIndex].get() == nullptr) {
            SENDER_LOG(StreamSvr::SVR_LOG_ERR, "transformat KX create streamparser failed!\n");
            return false;
        }
    }
    return true;
}

// Maps each media line to a fixed index by its type: video to 0, audio to 1, application data to
// 4. An SDP with audio first and video second thus writes {1, 0}. If a later line fails, the
// result is -1, but the lines before it stay set up and their indexes stay written.
int CUdpStreamSender::setSdp(const char* sdp, int* mediaIndexes)
{
    CSdpParser parser;
    if (sdp == nullptr || parser.attach(sdp) != 0) {
        // The text may carry keys: not logged.
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "sdp invalid !\n %s \n", "");
        return -1;
    }
    const int count = parser.getMediaCount();
    if (count <= 0) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "meidaNum invalid!\n");
        return -1;
    }
    // The caller's array has room for one media index per possible media.
    if (count > UDP_SENDER_MAX_MEDIA) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "meidaNum invalid!\n");
        return -1;
    }
    // Checked only after the SDP has proved usable, so 0 means a good description with an
    // unsupported packing, and -1 a bad description.
    if (m_pack_type != kPackRtp) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "not support this type: %d\n", m_pack_type);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        char name[16] = {0};
        parser.getEncodeName(i, name, sizeof(name));
        int mediaIndex = 0;
        int encodeType = 0;
        switch (parser.getMediaType(i)) {
        case 0:
            mediaIndex = 1;
            if (strcasecmp(name, "MPEG4-GENERIC") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_AAC;
            } else {
                // Audio other than AAC goes to the general audio encoder. The warning does not
                // stop the setup: payload type and clock rate still come from the SDP.
                encodeType = StreamSvr::RTP_ENCODE_AUDIO;
                SENDER_LOG(StreamSvr::SVR_LOG_WARN, "Not Support Audio ForMat:%s\n", name);
            }
            break;
        case 1:
            mediaIndex = 0;
            if (strcasecmp(name, "H264") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_H264;
            } else if (strcasecmp(name, "MPEG4") == 0 || strcasecmp(name, "MP4V-ES") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_MPEG4;
            } else if (strcasecmp(name, "JPEG") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_JPEG;
            } else if (strcasecmp(name, "MP2T") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_MP2T;
            } else {
                SENDER_LOG(StreamSvr::SVR_LOG_ERR, "Not Support Video ForMat:%s\n", name);
            }
            break;
        case 3:
            mediaIndex = 4;
            encodeType = StreamSvr::RTP_ENCODE_APPDATA;
            break;
        default:
            SENDER_LOG(StreamSvr::SVR_LOG_ERR, "media type of line %d not supported\n", i);
            return -1;
        }
        if (mediaIndexes != nullptr) {
            mediaIndexes[i] = mediaIndex;
        }
        SENDER_LOG(StreamSvr::SVR_LOG_INFO, "meidaNum :%d, info.enableinfo[%d].mediaIndex:%d!\n", count, i,
                   mediaIndex);
        // Three new random values go into the state at each setup, so setting a media up again
        // does not continue the old RTP state.
        const CRtpSendState state(encodeType, static_cast<uint8_t>(parser.getPayloadType(i)), random15(),
                                  random15(), random15(), static_cast<uint32_t>(parser.getClockRate(i)), 0, 0,
                                  nullptr);
        if (!makeEncoder(mediaIndex)) {
            return -1;
        }
        // The two calls set different things: the first the RTP state, the second the packet
        // layout from outputParam.
        m_encoders[mediaIndex]->SetParam(state);
        m_encoders[mediaIndex]->SetParam(outputParam(mediaIndex));
    }
    return count;
}

// Exact, case-sensitive match: "PCMU" gives 10, while "pcmu" and a null name give the unknown
// code.
int CUdpStreamSender::audioCodeOf(const char* name)
{
    if (name != nullptr) {
        for (const AudioName& a : kAudioNames) {
            if (strcmp(a.name, name) == 0) {
                return a.code;
            }
        }
    }
    return kUnknownAudioCode;
}

// Looks for code and rate together first, then for the code alone. Code 9 at 16000 gives type 6
// exactly; at 44100 it falls back to the first row for code 9, which is type 5 at 8000. When
// nothing matches, the outputs are left untouched.
bool CUdpStreamSender::audioPayloadOf(int code, int sampleRate, int* payloadType, int* clockRate,
                                      const char** name)
{
    const AudioPayload* found = nullptr;
    for (const AudioPayload& p : kAudioPayloads) {
        if (p.code == code && p.sampleRate == sampleRate) {
            found = &p;
            break;
        }
    }
    for (size_t i = 0; found == nullptr && i < sizeof(kAudioPayloads) / sizeof(kAudioPayloads[0]); ++i) {
        if (kAudioPayloads[i].code == code) {
            found = &kAudioPayloads[i];
        }
    }
    if (found == nullptr) {
        return false;
    }
    *payloadType = found->payloadType;
    *name = found->name;
    // The clock depends on the payload type. Code 31 at 44100 gets 90000, code 26 at 44100 keeps
    // 44100 because 97 is dynamic, and code 10 at 16000 gets the table's 8000 because type 0 is
    // static.
    if (found->payloadType == 14) {
        *clockRate = 90000;
    } else if (found->payloadType >= 96 && sampleRate > 0) {
        // A dynamic payload type runs on the stream's own sample rate.
        *clockRate = sampleRate;
    } else {
        *clockRate = found->sampleRate;
    }
    return true;
}

int CUdpStreamSender::setMediaInfo(const UdpSenderMediaInfo info[UDP_SENDER_MAX_MEDIA], int* mediaIndexes)
{
    if (info == nullptr) {
        return -1;
    }
    int count = 0;
    for (int i = 0; i < UDP_SENDER_MAX_MEDIA; ++i) {
        const UdpSenderMediaInfo& r = info[i];
        // Skipped records are not counted and their mediaIndexes entry is not written. With
        // indexes 0, 9 and 1 followed by skipped records the count is 2, but entries 0 and 2 are
        // the ones filled, so the count is no upper bound for reading the array.
        if (r.mediaIndex > 2) {
            continue;
        }
        // A name may fill all 24 bytes without a terminator; the extra zero byte makes the string
        // functions below work on it.
        char name[UDP_SENDER_ENCODE_NAME + 1] = {0};
        memcpy(name, r.encodeName, UDP_SENDER_ENCODE_NAME);
        int encodeType = 0;
        int payloadType = 0;
        int rate = 0;
        if (r.mediaIndex == 0) {
            // Kept once per sender, not per record, which suffices because put applies it to index
            // 0 only.
            m_key_frame_only = r.keyFrameOnly;
            const VideoName* v = nullptr;
            for (const VideoName& n : kVideoNames) {
                if (strcmp(n.name, name) == 0) {
                    v = &n;
                    break;
                }
            }
            if (v == nullptr) {
                SENDER_LOG(StreamSvr::SVR_LOG_ERR, "error, [%d]:%s\n", i, name);
                return -1;
            }
            encodeType = v->encodeType;
            payloadType = v->payloadType;
            // RTP video formats in this table all run on a 90 kHz clock, so the record's
            // sampleRate is ignored for video.
            rate = 90000;
        } else {
            const int code = audioCodeOf(name);
            const char* payloadName = nullptr;
            // The range test stands before the call so that the cast to int cannot produce a
            // negative or zero rate.
            if (r.sampleRate == 0 || r.sampleRate > 0x7FFFFFFF ||
                !audioPayloadOf(code, static_cast<int>(r.sampleRate), &payloadType, &rate, &payloadName)) {
                SENDER_LOG(StreamSvr::SVR_LOG_ERR, "get_audio_playload failed!\n");
                return -1;
            }
            // The encoder follows from the payload name, since many codes share one encoder: "PCM"
            // is code 16, named L16, and gets the L16 encoder, while "PCMA" falls through to the
            // general audio one.
            if (strcmp(payloadName, "MPA") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_MPA;
            } else if (strcmp(payloadName, "MPEG4-GENERIC") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_AAC;
            } else if (strcmp(payloadName, "L16") == 0) {
                encodeType = StreamSvr::RTP_ENCODE_L16;
            } else {
                encodeType = StreamSvr::RTP_ENCODE_AUDIO;
                SENDER_LOG(StreamSvr::SVR_LOG_WARN, "encodetype [%d]:%s\n", i, name);
            }
        }
        if (mediaIndexes != nullptr) {
            mediaIndexes[i] = static_cast<int>(r.mediaIndex);
        }
        ++count;
        // A failure here ends the whole call with -1, yet the records handled before it keep their
        // encoders and parameters.
        if (setKXtoDstPackTypeParam(static_cast<int>(r.mediaIndex), m_pack_type, encodeType, payloadType, rate) < 0) {
            SENDER_LOG(StreamSvr::SVR_LOG_ERR, "setKXtoDstPackTypeParam error, return -1\n");
            return -1;
        }
    }
    return count;
}

int CUdpStreamSender::setKXtoDstPackTypeParam(int mediaIndex, int packType, int encodeType, int payloadType,
                                              int rate)
{
    if (mediaIndex < 0 || mediaIndex >= UDP_SENDER_MAX_MEDIA) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "mediaIndex: %d out of range!\n", mediaIndex);
        return -1;
    }
    // The lower bound also catches an encode type left at its initial 0.
    if (encodeType < 1 || encodeType > 17) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "not support this enctype: %d\n", encodeType);
        return -1;
    }
    // For setMediaInfo this is where an unsupported packing shows, as an error and not as the 0
    // that setSdp returns.
    if (packType != kPackRtp) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "have not support this packettype: %d now\n", packType);
        return -1;
    }
    if (payloadType < 0 || rate < 1) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "rtppacket type pt: %d  or hz: %d is error!\n", payloadType, rate);
        return -1;
    }
    if (!makeEncoder(mediaIndex)) {
        return -1;
    }
    const CRtpSendState state(encodeType, static_cast<uint8_t>(payloadType), random15(), random15(), random15(),
                              static_cast<uint32_t>(rate), 0, 0, nullptr);
    m_encoders[mediaIndex]->SetParam(state);
    m_encoders[mediaIndex]->SetParam(outputParam(mediaIndex));
    return 0;
}

bool CUdpStreamSender::put(int mediaIndex, CMediaFrame& frame)
{
    if (mediaIndex < 0 || mediaIndex >= UDP_SENDER_MAX_MEDIA || !frame.valid()) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "Mediaframe put parameter is bad, igored. mediaIndex :[%d]\n", mediaIndex);
        return false;
    }
    const int type = frame.getType();
    // Dropped frames count as consumed, so the caller need not retry. The encoder does not see
    // them, and the test comes before the encoder check, so the answer is true even without one.
    if (mediaIndex == 0 && m_key_frame_only != 0 && !isKeyFrame(type)) {
        return true;
    }
    // The encoder's output is a separate frame, so level, time and type are saved from the input
    // here and set on the output before it is sent.
    const int level = frame.getUserWord();
    const uint64_t pts = frame.getTimeStamp(0);
    if (m_encoders[mediaIndex].get() == nullptr) {
        SENDER_LOG(StreamSvr::SVR_LOG_WARN, "media index %d has no stream parser create. \n", mediaIndex);
        return false;
    }
    const int ret = m_encoders[mediaIndex]->Input(frame);
    if (ret != StreamSvr::STREAM_PARSER_INPUT_READY) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "MediaFrame Input fail, ret:%d, frame_type() = %c \n", ret,
                   type > 0x20 && type < 0x7F ? type : '?');
        return false;
    }
    CMediaFrame out;
    m_encoders[mediaIndex]->Output(out);
    if (!out.valid()) {
        return false;
    }
    out.setType(type);
    out.setUserWord(level);
    out.setTimeStamp(pts, 0);
    bool sent = false;
    // A failed send is logged in send_frame and does not change the result: true means that the
    // frame was encoded.
    send_frame(mediaIndex, out, &sent);
    return true;
}

// Sets *sent only on success and leaves it alone otherwise, so the caller has to start it at
// false.
void CUdpStreamSender::send_frame(int mediaIndex, CMediaFrame& frame, bool* sent)
{
    if (!frame.valid()) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "frame.valid() == NULL .\n");
        return;
    }
    if (m_transport_channel_ind == nullptr) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "m_transport_channel_ind is null . media index=%d \n", mediaIndex);
        return;
    }
    if (m_transport_channel_ind->sendMedia(frame, mediaIndex, 1) < 0) {
        SENDER_LOG(StreamSvr::SVR_LOG_ERR, "send media data failed, media index=%d \n", mediaIndex);
        return;
    }
    *sent = true;
    if (StreamSvr::debugFilterSelects(__FILE__, "Korvex::StreamApp::CUdpStreamSender::send_frame")) {
        const int type = frame.getType();
        const uint8_t* b = frame.getBuffer();
        // The RTP sequence number sits in bytes 2 and 3 of the RTP header, which is 6 and 7 after
        // the four-byte interleaved prefix. Bytes 0x12 and 0x34 give 4660. The size test keeps the
        // read within the buffer, and shorter frames log 0.
        const int sequence = frame.size() >= 8 ? (b[6] << 8 | b[7]) : 0;
        SENDER_LOG(StreamSvr::SVR_LOG_INFO, "channel=%d, aframe type=%c, size=%d, pts=%llu, sequence=%d \n",
                   mediaIndex, type > 0x20 && type < 0x7F ? type : '?', static_cast<int>(frame.size()),
                   static_cast<unsigned long long>(frame.getTimeStamp(0)), sequence);
    }
}

bool CUdpStreamSender::sendState(int mediaIndex, CRtpSendState* state) const
{
    // The range test must come first, as the slot is read with the index in the same condition.
    if (mediaIndex < 0 || mediaIndex >= UDP_SENDER_MAX_MEDIA || m_encoders[mediaIndex].get() == nullptr ||
        state == nullptr) {
        return false;
    }
    return m_encoders[mediaIndex]->GetParam(*state) == 0;
}

}  // namespace StreamApp
}  // namespace Korvex
