/*
 * Presents a simulated device to the kit by registering one factory for each component interface
 * it offers. Each factory points back to the device's Impl and either hands out an object the Impl
 * owns, answers a channel count, or makes a small handle on a shared encoder. Encoders are created
 * on first use for a pair of channel and stream, and one mutex guards them together with the
 * formats set for them. The constructor fills in all state before it registers anything; the
 * destructor unregisters first and then shuts the encoders down.
 */
#include "devicesim/sim_device.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sim_audio_output.h"
#include "sim_encoders.h"

namespace qzsim {

using namespace Korvex;

namespace simdev {

// Gives the factories below their common class id; each adds an owner pointer, which must be set
// before it is registered.
template <class I>
class OwnedFactory : public I::IFactory {
public:
    const char* getClassId() const override { return "Local"; }
};

// The device text: "SerialNumber" of the definition, else its "Device".
bool simDeviceText(const Json::Value& definition, std::string& text);

// Answers from a definition and class copied at construction and not changed afterwards, so it
// needs no lock.
class SimMagicBox : public Manager::IMagicBox {
public:
    explicit SimMagicBox(const Json::Value& definition, const std::string& deviceClass)
        : m_definition(definition), m_class(deviceClass)
    {
    }
    // Does nothing, because the device owns this object and the kit must not free it.
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimMagicBox", 1, 0, 0, "1", __DATE__); }
    bool getProductDefinition(const char* name, Json::Value& value) override
    {
        // A null name asks for the whole definition. For an unknown name the result is false and
        // value is left as it was.
        if (name == nullptr) {
            value = m_definition;
            return true;
        }
        // Checked first because operator[] on a non-const Json::Value would insert a null member
        // for a missing name.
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
        // Starting from a fresh value clears whatever the caller had in the other counts.
        counts = Media::LogicChannelCounts{};
        counts.local = m_local;
        counts.remote = m_remote;
        return true;
    }
    // Local channels are numbered first, remote ones follow. With 4 local and 2 remote, 0 to 3 are
    // "Local", 4 and 5 are "Remote" and 6 is refused.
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

// An encoder instance as the kit holds it: a handle on the shared encoder
// of its channel and stream. Releasing it stops what it started.
class SimVideoEnc : public Media::IDevVideoEnc {
public:
    explicit SimVideoEnc(std::shared_ptr<simenc::CVideoEncoder> core) : m_core(std::move(core)) {}
    void destroy() override
    {
        // Must come before the delete: the shared encoder outlives this handle and would go on
        // calling procedures the handle started.
        m_core->stopOwner(this);
        delete this;
    }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimVideoEnc", 1, 0, 0, "1", __DATE__); }
    // Passing this as owner is what lets destroy find the procedures again; stop needs only the
    // procedure itself.
    bool start(const Media::EncodeProc& proc) override { return m_core->start(proc, this); }
    bool stop(const Media::EncodeProc& proc) override { return m_core->stop(proc); }
    int setIFrame() override { return m_core->requestKeyFrame(); }

private:
    std::shared_ptr<simenc::CVideoEncoder> m_core;
};

// Works as SimVideoEnc does: the kit owns the handle and frees it through destroy, while the
// encoder is shared with the device and other handles.
class SimAudioEnc : public Media::IDevAudioEnc {
public:
    explicit SimAudioEnc(std::shared_ptr<simenc::CAudioEncoder> core) : m_core(std::move(core)) {}
    void destroy() override
    {
        m_core->stopOwner(this);
        delete this;
    }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimAudioEnc", 1, 0, 0, "1", __DATE__); }
    bool start(const Media::EncodeProc& proc) override { return m_core->start(proc, this); }
    bool stop(const Media::EncodeProc& proc) override { return m_core->stop(proc); }

private:
    std::shared_ptr<simenc::CAudioEncoder> m_core;
};

// Output 0 only; every holder shares the one loudspeaker.
class SimAudioDec : public Media::IAudioDec {
public:
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("SimAudioDec", 1, 0, 0, "1", __DATE__); }
    Media::IAudioDecDevice* createDecoder(int output, int type, const DecodeProc& proc) override
    {
        if (output != 0 || type != 0) {
            return nullptr;
        }
        // Each successful create adds a holder and returns the same object, so each needs its own
        // destroyDecoder; playing stops when the last one is gone.
        output_.hold(proc);
        return &output_;
    }
    void destroyDecoder(int output, int type) override
    {
        // The same test as in createDecoder, so destroying an output that was refused does not
        // take away another holder.
        if (output == 0 && type == 0) {
            output_.release();
        }
    }
    // Public because SimDevice reaches it directly for the file, the tap, the statistics and
    // interruptions.
    simenc::CAudioOutput output_;
};

// Holds the stream configuration of each channel and tells attached procedures when one is set.
// m_lock guards the two lists and is held only briefly; m_callLock is held while procedures are
// called. Where both are needed, m_callLock is taken first, and keeping that order avoids a
// deadlock.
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
        // Not the call lock: only a detach waits for calls in progress. An
        // attach waiting too would order the caller's locks before every
        // observer's (a source attaches under its data source's lock).
        std::lock_guard<std::mutex> guard(m_lock);
        m_procs.push_back(proc);
        return true;
    }
    bool detachRealEncodeProc(const RealEncodeProc& proc) override
    {
        // Waits until a set on another thread has finished its calls, so the procedure's owner may
        // go away after this returns. The lock is recursive so that a procedure can detach from
        // inside its own call.
        std::lock_guard<std::recursive_mutex> calls(m_callLock);
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_procs.begin(); it != m_procs.end(); ++it) {
            // Removes one entry only: a procedure attached twice needs two detaches.
            if (*it == proc) {
                m_procs.erase(it);
                return true;
            }
        }
        return false;
    }
    // Stores the channel's streams, then calls the procedures on the caller's thread before
    // returning. Holding the call lock throughout keeps the notifications of two concurrent calls
    // from mixing.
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
                // Channels skipped over get an empty array: setting channel 3 first makes 0 to 2
                // known to getConfig, with no streams.
                m_channels.resize(channel + 1, Json::Value(Json::arrayValue));
            }
            m_channels[channel] = streams;
            // The calls below use this copy without m_lock, so a procedure may call getConfig or
            // attach another one. One attached meanwhile is first called at the next set.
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

