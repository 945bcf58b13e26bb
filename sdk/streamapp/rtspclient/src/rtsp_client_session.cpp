#include "streamapp_rtspclient/rtsp_client_session.h"

#include <cstring>
#include <new>

#include "client_log.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtspclient/rtsp_tcp_session.h"

namespace Korvex {
namespace StreamApp {

namespace {

const char kBackChannelRequire[] = "www.onvif.org/ver20/backchannel";

int32_t readInt(const void* value) {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

}  // namespace

CRtspClientSession* CRtspClientSession::create(int transProtocol, bool packetTypeFlag) {
    const void* self = nullptr;
    if (transProtocol < 0 || transProtocol > 2) {
        svr_log_print_obj(StreamSvr::CSvrLog::instance(), self, Ravud::getCurrentThreadId(), __FILE__, __LINE__, "",
                          CLIENT_ERROR, " invalid param:%d\n", transProtocol);
        return nullptr;
    }
    if (transProtocol != kTransTcp) {
        svr_log_print_obj(StreamSvr::CSvrLog::instance(), self, Ravud::getCurrentThreadId(), __FILE__, __LINE__, "",
                          CLIENT_ERROR, " UDP sessions are not available, transProtocol=%d\n", transProtocol);
        return nullptr;
    }
    CRtspTcpSession* impl = CRtspTcpSession::create();
    if (impl == nullptr) return nullptr;
    if (packetTypeFlag) impl->setPacketType(RTSP_PACKET_RTP);
    CRtspClientSession* holder = new (std::nothrow) CRtspClientSession(impl);
    if (holder == nullptr) {
        impl->close();
        return nullptr;
    }
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), holder, Ravud::getCurrentThreadId(), __FILE__, __LINE__, "",
                      CLIENT_DEBUG, " create CRtspClientSession,transProtocol=%d\n", transProtocol);
    return holder;
}

int CRtspClientSession::start(const char* url, int ownerId, int socketFd, const RtspMessageProc& messageProc) {
    return m_impl->Init(url, ownerId, socketFd, messageProc);
}

int CRtspClientSession::attachFrameProc(int packetType, const RtspFrameProc& proc) {
    return m_impl->attachFrameProc(packetType, proc);
}

int CRtspClientSession::setPlayParams(const RangeInfo& range, float speed, uint8_t mode) {
    m_impl->setPlayParams(range, static_cast<double>(speed), mode);
    return 0;
}

int CRtspClientSession::play() { return m_impl->Play(); }

int CRtspClientSession::pause() { return m_impl->Pause(); }

int CRtspClientSession::enableMedia(int mediaIndex) {
    if (mediaIndex == -1) {
        CLIENT_LOG(CLIENT_ERROR, "invalid mediaIndex %d \n", mediaIndex);
        return -1;
    }
    return m_impl->send_setup_request(mediaIndex);
}

int CRtspClientSession::addHeader(const char* name, const char* value, int method) {
    if (name == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "invalid param!\n");
        return -1;
    }
    if (method == RTSP_METHOD_ANNOUNCE || method == RTSP_METHOD_SET_PARAMETER) {
        CLIENT_LOG(CLIENT_ERROR, "rtspclient session do not support this method:%d!\n", method);
        return -1;
    }
    return m_impl->addHeader(name, value == nullptr ? "" : value, method);
}

