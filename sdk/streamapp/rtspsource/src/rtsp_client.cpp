#include "streamapp_rtspsource/rtsp_client.h"

#include <chrono>
#include <new>
#include <thread>

#include "infra/clock.h"
#include "infra/error.h"
#include "infra/redact.h"
#include "streamapp_rtspclient/rtsp_client_session.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Session options used here.
enum { kOptPacketType = 7, kOptBufferStrategy = 10, kOptRecvBuffers = 5 };

void nptRange(RangeInfo& range, double start, double end)
{
    range = RangeInfo();
    range.setNpt(RTSP_RANGE_NPT, start, end);
}

}  // namespace

CRtspClient* CRtspClient::create(const RtspFrameProc& proc)
{
    return new (std::nothrow) CRtspClient(proc);
}

CRtspClient::CRtspClient(const RtspFrameProc& proc) : m_frameProc(proc)
{
    m_current.type = kPlayNpt;
    nptRange(m_current.range, 0.0, -1.0);
    m_current.speed = 1.0f;
}

CRtspClient::~CRtspClient() = default;

bool CRtspClient::start(const char* url, const char* user, const char* password, const char* transport)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_session != nullptr) {
        SVR_ERR("CRtspClient::start already!, url=%s \n", Ravud::redactUrl(url != nullptr ? url : "").c_str());
        return false;
    }
    m_url = url != nullptr ? url : "";
    m_user = user != nullptr ? user : "";
    m_password = password != nullptr ? password : "";
    m_busy = 0;
    const std::string name = transport != nullptr ? transport : "";
    m_transport = name == "RtpOverRtsp" ? RTSP_CLIENT_TCP
                  : name == "MultiCast" ? RTSP_CLIENT_MULTICAST
                                        : RTSP_CLIENT_UDP;
    CRtspClientSession* session = CRtspClientSession::create(m_transport, false);
    if (session == nullptr) {
        SVR_ERR("CRtspClient::start, create session failed. \n");
        m_busy = 2;
        return false;
    }
    if (!m_userAgent.empty()) {
        session->addHeader("User-Agent", m_userAgent.c_str(), RTSP_METHOD_REPLY);
    }
    if (m_udpRecvBuffer != 0 || m_tcpRecvBuffer != 0) {
        const int32_t sizes[2] = {m_udpRecvBuffer, m_tcpRecvBuffer};
        session->setOption(kOptRecvBuffers, sizeof sizes, sizes);
    }
    m_session = session;
    m_events.push_back(m_current);
    session->impl()->SetAuthrization(m_user.c_str(), m_password.c_str());
    // Notices of the session may arrive before start returns: they wait for
    // the lock.
    const RtspMessageProc noTexts;
    const int result = session->start(m_url.c_str(), GetID(), -1, noTexts);
    if (result != 0) {
        SVR_ERR("CRtspClient start failured!!! error(%d)\n", result);
        m_busy = 2;
        m_session = nullptr;
        // The request queued for this start must not go out with the next one.
        m_events.clear();
        session->close();
        // The holder outlives its close; the session itself is the reactor's.
        delete session;
    } else {
        m_runState = kStarted;
        m_playing = true;
        m_playAnswered = false;
        m_busy = 1;
    }
    m_reportedError = -1;
    return m_runState == kStarted && m_playing && m_busy != 0 && m_session != nullptr;
}

int CRtspClient::stop_session()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_runState == kStopped) {
            return 2;
        }
        m_runState = kStopped;
        m_playing = false;
        m_playAnswered = false;
    }
    Request stop;
    stop.type = kStop;
    queueEvent(stop);
    handle_event();
    return 0;
}

void CRtspClient::setUserAgent(const char* text)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_userAgent = text != nullptr ? text : "";
    if (m_session != nullptr) {
        m_session->addHeader("User-Agent", m_userAgent.c_str(), RTSP_METHOD_REPLY);
    }
}

bool CRtspClient::forceIFrame()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_session != nullptr && m_playAnswered) {
        return m_session->impl()->forceIFrame();
    }
    m_iFramePending = true;
    return false;
}

