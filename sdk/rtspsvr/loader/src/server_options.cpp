/*
 * Keeps the working copy of the server's configuration and brings changes into it from numbered
 * options and from the supplier's items. A change is made under m_lock; encryption observers,
 * multicast services and the hand-over callback are called after the lock is released, because
 * they may call back into the object. A hand-over sends a copy of the whole record and does
 * nothing while no server is registered. During initConfig the RTSP item is simply stored if no
 * server runs; afterwards just a valid port change acts on it.
 */
#include "rtspsvr_loader/server_options.h"

#include "rtspsvr_svrconfig/naa_config.h"

#include <cstring>

#include "loader_log.h"
#include "component/component.h"
#include "rtspsvr_config/config_supplier.h"
#include "rtspsvr_config/multicast_service.h"
#include "rtspsvr_names/server_names.h"

namespace Korvex {
namespace StreamApp {

namespace {

// What a set changes beyond the record.
enum Emit { kEmitNone = 0, kEmitRbnk = 1, kEmitTjm = 2 };

// Accepts the types 0 to 3; -1 reads as 4294967295 and fails the test.
bool authTypeValid(const void* value)
{
    // Compared unsigned, so a negative type is refused with the large ones.
    return static_cast<uint32_t>(*static_cast<const int32_t*>(value)) <= 3u;
}

// The option id alone decides T, so the caller must pass an object of exactly the type that the
// option's case names.
template <class T>
const T& in(const void* value)
{
    return *static_cast<const T*>(value);
}

// Results are assigned to the target, so it must be a live object of type T: a callback option
// needs a constructed function object, not raw memory.
template <class T>
T& out(void* value)
{
    return *static_cast<T*>(value);
}

}  // namespace

CRtspServerOptions::CRtspServerOptions()
{
    // Until an "RTSP" item says otherwise the service is enabled.
    m_rtspMirror.enable = true;
}

CRtspServerOptions::~CRtspServerOptions() = default;

// Changes one option under the lock, then tells the encryption observers and after them the
// server. Null is refused even for the options whose value is the function pointer itself, so
// those can be replaced here but not cleared.
int CRtspServerOptions::setConfig(int option, const void* value)
{
    if (value == nullptr) {
        LOADER_LOG(this, LOADER_ERR, "set config failed, invalid parameter\n");
        return -1;
    }
    bool handOverNow = false;
    int emit = kEmitNone;
    RbnkEncryptInfo rbnk;
    TjmEncryptInfo tjm;
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        result = setLocked(option, value, handOverNow, emit);
        // Both blocks are copied while the lock is held, so an observer gets a consistent block
        // even if another thread sets it again meanwhile.
        rbnk = m_rbnk;
        tjm = m_tjm;
    }
    // Observers and the server are called without the lock: they may read
    // the options back.
    if (emit == kEmitRbnk) {
        m_rbnkSignal(&rbnk);
    } else if (emit == kEmitTjm) {
        m_tjmSignal(&tjm);
    }
    // setLocked raises the flag before it checks the value, so the result has to be tested too;
    // otherwise a refused value would still cause a hand-over.
    if (result == 0 && handOverNow) {
        handOver();
    }
    return result;
}

// The caller holds m_lock. Options in the first switch reach a running server at once; other ids
// drop to the second switch with the flag cleared. The switch a new option is put in therefore
// decides whether setting it triggers a hand-over.
int CRtspServerOptions::setLocked(int option, const void* value, bool& handOverNow, int& emit)
{
    RtspSvrConfig& r = m_record;
    handOverNow = true;
    switch (option) {
    case RtspSvrConfigRtspAuthType:
    case RtspSvrConfigRtspOverHttpAuthType:
    case RtspSvrConfigOnvifAuthType: {
        if (!authTypeValid(value)) {
            LOADER_LOG(this, LOADER_ERR, "unsupport RtspSvrConfigRtspAuthType = %d \n", in<int32_t>(value));
            return -1;
        }
        // One reference picks the field, so the three ids share the range check above.
        int32_t& field = option == RtspSvrConfigRtspAuthType           ? r.RtspSvrConfigRtspAuthType
                         : option == RtspSvrConfigRtspOverHttpAuthType ? r.RtspSvrConfigRtspOverHttpAuthType
                                                                       : r.RtspSvrConfigOnvifAuthType;
        field = in<int32_t>(value);
        return 0;
    }
    case RtspSvrConfigKeepAliveSeconds:
        r.RtspSvrConfigKeepAliveSeconds = in<int32_t>(value);
        LOADER_LOG(this, LOADER_DEBUG, "setconfig RtspSvrConfigKeepAliveSeconds timeout :%d \n",
                   r.RtspSvrConfigKeepAliveSeconds);
        return 0;
    case RtspSvrConfigMaxConns:
        r.RtspSvrConfigMaxConns = in<int32_t>(value);
        return 0;
    case RtspSvrConfigUdpSendStrategy:
        // A value such as 2 gives -1 and leaves the former strategy in the record.
        if (in<int32_t>(value) != 0 && in<int32_t>(value) != 1) {
            LOADER_LOG(this, LOADER_ERR, "unsupport RtspSvrConfigUdpSendStrategy = %d \n", in<int32_t>(value));
            return -1;
        }
        r.RtspSvrConfigUdpSendStrategy = in<int32_t>(value);
        return 0;
    case RtspSvrConfigOnvifRecvInterval:
        r.RtspSvrConfigOnvifRecvInterval = in<int32_t>(value);
        return 0;
    case RtspSvrConfigSubcribeRtspState:
        r.RtspSvrConfigSubcribeRtspState = in<int32_t>(value);
        return 0;
    case RtspSvrConfigChannelAuth:
        r.RtspSvrConfigChannelAuth = in<bool>(value);
        return 0;
    case RtspSvrConfigAuthHookProc:
        // The value is the hook's address itself, not a pointer to a variable holding it, hence
        // the cast instead of in<>.
        r.RtspSvrConfigAuthHookProc = reinterpret_cast<AuthHookProc>(const_cast<void*>(value));
        return 0;
    case RtspSvrConfigSndBufLen: {
        const SndBufLenOption& o = in<SndBufLenOption>(value);
        // {0, 65536} sets sndbuf_len[0] to 65536, while {1, 65536} and {0, 0} are refused and
        // change nothing.
        if (o.scene != 0 || o.length < 1) {
            LOADER_LOG(this, LOADER_ERR, "invalid args: scene:%d, buflen:%d \n", o.scene, o.length);
            return -1;
        }
        r.sndbuf_len[0] = o.length;
        return 0;
    }
    case RtspSvrConfigSrcTypeProc:
        r.RtspSvrConfigSrcTypeProc = in<SrcTypeProc>(value);
        return 0;
    case RtspSvrConfigUrlParserProc:
        r.RtspSvrConfigUrlParserProc = in<UrlParserProc>(value);
        return 0;
    case RtspSvrConfigSendFrameEventProc: {
        const SendFrameEventOption& o = in<SendFrameEventOption>(value);
        // Flags of 2 turn on the frame event switch alone, 3 both switches, 0 neither. The handler
        // holds the live switches; the record gets the raw number.
        m_eventHandler.setFlags((o.flags & 2) != 0, (o.flags & 1) != 0);
        // A callback of kind 0 leaves the earlier one in place, so the flags can be changed
        // without giving the callback again.
        if (o.proc.kind() != 0) {
            m_eventHandler.setFrameEventProc(o.proc);
        }
        r.RtspSvrConfigSendFrameEventProc = o.flags;
        return 0;
    }
    default:
        break;
    }
    // The options below take effect with the next hand-over.
    handOverNow = false;
    switch (option) {
    case RtspSvrConfigLiveSrcProc:
        r.liveSrcProc = in<SourceCreateProc>(value);
        return 0;
    case RtspSvrConfigVodSrcProc:
        r.vodSrcProc = in<SourceCreateProc>(value);
        return 0;
    case RtspSvrConfigOnvifPlaybackSdpProc:
        m_onvifPlaybackSdp = reinterpret_cast<OnvifPlaybackSdpProc>(const_cast<void*>(value));
        return 0;
    case RtspSvrConfigStartChannel:
        // Held beside the record, so no hand-over carries it; startChannel() and getConfig read
        // it.
        m_startChannel = in<int32_t>(value);
        return 0;
    case RtspSvrConfigRBNKEncrypt:
        // The whole block is compared byte by byte, pad included, so a difference in pad alone
        // counts as a change. Setting equal bytes again calls no observer, and neither does a
        // first set that equals the defaults.
        if (std::memcmp(&m_rbnk, value, sizeof(m_rbnk)) != 0) {
            std::memcpy(&m_rbnk, value, sizeof(m_rbnk));
            emit = kEmitRbnk;
        }
        return 0;
    case RtspSvrConfigNeedRtcp:
        r.RtspSvrConfigNeedRtcp = in<bool>(value);
        return 0;
    case RtspSvrConfigTcpSndBufLen:
        r.RtspSvrConfigTcpSndBufLen = in<int32_t>(value);
        return 0;
    case RtspSvrConfigTcpRcvBufLen:
        r.RtspSvrConfigTcpRcvBufLen = in<int32_t>(value);
        return 0;
    case RtspSvrConfigRtspMsgProc:
        r.RtspSvrConfigRtspMsgProc = in<RtspMsgProc>(value);
        return 0;
    case RtspSvrConfigExtUrlMapProc:
        // mapUrl copies this map at each call, so a new one works from the next URL on without a
        // hand-over.
        m_extUrlMap = in<UrlMapProc>(value);
        return 0;
    case RtspSvrConfigPlaybackBlock:
        r.RtspSvrConfigPlaybackBlock = in<bool>(value);
        return 0;
    // Reports success but stores nothing; option 43 does this work.
    case RtspSvrConfigSendFrameEvent:
        LOADER_LOG(this, LOADER_WARN, "please use RtspSvrConfigSendFrameEventProc config \n");
        return 0;
    case RtspSvrConfigStreamSendStrategy:
        r.RtspSvrConfigStreamSendStrategy = in<StreamSendStrategy>(value);
        return 0;
    case RtspSvrConfigAuthCreateProc:
        r.RtspSvrConfigAuthCreateProc = in<AuthCreateProc>(value);
        return 0;
    case RtspSvrConfigFlag32:
        m_flag32 = in<bool>(value);
        return 0;
    case RtspSvrConfigTalkSinkProc:
        r.talkSinkProc = in<TalkSinkCreateProc>(value);
        return 0;
    case RtspSvrConfigRtspMsgPreProc:
        r.RtspSvrConfigRtspMsgPreProc = in<RtspMsgPreProc>(value);
        return 0;
    // Lands in transportSupportMask, which is read as a single byte, so the value must point at a
    // uint8_t.
    case RtspSvrConfigReserved36:
        r.transportSupportMask = in<uint8_t>(value);
        return 0;
    case RtspSvrConfigSendKeepAliveEnable:
        r.RtspSvrConfigSendKeepAliveEnable = in<bool>(value);
        return 0;
    case RtspSvrConfigMediaFlowCalc:
        r.RtspSvrConfigMediaFlowCalc = in<MediaFlowCalc>(value);
        return 0;
    case RtspSvrConfigMulticastSndBufLen:
        r.udpSndBufLen = in<int32_t>(value);
        return 0;
    case RtspSvrConfigReserved40:
        r.reserved40 = in<int32_t>(value);
        return 0;
    case RtspSvrConfigTJMEncrypt:
        if (std::memcmp(&m_tjm, value, sizeof(m_tjm)) != 0) {
            std::memcpy(&m_tjm, value, sizeof(m_tjm));
            emit = kEmitTjm;
        }
        return 0;
    case RtspSvrConfigListenAddr:
        // Copies as many bytes as the record's field has, so the value must point at a complete
        // block of that size, not at a shorter text.
        std::memcpy(&r.RtspSvrConfigListenAddr, value, sizeof(r.RtspSvrConfigListenAddr));
        return 0;
    default:
        LOADER_LOG(this, LOADER_ERR, "unsupport config = %d \n", option);
        return -1;
    }
}

// Reads under the lock, so a block or callback comes out whole and not as a mix of two sets. The
// caller provides the room, 1044 bytes for option 14.
int CRtspServerOptions::getConfig(int option, void* value)
{
    if (value == nullptr) {
        LOADER_LOG(this, LOADER_ERR, "invalid parameter\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    return getLocked(option, value);
}

// The caller holds m_lock. An id without a case gives -1 and leaves the target untouched.
int CRtspServerOptions::getLocked(int option, void* value)
{
    const RtspSvrConfig& r = m_record;
    switch (option) {
    case RtspSvrConfigRtspAuthType:
        out<int32_t>(value) = r.RtspSvrConfigRtspAuthType;
        return 0;
    case RtspSvrConfigRtspOverHttpAuthType:
        out<int32_t>(value) = r.RtspSvrConfigRtspOverHttpAuthType;
        return 0;
    case RtspSvrConfigUrlMapProc:
        out<UrlMapProc>(value) = r.RtspSvrConfigUrlMapProc;
        return 0;
    case RtspSvrConfigOnvifPlaybackSdpProc:
        // Here value is the address of a function pointer variable, while setConfig takes the
        // function pointer itself; option 27 differs in the same way.
        out<OnvifPlaybackSdpProc>(value) = m_onvifPlaybackSdp;
        return 0;
    case RtspSvrConfigMaxConns:
        out<int32_t>(value) = r.RtspSvrConfigMaxConns;
        return 0;
    case RtspSvrConfigStartChannel:
        out<int32_t>(value) = m_startChannel;
        return 0;
    case RtspSvrConfigRBNKEncrypt:
        out<RbnkEncryptInfo>(value) = m_rbnk;
        return 0;
    case RtspSvrConfigNeedRtcp:
        out<bool>(value) = r.RtspSvrConfigNeedRtcp;
        return 0;
    case RtspSvrConfigTcpSndBufLen:
        out<int32_t>(value) = r.RtspSvrConfigTcpSndBufLen;
        return 0;
    case RtspSvrConfigTcpRcvBufLen:
        out<int32_t>(value) = r.RtspSvrConfigTcpRcvBufLen;
        return 0;
    case RtspSvrConfigExtUrlMapProc:
        out<UrlMapProc>(value) = m_extUrlMap;
        return 0;
    case RtspSvrConfigOnvifAuthType:
        out<int32_t>(value) = r.RtspSvrConfigOnvifAuthType;
        return 0;
    case RtspSvrConfigPlaybackBlock:
        out<bool>(value) = r.RtspSvrConfigPlaybackBlock;
        return 0;
    // Gives 0 but writes nothing, so the caller's variable keeps what it held.
    case RtspSvrConfigSendFrameEvent:
        LOADER_LOG(this, LOADER_WARN, "please use RtspSvrConfigSendFrameEventProc config \n");
        return 0;
    case RtspSvrConfigOnvifRecvInterval:
        out<int32_t>(value) = r.RtspSvrConfigOnvifRecvInterval;
        return 0;
    case RtspSvrConfigSubcribeRtspState:
        out<int32_t>(value) = r.RtspSvrConfigSubcribeRtspState;
        return 0;
    case RtspSvrConfigChannelAuth:
        out<bool>(value) = r.RtspSvrConfigChannelAuth;
        return 0;
    case RtspSvrConfigAuthHookProc:
        out<AuthHookProc>(value) = r.RtspSvrConfigAuthHookProc;
        return 0;
    case RtspSvrConfigAuthCreateProc:
        out<AuthCreateProc>(value) = r.RtspSvrConfigAuthCreateProc;
        return 0;
    case RtspSvrConfigFlag32:
        out<bool>(value) = m_flag32;
        return 0;
    case RtspSvrConfigSrcTypeProc:
        out<SrcTypeProc>(value) = r.RtspSvrConfigSrcTypeProc;
        return 0;
    case RtspSvrConfigRtspMsgPreProc:
        out<RtspMsgPreProc>(value) = r.RtspSvrConfigRtspMsgPreProc;
        return 0;
    case RtspSvrConfigReserved36:
        out<uint8_t>(value) = r.transportSupportMask;
        return 0;
    case RtspSvrConfigSendKeepAliveEnable:
        out<bool>(value) = r.RtspSvrConfigSendKeepAliveEnable;
        return 0;
    case RtspSvrConfigMediaFlowCalc:
        out<MediaFlowCalc>(value) = r.RtspSvrConfigMediaFlowCalc;
        return 0;
    case RtspSvrConfigMulticastSndBufLen:
        out<int32_t>(value) = r.udpSndBufLen;
        return 0;
    case RtspSvrConfigReserved40:
        out<int32_t>(value) = r.reserved40;
        return 0;
    case RtspSvrConfigTJMEncrypt:
        out<TjmEncryptInfo>(value) = m_tjm;
        return 0;
    case RtspSvrConfigUrlParserProc:
        out<UrlParserProc>(value) = r.RtspSvrConfigUrlParserProc;
        return 0;
    case RtspSvrConfigSendFrameEventProc: {
        SendFrameEventOption& o = out<SendFrameEventOption>(value);
        // Rebuilt from the handler's two switches, not from the record: flags set as 7 read back
        // as 3.
        o.flags = (m_eventHandler.secondFlag() ? 1 : 0) | (m_eventHandler.frameEventEnabled() ? 2 : 0);
        o.proc = m_eventHandler.frameEventProc();
        return 0;
    }
    default:
        LOADER_LOG(this, LOADER_ERR, "unsupport config = %d \n", option);
        return -1;
    }
}

namespace {

// One body serves both signals; object is used just for the log line.
template <class Signal, class Proc>
int attachTo(Signal& signal, const Proc* proc, const void* object)
{
    if (proc == nullptr) {
        LOADER_LOG(object, LOADER_ERR, "invalid parameter\n");
        return -1;
    }
    return signal.attach(*proc);
}

template <class Signal, class Proc>
int detachFrom(Signal& signal, const Proc* proc, const void* object)
{
    if (proc == nullptr) {
        LOADER_LOG(object, LOADER_ERR, "invalid parameter\n");
        return -1;
    }
    const int left = signal.detach(*proc);
    // Folds each negative result into -1, so -3 becomes -1, while 0 and above pass through.
    return left < 0 ? -1 : left;
}

}  // namespace

int CRtspServerOptions::attachEncryptObserver(const RbnkObserver* proc)
{
    return attachTo(m_rbnkSignal, proc, this);
}

int CRtspServerOptions::detachEncryptObserver(const RbnkObserver* proc)
{
    return detachFrom(m_rbnkSignal, proc, this);
}

int CRtspServerOptions::attachTjmObserver(const TjmObserver* proc)
{
    return attachTo(m_tjmSignal, proc, this);
}

int CRtspServerOptions::detachTjmObserver(const TjmObserver* proc)
{
    return detachFrom(m_tjmSignal, proc, this);
}

// Just remembers the server; the record goes out with the next change that calls for a hand-over.
// An empty proc is the mark for no server, which handOver, onRtspItem and onConfigChanged test.
void CRtspServerOptions::setRunningServer(const HandOverProc& handOver, int ipType)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_handOver = handOver;
    m_ipType = ipType;
}

void CRtspServerOptions::setRestartProc(const RestartProc& restart)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_restart = restart;
}

// Must be called without m_lock, which is not recursive. The whole record goes out, so options
// that were set earlier without a hand-over of their own reach the server now.
void CRtspServerOptions::handOver()
{
    HandOverProc proc;
    RtspSvrConfig copy;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_handOver.empty()) {
            return;
        }
        // The IP type comes from the registered server, so it is put into the record before each
        // copy.
        m_record.ipType = m_ipType;
        proc = m_handOver;
        copy = m_record;
    }
    // Works on copies with the lock released, so the server may call record() or getConfig from
    // inside without a deadlock.
    proc(copy);
}

