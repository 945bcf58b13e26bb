// Sends the frames of one stream (up to eight media) as RTP over UDP, one
// socket per media: a frame-to-RTP encoder per media index and one
// independent transport channel whose channel numbers are the media indexes.
#ifndef STREAMSVR_QUICKMULTICAST_UDPSTREAMSENDER_H
#define STREAMSVR_QUICKMULTICAST_UDPSTREAMSENDER_H

#include <stdint.h>

#include "memory/shared_ptr.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/streamenc.h"
#include "streamsvr_transport/transport_channel.h"

namespace Korvex {
namespace StreamApp {

enum { UDP_SENDER_MAX_MEDIA = 8, UDP_SENDER_ENCODE_NAME = 24 };

// One media of a stream described by codec name (media index 0 video, 1 or 2
// audio; other indexes: the record is skipped).
struct UdpSenderMediaInfo {
    uint32_t mediaIndex;
    char encodeName[UDP_SENDER_ENCODE_NAME];
    uint8_t keyFrameOnly;  // video: send key frames only
    uint32_t sampleRate;   // audio, Hz
};

class IUdpStreamSender {
public:
    virtual void destroy() = 0;
    // Adds the UDP socket of a media, sending to address:port.
    virtual bool Attach(int descriptor, int mediaIndex, const char* address, int port, bool ownSock) = 0;
    virtual bool detach(int mediaIndex) = 0;
    // Whether the frame was consumed (a dropped non-key frame counts).
    virtual bool put(int mediaIndex, StreamSvr::CMediaFrame& frame) = 0;
    // Sets the media up from an SDP; writes one media index per media line
    // into mediaIndexes (room for eight). The count, 0 when the packing is not
    // supported, or -1.
    virtual int setSdp(const char* sdp, int* mediaIndexes) = 0;
    // Sets the media up from eight records; mediaIndexes[i] for each record
    // used. The count or -1.
    virtual int setMediaInfo(const UdpSenderMediaInfo info[UDP_SENDER_MAX_MEDIA], int* mediaIndexes) = 0;

protected:
    virtual ~IUdpStreamSender() {}
};

// One thread at a time per sender.
class CUdpStreamSender : public IUdpStreamSender {
public:
    // Pack type 2 (RTP) is the one supported. Null when the channel cannot be
    // made.
    static CUdpStreamSender* create(int packType);

    void destroy() override;
    bool Attach(int descriptor, int mediaIndex, const char* address, int port, bool ownSock) override;
    bool detach(int mediaIndex) override;
    bool put(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    int setSdp(const char* sdp, int* mediaIndexes) override;
    int setMediaInfo(const UdpSenderMediaInfo info[UDP_SENDER_MAX_MEDIA], int* mediaIndexes) override;

    // Audio code of an encode name (7 when unknown), and the payload of a code
    // at a sample rate -> false when there is none.
    static int audioCodeOf(const char* name);
    static bool audioPayloadOf(int code, int sampleRate, int* payloadType, int* clockRate, const char** name);

    // For inspection: the RTP state of a media's encoder; false without one.
    bool sendState(int mediaIndex, StreamSvr::CRtpSendState* state) const;

private:
    explicit CUdpStreamSender(int packType);
    ~CUdpStreamSender() override;

    int setKXtoDstPackTypeParam(int mediaIndex, int packType, int encodeType, int payloadType, int rate);
    bool makeEncoder(int mediaIndex);
    void send_frame(int mediaIndex, StreamSvr::CMediaFrame& frame, bool* sent);

    Memory::TSharedPtr<StreamSvr::CStreamParser> m_encoders[UDP_SENDER_MAX_MEDIA];
    StreamSvr::CTransportChannelIndepent* m_transport_channel_ind = nullptr;
    int m_pack_type;
    int m_key_frame_only = 0;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
