/*
 * Runs the process's RTSP server and its TLS counterpart, and routes handed-over connections to
 * whichever of them, or to a talkback session, should own the socket. A start takes a copy of the
 * option record, opens the listener, publishes it in m_server and then passes the record to the
 * server's session manager through handOver, which m_options also calls on later changes. A caller
 * with an accepted socket first asks checkProtocol about its opening bytes, then gives the socket
 * away with addNewConnect or addNewConnectBuf. The recursive m_lock guards the server pointers,
 * the ports and the talkback settings, and lets restart call stop and start while holding it. A
 * facade at the end forwards the stream-app calls to the one loader instance.
 */
#include "rtspsvr_service/rtsp_service_loader.h"

#include <unistd.h>

#include <cstring>

#include "rtspsvr_source/talk_sink.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "rtspsvr_httptunnel/tunnel_session_factory.h"
#include "rtspsvr_talkback/talkback_components.h"
#include "streamapp_component/stream_app.h"
#include "streamapp_component/stream_app_component.h"
#include "streamapp_transformat/kxtransformat.h"
#include "infra/random.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_transport/transport_strategy.h"

// Uses this, so it works only inside member functions; code outside the class logs with the SVR_
// macros.
#define LOADER_OBJ_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

namespace Korvex {
namespace StreamApp {

using VarEdovuradi::CSock;
using VarEdovuradi::CSockAddrStorage;

namespace {

// A bounded search, because the bytes of a connection need not end in a zero. The length must not
// be negative: the cast would turn it into a huge size, so callers rule that out first.
bool contains(const char* bytes, int length, const char* text) {
    const size_t n = std::strlen(text);
    return memmem(bytes, static_cast<size_t>(length), text, n) != nullptr;
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

// Only the line is folded to lower case, so word must be passed in lower case or its capitals
// never match. A line shorter than word is no match, which also keeps the loop inside the buffer.
bool startsWithNoCase(const char* line, size_t length, const char* word) {
    const size_t n = std::strlen(word);
    if (length < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

IStreamSink* createTalkSink(const char* content) { return CLocalOnvifTalkStreamSink::create(content); }

// Talkback connections go to a new "HttpTalkbackSvrSession" component
// object each; the session outlives the reference dropped here.
class CTalkbackSvrStarter : public ITalkbackStarter {
public:
    // Returning false tells addNewConnectBuf that the handle is still its own to close, so a path
    // that returns false must leave the handle open.
    bool start(int handle, const char* bytes, int length) override {
        Component::TComPtr<IHttpTalkbackSvrSession> session =
            Component::createComponentObject<IHttpTalkbackSvrSession>();
        if (!session) {
            SVR_WARN("Component::createComponentObject<IHttpTalkbackSvrSession> error!  buf:[%s] \n",
                     firstBytesForLog(bytes, length).c_str());
            return false;
        }
        return session->handOff(handle, bytes, length);
    }
};

// The pacing helper threads of the sessions' transport strategies.
const int kPacingThreads = 2;

}  // namespace

// Walks the bytes line by line; a line that starts with an authorization header name is replaced
// by a fixed marker and skipped up to its line feed. For example "Host: a\r\nAuthorization: Basic
// x\r\n" becomes "Host: a\r\nAuthorization: ***\n", with the line ends written as visible escapes.
// The limit counts input bytes, so the text can come out longer than limit, as each line-end byte
// takes two characters.
std::string firstBytesForLog(const char* bytes, int length, int limit) {
    std::string out;
    if (bytes == nullptr || length <= 0) return out;
    const int n = length < limit ? length : limit;
    int lineStart = 0;
    bool hidden = false;
    for (int i = 0; i < n; ++i) {
        if (i == lineStart) {
            // The comparison may look past n up to the full length, so a header name cut in two by
            // the limit is still recognised and its first part is not printed as ordinary text.
            hidden = startsWithNoCase(bytes + i, static_cast<size_t>(length - i), "authorization:") ||
                     startsWithNoCase(bytes + i, static_cast<size_t>(length - i), "proxy-authorization:");
            if (hidden) out += "Authorization: ***";
        }
        const char c = bytes[i];
        // Handled before the hidden test: the line feed is what ends a hidden line, and skipping
        // it would hide the rest of the text too.
        if (c == '\n') {
            lineStart = i + 1;
            out += "\\n";
            continue;
        }
        if (hidden) continue;
        if (c == '\r') {
            out += "\\r";
        } else {
            out += (c >= 0x20 && c < 0x7f) ? c : '.';
        }
    }
    // Marks that the input was longer than what was examined.
    if (length > n) out += "...";
    return out;
}

// Built on first use, and only once even if several threads arrive together. It is destroyed at
// process exit, where the destructor stops both servers.
CRtspServiceLoader& CRtspServiceLoader::instance() {
    static CRtspServiceLoader loader;
    return loader;
}

CRtspServiceLoader::CRtspServiceLoader()
    : m_factory(std::make_shared<CRtspTunnelSessionFactory>()), m_talkback(std::make_shared<CTalkbackSvrStarter>()) {
    // What the sessions use is made before this object, so that at exit it
    // goes after it, once the destructor has ended the sessions: the data
    // source manager, and the crypto library's random source (the library
    // registers its clean-up at exit on first use).
    (void)StreamSvr::CDataSourceManager::instance();
    uint8_t drawn = 0;
    (void)Ravud::Random::bytes(&drawn, sizeof drawn);
    // The talkback factories sit above the stream-app library, whose
    // initialisation therefore cannot register them: the server's owner does.
    SVR_INFO("[StreamAppComponent] initStreamAppHttpTalkClientComponent \n");
    initStreamAppHttpTalkClientComponent();
    SVR_INFO("[StreamAppComponent] initStreamAppHttpTalkbackSvrComponent \n");
    initStreamAppHttpTalkbackSvrComponent();
    // Lets the options ask for a restart by themselves. The proc holds a bare pointer to this
    // loader, which m_options, being its member, does not outlive.
    m_options.setRestartProc(CRtspServerOptions::RestartProc(&CRtspServiceLoader::restart, this));
}

// The order matters: both servers are stopped first, the plain one with waiting, and the pacing
// threads end only afterwards because the sessions' transport strategies use them. The lock is not
// held across the two stops, which take it themselves for as long as they need it.
CRtspServiceLoader::~CRtspServiceLoader() {
    stopSsl(true);
    stop(true, true);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_pacing_started) {
        (void)StreamSvr::CTransportStrategy::globalDeinit();
        m_pacing_started = false;
    }
}

void CRtspServiceLoader::setSessionFactory(std::shared_ptr<IServerSessionFactory> factory) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_factory = std::move(factory);
}

void CRtspServiceLoader::setTalkbackStarter(std::shared_ptr<ITalkbackStarter> starter) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_talkback = std::move(starter);
}

void CRtspServiceLoader::setTalkbackEnabled(bool on) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_talkback_enabled = on;
}

bool CRtspServiceLoader::talkbackEnabled() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_talkback_enabled;
}

