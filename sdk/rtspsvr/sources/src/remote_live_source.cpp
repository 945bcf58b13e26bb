/*
 * Relays one live channel to a session, from a local stream component if one can be made,
 * otherwise from the remote device its configuration names. init picks the component and queues
 * the start. The first frames are then used to build the session description, and later ones go to
 * the session, through the modifier if there is one. m_procLock guards the session's callbacks,
 * m_stateLock the state and description, m_factsLock the device settings. Starting and stopping
 * the stream, and deleting the source, happen on the reactor through messages the source posts to
 * itself.
 */
#include "rtspsvr_sources/remote_live_source.h"

#include <string.h>

#include <optional>

#include "component/component.h"
#include "private_frame.h"
#include "component/server_info.h"
#include "infra/error.h"
#include "rtspsvr_config/config_supplier.h"
#include "rtspsvr_sources/modifier_choice.h"
#include "rtspsvr_sources/remote_device.h"
#include "streamapp_modifier/stream_modifier_helper.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

// Counts a proc call taken under m_procLock for destroy to wait on, and
// chains it on this thread: a destroy from inside the call does not wait
// for itself.
class CRemoteLiveStreamSource::CallScope {
public:
    // m_procLock is held.
    explicit CallScope(CRemoteLiveStreamSource* source) : m_source(source), m_outer(t_calls)
    {
        // The caller counts the call in the same locked section that copies the callback, so
        // destroy cannot find a zero count between the copy and the call.
        ++source->m_calls;
        t_calls = this;
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope()
    {
        // The lock is taken here, so a scope must end after the block that held m_procLock for its
        // constructor; otherwise the thread would lock it twice.
        t_calls = m_outer;
        std::lock_guard<std::mutex> guard(m_source->m_procLock);
        --m_source->m_calls;
        m_source->m_callsDone.notify_all();
    }
    // The calls of source this thread is inside.
    static int ownCalls(const CRemoteLiveStreamSource* source)
    {
        int n = 0;
        // The chain can hold calls of other sources, as one source's callback may lead into
        // another's, so only matching links count. A frame callback of this source that triggers
        // one of its events gives 2.
        for (const CallScope* c = t_calls; c != nullptr; c = c->m_outer) {
            n += c->m_source == source;
        }
        return n;
    }

private:
    static thread_local const CallScope* t_calls;
    CRemoteLiveStreamSource* m_source;
    const CallScope* m_outer;
};

thread_local const CRemoteLiveStreamSource::CallScope* CRemoteLiveStreamSource::CallScope::t_calls = nullptr;

CRemoteLiveStreamSource* CRemoteLiveStreamSource::create(int channel, const char* srcId, int subtype)
{
    if (channel < 1 || srcId == nullptr) {
        SVR_ERR("channel:%d  invalid \n", channel);
        return nullptr;
    }
    SVR_INFO("create remote live streamsource, channel=%d, stream=%d, srcId:%s \n", channel, subtype, srcId);
    // The caller ends the object with destroy, not delete: handle_close frees it once the reactor
    // has stopped the stream.
    return new CRemoteLiveStreamSource(channel, srcId, subtype);
}

CRemoteLiveStreamSource::CRemoteLiveStreamSource(int channel, const char* srcId, int subtype)
    : m_channel(channel - 1), m_subtype(subtype), m_channelNo(channel - 1), m_srcId(srcId)
{
    ++liveSources();
}

CRemoteLiveStreamSource::~CRemoteLiveStreamSource()
{
    SVR_INFO("destroy remote live streamsource, chanel=%d, stream=%d\n", m_channel, m_subtype);
    // The supplier goes first, while the fields that onRemoteConfig writes still exist.
    if (m_supplier != nullptr) {
        m_supplier->destroy();
        m_supplier = nullptr;
    }
    m_stream = Component::TComPtr<Stream::IStreamSource>();
    m_modifier = Component::TComPtr<IStreamModifier>();
    --liveSources();
}

std::atomic<int>& CRemoteLiveStreamSource::liveSources()
{
    static std::atomic<int> count{0};
    return count;
}

int CRemoteLiveStreamSource::instances() { return liveSources().load(); }

int CRemoteLiveStreamSource::SetChannelNo(int channelNo)
{
    if (channelNo < 1) {
        SVR_ERR("ChannelNo maybe too small, ChannelNo:%d.\n", channelNo);
        return -1;
    }
    SVR_INFO("SetChannelNo:%d.\n", channelNo);
    // Only the local component is opened with m_channelNo. The remote lookup keeps using
    // m_channel, and init reads the number once, so a later call has no effect on the stream.
    // Number 3 is kept as 2.
    m_channelNo = channelNo - 1;
    return 0;
}

int CRemoteLiveStreamSource::state()
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_state;
}

