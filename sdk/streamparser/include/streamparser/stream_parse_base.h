// The base of the stream parsers: a scan loop that finds frame heads with a
// 32-bit sliding window, lets the derived class build and check each frame,
// resynchronises on damaged data, reports each frame's position and keeps
// the unfinished tail for the next call. Parsers run on the caller's thread,
// one thread at a time per parser.
#ifndef STREAMPARSER_STREAM_PARSE_BASE_H
#define STREAMPARSER_STREAM_PARSE_BASE_H

#include <cstdint>

#include "streamparser/frame_info.h"
#include "streamparser/logic_data.h"

namespace Korvex {
namespace StreamParser {

// Receives frames. The record and the bytes it points to are valid only
// during the call (bytes held in the CLogicData until the next Attach).
class IFrameCallBack {
public:
    virtual ~IFrameCallBack() = default;
    // The result is ignored by the parsers.
    virtual int OnFrame(SPFrameInfo* info) = 0;
};

class IStreamAnalzyer {
public:
    virtual ~IStreamAnalzyer() = default;
    // Parses what data holds and keeps the unfinished tail in it. A result
    // code of the library.
    virtual int ParseData(CLogicData* data, IFrameCallBack* callback) = 0;
    // The internal stream-type code.
    virtual int GetStreamType() = 0;
    virtual bool GetParam(const char* name, int64_t* value) { return true; }
    virtual bool SetParam(const char* name, int64_t value) { return true; }
    virtual int Init() { return 0; }
    // The input has ended; nothing is flushed by default.
    virtual int ParseEnd(CLogicData* data, IFrameCallBack* callback) { return 0; }
    virtual int SetKey(int keyType, const uint8_t* key, int keyLength) { return 0; }
};

class CStreamParseBase : public IStreamAnalzyer {
public:
    // The scan loop. 6 for a null argument, else the result of keeping the
    // tail (CLogicData::Consume); an input of fewer than four bytes is kept
    // whole.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;

    // Accepts the windows that start a frame and remembers the accepted one
    // as the current magic.
    virtual bool IsFrameHead(uint32_t window) = 0;
    // Fills info for the frame whose head starts at position; false when
    // more input is needed, true when info is final (perhaps damaged). A
    // true result must leave frame and body inside the data given.
    virtual bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) = 0;
    // Validates a frame left with valid 0; sets a non-zero valid on failure.
    virtual void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) = 0;
    // Accepts the windows that may follow a frame.
    virtual bool IsSyncCode(uint32_t window) = 0;
    virtual void CallBackFrame(SPFrameInfo* info);
    virtual void OnParseBegin() {}
    // Frame length up to the first byte of the sync code that ends at
    // syncEnd (the position of its last byte).
    virtual void SetFrameLength(int32_t start, uint32_t window, int32_t syncEnd, SPFrameInfo* info);
    virtual void OnParseEnd() {}
    // Finds where a damaged frame ends: the next sync code after its head.
    // False when the data ends first.
    virtual bool SearchNextFrame(CLogicData* data, int32_t start, SPFrameInfo* info);

protected:
    IFrameCallBack* m_callback = nullptr;
    uint32_t m_magic = 0;
};

// What a video frame inherits from the stream's last I frame: encoding,
// deinterlace, size, media flag and rate.
void InheritVideoTemplate(const SPFrameInfo& from, SPFrameInfo* info);

// Per-kind frame counters and the description of the last video I frame,
// which later frames of the same stream inherit.
class CFrameHelper {
public:
    CFrameHelper();
    virtual ~CFrameHelper() = default;

    // A video I frame (rate 25 when it gives none) becomes the template;
    // any other frame takes the encoding, deinterlace, size, media flag and
    // rate of the template.
    void FillVideoInfo(SPFrameInfo* info);

protected:
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    uint32_t m_dataCount = 0;
    SPFrameInfo m_template;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
