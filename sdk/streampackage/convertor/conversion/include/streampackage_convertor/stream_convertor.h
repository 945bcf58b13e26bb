// The convertor components, made by name through the component registry:
// "StreamToFile" (a live byte stream into a file or file-style chunks),
// "FileToFile" (a recorded file into another container, on a thread of its
// own) and "StreamToStream" (a live byte stream into another stream format).
// Each is created with (source name, target name) and drives one conversion
// of CStreamConvManager. Failures leave a code in the thread's last error.
// One thread at a time per component (FileToFile's own thread aside).
#ifndef STREAMPACKAGE_CONVERTOR_STREAM_CONVERTOR_H
#define STREAMPACKAGE_CONVERTOR_STREAM_CONVERTOR_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "component/component.h"
#include "component/property_map.h"
#include "infra/file.h"
#include "infra/function.h"
#include "infra/thread.h"
#include "memory/packet.h"
#include "streampackage_base/stream_convertor_data.h"

namespace Korvex {
namespace StreamConvertor {

struct CPackageConversion;

// One chunk of output with "fileoffset" and "offsettype" (0 at the offset
// from the start, 1 appended) in the map; the data is valid during the call.
typedef Ravud::TFunction<void, PropertyMap&, IStreamConvertorData&> ConvertorDataCallback;
// A code reported by the writer: 2 unsupported encoding, 7 write failure,
// 14 the stream's key check failed.
typedef Ravud::TFunction<void, int> ConvertorErrorCallback;

// The target code of a name for file targets and for stream targets; -1 for
// an unknown name. Names are compared exactly, in either listed spelling.
int fileTargetOf(const std::string& name);
int streamTargetOf(const std::string& name);

class IStreamToFile : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamToFile";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamToFile* create(const std::string& source, const std::string& target) = 0;
    };
    // Output to the callback instead of a file.
    virtual bool openStream(const ConvertorDataCallback& callback) = 0;
    virtual bool open(const char* path) = 0;
    // False with last error 14 when the key does not match the stream.
    virtual bool inputData(const uint8_t* data, int32_t length) = 0;
    // Writes the tail; "filecount" then holds the files written. True when
    // nothing is open.
    virtual bool close() = 0;
    // "convertmode" 0 or 1 (after open; 1 starts a new file when the video
    // format changes), "preheaderlen" (before open; room for the index at
    // the front of an MP4 file).
    virtual bool setParam(const char* name, int64_t value) = 0;
    // The current index and where it belongs ("seekpos", "seektype").
    virtual bool getOutput(StreamConvertorDataPtr& out, PropertyMap& where) = 0;
    // "encryptkey_aes" with the stream's key.
    virtual bool setExtInfo(const char* name, const uint8_t* data, int32_t length) = 0;
    virtual bool getParam(const char* name, int64_t* value) = 0;
    // After open.
    virtual bool setCallback(const ConvertorErrorCallback& callback) = 0;
};

class IFileToFile : public Component::IUnknown {
public:
    static constexpr const char* iid = "FileToFile";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IFileToFile* create(const std::string& source, const std::string& target) = 0;
    };
    virtual bool openStream(const char* source, const ConvertorDataCallback& callback) = 0;
    virtual bool open(const char* source, const char* destination) = 0;
    // Starts the conversion thread; the error callback may be empty.
    virtual bool start(const ConvertorErrorCallback& callback) = 0;
    // 0..100; 99 until the end of the source was converted.
    virtual bool getProgress(int32_t* progress) = 0;
    virtual bool stop() = 0;
    virtual bool setParam(const char* name, int64_t value) = 0;
    virtual bool getOutput(StreamConvertorDataPtr& out, PropertyMap& where) = 0;
    virtual bool setExtInfo(const char* name, const uint8_t* data, int32_t length) = 0;
    virtual bool getParam(const char* name, int64_t* value) = 0;
};

class IStreamToStream : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamToStream";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamToStream* create(const std::string& source, const std::string& target) = 0;
    };
    virtual bool inputData(const uint8_t* data, int32_t length) = 0;
    // All output since the last call; valid until the next input.
    virtual bool getOutput(StreamConvertorDataPtr& out) = 0;
    virtual bool setParam(const char* name, int64_t value) = 0;
    virtual bool setExtInfo(const char* name, const uint8_t* data, int32_t length) = 0;
    virtual bool getParam(const char* name, int64_t* value) = 0;
    // "ts_new" and "ps_new": bytes are appended with inputRawData, and
    // inputPacket packages the frames found in them into packet.
    virtual bool inputRawData(const uint8_t* data, int32_t length) = 0;
    virtual bool inputPacket(Memory::CPacket& packet) = 0;
};

