// The "StreamParser" component: a byte stream of any supported format in,
// frames with their named values out. Created by name through the component
// framework with a stream-type name ("UNKNOWN" detects the format). Results
// are bool; failures leave the public code as the thread's last error.
#ifndef STREAMPARSER_STREAM_PARSER_H
#define STREAMPARSER_STREAM_PARSER_H

#include <cstdint>

#include "component/factory.h"
#include "component/property_map.h"
#include "component/unknown.h"
#include "memory/shared_ptr.h"
#include "streamparser/stream_analyzer.h"
#include "streamparser/stream_parser_data.h"

namespace Korvex {
namespace StreamParser {

// Every operation after release() that an implementation lacks returns
// false with the last error 0x10030010. One thread at a time per object.
class IStreamParser : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamParser";

    class IFactory : public Component::IFactoryUnknown {
    public:
        // A new object with one reference; null when it could not be made.
        virtual IStreamParser* create(const char* streamType) = 0;
    };

    // Parses a block in place: it must stay unchanged until the frames of
    // this input were fetched.
    virtual bool inputData(const void* data, int32_t length);
    // The next frame: its keys are written into bag (keys of earlier frames
    // stay) and data points at its bytes until the next inputData or reset.
    virtual bool getFrame(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data);
    virtual bool reset();
    virtual bool setParam(const char* name, int64_t value);
    virtual bool getParam(const char* name, int64_t& value);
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
    virtual bool reserved25();

protected:
    ~IStreamParser() override = default;
};

// The component over one stream engine. creator is for tests that bring a
// parser of their own; the factory passes the library's.
class CStreamParserImpl : public IStreamParser {
public:
    class CFactory : public IStreamParser::IFactory {
    public:
        // Registers itself under "StreamParser"; the destructor unregisters.
        CFactory();
        ~CFactory() override;
        const char* getClassId() const override { return "Local"; }
        IStreamParser* create(const char* streamType) override;
    };

    explicit CStreamParserImpl(const char* streamType, StreamAnalyzerCreator creator = CreateStreamAnalyzerByType);

    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool inputData(const void* data, int32_t length) override;
    bool getFrame(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data) override;
    bool reset() override;
    bool setParam(const char* name, int64_t value) override;
    bool getParam(const char* name, int64_t& value) override;
    bool setKey(const char* name, const void* key, int32_t length) override;

    // The engine's internal codes (for tests).
    int32_t streamType() const { return m_engine.GetStreamType(); }

protected:
    ~CStreamParserImpl() override = default;

private:
    CStreamAnalyzer m_engine;
};

// Registers the "StreamParser" and "FileParser" factories (first call only)
// and the texts of the public codes 0-9 (every call). Any thread.
void registerStreamParserComponents();

// A creation name to the internal stream-type code: exact and
// case-sensitive; 0 (detect) for "UNKNOWN" and unknown names. Any thread.
int32_t StreamTypeNameToCode(const char* name);

// An internal result code to its public number.
int32_t ErrorCodeToPublic(int32_t code);

}  // namespace StreamParser
}  // namespace Korvex

#endif