std::string CRemoteLiveStreamSource::classId()
{
    std::lock_guard<std::mutex> guard(m_factsLock);
    return m_classId;
}

std::string CRemoteLiveStreamSource::provider()
{
    std::lock_guard<std::mutex> guard(m_factsLock);
    return m_provider;
}

int CRemoteLiveStreamSource::init(const StreamSvr::StreamEventProc& proc)
{
    if (proc.empty()) {
        SVR_ERR("<channel:%d, stream:%d> invalid param!\n", m_channel, m_subtype);
        return -1;
    }
    // A modifier that cannot be set up ends init before any callback is stored or stream component
    // made.
    if (chooseStreamModifier(m_srcId.c_str(), IStreamModifier::NotifyProc(), m_modifier) < 0) {
        SVR_ERR("init_streammodify failed !\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_procLock);
        m_event = proc;
    }
    if (getStreamSource() < 0) {
        SVR_ERR("get streamsource failed!\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        // Audio starts as one entry on channel 0; relayFrame restores this same layout when the
        // audio format changes.
        m_facts.audio.reset();
        m_facts.audio.count = 1;
        m_facts.audio.entries[0].present = 1;
        m_facts.audio.entries[0].channel = 0;
    }
    m_stopped = false;
    // The stream starts on the reactor: the session calls init under its
    // data source's lock, which the stream's own threads take when they
    // pass an event on, so the stream's locks are never taken under it.
    // A failed start is reported by event 1. The message stays queued even
    // when the reactor's wake-up fails.
    Notify(GetID(), kMsgStart, 0);
    return 0;
}

void CRemoteLiveStreamSource::startStream()
{
    // A stop or destroy may come between init queuing the start and the reactor running it; the
    // stream is then not started at all.
    if (m_stopped || m_streamStopped) {
        return;
    }
    if (m_stream->start(Stream::IStreamSource::Proc(&CRemoteLiveStreamSource::handle_frame, this))) {
        return;
    }
    SVR_ERR("IStreamSource start failed\n");
    {
        // The state is set in its own block because the lock must be free before the event goes
        // out: the session's callback may ask for the state.
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_state = kStateFailed;
    }
    sendEvent(1, false);
}

int CRemoteLiveStreamSource::getStreamSource()
{
    // The local component is tried first. Failing here is an ordinary case, logged as information,
    // and leads on to the remote settings.
    m_stream = Component::createComponentObject<Stream::IStreamSource>(
        Component::ClassID("Local.MediaRealStream"), Component::defaultServerInfo(), m_channelNo, m_subtype,
        "Korvex3");
    if (m_stream) {
        SVR_INFO("<channel:%d, stream:%d> Get IStreamSource Success: streamsourc=%p, class_id = "
                 "\"Local.MediaRealStream\"\n",
                 m_channel, m_subtype, static_cast<void*>(m_stream.get()));
        return 0;
    }
    SVR_INFO("<channel:%d, stream:%d> Get IStreamSource failed, classID = \"Local.MediaRealStream\", error_no[%d]\n",
             m_channel, m_subtype, static_cast<int>(Ravud::getLastError()));

    RemoteFacts facts;
    if (getServerInfo(facts) < 0) {
        SVR_ERR("get server info failed\n");
        return -1;
    }
    // The description points into facts, a copy no configuration change
    // touches while the component is made.
    Component::ServerInfo info;
    info.address = facts.address.c_str();
    info.port = facts.port;
    info.userName = facts.userName.c_str();
    info.password = facts.password.c_str();
    info.value8 = 2000;
    // An empty text is passed as null, so the component sees that no protocol text is given.
    info.protocol = facts.protocolText.empty() ? nullptr : facts.protocolText.c_str();
    info.text10 = facts.protocolType == "General" ? facts.urlRule.c_str() : nullptr;
    info.value13 = facts.remoteStream;
    info.transport = facts.serviceType == "UDP" ? 1 : 0;
    // A device reached over RTSP is reached on the port its configuration gives.
    if (facts.classId == "Rtsp.MediaRealStream") {
        info.rtspPort = facts.port;
    }
    const std::string& classId = facts.classId;
    const std::string& provider = facts.provider;
    const std::string& urlRule = facts.urlRule;
    const int remoteChannel = facts.remoteChannel;
    const int remoteStream = facts.remoteStream;
    // A remote stream is opened with the device's own channel number from the configuration, not
    // with the channel the session asked for.
    m_stream = Component::createComponentObject<Stream::IStreamSource>(Component::ClassID(classId.c_str()), info,
                                                                      remoteChannel, remoteStream, provider.c_str());
    if (!m_stream) {
        SVR_ERR("<channel:%d, stream1:%d> get IStreamSource failed, classID = %s, error_no[%d]\n", m_channel,
                m_subtype, classId.c_str(), static_cast<int>(Ravud::getLastError()));
        return -1;
    }
    SVR_INFO("streamsource paramters:channel=%d, subtype=%d, streamsourc=%p, url_rule = %s, class_id = %s\n",
             remoteChannel, remoteStream, static_cast<void*>(m_stream.get()), urlRule.c_str(), classId.c_str());
    return 0;
}

int CRemoteLiveStreamSource::getServerInfo(RemoteFacts& facts)
{
    // Supplier and observers are set up on the first call only; later calls just copy the current
    // settings.
    if (m_supplier == nullptr) {
        m_supplier = CConfigSupplier::create();
        if (m_supplier == nullptr) {
            SVR_ERR("init config failed.\n");
            return -1;
        }
        const CConfigSupplier::Observer observer(&CRemoteLiveStreamSource::onRemoteConfig, this);
        if (m_supplier->attachObserver("RemoteChannel", observer) < 0) {
            SVR_ERR("register remote channel observer failed.\n");
            return -1;
        }
        if (m_supplier->attachObserver("RemoteDevice", observer) < 0) {
            m_supplier->detachObserver("RemoteChannel", observer);
            SVR_ERR("register remote device observer failed.\n");
            return -1;
        }
        // RemoteChannel has to come before RemoteDevice: the device handler searches by
        // m_deviceId, which only the channel handler fills in.
        if (m_supplier->initConfig("RemoteChannel") < 0 || m_supplier->initConfig("RemoteDevice") < 0) {
            SVR_ERR("init config failed.\n");
            return -1;
        }
    }
    std::lock_guard<std::mutex> guard(m_factsLock);
    if (!m_enable) {
        SVR_WARN("channel[%d] is disable.\n", m_channel);
        return -1;
    }
    // Everything is copied under one lock, so address, port and login belong to the same
    // configuration even if a change arrives meanwhile.
    facts.address = m_address;
    facts.port = m_port;
    facts.userName = m_userName;
    facts.password = m_password;
    facts.protocolType = m_protocolType;
    facts.protocolText = remoteProtocolText(m_protocolType);
    facts.urlRule = m_urlRule;
    facts.serviceType = m_serviceType;
    facts.classId = m_classId;
    facts.provider = m_provider;
    facts.remoteChannel = m_remoteChannel;
    facts.remoteStream = m_remoteStream;
    return 0;
}

int CRemoteLiveStreamSource::onRemoteConfig(const std::string& name, const ConfigItemsPtr& item)
{
    // Set when the running stream no longer fits the configuration. The event for it is sent at
    // the end, after m_factsLock has been released.
    bool lost = false;
    if (name == "RemoteChannel") {
        const CRemoteChannelsConfig* config = dynamic_cast<const CRemoteChannelsConfig*>(item.get());
        if (config == nullptr) {
            return -1;
        }
        std::lock_guard<std::mutex> guard(m_factsLock);
        // A configuration with too few channels changes nothing here: m_channel 4 needs a count of
        // at least 5, and the earlier settings stay in force.
        if (m_channel >= config->count) {
            SVR_INFO("remote channel config, config channel nums=%d, req channel=%d \n", config->count, m_channel);
            return 0;
        }
        const RemoteChannelItem& c = config->items[m_channel];
        // The first delivery finds m_deviceId empty and so does not count as a change of device.
        const bool deviceChanged = !m_deviceId.empty() && m_deviceId != c.device;
        m_deviceId = c.device;
        m_enable = c.enable;
        m_remoteChannel = c.channel;
        m_remoteStream = m_subtype;
        lost = !m_enable || deviceChanged;
        if (lost) {
            SVR_INFO("source (channel:%d) disabled.\n", m_channel);
        }
    } else if (name == "RemoteDevice") {
        const CRemoteDevicesConfig* config = dynamic_cast<const CRemoteDevicesConfig*>(item.get());
        if (config == nullptr) {
            return -1;
        }
        std::lock_guard<std::mutex> guard(m_factsLock);
        const RemoteDeviceItem* found = nullptr;
        for (int i = 0; i < config->count; ++i) {
            if (config->items[i].id == m_deviceId) {
                found = &config->items[i];
                break;
            }
        }
        if (found == nullptr) {
            SVR_INFO("devicesId can't find DeviceId=%s, req channel=%d \n", m_deviceId.c_str(), m_channel);
            return 0;
        }
        // These three fields decide which device is reached and how. A new user name or password
        // alone is stored without ending the stream.
        const bool same = found->address == m_address && found->port == m_port &&
                          found->protocolType == m_protocolType;
        // state() takes m_stateLock while m_factsLock is held, so the two must not be taken in the
        // opposite order elsewhere.
        if (same || state() != kStateReady) {
            m_userName = found->userName;
            m_password = found->password;
            m_address = found->address;
            m_port = found->port;
            m_protocolType = found->protocolType;
            m_serviceType = found->serviceType;
            const RemoteStreamClass cls = remoteStreamClass(m_protocolType);
            m_classId = cls.classId;
            m_provider = cls.provider;
            m_urlRule = remoteUrlRule(m_protocolType, m_subtype, found->mainStreamUrl, found->extraStreamUrl);
        } else {
            // A running stream keeps its old settings when the address, port or protocol changes,
            // and the session is told by event 1 instead.
            lost = true;
        }
    } else {
        return 0;
    }
    // Before the stream is ready there is no running session to end, so a disabled channel is only
    // recorded; getServerInfo refuses it.
    if (lost && state() == kStateReady) {
        sendEvent(1, false);
    }
    return 0;
}

int CRemoteLiveStreamSource::start(const StreamSvr::StreamFrameProc& proc)
{
    const int s = state();
    // Until the description is built there are no media indexes to send frames under, so the
    // session has to wait for event 0 before it calls start.
    if (s == kStateInit || s == 1 || !m_stream) {
        SVR_WARN("<channel:%d, stream:%d> has not init!\n", m_channel, m_subtype);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_procLock);
        m_started = true;
        m_frame = proc;
    }
    // The key frame is asked for after the callback is in place, because relayFrame holds back
    // frames until one arrives when video is enabled.
    m_stream->forceIFrame();
    SVR_INFO("CRemoteLiveStreamSource::start\n");
    return 0;
}

void CRemoteLiveStreamSource::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_procLock);
        // This keeps further frames from the session but does not wait for a call already running,
        // and both callbacks stay stored. Only destroy waits and clears them.
        m_started = false;
    }
    m_stopped = true;
    // The stream is stopped on the reactor: stop may be called from inside
    // the stream's own frame callback.
    Notify(GetID(), kMsgStop, 0);
}