void CRtspServiceLoader::setConfigSupplier(CConfigSupplier* supplier) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_supplier = supplier;
}

int CRtspServiceLoader::initConfig() { return m_options.initConfig(m_supplier); }

// Returns 0 also when the service is switched off in the options, so success does not prove that a
// server runs; running() tells that.
int CRtspServiceLoader::startSvr(int defaultPort) {
    if (initConfig() < 0) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "Init cfg failed\n");
        return -1;
    }
    if (!m_options.rtspEnabled()) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "rtsp service is disable\n");
        return 0;
    }
    const int itemPort = m_options.rtspPort();
    // Three ports are tried in turn: the configured one, defaultPort, and inside start the stored
    // m_port. With a configured port of 0 and a defaultPort of 8554 it listens on 8554; with both
    // 0 it uses 554, unless an earlier start stored another.
    return start(validPort(itemPort) ? itemPort : defaultPort) < 0 ? -1 : 0;
}

// The narrowing cast loses nothing, since start has already brought port into 1 to 65535. Returns
// 0 on success, as open does.
int CRtspServiceLoader::openServer(CRtspSvr& server, const char* text, int port) {
    const CSockAddrStorage address(text, static_cast<uint16_t>(port));
    return server.open(address);
}

// An invalid port means "use the stored one", so start(0) reuses the port of the previous start. A
// valid port is stored before listening is tried and therefore stays stored even if the start then
// fails.
int CRtspServiceLoader::start(int port) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (validPort(port)) {
        m_port = port;
    } else {
        port = m_port;
    }
    LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "start rtsp service , port=%d, defalut port=%d\n", port, m_port);
    RtspSvrConfig record = m_options.record();
    const ListenAddr& listen = record.RtspSvrConfigListenAddr;
    // strnlen stops at the end of the array, so an address that fills its field without a
    // terminating zero is still read within bounds.
    const std::string v6(listen.addrv6, strnlen(listen.addrv6, sizeof listen.addrv6));
    const std::string v4(listen.addrv4, strnlen(listen.addrv4, sizeof listen.addrv4));

    // The sessions' data sinks find their transformats by name.
    StreamAppComponent();
    // Done once per loader, not once per start, so a restart keeps the running threads. A failed
    // init leaves the flag false and the next start tries again.
    if (!m_pacing_started) {
        if (StreamSvr::CTransportStrategy::globalInit(kPacingThreads, 0, 0, 0) != 0) {
            LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "transport strategy init failed\n");
            return -1;
        }
        m_pacing_started = true;
    }
    CRtspSvr* server = new CRtspSvr(m_factory);
    // With an empty addrv6 nothing is opened and the start still succeeds: the server then serves
    // only connections handed to it through addNewConnectBuf, and addrv4 is not looked at.
    if (!v6.empty()) {
        // The IPv4 address is a fallback and not a second listener: it is tried only when opening
        // the IPv6 one failed. The start fails when both fail, or when the first fails and addrv4
        // is empty.
        if (openServer(*server, v6.c_str(), port) != 0 &&
            (v4.empty() || openServer(*server, v4.c_str(), port) != 0)) {
            LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "start rtspsvr failed, the port is %d .\n", port);
            server->stop(true, true);
            return -1;
        }
    }
    // Must come before handOver, which returns at once while m_server is null. A server that could
    // not listen never gets here, so it receives no connections.
    m_server = server;
    // The record goes to the manager now and on every later change.
    m_options.setRunningServer(CRtspServerOptions::HandOverProc(&CRtspServiceLoader::handOver, this),
                               server->ipType());
    // Read again after the proc is registered: a change made between the first copy and the
    // registration had no proc to carry it, and would otherwise miss the session manager.
    record = m_options.record();
    record.ipType = server->ipType();
    handOver(record);
    // An unset authentication type is only reported; the server is already running and start still
    // returns 0.
    if (record.RtspSvrConfigRtspAuthType == kAuthUnset || record.RtspSvrConfigRtspOverHttpAuthType == kAuthUnset ||
        record.RtspSvrConfigOnvifAuthType == kAuthUnset) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR,
                       "CRtspServiceLoader::start error! please set rtsp, http and onvif auth_type! cur auth "
                       "config:rtsp=%d,http=%d,onvif=%d \n",
                       record.RtspSvrConfigRtspAuthType, record.RtspSvrConfigRtspOverHttpAuthType,
                       record.RtspSvrConfigOnvifAuthType);
    }
    LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO,
                   "CRtspServiceLoader::start, rtsp_authtype=%d, onvif_auth_type=%d, http_auth_type=%d, channel_auth "
                   "= %d\n",
                   record.RtspSvrConfigRtspAuthType, record.RtspSvrConfigOnvifAuthType,
                   record.RtspSvrConfigRtspOverHttpAuthType, record.RtspSvrConfigChannelAuth ? 1 : 0);
    return 0;
}