int CRtspClient::setOption(int id, const int32_t* value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (id == kOptPacketType) {
        if (m_session == nullptr) {
            SVR_ERR("m_session == NULL \n");
            return -1;
        }
        if (value == nullptr) {
            SVR_ERR("input para(%p, %d) is invlid for setPacketType\n", static_cast<const void*>(value), 4);
            return -1;
        }
        return m_session->setOption(kOptPacketType, 4, value);
    }
    if (id == kOptBufferStrategy) {
        if (value == nullptr) {
            SVR_ERR("invalid parameters ptr(%p), len(%d, %d)", static_cast<const void*>(value), 4, 4);
            return -2;
        }
        if (m_session != nullptr && m_playAnswered) {
            return m_session->setOption(kOptBufferStrategy, 4, value);
        }
        m_strategy = *value;
        m_strategyPending = true;
        return 0;
    }
    SVR_ERR("do not support option = %d\n", id);
    return -1;
}

void CRtspClient::replay(const Ravud::TFunction<void, Request&>& change)
{
    Request current;
    bool queue = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        change(m_current);
        current = m_current;
        queue = m_playing;
    }
    if (queue) {
        // A playing stream moves by PAUSE and a new PLAY.
        Request pause;
        pause.type = kPause;
        queueEvent(pause);
        queueEvent(current);
        handle_event();
    }
}

namespace {

struct PlayChange {
    void speed(CRtspClient::Request& r)
    {
        r.type = CRtspClient::kPlayNpt;
        nptRange(r.range, -1.0, -1.0);
        r.speed = newSpeed;
    }
    void npt(CRtspClient::Request& r)
    {
        r.type = CRtspClient::kPlayNpt;
        nptRange(r.range, seconds, -1.0);
    }
    void clock(CRtspClient::Request& r)
    {
        r.type = CRtspClient::kPlayClock;
        r.range = RangeInfo();
        r.range.kind = RTSP_RANGE_CLOCK;
        r.range.clock.start = start;
        r.range.clock.end = ClockTime();
    }
    float newSpeed = 1.0f;
    double seconds = 0.0;
    ClockTime start;
};

}  // namespace

bool CRtspClient::setSpeed(float speed)
{
    PlayChange c;
    c.newSpeed = speed;
    replay(Ravud::TFunction<void, Request&>(&PlayChange::speed, &c));
    return true;
}

bool CRtspClient::seek(float nptSeconds)
{
    PlayChange c;
    c.seconds = nptSeconds;
    replay(Ravud::TFunction<void, Request&>(&PlayChange::npt, &c));
    return true;
}

bool CRtspClient::seekByTime(const ClockTime& start)
{
    PlayChange c;
    c.start = start;
    replay(Ravud::TFunction<void, Request&>(&PlayChange::clock, &c));
    return true;
}

bool CRtspClient::seekByPos(int64_t position)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_current.type = kPlayByte;
        m_current.range = RangeInfo();
        m_current.range.kind = RTSP_RANGE_BYTE;
        m_current.range.byte.start = position;
        m_current.range.byte.end = kRangeByteOpenEnd;
    }
    handle_event();
    return true;
}

bool CRtspClient::pause()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_playing) {
            return false;
        }
        m_playing = false;
        m_current.type = kPlayNpt;
        nptRange(m_current.range, -1.0, -1.0);
    }
    Request pause;
    pause.type = kPause;
    queueEvent(pause);
    handle_event();
    return true;
}

bool CRtspClient::resume()
{
    Request current;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_playing || m_runState != kStarted) {
            return false;
        }
        m_playing = true;
        current = m_current;
    }
    queueEvent(current);
    handle_event();
    return true;
}

void CRtspClient::setRecvBuffers(int udp, int tcp)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_udpRecvBuffer = udp;
    m_tcpRecvBuffer = tcp;
}

int CRtspClient::reportedError()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reportedError;
}

float CRtspClient::speed()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_current.speed;
}

bool CRtspClient::playing()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_playing;
}

bool CRtspClient::started()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_runState == kStarted;
}

int CRtspClient::queued()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_events.size());
}

void CRtspClient::queueEvent(const Request& request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (request.type == kStop) {
        m_events.clear();
    }
    m_events.push_back(request);
}

