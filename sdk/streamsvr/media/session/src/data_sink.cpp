/*
 * Takes the packets of one source type and hands them to the procs attached per packet type,
 * converting through a transformat where the types differ. A proc attached before init waits in
 * m_pending; init makes its transformat and moves it to m_destinations, which putPacket walks.
 * When RTCP is wanted, putPacket also reads the incoming sequence numbers into per-track
 * statistics, which getTrackInfo hands out and fractionLost turns into a report value. One lock
 * guards this state and is held while the procs run, so attach, detach and destroy wait for a
 * packet in progress.
 */
#include "streamsvr_mediasession/data_sink.h"

#include <cstring>
#include <new>

#include "component/component.h"
#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transformat/streamparsecreater.h"

// Needs this, so it works in non-static members only. As a macro it logs the file and line of the
// call.
#define SINK_LOG(level, ...)                                                                           \
    svr_log_print_obj(CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

// The pairs the creator component makes.
bool builtInPair(int src, int dst)
{
    // The direction counts: 1 to 2 is built in, while 2 to 1 is left to the create proc given to
    // init.
    return (src == 2 && dst == 0) || (src == 0 && dst == 2) || (src == 1 && dst == 2) || (src == 5 && dst == 0);
}

const size_t kInterleaveHead = 4;
const size_t kRtpHead = 12;
// Interleaved runs are read while more than this many bytes remain.
const size_t kInterleaveMinRemaining = 16;

}  // namespace

// Null when out of memory. The sink must end through destroy, because the destructor does not
// release the transformats.
CDataSink* CDataSink::create()
{
    CDataSink* sink = new (std::nothrow) CDataSink;
    return sink;
}

CDataSink::CDataSink()
{
    std::memset(m_stats, 0, sizeof(m_stats));
    // With the flags cleared, the first packet of a track only sets the sequence number that the
    // next one is compared with.
    std::memset(m_haveSequence, 0, sizeof(m_haveSequence));
    SINK_LOG(SVR_LOG_INFO, "create data sink,m_src_packet_type=%d \n", m_srcPacketType);
}

CDataSink::~CDataSink()
{
    SINK_LOG(SVR_LOG_INFO, "destroy data sink \n");
}

// The inner scope gives the lock back before the sink deletes itself; otherwise the guard would
// unlock a mutex that is already destroyed.
void CDataSink::destroy()
{
    {
        Ravud::CGuard guard(m_lock);
        SINK_LOG(SVR_LOG_INFO, "data sink proc map size: %d\n", static_cast<int>(m_destinations.size()));
        for (auto& d : m_destinations) {
            if (d.second.transformat != nullptr) {
                d.second.transformat->release();
            }
        }
        m_destinations.clear();
        SINK_LOG(SVR_LOG_INFO, "data sink proc num: %d\n", static_cast<int>(m_destinations.size()));
    }
    delete this;
}

