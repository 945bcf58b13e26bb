// Live video on one machine through the kit's C interface, as an application
// built on the installed kit does it: gst-rtsp-server on 127.0.0.1 streams
// H.264 and PCMA; the Open API simulator (openapi-sim) answers as the service
// and hands out the server's address as the relay's; the kit plays it into
// the play library. Prints the bytes the player received each second; exit
// status 0 when data arrived every second.
//
//   rtsp_live_demo [--seconds N] [--log-dir DIR] [--remove-log] [--record FILE] [--stream-ts FILE]
//                  [--device-sim]
//
// --device-sim plays the simulated device's own RTSP server (rtsp-device-sim:
// the kit's server over simulated H.264 and A-law encoders) in place of
// gst-rtsp-server.
// --record FILE records what plays into an MP4 file from the first second to
// the end; --stream-ts FILE stores what the stream callback hands out in
// transport-stream mode.
//
// DIR defaults to $XDG_STATE_HOME/qzopensdk/rtsp_live_demo (or
// ~/.local/state/...); the kit's log file and the peers' console lines go there.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <qzopensdk/qzopensdk.h>

namespace {

const char kPython[] = "/usr/bin/python3";
// The kit signs Open API requests as client type "2" with the safe code of
// QZOPENSDK_SAFE_CODE; the simulator checks them with the same pair.
const char kOpenApiClientType[] = "2";
const char kSafeCode[] = "qzlv";
FILE* g_out = stdout;
std::atomic<int> g_began{0};
std::atomic<int> g_failures{0};
std::atomic<long long> g_received{0};
// Handles live until the process ends (the kit has no call to free one).
void* g_handle = nullptr;

void onPlayerResult(int, const char* code, int source)
{
    if (std::strcmp(code, "4") != 0) {
        ++g_failures;
        std::fprintf(g_out, "  the kit reports %s (source %d)\n", code, source);
        std::fflush(g_out);
    }
}
void onPlayBegan(int) { ++g_began; }
void onReceiveData(int, int length) { g_received += length; }

FILE* g_streamFile = nullptr;
std::atomic<long long> g_streamBytes{0};
void onStream(int, const unsigned char* data, int length)
{
    if (g_streamFile != nullptr && data != nullptr && length > 0) {
        g_streamBytes += static_cast<long long>(std::fwrite(data, 1, static_cast<size_t>(length), g_streamFile));
    }
}

// A helper program that prints what it needs to say, one line each, and ends
// when its standard input closes.
class Child {
public:
    ~Child() { stop(); }
    bool start(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = out[0];
        return m_pid > 0;
    }
    // The next line it prints; empty when it ended first.
    std::string readLine()
    {
        std::string line;
        char c;
        while (m_output >= 0 && read(m_output, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Its exit status once it ended, or -1.
    int stop()
    {
        if (m_output >= 0) close(m_output);
        m_output = -1;
        if (m_input >= 0) close(m_input);
        m_input = -1;
        int status = -1;
        if (m_pid > 0) {
            for (int i = 0; i < 50; ++i) {
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            kill(m_pid, SIGTERM);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

// gst-rtsp-server through our peer script: it prints "port N" once it
// listens. 0 started, 77 the GStreamer bindings are missing, 1 other failures.
int startRtspServer(Child& child, int* port)
{
    const std::string script = std::string(QZ_PEER_SCRIPTS) + "/gst_rtsp_server.py";
    if (!child.start({kPython, script, "--mount", "/live"})) return 1;
    const std::string line = child.readLine();
    if (line.compare(0, 5, "port ") == 0 && (*port = std::atoi(line.c_str() + 5)) > 0) return 0;
    return child.stop() == 77 ? 77 : 1;
}

// The simulated device's RTSP server: it prints "port N" once it listens and
// serves channel 1 at /live.
int startDeviceSim(Child& child, int* port)
{
    if (!child.start({QZ_DEVICE_SIM})) return 1;
    const std::string line = child.readLine();
    if (line.compare(0, 5, "port ") == 0 && (*port = std::atoi(line.c_str() + 5)) > 0) return 0;
    child.stop();
    return 1;
}

// The Open API simulator over HTTPS with its throw-away CA, answering as a
// service whose device streams through the relay only (the relay being the
// RTSP server). The port and the CA file it printed; false when it failed.
bool startService(Child& child, const std::string& dir, const std::string& streamUrl, int* port,
                  std::string* caFile)
{
    const std::string secret = dir + "/secret";
    const std::string answers = dir + "/answers.json";
    std::ofstream(secret) << kSafeCode << "\n";
    std::ofstream(answers)
        << "{\"answers\": ["
           "{\"path\": \"/openapi/getServerConfig\", \"code\": \"OP1009\"},"
           "{\"path\": \"/openapi/deviceInfo\", \"code\": \"0\", \"data\": {\"platForm\": 2, \"keyRule\": 1,"
           " \"port\": 37777, \"userName\": \"\", \"ability\": \"Talk\", \"password\": \"\"}},"
           "{\"path\": \"/openapi/transferStream\", \"code\": \"0\", \"data\": {\"url\": \""
        << streamUrl << "\"}}]}\n";
    if (!child.start({QZ_OPENAPI_SIM, "--https-port", "0", "--throwaway-ca", "--answers", answers, "--app-id",
                      kOpenApiClientType, "--app-secret-file", secret})) {
        return false;
    }
    const std::string ca = child.readLine();
    const std::string https = child.readLine();
    if (ca.compare(0, 3, "ca ") != 0 || https.compare(0, 6, "https ") != 0) return false;
    *caFile = ca.substr(3);
    *port = std::atoi(https.c_str() + 6);
    return *port > 0;
}

std::string defaultLogDir()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/qzopensdk/rtsp_live_demo";
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/qzopensdk/rtsp_live_demo";
    return std::string();
}

}  // namespace

int main(int argc, char** argv)
{
    // Before the kit's first call: it reads its settings once.
    setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
    int seconds = 10;
    std::string logDir;
    bool removeLog = false;
    std::string recordPath;
    std::string streamPath;
    bool deviceSim = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--log-dir") == 0 && i + 1 < argc) {
            logDir = argv[++i];
        } else if (std::strcmp(argv[i], "--remove-log") == 0) {
            removeLog = true;
        } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            recordPath = argv[++i];
        } else if (std::strcmp(argv[i], "--stream-ts") == 0 && i + 1 < argc) {
            streamPath = argv[++i];
        } else if (std::strcmp(argv[i], "--device-sim") == 0) {
            deviceSim = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--log-dir DIR] [--remove-log] [--record FILE] [--stream-ts FILE] "
                         "[--device-sim]\n",
                         argv[0]);
            return 2;
        }
    }
    if (seconds < 1 || seconds > 3600) seconds = 10;
    if (logDir.empty()) logDir = defaultLogDir();
    std::error_code ec;
    if (logDir.empty() || (std::filesystem::create_directories(logDir, ec), ec)) {
        std::fprintf(stderr, "no log folder: give --log-dir DIR\n");
        return 2;
    }
    const std::string logName = logDir + "/QZOpenSdk";
    const std::string consolePath = logDir + "/console.log";
    // The kit writes nothing to the console; the peers this program starts
    // (gst-rtsp-server, the simulator) share it: their lines go to a file.
    const int own = dup(STDOUT_FILENO);
    const int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (own < 0 || console < 0 || (g_out = fdopen(own, "w")) == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", consolePath.c_str());
        return 2;
    }
    std::fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);