void CRtspClient::handle_event()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_session == nullptr || m_events.empty()) {
        return;
    }
    const Request head = m_events.front();
    if (head.type != kStop && (m_busy != 2 || m_runState == kStopped)) {
        return;
    }
    m_events.pop_front();
    if (head.type == kStop) {
        // Another thread may be handing a request to the session; the
        // session must not be closed under it. Bounded, so a stuck hand-over
        // cannot hang the owner.
        const uint64_t begin = Ravud::Clock::monotonicMillis();
        int rounds = 0;
        while (m_handing > 0) {
            m_handed.wait_for(lock, std::chrono::milliseconds(100));
            if (++rounds % 10 == 0) {
                SVR_WARN("handle_event time out \n");
            }
            if (m_handing > 0 && Ravud::Clock::monotonicMillis() - begin >= kStopWaitLimitMillis) {
                break;
            }
        }
        if (m_session == nullptr) {
            return;
        }
    }
    CRtspClientSession* session = m_session;
    if (head.type == kStop) {
        m_session = nullptr;
    }
    // The answer may arrive before the call returns: count as waiting first.
    m_busy = 1;
    ++m_handing;
    lock.unlock();
    switch (head.type) {
    case kPlayClock:
    case kPlayNpt:
    case kPlayByte:
        session->setPlayParams(head.range, head.speed, head.flag);
        session->play();
        break;
    case kPause:
        session->pause();
        break;
    case kStop:
        session->detachFrameProc(RTSP_PACKET_KX);
        session->close();
        delete session;
        break;
    default:
        SVR_ERR("event_type error event_type:%d\n", head.type);
        break;
    }
    lock.lock();
    --m_handing;
    if (head.type == kStop) {
        m_busy = 2;
    }
    m_handed.notify_all();
}

void CRtspClient::report_error(int code)
{
    SVR_ERR("report_error, error=%d \n", code);
    int mediaIndex = -1;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_frameProc.empty() || m_reportedError != -1 || m_closed) {
            return;
        }
        m_reportedError = code;
        mediaIndex = m_errorMediaIndex;
        ++m_reporting;
        m_reportingThread = std::this_thread::get_id();
    }
    Ravud::setLastError(static_cast<uint32_t>(code));
    StreamSvr::CMediaFrame empty;
    m_frameProc(mediaIndex, empty);
    std::lock_guard<std::mutex> lock(m_lock);
    --m_reporting;
    m_handed.notify_all();
}

int CRtspClient::handle_message(int, int msg, int attach)
{
    switch (msg) {
    case MSG_RTSP_READY: {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_busy = 2;
            if (m_runState != kStopped && m_session != nullptr) {
                m_session->attachFrameProc(RTSP_PACKET_KX, m_frameProc);
            }
        }
        SVR_INFO("MSG_RTSP_READY \n");
        handle_event();
        break;
    }
    case MSG_RTSP_PAUSE:
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_busy = 2;
        }
        handle_event();
        break;
    case MSG_RTSP_PLAY:
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_busy = 2;
            m_playAnswered = true;
            if (m_session != nullptr && m_iFramePending) {
                m_iFramePending = false;
                m_session->impl()->forceIFrame();
            }
            if (m_session != nullptr && m_strategyPending) {
                m_strategyPending = false;
                m_session->impl()->setBufferStrategy(4, &m_strategy);
            }
        }
        SVR_INFO("MSG_RTSP_PLAY \n");
        handle_event();
        break;
    case MSG_RTSP_FAIL:
    case MSG_RTSP_FINISH:
        if (msg == MSG_RTSP_FAIL) {
            SVR_ERR("MSG_RTSP_FAIL \n");
        } else {
            SVR_WARN("MSG_RTSP_FINISH \n");
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_busy = 2;
            m_playing = false;
            m_playAnswered = false;
        }
        stop_session();
        report_error(attach);
        break;
    default:
        break;
    }
    return 0;
}

void CRtspClient::Close()
{
    {
        // The owner goes away after Close: no report may reach it later, and
        // one running now must end first (unless it is the caller itself).
        std::unique_lock<std::mutex> lock(m_lock);
        m_closed = true;
        if (m_reportingThread != std::this_thread::get_id()) {
            m_handed.wait(lock, [this] { return m_reporting == 0; });
        }
    }
    stop_session();
    VarEdovuradi::CNetHandler::Close();
}

int CRtspClient::handle_close(VarEdovuradi::CNetHandler*)
{
    delete this;
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
