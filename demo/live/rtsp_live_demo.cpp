// Live video on one machine through the kit's C interface: gst-rtsp-server on
// 127.0.0.1 streams H.264 and PCMA; the Open API simulator answers as the
// service and hands out the server's address as the relay's; the kit plays
// it and the play library decodes it. Prints the pictures decoded each
// second; exit status 0 when pictures were decoded every second.
//
//   rtsp_live_demo [--seconds N] [--log-dir DIR] [--remove-log] [--record FILE] [--stream-ts FILE]
//
// --record FILE records what plays into an MP4 file from the first second to
// the end; --stream-ts FILE stores what the stream callback hands out in
// transport-stream mode.
//
// DIR defaults to $XDG_STATE_HOME/qzopensdk/rtsp_live_demo (or
// ~/.local/state/...); the kit's log file and console lines go there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "api/qzopensdk.h"
#include "kxplay/kxplay_test.h"
#include "openapisim/https_simulator.h"
#include "sdk_settings.h"

namespace {

const char kPython[] = "/usr/bin/python3";
FILE* g_out = stdout;
std::atomic<int> g_began{0};
std::atomic<int> g_failures{0};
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

FILE* g_streamFile = nullptr;
std::atomic<long long> g_streamBytes{0};
void onStream(int, const unsigned char* data, int length)
{
    if (g_streamFile != nullptr && data != nullptr && length > 0) {
        g_streamBytes += static_cast<long long>(std::fwrite(data, 1, static_cast<size_t>(length), g_streamFile));
    }
}

long long decodedFrames()
{
    long long total = 0;
    for (int port = 0; port < 256; ++port) {
        KxPortTestState s{};
        if (KXPLAY_TestPortState(port, &s) && s.open) total += s.framesDecoded;
    }
    return total;
}

// gst-rtsp-server through our peer script: it prints "port N" once it
// listens and ends when its standard input closes.
class RtspServer {
public:
    ~RtspServer() { stop(); }
    // 0 started, 77 the GStreamer bindings are missing, 1 other failures.
    int start()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 1;
        const std::string script = std::string(QZ_PEER_SCRIPTS) + "/gst_rtsp_server.py";
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(kPython, kPython, script.c_str(), "--mount", "/live", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        if (m_pid < 0) {
            close(out[0]);
            return 1;
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.compare(0, 5, "port ") == 0) {
            m_port = std::atoi(line.c_str() + 5);
            if (m_port > 0) return 0;
        }
        int status = 0;
        close(m_input);
        m_input = -1;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 77 ? 77 : 1;
    }
    void stop()
    {
        if (m_input >= 0) close(m_input);
        m_input = -1;
        if (m_pid > 0) {
            for (int i = 0; i < 50; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
};

qzsim::SimAnswer answer(const std::string& data)
{
    qzsim::SimAnswer a;
    a.code = "0";
    a.dataJson = data;
    return a;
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
    int seconds = 10;
    std::string logDir;
    bool removeLog = false;
    std::string recordPath;
    std::string streamPath;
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
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--log-dir DIR] [--remove-log] [--record FILE] [--stream-ts FILE]\n",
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
    // The kit writes its lines to the console too: they go to a file.
    const int own = dup(STDOUT_FILENO);
    const int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (own < 0 || console < 0 || (g_out = fdopen(own, "w")) == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", consolePath.c_str());
        return 2;
    }
    std::fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);

    std::fprintf(g_out, "qzopensdk live video: gst-rtsp-server on 127.0.0.1 -> the Open API simulator's relay "
                        "address -> QZOpenSDK_VideoPlay_PlayRtspReal -> the play library\n");
    std::fprintf(g_out, "log: %s_0.log, kit console: %s\n", logName.c_str(), consolePath.c_str());
    std::fflush(g_out);
    QZOpenSdk_Utils_SetLogInfo(OpenSDK_LogAll, logName.c_str(), 0, OpenSdk_LogFileAlternating);

    int status = 1;
    {
        RtspServer server;
        const int started = server.start();
        if (started != 0) {
            std::fprintf(g_out, "gst-rtsp-server did not start%s\n",
                         started == 77 ? " (python3-gi and gir1.2-gst-rtsp-server-1.0 missing)" : "");
            return started == 77 ? 77 : 1;
        }
        qzsim::HttpsSimulator service;
        if (!service.start(kOpenApiClientType, SdkSettings().safeCode)) {
            std::fprintf(g_out, "the Open API simulator did not start (openssl missing?)\n");
            return 1;
        }
        // A device that streams through the relay only; the relay is the server.
        qzsim::SimAnswer noP2P;
        noP2P.code = "OP1009";
        service.sim.setAnswer("/openapi/getServerConfig", noP2P);
        service.sim.setAnswer("/openapi/deviceInfo", answer("{\"platForm\":2,\"keyRule\":1,\"port\":37777,"
                                                            "\"userName\":\"\",\"ability\":\"Talk\",\"password\":\"\"}"));
        service.sim.setAnswer("/openapi/transferStream", answer("{\"url\":\"" + server.url() + "\"}"));
        std::fprintf(g_out, "stream: %s, service: https://127.0.0.1:%d\n", server.url().c_str(), service.port);
        std::fflush(g_out);

        QZOpenSDK_Api_InitOpenApi("127.0.0.1", service.port, service.caFile().c_str());
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(onPlayerResult);
        QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(onPlayBegan);
        if (!streamPath.empty()) {
            g_streamFile = std::fopen(streamPath.c_str(), "wb");
            if (g_streamFile == nullptr) {
                std::fprintf(g_out, "cannot write %s\n", streamPath.c_str());
                return 1;
            }
            QZOpenSDK_VideoPlay_Set_onStreamCallback_Callback(onStream);
        }
        void* handle = g_handle = QZOpenSDK_VideoPlay_CreateHandle();
        if (handle == nullptr || QZOpenSDK_VideoPlay_InitVideoPlay(handle, 1, nullptr) != 0 ||
            (g_streamFile != nullptr && (QZOpenSDK_VideoPlay_SetStreamCallback(handle, 2), false)) ||
            QZOpenSDK_VideoPlay_PlayRtspReal(handle, "demo-token", "DEMO0001", "demo-key", 1, 1) != 0) {
            std::fprintf(g_out, "the play request was refused\n");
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
            long long last = decodedFrames();
            auto tick = std::chrono::steady_clock::now();
            bool recordFailed = false;
            std::chrono::steady_clock::time_point recordStart;
            for (int s = 1; s <= seconds; ++s) {
                tick += std::chrono::seconds(1);
                std::this_thread::sleep_until(tick);
                const long long now = decodedFrames();
                std::fprintf(g_out, "second %2d: %lld pictures decoded\n", s, now - last);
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
        if (g_streamFile != nullptr) {
            std::fclose(g_streamFile);
            g_streamFile = nullptr;
            std::fprintf(g_out, "stream callback: %lld bytes of transport stream\n", g_streamBytes.load());
        }
    }
    std::fprintf(g_out, "%s\n", status == 0 ? "ok: live video played" : "FAILED: see the log");
    std::fflush(g_out);
    if (removeLog) std::filesystem::remove_all(logDir, ec);
    return status;
}
