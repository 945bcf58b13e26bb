// The packagers' handle interface for tests: a packager whose output records
// go to a function of the suite, and the frame records the suites feed.
#ifndef TESTSUPPORT_PACKAGE_SINK_H
#define TESTSUPPORT_PACKAGE_SINK_H

#include <cstdint>
#include <functional>
#include <vector>

#include "streampackage_base/stream_package.h"

namespace testsupport {

// A packager of one type made after registerPackagers ran. release closes
// it (unless finish did) and destroys it; closing may still write output, so
// a class that keeps the output calls release in its own destructor.
class PackageSink {
public:
    using Output = std::function<void(Korvex::StreamPackage::SGOutputInfo& output)>;

    PackageSink(int type, void (*registerPackagers)(), Output output, uint32_t callbacksSize = 0)
        : m_output(std::move(output))
    {
        registerPackagers();
        Korvex::StreamPackage::SGPackageCallbacks callbacks = {};
        callbacks.size = callbacksSize;
        callbacks.user = this;
        callbacks.output = [](Korvex::StreamPackage::SGOutputInfo* out, void* user) {
            static_cast<PackageSink*>(user)->m_output(*out);
        };
        handle = Korvex::StreamPackage::stream_package_create(type, &callbacks);
    }
    ~PackageSink() { release(); }
    PackageSink(const PackageSink&) = delete;
    PackageSink& operator=(const PackageSink&) = delete;

    int feed(const Korvex::StreamPackage::SGFrameInfo& frame)
    {
        return Korvex::StreamPackage::stream_package_input_frame(handle, &frame);
    }
    int finish()
    {
        closed = true;
        return Korvex::StreamPackage::stream_package_close(handle);
    }
    void release()
    {
        if (handle != nullptr) {
            if (!closed) {
                Korvex::StreamPackage::stream_package_close(handle);
            }
            Korvex::StreamPackage::stream_package_destroy(handle);
            handle = nullptr;
        }
    }

    Korvex::StreamPackage::StreamPackageHandle handle = nullptr;
    bool closed = false;

private:
    Output m_output;
};

// A frame record of the kind and encoding over data, which must outlive it.
inline Korvex::StreamPackage::SGFrameInfo frameRecord(const std::vector<uint8_t>& data, int32_t frameType,
                                                      int32_t encode)
{
    Korvex::StreamPackage::SGFrameInfo f = {};
    f.size = Korvex::StreamPackage::SG_FRAME_INFO_SIZE;
    f.data = data.data();
    f.length = static_cast<uint32_t>(data.size());
    f.frameType = frameType;
    f.encodeType = encode;
    return f;
}

// Feeds 25 fps H.264 pictures of 320x240 (key flags and presentation delays
// per picture) and AAC frames of 1024 samples in time order, as a muxer gets
// them from a live source. The first result other than 0, else 0.
inline int feedAvInTimeOrder(const std::vector<std::vector<uint8_t>>& video, const std::vector<bool>& keys,
                             const std::vector<uint32_t>& delays, const std::vector<std::vector<uint8_t>>& audio,
                             uint32_t sampleRate, uint32_t channels,
                             const std::function<int(const Korvex::StreamPackage::SGFrameInfo&)>& feed)
{
    using namespace Korvex::StreamPackage;
    size_t v = 0;
    size_t a = 0;
    while (v < video.size() || a < audio.size()) {
        SGFrameInfo f;
        if (v < video.size() && (a >= audio.size() || v * 40 <= a * 1024 * 1000 / sampleRate)) {
            f = frameRecord(video[v], SG_FRAME_VIDEO, SG_ENC_H264);
            f.frameSubType = keys[v] ? 0 : 1;
            f.frameRate = 25;
            f.width = 320;
            f.height = 240;
            f.presentationDelay = delays[v];
            ++v;
        } else {
            f = frameRecord(audio[a], SG_FRAME_AUDIO, SG_ENC_AAC);
            f.samplesPerSec = sampleRate;
            f.bitsPerSample = 16;
            f.channels = channels;
            ++a;
        }
        const int result = feed(f);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

}  // namespace testsupport

#endif