// Builds one entry per stream, with sound on the first only: 3 streams with audio give AudioEnable
// true, false, false. No streams give an empty array.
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

// Everything the device owns, with the factories that expose it. The factories keep a plain
// pointer to this struct, so it must stay at one address while they are registered.
struct SimDevice::Impl {
    SimDeviceSpec spec;
    CConfigStore store;
    std::unique_ptr<SimMagicBox> box;
    std::unique_ptr<SimLogicDevices> logic;
    SimEncode encode;
    SimAudioDec audioDec;
    std::mutex encoderLock;
    // Keyed by channel and stream. An entry stays for the device's lifetime, and the shared
    // pointer lets a handle the kit still holds keep its encoder beyond that.
    std::map<std::pair<int, int>, std::shared_ptr<simenc::CVideoEncoder>> videoEncoders;
    std::map<std::pair<int, int>, std::shared_ptr<simenc::CAudioEncoder>> audioEncoders;
    // Only formats that were set explicitly are stored here; the others fall back to the spec.
    std::map<std::pair<int, int>, SimVideoFormat> videoFormats;
    std::map<std::pair<int, int>, SimAudioFormat> audioFormats;

    // A negative count means one audio input per video channel: 4 channels and -1 give 4, while 0
    // means none.
    int audioInputs() const { return spec.audioInputs < 0 ? spec.channels : spec.audioInputs; }
    // The caller must hold encoderLock; it is not taken here because videoEncoder already holds it
    // and the mutex is not recursive. A format set explicitly wins, then stream 0 takes the main
    // format and other streams the extra one.
    SimVideoFormat videoFormatOf(int channel, int stream) const
    {
        auto it = videoFormats.find(std::make_pair(channel, stream));
        return it != videoFormats.end() ? it->second : stream == 0 ? spec.mainVideo : spec.extraVideo;
    }
    // The caller must hold encoderLock here too. Unlike video, every stream without a format of
    // its own shares one default.
    SimAudioFormat audioFormatOf(int input, int stream) const
    {
        auto it = audioFormats.find(std::make_pair(input, stream));
        return it != audioFormats.end() ? it->second : spec.audio;
    }
    std::shared_ptr<simenc::CVideoEncoder> videoEncoder(int channel, int stream)
    {
        std::lock_guard<std::mutex> guard(encoderLock);
        // operator[] inserts an empty pointer on the first request, which is filled below. Doing
        // both under one lock gives simultaneous requests for a stream the same encoder.
        auto& core = videoEncoders[std::make_pair(channel, stream)];
        if (!core) {
            core = std::make_shared<simenc::CVideoEncoder>(channel, stream, videoFormatOf(channel, stream));
        }
        return core;
    }
    // The audio counterpart of videoEncoder. The talk stream gets an encoder of its own here,
    // under its stream number.
    std::shared_ptr<simenc::CAudioEncoder> audioEncoder(int input, int stream)
    {
        std::lock_guard<std::mutex> guard(encoderLock);
        auto& core = audioEncoders[std::make_pair(input, stream)];
        if (!core) {
            core = std::make_shared<simenc::CAudioEncoder>(input, stream, audioFormatOf(input, stream));
        }
        return core;
    }

