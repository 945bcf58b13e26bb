/*
 * Helpers that turn a multicast group into a live session, a bound socket and a stream name, and
 * that translate remote channel numbers. startLiveSession builds the source id with
 * multicastSubtype, and remoteEntryOf compares group channels with the numbers from
 * mapRemoteChannel. That mapping may consult a process-wide, comma-separated model list, which
 * setDirectRemoteModels replaces under the lock its readers use.
 */
#include <stdlib.h>
#include <string.h>

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "devicecomponents/device_components.h"
#include "infra/error.h"
#include "rtspsvr_multicastsvc/multicast_service.h"
#include "rtspsvr_multicastsvc_private.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "streamsvr/svrlog.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamApp {

namespace {

std::mutex& directModelsLock()
{
    static std::mutex m;
    return m;
}

std::string& directModels()
{
    static std::string models = "VRQA2716-TM9C-K";
    return models;
}

// Compares whole entries without trimming: for "A,B" it tests "A" at 0, then "B" at 2, and ends
// with at = 4. Empty entries and an empty model never match.
bool isDirectModel(const std::string& model)
{
    std::lock_guard<std::mutex> guard(directModelsLock());
    const std::string& list = directModels();
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at && list.compare(at, comma - at, model) == 0 && !model.empty()) {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

}  // namespace

void setDirectRemoteModels(const std::string& models)
{
    std::lock_guard<std::mutex> guard(directModelsLock());
    directModels() = models;
}

int mapRemoteChannel(int n)
{
    int inputs = 0;
    // The device's own input count wins: with 4 inputs, remote 2 becomes channel 6. The product
    // definition and the model list count only when there is none.
    if (Media::inputCount<Media::IDevVideoIn>(inputs)) {
        return n + inputs;
    }
    Component::TComPtr<Manager::IMagicBox> box = Component::getComponentInstance<Manager::IMagicBox>();
    if (!box) {
        SVR_ERR("get IMagicBox failed \n");
        return 0;
    }
    Json::Value count;
    if (!box->getProductDefinition("VideoInputChannels", count) || !count.isIntegral()) {
        SVR_ERR("getProductDefinition failed \n");
        return 0;
    }
    Json::Value device;
    // The result is not needed: if the name is missing, device is no string, the model stays empty
    // and the count is added.
    box->getProductDefinition("Device", device);
    const std::string model = device.isString() ? device.asString() : std::string();
    return isDirectModel(model) ? n : n + count.asInt();
}

// The position in the table is the subtype. The match is case-sensitive, so "extra1" gives 4, as
// does an empty name.
int multicastSubtype(const std::string& streamType)
{
    static const char* const kTypes[] = {"Main", "Extra1", "Extra2", "Extra3"};
    for (int i = 0; i < 4; ++i) {
        if (streamType == kTypes[i]) {
            return i;
        }
    }
    return 4;
}

namespace multicastsvc {

int startLiveSession(StreamSvr::CMediaSession* session, StreamSvr::CTransportChannelIndepent* transport,
                     const MulticastGroupConfig& element)
{
    if (session == nullptr || transport == nullptr) {
        return -1;
    }
    session->setTransport(transport, nullptr);
    StreamSvr::DataSourceInfo info;
    info.flags = StreamSvr::DataSourceInfo::makeSource;
    info.type = StreamSvr::dataSourceLive;
    // Groups count channels from 0, the source id from 1: channel 0 with "Extra1" gives
    // "cam/realmonitor?channel=1&subtype=1".
    snprintf(info.sourceId, sizeof(info.sourceId), "cam/realmonitor?channel=%d&subtype=%d", element.channel + 1,
             multicastSubtype(element.streamType));
    info.liveCreateProc = StreamSvr::LiveStreamCreateProc(&CStreamSourceFactory::createLiveStreamSource);
    return session->setDataSource(info);
}

int openGroupSocket(const MulticastGroupConfig& element, int port)
{
    VarEdovuradi::CSockDgram sock;
    int opened = -1;
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it picks the family.
    if (element.multicastAddr.find(':') != std::string::npos) {
        VarEdovuradi::CSockAddrIPv6 local;
        if (local.SetIp("::") == 0) {
            local.SetPort(static_cast<uint16_t>(port));
            opened = sock.Open(&local, true);
        }
    } else {
        VarEdovuradi::CSockAddrIPv4 local(0, static_cast<uint16_t>(port));
        opened = sock.Open(&local, true);
    }
    // The casts above cut the port to 16 bits, so 65536 would be opened as 0; the range test on
    // the uncut value refuses it.
    if (opened != 0 || port < 0 || port > 65535) {
        SVR_ERR("CSockDgram sock Open fail! addr[%s:%d], ttl=%d\n", element.multicastAddr.c_str(), port,
                element.ttl);
        return -1;
    }
    return sock.Detach();
}

int sendBufferLength()
{
    return currentRtspSvrConfig()->udpSndBufLen;
}

// The index of a remote channel entry that names this channel, -1 when none.
int remoteEntryOf(const CRemoteChannelsConfig* item, int channel)
{
    // A null item gives -1, so a caller that has tested for a negative result may index
    // item->items. The first matching entry wins.
    if (item == nullptr || item->items == nullptr) {
        return -1;
    }
    for (int i = 0; i < item->count; ++i) {
        if (mapRemoteChannel(item->items[i].channel) == channel) {
            return i;
        }
    }
    return -1;
}

}  // namespace multicastsvc

}  // namespace StreamApp
}  // namespace Korvex
