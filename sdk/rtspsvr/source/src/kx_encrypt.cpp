/*
 * Encrypts a stream's outgoing key frames and decrypts the talk audio that comes back, with keys
 * agreed through MIKEY over a pre-shared key. init draws the SSRCs and takes the pre-shared key
 * from the settings; initSdp puts the key message into the description and derives the keys from
 * those SSRCs, so it must follow init. modify and modifyReceived work on a constant set of keys
 * that initSdp swaps in as a whole, and do not take the lock. The factory at the end offers the
 * modifier under its class id.
 */
#include "rtspsvr_source/kx_encrypt.h"

#include <string.h>

#include <atomic>

#include "infra/random.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_crypto/encrypt.h"
#include "streamsvr_crypto/mikey.h"

namespace Korvex {
namespace StreamApp {

namespace {

std::atomic<IStreamEncryptSettings*> g_settings{nullptr};

// Eight SSRCs are handed out, keys are derived for the first six media, and number 5 is the talk
// audio, the track that addBackChannelMedia uses.
enum { kMedia = 8, kTekMedia = 6, kBackChannel = 5 };

bool isKeyFrame(int type) { return type == 'I' || type == 'J' || type == 1; }

}  // namespace

void setStreamEncryptSettings(IStreamEncryptSettings* settings) { g_settings = settings; }

CKXEncrypt::CKXEncrypt(const char* srcId) : m_srcId(srcId != nullptr ? srcId : "")
{
    SVR_INFO("CKXEncrypt create \n");
}

CKXEncrypt::~CKXEncrypt() { SVR_INFO("CKXEncrypt destory \n"); }

void CKXEncrypt::destroy() { delete this; }

Ravud::CVersion CKXEncrypt::getVersion() const
{
    return Ravud::CVersion("CKXEncrypt", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

// The caller gets its own reference, so a set in use stays alive when initSdp publishes the next
// one.
std::shared_ptr<const CKXEncrypt::Keys> CKXEncrypt::keys() const { return std::atomic_load(&m_keys); }

bool CKXEncrypt::init(const NotifyProc& notify)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // SSRCs name the crypto sessions of the key exchange: they come from the
    // cryptographic generator, not from a generator seeded with the time.
    if (!Ravud::Random::bytes(m_ssrc, sizeof(m_ssrc))) {
        SVR_ERR("no random bytes for the SSRCs\n");
        return false;
    }
    std::atomic_store(&m_keys, std::shared_ptr<const Keys>(new Keys{}));
    IStreamEncryptSettings* settings = g_settings;
    const StreamEncryptBlock block = settings != nullptr ? settings->block() : StreamEncryptBlock();
    if (block.keyType == 3) {
        SVR_ERR("unsupport encrypt for streamsource \n");
        return false;
    }
    // Cuts the key at its first zero byte; without one, find gives npos and the whole text is
    // kept.
    m_psk = block.psk.substr(0, block.psk.find('\0'));
    m_notify = notify;
    // A second init must not attach twice. A failed attach is only logged: init still succeeds,
    // but changes of the settings go unnoticed.
    if (settings != nullptr && !m_attached) {
        const int r = settings->attach(IStreamEncryptSettings::ChangeProc(&CKXEncrypt::onSettingsChanged, this));
        if (r < 0) {
            SVR_ERR("attachConfig RtspSvrConfigRBNKEncrypt error, ret = %d \n", r);
        } else {
            m_attached = true;
        }
    }
    return true;
}

void CKXEncrypt::onSettingsChanged()
{
    NotifyProc notify;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Copied under the lock and called outside it, so that a callback that comes back into
        // init or initSdp does not block on the same non-recursive mutex.
        notify = m_notify;
    }
    if (!notify.empty()) {
        notify(0, 0);
    }
}

bool CKXEncrypt::initSdp(StreamSvr::CSdpParser& sdp)
{
    std::lock_guard<std::mutex> guard(m_lock);
    sdp.addSessionAttribute("audio-encrypt", "supported");
    m_mikey.reset(new StreamSvr::Mikey);
    if (m_mikey->SetMikeyConfig(StreamSvr::Mikey::kExchangePsk, m_psk.data(), static_cast<int>(m_psk.size())) < 0) {
        SVR_ERR("set mikey config failed!\n");
        return false;
    }
    // The media must already be in the description: each one adds its track's SSRC as a sender
    // before the message is created.
    for (int i = 0; i < sdp.getMediaCount(); ++i) {
        const int track = sdp.getTrackIdByControl(sdp.getMediaControl(i));
        if (track < 0 || track >= kMedia) {
            SVR_ERR("track id error! trackid=%d \n", track);
            return false;
        }
        if (m_mikey->AddSender(m_ssrc[track]) < 0) {
            SVR_ERR(" add mikey sener failed!\n");
            return false;
        }
    }
    char text[1024] = "mikey ";
    // The prefix takes 6 of the 1024 bytes, which leaves 1018 for the message.
    int length = static_cast<int>(sizeof(text)) - 6;
    if (m_mikey->InitiatorCreateMessage(text + 6, &length) < 0) {
        SVR_ERR("mikey create message failed!\n");
        return false;
    }
    sdp.addSessionAttribute("key-mgmt", text);
    std::shared_ptr<Keys> fresh(new Keys{});
    for (int media = 0; media < kTekMedia; ++media) {
        int tekLength = static_cast<int>(sizeof(fresh->tek[media]));
        if (m_mikey->GenerateTEK(m_ssrc[media], fresh->tek[media], &tekLength) < 0) {
            SVR_ERR(media == kBackChannel ? "back channel generateTEK failed!\n" : "generateTEK failed!\n");
            return false;
        }
    }
    // Published only when all the keys are there; after a failure the earlier set stays in use.
    std::atomic_store(&m_keys, std::shared_ptr<const Keys>(fresh));
    return true;
}

bool CKXEncrypt::getSsrc(uint32_t* ssrc, int& count)
{
    if (count > kMedia || count < 0) {
        SVR_ERR("ssrcNum = %d \n", count);
        // A count of -1 or 20 becomes 8, so ssrc must then have room for 8 values.
        count = kMedia;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < count && ssrc != nullptr; ++i) {
        ssrc[i] = m_ssrc[i];
        SVR_INFO("get ssrc, mediaIndex:%d, ssrc:%#x\n", i, m_ssrc[i]);
    }
    return true;
}

bool CKXEncrypt::modify(int mediaIndex, StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out)
{
    if (!isKeyFrame(frame.getType()) || mediaIndex < 0 || mediaIndex >= kMedia) {
        out = frame;
        return true;
    }
    const std::shared_ptr<const Keys> k = keys();
    if (!k || private_frame_encrypt(frame, out, k->tek[mediaIndex], 0) < 0) {
        // Failure still answers true, with an empty frame in out, so that the plain frame is not
        // passed on.
        out = StreamSvr::CMediaFrame();
    }
    return true;
}

bool CKXEncrypt::modifyReceived(int, StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out)
{
    if (frame.getType() != 'A') {
        out = frame;
        return true;
    }
    const std::shared_ptr<const Keys> k = keys();
    if (!k || private_frame_decrypt(frame, out, k->tek[kBackChannel], 1) < 0) {
        out = StreamSvr::CMediaFrame();
    }
    return true;
}

bool CKXEncrypt::deinit()
{
    std::lock_guard<std::mutex> guard(m_lock);
    IStreamEncryptSettings* settings = g_settings;
    if (m_attached && settings != nullptr) {
        settings->detach(IStreamEncryptSettings::ChangeProc(&CKXEncrypt::onSettingsChanged, this));
    }
    m_attached = false;
    // A change that still arrives finds no callback and does nothing.
    m_notify = NotifyProc();
    return true;
}

namespace {

class CSvrKXEncryptFactory : public IStreamModifier::IFactory {
public:
    const char* getClassId() const override { return "Local.MikeyEncrypt"; }
    IStreamModifier* create(const char* srcId) override { return new CKXEncrypt(srcId); }
};

}  // namespace

void initStreamAppKXEncryptComponent()
{
    // Registered for the life of the process: the registry may be gone
    // before a static factory's destructor would run.
    static CSvrKXEncryptFactory* factory = [] {
        CSvrKXEncryptFactory* f = new CSvrKXEncryptFactory;
        f->registerFactory(IStreamModifier::iid);
        return f;
    }();
    (void)factory;
}

}  // namespace StreamApp
}  // namespace Korvex