RtspSvrConfig CRtspServerOptions::record()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_record;
}

int CRtspServerOptions::startChannel()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_startChannel;
}

// The port of the last stored RTSP item; after a failed restart this is still the old one.
int CRtspServerOptions::rtspPort()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rtspMirror.port;
}

bool CRtspServerOptions::rtspEnabled()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rtspMirror.enable;
}

// The external map ends the search by returning true; on false the URL filter starts again from
// reqUrl. The map is copied first, so it runs without the lock and may use the options.
bool CRtspServerOptions::mapUrl(const char* reqUrl, char* result, int size)
{
    UrlMapProc external;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        external = m_extUrlMap;
    }
    if (!external.empty() && external(reqUrl, result, size)) {
        return true;
    }
    return m_urlFilter.filter(reqUrl, result, size) != nullptr;
}

void CRtspServerOptions::onSessionEvent(int event, void* data, int)
{
    m_eventHandler.handleEvent(event, data);
}

namespace {

// The TS and the RTP multicast services, where the application registered
// them.
template <class F>
void forEachMulticastService(F f)
{
    // The services are looked up at each call, so one registered later gets the next item.
    for (const char* classId : {"TsMulticast", "UdpMulticast"}) {
        Component::TComPtr<IMulticastService> service = Component::createComponentObject<IMulticastService>(
            Component::ClassID(classId), Component::defaultServerInfo());
        if (service) {
            f(service.get());
        }
    }
}

}  // namespace

