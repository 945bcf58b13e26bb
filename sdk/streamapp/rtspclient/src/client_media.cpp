#include "client_media.h"

#include <cstring>
#include <new>

#include "streamapp_mediaadapter/media_adapter_factory.h"
#include "streamapp_transformat/kxtransformat.h"
#include "streamsvr_mediasession/media_session.h"

namespace Korvex {
namespace StreamApp {

// The observer half: the media session's events go to the engine.
struct CClientMedia::Internal : public StreamSvr::IMediaEventObserver {
    EventProc events;
    StreamSvr::CMediaSession* session = nullptr;

    int onMediaEvent(int event, const StreamSvr::MediaEventRecord* record) override {
        return events.empty() ? 0 : events(event, const_cast<StreamSvr::MediaEventRecord*>(record));
    }
};

CClientMedia::CClientMedia(const EventProc& events) : m_internal(new (std::nothrow) Internal) {
    if (m_internal != nullptr) {
        m_internal->events = events;
        m_internal->session = StreamSvr::CMediaSession::create(m_internal);
    }
}

CClientMedia::~CClientMedia() {
    if (m_internal != nullptr && m_internal->session != nullptr) {
        StreamSvr::CMediaSession::destroy(m_internal->session);
    }
    delete m_internal;
}

CClientMedia* CClientMedia::create(const EventProc& events) {
    CClientMedia* media = new (std::nothrow) CClientMedia(events);
    if (media != nullptr && (media->m_internal == nullptr || media->m_internal->session == nullptr)) {
        delete media;
        return nullptr;
    }
    return media;
}

void CClientMedia::destroy() { delete this; }

int CClientMedia::setTransport(StreamSvr::CTransportChannel* channel) {
    return m_internal->session->setTransport(channel, nullptr);
}

int CClientMedia::setOption(int id, int32_t value) { return m_internal->session->setOption(id, &value, 4); }

int CClientMedia::setDataSource(int kind, const char* url, const StreamSvr::LiveStreamCreateProc& source) {
    StreamSvr::DataSourceInfo info;
    info.flags = kind;  // bit 0 receive (a data sink), bit 1 send (a data source)
    info.type = StreamSvr::dataSourceLive;
    info.liveCreateProc = source;
    if (url != nullptr) std::strncpy(info.sourceId, url, sizeof info.sourceId - 1);
    return m_internal->session->setDataSource(info);
}

int CClientMedia::configMedia(const ClientMediaConfig& config) {
    StreamSvr::MediaConfigInfo info;
    info.mediaIndex = config.mediaIndex;
    info.dataDirection = config.direction;
    info.rtpChannel = config.firstChannel;
    info.rtcpChannel = config.secondChannel;
    info.pkttype = config.packetType;
    info.packetSize = config.packetSize;
    if (config.privateTransformat) {
        const StreamSvr::CDataSink::TransformatCreateProc factory(&TransformatFactory::createTransformat);
        if (config.direction & StreamSvr::dataOut) info.transformatCreateProc = factory;
        if (config.direction & StreamSvr::dataIn) info.dataSinkTransformatProc = factory;
    }
    info.sdp = config.sdp;
    info.needRtcp = config.packetOption != 0;
    int index = config.mediaIndex;
    uint32_t ssrc = 0;
    return m_internal->session->configMedia(info, &index, &ssrc);
}

int CClientMedia::playAll() {
    StreamSvr::MediaPlayRequest request;
    request.mediaIndex = -1;
    request.rangeKind = 5;  // the client only starts receiving
    StreamSvr::MediaPlayInfo response;
    return m_internal->session->playMedia(request, &response);
}

void CClientMedia::stopAll() {
    const int all = -1;
    m_internal->session->stopMedia(&all);
}

int CClientMedia::attachFrameProc(int packetType, const RtspFrameProc& proc) {
    return m_internal->session->attachDataProc(packetType, proc);
}

int CClientMedia::detachFrameProc(int packetType) { return m_internal->session->detachDataProc(packetType); }

int CClientMedia::startStreaming() { return m_internal->session->startStreaming(StreamSvr::SessionFrameProc()); }

int CClientMedia::setMediaAdapter(StreamSvr::IMediaAdapter* adapter) {
    // Adapters are destroyed only by the factory that made them.
    Memory::TSharedPtr<StreamSvr::IMediaAdapter> shared(
        adapter, [](StreamSvr::IMediaAdapter* a) { CMediaAdapterFactory::instance()->destoryMediaAdapter(a); });
    return m_internal->session->setMediaAdapter(shared);
}

}  // namespace StreamApp
}  // namespace Korvex