void CRemoteLiveStreamSource::stopStream()
{
    // stop and destroy each queue a stop message, so this may run twice; the exchange lets only
    // the first run do the work.
    if (m_streamStopped.exchange(true)) {
        return;
    }
    if (m_stream) {
        m_stream->stop(Stream::IStreamSource::Proc(&CRemoteLiveStreamSource::handle_frame, this));
    }
    // The modifier is shut down after the stream has been told to stop, since relayFrame passes
    // frames to it.
    if (m_modifier) {
        m_modifier->deinit();
        CStreamModifierHelper::instance()->removeModifier(m_srcId, m_modifier.get());
    }
}

int CRemoteLiveStreamSource::handle_message(int fromId, int msg, int attach)
{
    if (fromId != GetID()) {
        return 0;
    }
    if (msg == kMsgStart) {
        startStream();
        return 0;
    }
    if (msg != kMsgStop) {
        return 0;
    }
    stopStream();
    // The attached 1 comes from destroy, 0 from stop. The handler closes even if an earlier stop
    // message has already stopped the stream.
    if (attach == 1) {
        Close();
    }
    return 0;
}

int CRemoteLiveStreamSource::handle_close(VarEdovuradi::CNetHandler*)
{
    // The object ends here, so nothing may use a member after the close.
    delete this;
    return 0;
}

