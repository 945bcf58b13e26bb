// The stream modifier of encrypted live streams ("&encrypt=1" in the source
// id), class "Local.MikeyEncrypt": it puts a MIKEY pre-shared-key initiator
// message into the SDP, gives every media a fixed SSRC, derives one traffic
// key per media and encrypts the key frames the source sends (AES-128 in
// ECB mode over the body of I frames and JPEG pictures; P and B frames and
// audio go out in clear) and decrypts the audio a client sends on the back
// channel.
#ifndef RTSPSVR_SOURCE_KX_ENCRYPT_H
#define RTSPSVR_SOURCE_KX_ENCRYPT_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "infra/function.h"
#include "streamapp_modifier/stream_modifier.h"

namespace Korvex {
namespace StreamSvr {
class Mikey;
}

namespace StreamApp {

// The server's stream encryption settings: key type 3 means none is
// configured; psk holds the pre-shared key's bytes.
struct StreamEncryptBlock {
    int level = 3;
    int alg = 3;
    int keyType = 3;
    std::string psk;
    bool dataUnvarnished = false;
};

// Where the modifier reads the settings and learns of their changes; the
// RTSP server installs one for the process.
class IStreamEncryptSettings {
public:
    typedef Ravud::TFunction<void> ChangeProc;
    virtual ~IStreamEncryptSettings() {}
    virtual StreamEncryptBlock block() = 0;
    // 0, or below 0 when the observer could not be attached.
    virtual int attach(const ChangeProc& proc) = 0;
    virtual int detach(const ChangeProc& proc) = 0;
};

// Installs the process's settings (null: none). The object must outlive
// every modifier that uses it.
void setStreamEncryptSettings(IStreamEncryptSettings* settings);

class CKXEncrypt : public IStreamModifier {
public:
    explicit CKXEncrypt(const char* srcId);

    void destroy() override;
    Ravud::CVersion getVersion() const override;

    // SSRCs from the system's cryptographic generator, the key from the
    // settings; false without settings, key type 3, or without random bytes.
    bool init(const NotifyProc& notify) override;
    // a=audio-encrypt:supported and a=key-mgmt:mikey <message> for the
    // media of sdp (track ids 0 to 7); new traffic keys for media 0 to 5.
    bool initSdp(StreamSvr::CSdpParser& sdp) override;
    bool getSsrc(uint32_t* ssrc, int& count) override;
    // I frames and JPEG pictures encrypted with the media's key; other
    // frames copied. A frame the encryption refuses leaves out invalid.
    bool modify(int mediaIndex, StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out) override;
    // Audio decrypted with the back channel's key; other frames copied.
    bool modifyReceived(int mediaIndex, StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out) override;
    bool deinit() override;

private:
    ~CKXEncrypt() override;
    void onSettingsChanged();

    // A whole set of traffic keys, replaced at once: frames being encrypted
    // keep the set they started with.
    struct Keys {
        unsigned char tek[8][16];
    };
    std::shared_ptr<const Keys> keys() const;

    std::mutex m_lock;
    std::string m_psk;
    std::unique_ptr<StreamSvr::Mikey> m_mikey;
    uint32_t m_ssrc[8] = {};
    NotifyProc m_notify;
    bool m_attached = false;
    const std::string m_srcId;
    std::shared_ptr<const Keys> m_keys;
};

// Registers the factory of "Local.MikeyEncrypt" under "IStreamModifier"
// (once; later calls do nothing).
void initStreamAppKXEncryptComponent();

}  // namespace StreamApp
}  // namespace Korvex

#endif