// Runs from start and, through the registered proc, on each later change of the options. It fills
// the gaps in a copy, so the defaults reach the session manager but are not written back to the
// options, and a proc the application sets later replaces them on the next hand-over.
void CRtspServiceLoader::handOver(const RtspSvrConfig& given) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_server == nullptr) return;
    // The device's own sources, talk sink and private-frame packers unless
    // the application gave its own.
    RtspSvrConfig record = given;
    if (record.liveStreamCreateProc.empty()) {
        record.liveStreamCreateProc = LiveSourceCreateProc(&CStreamSourceFactory::createLiveStreamSource);
    }
    if (record.vodStreamCreateProc.empty()) {
        record.vodStreamCreateProc = VodSourceCreateProc(&CStreamSourceFactory::createVodStreamSource);
    }
    // The playback sources number the record source's channels from it.
    PlaybackSourceSettings playback = CStreamSourceFactory::playbackSettings();
    // The current settings are fetched, changed in one field and put back, so that the other
    // playback settings keep their values.
    playback.startChannel = m_options.startChannel();
    CStreamSourceFactory::setPlaybackSettings(playback);
    if (record.talkSinkProc.empty()) {
        record.talkSinkProc = TalkSinkCreateProc(&createTalkSink);
    }
    // Private frames to the clients that ask for them (packet types the
    // built-in packers do not make).
    if (record.transformatCreateProc.empty()) {
        record.transformatCreateProc = TransformatCreateProc(&TransformatFactory::createTransformat);
    }
    CSessionManager* manager = m_server->sessionManager();
    if (manager != nullptr) manager->setConfig(record);
}

