#include "devicesim/sim_device.h"

#include <mutex>
#include <vector>

namespace qzsim {

using namespace Korvex;

namespace simdev {

template <class I>
class OwnedFactory : public I::IFactory {
public:
    const char* getClassId() const override { return "Local"; }
};

// The device text: "SerialNumber" of the definition, else its "Device".
bool simDeviceText(const Json::Value& definition, std::string& text);

class SimMagicBox : public Manager::IMagicBox {
public:
    explicit SimMagicBox(const Json::Value& definition, const std::string& deviceClass)
        : m_definition(definition), m_class(deviceClass)
    {
    }
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimMagicBox", 1, 0, 0, "1", __DATE__); }
    bool getProductDefinition(const char* name, Json::Value& value) override
    {
        if (name == nullptr) {
            value = m_definition;
            return true;
        }
        if (!m_definition.isMember(name)) {
            return false;
        }
        value = m_definition[name];
        return true;
    }
    bool getDeviceClass(std::string& deviceClass) override
    {
        deviceClass = m_class;
        return true;
    }
    bool getDeviceText(std::string& text) override { return simDeviceText(m_definition, text); }

private:
    Json::Value m_definition;
    std::string m_class;
};

class SimLogicDevices : public Media::ILogicDeviceManager {
public:
    SimLogicDevices(int local, int remote) : m_local(local), m_remote(remote) {}
    void destroy() override {}
    Ravud::CVersion getVersion() const override
    {
        return Ravud::CVersion("SimLogicDevices", 1, 0, 0, "1", __DATE__);
    }
    bool getChannelCounts(Media::LogicChannelCounts& counts) override
    {
        counts = Media::LogicChannelCounts{};
        counts.local = m_local;
        counts.remote = m_remote;
        return true;
    }
    bool getLogicChannel(int index, Json::Value& channel) override
    {
        if (index < 0 || index >= m_local + m_remote) {
            return false;
        }
        channel = Json::Value(Json::objectValue);
        channel["Type"] = index < m_local ? "Local" : "Remote";
        return true;
    }

private:
    int m_local;
    int m_remote;
};

// Encoders exist for the configured channels and streams; they are made per
// lookup and freed with the last reference.
class SimVideoEnc : public Media::IDevVideoEnc {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimVideoEnc", 1, 0, 0, "1", __DATE__); }
};

class SimAudioEnc : public Media::IDevAudioEnc {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimAudioEnc", 1, 0, 0, "1", __DATE__); }
};

class SimEncode : public Media::IEncode {
public:
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimEncode", 1, 0, 0, "1", __DATE__); }
    bool getConfig(int channel, Json::Value& config) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (channel < 0 || channel >= static_cast<int>(m_channels.size())) {
            return false;
        }
        config = m_channels[channel];
        return true;
    }
    bool attachRealEncodeProc(const RealEncodeProc& proc) override
    {
        std::lock_guard<std::recursive_mutex> calls(m_callLock);
        std::lock_guard<std::mutex> guard(m_lock);
        m_procs.push_back(proc);
        return true;
    }
    bool detachRealEncodeProc(const RealEncodeProc& proc) override
    {
        std::lock_guard<std::recursive_mutex> calls(m_callLock);
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_procs.begin(); it != m_procs.end(); ++it) {
            if (*it == proc) {
                m_procs.erase(it);
                return true;
            }
        }
        return false;
    }
    void set(int channel, const Json::Value& streams)
    {
        std::lock_guard<std::recursive_mutex> calls(m_callLock);
        std::vector<RealEncodeProc> procs;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (channel < 0) {
                return;
            }
            if (channel >= static_cast<int>(m_channels.size())) {
                m_channels.resize(channel + 1, Json::Value(Json::arrayValue));
            }
            m_channels[channel] = streams;
            procs = m_procs;
        }
        for (const RealEncodeProc& proc : procs) {
            proc(channel, streams);
        }
    }

private:
    std::mutex m_lock;
    std::recursive_mutex m_callLock;
    std::vector<Json::Value> m_channels;
    std::vector<RealEncodeProc> m_procs;
};

Json::Value defaultStreams(int streams, bool audio)
{
    Json::Value list(Json::arrayValue);
    for (int s = 0; s < streams; ++s) {
        Json::Value e;
        e["VideoEnable"] = true;
        e["AudioEnable"] = audio && s == 0;
        e["Audio"]["Mix"] = false;
        e["Audio"]["Channels"].append(0);
        list.append(e);
    }
    return list;
}

}  // namespace simdev
using namespace simdev;

struct SimDevice::Impl {
    SimDeviceSpec spec;
    CConfigStore store;
    std::unique_ptr<SimMagicBox> box;
    std::unique_ptr<SimLogicDevices> logic;
    SimEncode encode;