int CRtspClientSession::setOption(int id, int len, const void* value) {
    const bool hasValue = value != nullptr;
    switch (id) {
    case 0:
        if (len != 1 || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, need %d bytes!\n", len, 1);
            return -1;
        }
        m_impl->setPacketOption(*static_cast<const uint8_t*>(value));
        return 0;
    case 1: {
        if (len != 4 || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, need %d bytes!\n", len, 4);
            return -1;
        }
        const int32_t method = readInt(value);
        if (method != RTSP_METHOD_OPTIONS && method != RTSP_METHOD_GET_PARAMETER && method != -1) {
            CLIENT_LOG(CLIENT_ERROR, "rtsp client session support OPTION and GET_PARAMETER only!\n");
            return -1;
        }
        m_impl->setKeepAliveMethod(method);
        return 0;
    }
    case 2: {
        if (len != 4 || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, KeepAliveInterval need %d bytes!\n", len, 4);
            return -1;
        }
        const int32_t micros = readInt(value);
        if (micros < 10000) {
            CLIENT_LOG(CLIENT_ERROR, "invalid KeepAliveInterval %d !\n", micros);
            return -1;
        }
        m_impl->setKeepAliveInterval(static_cast<int>((static_cast<int64_t>(micros) + 999999) / 1000000));
        return 0;
    }
    case 3:
        m_impl->setBackChannel(true);
        return m_impl->addHeader("Require", kBackChannelRequire, RTSP_METHOD_DESCRIBE);
    case 4:
        if (m_impl->transport() != RTSP_CLIENT_TCP) {
            CLIENT_LOG(CLIENT_ERROR, "encrpt support tcp only! now transtye is %d\n", m_impl->transport());
            return -1;
        }
        if (len != static_cast<int>(sizeof(StreamClientEncryptParam)) || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "Invalid parameter, optLen=%d, need %d bytes \n", len,
                       static_cast<int>(sizeof(StreamClientEncryptParam)));
            return -1;
        } else {
            StreamClientEncryptParam copy;
            std::memcpy(&copy, value, sizeof copy);
            // The key itself is never logged, only its length.
            CLIENT_LOG(CLIENT_INFO, "encryptLevel=%d, kxEncryptAlg=%d, keyExchangeType=%d, pskLen=%d, dataUnvarnished=%d \n",
                       copy.encryptLevel, copy.kxEncryptAlg, copy.keyExchangeType, copy.pskLen,
                       static_cast<int>(copy.dataUnvarnished));
            m_impl->setEncryptParams(copy);
            return 0;
        }
    case 5:
        if (len != 8 || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "invalid udp buf parameter: len = %d\n", len);
            return -1;
        }
        m_impl->setRecvBuffers(readInt(value), readInt(static_cast<const char*>(value) + 4));
        return 0;
    case 6:
        if (len <= 0 || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "invalid parameter(%p, %d) for clientConfigSetOptimizingFlag\n", value, len);
            return -1;
        }
        m_impl->setOptimizeFlags(readInt(value) == 1 ? 1 : 0);
        return 0;
    case 7: {
        if (len <= 0 || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "input para(%p, %d) is invlid for setPacketType\n", value, len);
            return -1;
        }
        const int32_t type = readInt(value);
        if (type < 0 || type > 10) {
            CLIENT_LOG(CLIENT_ERROR, "invalid packet type %d\n", type);
            return -1;
        }
        m_impl->setPacketType(type);
        return 0;
    }
    case 8:
        if (len != 40 || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, len:%d \n", len, 40);
            return -1;
        }
        m_impl->setNextCSeq(static_cast<uint32_t>(readInt(static_cast<const char*>(value) + 4)));
        return 0;
    case 9: {
        if (len != static_cast<int>(sizeof(RtspEventOption)) || !hasValue) {
            CLIENT_LOG(CLIENT_ERROR, "invalid optLen:%d, len:%d \n", len, static_cast<int>(sizeof(RtspEventOption)));
            return -1;
        }
        const RtspEventOption* option = static_cast<const RtspEventOption*>(value);
        m_impl->setEventCallback((option->flags & 1) != 0, option->callback);
        return 0;
    }
    case 10:
        if (len == 4 && hasValue) {
            const int32_t strategy = readInt(value);
            m_impl->setBufferStrategy(4, &strategy);
        } else {
            m_impl->setBufferStrategy(len, nullptr);
        }
        return 0;
    case 11:
        if (len != 1 || !hasValue) {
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

void CRtspClientSession::close() {
    if (m_impl->isClosed()) {
        CLIENT_LOG(CLIENT_WARN, "CRtspClientSession has been closed already. \n");
    } else {
        CLIENT_LOG(CLIENT_INFO, "CRtspClientSession::close called!!!\n");
        // The engine frees itself on the reactor afterwards.
        m_impl->close();
    }
    m_impl = nullptr;
    CLIENT_LOG(CLIENT_DEBUG, " destroy CRtspClientSession\n");
    delete this;
}

}  // namespace StreamApp
}  // namespace Korvex
