// The "FileParser" component: indexes a media file in the background and
// reads single frames back from it. Created by name through the component
// framework with a stream-type name ("UNKNOWN" detects the format). Results
// are bool; failures leave the public code as the thread's last error.
#ifndef STREAMPARSER_FILE_PARSER_H
#define STREAMPARSER_FILE_PARSER_H

#include <cstdint>
#include <mutex>
#include <string>

#include "component/factory.h"
#include "component/property_map.h"
#include "component/unknown.h"
#include "infra/function.h"
#include "memory/shared_ptr.h"
#include "streamparser/file_analyzer.h"
#include "streamparser/stream_parser_data.h"

namespace Korvex {
namespace StreamParser {

// Every operation after release() that an implementation lacks returns
// false with the last error 0x10030010.
class IFileParser : public Component::IUnknown {
public:
    static constexpr const char* iid = "FileParser";

    // Called on the indexing thread for each frame (the bag holds the
    // frame, index and file keys and "process"; data is valid only during
    // the call) and once at the end with only "process" 100 and the file
    // keys. The result is passed on but does not stop the indexing.
    typedef Ravud::TFunction2<bool, PropertyMap&, Memory::TSharedPtr<IStreamParserData>&> IndexProc;

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IFileParser* create(const char* streamType) = 0;
    };

    virtual bool open(const char* path);
    virtual bool close();
    virtual bool startIndex(IndexProc callback);
    virtual bool getProgress(int32_t& percent);
    // Reads back the frame that "fileindex", "fileoffset" and "headerlen" of
    // bag name; data points at its bytes until the next read-back.
    virtual bool getFrameByOffset(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data);
    virtual bool getFileInfo(PropertyMap& bag);
    virtual bool setKey(const char* name, const void* key, int32_t length);
    virtual bool reserved1();
    virtual bool reserved2();
    virtual bool reserved3();
    virtual bool reserved4();
    virtual bool reserved5();
    virtual bool reserved6();
    virtual bool reserved7();
    virtual bool reserved8();
    virtual bool reserved9();
    virtual bool reserved10();
    virtual bool reserved11();
    virtual bool reserved12();
    virtual bool reserved13();
    virtual bool reserved14();
    virtual bool reserved15();
    virtual bool reserved16();
    virtual bool reserved17();
    virtual bool reserved18();
    virtual bool reserved19();
    virtual bool reserved20();
    virtual bool reserved21();
    virtual bool reserved22();
    virtual bool reserved23();
    virtual bool reserved24();

protected:
    ~IFileParser() override = default;
};

// The component over one file engine. open, close, startIndex,
// getProgress, getFrameByOffset and setKey come from one caller thread; the
// index callback runs on the indexing thread until close returns.
class CFileParserImpl : public IFileParser {
public:
    class CFactory : public IFileParser::IFactory {
    public:
        // Registers itself under "FileParser"; the destructor unregisters.
        CFactory();
        ~CFactory() override;
        const char* getClassId() const override { return "Local"; }
        IFileParser* create(const char* streamType) override;
    };

    explicit CFileParserImpl(const char* streamType);

    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool open(const char* path) override;
    bool close() override;
    bool startIndex(IndexProc callback) override;
    bool getProgress(int32_t& percent) override;
    bool getFrameByOffset(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data) override;
    bool getFileInfo(PropertyMap& bag) override;
    bool setKey(const char* name, const void* key, int32_t length) override;

protected:
    ~CFileParserImpl() override;

private:
    static int32_t IndexTrampoline(CFileAnalyzer* engine, SPFrameInfo* frame, SPIndexInfo* index, int32_t progress,
                                   void* user);
    static int32_t FileInfoTrampoline(CFileAnalyzer* engine, SPFileInfo* info, void* user);
    SPFileInfo FileInfoCopy();

    CFileAnalyzer m_engine;
    std::string m_path;
    IndexProc m_callback;
    std::mutex m_infoMutex;  // the summary is written by the indexing thread
    SPFileInfo m_fileInfo;
    int32_t m_streamType;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