// Safe to repeat: without a server it returns at once. The pointer is taken out under the lock, so
// new hand-overs find no server, and the stop itself runs after this guard is released, so that a
// waiting stop does not hold up other threads that need m_lock.
void CRtspServiceLoader::stop(bool wait, bool force) {
    CRtspSvr* server = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_server == nullptr) return;
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "rtsp svr will stop...force:%d, wait:%d \n", force ? 1 : 0,
                       wait ? 1 : 0);
        server = m_server;
        m_server = nullptr;
        // Takes the hand-over proc away, so later option changes no longer call into the loader. A
        // call already on its way is caught by the null test in handOver.
        m_options.setRunningServer(CRtspServerOptions::HandOverProc(), 1);
    }
    // The server takes the two flags in the opposite order to this method.
    server->stop(force, wait);
}

// Holds the lock over both steps, so no other thread can start a server or see the gap between
// them. Because of that the old server is stopped without waiting: a waiting stop would keep every
// user of m_lock blocked. An invalid port restarts on the stored one.
int CRtspServiceLoader::restart(int port) {
    LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "restart rtsp service now,rtsp_port=%d\n", port);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    stop(false, false);
    return start(port) < 0 ? -1 : 0;
}

int CRtspServiceLoader::startSsl(int32_t parameter, int port) {
    if (initConfig() < 0) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "Init cfg failed\n");
        return -1;
    }
    if (!validPort(port)) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "ssl svr port:%d is invalid! \n", port);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const RtspSvrConfig record = m_options.record();
    const ListenAddr& listen = record.RtspSvrConfigListenAddr;
    const std::string v6(listen.sslAddrV6, strnlen(listen.sslAddrV6, sizeof listen.sslAddrV6));
    const std::string v4(listen.sslAddrV4, strnlen(listen.sslAddrV4, sizeof listen.sslAddrV4));
    // The component is fetched once and kept for later starts, until stopSsl drops it.
    if (!m_ssl) {
        m_ssl = Component::getComponentInstance<Manager::ISslSvr>();
    }
    if (!m_ssl) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "create SSLSvr failed\n");
        return -1;
    }
    // Kept in a member because the component receives its address; a local variable would be gone
    // when this call returns.
    m_ssl_parameter = parameter;
    if (!v6.empty()) {
        const uint16_t p = static_cast<uint16_t>(port);
        // The same rule as for the plain listener: sslAddrV4 is tried only after sslAddrV6 has
        // failed. A failure returns before m_ssl_port is changed, so sslPort() keeps reporting the
        // last success.
        if (m_ssl->start(&m_ssl_parameter, v6.c_str(), p) < 0 &&
            (v4.empty() || m_ssl->start(&m_ssl_parameter, v4.c_str(), p) < 0)) {
            LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "start ssl svr failed, port is %d. \n", port);
            return -1;
        }
    }
    m_ssl_port = port;
    (void)m_ssl->setConfig(&record);
    if (record.RtspSvrConfigRtspAuthType == kAuthUnset || record.RtspSvrConfigRtspOverHttpAuthType == kAuthUnset ||
        record.RtspSvrConfigOnvifAuthType == kAuthUnset) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR,
                       "CRtspServiceLoader::Start SSLSvr error! please set rtsp, http and onvif auth_type! cur auth "
                       "config:rtsp=%d,http=%d,onvif=%d \n",
                       record.RtspSvrConfigRtspAuthType, record.RtspSvrConfigRtspOverHttpAuthType,
                       record.RtspSvrConfigOnvifAuthType);
    }
    LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO,
                   "CRtspServiceLoader::Start SSLSvr, rtsp_authtype=%d, onvif_auth_type=%d, http_auth_type=%d, "
                   "channel_auth = %d\n",
                   record.RtspSvrConfigRtspAuthType, record.RtspSvrConfigOnvifAuthType,
                   record.RtspSvrConfigRtspOverHttpAuthType, record.RtspSvrConfigChannelAuth ? 1 : 0);
    return 0;
}

// The local reference keeps the component alive until its stop returns, while m_ssl is cleared
// under the lock so that addNewConnect no longer finds it. m_ssl_port is left as it is.
void CRtspServiceLoader::stopSsl(bool force) {
    Component::TComPtr<Manager::ISslSvr> server;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_ssl) return;
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "ssl rtsp svr will stop, force:%d \n", force ? 1 : 0);
        server = m_ssl;
        m_ssl = Component::TComPtr<Manager::ISslSvr>();
    }
    server->stop(force);
}