// Runs under m_lock, taken by init or attach. Equal types give 0 with a null out, which putPacket
// reads as "pass the packet on unchanged"; -1 means that no transformat could be had.
int CDataSink::getTransformat(int srcType, int dstType, ITransformat*& out)
{
    out = nullptr;
    SINK_LOG(SVR_LOG_DEBUG, "get transformat, srcpktType=%d, dstpktType=%d \n", srcType, dstType);
    if (srcType == dstType) {
        return 0;
    }
    SINK_LOG(SVR_LOG_DEBUG, "transformat create proc=%d\n", m_createProc.empty() ? 0 : 1);
    if (builtInPair(srcType, dstType)) {
        SINK_LOG(SVR_LOG_INFO, "createTransformat %d:%d \n", srcType, dstType);
        Component::TComPtr<IStreamParseCreater> creater = getStreamParseCreater();
        if (!creater) {
            SINK_LOG(SVR_LOG_ERR,
                     "<srcPacketType:%d, dstPacketType:%d> createComponentObject<IStreamParseCreater>  failed!\n",
                     srcType, dstType);
            return -1;
        }
        ITransformat* made = creater->createTransformat(srcType, dstType);
        if (made == nullptr) {
            SINK_LOG(SVR_LOG_ERR, "get transformat failed for src(%d), dst(%d)\n", srcType, dstType);
            return -1;
        }
        // The option is read when the transformat is made, so a setOption call reaches only the
        // built-in transformats made after it.
        int sumVerify = m_sumVerify;
        made->setOption("setOptimizingForSumVerify", &sumVerify, sizeof(sumVerify));
        if (m_adapter) {
            made->setMediaAdapter(m_adapter);
        }
        // No destination owns the transformat yet, so a refused SDP has to release it here or it
        // would leak.
        if (made->setParameter(m_sdp) < 0) {
            SINK_LOG(SVR_LOG_ERR, "data sink transformat  set param failed!\n");
            made->release();
            return -1;
        }
        out = made;
    } else if (!m_createProc.empty()) {
        SINK_LOG(SVR_LOG_DEBUG, "get transformat, srcpktType=%d, dstpktType=%d\n", srcType, dstType);
        // The proc's transformat is taken as it comes: the sum option, the adapter and the SDP are
        // not applied to it here.
        out = m_createProc(srcType, dstType);
    }
    if (out == nullptr) {
        SINK_LOG(SVR_LOG_ERR, "data sink get transformat failed!m_src_packet_type=%d, dstPkttype=%d\n", srcType,
                 dstType);
        return -1;
    }
    return 0;
}

// A repeated call answers 0 and keeps the settings of the first one; the new arguments are
// ignored.
int CDataSink::init(int srcPacketType, const StreamApp::SdpInfo& sdp, const TransformatCreateProc& createProc,
                    bool needRtcp)
{
    Ravud::CGuard guard(m_lock);
    if (m_initialised) {
        SINK_LOG(SVR_LOG_WARN, "data sink has been initializated already. \n");
        return 0;
    }
    // These are stored before the queue is walked, because getTransformat reads the SDP and the
    // create proc from the members.
    m_srcPacketType = srcPacketType;
    m_sdp = sdp;
    m_createProc = createProc;
    m_needRtcp = needRtcp;
    SINK_LOG(SVR_LOG_INFO, "datasink init, src_type=%d, transformatCreateProc=%d\n", srcPacketType,
             createProc.empty() ? 0 : 1);
    while (!m_pending.empty()) {
        const Pending pending = m_pending.front();
        SINK_LOG(SVR_LOG_INFO, "attach with src_packet_type %d and dst_packet_type %d \n", m_srcPacketType,
                 pending.type);
        Destination destination;
        // On failure this entry stays at the front of the queue while the earlier ones have
        // already moved to m_destinations. m_initialised stays false, so putPacket goes on
        // refusing packets and another init resumes with this entry.
        if (getTransformat(m_srcPacketType, pending.type, destination.transformat) != 0) {
            SINK_LOG(SVR_LOG_ERR, "get_transformat %d to %d for m_stream_sink failed. \n", m_srcPacketType,
                     pending.type);
            return -1;
        }
        destination.proc = pending.proc;
        m_destinations[pending.type] = destination;
        m_pending.pop_front();
    }
    m_initialised = true;
    return 0;
}

// One proc per destination type; a second one for the same type is refused. Before init the source
// type is not known, so 0 then means only that the proc is queued, and a conversion that cannot be
// made shows up as a failure of init.
int CDataSink::attach(int dstPacketType, const DataProc& proc)
{
    Ravud::CGuard guard(m_lock);
    if (m_initialised) {
        if (m_destinations.count(dstPacketType) != 0) {
            SINK_LOG(SVR_LOG_ERR, "data sink has attached to this packettype:%d\n", dstPacketType);
            return -1;
        }
        SINK_LOG(SVR_LOG_INFO, "attach with src_packet_type %d and dst_packet_type %d \n", m_srcPacketType,
                 dstPacketType);
        Destination destination;
        if (getTransformat(m_srcPacketType, dstPacketType, destination.transformat) != 0) {
            SINK_LOG(SVR_LOG_ERR, "get_transformat %d to %d for m_stream_sink failed. \n", m_srcPacketType,
                     dstPacketType);
            return -1;
        }
        destination.proc = proc;
        m_destinations[dstPacketType] = destination;
        return 0;
    }
    for (const Pending& p : m_pending) {
        if (p.type == dstPacketType) {
            SINK_LOG(SVR_LOG_ERR, "data sink has attached to this packettype:%d\n", dstPacketType);
            return -1;
        }
    }
    m_pending.push_back(Pending{dstPacketType, proc});
    SINK_LOG(SVR_LOG_INFO, "data sink not initialized, store dst_packet_type %d \n", dstPacketType);
    return 0;
}

