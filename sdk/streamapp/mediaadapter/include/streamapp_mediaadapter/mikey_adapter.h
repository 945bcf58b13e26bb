// The client's media adapter of encrypted sessions: it answers the MIKEY
// offer of the SDP as responder, derives one traffic key per track from the
// track's SSRC, decrypts received video, encrypts the talk channel's audio
// when the SDP asks for it, and passes everything else on unchanged.
#ifndef STREAMAPP_MEDIAADAPTER_MIKEY_ADAPTER_H
#define STREAMAPP_MEDIAADAPTER_MIKEY_ADAPTER_H

#include <stdint.h>

#include "component/factory.h"
#include "component/unknown.h"
#include "streamapp_rtsp/rtsp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_transport/media_adapter.h"

namespace Korvex {
namespace StreamApp {

// The application's encryption choice for a session.
struct StreamClientEncryptParam {
    int32_t encryptLevel;     // 0: none
    int32_t kxEncryptAlg;
    int32_t keyExchangeType;  // 0 pre-shared key, 3 none
    char psk[1024];
    int32_t pskLen;
    uint8_t dataUnvarnished;  // nonzero: frames pass as they are
    uint8_t reserved[3];
};
static_assert(sizeof(StreamClientEncryptParam) == 1044, "encryption record of 1044 bytes");

// What the client engine hands the adapter after the PLAY answer. The
// pointers stay the caller's and must live through setParameter.
struct AdapterParameterInfo : public StreamSvr::IMediaAdapterParameter {
    const CRtspInfo* rtspInfo = nullptr;  // its SETUP replies: media index, channel, SSRC
    const char* sdp = nullptr;            // of the DESCRIBE answer
    const StreamClientEncryptParam* encrypt = nullptr;
    int32_t reserved1 = -1;
    int32_t reserved2 = -1;
};

class CMediaAdapterFactory;

// One session's adapter; input and output come one frame at a time from the
// session's transport.
class CMikeyAdapter : public StreamSvr::IMediaAdapter {
public:
    enum { kMaxTracks = 8, kTekBuffer = 64 };
    // What a track's frames go through.
    enum Mode { kModePass = 0, kModeEncrypt = 2, kModeIncoming = 3, kModeDecrypt = 4 };

    CMikeyAdapter();

    // 0 (also when no encryption is asked for), -2 when the offer does not
    // authenticate, -1 on other failures.
    int setParameter(StreamSvr::IMediaAdapterParameter* parameter) override;
    // 0 an interleave header kept, 1 the frame taken, -1 failure.
    int input(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    // 0 the pending header handed out (its frame follows), 1 a frame, -1 none.
    int output(int mediaIndex, StreamSvr::CMediaFrame& out) override;
    // Hands the adapter to the factory that made it, which deletes it.
    void destroy() override;

    int mode(int track) const { return track >= 0 && track < kMaxTracks ? m_tracks[track].mode : -1; }

protected:
    ~CMikeyAdapter() override;

private:
    friend class CMediaAdapterFactory;

    struct Track {
        unsigned char tek[kTekBuffer];
        int32_t mode;
    };

    StreamSvr::Mikey m_mikey;
    Track m_tracks[kMaxTracks];
    StreamSvr::CMediaFrame m_header;
    StreamSvr::CMediaFrame m_outgoing;
    StreamSvr::CMediaFrame m_incoming;
};

// The component that makes MIKEY adapters, class id "Local".
class IClientEncryptCreater : public Component::IUnknown {
public:
    static constexpr const char* iid = "IClientEncryptCreater";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IClientEncryptCreater* create() = 0;
    };

    // A new adapter, null when memory runs out.
    virtual StreamSvr::IMediaAdapter* createAdapter() = 0;
};

// Registers the "IClientEncryptCreater" factory once per process.
void registerClientEncryptCreater();

}  // namespace StreamApp
}  // namespace Korvex

#endif