int CRtspServiceLoader::sslPort() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_ssl_port;
}

// Tells that a server object exists, not that it listens: after a start with an empty addrv6 this
// is true although no listener was opened.
bool CRtspServiceLoader::running() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_server != nullptr;
}

uint16_t CRtspServiceLoader::listenPort() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_server != nullptr ? m_server->listenPort() : 0;
}

int CRtspServiceLoader::storedPort() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_port;
}

// Returns 0 when the connection belongs here, -1 when it does not, and -2 when that cannot be
// settled yet: too few bytes, an unfinished header, or an RTSP request while no server runs. The
// marks are searched anywhere in the bytes and are case-sensitive.
int CRtspServiceLoader::checkProtocol(const char* bytes, int length) {
    if (bytes == nullptr || length <= 0) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "invalid parameter,len=%d\n", length);
        return -1;
    }
    if (length < 16) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "insufficient data in buffer,datalen=%d, less than min DataLen",
                       length);
        return -2;
    }
    // rtsps:// arrives from a web server that shares its TLS port and hands
    // the connection on with its TLS session.
    if (contains(bytes, length, "OPTIONS rtsp://") || contains(bytes, length, "DESCRIBE rtsp://") ||
        contains(bytes, length, "OPTIONS rtsps://") || contains(bytes, length, "DESCRIBE rtsps://")) {
        if (running()) return 0;
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "rtsp server is not ready.\n");
        return -2;
    }
    // The HTTP marks can sit in any header line, so nothing is decided before the blank line. "GET
    // / HTTP/1.1\r\n" is exactly 16 bytes, passes the length test and gives -2 here; with the
    // closing "\r\n" added it gives -1, as neither mark is present.
    if (!contains(bytes, length, "\r\n\r\n")) return -2;
    if (!contains(bytes, length, "GET /") && !contains(bytes, length, "POST /")) return -1;
    if (contains(bytes, length, "application/x-rtsp-tunnelled")) return 0;
    if (contains(bytes, length, "/videotalk HTTP/1.1")) return 0;
    return -1;
}

// Until Detach the socket object keeps its handle, so the refusals before it leave the connection
// with the caller. After Detach the handle belongs to addNewConnectBuf, which closes it on
// failure.
int CRtspServiceLoader::addNewConnect(const std::shared_ptr<CSock>& sock, const char* bytes, int length,
                                      const ConnectAttr* attr) {
    if (!sock || sock->GetHandle() <= 0) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "AddNewConnect args Failed! sockptr:%p, buf:%p, len:%d \n",
                       static_cast<const void*>(sock.get()), static_cast<const void*>(bytes), length);
        return -1;
    }
    // Without a TLS server a TLS socket goes on to the type test below and is refused there. The
    // reference is copied under the lock and used outside it, so a stopSsl running meanwhile
    // cannot free the component during the call.
    if (sock->GetType() == VarEdovuradi::SOCK_TYPE_TLS_STREAM) {
        // TLS is the TLS server's to end; what it fails to take is its own.
        Component::TComPtr<Manager::ISslSvr> tls;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            tls = m_ssl;
        }
        if (tls) {
            return tls->addNewConnect(std::dynamic_pointer_cast<VarEdovuradi::CSockTlsStream>(sock), bytes, length);
        }
    }
    if (sock->GetType() != VarEdovuradi::SOCK_TYPE_STREAM) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "addNewConnect Failed!, streamtype:%d \n", sock->GetType());
        return -1;
    }
    const int handle = sock->Detach();
    return addNewConnectBuf(bytes, handle, length, attr);
}

