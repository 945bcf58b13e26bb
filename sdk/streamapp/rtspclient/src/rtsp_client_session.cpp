#include "streamapp_rtspclient/rtsp_client_session.h"

#include <cstring>
#include <new>

#include "client_log.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtspclient/rtsp_tcp_session.h"
#include "streamapp_rtspclient/rtsp_udp_session.h"

namespace Korvex {
namespace StreamApp {

using Ravud::CGuard;

const char kOnvifBackChannelTag[] = "www.onvif.org/ver20/backchannel";

namespace {

int32_t readInt32(const void* value) {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

}  // namespace

CRtspClientSession::CRtspClientSession(CRtspClientSessionImpl* impl, int transport)
    : m_impl(impl), m_transport(transport) {}

CRtspClientSession::~CRtspClientSession() {
    bool open;
    {
        CGuard guard(m_lock);
        open = m_impl != nullptr;
    }
    if (open) close();
}

CRtspClientSession* CRtspClientSession::create(int transProtocol, bool packetTypeFlag) {
    if (transProtocol < 0 || transProtocol > RTSP_CLIENT_MULTICAST) {
        svr_log_print_obj(StreamSvr::CSvrLog::instance(), nullptr, Ravud::getCurrentThreadId(), __FILE__, __LINE__, "",
                          CLIENT_ERROR, " invalid param:%d\n", transProtocol);
        return nullptr;
    }
    CRtspClientSessionImpl* impl = nullptr;
    if (transProtocol == RTSP_CLIENT_TCP) {
        impl = CRtspTcpSession::create();
    } else {
        impl = CRtspUdpSession::create(transProtocol);
    }
    if (impl == nullptr) return nullptr;
    CRtspClientSession* session = new (std::nothrow) CRtspClientSession(impl, transProtocol);
    if (session == nullptr) {
        impl->close();
        return nullptr;
    }
    if (packetTypeFlag) impl->setPacketType(RTSP_PACKET_RTP);
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), session, Ravud::getCurrentThreadId(), __FILE__, __LINE__, "",
                      CLIENT_DEBUG, " create CRtspClientSession,transProtocol=%d\n", transProtocol);
    return session;
}

int CRtspClientSession::start(const char* url, int ownerId, int socketFd, const RtspMessageProc& messageProc) {
    CGuard guard(m_lock);
    if (m_impl == nullptr) return -1;
    return m_impl->Init(url, ownerId, socketFd, messageProc);
}

int CRtspClientSession::attachFrameProc(int packetType, const RtspFrameProc& proc) {
    CGuard guard(m_lock);
    return m_impl == nullptr ? -1 : m_impl->attachFrameProc(packetType, proc);
}

int CRtspClientSession::detachFrameProc(int packetType) {
    CGuard guard(m_lock);
    return m_impl == nullptr ? -1 : m_impl->detachFrameProc(packetType);
}

int CRtspClientSession::setPlayParams(const RangeInfo& range, float speed, uint8_t mode) {
    CGuard guard(m_lock);
    if (m_impl == nullptr) return -1;
    m_impl->withContext([&](CRtspInfo& context) {
        context.playRequest.range = range;
        context.playRequest.speed = speed;
        context.playRequest.mode = mode;
    });
    return 0;
}

int CRtspClientSession::play() {
    CGuard guard(m_lock);
    return m_impl == nullptr ? -1 : m_impl->Play();
}

int CRtspClientSession::pause() {
    CGuard guard(m_lock);
    if (m_impl == nullptr) return -1;
    m_impl->Pause();
    return 0;
}

int CRtspClientSession::enableMedia(int mediaIndex) {
    if (mediaIndex == -1) {
        CLIENT_LOG(CLIENT_ERROR, "invalid mediaIndex %d \n", mediaIndex);
        return -1;
    }
    CGuard guard(m_lock);
    return m_impl == nullptr ? -1 : m_impl->send_setup_request(mediaIndex);
}

int CRtspClientSession::addHeader(const char* name, const char* value, int method) {
    CGuard guard(m_lock);
    if (name == nullptr || m_impl == nullptr || m_impl->context() == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "invalid param!\n");
        return -1;
    }
    if (method == RTSP_METHOD_ANNOUNCE || method == RTSP_METHOD_SET_PARAMETER) {
        CLIENT_LOG(CLIENT_ERROR, "rtspclient session do not support this method:%d!\n", method);
        return -1;
    }
    const std::string text = value == nullptr ? std::string() : std::string(value);
    int result = -1;
    m_impl->withContext([&](CRtspInfo& context) {
        ExtraHeaderList* list = nullptr;
        switch (method) {
        case RTSP_METHOD_OPTIONS:
            list = &context.optionsRequest.headers;
            break;
        case RTSP_METHOD_DESCRIBE:
            list = &context.describeRequest.headers;
            break;
        case RTSP_METHOD_PLAY:
            list = &context.playRequest.headers;
            break;
        case RTSP_METHOD_PAUSE:
            list = &context.pauseRequest.headers;
            break;
        case RTSP_METHOD_TEARDOWN:
            list = &context.teardownRequest.headers;
            break;
        case RTSP_METHOD_GET_PARAMETER:
            list = &context.parameterRequest.headers;
            break;
        case RTSP_METHOD_REPLY:
            list = &context.commonHeaders;
            break;
        case RTSP_METHOD_SETUP:
            // Only the SETUPs made so far; none yet adds nothing.
            result = 0;
            for (MediaRecord& record : context.mediaRecords) {
                if (addExtraHeader(record.headers, name, text, EXTRA_HEADER_REPLACE) != 0) result = -1;
            }
            return;
        default:
            return;
        }
        result = addExtraHeader(*list, name, text, EXTRA_HEADER_REPLACE);
    });
    if (result != 0 && method >= 0 && method <= RTSP_METHOD_REPLY && method != RTSP_METHOD_RECORD) {
        // A header that would forge lines of its own.
        CLIENT_LOG(CLIENT_ERROR, "invalid param!\n");
    }
    return result;
}