    struct ConfigFactory : OwnedFactory<Manager::IConfigManager> {
        Impl* owner = nullptr;
        // Returns the device's own store, so what a test changes through SimDevice::config is what
        // the kit reads.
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
            // The same rule as audioInputs(): a negative count follows the video channels.
            count = owner->spec.audioInputs < 0 ? owner->spec.channels : owner->spec.audioInputs;
            return true;
        }
    } audioInFactory;
    struct VideoEncFactory : OwnedFactory<Media::IDevVideoEnc> {
        Impl* owner = nullptr;
        Media::IDevVideoEnc* instance(int channel, int type, int stream) override
        {
            // Only type 0 and the streams of the spec exist: with 2 streams per channel, 0 and 1
            // are served and 2 gets null.
            if (channel < 0 || channel >= owner->spec.channels || type != 0 || stream < 0 ||
                stream >= owner->spec.streamsPerChannel) {
                return nullptr;
            }
            // A new handle for each request, which the kit frees through destroy; the encoder
            // behind it is shared.
            return new SimVideoEnc(owner->videoEncoder(channel, stream));
        }
    } videoEncFactory;
    struct AudioEncFactory : OwnedFactory<Media::IDevAudioEnc> {
        Impl* owner = nullptr;
        Media::IDevAudioEnc* instance(int input, int stream) override
        {
            // Stream 5 is the talk stream.
            if (input < 0 || input >= owner->audioInputs() || stream < 0 ||
                (stream >= owner->spec.streamsPerChannel && stream != 5)) {
                return nullptr;
            }
            return new SimAudioEnc(owner->audioEncoder(input, stream));
        }
    } audioEncFactory;
    struct EncodeFactory : OwnedFactory<Media::IEncode> {
        Impl* owner = nullptr;
        Media::IEncode* instance() override { return &owner->encode; }
    } encodeFactory;
    struct AudioDecFactory : OwnedFactory<Media::IAudioDec> {
        Impl* owner = nullptr;
        Media::IAudioDec* instance() override { return &owner->audioDec; }
    } audioDecFactory;
};

SimDevice::SimDevice(const SimDeviceSpec& spec) : m_impl(new Impl)
{
    Impl& d = *m_impl;
    d.spec = spec;
    // The extra definition is used only if it is an object. The keys set below are written after
    // it, so they replace extra members of the same name.
    Json::Value definition = spec.extraDefinition.isObject() ? spec.extraDefinition : Json::Value(Json::objectValue);
    definition["VideoInputChannels"] = spec.channels;
    definition["Device"] = spec.model;
    definition["ValidMultiRTPVA"] = spec.validMultiRtpAv;
    definition["MaxRemoteInputChannels"] = spec.remoteChannels;
    d.box.reset(new SimMagicBox(definition, spec.deviceClass));
    d.logic.reset(new SimLogicDevices(spec.channels, spec.remoteChannels));
    for (int c = 0; c < spec.channels; ++c) {
        // No procedure can be attached yet, so these calls only store the defaults. A negative
        // audioInputs also counts as having sound.
        d.encode.set(c, defaultStreams(spec.streamsPerChannel, spec.audioInputs != 0));
    }
    // Set before the first registration, because a registered factory may be asked for an instance
    // at once and would follow a null owner.
    d.configFactory.owner = d.boxFactory.owner = d.logicFactory.owner = d.videoInFactory.owner =
        d.audioInFactory.owner = d.videoEncFactory.owner = d.audioEncFactory.owner = d.encodeFactory.owner =
            d.audioDecFactory.owner = &d;
    d.configFactory.registerFactory(Manager::IConfigManager::iid);
    // An optional component is left unregistered, as on a device that lacks it. The destructor
    // tests the same flags.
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
    if (spec.withAudioDecoder) {
        d.audioDecFactory.registerFactory(Media::IAudioDec::iid);
    }
}

// Unregisters the factories before touching the encoders, so that the kit is no longer offered
// instances while they are being shut down.
SimDevice::~SimDevice()
{
    Impl& d = *m_impl;
    d.configFactory.unregisterFactory(Manager::IConfigManager::iid);
    // Read from the stored copy of the spec, which does not change after construction, so exactly
    // what was registered is taken back.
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
    if (d.spec.withAudioDecoder) {
        d.audioDecFactory.unregisterFactory(Media::IAudioDec::iid);
    }
    // Instances the kit still holds keep their encoder, which makes no
    // more frames and calls nobody.
    std::vector<std::shared_ptr<simenc::CPacedEncoder>> encoders;
    {
        // The lock covers only the copying. shutdown waits for the encoder's thread, and a
        // procedure running there may itself need encoderLock, which would deadlock if it were
        // still held.
        std::lock_guard<std::mutex> guard(d.encoderLock);
        for (auto& e : d.videoEncoders) {
            encoders.push_back(e.second);
        }
        for (auto& e : d.audioEncoders) {
            encoders.push_back(e.second);
        }
    }
    for (auto& e : encoders) {
        e->shutdown();
    }
}

