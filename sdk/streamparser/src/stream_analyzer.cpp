/*
 * Turns blocks of stream bytes into queued frames. Each block goes into m_input and, until
 * m_created is set, also into m_detectInput, from which the detector picks a type if none was
 * fixed. The creator then supplies a parser, which reads m_input and hands frames back through
 * OnFrame into m_frames, where GetFrame takes them out in order. An Init method must run before
 * the first input, and the queue must be drained between blocks, since InputData and InputEnd
 * clear it.
 */
#include "streamparser/stream_analyzer.h"

#include <new>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

CStreamAnalyzer::CStreamAnalyzer(int32_t bufferSize, StreamAnalyzerCreator creator)
    : m_bufferSize(bufferSize), m_creator(creator != nullptr ? creator : CreateStreamAnalyzerByType)
{
}

CStreamAnalyzer::~CStreamAnalyzer() { Close(); }

int CStreamAnalyzer::Fail(int code)
{
    m_error.SetError(code);
    return code;
}

int CStreamAnalyzer::Init()
{
    m_detectInput.Init(m_bufferSize);
    return m_input.Init(m_bufferSize);
}

int CStreamAnalyzer::InitWithType(int32_t streamType)
{
    m_streamType = streamType;
    return Init();
}

int CStreamAnalyzer::CreateParser()
{
    // A detected type is kept, so if the parser's Init fails, the next attempt skips detection.
    if (m_streamType == SP_STREAM_UNKNOWN) {
        m_streamType = m_detector.Detect(&m_detectInput);
    }
    if (m_streamType != SP_STREAM_UNKNOWN) {
        m_parser.reset(m_creator(m_streamType));
        if (m_parser == nullptr) {
            // A type without a parser counts as success: the caller sets m_created, and later
            // blocks are accepted without yielding frames.
            return SP_OK;
        }
        if (m_parser->Init() != SP_OK) {
            m_parser.reset();
            return SP_ERR_MEMORY;
        }
        return SP_OK;
    }
    // Still unknown: gather the stream (up to kDetectLimit) so that the
    // parser, once there is one, starts at its beginning.
    const int32_t size = m_input.GetSize();
    if (size > kDetectLimit) {
        // Consume takes the position from which bytes stay: size - 4 keeps the last four, while
        // the 0 below keeps them all.
        m_input.Consume(size - 4);
        m_detectInput.Clear();
    } else {
        m_input.Consume(0);
    }
    return SP_ERR_NOT_DETECTED;
}

int CStreamAnalyzer::InputData(const uint8_t* block, int32_t length)
{
    m_frames.clear();
    int result = m_input.Attach(block, length);
    if (result != SP_OK) {
        return Fail(result);
    }
    if (!m_created) {
        result = m_detectInput.Attach(block, length);
        if (result != SP_OK) {
            return Fail(result);
        }
        result = CreateParser();
        if (result != SP_OK) {
            return Fail(result);
        }
        m_created = true;
    }
    if (m_parser == nullptr) {
        return SP_OK;
    }
    // Handed over before each parse, so a key set between blocks takes effect with the next one.
    m_parser->SetKey(m_keyType, m_key.Data(), m_key.Length());
    result = m_parser->ParseData(&m_input, this);
    if (result != SP_OK) {
        return Fail(result);
    }
    // A parser waiting for a length that never comes must not buffer
    // without end.
    if (m_input.KeptSize() > kKeepLimit) {
        // Only the last four bytes stay. Frames this call queued before the overflow can still be
        // fetched.
        m_input.Consume(m_input.GetSize() - 4);
        return Fail(SP_ERR_OVERFLOW);
    }
    return SP_OK;
}

int CStreamAnalyzer::InputEnd()
{
    m_frames.clear();
    if (m_parser == nullptr) {
        return SP_OK;
    }
    m_parser->SetKey(m_keyType, m_key.Data(), m_key.Length());
    const int result = m_parser->ParseEnd(&m_input, this);
    return result != SP_OK ? Fail(result) : SP_OK;
}

int CStreamAnalyzer::GetFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (m_frames.empty()) {
        return SP_ERR_NO_FRAME;
    }
    *info = m_frames.front();
    m_frames.pop_front();
    return SP_OK;
}

int CStreamAnalyzer::OnFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    try {
        m_frames.push_back(*info);
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    return SP_OK;
}

int CStreamAnalyzer::SetKey(int32_t keyType, const uint8_t* key, int32_t length)
{
    m_keyType = keyType;
    int result = m_key.Alloc(length);
    if (result == SP_OK) {
        result = m_key.Assign(key, length);
    }
    return result;
}

bool CStreamAnalyzer::EnsureParser()
{
    // A parameter may arrive before any data. With a fixed type the parser is created here;
    // otherwise detection has to succeed first.
    if (!m_created) {
        int result = CreateParser();
        if (result != SP_OK) {
            Fail(result);
            return false;
        }
        m_created = true;
    }
    return true;
}

bool CStreamAnalyzer::SetParam(const char* name, int64_t value)
{
    if (!EnsureParser()) {
        return false;
    }
    return m_parser != nullptr && m_parser->SetParam(name, value);
}

bool CStreamAnalyzer::GetParam(const char* name, int64_t* value)
{
    if (!EnsureParser()) {
        return false;
    }
    return m_parser != nullptr && value != nullptr && m_parser->GetParam(name, value);
}

int CStreamAnalyzer::Reset()
{
    // The parser, the stream type and m_created stay, so after a plain Reset the next block goes
    // to the same parser.
    m_frames.clear();
    m_input.Clear();
    return SP_OK;
}

int CStreamAnalyzer::Close()
{
    Reset();
    m_parser.reset();
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