void CRemoteLiveStreamSource::destroy()
{
    {
        // Nothing more goes to a session that is going away, and what is on
        // its way is waited for.
        std::unique_lock<std::mutex> guard(m_procLock);
        m_started = false;
        m_frame = StreamSvr::StreamFrameProc();
        m_event = StreamSvr::StreamEventProc();
        const int own = CallScope::ownCalls(this);
        // Calls on other threads must finish, while those this thread is inside cannot until
        // destroy returns. Called from within one event callback, own is 1 and the wait ends once
        // m_calls drops to 1.
        m_callsDone.wait(guard, [&] { return m_calls <= own; });
    }
    m_stopped = true;
    // A session ending on this source's event destroys it from the stream's
    // callback, where the stream cannot be stopped: the reactor stops it and
    // then closes the handler, whose close deletes the source.
    Notify(GetID(), kMsgStop, 1);
}

int CRemoteLiveStreamSource::setIFrame()
{
    if (!m_stream) {
        return 0;
    }
    if (m_stream->forceIFrame()) {
        return 0;
    }
    SVR_ERR("set I frame failed! \n");
    return -1;
}

void CRemoteLiveStreamSource::getSsrc(int ssrc[8], int* count)
{
    modifierSsrc(m_modifier, ssrc, count);
}

