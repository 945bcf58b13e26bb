/*
 * Answers the key exchange of an encrypted session and then converts its frames one by one.
 * setParameter comes first: it authenticates the offer and gives each track a mode and, where
 * needed, a key. input then converts a frame by its track's mode and parks the result, and output
 * hands it out. The header, incoming and outgoing slots hold one frame each and are shared by all
 * tracks without a lock, so the caller must collect a frame before it puts in the next.
 */
#include "streamapp_mediaadapter/mikey_adapter.h"

#include <string.h>

#include <mutex>
#include <new>
#include <vector>

#include "streamapp_mediaadapter/media_adapter_factory.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_crypto/encrypt.h"

namespace Korvex {
namespace StreamApp {

using StreamSvr::CMediaFrame;

namespace {

// Uses this, so it works only inside member functions.
#define MIKEY_LOG(level, ...)                                                                           \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

const int kMessageBuffer = 1024;
// An interleave header here is '$', the channel byte and a four-byte length.
const int kHeaderSize = 6;

// SDP media kinds and directions.
enum { kAudio = 0, kVideo = 1, kSendOnly = 1 };

// Writes the length big-endian and leaves '$' and the channel alone: 1500 is 0x5DC and becomes 00
// 00 05 DC.
void putLength(uint8_t* header, uint32_t length)
{
    header[2] = static_cast<uint8_t>(length >> 24);
    header[3] = static_cast<uint8_t>(length >> 16);
    header[4] = static_cast<uint8_t>(length >> 8);
    header[5] = static_cast<uint8_t>(length);
}

}  // namespace

// Value-initialising the array zeroes the modes, and 0 is kModePass: a track that setParameter
// does not reach passes its frames unchanged.
CMikeyAdapter::CMikeyAdapter() : m_tracks() {}

CMikeyAdapter::~CMikeyAdapter()
{
    // The keys do not outlive the session.
    for (Track& t : m_tracks) {
        // Unlike a plain memset just before the object dies, this call may not be optimised away.
        explicit_bzero(t.tek, sizeof(t.tek));
    }
}

int CMikeyAdapter::setParameter(StreamSvr::IMediaAdapterParameter* parameter)
{
    // The cast gives null for a null parameter as well as for another type, so the one test below
    // catches both.
    const AdapterParameterInfo* p = dynamic_cast<const AdapterParameterInfo*>(parameter);
    if (p == nullptr || p->rtspInfo == nullptr || p->sdp == nullptr || p->encrypt == nullptr) {
        MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "invalid parameter\n");
        return -1;
    }
    const StreamClientEncryptParam& e = *p->encrypt;
    // Any one of the three conditions turns encryption off. The tracks keep the modes they have,
    // which on a new adapter means pass.
    if (e.dataUnvarnished != 0 || e.keyExchangeType == StreamSvr::Mikey::kExchangeNone || e.encryptLevel == 0) {
        MIKEY_LOG(StreamSvr::SVR_LOG_INFO, "data unvarnished(%d) , the key exchange alg(%d) , encrypt level(%d)\n",
                  e.dataUnvarnished, e.keyExchangeType, e.encryptLevel);
        return 0;
    }
    // A wrong type or length makes the authentication below fail.
    const int pskLen = e.pskLen < 0 ? 0 : e.pskLen > static_cast<int>(sizeof(e.psk)) ? static_cast<int>(sizeof(e.psk)) : e.pskLen;
    m_mikey.SetMikeyConfig(e.keyExchangeType, e.psk, pskLen);