// Once this returns the proc is not called any more, since putPacket calls it under the same lock.
// The entry owns its transformat, which is therefore released before the entry is erased.
int CDataSink::detach(int dstPacketType)
{
    Ravud::CGuard guard(m_lock);
    SINK_LOG(SVR_LOG_INFO, "detach packet_type %d \n", dstPacketType);
    auto it = m_destinations.find(dstPacketType);
    if (it == m_destinations.end()) {
        SINK_LOG(SVR_LOG_WARN, "data sink has no this type %d transformat object!\n", dstPacketType);
        return -1;
    }
    if (it->second.transformat != nullptr) {
        it->second.transformat->release();
    }
    m_destinations.erase(it);
    return 0;
}

int CDataSink::putPacket(int mediaIndex, CMediaFrame& packet)
{
    Ravud::CGuard guard(m_lock);
    if (!m_initialised) {
        SINK_LOG(SVR_LOG_ERR, "data sink has not been initilized!\n");
        return -1;
    }
    // One output frame per packet, reused for every output.
    CMediaFrame output;
    for (auto& d : m_destinations) {
        Destination& destination = d.second;
        if (destination.transformat == nullptr) {
            destination.proc(mediaIndex, packet);
            continue;
        }
        // Anything but 1 means this destination has nothing to fetch for now; the other
        // destinations still get the packet.
        if (destination.transformat->input(mediaIndex, packet) != 1) {
            continue;
        }
        // One input may give several outputs, so they are drained until output answers something
        // other than 0.
        while (destination.transformat->output(mediaIndex, output) == 0) {
            destination.proc(mediaIndex, output);
        }
    }
    // Loss is counted on the incoming packet, once, however many destinations there are.
    if (m_needRtcp) {
        countLoss(mediaIndex, packet);
    }
    return 0;
}

void CDataSink::countSequence(int mediaIndex, uint16_t sequence, const uint8_t* ssrc)
{
    RtpHeaderInfo& stats = m_stats[mediaIndex];
    // The sender's SSRC names the source in the receiver report.
    if (ssrc != nullptr) {
        stats.ssrc = static_cast<uint32_t>(ssrc[0]) << 24 | static_cast<uint32_t>(ssrc[1]) << 16 |
                     static_cast<uint32_t>(ssrc[2]) << 8 | ssrc[3];
    }
    // The first packet of a track has nothing to compare with (a sequence
    // number of 0 is a number like any other).
    if (m_haveSequence[mediaIndex]) {
        // The 16-bit subtraction carries over the wrap: after 65535, a packet numbered 2 gives a
        // difference of 3, so two packets (0 and 1) are counted lost. A duplicate gives 0 and a
        // late packet a negative value; neither adds to the loss.
        const int16_t difference = static_cast<int16_t>(static_cast<uint16_t>(sequence - stats.sequence));
        if (difference > 1) {
            stats.lostRecent += difference - 1;
            stats.lostTotal += difference - 1;
        }
    }
    stats.sequence = sequence;
    m_haveSequence[mediaIndex] = true;
    ++stats.packets;
}

