// Internal stream-type codes, the detector that finds a stream's type from
// its first bytes, and the factory that makes the stream parser of a type.
#ifndef STREAMPARSER_STREAM_TYPE_H
#define STREAMPARSER_STREAM_TYPE_H

#include <cstdint>

#include "streamparser/logic_data.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

// Internal stream-type codes; every parser reports its own in the frame
// record's streamType.
enum StreamTypeCode {
    SP_STREAM_UNKNOWN = 0,
    SP_STREAM_MPEG4_OLD = 1,
    SP_STREAM_KXPT = 3,
    SP_STREAM_NEW = 4,
    SP_STREAM_HB = 5,
    SP_STREAM_AUDIO = 6,
    SP_STREAM_PS = 7,
    SP_STREAM_KXAV = 8,
    SP_STREAM_ASF = 9,
    SP_STREAM_RAW = 11,
    SP_STREAM_TS = 12,
    SP_STREAM_SVC = 13,
    SP_STREAM_AVI = 14,
    SP_STREAM_MP4 = 15,
    SP_STREAM_CGI = 16,
    SP_STREAM_WAV = 17,
    SP_STREAM_FLV = 18,
    SP_STREAM_MKV = 19,
    SP_STREAM_RTP = 20,
    SP_STREAM_MPEG4 = 21,
    SP_STREAM_H264 = 22,
    SP_STREAM_H265 = 23,
    SP_STREAM_MPEG2 = 25,
    SP_STREAM_SVAC = 26,
    SP_STREAM_VOB = 28,
    SP_STREAM_RM = 30,
    SP_STREAM_KXPS = 31,
    SP_STREAM_HENGYI = 129,
    SP_STREAM_HUANGHE = 130,
    SP_STREAM_LANGCHI = 131,
    SP_STREAM_TDWY = 132,
    SP_STREAM_DALI = 133,
    SP_STREAM_LVFF = 134,
    SP_STREAM_H3C = 135,
    SP_STREAM_FENGDA = 136,
    SP_STREAM_MDVRX = 137,
    SP_STREAM_PU8000 = 138,
    SP_STREAM_DVR = 139,
    SP_STREAM_IFV = 140,
    SP_STREAM_264DV = 141,
    SP_STREAM_ZWSJ = 142,
    SP_STREAM_SANLI = 143,
    SP_STREAM_ZEV_PRIVATE = 144,
    SP_STREAM_ZEV_PS = 145,
    SP_STREAM_STAR = 146,
    SP_STREAM_LIYUAN = 147,
    SP_STREAM_KAER = 148,
    SP_STREAM_SSAV = 149,
    SP_STREAM_ZLAV = 150,
    SP_STREAM_KX_OLD = 194
};

// Finds the type of a stream from its buffered first bytes. Counters and the
// start-code statistics accumulate over calls, so markers that must repeat
// may be found across inputs. One per engine; one thread at a time.
class CStreamTypeDetector {
public:
    // Data below this many bytes is not scanned.
    static const int32_t kMinBytes = 4096;

    CStreamTypeDetector() = default;

    // The type code, or 0 while none is found. Keeps (CLogicData::Consume)
    // everything below kMinBytes; else from the start of the deciding
    // window, or the last three bytes when no window decided.
    int Detect(CLogicData* data);
    // One window's tests: the magic tests, then the start-code statistics.
    int CheckWindow(CLogicData* data, uint32_t window, int32_t position);
    // The magic tests of one window; 0 when this window decides nothing.
    int CheckMagic(CLogicData* data, uint32_t window, int32_t position);
    // The elementary-stream type that the start codes seen so far suggest.
    int CheckElementaryStream() const;
    // Whether the last Detect's answer may change once more of the stream
    // is there: nothing found yet, an answer from the start-code statistics
    // while a repeating marker was seen below its count, or a test that
    // needed bytes past the data before the answer was reached.
    bool Tentative() const { return m_tentative; }

private:
    int CheckTail(CLogicData* data, uint32_t window, int32_t position);
    bool OldFormatHeader(CLogicData* data, uint32_t window, int32_t position, int layout);
    bool KxptHeader(CLogicData* data, int32_t position);
    bool ProgramStreamChain(CLogicData* data, int32_t position);
    void AddStartCode(uint8_t code);
    // Bytes at a position, noting when they lie past the data.
    const uint8_t* BytesAt(CLogicData* data, int64_t position, int32_t n);
    bool Be32At(CLogicData* data, int64_t position, uint32_t* out);
    // A repeating marker has been seen (below its count, or it decided).
    bool Counting() const;

    bool m_lacking = false;
    bool m_tentative = true;

    int32_t m_dvr = 0;
    int32_t m_jvs = 0;
    int32_t m_h3c = 0;
    int32_t m_f2 = 0;
    int32_t m_kxpt = 0;
    int32_t m_c7 = 0;
    int32_t m_dali = 0;
    int32_t m_lvff = 0;
    int32_t m_pu80 = 0;
    int32_t m_star = 0;
    int32_t m_mp4 = 0;
    int32_t m_f0 = 0;

    // Start-code statistics, kept as running counts so that memory stays
    // constant however long detection runs.
    int32_t m_mpeg4Vops = 0;
    uint8_t m_mpeg2Previous = 0;
    int32_t m_mpeg2Pairs = 0;
    int m_h264Previous = -1;
    bool m_h264ParameterSets = false;
    int32_t m_h264Count = 0;
    bool m_h265Vps = false;
    bool m_h265Sps = false;
    bool m_h265Pps = false;
    bool m_h265ParameterSets = false;
    int m_svacPrevious = -1;
    bool m_svacParameterSets = false;
    int32_t m_svacCount = 0;
    int64_t m_startCodes = 0;
};

// The maker's 24-byte frame header check: header kind, frame length up to
// 10 MiB and the 8-bit sum of bytes 0-22 in byte 23.
bool IsValidKavHeader(const uint8_t* header);

// A new, not yet initialised parser for the type, owned by the caller; null
// for types without a stream parser and when allocation fails.
IStreamAnalzyer* CreateStreamAnalyzerByType(int type);

}  // namespace StreamParser
}  // namespace Korvex

#endif