    StreamSvr::CSdpParser sdp;
    if (sdp.attach(p->sdp) != 0) {
        // The SDP carries the key exchange: only its length is logged.
        MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "attach sdp failed,sdp %s \n", "");
        return -1;
    }
    std::vector<char> message(kMessageBuffer);
    // Goes in as the room in the buffer and comes back as the length of the message.
    int length = kMessageBuffer;
    if (sdp.getMikeyMessage(message.data(), &length) != 0 || length <= 0) {
        MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "get mikey msg failed\n");
        return -1;
    }
    // Success is 1 here, whereas the neighbouring calls report it as 0.
    if (m_mikey.ResponderAuthenticate(message.data(), length) != 1) {
        MIKEY_LOG(StreamSvr::SVR_LOG_WARN, "authenticate responder failed, keyExchangeType=%d, mikeyMsg[%d]=[%s] \n",
                  e.keyExchangeType, length, "***");
        return -2;
    }
    std::vector<char> answer(kMessageBuffer);
    int answerLength = kMessageBuffer;
    if (m_mikey.ResponderCreateMessage(answer.data(), &answerLength) != 0) {
        MIKEY_LOG(StreamSvr::SVR_LOG_WARN,
                  "create mikey responder msg failed, keyExchangeType=%d, mikeyMsg[%d]=[%s] \n",
                  e.keyExchangeType, length, "***");
        return -1;
    }
    // Searched in the whole SDP and not per section, so it applies to every send-only audio track.
    const bool audioEncrypt = strstr(p->sdp, "audio-encrypt") != nullptr;
    const int sections = sdp.getMediaCount();
    for (const SetupReply& r : p->rtspInfo->setupReplies) {
        const int index = r.trackIndex;
        // A reply without a matching media section is skipped and does not fail the session.
        if (index < 0 || index >= sections) {
            continue;
        }
        // Interleaved channels come in pairs, data and control, so half the first channel is the
        // track: 0 gives 0, 2 gives 1, 14 gives 7, and 16 gives 8, which is refused. The sign is
        // tested on the channel itself because -1 / 2 is 0 and would pass as track 0.
        const int track = r.transport.clientFirst / 2;
        if (r.transport.clientFirst < 0 || track >= kMaxTracks) {
            MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "invalid trackid %d\n", track);
            return -1;
        }
        const int type = sdp.getMediaType(index);
        // Stays in force for audio that is not send-only and for media other than audio and video:
        // received and handed on without a key.
        int mode = kModeIncoming;
        if (type == kVideo) {
            mode = kModeDecrypt;
        } else if (type == kAudio && sdp.getMediaDirection(index) == kSendOnly) {
            mode = audioEncrypt ? kModeEncrypt : kModePass;
        }
        m_tracks[track].mode = mode;
        if (mode == kModeIncoming) {
            continue;
        }
        const uint32_t ssrc = r.transport.ssrc;
        MIKEY_LOG(StreamSvr::SVR_LOG_INFO, "generate tek start,  index:%d, ssrc:0x%x\n", track, ssrc);
        // Set anew for each track, as the call takes the room in the key buffer through it.
        int tekLength = kTekBuffer;
        if (m_mikey.GenerateTEK(ssrc, m_tracks[track].tek, &tekLength) != 0) {
            MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "generate tek failed,  index:%d, ssrc:0x%x\n", track, ssrc);
            return -1;
        }
    }
    return 0;
}

int CMikeyAdapter::input(int m, CMediaFrame& frame)
{
    if (m < 0 || m >= kMaxTracks) {
        MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "media index[%d] out of range[%d]\n", m, kMaxTracks);
        return -1;
    }
    if (!frame.valid()) {
        MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "frame is invalid\n");
        return -1;
    }
    // A six-byte frame starting with '$' is taken for a header. It is held back because its length
    // field can be filled in only once the frame that follows has been converted.
    if (frame.size() == kHeaderSize && frame.getBuffer()[0] == '$') {
        m_header = frame;
        return 0;
    }
    Track& t = m_tracks[m];
    switch (t.mode) {
    case kModeIncoming:
        m_incoming = frame;
        break;
    case kModeDecrypt: {
        // Decrypted into a frame of its own, so a failure leaves the incoming slot as it was.
        CMediaFrame out;
        if (private_frame_decrypt(frame, out, t.tek, 0) != 0) {
            return -1;
        }
        m_incoming = out;
        break;
    }
    case kModeEncrypt: {
        CMediaFrame out;
        if (private_frame_encrypt(frame, out, t.tek, 1) != 0) {
            return -1;
        }
        const Stream::CMediaFrame travelling = frame.getExtraPacket();
        CMediaFrame header(kHeaderSize, StreamSvr::MEDIA_MEMORY_PACKET);
        if (!header.valid()) {
            return -1;
        }
        // The fallback when the frame carries no header of its own: the channel is the even one of
        // the pair, so track 1 gets channel 2. A header that travels with the frame replaces all
        // six bytes, which keeps its channel.
        uint8_t bytes[kHeaderSize] = {'$', static_cast<uint8_t>(2 * m), 0, 0, 0, 0};
        if (travelling.size() >= kHeaderSize) {
            memcpy(bytes, travelling.getBuffer(), kHeaderSize);
        }
        // The length has to be that of the encrypted frame, whichever header was used.
        putLength(bytes, out.size());
        header.putBuffer(bytes, kHeaderSize);
        // An encrypted frame leaves with its header attached, so output needs one call for it and
        // not two.
        out.setExtraPacket(header.getPacket());
        m_outgoing = out;
        break;
    }
    // Pass mode ends up here: the frame goes to the outgoing slot untouched.
    default:
        m_outgoing = frame;
        break;
    }
    return 1;
}

