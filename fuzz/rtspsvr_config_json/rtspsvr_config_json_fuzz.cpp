// The configuration supplier reading documents it did not make: the input's
// first byte chooses whether RTP groups come from the separate audio and
// video document, the rest is one JSON text given to every verification and
// update observer. Each must answer with a refusal or an item.
#include <stddef.h>
#include <stdint.h>

#include <json/reader.h>

#include <exception>
#include <memory>
#include <string>

#include "devicesim/sim_device.h"
#include "rtspsvr_config/config_supplier.h"
#include "../svr_quiet_log.h"

using namespace Korvex::StreamApp;

namespace {

struct Sink {
    int onItem(const std::string&, const ConfigItemsPtr& item)
    {
        // Touch the item as a receiver would: copy it.
        if (auto m = std::dynamic_pointer_cast<CMulticastConfig>(item)) {
            CMulticastConfig copy(*m);
            (void)(copy == *m);
        }
        return -1;  // a refusal takes the reporting path too
    }
};

struct World {
    explicit World(bool separate)
    {
        qzsim::SimDeviceSpec spec;
        spec.channels = 2;
        spec.streamsPerChannel = 3;
        spec.validMultiRtpAv = separate;
        spec.deviceClass = "NVR";
        spec.extraDefinition["HasTalk"] = true;
        CConfigSupplier::resetDefaultsForTest();
        device.reset(new qzsim::SimDevice(spec));
        supplier = CConfigSupplier::create();
        for (const char* name : {"RTSP", "Qos", "NTP", "Encode", "Multicast", "RemoteChannel", "RemoteDevice",
                                 "NetAutoAdaptEncode"}) {
            supplier->attachObserver(name, CConfigSupplier::Observer(&Sink::onItem, &sink));
        }
    }
    ~World()
    {
        supplier->destroy();
        device.reset();
    }
    Sink sink;
    std::unique_ptr<qzsim::SimDevice> device;
    CConfigSupplier* supplier = nullptr;
};

std::unique_ptr<World> g_world;
bool g_separate = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietSvrLog();
    Korvex::StreamSvr::CSvrLog::instance()->setLevel(Korvex::StreamSvr::SVR_LOG_ERR + 1);
    if (size < 1 || size > 16384) {
        return 0;
    }
    const bool separate = (data[0] & 1) != 0;
    if (!g_world || separate != g_separate) {
        g_world.reset();
        g_world.reset(new World(separate));
        g_separate = separate;
    }
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    std::string errors;
    const char* text = reinterpret_cast<const char*>(data + 1);
    try {
        // The reader throws past its nesting limit; only its result is ours.
        if (!reader->parse(text, text + size - 1, &doc, &errors)) {
            return 0;
        }
    } catch (const std::exception&) {
        return 0;
    }
    CConfigSupplier& s = *g_world->supplier;
    int result = 0;
    s.onMulticastConfigVerify(doc, result);
    s.onMultiRTPAVConfigVerify(doc, result);
    s.onMultiRTPKXConfigVerify(doc, result);
    s.onRtspConfigUpdate(doc, result);
    s.onQosConfigUpdate(doc, result);
    s.onNtpConfigUpdate(doc, result);
    s.onEncodeConfigUpdate(doc, result);
    s.onMulticastConfigUpdate(doc, result);
    s.onMultiRTPAVConfigUpdate(doc, result);
    s.onMultiRTPKXConfigUpdate(doc, result);
    s.onRemoteChannelConfigUpdate(doc, result);
    s.onRemoteDeviceConfigUpdate(doc, result);
    s.onNetAutoAdaptorConfigUpdate(doc, result);
    // The same document through the store, which verifies before it stores.
    g_world->device->config().setConfig("Multicast", doc);
    return 0;
}
