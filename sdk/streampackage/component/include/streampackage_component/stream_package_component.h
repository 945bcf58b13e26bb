// The "StreamPackage" component: a packager chosen by format name behind a
// reference-counted interface. Frames arrive with a property map that names
// their kind, codec and times; each frame's output is handed back through
// getOutput. One thread at a time per component.
#ifndef STREAMPACKAGE_COMPONENT_STREAM_PACKAGE_COMPONENT_H
#define STREAMPACKAGE_COMPONENT_STREAM_PACKAGE_COMPONENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "component/component.h"
#include "component/property_map.h"
#include "memory/packet.h"
#include "memory/shared_ptr.h"
#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

// One block of output. It does not own the bytes: they belong to the
// packager and stay valid until the next call that feeds the same component.
class IStreamPackageData {
public:
    virtual ~IStreamPackageData() = default;
    virtual const uint8_t* getData() = 0;
    virtual uint32_t getLength() = 0;
};

class CStreamPackageDataImpl : public IStreamPackageData {
public:
    CStreamPackageDataImpl(const uint8_t* data, uint32_t length) : m_data(data), m_length(length) {}
    const uint8_t* getData() override { return m_data; }
    uint32_t getLength() override { return m_length; }

private:
    const uint8_t* m_data;
    uint32_t m_length;
};

typedef Memory::TSharedPtr<IStreamPackageData> StreamPackageDataPtr;

// Last-error codes of the package components.
enum : uint32_t {
    errPackageNone = 1,       // no packager
    errPackageRefused = 4,    // the packager refused the frame or the query
    errPackageFile = 5,       // no path, or the file could not be opened
    errPackageNoOutput = 10,  // no output waiting
};

class IStreamPackage : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamPackage";

    class IFactory : public Component::IFactoryUnknown {
    public:
        // A component for the format name ("ts", "PS", ...); one without a
        // packager for an unknown name.
        virtual IStreamPackage* create(const std::string& name) = 0;
    };

    virtual bool inputFrame(const uint8_t* data, uint32_t length, PropertyMap& frame) = 0;
    virtual bool getOutput(StreamPackageDataPtr& out) = 0;
    virtual bool inputFrameTo(const uint8_t* data, uint32_t length, PropertyMap& frame, Memory::CPacket& packet) = 0;
    virtual bool setParam(const char* name, int64_t value) = 0;
    virtual bool getParam(const char* name, int64_t& value) = 0;
    virtual bool setParamData(const char* name, const uint8_t* data, uint32_t length) = 0;
    virtual bool getParamData(const char* name, StreamPackageDataPtr& out) = 0;
    virtual bool getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) = 0;
};

class CStreamPackage : public IStreamPackage {
public:
    explicit CStreamPackage(const std::string& name);

    void destroy() override;
    Ravud::CVersion getVersion() const override;

    bool inputFrame(const uint8_t* data, uint32_t length, PropertyMap& frame) override;
    bool getOutput(StreamPackageDataPtr& out) override;
    bool inputFrameTo(const uint8_t* data, uint32_t length, PropertyMap& frame, Memory::CPacket& packet) override;
    bool setParam(const char* name, int64_t value) override;
    bool getParam(const char* name, int64_t& value) override;
    bool setParamData(const char* name, const uint8_t* data, uint32_t length) override;
    bool getParamData(const char* name, StreamPackageDataPtr& out) override;
    bool getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    // The package type of the name, or -1 for an unknown name.
    static int packageTypeOf(const std::string& name);

private:
    ~CStreamPackage() override;
    static void onOutput(SGOutputInfo* output, void* user);

    CPackage* m_package = nullptr;
    const uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    bool m_ready = false;
};

// The parts of a frame record that a property map describes.
enum FrameMapMode {
    FRAME_MAP_INPUT,     // inputFrame: audio bit rate and multi-channel keys
    FRAME_MAP_INPUT_TO,  // inputFrameTo: foreign-stream keys
};

// Fills frame (zeroed first) from the map: "frametype", "framesubtype" and
// "encodetype" are read with insert-on-read and translated to the writers'
// numbering; the other keys only when present. A block list goes to blocks,
// which must outlive the use of frame.
void frameInfoFromMap(PropertyMap& map, const uint8_t* data, uint32_t length, uint32_t sizeField, FrameMapMode mode,
                      SGFrameInfo& frame, std::vector<SGBlockEntry>& blocks);

// The writers' encode type of a stream parser's public number; 0 for none.
int32_t internalEncodeType(int64_t publicType);

// Registers the "StreamPackage" and "FilePackage" factories (once per process) and the creators
// of the packagers linked here. Any thread.
void init();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
