// The process-wide owner of the RTSP server: starts, stops and restarts the
// plain listener, tells from a connection's first bytes whether it belongs
// to the media server, and hands accepted connections to it. Its options
// (setConfig/getConfig) are the server options it owns.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "component/com_ptr.h"
#include "devicecomponents/ssl_svr.h"
#include "rtspsvr_loader/server_options.h"
#include "rtspsvr_server/rtsp_svr.h"

namespace Korvex {
namespace StreamApp {

// Starts the HTTP two-way-audio session for a handed-over connection: true
// when it took the handle.
class ITalkbackStarter {
public:
    virtual ~ITalkbackStarter() = default;
    virtual bool start(int handle, const char* bytes, int length) = 0;
};

// The first bytes of a connection as safe log text: at most limit bytes,
// control characters as '.', and any Authorization line's value left out.
std::string firstBytesForLog(const char* bytes, int length, int limit = 256);

class CRtspServiceLoader {
public:
    static CRtspServiceLoader& instance();

    CRtspServiceLoader();
    ~CRtspServiceLoader();
    CRtspServiceLoader(const CRtspServiceLoader&) = delete;
    CRtspServiceLoader& operator=(const CRtspServiceLoader&) = delete;

    // What the next server's sessions are made by (by default the RTSP
    // session over TCP); a server started without one refuses every
    // connection.
    void setSessionFactory(std::shared_ptr<IServerSessionFactory> factory);
    // What talkback connections are handed to (by default the HTTP talkback
    // server session); null refuses them.
    void setTalkbackStarter(std::shared_ptr<ITalkbackStarter> starter);
    // Off: talkback connections are refused (closed) whatever the starter.
    // On at first.
    void setTalkbackEnabled(bool on);
    bool talkbackEnabled();
    // The configuration items' source, read once by initConfig; none: the
    // record's defaults.
    void setConfigSupplier(CConfigSupplier* supplier);

    int initConfig();
    int startSvr(int defaultPort);
    int start(int port);
    void stop(bool wait, bool force);
    int restart(int port);

    // The TLS server: the device's "ISslSvr" component listening on the
    // record's sslAddrV6, else sslAddrV4 (an empty sslAddrV6 listens
    // nowhere). parameter's address goes to the component. 0 or -1.
    int startSsl(int32_t parameter, int port);
    void stopSsl(bool force);
    // The port of the last TLS start that succeeded, 0 before.
    int sslPort();

    int checkProtocol(const char* bytes, int length);
    // Takes over a connected stream socket (its handle is detached first).
    int addNewConnect(const std::shared_ptr<VarEdovuradi::CSock>& sock, const char* bytes, int length,
                      const ConnectAttr* attr);
    // Takes over a bare handle; a failed hand-off closes it exactly once.
    int addNewConnectBuf(const char* bytes, int handle, int length, const ConnectAttr* attr);

    int setConfig(int option, const void* value) { return m_options.setConfig(option, value); }
    int getConfig(int option, void* value) { return m_options.getConfig(option, value); }

    // -1 / false while no server runs.
    int getStatistics(Json::Value& out);
    bool closeSession(int kind, uintptr_t value);

    bool running();
    // The listening port of the running server, 0 when none listens.
    uint16_t listenPort();
    int storedPort();
    CRtspServerOptions& options() { return m_options; }

private:
    int openServer(CRtspSvr& server, const char* text, int port);
    void handOver(const RtspSvrConfig& record);

    std::recursive_mutex m_lock;  // start, stop, the server pointer
    int m_port = 554;
    CRtspSvr* m_server = nullptr;
    CRtspServerOptions m_options;
    CConfigSupplier* m_supplier = nullptr;
    std::shared_ptr<IServerSessionFactory> m_factory;
    std::shared_ptr<ITalkbackStarter> m_talkback;
    bool m_talkback_enabled = true;
    Component::TComPtr<Manager::ISslSvr> m_ssl;
    int32_t m_ssl_parameter = 0;
    int m_ssl_port = 0;
    // The transport strategies' pacing threads run from the first start to
    // the end of the loader.
    bool m_pacing_started = false;
};

// Makes the "StreamApp" facade forward its server operations to the loader
// singleton. Once per process; any thread.
void installStreamAppServer();

}  // namespace StreamApp
}  // namespace Korvex
