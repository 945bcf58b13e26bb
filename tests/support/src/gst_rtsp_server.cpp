/*
 * Runs Python GStreamer servers as child processes for tests and probes whether the machine can
 * host them. Startup is a handshake: options become command-line arguments, credentials go down
 * stdin, and a "port " line on the child's stdout tells where it listens. GstRtspServer builds its
 * URL from that port, so the URL holds good after a start() that returned true. The probes run a
 * Python import and look at the exit code.
 */
#include "testsupport/gst_rtsp_server.h"

#include <chrono>

namespace testsupport {

const char kSystemPython[] = "/usr/bin/python3";

std::string peerScriptDir() { return std::string(QZ_TESTSUPPORT_PEERS); }

int startOnvifTalkServer(ChildProcess& server, const std::string& record, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {kSystemPython, peerScriptDir() + "/gst_onvif_talk.py", "--record", record};
    args.insert(args.end(), extra.begin(), extra.end());
    // The child lives as long as the caller's ChildProcess, whose destructor stops it; the open
    // stdin pipe belongs to that object too.
    if (!server.start(args, ChildProcess::kStdout, true)) return 0;
    const int port = portInLine(server.readUntil("port "));
    return port > 0 ? port : 0;
}

bool haveGstRtspServer()
{
    ChildProcess probe;
    // Piping stderr keeps the traceback of a failed import out of the test's own output.
    if (!haveProgram(kSystemPython) ||
        !probe.start({kSystemPython, "-c",
                      "import gi; gi.require_version('GstRtspServer', '1.0'); "
                      "from gi.repository import GstRtspServer"},
                     ChildProcess::kStderr)) {
        return false;
    }
    return probe.wait() == 0;
}

bool haveGstPython()
{
    ChildProcess probe;
    if (!haveProgram("gst-launch-1.0") || !haveProgram(kSystemPython) ||
        !probe.start({kSystemPython, "-c", "import gi"}, ChildProcess::kStderr)) {
        return false;
    }
    return probe.wait() == 0;
}

bool GstRtspServer::start(const Options& options)
{
    std::vector<std::string> argv = {kSystemPython, peerScriptDir() + "/gst_rtsp_server.py", "--mount",
                                     options.mount};
    if (!options.launch.empty()) {
        argv.insert(argv.end(), {"--launch", options.launch});
    }
    if (options.shared) {
        argv.push_back("--shared");
    }
    for (const std::string& path : options.alsoMounts) {
        argv.insert(argv.end(), {"--also-mount", path});
    }
    if (options.savp) {
        argv.push_back("--savp");
    }
    if (options.sessionTimeout > 0) {
        argv.insert(argv.end(), {"--session-timeout", std::to_string(options.sessionTimeout)});
    }
    // Without a user name no authentication is requested, whatever authMethods holds.
    if (!options.authUser.empty()) {
        argv.insert(argv.end(), {"--auth", options.authMethods});
    }
    if (options.reportSessions) {
        argv.push_back("--report-sessions");
    }
    if (!m_process.start(argv, ChildProcess::kStdout, true)) {
        return false;
    }
    // The credentials go through stdin, not the command line.
    if (!options.authUser.empty() && !m_process.writeInput(options.authUser + "\n" + options.authPassword + "\n")) {
        stop();
        return false;
    }
    const std::string line = m_process.readUntil("port ");
    // readUntil() also matches "port " in mid-line, so the line has to begin with it: "port 8554"
    // gives 8554, "report 12" gives 0. A timeout yields an empty line and 0 as well.
    m_port = line.compare(0, 5, "port ") == 0 ? portInLine(line) : 0;
    if (m_port == 0) {
        stop();
        return false;
    }
    m_url = "rtsp://127.0.0.1:" + std::to_string(m_port) + options.mount;
    return true;
}

void GstRtspServer::stop()
{
    // Closing stdin ends the server on its own; stop() follows with SIGTERM.
    m_process.closeInput();
    // A -1 may also mean that a signal ended the server; it is reaped by then, and stop() finds no
    // process to signal.
    if (m_process.running() && m_process.wait(std::chrono::seconds(10)) < 0) {
        m_process.stop();
    }
    // Needed after a voluntary exit too, since this closes the output pipe. A repeated call does
    // no harm.
    m_process.stop();
    m_port = 0;
}

}  // namespace testsupport