void CRtspClientSession::addBackChannelHeader() {
    m_impl->setBackChannel(true);
    m_impl->withContext([](CRtspInfo& context) {
        addExtraHeader(context.describeRequest.headers, "Require", kOnvifBackChannelTag, EXTRA_HEADER_REPLACE);
    });
}

int CRtspClientSession::setOption(int id, int len, const void* value) {
    CGuard guard(m_lock);
    if (m_impl == nullptr) return -1;
    switch (id) {
    case OPT_PACKET_OPTION:
        if (len != 1 || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, need %d bytes!\n", len, 1);
            return -1;
        }
        m_impl->setPacketOption(*static_cast<const uint8_t*>(value));
        return 0;
    case OPT_KEEPALIVE_METHOD: {
        if (len != 4 || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, need %d bytes!\n", len, 4);
            return -1;
        }
        const int32_t method = readInt32(value);
        if (method != RTSP_METHOD_OPTIONS && method != RTSP_METHOD_GET_PARAMETER && method != -1) {
            CLIENT_LOG(CLIENT_ERROR, "rtsp client session support OPTION and GET_PARAMETER only!\n");
            return -1;
        }
        m_impl->setKeepAliveMethod(method);
        return 0;
    }
    case OPT_KEEPALIVE_INTERVAL: {
        if (len != 4 || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, KeepAliveInterval need %d bytes!\n", len, 4);
            return -1;
        }
        const int32_t micros = readInt32(value);
        if (micros < 10000) {
            CLIENT_LOG(CLIENT_ERROR, "invalid KeepAliveInterval %d !\n", micros);
            return -1;
        }
        m_impl->setKeepAliveInterval(static_cast<int>((static_cast<int64_t>(micros) + 999999) / 1000000));
        return 0;
    }
    case OPT_BACK_CHANNEL:
        addBackChannelHeader();
        return 0;
    case OPT_ENCRYPT: {
        if (len != static_cast<int>(sizeof(StreamClientEncryptParam)) || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "Invalid parameter, optLen=%d, need %d bytes \n", len,
                       static_cast<int>(sizeof(StreamClientEncryptParam)));
            return -1;
        }
        if (m_transport != RTSP_CLIENT_TCP) {
            CLIENT_LOG(CLIENT_ERROR, "encrpt support tcp only! now transtye is %d\n", m_transport);
            return -1;
        }
        StreamClientEncryptParam params{};
        std::memcpy(&params, value, sizeof params);
        CLIENT_LOG(CLIENT_INFO,
                   "encryptLevel=%d, kxEncryptAlg=%d, keyExchangeType=%d, pskLen=%d, dataUnvarnished=%d \n",
                   params.encryptLevel, params.kxEncryptAlg, params.keyExchangeType, params.pskLen,
                   params.dataUnvarnished);
        m_impl->setEncryptParams(params);
        return 0;
    }
    case OPT_RECV_BUFFERS:
        if (len != 8 || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "invalid udp buf parameter: len = %d\n", len);
            return -1;
        }
        m_impl->setRecvBuffers(readInt32(value), readInt32(static_cast<const char*>(value) + 4));
        return 0;
    case OPT_OPTIMIZING:
        // A value shorter than an int32 is refused rather than read past.
        if (value == nullptr || len < 4) {
            CLIENT_LOG(CLIENT_ERROR, "invalid parameter(%p, %d) for clientConfigSetOptimizingFlag\n", value, len);
            return -1;
        }
        m_impl->setOptimizeFlags(readInt32(value) == 1 ? 1 : 0);
        return 0;
    case OPT_PACKET_TYPE: {
        if (value == nullptr || len < 4) {
            CLIENT_LOG(CLIENT_ERROR, "input para(%p, %d) is invlid for setPacketType\n", value, len);
            return -1;
        }
        const int32_t type = readInt32(value);
        if (type < 0 || type > 10) {
            CLIENT_LOG(CLIENT_ERROR, "invalid packet type %d\n", type);
            return -1;
        }
        m_impl->setPacketType(type);
        return 0;
    }
    case OPT_CSEQ_BLOCK:
        if (len != 40 || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, len:%d \n", len, 40);
            return -1;
        }
        m_impl->setNextCSeq(static_cast<uint32_t>(readInt32(static_cast<const char*>(value) + 4)));
        return 0;
    case OPT_EVENT_CALLBACK: {
        if (len != static_cast<int>(sizeof(RtspClientEventOption)) || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, len:%d \n", len,
                       static_cast<int>(sizeof(RtspClientEventOption)));
            return -1;
        }
        const RtspClientEventOption& option = *static_cast<const RtspClientEventOption*>(value);
        m_impl->setEventCallback((option.flags & 1) != 0, option.proc);
        return 0;
    }
    case OPT_BUFFER_STRATEGY:
        m_impl->setBufferStrategy(len, static_cast<const int*>(value));
        return 0;
    case OPT_REDIRECT_DISABLE:
        if (len != 1 || value == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "invalid clientConfigRedirDisable: len = %d \n", len);
            return -1;
        }
        m_impl->setRedirectDisabled(*static_cast<const uint8_t*>(value) != 0);
        return 0;
    default:
        CLIENT_LOG(CLIENT_ERROR, "invalid config:%d\n", id);
        return -1;
    }
}

