/*
 * Turns the source id of an RTSP request into the object that supplies its stream. Playback ids go
 * to the ONVIF or the local file source; live ids are parsed, and their channel number picks a
 * local or a remote source. That choice can also renumber the channel, since clients count local
 * and remote channels in one sequence. Playback settings are held for the whole process and copied
 * in and out under one lock.
 */
#include "rtspsvr_sources/stream_source_factory.h"

#include <json/value.h>
#include <string.h>

#include <mutex>
#include <string>

#include "component/com_ptr.h"
#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "rtspsvr_sources/local_live_source.h"
#include "rtspsvr_sources/local_vod_source.h"
#include "rtspsvr_sources/onvif_file_source.h"
#include "rtspsvr_sources/remote_live_source.h"
#include "streamapp_session/rtsp_url_parser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Recorders whose logical channels list the relayed ones first.
bool numbersByLogicChannels(const std::string& model)
{
    return model == "VRQA2716-TM9C-K" || model == "VRQA3917-TM9D-K";
}

std::mutex& settingsLock()
{
    // Built on first use, so a call made while other globals are still being constructed finds a
    // ready mutex.
    static std::mutex lock;
    return lock;
}

PlaybackSourceSettings& settings()
{
    static PlaybackSourceSettings value;
    return value;
}

}  // namespace

void CStreamSourceFactory::setPlaybackSettings(const PlaybackSourceSettings& given)
{
    std::lock_guard<std::mutex> guard(settingsLock());
    settings() = given;
}

PlaybackSourceSettings CStreamSourceFactory::playbackSettings()
{
    std::lock_guard<std::mutex> guard(settingsLock());
    // The copy is made before the guard is released, so a caller gets one complete set even while
    // another thread replaces it.
    return settings();
}

StreamSvr::IVodStreamSource* CStreamSourceFactory::createVodStreamSource(const char* srcId)
{
    if (srcId == nullptr) {
        SVR_ERR("invalid parameter\n");
        return nullptr;
    }
    // Matched anywhere in the id, whatever other parameters stand around it.
    if (strstr(srcId, "token=") != nullptr) {
        return COnvifFileStreamSource::create(srcId);
    }
    SVR_INFO("create local vod stream source, srcId=%s\n", srcId);
    return CLocalVodStreamSource::create(srcId);
}

StreamSvr::ILiveStreamSource* CStreamSourceFactory::createLiveStreamSource(const char* srcId)
{
    if (srcId == nullptr) {
        SVR_ERR("invalid parameter\n");
        return nullptr;
    }
    RtspUrlInfo info;
    if (!CRtspUrlParser::parseContent(srcId, info)) {
        SVR_ERR("parse srcId(%s) failed\n", srcId);
        return nullptr;
    }
    if (info.urlType != RTSP_URL_LIVE || info.liveChannel < 1 || info.liveSubtype < 0) {
        CRtspUrlParser::checkParsed();
        SVR_ERR("get key info from srcId(%s) failed\n", srcId);
        return nullptr;
    }
    // Kept because isRemoteChannel may change channel in place. With 4 local inputs, request 6
    // becomes remote channel 2: the source is created with 2 but told 6 through SetChannelNo.
    const int request = info.liveChannel;
    int channel = request;
    if (isRemoteChannel(channel)) {
        SVR_INFO("create remote live stream source ,channel=%d, stream=%d\n", channel, info.liveSubtype);
        CRemoteLiveStreamSource* source = CRemoteLiveStreamSource::create(channel, srcId, info.liveSubtype);
        if (source != nullptr) {
            source->SetChannelNo(request);
        }
        return source;
    }
    SVR_INFO("create local live stream source, channel=%d, stream=%d\n", channel, info.liveSubtype);
    CLocalLiveStreamSource* source = CLocalLiveStreamSource::create(channel, srcId, info.liveSubtype);
    if (source != nullptr) {
        source->SetChannelNo(request);
    }
    return source;
}

bool CStreamSourceFactory::isRemoteChannel(int& channel)
{
    Component::TComPtr<Manager::IMagicBox> box = Component::getComponentInstance<Manager::IMagicBox>();
    int localCount = 0;
    // The product definition is a fallback, read when the video input component gives no count.
    if (!Media::inputCount<Media::IDevVideoIn>(localCount) && box) {
        Json::Value value;
        if (!box->getProductDefinition("VideoInputChannels", value) || !value.isInt()) {
            SVR_ERR("getProductDefinition failed \n");
            return false;
        }
        localCount = value.asInt();
    }
    std::string model;
    if (box) {
        Json::Value value;
        if (box->getProductDefinition("Device", value) && value.isString()) {
            model = value.asString();
        }
    }

    if (numbersByLogicChannels(model)) {
        Component::TComPtr<Media::ILogicDeviceManager> logic =
            Component::getComponentInstance<Media::ILogicDeviceManager>();
        if (!logic) {
            SVR_ERR("Get Logic Device Manager Failed\n");
            return false;
        }
        // Zeroed first, so counts that are not filled in make the loop below run zero times.
        Media::LogicChannelCounts counts = {};
        logic->getChannelCounts(counts);
        const int n = counts.local + counts.remote;
        int firstLocal = 0;
        for (int i = 0; i < n; ++i) {
            Json::Value desc;
            if (logic->getLogicChannel(i, desc) && desc.isObject() && desc["Type"].isString() &&
                desc["Type"].asString() == "Local") {
                firstLocal = i;
                break;
            }
        }
        // With four relayed channels first, firstLocal is 4: request 3 is remote and keeps its
        // number, request 6 is local channel 2. If no entry is "Local", firstLocal stays 0 and a
        // request from 1 up is local, unchanged.
        if (channel - 1 < firstLocal) {
            return true;
        }
        channel -= firstLocal;
        return false;
    }

    SVR_INFO("local_channel_num:%d, req_channel:%d\n", localCount, channel);
    // Here the local channels come first: with 4 of them, request 4 stays local and request 5
    // becomes remote channel 1.
    if (localCount < channel) {
        channel -= localCount;
        return true;
    }
    return false;
}

}  // namespace StreamApp
}  // namespace Korvex
