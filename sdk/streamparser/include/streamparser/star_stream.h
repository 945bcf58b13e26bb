// The STAR stream (type 146): "FGGF" index blocks, each announcing the
// frames that follow it back to back by length, time, coding and kind.
// Frames of other formats inside (ZEV program stream or private, the
// maker's private frames, LIYUAN H.264) go through their parsers; frames
// that need their own bytes are handed out of copies valid until the next
// ParseData. One thread at a time.
#ifndef STREAMPARSER_STAR_STREAM_H
#define STREAMPARSER_STAR_STREAM_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "streamparser/kxav_stream.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"
#include "streamparser/zev_private_stream.h"
#include "streamparser/zev_ps_stream.h"

namespace Korvex {
namespace StreamParser {

class CStarStream : public CStreamParseBase, public IFrameCallBack {
public:
    static constexpr int32_t kBlockHeader = 20;
    static constexpr int32_t kEntrySize = 20;

    CStarStream();

    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 146; }
    bool IsFrameHead(uint32_t window) override;
    bool IsSyncCode(uint32_t window) override { return IsFrameHead(window); }
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    void OnParseBegin() override { m_copies.FreeAll(); }
    // The block at *position; false when its bytes are not all there.
    // Blocks announcing no frames (an entry count of 0 or less) are passed
    // over.
    virtual bool ReadIndexBlock(CLogicData* data, int32_t* position);
    // The next announced frame at position; false when it is not all there.
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CallBackFrame(SPFrameInfo* info) override;
    // Frames of the ZEV program-stream sub-parser.
    int OnFrame(SPFrameInfo* info) override;

    int32_t FrameRate() const { return m_rate; }
    // While a frame of a ZEV program-stream STAR frame is being reported:
    // the sub-parser's state before that STAR frame, the STAR frame's number
    // among those demultiplexed (from 1) and the frame's place among what it
    // gave (from 0). False at other times.
    bool ZevPsReport(CMPEG2PSDemux::UnitState* before, int64_t* unit, int32_t* place) const;

private:
    struct Entry {
        int32_t length;
        int32_t timeOffset;
        char code[4];
        uint16_t width;
        uint16_t height;
        int16_t kind;
    };

    // The work buffer as a kept copy: frame then extra bytes.
    const uint8_t* KeepWork();

    int32_t m_remaining = 0;
    int32_t m_baseTime = 0;
    std::deque<Entry> m_pending;
    int32_t m_rate = 0;
    int32_t m_videoCounter = 1;
    SPFrameInfo m_template;
    SPFrameInfo m_saved;
    std::vector<uint8_t> m_work;
    CSPBufferList m_copies;
    std::unique_ptr<CZevPsStream> m_zevPs;
    CMPEG2PSDemux::UnitState m_zevPsBefore;
    int64_t m_zevPsUnit = 0;
    int32_t m_zevPsPlace = 0;
    bool m_inZevPsReport = false;
    std::unique_ptr<CZevPrivateStream> m_zevPrivate;
    std::unique_ptr<CKXAVStream> m_kxav;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