int CRtspClientSession::mediaCount() {
    CGuard guard(m_lock);
    return m_impl == nullptr ? -1 : m_impl->mediaCount();
}

bool CRtspClientSession::mediaInfo(int index, int& type, int& direction) {
    CGuard guard(m_lock);
    return m_impl != nullptr && m_impl->mediaInfo(index, type, direction);
}

const char* CRtspClientSession::sdpText() {
    CGuard guard(m_lock);
    return m_impl == nullptr ? nullptr : m_impl->sdpText();
}

int CRtspClientSession::sendTalkFrame(StreamSvr::CMediaFrame& frame) {
    CGuard guard(m_lock);
    return m_impl == nullptr ? -1 : m_impl->sendTalkFrame(frame);
}

void CRtspClientSession::close() {
    CRtspClientSessionImpl* impl;
    {
        CGuard guard(m_lock);
        impl = m_impl;
        m_impl = nullptr;
    }
    if (impl == nullptr) {
        CLIENT_LOG(CLIENT_WARN, "CRtspClientSession has been closed already. \n");
        return;
    }
    CLIENT_LOG(CLIENT_INFO, "CRtspClientSession::close called!!!\n");
    // The session frees itself on the reactor once its timers are gone.
    impl->close();
    CLIENT_LOG(CLIENT_DEBUG, " destroy CRtspClientSession\n");
}

}  // namespace StreamApp
}  // namespace Korvex
