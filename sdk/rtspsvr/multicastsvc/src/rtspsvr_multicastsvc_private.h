// What the two multicast services share.
#ifndef RTSPSVR_MULTICASTSVC_PRIVATE_H
#define RTSPSVR_MULTICASTSVC_PRIVATE_H

#include "rtspsvr_multicastsvc/multicast_service.h"

namespace Korvex {
namespace StreamApp {
namespace multicastsvc {

// Sets the session's transport and its live data source of the group's
// channel and stream; the data source's result.
int startLiveSession(StreamSvr::CMediaSession* session, StreamSvr::CTransportChannelIndepent* transport,
                     const MulticastGroupConfig& element);
// A UDP socket bound to the any-address of the group's family on port, with
// address reuse; its descriptor, or -1 (logged).
int openGroupSocket(const MulticastGroupConfig& element, int port);
// The server's multicast send buffer setting (0: the system's).
int sendBufferLength();
int remoteEntryOf(const CRemoteChannelsConfig* item, int channel);
// The number after "trackID=" in a media's control; fallback when there is
// none.
int trackNumberOf(const char* control, int fallback);

// The factory of a process-wide service, under its class id.
template <class Service>
class CServiceFactory : public IMulticastService::IFactory {
public:
    explicit CServiceFactory(const char* classId) : m_classId(classId) { registerFactory(IMulticastService::iid); }
    ~CServiceFactory() override { unregisterFactory(IMulticastService::iid); }
    const char* getClassId() const override { return m_classId; }
    IMulticastService* create() override
    {
        IMulticastService* s = Service::instance();
        s->addRef();
        return s;
    }

private:
    const char* const m_classId;
};

}  // namespace multicastsvc
}  // namespace StreamApp
}  // namespace Korvex

#endif
