// How the adaptive sending reaches a video encoder: the component interface
// INAAVideoEnc (an application may register a factory for it), and the
// built-in CNAAVideoEncIntra over the device's own encoder, configuration
// and capability components, which exchange JSON values.
#ifndef NETAUTOADAPTOR_NAA_VIDEO_ENC_H
#define NETAUTOADAPTOR_NAA_VIDEO_ENC_H

#include <json/value.h>

#include "component/component.h"
#include "netautoadaptor/video_fmt.h"

namespace Korvex {

namespace Media {

// The device's video encoder, made per (channel, 0, stream).
class IDevVideoEnc : public Component::IUnknown {
public:
    static constexpr const char* iid = "DevVideoEnc";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IDevVideoEnc* instance(int channel, int type, int stream) = 0;
    };
    virtual bool getTemporaryFormat(Json::Value& format) = 0;
    virtual bool setTemporaryFormat(const Json::Value& format) = 0;
    virtual bool restorePresetFormat() = 0;
};

// The device's encode-capability service.
class IEncode : public Component::IUnknown {
public:
    static constexpr const char* iid = "Encode";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IEncode* instance() = 0;
    };
    virtual bool getConfigCaps(int channel, int stream, const Json::Value& config, Json::Value& caps) = 0;
};

}  // namespace Media

namespace Manager {

// The device's configuration store.
class IConfigManager : public Component::IUnknown {
public:
    static constexpr const char* iid = "ConfigManager";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IConfigManager* instance() = 0;
    };
    virtual bool getConfig(const char* name, Json::Value& table) = 0;
};

}  // namespace Manager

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
