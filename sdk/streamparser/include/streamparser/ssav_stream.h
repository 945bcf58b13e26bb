// The SSAV record stream (type 149): 25-byte "SSAV" record headers with a
// payload each. When the media-header record announces a ZEV payload, the
// payloads go to the ZEV program-stream or private parser and its frames
// are delivered (out of copies valid until the next ParseData); otherwise
// the payloads themselves are the frames. One thread at a time.
#ifndef STREAMPARSER_SSAV_STREAM_H
#define STREAMPARSER_SSAV_STREAM_H

#include <cstdint>
#include <memory>

#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

class CSsavStream : public CStreamParseBase, public IFrameCallBack {
public:
    static constexpr int32_t kHeaderSize = 25;

    CSsavStream();

    int GetStreamType() override { return 149; }
    // Ends the inner parser's input, so that its last frame comes.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool IsSyncCode(uint32_t window) override;
    // A payload length of 0 or less, or above 20 MiB, makes a damaged
    // record that is passed over.
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    void CallBackFrame(SPFrameInfo* info) override;
    void OnParseBegin() override { m_copies.FreeAll(); }
    // Frames of the inner parser.
    int OnFrame(SPFrameInfo* info) override;

    // 144 or 145 for an "IMKH" payload of 40 bytes or more by its system
    // format, -1 when shorter than 40 bytes, else 0.
    static int ClassifyPayload(const uint8_t* payload, int32_t length);
    int InnerType() const { return m_innerType; }

private:
    int m_innerType = 0;
    bool m_started = false;
    std::unique_ptr<IStreamAnalzyer> m_inner;
    int m_innerKind = 0;
    CLogicData m_innerData;
    CSPBufferList m_copies;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