int CRemoteLiveStreamSource::enableOneMedia(int mediaIndex)
{
    SVR_INFO("<channel:%d, stream:%d> enable media is not implemenet!\n", m_channel, m_subtype);
    // These counters do not switch a media off by themselves. relayFrame reads them: assist frames
    // pass only with a count of at least 1, and the wait for a key frame applies only with video
    // enabled. Audio has no counter.
    if (mediaIndex == m_assistIndex) {
        ++m_assistEnable;
    } else if (mediaIndex == m_videoIndex) {
        ++m_videoEnable;
    }
    return 0;
}

int CRemoteLiveStreamSource::disableOneMedia(int mediaIndex)
{
    SVR_INFO("<channel:%d, stream:%d> disable media is not implemenet!\n", m_channel, m_subtype);
    if (mediaIndex == m_assistIndex) {
        --m_assistEnable;
    } else if (mediaIndex == m_videoIndex) {
        --m_videoEnable;
    }
    return 0;
}

int CRemoteLiveStreamSource::initSdp(const Memory::CPacket& frame)
{
    // The caller holds m_stateLock. The result is 0 while more frames are needed, 1 once the
    // description is built and -1 on failure.
    const int type = PrivateFrame::typeLetter(frame);
    if (PrivateFrame::isKeyFrame(type)) {
        if (!m_facts.videoReady) {
            if (init_video_encode_info(frame) < 0) {
                SVR_ERR("<channel:%d stream:%d> init video failed!\n", m_channel, m_subtype);
                return -1;
            }
            SVR_INFO("frame_type:%#x \n", type);
        }
        // The wait for audio is about one second of video: at a frame rate of 25, a stream without
        // audio is described on its 26th video frame.
        if (m_facts.video.frameRate > 0) {
            m_videoWait = m_facts.video.frameRate;
        }
        ++m_videoFrames;
    } else if (PrivateFrame::isVideoFrame(type)) {
        ++m_videoFrames;
    } else if (type == 'A') {
        if (!m_facts.audioReady && init_audio_encode_info(frame) < 0) {
            SVR_ERR("<channel:%d, stream:%d> init audio failed!\n", m_channel, m_subtype);
            return -1;
        }
        ++m_audioFrames;
    }
    // Both media known is enough at once. Video alone waits for audio that may still come, except
    // on subtype 4, and audio alone counts only if no video frame has been seen.
    const bool ready = (m_facts.videoReady && m_facts.audioReady) ||
                       (m_facts.videoReady && (m_subtype == 4 || m_videoFrames > m_videoWait)) ||
                       (m_facts.audioReady && m_audioFrames > m_audioWait && m_videoFrames == 0);
    if (!ready) {
        return 0;
    }
    SVR_INFO("remote live streamsource init success! m_initInfo.video_count=%d,m_initInfo.audio_count=%d \n",
             m_videoFrames, m_audioFrames);
    int result = 1;
    m_maker.initSession();
    m_maker.setLiveRange();
    if (m_facts.videoReady) {
        if (m_maker.addVideoMedia() < 0) {
            SVR_ERR("<channel:%d, stream:%d> init video sdp failed!\n", m_channel, m_subtype);
            result = -1;
        } else {
            m_videoIndex = kVideoIndex;
        }
    }
    if (result == 1 && m_facts.audioReady) {
        if (m_maker.addAudioMedia() < 0) {
            SVR_ERR("<channel:%d, stream:%d> init audio sdp failed!\n", m_channel, m_subtype);
            result = -1;
        } else {
            m_audioIndex = kAudioIndex0;
        }
    }
    m_maker.addAssistMedia();
    m_assistIndex = kAssistIndex;
    m_maker.addBackChannelMedia();
    if (result == 1 && m_modifier && m_maker.getSdp() != nullptr && !m_modifier->initSdp(*m_maker.getSdp())) {
        SVR_ERR("m_modifier->initSdp failed \n");
        result = -1;
    }
    // The text is taken after the modifier has had the description, so any change it makes is in
    // what sendEvent hands out.
    if (m_maker.getSdp() != nullptr) {
        m_sdpText = m_maker.getSdp()->getSdpText();
    }
    m_h264Flag = m_facts.video.h264Flag != 0;
    return result;
}

