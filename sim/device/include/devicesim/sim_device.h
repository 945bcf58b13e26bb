// A simulated device for the server's tests: one call registers every device
// component (configuration store, product facts, logical channels, video and
// audio inputs and encoders, the encode configuration) for a device of N
// channels; the destructor unregisters them. Test hooks reach each part.
#ifndef DEVICESIM_SIM_DEVICE_H
#define DEVICESIM_SIM_DEVICE_H

#include <json/value.h>

#include <memory>
#include <string>

#include "devicesim/config_store.h"

namespace qzsim {

struct SimDeviceSpec {
    int channels = 1;            // local video inputs
    int audioInputs = -1;        // -1: one per channel
    int streamsPerChannel = 2;   // main plus extra streams that have an encoder
    int remoteChannels = 0;      // "MaxRemoteInputChannels"
    bool validMultiRtpAv = false;
    std::string deviceClass = "IPC";
    std::string model = "SIM-IPC";
    Json::Value extraDefinition;  // members merged into the product definition
    bool withMagicBox = true;
    bool withInputs = true;
};

class SimDevice {
public:
    explicit SimDevice(const SimDeviceSpec& spec = SimDeviceSpec());
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    CConfigStore& config();
    const SimDeviceSpec& spec() const;
    // The encode configuration of a channel (an array, one element per
    // stream); changing it calls every attached real-encode procedure.
    void setEncodeConfig(int channel, const Json::Value& streams);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qzsim

#endif
