// A simulated device for the server's tests: one call registers every device
// component (configuration store, product facts, logical channels, video and
// audio inputs and encoders, the encode configuration, the audio decoder)
// for a device of N channels; the destructor unregisters them and stops the
// encoders. Test hooks reach each part.
#ifndef DEVICESIM_SIM_DEVICE_H
#define DEVICESIM_SIM_DEVICE_H

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devicesim/config_store.h"
#include "devicesim/sim_media.h"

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
    bool withAudioDecoder = true;
    SimVideoFormat mainVideo;     // stream 0 of every channel
    SimVideoFormat extraVideo = SimVideoFormat{SimVideoCodec::kH264, 320, 180, 15, 30, 128000, 16384};
    SimAudioFormat audio;         // every input and stream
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

    // Encoders exist per (channel, stream) and (input, stream) from their
    // first lookup; every instance looked up shares it. A format set while
    // it runs is taken at its next frame, which carries new-format flag 1.
    void setVideoFormat(int channel, int stream, const SimVideoFormat& format);
    SimVideoFormat videoFormat(int channel, int stream);
    void setAudioFormat(int input, int stream, const SimAudioFormat& format);
    SimAudioFormat audioFormat(int input, int stream);
    // From the encoder's next frame on: these frames in a loop instead of
    // encoding (null: encode again).
    void setVideoReplay(int channel, int stream, const SimReplay& frames);
    void setAudioReplay(int input, int stream, const SimReplay& frames);
    // The stream's next frame carries new-format flag 3 (content changed).
    void markContentChanged(int channel, int stream);
    SimEncoderStats videoEncoderStats(int channel, int stream);
    SimEncoderStats audioEncoderStats(int input, int stream);

    // The audio decoder plays into this WAV file from its next frame on.
    void setAudioOutputFile(const std::string& path);
    SimAudioOutputStats audioOutputStats();
    // Tells the decoder's holders that playing was cut off.
    void interruptAudioOutput();
    // Sees the bytes of every buffer the started decoder is given (called
    // under the decoder's lock: it must not call back into the device).
    void setAudioOutputTap(const std::function<void(const uint8_t*, int)>& tap);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qzsim

#endif