// The common part of StreamToFile and FileToFile.
class CFileTargetBase {
protected:
    explicit CFileTargetBase(const std::string& target) : m_target(fileTargetOf(target)) {}
    ~CFileTargetBase();
    bool openFile(const char* path);
    bool openCallback(const ConvertorDataCallback& callback);
    bool closeConversion();
    bool setParamCommon(const char* name, int64_t value);
    bool getOutputCommon(StreamConvertorDataPtr& out, PropertyMap& where);
    bool setExtInfoCommon(const char* name, const uint8_t* data, int32_t length);
    bool getParamCommon(const char* name, int64_t* value);
    bool setErrorCallbackCommon(const ConvertorErrorCallback& callback);
    void reportPendingError();
    static void onOutput(const uint8_t* data, uint32_t length, int64_t position, int64_t origin, void* user);
    static void onError(int code, void* user);

    int32_t m_handle = 0;
    int m_target;
    Ravud::CLfsFile m_destination;
    ConvertorErrorCallback m_errorCallback;
    ConvertorDataCallback m_dataCallback;
    PropertyMap m_properties;
    int32_t m_preHeader = 0;
    std::atomic<int> m_pendingError{0};
};

class CStreamToFile : public IStreamToFile, private CFileTargetBase {
public:
    CStreamToFile(const std::string& source, const std::string& target);
    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool openStream(const ConvertorDataCallback& callback) override;
    bool open(const char* path) override;
    bool inputData(const uint8_t* data, int32_t length) override;
    bool close() override;
    bool setParam(const char* name, int64_t value) override;
    bool getOutput(StreamConvertorDataPtr& out, PropertyMap& where) override;
    bool setExtInfo(const char* name, const uint8_t* data, int32_t length) override;
    bool getParam(const char* name, int64_t* value) override;
    bool setCallback(const ConvertorErrorCallback& callback) override;
    int target() const { return m_target; }

private:
    ~CStreamToFile() override = default;
};

class CFileToFile : public IFileToFile, private CFileTargetBase, private Ravud::CThread {
public:
    CFileToFile(const std::string& source, const std::string& target);
    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool openStream(const char* source, const ConvertorDataCallback& callback) override;
    bool open(const char* source, const char* destination) override;
    bool start(const ConvertorErrorCallback& callback) override;
    bool getProgress(int32_t* progress) override;
    bool stop() override;
    bool setParam(const char* name, int64_t value) override;
    bool getOutput(StreamConvertorDataPtr& out, PropertyMap& where) override;
    bool setExtInfo(const char* name, const uint8_t* data, int32_t length) override;
    bool getParam(const char* name, int64_t* value) override;

private:
    ~CFileToFile() override;
    bool openSource(const char* source);
    // The conversion thread: reads the source in 10240-byte blocks, writes
    // the tail at its end and returns.
    void threadProc() override;
    // A source whose frames lie where its layout says (MP4, MOV and ASF) is
    // read frame by frame through its file parser instead. False when the
    // source is not such a file.
    bool convertIndexedFile();

    Ravud::CLfsFile m_source;
    std::string m_sourcePath;
    uint64_t m_sourceLength = 0;
    std::atomic<int32_t> m_progress{0};
    // Written by the thread at the end; "filecount" reads it from then on.
    std::atomic<int32_t> m_finishedFiles{-1};
};

class CStreamToStream : public IStreamToStream {
public:
    CStreamToStream(const std::string& source, const std::string& target);
    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool inputData(const uint8_t* data, int32_t length) override;
    bool getOutput(StreamConvertorDataPtr& out) override;
    bool setParam(const char* name, int64_t value) override;
    bool setExtInfo(const char* name, const uint8_t* data, int32_t length) override;
    bool getParam(const char* name, int64_t* value) override;
    bool inputRawData(const uint8_t* data, int32_t length) override;
    bool inputPacket(Memory::CPacket& packet) override;
    int target() const { return m_target; }

private:
    ~CStreamToStream() override;
    static void onOutput(const uint8_t* data, uint32_t length, void* user);

    int32_t m_handle = 0;
    CPackageConversion* m_package = nullptr;  // targets 15 and 16
    int m_source = 0;
    int m_target = -1;
    std::vector<uint8_t> m_output;
    std::vector<uint8_t> m_handedOut;
};

// Registers the three factories (once per process) and the error texts.
// Any thread; may run any number of times.
void init();

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
