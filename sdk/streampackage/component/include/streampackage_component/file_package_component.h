// The "FilePackage" component: a file packager chosen by format name that
// writes into a file, or hands each block with its file position to the
// caller's callback. One thread at a time per component; the output runs
// inside the call that produced it.
#ifndef STREAMPACKAGE_COMPONENT_FILE_PACKAGE_COMPONENT_H
#define STREAMPACKAGE_COMPONENT_FILE_PACKAGE_COMPONENT_H

#include <string>

#include "infra/file.h"
#include "infra/function.h"
#include "streampackage_component/stream_package_component.h"

namespace Korvex {
namespace StreamPackage {

// Receives a block with "fileoffset" (its position) and "offsettype" (0 from
// the start of the file, 1 appended at the end) in the map.
typedef Ravud::TFunction<void, PropertyMap&, IStreamPackageData&> FilePackageCallback;

class IFilePackage : public Component::IUnknown {
public:
    static constexpr const char* iid = "FilePackage";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IFilePackage* create(const std::string& name) = 0;
    };

    virtual bool setCallback(const FilePackageCallback& callback) = 0;
    virtual bool open(const char* path) = 0;
    virtual bool inputFrame(const uint8_t* data, uint32_t length, PropertyMap& frame) = 0;
    virtual bool close() = 0;
    // The packager's index block and where it belongs ("seekpos", "seektype").
    virtual bool getIndexData(StreamPackageDataPtr& out, PropertyMap& where) = 0;
    virtual bool getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) = 0;
};

class CFilePackage : public IFilePackage {
public:
    explicit CFilePackage(const std::string& name);

    void destroy() override;
    Ravud::CVersion getVersion() const override;

    bool setCallback(const FilePackageCallback& callback) override;
    bool open(const char* path) override;
    bool inputFrame(const uint8_t* data, uint32_t length, PropertyMap& frame) override;
    bool close() override;
    bool getIndexData(StreamPackageDataPtr& out, PropertyMap& where) override;
    bool getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    // The package type of a file format name, or -1.
    static int packageTypeOf(const std::string& name);

private:
    ~CFilePackage() override;
    static void onOutput(SGOutputInfo* output, void* user);
    void start();

    CPackage* m_package = nullptr;
    const uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    Ravud::CLfsFile m_file;
    FilePackageCallback m_callback;
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
