/*
 * Serves the streaming facade that a host gets by interface name: one static CStreamApp, handed
 * out by a registered factory. Most of its operations go straight to whatever server setServer
 * last stored in g_server. With none stored, calls that would give a server work fail with -1 or
 * false and leave errNotSupported as the last error, while stopping and closing answer as if a
 * server had already stopped. The IStreamApp bodies are the fallback for implementations that
 * override nothing; they set the same error but return 0 or false.
 */
#include "streamapp_component/stream_app.h"

#include <atomic>

#include "component/errors.h"
#include "infra/error.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

// The caller picks the result because the two users differ: the interface defaults pass 0,
// CStreamApp passes -1. With 0 the last error is the one sign that nothing was done.
int unsupportedInt(int result)
{
    Ravud::setLastError(Component::errNotSupported);
    return result;
}

bool unsupported()
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

// Each forwarding method loads this once into a local, so its null test and its call use the same
// pointer even when setServer runs in between. The pointer is not owned here, and storing another
// one does not wait for calls still running in the old server, which has to outlive them.
std::atomic<IStreamAppServer*> g_server{nullptr};

}  // namespace

int IStreamApp::StartSvr(int)
{
    return unsupportedInt(0);
}

int IStreamApp::addUrlFilter(int, int, const char*)
{
    return unsupportedInt(0);
}

int IStreamApp::checkProtocol(const char*, int)
{
    return unsupportedInt(0);
}

int IStreamApp::addNewConnectBuf(int, const char*, int, const int*)
{
    return unsupportedInt(0);
}

int IStreamApp::addNewConnectBuf(int, const char*, int)
{
    return unsupportedInt(0);
}

bool IStreamApp::setConfig(int, const void*)
{
    return unsupported();
}

bool IStreamApp::getConfig(int, void*)
{
    return unsupported();
}

int IStreamApp::stop(bool)
{
    return unsupportedInt(0);
}

int IStreamApp::startSsl(int, int)
{
    return unsupportedInt(0);
}

bool IStreamApp::stopSsl(bool)
{
    return unsupported();
}

int IStreamApp::closeSession(int, const char*)
{
    return unsupportedInt(0);
}

bool IStreamApp::getSourceValue(int, const char*, int*)
{
    return unsupported();
}

bool IStreamApp::StopSvr(bool, bool)
{
    return unsupported();
}

// Registration is tied to the object's lifetime: lookups can reach the facade from here until the
// destructor takes the entry out.
CStreamApp::CFactory::CFactory()
{
    registerFactory(IStreamApp::iid);
}

CStreamApp::CFactory::~CFactory()
{
    unregisterFactory(IStreamApp::iid);
}

IStreamApp* CStreamApp::CFactory::create()
{
    // Every hand-out gets its own reference; the instance keeps the first.
    CStreamApp* app = CStreamApp::instance();
    app->addRef();
    return app;
}

CStreamApp* CStreamApp::instance()
{
    // A function-local static is built by the first caller while concurrent callers wait. It is
    // not heap memory, so the reference it keeps for itself must not be released by users.
    static CStreamApp app;
    return &app;
}

void CStreamApp::setServer(IStreamAppServer* server)
{
    g_server.store(server);
}

Ravud::CVersion CStreamApp::getVersion() const
{
    return Ravud::CVersion("StreamApp", 1, 0, 0, "", "Sep 13 2017");
}

// Without a server in the build, the operations that hand work to one fail:
// answering 0 would tell the host that a server took it.
int CStreamApp::StartSvr(int port)
{
    SVR_INFO("CStreamApp StartSvr. defalut port = %d.\n", port);
    if (IStreamAppServer* server = g_server.load()) return server->startSvr(port);
    return unsupportedInt(-1);
}

int CStreamApp::addUrlFilter(int channel, int subtype, const char* url)
{
    if (IStreamAppServer* server = g_server.load()) return server->addUrlFilter(channel, subtype, url);
    return unsupportedInt(-1);
}

int CStreamApp::checkProtocol(const char* bytes, int length)
{
    if (IStreamAppServer* server = g_server.load()) return server->checkProtocol(bytes, length);
    // Not ours: no server here would take the connection.
    return unsupportedInt(-1);
}

int CStreamApp::addNewConnectBuf(int sock, const char* bytes, int length, const int* streamType)
{
    if (IStreamAppServer* server = g_server.load()) return server->addNewConnectBuf(sock, bytes, length, streamType);
    return unsupportedInt(-1);
}

int CStreamApp::addNewConnectBuf(int sock, const char* bytes, int length)
{
    // The server has one entry for both overloads; null stands for the stream type that this
    // caller did not give.
    if (IStreamAppServer* server = g_server.load()) return server->addNewConnectBuf(sock, bytes, length, nullptr);
    return unsupportedInt(-1);
}

bool CStreamApp::setConfig(int id, const void* value)
{
    // The server reports success as 0, which becomes true here; a result of -1, say, becomes
    // false. On that path this method sets no error code of its own.
    if (IStreamAppServer* server = g_server.load()) return server->setConfig(id, value) == 0;
    return unsupported();
}

bool CStreamApp::getConfig(int id, void* value)
{
    if (IStreamAppServer* server = g_server.load()) return server->getConfig(id, value) == 0;
    return unsupported();
}

int CStreamApp::stop(bool force)
{
    // Stops without waiting, and the 0 does not depend on what StopSvr returns.
    StopSvr(force, false);
    return 0;
}

int CStreamApp::startSsl(int parameter, int port)
{
    if (IStreamAppServer* server = g_server.load()) return server->startSsl(parameter, port);
    return unsupportedInt(-1);
}

bool CStreamApp::stopSsl(bool force)
{
    // A missing server counts as stopped, so the answer is true with no error code set, unlike
    // startSsl.
    if (IStreamAppServer* server = g_server.load()) server->stopSsl(force);
    return true;
}

int CStreamApp::closeSession(int kind, const char* value)
{
    if (IStreamAppServer* server = g_server.load()) return server->closeSession(kind, value) ? 1 : 0;
    // As when no server runs.
    return 0;
}

bool CStreamApp::getSourceValue(int flag, const char* name, int* value)
{
    // Rejected arguments leave the caller's value untouched; an accepted query writes -1 to it.
    if (flag != 0 || name == nullptr || value == nullptr) {
        return false;
    }
    // No data source exists without the server's sources.
    *value = -1;
    return true;
}

bool CStreamApp::StopSvr(bool force, bool wait)
{
    SVR_INFO("stop rtsp svr now...force:%d, wait:%d \n", force ? 1 : 0, wait ? 1 : 0);
    if (IStreamAppServer* server = g_server.load()) server->stopSvr(force, wait);
    return true;
}

void initStreamAppServerComponent()
{
    // Made on the first call; unregisters at process exit.
    static CStreamApp::CFactory factory;
}

}  // namespace StreamApp
}  // namespace Korvex
