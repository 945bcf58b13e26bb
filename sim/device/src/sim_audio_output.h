// The simulated device's loudspeaker: whole private audio frames decoded
// with libavcodec (G.711 A-law and µ-law, AAC in ADTS) into a 16-bit PCM
// WAV file, whose sizes are brought up to date after every write so a
// reader may open it at any time.
#ifndef DEVICESIM_SRC_SIM_AUDIO_OUTPUT_H
#define DEVICESIM_SRC_SIM_AUDIO_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devicecomponents/device_components.h"
#include "devicesim/sim_media.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qzsim {
namespace simenc {

class CAudioOutput : public Korvex::Media::IAudioDecDevice {
public:
    CAudioOutput() = default;
    ~CAudioOutput() override;
    CAudioOutput(const CAudioOutput&) = delete;
    CAudioOutput& operator=(const CAudioOutput&) = delete;

    bool start() override;
    void stop() override;
    // A whole private audio frame; false (and counted as refused) before
    // start, for anything else or for a rate or channel count other than
    // the file's.
    bool putBuffer(const uint8_t* data, int length, double speed) override;

    // The WAV file the next played frame begins (empty: nothing is written).
    void setFile(const std::string& path);
    SimAudioOutputStats stats();
    // Sees the bytes of every buffer put while started, played or not.
    void setTap(const std::function<void(const uint8_t*, int)>& tap);
    // Holders from createDecoder; the last release stops playing.
    void hold(const Korvex::Media::IAudioDec::DecodeProc& proc);
    bool release();
    // Tells every holder, through its function (null, 0), that playing was
    // cut off.
    void interrupt();

private:
    bool openDecoder(int code, int rate, int channels);
    void closeDecoder();
    bool decodeBody(const uint8_t* body, int length);
    bool writeFrame();
    bool writeHeader();
    void closeFile();

    std::mutex m_lock;
    bool m_started = false;
    std::string m_path;
    FILE* m_file = nullptr;
    uint64_t m_dataBytes = 0;
    int m_fileRate = 0;
    int m_fileChannels = 0;
    int m_code = -1;
    int m_rate = 0;
    int m_channels = 0;
    AVCodecContext* m_decoder = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<int16_t> m_samples;
    std::vector<Korvex::Media::IAudioDec::DecodeProc> m_holders;
    SimAudioOutputStats m_stats;
    std::function<void(const uint8_t*, int)> m_tap;
};

}  // namespace simenc
}  // namespace qzsim

#endif