int CMikeyAdapter::output(int m, CMediaFrame& out)
{
    if (m < 0 || m >= kMaxTracks) {
        MIKEY_LOG(StreamSvr::SVR_LOG_ERR, "media index[%d] out of range[%d]\n", m, kMaxTracks);
        return -1;
    }
    if (!m_header.valid() && !m_outgoing.valid() && !m_incoming.valid()) {
        return -1;
    }
    const int mode = m_tracks[m].mode;
    const bool incoming = mode == kModeIncoming || mode == kModeDecrypt;
    // The track's mode decides which slot is read, so output must be asked with the same index as
    // input was.
    CMediaFrame& slot = incoming ? m_incoming : m_outgoing;
    // A received frame with a header takes two calls: the first returns 0 with the header, the
    // second 1 with the frame. The slot is left filled here for that second call.
    if (incoming && m_header.valid() && slot.valid()) {
        // The header now tells the length of the frame as it leaves.
        CMediaFrame header(kHeaderSize, StreamSvr::MEDIA_MEMORY_PACKET);
        if (!header.valid()) {
            return -1;
        }
        uint8_t bytes[kHeaderSize];
        memcpy(bytes, m_header.getBuffer(), kHeaderSize);
        putLength(bytes, slot.size());
        header.putBuffer(bytes, kHeaderSize);
        out = header;
        // Cleared so that the next call goes past this branch and reaches the frame.
        m_header = CMediaFrame();
        return 0;
    }
    // Also the answer while a header is still waiting for its frame; the header stays kept.
    if (!slot.valid()) {
        return -1;
    }
    out = slot;
    // Emptied so that the same frame is not handed out twice.
    slot = CMediaFrame();
    return 1;
}

void CMikeyAdapter::destroy()
{
    MIKEY_LOG(StreamSvr::SVR_LOG_INFO, "destroy mikey adpater ...\n");
    // For an adapter in the factory's record this deletes the object, so nothing may touch a
    // member afterwards. One taken straight from createAdapter is not recorded and would be left
    // alive.
    CMediaAdapterFactory::instance()->destoryMediaAdapter(this);
}

namespace {

class CClientEncryptCreater : public IClientEncryptCreater {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override
    {
        return Ravud::CVersion("CClientEncryptCreater", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
    }
    // The nothrow form turns lack of memory into null, which the adapter factory checks for; a
    // plain new would throw through the session.
    StreamSvr::IMediaAdapter* createAdapter() override { return new (std::nothrow) CMikeyAdapter(); }
};

// Makes a new creator for each request, unlike the facade's factory, which shares one object; the
// creators hold no state.
class CClientEncryptCreaterFactory : public IClientEncryptCreater::IFactory {
public:
    CClientEncryptCreaterFactory() { registerFactory(IClientEncryptCreater::iid); }
    ~CClientEncryptCreaterFactory() override { unregisterFactory(IClientEncryptCreater::iid); }
    const char* getClassId() const override { return "Local"; }
    IClientEncryptCreater* create() override { return new (std::nothrow) CClientEncryptCreater(); }
};

}  // namespace

void registerClientEncryptCreater()
{
    // Concurrent first callers wait until the registration is done, so the creator can be looked
    // up as soon as any call returns.
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives for the process; the registry keeps a pointer to it.
        static CClientEncryptCreaterFactory* factory = new CClientEncryptCreaterFactory;
        (void)factory;
    });
}

}  // namespace StreamApp
}  // namespace Korvex
