// The maker's older device streams, all behind 00 00 01 Fx start codes:
// "NEW" frames in three header layouts, "KXPT" MPEG-4 records, "HB" video
// sent as 1040-byte chunks of an MPEG-4 elementary stream, and the chooser
// that reads the audio frames which may come first and picks the parser at
// the first video header. No parser writes into the caller's bytes; lengths
// of 0 or above 20 MiB are damaged frames. At the end of the input
// (ParseEnd) the last frame is delivered. One thread at a time.
#ifndef STREAMPARSER_KX_OLD_STREAM_H
#define STREAMPARSER_KX_OLD_STREAM_H

#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/raw_es_stream.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

// Header layouts of the NEW stream.
enum {
    SP_OLD_KXPT = 3,
    SP_OLD_NEW_A = 4,
    SP_OLD_HB = 5,
    SP_OLD_NEW_B = 192,
    SP_OLD_NEW_C = 193
};

// Lengths from the stream above this are damaged frames.
constexpr int32_t kOldMaxFrameLength = 20971520;

class CNewStream : public CStreamParseBase, public CFrameHelper {
public:
    // layout SP_OLD_NEW_A, _B or _C.
    explicit CNewStream(int layout) : m_layout(layout) {}

    int GetStreamType() override { return 4; }
    // Ends the last frame and delivers it.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    bool IsSyncCode(uint32_t window) override;
    // Numbers video frames with a size, drops those with a width but no
    // height, numbers audio and data frames by kind.
    void CallBackFrame(SPFrameInfo* info) override;

    int Layout() const { return m_layout; }

private:
    bool BuildIFrame(CLogicData* data, int32_t position, int32_t headerLength, SPFrameInfo* info);
    bool BuildPFrame(CLogicData* data, int32_t position, int32_t headerLength, SPFrameInfo* info);
    bool BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info);
    bool BuildDataFrame(CLogicData* data, int32_t position, SPFrameInfo* info);

    int m_layout;
};

class CKXPTStream : public CStreamParseBase, public CFrameHelper {
public:
    int GetStreamType() override { return 3; }
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    bool IsSyncCode(uint32_t window) override;

private:
    bool BuildVideoRecord(CLogicData* data, int32_t position, SPFrameInfo* info);
    bool BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info);
    void AnalyseMpeg4Payload(const uint8_t* payload, int32_t length, SPFrameInfo* info);

    CMPEG4ESParser m_es;
};

// The MPEG-4 cutter inside the HB parser: audio heads carry 16-byte headers
// and are not checked for a following sync code.
class CRawMPEG4StreamEx : public CRawMPEG4Stream {
public:
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
};

class CHBStream : public CStreamParseBase, public IFrameCallBack {
public:
    CHBStream();

    int GetStreamType() override { return 5; }
    int Init() override;
    // Ends the last chunk and the last MPEG-4 frame and delivers them.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    bool IsSyncCode(uint32_t window) override;
    void CallBackFrame(SPFrameInfo* info) override;
    void OnParseBegin() override { m_copies.FreeAll(); }
    // Own chunks and audio frames, and the inner parser's MPEG-4 frames.
    int OnFrame(SPFrameInfo* info) override;
    // Delivery restarts as after construction.
    int Reset();

    // 0 waiting to restart, 1 waiting for an I frame, 2 delivering.
    int State() const { return m_state; }

private:
    bool BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info);
    bool BuildVideoChunk(CLogicData* data, int32_t position, SPFrameInfo* info);
    void CheckVideoSequence(SPFrameInfo* info);
    void OnHBFrame(SPFrameInfo* info);
    void OnMpeg4Frame(SPFrameInfo* info);

    uint32_t m_audioCount = 1;
    // Sequence numbers may start at 0, so "none" is a flag of its own.
    bool m_haveLast = false;
    uint32_t m_lastSequence = 0;
    bool m_inInner = false;  // frames now come from the inner parser
    bool m_restart = false;  // a copy failed during the inner pass
    SPFrameInfo m_template;
    CRawMPEG4StreamEx m_inner;
    CLogicData m_innerData;
    int m_state = 2;
    CSPBufferList m_copies;
};

// Stream type 194: audio frames until the first video header, which picks
// the NEW, KXPT or HB parser; that parser then gets all input, the buffered
// audio frames before the header included.
class CKXOldStream : public IStreamAnalzyer {
public:
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    // The chosen parser's type; 0 before.
    int GetStreamType() override;
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;

    // The chosen kind (SP_OLD_*), 0 before.
    int Kind() const { return m_kind; }
    IStreamAnalzyer* SubParser() { return m_sub.get(); }
    // -1 before the audio layout is chosen, 0 8-byte, 1 16-byte headers.
    int AudioLayout() const { return m_audioLayout; }

    // The kind a video header at position gives: 0 when it fits none or
    // when the bytes it needs are not there yet (*more set then).
    static int ClassifyHeader(CLogicData* data, uint32_t window, int32_t position, bool* more);

private:
    struct Pending {
        SPFrameInfo info;
        int32_t framePos;
        int32_t bodyPos;
    };

    int ParseAudioOnly(CLogicData* data, IFrameCallBack* callback);
    // 0 read, 1 need more data.
    int ReadAudio(CLogicData* data, int32_t position, int layout, SPFrameInfo* info);
    bool NextIsAudio(CLogicData* data, int32_t position, int32_t length);
    int StartSubParser(int kind, CLogicData* data, IFrameCallBack* callback);
    void FlushPending(CLogicData* data, IFrameCallBack* callback);

    std::unique_ptr<IStreamAnalzyer> m_sub;
    int m_kind = 0;
    uint32_t m_audioCounter = 1;
    int m_audioLayout = -1;
    std::vector<Pending> m_pending;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