// The reference is valid only as long as the device exists.
CConfigStore& SimDevice::config() { return m_impl->store; }

const SimDeviceSpec& SimDevice::spec() const { return m_impl->spec; }

// Attached procedures are called on this thread before it returns, so the caller must not hold a
// lock they need.
void SimDevice::setEncodeConfig(int channel, const Json::Value& streams) { m_impl->encode.set(channel, streams); }

void SimDevice::setVideoFormat(int channel, int stream, const SimVideoFormat& format)
{
    std::shared_ptr<simenc::CVideoEncoder> core;
    {
        std::lock_guard<std::mutex> guard(m_impl->encoderLock);
        const auto key = std::make_pair(channel, stream);
        // Stored even when no encoder exists yet, so that one created later starts with this
        // format.
        m_impl->videoFormats[key] = format;
        auto it = m_impl->videoEncoders.find(key);
        if (it != m_impl->videoEncoders.end()) {
            core = it->second;
        }
    }
    if (core) {
        // An encoder already running is changed in place, outside encoderLock, so handles and
        // started procedures stay valid.
        core->setFormat(format);
    }
}

void SimDevice::setVideoReplay(int channel, int stream, const SimReplay& frames)
{
    // Creates the encoder if needed, so a replay set before the kit asks for the stream is already
    // there when it does.
    m_impl->videoEncoder(channel, stream)->setReplay(frames);
}

void SimDevice::setAudioReplay(int input, int stream, const SimReplay& frames)
{
    m_impl->audioEncoder(input, stream)->setReplay(frames);
}

SimVideoFormat SimDevice::videoFormat(int channel, int stream)
{
    std::lock_guard<std::mutex> guard(m_impl->encoderLock);
    // Gives the format set explicitly or the spec's default, whether or not an encoder exists.
    return m_impl->videoFormatOf(channel, stream);
}

// Follows the same two steps as setVideoFormat: remember the format for a later encoder, then pass
// it to an existing one after releasing the lock.
void SimDevice::setAudioFormat(int input, int stream, const SimAudioFormat& format)
{
    std::shared_ptr<simenc::CAudioEncoder> core;
    {
        std::lock_guard<std::mutex> guard(m_impl->encoderLock);
        const auto key = std::make_pair(input, stream);
        m_impl->audioFormats[key] = format;
        auto it = m_impl->audioEncoders.find(key);
        if (it != m_impl->audioEncoders.end()) {
            core = it->second;
        }
    }
    if (core) {
        core->setFormat(format);
    }
}

SimAudioFormat SimDevice::audioFormat(int input, int stream)
{
    std::lock_guard<std::mutex> guard(m_impl->encoderLock);
    return m_impl->audioFormatOf(input, stream);
}

void SimDevice::markContentChanged(int channel, int stream)
{
    std::lock_guard<std::mutex> guard(m_impl->encoderLock);
    auto it = m_impl->videoEncoders.find(std::make_pair(channel, stream));
    // Without an encoder there is no content to mark, so the call does nothing and creates none.
    if (it != m_impl->videoEncoders.end()) {
        it->second->markContentChanged();
    }
}

SimEncoderStats SimDevice::videoEncoderStats(int channel, int stream)
{
    std::lock_guard<std::mutex> guard(m_impl->encoderLock);
    auto it = m_impl->videoEncoders.find(std::make_pair(channel, stream));
    // A stream nobody has asked for yet reports default statistics; asking does not create its
    // encoder.
    return it != m_impl->videoEncoders.end() ? it->second->stats() : SimEncoderStats();
}

SimEncoderStats SimDevice::audioEncoderStats(int input, int stream)
{
    std::lock_guard<std::mutex> guard(m_impl->encoderLock);
    auto it = m_impl->audioEncoders.find(std::make_pair(input, stream));
    return it != m_impl->audioEncoders.end() ? it->second->stats() : SimEncoderStats();
}

// May be called while playing: the current file is closed, and the next decoded frame begins the
// new one.
void SimDevice::setAudioOutputFile(const std::string& path) { m_impl->audioDec.output_.setFile(path); }

SimAudioOutputStats SimDevice::audioOutputStats() { return m_impl->audioDec.output_.stats(); }

// The holders' functions run on the calling thread, one after another, before this returns.
void SimDevice::interruptAudioOutput() { m_impl->audioDec.output_.interrupt(); }

// The tap runs inside putBuffer with the output locked, so it must be quick and must not call the
// audio output functions of this device, such as audioOutputStats.
void SimDevice::setAudioOutputTap(const std::function<void(const uint8_t*, int)>& tap)
{
    m_impl->audioDec.output_.setTap(tap);
}

}  // namespace qzsim
