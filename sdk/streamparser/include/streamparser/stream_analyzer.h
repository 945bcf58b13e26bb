// The stream engine: detects the format of a byte stream from its first
// data (or takes a fixed type), creates the format parser, feeds it the
// caller's blocks in place and queues the frames it reports until the caller
// fetches them. Everything runs on the caller's thread, one thread at a time
// per engine.
#ifndef STREAMPARSER_STREAM_ANALYZER_H
#define STREAMPARSER_STREAM_ANALYZER_H

#include <cstdint>
#include <deque>
#include <memory>

#include "streamparser/frame_info.h"
#include "streamparser/logic_data.h"
#include "streamparser/sp_runtime.h"
#include "streamparser/stream_parse_base.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

// Makes the parser for a type code (CreateStreamAnalyzerByType unless a test
// gives its own); null when the type has none.
typedef IStreamAnalzyer* (*StreamAnalyzerCreator)(int type);

class CStreamAnalyzer : public IFrameCallBack, public IGetError {
public:
    // Undetected input is kept up to this many bytes, then cut to its last 4.
    static const int32_t kDetectLimit = 0x100000;
    // A parser that keeps more than this is cut back to its last 4 bytes (12).
    static const int32_t kKeepLimit = 32 * 1024 * 1024;

    // bufferSize is a hint that nothing uses.
    explicit CStreamAnalyzer(int32_t bufferSize, StreamAnalyzerCreator creator = CreateStreamAnalyzerByType);
    ~CStreamAnalyzer() override;
    CStreamAnalyzer(const CStreamAnalyzer&) = delete;
    CStreamAnalyzer& operator=(const CStreamAnalyzer&) = delete;

    // Prepares both input buffers; 0 or 13.
    int Init();
    // Fixes the stream type (0 = detect), then Init.
    int InitWithType(int32_t streamType);
    // Drops the frames not fetched yet, then parses block (not copied: it
    // must stay unchanged until its frames were fetched). 0; 15 while the
    // type is not known (the data stays buffered); 13 for a null block or a
    // failed allocation; 12 when the parser kept more than kKeepLimit;
    // else the parser's code (frames delivered before it stay queued).
    int InputData(const uint8_t* block, int32_t length);
    // The input has ended: drops the frames not fetched yet and queues what
    // the parser still holds (a raw stream's last picture, a transport
    // stream's pending frames). 0, or 13 for a failed allocation.
    int InputEnd();
    // The oldest queued frame: 0, or 14 (record untouched) when none is.
    int GetFrame(SPFrameInfo* info);
    // Queues a copy of the record; 13 when no room (the frame is lost).
    int OnFrame(SPFrameInfo* info) override;
    // Keeps a copy of the key; the parser gets it at the next InputData.
    // 0; 6 for a negative length or a null key with a length; 13.
    virtual int SetKey(int32_t keyType, const uint8_t* key, int32_t length);
    // The parser's parameter; the parser is created first when it is not
    // yet (false with the last error set when that fails). False when the
    // type has no parser.
    bool SetParam(const char* name, int64_t value);
    bool GetParam(const char* name, int64_t* value);
    // Drops queued frames and buffered input; the parser and type stay.
    int Reset();
    // Reset, then deletes the parser; later input is accepted and ignored.
    int Close();
    int32_t GetStreamType() const { return m_streamType; }
    int32_t GetLastError() override { return m_error.GetError(); }

    // Queued frames (for tests and diagnostics).
    size_t QueuedFrames() const { return m_frames.size(); }
    // Bytes the input keeps for the next block.
    int32_t KeptBytes() const { return m_input.KeptSize(); }

private:
    int CreateParser();
    // Creates the parser on first need (a setting before any data); false
    // when that failed.
    bool EnsureParser();
    int Fail(int code);

    int32_t m_bufferSize;
    StreamAnalyzerCreator m_creator;
    bool m_created = false;
    CError m_error;
    CLogicData m_input;
    CLogicData m_detectInput;
    std::unique_ptr<IStreamAnalzyer> m_parser;
    std::deque<SPFrameInfo> m_frames;
    int32_t m_streamType = 0;
    int32_t m_keyType = 0;
    CSPByteArray m_key;
    CStreamTypeDetector m_detector;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