// Reads the items through the observer, copies what they brought into the record, then installs
// the default callbacks. m_inited is set last because onRtspItem takes items as first reads until
// then. A failed registration or read returns -1 with m_inited still false.
int CRtspServerOptions::initConfig(CConfigSupplier* supplier)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_inited) {
            LOADER_LOG(this, LOADER_WARN, "config has been inited \n");
            return 0;
        }
    }
    if (supplier != nullptr) {
        // The observer is bound to this object, which must live as long as the supplier may
        // deliver items. m_lock stays free during the loop, since onConfigChanged takes it.
        const CConfigSupplier::Observer observer(&CRtspServerOptions::onConfigChanged, this);
        for (const char* name : kObservedConfigNames) {
            // Attached before the read, because the item gets into the members used below only
            // through onConfigChanged.
            if (supplier->attachObserver(name, observer) < 0) {
                LOADER_LOG(this, LOADER_ERR, "register config(%s) observe failed.\n", name);
                return -1;
            }
            if (supplier->initConfig(name) < 0) {
                LOADER_LOG(this, LOADER_ERR, "init config (%s) failed.\n", name);
                return -1;
            }
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_record.rtpPortStart = m_rtspMirror.rtpStartPort;
        m_record.rtpPortEnd = m_rtspMirror.rtpEndPort;
        // A limit of -1 gives way to the item's: an item with 64 makes it 64, one with 0 leaves
        // -1. A limit of 20 set before through option 12 is kept.
        if (m_record.RtspSvrConfigMaxConns == -1) {
            m_record.RtspSvrConfigMaxConns = m_rtspMirror.maxConnections < 1 ? -1 : m_rtspMirror.maxConnections;
            LOADER_LOG(this, LOADER_DEBUG, "maxConns is %d \n", m_record.RtspSvrConfigMaxConns);
        }
        m_record.m_time_zone = m_timeZone;
        m_record.enableSvc = m_encode.svc;
        m_record.multicastConfig = m_multicast;
    } else {
        // Not fatal: the record keeps its present values, and the default callbacks are still
        // installed.
        LOADER_LOG(this, LOADER_WARN, "config supplier create failed\n");
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Callbacks the application set before stay.
    if (m_record.eventProc.empty()) {
        // Bound to this object and copied to the server with the record, so this object must
        // outlive the server's use of it.
        m_record.eventProc = SessionEventProc(&CRtspServerOptions::onSessionEvent, this);
    }
    if (m_record.RtspSvrConfigUrlMapProc.empty()) {
        m_record.RtspSvrConfigUrlMapProc = UrlMapProc(&CRtspServerOptions::mapUrl, this);
    }
    m_inited = true;
    return 0;
}

// Decides under the lock, restarts without it and stores the item after success. A null item or
// one of another type is ignored with 0.
int CRtspServerOptions::onRtspItem(const ConfigItemsPtr& item)
{
    const CRtspConfig* rtsp = dynamic_cast<const CRtspConfig*>(item.get());
    if (rtsp == nullptr) {
        return 0;
    }
    RestartProc restart;
    int oldPort = 0;
    bool restartNeeded = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With 554 in the mirror, 8554 is a change; 554, 0 and 70000 are not.
        const bool portChange = rtsp->port >= 1 && rtsp->port <= 65535 && rtsp->port != m_rtspMirror.port;
        const bool running = !m_handOver.empty();
        if (portChange && (running || m_inited)) {
            restartNeeded = true;
            restart = m_restart;
            oldPort = m_rtspMirror.port;
        } else if (m_inited) {
            // After the first read only a port change acts.
            return 0;
        } else {
            m_rtspMirror = *rtsp;
            return 0;
        }
    }
    if (restartNeeded) {
        // On failure the old port is started again and the mirror stays as it was, so the same
        // item sent again still counts as a change. Without a restart callback the item is just
        // stored.
        if (!restart.empty() && restart(rtsp->port) < 0) {
            LOADER_LOG(this, LOADER_WARN, "rtspsvr_restart the port %d failed, oldport:%d \n", rtsp->port, oldPort);
            restart(oldPort);
            return -1;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // The whole item is stored, so its other fields, such as the enable flag, come in together
        // with the new port.
        m_rtspMirror = *rtsp;
    }
    return 0;
}

// Each branch checks the item's real type, since name and item arrive separately. A name that no
// branch knows is ignored with 0; -1 can come from onRtspItem alone.
int CRtspServerOptions::onConfigChanged(const std::string& name, const ConfigItemsPtr& item)
{
    if (name == kCfgNameRtsp) {
        return onRtspItem(item);
    }
    bool handOverNow = false;
    if (name == kCfgNameEncode) {
        const CEncodeConfig* encode = dynamic_cast<const CEncodeConfig*>(item.get());
        if (encode == nullptr) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Compared before m_encode is overwritten. Of this item just svc is in the record, so
        // other changes are stored without a hand-over.
        const bool svcChanged = encode->svc != m_encode.svc;
        m_encode = *encode;
        if (svcChanged) {
            m_record.enableSvc = encode->svc;
            handOverNow = !m_handOver.empty();
        }
    } else if (name == kCfgNameNtp) {
        const CNtpConfig* ntp = dynamic_cast<const CNtpConfig*>(item.get());
        if (ntp == nullptr) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_timeZone = ntp->timeZone;
        m_record.m_time_zone = ntp->timeZone;
        // The zone is not compared with the former one, so an equal item also leads to a hand-over
        // while a server runs.
        handOverNow = !m_handOver.empty();
    } else if (name == kCfgNameMulticast) {
        const CMulticastConfig* multicast = dynamic_cast<const CMulticastConfig*>(item.get());
        if (multicast == nullptr) {
            LOADER_LOG(this, LOADER_ERR, "invalid multicast configuration\n");
            return 0;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // An equal item causes no hand-over.
            if (!(*multicast == m_multicast)) {
                m_multicast = *multicast;
                if (!m_handOver.empty()) {
                    m_record.multicastConfig = m_multicast;
                    handOverNow = true;
                }
            }
        }
        // The standing multicast services take each item (they tell equal
        // ones apart themselves).
        const CMulticastConfig copy = *multicast;
        // The lock's block has ended here, and the services get a pointer to the local copy, which
        // lasts for the call.
        forEachMulticastService([&copy](IMulticastService* s) { s->setConfig(&copy); });
    } else if (name == kCfgNameRemoteChannel) {
        const CRemoteChannelsConfig* remote = dynamic_cast<const CRemoteChannelsConfig*>(item.get());
        if (remote == nullptr) {
            LOADER_LOG(this, LOADER_ERR, "invalid RemoteChannel configuration\n");
            return 0;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_remoteChannels = *remote;
        }
        const CRemoteChannelsConfig copy = *remote;
        // The remote channels are not put into the record, so the services get them directly and
        // no hand-over follows.
        forEachMulticastService([&copy](IMulticastService* s) { s->setRemoteChannels(&copy); });
    } else if (name == kCfgNameNetAutoAdaptEncode) {
        const CNetAutoAdaptorConfig* adapt = dynamic_cast<const CNetAutoAdaptorConfig*>(item.get());
        if (adapt == nullptr) {
            LOADER_LOG(this, LOADER_ERR, "null para \n");
            return 0;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Each item gets a new object, so a holder of the former pointer goes on reading unchanged
        // values.
        m_netAutoAdaptor = std::make_shared<CNetAutoAdaptorConfig>(*adapt);
        // The sessions read the switches of the stream they send.
        publishNetAutoAdaptorConfig(m_netAutoAdaptor);
    }
    // The branches' guards have ended with their blocks by now, which handOver needs because it
    // takes m_lock itself.
    if (handOverNow) {
        handOver();
    }
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
