#include "streamapp_talksource/onviftalkstreamsource.h"

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {
#define TALK_LOG(level, ...)                                                                            \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)
}  // namespace

COnvifTalkStreamSource::COnvifTalkStreamSource() {}

int COnvifTalkStreamSource::attachSdpProc(const SdpProc& proc)
{
    Ravud::CGuard guard(m_mutex);
    if (proc.empty()) {
        TALK_LOG(StreamSvr::SVR_LOG_ERR, "init onvif talk source failed,invalid parameter\n");
        return -1;
    }
    m_sdp_proc = proc;
    m_sdp_proc(0, m_sdp);
    return 0;
}

int COnvifTalkStreamSource::init(const StreamSvr::StreamEventProc& proc)
{
    Ravud::CGuard guard(m_mutex);
    if (proc.empty()) {
        TALK_LOG(StreamSvr::SVR_LOG_ERR, "init onvif talk source failed,invalid parameter\n");
        return -1;
    }
    // A copy: the receiver may keep or change what it is given.
    SdpInfo copy = m_sdp;
    proc(0, &copy);
    return 0;
}

void COnvifTalkStreamSource::getSsrc(int*, int* count)
{
    if (count != nullptr) *count = 0;
}

int COnvifTalkStreamSource::start(const FrameProc& proc)
{
    Ravud::CGuard guard(m_mutex);
    if (proc.empty()) {
        TALK_LOG(StreamSvr::SVR_LOG_ERR, "start onvif talk source failed, invalid parameter\n");
        return -1;
    }
    m_frame_proc = proc;
    m_running = true;
    return 0;
}

void COnvifTalkStreamSource::stop()
{
    Ravud::CGuard guard(m_mutex);
    m_frame_proc = FrameProc();
    m_running = false;
}

int COnvifTalkStreamSource::getState()
{
    // Without the lock: the live data source asks for the packet type under
    // its own lock, the lock a frame in delivery takes after ours.
    return m_state.load();
}

void COnvifTalkStreamSource::destroy()
{
    {
        Ravud::CGuard guard(m_mutex);
        m_running = false;
    }
    delete this;
}

void COnvifTalkStreamSource::putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    Ravud::CGuard guard(m_mutex);
    if (!m_running || m_frame_proc.empty()) {
        return;
    }
    // A copy: the procedure may stop the source, which clears the member.
    const FrameProc proc = m_frame_proc;
    proc(mediaIndex, frame);
}

void COnvifTalkStreamSource::setSdp(const char* sdp)
{
    Ravud::CGuard guard(m_mutex);
    m_sdp.set(sdp, 0);
    m_sdp.valid = 1;
}

}  // namespace StreamApp
}  // namespace Korvex
