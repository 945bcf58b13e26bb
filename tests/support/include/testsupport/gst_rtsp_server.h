// gst-rtsp-server as a peer: our launcher script run by Debian's python3
// (which has the GObject bindings) on 127.0.0.1, port 0.
#ifndef TESTSUPPORT_GST_RTSP_SERVER_H
#define TESTSUPPORT_GST_RTSP_SERVER_H

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace testsupport {

// The interpreter that has gi; the python3 first on PATH may not.
extern const char kSystemPython[];

// The folder of the peer scripts (gst_rtsp_server.py and friends).
std::string peerScriptDir();

// Whether kSystemPython can load the GStreamer RTSP server bindings.
bool haveGstRtspServer();
// Whether GStreamer and kSystemPython's GObject bindings are there, as the
// demux reader gst_demux_read.py needs.
bool haveGstPython();

// gst_onvif_talk.py: an ONVIF server whose PCMA back channel writes what it
// receives to record; extra arguments as the script takes them ("--freq",
// "440", "--backchannel-rate", "192000"). Its port, or 0 (the output is in
// server.output()).
int startOnvifTalkServer(ChildProcess& server, const std::string& record, const std::vector<std::string>& extra = {});

class GstRtspServer {
public:
    struct Options {
        std::string mount = "/test";
        std::string launch;  // a gst-launch pipeline in parentheses; empty: H.264 + PCMA
        bool shared = false;
        bool savp = false;         // SRTP profile: MIKEY key management in the SDP
        int sessionTimeout = 0;    // seconds; 0 keeps the server's default
        // With a user the mount asks for it, with authMethods "basic" or
        // "digest" (what the server offers in its 401).
        std::string authMethods = "digest";
        std::string authUser;
        std::string authPassword;
        // The server prints "sessions <n>" whenever its session count changes
        // (read with waitOutput).
        bool reportSessions = false;
        // Further paths that serve the same stream.
        std::vector<std::string> alsoMounts;
    };

    GstRtspServer() = default;
    ~GstRtspServer() { stop(); }

    // Starts the server and waits for its port.
    bool start() { return start(Options()); }
    bool start(const Options& options);
    int port() const { return m_port; }
    // rtsp://127.0.0.1:<port><mount>
    std::string url() const { return m_url; }
    // Reads the server's output until a line holds text; that line, or ""
    // at the deadline.
    std::string waitOutput(const std::string& text, std::chrono::milliseconds limit = kWaitLimit) {
        return m_process.readUntil(text, limit);
    }
    // rtsp://<userInfo>@127.0.0.1:<port><mount>, userInfo as it stands ("viewer:pa55word").
    std::string url(const std::string& userInfo) const
    {
        return m_url.empty() ? std::string() : "rtsp://" + userInfo + "@" + m_url.substr(std::string("rtsp://").size());
    }
    // Ends the server (stdin closed, then SIGTERM if needed) and reaps it.
    void stop();

private:
    ChildProcess m_process;
    int m_port = 0;
    std::string m_url;
};

}  // namespace testsupport

#endif