    struct ConfigFactory : OwnedFactory<Manager::IConfigManager> {
        Impl* owner = nullptr;
        Manager::IConfigManager* instance() override { return &owner->store; }
    } configFactory;
    struct BoxFactory : OwnedFactory<Manager::IMagicBox> {
        Impl* owner = nullptr;
        Manager::IMagicBox* instance() override { return owner->box.get(); }
    } boxFactory;
    struct LogicFactory : OwnedFactory<Media::ILogicDeviceManager> {
        Impl* owner = nullptr;
        Media::ILogicDeviceManager* instance() override { return owner->logic.get(); }
    } logicFactory;
    struct VideoInFactory : OwnedFactory<Media::IDevVideoIn> {
        Impl* owner = nullptr;
        bool getChannelCount(int& count) override
        {
            count = owner->spec.channels;
            return true;
        }
    } videoInFactory;
    struct AudioInFactory : OwnedFactory<Media::IDevAudioIn> {
        Impl* owner = nullptr;
        bool getChannelCount(int& count) override
        {
            count = owner->spec.audioInputs < 0 ? owner->spec.channels : owner->spec.audioInputs;
            return true;
        }
    } audioInFactory;
    struct VideoEncFactory : OwnedFactory<Media::IDevVideoEnc> {
        Impl* owner = nullptr;
        Media::IDevVideoEnc* instance(int channel, int type, int stream) override
        {
            if (channel < 0 || channel >= owner->spec.channels || type != 0 || stream < 0 ||
                stream >= owner->spec.streamsPerChannel) {
                return nullptr;
            }
            return new SimVideoEnc;
        }
    } videoEncFactory;
    struct AudioEncFactory : OwnedFactory<Media::IDevAudioEnc> {
        Impl* owner = nullptr;
        Media::IDevAudioEnc* instance(int input, int stream) override
        {
            const int inputs = owner->spec.audioInputs < 0 ? owner->spec.channels : owner->spec.audioInputs;
            // Stream 5 is the talk stream.
            if (input < 0 || input >= inputs || stream < 0 || (stream >= owner->spec.streamsPerChannel && stream != 5)) {
                return nullptr;
            }
            return new SimAudioEnc;
        }
    } audioEncFactory;
    struct EncodeFactory : OwnedFactory<Media::IEncode> {
        Impl* owner = nullptr;
        Media::IEncode* instance() override { return &owner->encode; }
    } encodeFactory;
};

SimDevice::SimDevice(const SimDeviceSpec& spec) : m_impl(new Impl)
{
    Impl& d = *m_impl;
    d.spec = spec;
    Json::Value definition = spec.extraDefinition.isObject() ? spec.extraDefinition : Json::Value(Json::objectValue);
    definition["VideoInputChannels"] = spec.channels;
    definition["Device"] = spec.model;
    definition["ValidMultiRTPVA"] = spec.validMultiRtpAv;
    definition["MaxRemoteInputChannels"] = spec.remoteChannels;
    d.box.reset(new SimMagicBox(definition, spec.deviceClass));
    d.logic.reset(new SimLogicDevices(spec.channels, spec.remoteChannels));
    for (int c = 0; c < spec.channels; ++c) {
        d.encode.set(c, defaultStreams(spec.streamsPerChannel, spec.audioInputs != 0));
    }
    d.configFactory.owner = d.boxFactory.owner = d.logicFactory.owner = d.videoInFactory.owner =
        d.audioInFactory.owner = d.videoEncFactory.owner = d.audioEncFactory.owner = d.encodeFactory.owner = &d;
    d.configFactory.registerFactory(Manager::IConfigManager::iid);
    if (spec.withMagicBox) {
        d.boxFactory.registerFactory(Manager::IMagicBox::iid);
    }
    d.logicFactory.registerFactory(Media::ILogicDeviceManager::iid);
    if (spec.withInputs) {
        d.videoInFactory.registerFactory(Media::IDevVideoIn::iid);
        d.audioInFactory.registerFactory(Media::IDevAudioIn::iid);
    }
    d.videoEncFactory.registerFactory(Media::IDevVideoEnc::iid);
    d.audioEncFactory.registerFactory(Media::IDevAudioEnc::iid);
    d.encodeFactory.registerFactory(Media::IEncode::iid);
}

SimDevice::~SimDevice()
{
    Impl& d = *m_impl;
    d.configFactory.unregisterFactory(Manager::IConfigManager::iid);
    if (d.spec.withMagicBox) {
        d.boxFactory.unregisterFactory(Manager::IMagicBox::iid);
    }
    d.logicFactory.unregisterFactory(Media::ILogicDeviceManager::iid);
    if (d.spec.withInputs) {
        d.videoInFactory.unregisterFactory(Media::IDevVideoIn::iid);
        d.audioInFactory.unregisterFactory(Media::IDevAudioIn::iid);
    }
    d.videoEncFactory.unregisterFactory(Media::IDevVideoEnc::iid);
    d.audioEncFactory.unregisterFactory(Media::IDevAudioEnc::iid);
    d.encodeFactory.unregisterFactory(Media::IEncode::iid);
}

CConfigStore& SimDevice::config() { return m_impl->store; }

const SimDeviceSpec& SimDevice::spec() const { return m_impl->spec; }

void SimDevice::setEncodeConfig(int channel, const Json::Value& streams) { m_impl->encode.set(channel, streams); }

}  // namespace qzsim
