// The receiving end of a media session: every RTP packet of a track goes
// through one transformat per destination packet type that a consumer
// attached, and the consumer's procedure gets each frame or packet that comes
// out. With RTCP on it also counts received and lost packets per track for
// the receiver reports.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "infra/function.h"
#include "infra/mutex.h"
#include "memory/shared_ptr.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_transformat/transformatbase.h"

namespace Korvex {
namespace StreamSvr {

class CDataSink {
public:
    // (media index, frame or packet); the result is not used.
    typedef Ravud::TFunction<int, int, CMediaFrame&> DataProc;
    // The consumer's own factory for pairs the creator component does not
    // make: (source type, destination type) -> a transformat or null.
    typedef Ravud::TFunction<ITransformat*, int, int> TransformatCreateProc;

    enum { kMaxMedia = 8, kOptionSumVerify = 0 };

    // An empty sink; destroy() frees it.
    static CDataSink* create();
    // Frees the destinations' transformats and the sink.
    void destroy();

    // Stores the source type, the track description, the factory and the
    // RTCP switch, and gives every pending destination its transformat; 0,
    // or -1 when one cannot be had (the sink then stays uninitialised). A
    // second call changes nothing and returns 0.
    int init(int srcPacketType, const StreamApp::SdpInfo& sdp, const TransformatCreateProc& createProc, bool needRtcp);
    // 0, or -1 when the destination is attached already or its transformat
    // cannot be had. Before init the destination waits.
    int attach(int dstPacketType, const DataProc& proc);
    // 0, or -1 when no active destination has that type.
    int detach(int dstPacketType);
    // Hands the packet to every destination in ascending type; 0, or -1
    // before init (the packet is dropped).
    int putPacket(int mediaIndex, CMediaFrame& packet);
    // With RTCP on, the track's counts (packets received and lost since the
    // last call, lost in total, the last sequence number, the sender's SSRC);
    // the recent counts start over. -1 without RTCP or for a media index
    // outside 0..7.
    int getTrackInfo(int mediaIndex, RtpHeaderInfo& info);
    // Option 0 (4-byte int): the sum-verify option handed to transformats.
    int setOption(int option, const void* value, int length);
    // Once; handed to every destination's transformat. -1 when one is set.
    int setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter);

    // The RFC 3550 fraction lost (lost / expected, in 256ths) of the counts
    // getTrackInfo gave: packets received and lost recently.
    static int fractionLost(const RtpHeaderInfo& info);

    bool initialised();

private:
    struct Destination {
        ITransformat* transformat = nullptr;  // none: packets pass unchanged
        DataProc proc;
    };
    struct Pending {
        int type;
        DataProc proc;
    };

    CDataSink();
    ~CDataSink();
    CDataSink(const CDataSink&) = delete;
    CDataSink& operator=(const CDataSink&) = delete;

    int getTransformat(int srcType, int dstType, ITransformat*& out) RAVUD_REQUIRES(m_lock);
    void countLoss(int mediaIndex, CMediaFrame& packet) RAVUD_REQUIRES(m_lock);
    void countSequence(int mediaIndex, uint16_t sequence, const uint8_t* ssrc) RAVUD_REQUIRES(m_lock);

    int m_srcPacketType = 0;
    StreamApp::SdpInfo m_sdp;
    Ravud::CMutex m_lock;
    TransformatCreateProc m_createProc RAVUD_GUARDED_BY(m_lock);
    bool m_needRtcp RAVUD_GUARDED_BY(m_lock) = false;
    bool m_initialised RAVUD_GUARDED_BY(m_lock) = false;
    int m_sumVerify RAVUD_GUARDED_BY(m_lock) = 0;
    std::list<Pending> m_pending RAVUD_GUARDED_BY(m_lock);
    std::map<int, Destination> m_destinations RAVUD_GUARDED_BY(m_lock);
    RtpHeaderInfo m_stats[kMaxMedia] RAVUD_GUARDED_BY(m_lock);
    bool m_haveSequence[kMaxMedia] RAVUD_GUARDED_BY(m_lock);
    Memory::TSharedPtr<IMediaAdapter> m_adapter RAVUD_GUARDED_BY(m_lock);
};

}  // namespace StreamSvr
}  // namespace Korvex