    const char* serverName = deviceSim ? "the simulated device's RTSP server" : "gst-rtsp-server";
    std::fprintf(g_out, "qzopensdk live video: %s on 127.0.0.1 -> the Open API simulator's relay "
                        "address -> QZOpenSDK_VideoPlay_PlayRtspReal -> the play library\n", serverName);
    std::fprintf(g_out, "log: %s_0.log, peers' console: %s\n", logName.c_str(), consolePath.c_str());
    std::fflush(g_out);
    QZOpenSdk_Utils_SetLogInfo(OpenSDK_LogAll, logName.c_str(), 0, OpenSdk_LogFileAlternating);

    int status = 1;
    char tmpl[] = "/tmp/rtsp_live_demo_XXXXXX";
    const char* tmp = mkdtemp(tmpl);
    if (tmp == nullptr) {
        std::fprintf(g_out, "cannot make a temporary folder\n");
        return 1;
    }
    const std::string tmpDir = tmp;
    {
        Child server;
        int rtspPort = 0;
        const int started = deviceSim ? startDeviceSim(server, &rtspPort) : startRtspServer(server, &rtspPort);
        if (started != 0) {
            std::fprintf(g_out, "%s did not start%s\n", serverName,
                         started == 77 ? " (python3-gi and gir1.2-gst-rtsp-server-1.0 missing)" : "");
            std::filesystem::remove_all(tmpDir, ec);
            return started == 77 ? 77 : 1;
        }
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/live";
        Child service;
        int servicePort = 0;
        std::string caFile;
        if (!startService(service, tmpDir, url, &servicePort, &caFile)) {
            std::fprintf(g_out, "the Open API simulator did not start (openssl missing?)\n");
            service.stop();
            std::filesystem::remove_all(tmpDir, ec);
            return 1;
        }
        std::fprintf(g_out, "stream: %s, service: https://127.0.0.1:%d\n", url.c_str(), servicePort);
        std::fflush(g_out);

        QZOpenSDK_Api_InitOpenApi("127.0.0.1", servicePort, caFile.c_str());
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(onPlayerResult);
        QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(onPlayBegan);
        QZOpenSDK_VideoPlay_Set_onReceiveData_Callback(onReceiveData);
        if (!streamPath.empty()) {
            g_streamFile = std::fopen(streamPath.c_str(), "wb");
            if (g_streamFile == nullptr) {
                std::fprintf(g_out, "cannot write %s\n", streamPath.c_str());
                server.stop();
                service.stop();
                std::filesystem::remove_all(tmpDir, ec);
                return 1;
            }
            QZOpenSDK_VideoPlay_Set_onStreamCallback_Callback(onStream);
        }
        void* handle = g_handle = QZOpenSDK_VideoPlay_CreateHandle();
        if (handle == nullptr || QZOpenSDK_VideoPlay_InitVideoPlay(handle, 1, nullptr) != 0 ||
            (g_streamFile != nullptr && (QZOpenSDK_VideoPlay_SetStreamCallback(handle, 2), false)) ||
            QZOpenSDK_VideoPlay_PlayRtspReal(handle, "demo-token", "DEMO0001", "demo-key", 1, 1) != 0) {
            std::fprintf(g_out, "the play request was refused\n");
            server.stop();
            service.stop();
            std::filesystem::remove_all(tmpDir, ec);
            return 1;
        }
        const auto begin = std::chrono::steady_clock::now();
        while (g_began == 0 && g_failures == 0 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (g_began == 0) {
            std::fprintf(g_out, "no picture within 30 s\n");
        } else {
            std::fprintf(g_out, "playing after %.2f s\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            int emptySeconds = 0;
            long long last = g_received.load();
            auto tick = std::chrono::steady_clock::now();
            bool recordFailed = false;
            std::chrono::steady_clock::time_point recordStart;
            for (int s = 1; s <= seconds; ++s) {
                tick += std::chrono::seconds(1);
                std::this_thread::sleep_until(tick);
                const long long now = g_received.load();
                std::fprintf(g_out, "second %2d: %lld kB received\n", s, (now - last) / 1000);
                std::fflush(g_out);
                emptySeconds += now == last ? 1 : 0;
                last = now;
                if (s == 1 && !recordPath.empty()) {
                    recordStart = std::chrono::steady_clock::now();
                    const int started = QZOpenSDK_VideoPlay_StartRecord(handle, recordPath.c_str());
                    std::fprintf(g_out, "recording to %s: start %d\n", recordPath.c_str(), started);
                    recordFailed = started != 0;
                }
            }
            if (!recordPath.empty() && !recordFailed) {
                const int stopped = QZOpenSDK_VideoPlay_StopRecord(handle);
                std::fprintf(g_out, "recording stopped: %d, %.2f s recorded\n", stopped,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStart).count());
                recordFailed = stopped != 0;
            }
            status = emptySeconds == 0 && g_failures == 0 && !recordFailed ? 0 : 1;
        }
        QZOpenSDK_VideoPlay_StopRtspReal(handle);
        QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
        QZOpenSDK_Api_UninitOpenApi();
        server.stop();
        service.stop();
        if (g_streamFile != nullptr) {
            std::fclose(g_streamFile);
            g_streamFile = nullptr;
            std::fprintf(g_out, "stream callback: %lld bytes of transport stream\n", g_streamBytes.load());
        }
    }
    std::filesystem::remove_all(tmpDir, ec);
    std::fprintf(g_out, "%s\n", status == 0 ? "ok: live video played" : "FAILED: see the log");
    std::fflush(g_out);
    if (removeLog) std::filesystem::remove_all(logDir, ec);
    return status;
}