void CRemoteLiveStreamSource::sendEvent(int event, bool withSdp)
{
    StreamSvr::StreamEventProc proc;
    std::optional<CallScope> call;
    {
        std::lock_guard<std::mutex> guard(m_procLock);
        // The callback is copied and then called without a lock, because the session may call stop
        // or destroy from inside it and both take m_procLock.
        proc = m_event;
        if (proc.empty()) {
            return;
        }
        call.emplace(this);
    }
    SdpInfo info;
    if (withSdp) {
        std::lock_guard<std::mutex> guard(m_stateLock);
        info.set(m_sdpText.c_str(), 0);
        info.word1 = m_h264Flag ? 1 : 0;
    } else {
        info.set(nullptr, 0);
    }
    proc(event, &info);
}

int CRemoteLiveStreamSource::handle_frame(int, StreamSvr::CMediaFrame& media)
{
    relayFrame(media);
    return 0;
}

void CRemoteLiveStreamSource::relayFrame(StreamSvr::CMediaFrame& media)
{
    if (m_stopped) {
        return;
    }
    const Memory::CPacket frame = media.getPacket();
    int s = state();
    if (s == kStateFailed) {
        return;
    }
    // An empty frame is taken as a lost connection: event 4 if the stream was ready, event 1 if it
    // was still being set up or changed.
    if (!media.valid() || frame.size() == 0) {
        SVR_WARN("maybe remote streamsource disconnect!\n");
        sendEvent(s == kStateReady ? 4 : 1, false);
        return;
    }
    if (!PrivateFrame::whole(frame, "media_frame.size")) {
        return;
    }
    const int type = PrivateFrame::typeLetter(frame);

    // At most two events per frame, noted under the lock and sent in this order after it:
    // sendEvent takes m_stateLock itself and would otherwise block on it.
    int events[2] = {-1, -1};
    bool handOn = true;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        if (m_state == kStateReady || m_state == kStateChanged) {
            const int change = checkEncodeChange(frame);
            // A change of format (1) drops only the facts of the medium concerned and falls
            // through to initSdp below with the same frame. If that returns 1, the session gets
            // event 14, then event 2, then the frame. A change of content (2) leaves the state
            // alone.
            if (change == 1) {
                m_state = kStateChanged;
                if (type == 'A') {
                    m_facts.audio.reset();
                    m_facts.audio.count = 1;
                    m_facts.audio.entries[0].present = 1;
                    m_facts.audio.entries[0].channel = 0;
                    m_facts.audioReady = false;
                } else {
                    m_facts.videoReady = false;
                }
                events[0] = 14;
                SVR_WARN("<channel:%d, stream:%d> encode format exchange for type(%d), init_flag(%d)!\n", m_channel,
                         m_subtype, type, m_state);
            } else if (change == 2) {
                events[0] = 16;
                SVR_DEBUG("<channel:%d, stream:%d> stream content change for type(%d), init_flag(%d)!\n", m_channel,
                          m_subtype, type, m_state);
            }
        }
        if (m_state == kStateInit || m_state == 1) {
            // Frames used for the first description are not passed on, not even the one that
            // completes it; the session learns of readiness by events 0 and 12.
            handOn = false;
            const int r = initSdp(frame);
            if (r < 0) {
                SVR_WARN("init sdp failed\n");
                m_state = kStateFailed;
                events[1] = 1;
            } else if (r == 1) {
                SVR_INFO("init sdp success, modifier:%p \n", static_cast<void*>(m_modifier.get()));
                m_state = kStateReady;
                events[0] = 0;
                events[1] = 12;
            }
        } else if (m_state == kStateChanged) {
            const int r = initSdp(frame);
            if (r < 0) {
                m_state = kStateFailed;
                events[1] = 1;
                handOn = false;
                SVR_ERR("update sdp error !\n");
            } else if (r == 1) {
                m_state = kStateReady;
                events[1] = 2;
            } else {
                // While the new description is incomplete, frames are held back; the frame that
                // completes it does go on.
                handOn = false;
            }
        }
    }
    for (int e : events) {
        if (e >= 0) {
            // Events 1 and 16 carry no description; the others sent from here do.
            sendEvent(e, e != 1 && e != 16);
        }
    }
    if (!handOn) {
        return;
    }

    int index = -1;
    if (type == 'A') {
        index = m_audioIndex;
    } else if (PrivateFrame::isVideoFrame(type)) {
        index = m_videoIndex;
    } else if (frame.size() > 5 && frame.getBuffer()[5] != 13 && m_assistEnable >= 1) {
        index = m_assistIndex;
    }
    // A frame whose medium has no index in the description is dropped.
    if (index < 0 || index > kMaxMediaIndex) {
        return;
    }

    StreamSvr::StreamFrameProc proc;
    std::optional<CallScope> call;
    {
        std::lock_guard<std::mutex> guard(m_procLock);
        // With video enabled, audio is held back too until the first key frame, so the session
        // begins with a picture it can decode. Once one has passed, this check is over for the
        // life of the source.
        if (!m_keyFrameSeen && !m_frame.empty() && m_videoEnable > 0) {
            if (!PrivateFrame::isKeyFrame(type)) {
                return;
            }
            m_keyFrameSeen = true;
        }
        if (!m_started) {
            return;
        }
        proc = m_frame;
        if (proc.empty()) {
            return;
        }
        call.emplace(this);
    }
    if (m_modifier) {
        StreamSvr::CMediaFrame out;
        // A frame the modifier refuses, or turns into an invalid one, is dropped and not sent
        // unmodified.
        if (!m_modifier->modify(index, media, out) || !out.valid()) {
            SVR_WARN("outframe invalid, drop the frame \n");
            return;
        }
        proc(index, out);
        return;
    }
    proc(index, media);
}

}  // namespace StreamApp
}  // namespace Korvex