// Sends a complete request for the videotalk path to the talkback starter and everything else to
// the RTSP server. A negative handle is refused with nothing to close; from there on, a negative
// result closes the handle at the single exit below.
int CRtspServiceLoader::addNewConnectBuf(const char* bytes, int handle, int length, const ConnectAttr* attr) {
    if (handle < 0) {
        LOADER_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "AddNewConnect args Failed!\n");
        return -1;
    }
    // The bytes need not be terminated: the server gets a terminated copy
    // of exactly length bytes.
    const std::string first = bytes != nullptr && length > 0 ? std::string(bytes, static_cast<size_t>(length)) : "";
    int result = -1;
    // The test for empty bytes comes first because it also rules out a zero or negative length,
    // which contains must not be given.
    if (!first.empty() && contains(first.data(), length, "\r\n\r\n") &&
        contains(first.data(), length, "/videotalk HTTP/1.1")) {
        std::shared_ptr<ITalkbackStarter> talkback;
        bool enabled;
        {
            // Only copies are taken under the lock; the starter runs without it, and its shared
            // reference stays valid even if setTalkbackStarter replaces it meanwhile.
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            talkback = m_talkback;
            enabled = m_talkback_enabled;
        }
        if (!enabled) {
            LOADER_OBJ_LOG(StreamSvr::SVR_LOG_WARN, "talkback is switched off, connection refused\n");
        } else if (talkback) {
            result = talkback->start(handle, first.data(), length) ? 0 : -1;
            LOADER_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "talksvr init ret = %d\n", result);
            // A refusal leaves the handle with us; a success gives it away.
        } else {
            LOADER_OBJ_LOG(StreamSvr::SVR_LOG_WARN,
                           "Component::createComponentObject<IHttpTalkbackSvrSession> error!  buf:[%s] \n",
                           firstBytesForLog(first.data(), length).c_str());
        }
    } else {
        // Here the lock is held during the hand-over, so stop cannot take the server away in the
        // middle of it. Null bytes are passed on as null and not as an empty string.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_server != nullptr) result = m_server->addNewConnect(handle, bytes != nullptr ? first.c_str() : nullptr, attr);
    }
    // The one place that closes the handle. Both the starter and the server must leave it open
    // when they fail, or a number already reused for another connection could be closed.
    if (result < 0) ::close(handle);
    return result;
}

// The lock is held during the manager's work too, since a stop in between could end the server
// that the manager belongs to.
int CRtspServiceLoader::getStatistics(Json::Value& out) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CSessionManager* manager = m_server != nullptr ? m_server->sessionManager() : nullptr;
    return manager != nullptr ? manager->getStatistics(out) : -1;
}

bool CRtspServiceLoader::closeSession(int kind, uintptr_t value) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CSessionManager* manager = m_server != nullptr ? m_server->sessionManager() : nullptr;
    return manager != nullptr && manager->closeSession(kind, value);
}

namespace {

// The facade's operations on the loader singleton.
class CLoaderFacadeServer : public IStreamAppServer {
public:
    int startSvr(int port) override { return CRtspServiceLoader::instance().startSvr(port); }
    // The filter takes the url first, so the arguments change places here.
    int addUrlFilter(int channel, int subtype, const char* url) override {
        return CRtspServiceLoader::instance().options().urlFilter().add(url, channel, subtype);
    }
    int checkProtocol(const char* bytes, int length) override {
        return CRtspServiceLoader::instance().checkProtocol(bytes, length);
    }
    // The order of handle and bytes differs from the loader's. A null streamType becomes a null
    // attr, which stays distinct from a given type of 0. The attribute lives on this stack frame
    // and is valid only during the call.
    int addNewConnectBuf(int sock, const char* bytes, int length, const int* streamType) override {
        if (streamType == nullptr) return CRtspServiceLoader::instance().addNewConnectBuf(bytes, sock, length, nullptr);
        ConnectAttr attr;
        attr.kind = *streamType;
        return CRtspServiceLoader::instance().addNewConnectBuf(bytes, sock, length, &attr);
    }
    int setConfig(int id, const void* value) override { return CRtspServiceLoader::instance().setConfig(id, value); }
    int getConfig(int id, void* value) override { return CRtspServiceLoader::instance().getConfig(id, value); }
    int startSsl(int parameter, int port) override { return CRtspServiceLoader::instance().startSsl(parameter, port); }
    void stopSsl(bool force) override { CRtspServiceLoader::instance().stopSsl(force); }
    // The pointer is passed on as a number and is not read here; what it means depends on kind.
    bool closeSession(int kind, const char* value) override {
        return CRtspServiceLoader::instance().closeSession(kind, reinterpret_cast<uintptr_t>(value));
    }
    // The facade takes force before wait and the loader wait before force. Both are bool, so the
    // compiler would not notice a mix-up.
    void stopSvr(bool force, bool wait) override { CRtspServiceLoader::instance().stop(wait, force); }
};

}  // namespace

// The static object is built once and lasts until process exit, so the facade can keep the bare
// pointer, and a repeated call installs the same object. The loader itself is not created here but
// by the first forwarded operation, unless something else has used it before.
void installStreamAppServer() {
    static CLoaderFacadeServer server;
    CStreamApp::setServer(&server);
}

}  // namespace StreamApp
}  // namespace Korvex