void CDataSink::countLoss(int mediaIndex, CMediaFrame& packet)
{
    if (mediaIndex < 0 || mediaIndex >= kMaxMedia) {
        return;
    }
    const uint8_t* data = packet.getBuffer();
    const size_t size = packet.size();
    if (data == nullptr || size < 4) {
        return;
    }
    if (data[0] != '$') {
        // Without '$' the buffer is one RTP packet, with its sequence number in bytes 2 and 3 and
        // its SSRC in bytes 8 to 11, hence the 12 bytes needed for the latter. An RTP version 2
        // header starts with 0x80 to 0xBF, so it cannot be taken for '$' (0x24).
        countSequence(mediaIndex, static_cast<uint16_t>(data[2] << 8 | data[3]), size >= kRtpHead ? data + 8 : nullptr);
        return;
    }
    // '$', channel, 16-bit length, then the RTP packet; possibly several. A
    // length that runs past the buffer ends the walk.
    size_t offset = 0;
    while (offset < size && size - offset > kInterleaveMinRemaining) {
        const uint8_t* p = data + offset;
        const size_t length = static_cast<size_t>(p[2] << 8 | p[3]);
        // More than 16 bytes remain here, so the subtraction cannot wrap below zero. With 104
        // bytes left, a length of 12 to 100 passes, which keeps the sequence number and the SSRC
        // read below inside the buffer.
        if (length < kRtpHead || length > size - offset - kInterleaveHead) {
            break;
        }
        countSequence(mediaIndex, static_cast<uint16_t>(p[kInterleaveHead + 2] << 8 | p[kInterleaveHead + 3]),
                      p + kInterleaveHead + 8);
        offset += kInterleaveHead + length;
    }
}

// Reading starts a new interval: the recent loss and the packet count go back to zero, while the
// total loss, the last sequence number and the SSRC carry on. Two readers of one track would
// therefore split the interval between them.
int CDataSink::getTrackInfo(int mediaIndex, RtpHeaderInfo& info)
{
    Ravud::CGuard guard(m_lock);
    if (!m_needRtcp) {
        SINK_LOG(SVR_LOG_ERR, "invalid use of data sink's get track info!\n");
        return -1;
    }
    if (mediaIndex < 0 || mediaIndex >= kMaxMedia) {
        return -1;
    }
    info = m_stats[mediaIndex];
    m_stats[mediaIndex].lostRecent = 0;
    m_stats[mediaIndex].packets = 0;
    return 0;
}

// The lost share of the expected packets in 256ths, as the receiver report carries it. With 75
// packets received and 25 lost, 25 * 256 / 100 gives 64, a quarter. Nothing received gives 256,
// which is cut to 255 to fit one byte.
int CDataSink::fractionLost(const RtpHeaderInfo& info)
{
    if (info.lostRecent <= 0) {
        return 0;
    }
    const int64_t expected = static_cast<int64_t>(info.packets) + info.lostRecent;
    const int64_t fraction = static_cast<int64_t>(info.lostRecent) * 256 / expected;
    return fraction > 255 ? 255 : static_cast<int>(fraction);
}

int CDataSink::setOption(int option, const void* value, int length)
{
    Ravud::CGuard guard(m_lock);
    if (option != kOptionSumVerify || value == nullptr || length <= 0) {
        return -1;
    }
    int stored = 0;
    // At most the size of an int is copied; a shorter value fills only the first bytes of the
    // zeroed variable.
    std::memcpy(&stored, value, static_cast<size_t>(length) < sizeof(stored) ? static_cast<size_t>(length) : sizeof(stored));
    m_sumVerify = stored;
    return 0;
}

// Once an adapter is held, another is refused. It goes to the existing transformats here, and
// getTransformat gives it to the built-in ones made later.
int CDataSink::setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter)
{
    Ravud::CGuard guard(m_lock);
    if (m_adapter) {
        SINK_LOG(SVR_LOG_ERR, "media adapter existed\n");
        return -1;
    }
    m_adapter = adapter;
    for (auto& d : m_destinations) {
        if (d.second.transformat != nullptr) {
            d.second.transformat->setMediaAdapter(m_adapter);
        }
    }
    return 0;
}

bool CDataSink::initialised()
{
    Ravud::CGuard guard(m_lock);
    return m_initialised;
}

}  // namespace StreamSvr
}  // namespace Korvex
