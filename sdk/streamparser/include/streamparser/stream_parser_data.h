// The handle on one frame's bytes that the parser components hand out.
#ifndef STREAMPARSER_STREAM_PARSER_DATA_H
#define STREAMPARSER_STREAM_PARSER_DATA_H

#include <cstdint>

namespace Korvex {
namespace StreamParser {

class IStreamParserData {
public:
    virtual ~IStreamParserData() = default;
    virtual const uint8_t* getData() = 0;
    virtual int32_t getLength() = 0;
};

// Copies nothing: the bytes belong to the engine or the file parser that
// produced the frame and stay valid as long as that producer says.
class CStreamParserDataImpl : public IStreamParserData {
public:
    CStreamParserDataImpl(const uint8_t* data, int32_t length) : m_data(data), m_length(length) {}
    const uint8_t* getData() override { return m_data; }
    int32_t getLength() override { return m_length; }

private:
    const uint8_t* m_data;
    int32_t m_length;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
