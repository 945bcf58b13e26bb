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

}  // namespace testsupport

#endif
