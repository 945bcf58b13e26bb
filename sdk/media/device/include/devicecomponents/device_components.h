// The device services the kit reaches through the component registry, each
// looked up by its interface name with the class id "Local". Operations an
// implementation leaves out set the last error 0x10030010 and answer false
// (or null), so a component implements only what its device has.
#ifndef DEVICECOMPONENTS_DEVICE_COMPONENTS_H
#define DEVICECOMPONENTS_DEVICE_COMPONENTS_H

#include <json/value.h>

#include <string>

#include "component/component.h"
#include "infra/function.h"
#include "memory/packet.h"

namespace Korvex {

namespace Manager {

// The device's configuration store: named JSON documents with defaults and
// two kinds of observer. A verification observer sets its result to 0
// (accept) or -1 (refuse); an update observer receives the new document and
// ORs 0x20 into the result when it could not apply it.
class IConfigManager : public Component::IUnknown {
public:
    static constexpr const char* iid = "ConfigManager";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IConfigManager* instance() = 0;
    };
    typedef Ravud::TFunction2<bool, const Json::Value&, int&> UpdateProc;
    typedef Ravud::TFunction2<void, const Json::Value&, int&> VerifyProc;
    enum { resultNotApplied = 0x20 };

    // The current document; false when the configuration is missing.
    virtual bool getConfig(const char* name, Json::Value& table) = 0;
    virtual bool getDefault(const char* name, Json::Value& table);
    virtual bool setDefault(const char* name, const Json::Value& table);
    virtual bool attach(const char* name, const UpdateProc& proc);
    virtual bool detach(const char* name, const UpdateProc& proc);
    virtual bool attachVerify(const char* name, const VerifyProc& proc);
    virtual bool detachVerify(const char* name, const VerifyProc& proc);
    // A second reader, for documents kept apart from the store.
    virtual bool readConfig(const char* name, Json::Value& table);
};

// Product facts. A null name gives the whole definition.
class IMagicBox : public Component::IUnknown {
public:
    static constexpr const char* iid = "MagicBox";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IMagicBox* instance() = 0;
    };
    virtual bool getProductDefinition(const char* name, Json::Value& value);
    // The class word: "NVR", "ITS", "EVS", "IPC", ...
    virtual bool getDeviceClass(std::string& deviceClass);
    // The text that names this device to people (the realm of the RTSP
    // server's Digest challenge ends with it).
    virtual bool getDeviceText(std::string& text);
};

}  // namespace Manager

namespace Media {

// Logical channels: the first and third words added give their number.
struct LogicChannelCounts {
    int32_t local;
    int32_t reserved;
    int32_t remote;
    int32_t reserved2[5];
};

class ILogicDeviceManager : public Component::IUnknown {
public:
    static constexpr const char* iid = "Media::ILogicDeviceManager";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ILogicDeviceManager* instance() = 0;
    };
    virtual bool getChannelCounts(LogicChannelCounts& counts);
    // {"Type": "Local" | "Remote", ...} of logical channel index.
    virtual bool getLogicChannel(int index, Json::Value& channel);
};

// Inputs: only the factories are used, for their number.
class IDevVideoIn : public Component::IUnknown {
public:
    static constexpr const char* iid = "DevVideoIn";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual bool getChannelCount(int& count) = 0;
    };
};

class IDevAudioIn : public Component::IUnknown {
public:
    static constexpr const char* iid = "DevAudioIn";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual bool getChannelCount(int& count) = 0;
    };
};

// Encoded pieces: the packet's extra area holds the 128-byte frame header,
// the body a private frame or a part of one.
typedef Ravud::TFunction2<void, int, Memory::CPacket&> EncodeProc;

// The video encoder of (channel, 0, stream).
class IDevVideoEnc : public Component::IUnknown {
public:
    static constexpr const char* iid = "DevVideoEnc";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IDevVideoEnc* instance(int channel, int type, int stream) = 0;
    };
    virtual bool getTemporaryFormat(Json::Value& format);
    virtual bool setTemporaryFormat(const Json::Value& format);
    virtual bool restorePresetFormat();
    // From the return on, proc receives (channel, piece) on the encoder's thread.
    virtual bool start(const EncodeProc& proc);
    // No call of proc runs or follows once this returns.
    virtual bool stop(const EncodeProc& proc);
    // 1 when the next frame will be a key frame.
    virtual int setIFrame();
};

// The audio encoder of (input, stream).
class IDevAudioEnc : public Component::IUnknown {
public:
    static constexpr const char* iid = "DevAudioEnc";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IDevAudioEnc* instance(int input, int stream) = 0;
    };
    virtual bool start(const EncodeProc& proc);
    virtual bool stop(const EncodeProc& proc);
};

// The encode configuration: per channel an array with one element per
// stream ({"AudioEnable", "VideoEnable", "Audio": {"Mix", "Channels"}}).
class IEncode : public Component::IUnknown {
public:
    static constexpr const char* iid = "Encode";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IEncode* instance() = 0;
    };
    typedef Ravud::TFunction2<void, int, const Json::Value&> RealEncodeProc;
    virtual bool getConfigCaps(int channel, int stream, const Json::Value& config, Json::Value& caps);
    virtual bool getConfig(int channel, Json::Value& config);
    virtual bool attachRealEncodeProc(const RealEncodeProc& proc);
    // No call of proc runs or follows once this returns.
    virtual bool detachRealEncodeProc(const RealEncodeProc& proc);
};

// A playing device for audio received from clients.
class IAudioDecDevice {
public:
    virtual ~IAudioDecDevice() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // A whole private audio frame.
    virtual bool putBuffer(const uint8_t* data, int length, double speed) = 0;
};

class IAudioDec : public Component::IUnknown {
public:
    static constexpr const char* iid = "AudioDec";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IAudioDec* instance() = 0;
    };
    typedef Ravud::TFunction2<void, const uint8_t*, int> DecodeProc;
    virtual IAudioDecDevice* createDecoder(int output, int type, const DecodeProc& proc);
    virtual void destroyDecoder(int output, int type);
};

}  // namespace Media
}  // namespace Korvex

#endif
