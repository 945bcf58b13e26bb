/*
 * Drives a receiving media session with packets taken from the input. Channel stands in for the
 * transport: the session hands it a callback, and the loop calls that callback with each packet,
 * while frames and events come back through onFrame and Observer. The order of calls is data
 * source, transport, track configuration, data callbacks, play, packets, stop and destroy.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../svr_quiet_log.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex::StreamSvr;

namespace {

// One H264 video track and one AAC audio track, with the parameter sets and the audio config in
// the text, so they need not come in the packets.
const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=f\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QADayyAoP2AiAAAAMAIAAABkHihUk=,aOvDyyLA\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1208\r\n";

class Channel : public CTransportChannel {
public:
    Channel() : CTransportChannel(kindBase) {}
    int setTransStrategyProcessor(CTransportStrategy*) override { return 0; }
    int setMediaAdapter(IMediaAdapter*) override { return 0; }
    int setMediaCallback(const ChannelMediaProc& p) override
    {
        // The packet loop calls this copy directly, so the session must have set it before the
        // first packet.
        proc = p;
        return 0;
    }
    int sendMedia(CMediaFrame&, int, int) override { return 0; }
    void stop() override {}
    int setStrategy(int, int*) override { return 0; }
    ChannelMediaProc proc;
};

class Observer : public IMediaEventObserver {
public:
    int onMediaEvent(int, const MediaEventRecord* record) override
    {
        // A record's bytes must be readable to its end.
        if (record != nullptr && record->data != nullptr && record->length > 0) {
            const uint8_t* p = static_cast<const uint8_t*>(record->data);
            sum += p[0] + p[record->length - 1];
        }
        return 0;
    }
    unsigned sum = 0;
};

int onFrame(int, CMediaFrame& f)
{
    // Reading a byte makes a sanitizer notice a frame whose buffer is gone; an empty frame has
    // none to read.
    return f.size() > 0 ? f.getBuffer()[0] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Setup for the whole process, done once before the first input and not repeated for each
    // session.
    QuietSvrLog();
    (void)Korvex::VarEdovuradi::CNetThread::CreateThreadPool(2, false);
    initStreamSvrParseCreaterComponent();
    return 0;
}

// Input: records of channel (1 byte), length (2 bytes), packet. Channels
// 0/1 are the video track's RTP and RTCP, 2/3 the audio track's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    // The observer and the channel are declared before the session is created and live until the
    // function returns, so both still exist while destroy runs.
    Observer observer;
    Channel channel;
    CMediaSession* session = CMediaSession::create(&observer);
    DataSourceInfo info;
    info.flags = DataSourceInfo::makeSink;
    session->setDataSource(info);
    session->setTransport(&channel, nullptr);
    for (int i = 0; i < 2; ++i) {
        MediaConfigInfo c;
        c.mediaIndex = i;
        c.dataDirection = dataIn;
        c.rtpChannel = 2 * i;
        c.rtcpChannel = 2 * i + 1;
        c.pkttype = 2;
        c.sdp.set(kSdp, 0);
        c.sdp.valid = 1;
        session->configMedia(c, nullptr, nullptr);
    }
    // The ids 0 and 2 equal the rtpChannel values given to the two tracks above.
    session->attachDataProc(0, CDataSink::DataProc(&onFrame));
    session->attachDataProc(2, CDataSink::DataProc(&onFrame));
    MediaPlayRequest request;
    MediaPlayInfo response;
    session->playMedia(request, &response);
    size_t at = 0;
    while (at + 3 <= size) {
        // Values 0 to 3 are the configured channels; 4 belongs to no track and tries an unknown
        // channel.
        const int ch = data[at] % 5;
        // The high byte comes first: bytes 1 and 2 give 258.
        size_t n = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        // A length past the end is cut to what is left, so the last packet may be shorter than its
        // record says.
        if (n > size - at) n = size - at;
        // Each packet in a frame of its exact size, so that a read past its
        // end is caught.
        CMediaFrame frame(static_cast<int>(n) + 1, MEDIA_MEMORY_PACKET);
        std::vector<uint8_t> exact(data + at, data + at + n);
        if (n > 0) frame.putBuffer(exact.data(), static_cast<int>(n));
        // Empty packets are dropped, except on channel 4, where they are delivered too.
        if (n > 0 || ch == 4) channel.proc(ch, frame);
        at += n;
    }
    int all = -1;
    session->stopMedia(&all);
    CMediaSession::destroy(session);
    return 0;
}
