/*
 * Maps a stream type code to a newly created parser object for that format. CStreamAnalyzer falls
 * back on this function when it is given no creator of its own, and calls it once the type is
 * fixed or detected. The function only constructs: the caller takes ownership and must call Init
 * on the parser before feeding it, as CStreamAnalyzer::CreateParser does.
 */
#include "streamparser/container_streams.h"
#include "streamparser/ifv_file.h"
#include "streamparser/kx_old_stream.h"
#include "streamparser/kxav_stream.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/raw_es_stream.h"
#include "streamparser/ssav_stream.h"
#include "streamparser/star_stream.h"
#include "streamparser/rtp_stream.h"
#include "streamparser/stream_type.h"
#include "streamparser/vendor_header_streams.h"
#include "streamparser/vendor_streams.h"
#include "streamparser/zev_private_stream.h"
#include "streamparser/zev_ps_stream.h"

namespace Korvex {
namespace StreamParser {

// Each code gets the parser of its format as that parser lands; until then
// the code has none and the engine delivers no frames for it. Codes 3, 4
// and 5 are reached only through the old-format chooser (194), and 9, 15
// and 19 only through the file parsers.
IStreamAnalzyer* CreateStreamAnalyzerByType(int type)
{
    // Plain new reports a lack of memory by throwing, so a null result means that the type has no
    // parser, not that its allocation failed. A new format needs a case here before the engine can
    // parse it.
    switch (type) {
    case SP_STREAM_KXAV:
        return new CKXAVStream;
    case SP_STREAM_KX_OLD:
        return new CKXOldStream;
    case SP_STREAM_KAER:
        return new CKaerStream;
    case SP_STREAM_LIYUAN:
        return new CLiyuanStream;
    case SP_STREAM_ZEV_PS:
        return new CZevPsStream;
    case SP_STREAM_SSAV:
        return new CSsavStream;
    case SP_STREAM_STAR:
        return new CStarStream;
    case SP_STREAM_ZLAV:
        return new CZLAVStream;
    case SP_STREAM_SANLI:
        return new CSanliStream;
    case SP_STREAM_LVFF:
        return new CLvffStream;
    case SP_STREAM_DVR:
        return new CDvrStream;
    case SP_STREAM_HUANGHE:
        return new CHuangHeStream;
    case SP_STREAM_PU8000:
        return new CPu8000Stream;
    case SP_STREAM_H3C:
        return new CH3cStream;
    case SP_STREAM_HENGYI:
        return new CHengYiStream;
    case SP_STREAM_LANGCHI:
        return new CLangChiStream;
    case SP_STREAM_TDWY:
        return new CTdwyStream;
    case SP_STREAM_DALI:
        return new CDaliStream;
    case SP_STREAM_MDVRX:
        return new CMdvrxStream;
    case SP_STREAM_ZWSJ:
        return new CZwsjStream;
    case SP_STREAM_ZEV_PRIVATE:
        return new CZevPrivateStream;
    case SP_STREAM_MPEG4:
        return new CRawMPEG4Stream;
    case SP_STREAM_H264:
        return new CRawH264Stream;
    case SP_STREAM_IFV:
        return new CIfvStream;
    case SP_STREAM_H265:
        return new CRawH265Stream;
    case SP_STREAM_MPEG2:
        return new CRawMPEG2Stream;
    case SP_STREAM_SVAC:
        return new CRawSvacStream;
    case SP_STREAM_PS:
    // Both codes share one parser class. It is constructed without arguments, so the object is not
    // told here which of the two codes selected it.
    case SP_STREAM_KXPS:
        return new CPSStream;
    case SP_STREAM_TS:
        return new CTSStream;
    case SP_STREAM_RTP:
        return new CRTPStream;
    case SP_STREAM_AVI:
        return new CAVIStream;
    case SP_STREAM_VOB:
        return new CVOBStream;
    case SP_STREAM_RM:
        return new CRMStream;
    case SP_STREAM_WAV:
        return new CWavStream;
    case SP_STREAM_FLV:
        return new CFlvStream;
    default:
        // CreateParser takes null as a valid answer and returns SP_OK. Input is then accepted
        // without frames, while SetParam and GetParam return false.
        return nullptr;
    }
}

}  // namespace StreamParser
}  // namespace Korvex
