// The RTSP server's entry component: "StreamApp", class "Local", a
// process-wide facade whose operations forward to the RTSP service loader of
// the server side. The kit registers it (StreamAppComponent) but never starts
// a server itself; an embedding application does.
//
// Until a server side is installed (setServer; the RTSP service loader's
// installStreamAppServer does it) every operation answers as for a server
// that is not running, and those that would need one fail with the last
// error 0x10030010 (not supported). The connection hand-over with a shared
// socket and the statistics are the loader's own, in its types.
#pragma once

#include "component/factory.h"
#include "component/unknown.h"

namespace Korvex {
namespace StreamApp {

class IStreamApp : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamApp";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamApp* create() = 0;
    };

    // In the interface's order. Each default sets the last error 0x10030010
    // and returns 0 or false.

    // Starts the plain RTSP server (the configured port wins over this one).
    virtual int StartSvr(int port);
    virtual int addUrlFilter(int channel, int subtype, const char* url);
    // Whether a connection's first bytes are RTSP (0), not (-1), or need more (-2).
    virtual int checkProtocol(const char* bytes, int length);
    // Hands a connected socket and its first bytes to the server; streamType
    // (may be null) tells what the connection carries.
    virtual int addNewConnectBuf(int sock, const char* bytes, int length, const int* streamType);
    virtual int addNewConnectBuf(int sock, const char* bytes, int length);
    // Server options by id (e.g. 44, the ListenAddr record); true on success.
    virtual bool setConfig(int id, const void* value);
    virtual bool getConfig(int id, void* value);
    virtual int stop(bool force);
    virtual int startSsl(int parameter, int port);
    virtual bool stopSsl(bool force);
    virtual int closeSession(int kind, const char* value);
    // flag 0: the value of the named data source, -1 when there is none.
    virtual bool getSourceValue(int flag, const char* name, int* value);
    virtual bool StopSvr(bool force, bool wait);
};

// The server side the facade forwards to once one is installed (the RTSP
// service loader installs itself); without one the facade answers as for a
// server that is not running.
class IStreamAppServer {
public:
    virtual ~IStreamAppServer() = default;
    virtual int startSvr(int port) = 0;
    virtual int addUrlFilter(int channel, int subtype, const char* url) = 0;
    virtual int checkProtocol(const char* bytes, int length) = 0;
    // streamType null: no connection attributes.
    virtual int addNewConnectBuf(int sock, const char* bytes, int length, const int* streamType) = 0;
    virtual int setConfig(int id, const void* value) = 0;
    virtual int getConfig(int id, void* value) = 0;
    virtual int startSsl(int parameter, int port) = 0;
    virtual void stopSsl(bool force) = 0;
    virtual bool closeSession(int kind, const char* value) = 0;
    virtual void stopSvr(bool force, bool wait) = 0;
};

// The facade: one static instance, made on first request, never destroyed
// before exit (destroy does nothing). Any thread; it takes no lock of its own.
class CStreamApp : public IStreamApp {
public:
    class CFactory : public IStreamApp::IFactory {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassId() const override { return "Local"; }
        // The static facade.
        IStreamApp* create() override;
    };

    static CStreamApp* instance();
    // The server operations go to server from now on (null: none). Any
    // thread; the caller keeps server alive while installed.
    static void setServer(IStreamAppServer* server);

    void destroy() override {}
    Ravud::CVersion getVersion() const override;

    int StartSvr(int port) override;
    int addUrlFilter(int channel, int subtype, const char* url) override;
    int checkProtocol(const char* bytes, int length) override;
    int addNewConnectBuf(int sock, const char* bytes, int length, const int* streamType) override;
    int addNewConnectBuf(int sock, const char* bytes, int length) override;
    bool setConfig(int id, const void* value) override;
    bool getConfig(int id, void* value) override;
    int stop(bool force) override;
    int startSsl(int parameter, int port) override;
    bool stopSsl(bool force) override;
    int closeSession(int kind, const char* value) override;
    bool getSourceValue(int flag, const char* name, int* value) override;
    bool StopSvr(bool force, bool wait) override;

private:
    CStreamApp() = default;
    ~CStreamApp() override = default;
};

// Registers CStreamApp::CFactory under "StreamApp" once per process; it
// unregisters at exit.
void initStreamAppServerComponent();

}  // namespace StreamApp
}  // namespace Korvex
