// How the adaptive sending reaches a video encoder: the component interface
// INAAVideoEnc (an application may register a factory for it), and the
// built-in CNAAVideoEncIntra over the device's own encoder, configuration
// and capability components (devicecomponents), which exchange JSON values.
#ifndef NETAUTOADAPTOR_NAA_VIDEO_ENC_H
#define NETAUTOADAPTOR_NAA_VIDEO_ENC_H

#include <json/value.h>

#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "netautoadaptor/video_fmt.h"

namespace Korvex {

namespace NetAutoAdaptor {

// The format operations and the reserved ones of the base store the
// "unsupported" last error (0x10030010) and answer false.
class INAAVideoEnc : public Component::IUnknown {
public:
    static constexpr const char* iid = "NetAutoAdaptor::NAAVideoEnc";
    class IFactory : public Component::IFactoryUnknown {
    public:
        // The encoder of (channel, stream), or null.
        virtual INAAVideoEnc* instance(int channel, int stream) = 0;
    };

    virtual bool getTemporaryFormat(VideoFmtArgs& out);
    virtual bool setTemporaryFormat(const VideoFmtArgs& in);
    virtual bool restorePresetFormat();
    virtual bool getFormatRange(VideoFmtArgs& min, VideoFmtArgs& max);
    virtual bool reserved1();
    virtual bool reserved2();
    virtual bool reserved3();
    virtual bool reserved4();
};

// The device's encoder of one (channel, stream), shared by every adjuster
// of that stream; no lock of its own (the group manager's worker and the
// owners' threads do not overlap on it).
class CNAAVideoEncIntra : public INAAVideoEnc {
public:
    struct SKey {
        int channel;
        int stream;
        bool operator==(const SKey& o) const { return channel == o.channel && stream == o.stream; }
    };
    // The shared object of the key, made (and initialised) on first use;
    // null when a device component is missing. A new reference.
    static CNAAVideoEncIntra* create(const SKey& key);

    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override;
    bool getTemporaryFormat(VideoFmtArgs& out) override;
    bool setTemporaryFormat(const VideoFmtArgs& in) override;
    bool restorePresetFormat() override;
    bool getFormatRange(VideoFmtArgs& min, VideoFmtArgs& max) override;

    const SKey& getKey() const { return m_key; }

private:
    explicit CNAAVideoEncIntra(const SKey& key) : m_key(key) {}
    bool init();
    bool jsonToArgs(const Json::Value& json, VideoFmtArgs& out);

    Component::TComPtr<Media::IDevVideoEnc> m_videoEnc;
    Component::TComPtr<Manager::IConfigManager> m_configMgr;
    Component::TComPtr<Media::IEncode> m_encode;
    Json::Value m_lastFormat;
    SKey m_key;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
