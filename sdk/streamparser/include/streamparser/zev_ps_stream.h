// The ZEV program stream (type 145): an MPEG-2 program stream, perhaps
// behind a 40-byte "IMKH" media header, read by the PS parser once its
// start is found. Single frames cut elsewhere (STAR frames, frames read back
// from files) go through the "IMKH" demultiplexer, one report per
// elementary frame, out of copies valid until the next call. One thread at
// a time.
#ifndef STREAMPARSER_ZEV_PS_STREAM_H
#define STREAMPARSER_ZEV_PS_STREAM_H

#include <cstdint>

#include "streamparser/file_parse_base.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

class CZevPsStream : public IStreamAnalzyer, public IPSDemuxOwner {
public:
    CZevPsStream();

    // 6 (nothing kept) while neither a media header nor a pack start has
    // been found, else 0.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 145; }
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;

    // One whole program-stream frame (info's frame bytes) demultiplexed;
    // each elementary frame goes to callback. 6 for null, else 0.
    virtual int DemuxFrame(SPFrameInfo* info, IFrameCallBack* callback);
    // As DemuxFrame; each elementary frame goes to callback's OnIndex with
    // index and the program-stream frame's bytes.
    virtual int DemuxIndexedFrame(SPIndexInfo* index, SPFrameInfo* info, IIndexCallBack* callback);
    int OnDemuxFrame(SPFrameInfo* info) override;

    bool HeaderFound() const { return m_headerFound; }
    // The demultiplexer's state between whole frames (see CMPEG2PSDemux):
    // a frame demultiplexed after restoring the state saved before it
    // gives the same frames again.
    CMPEG2PSDemux::UnitState SaveDemuxState() const { return m_demux.SaveUnitState(); }
    void RestoreDemuxState(const CMPEG2PSDemux::UnitState& state) { m_demux.RestoreUnitState(state); }

private:
    int Demux(const SPFrameInfo& info);

    CSPBufferList m_copies;
    CMPEG2PSDemux m_demux;
    CPSStream m_ps;
    bool m_headerFound = false;
    IFrameCallBack* m_frameCallback = nullptr;
    IIndexCallBack* m_indexCallback = nullptr;
    int32_t m_videoCount = 1;
    int32_t m_audioCount = 1;
    SPIndexInfo m_savedIndex;
    SPFrameInfo m_savedFrame;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
