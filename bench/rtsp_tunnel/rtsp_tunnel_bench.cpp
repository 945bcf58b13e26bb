// RTSP over HTTP on our server (the stream-app facade over the simulated
// device, H.264 640x360 and AAC) beside plain interleaved RTSP on it, and
// beside gst-rtsp-server (its tunnel is on by default; H.264 640x360 from a
// live test source, shared media) through our peer script. One raw-socket
// client does the same work on all four: connect (GET and POST for the
// tunnel), OPTIONS, DESCRIBE, SETUP of the first track interleaved, PLAY,
// and waits for the first media packet; then it counts the media bytes for a
// few seconds. Printed: the median set-up time of each, the ratios, and the
// media rates (live sources: the rate shows that the tunnel does not hold
// the stream back, not a speed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "devicesim/sim_device.h"
#include "infra/base64.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "streamapp_component/stream_app.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using benchutil::Clock;

namespace {

// Measures the same RTSP session against two servers on loopback: main starts one in this process,
// and GstServer runs the other as a child process. Client is the shared probe. Its constructor
// connects, play runs the exchanges up to the first media, count adds up what arrives, and
// teardown ends the session, in that order. Inside Client everything received gathers in m_buffer,
// which request and readUntil search and count empties. setupMillis and rateKbps make fresh
// clients for their figures, and a negative figure means failure, which printRatio leaves out.
const int kRounds = 15;
// Both the length of the counting window and the divisor in rateKbps, so the two stay in step.
const int kRateSeconds = 5;

// Returns a connected loopback descriptor that the caller must close, or -1 when the connection is
// refused.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // As players do: each request goes out at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Binds to port 0, since sin_port stays zero, so that the kernel picks an unused port, then reads
// the choice back with getsockname. Returns 0 when either call fails, which main treats as a
// failed start.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the benchmark.
bool sendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string b64(const std::string& text) {
    std::string out(static_cast<size_t>(Utils::base64EncodeLen(static_cast<int>(text.size()))), '\0');
    const int n = Utils::base64Encode(&out[0], text.data(), static_cast<int>(text.size()));
    // The last byte counted by the encoder is dropped, so that only the base64 text goes into the
    // tunnel.
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Finds a header by its exact spelling, case included. The leading line break in the key stops a
// match in the middle of another line. An absent header gives an empty string, which callers use
// as "not there".
std::string header(const std::string& message, const char* name) {
    const std::string key = std::string("\r\n") + name + ": ";
    const size_t at = message.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

// One client session, plain (one connection) or tunnelled (GET and POST).
class Client {
public:
    Client(int port, const std::string& url, bool tunnel) : m_url(url), m_tunnel(tunnel) {
        m_in = connectTo(port);
        if (m_in < 0) return;
        if (!tunnel) {
            m_out = m_in;
            return;
        }
        const std::string cookie = "bench" + std::to_string(++s_cookie);
        const std::string path = url.substr(url.find('/', 7));
        sendAll(m_in, "GET " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                          "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n\r\n");
        std::string answer;
        // When no answer comes, m_out stays -1, so the first send in play fails and play returns
        // false.
        if (!readUntil("\r\n\r\n", &answer)) return;
        // Only the HTTP head is cut off. Bytes behind it already belong to the RTSP stream and
        // must stay in the buffer.
        m_buffer.erase(0, m_buffer.find("\r\n\r\n") + 4);
        m_out = connectTo(port);
        // No answer to the POST is awaited. The base64 requests that follow on this connection are
        // its body, while their answers arrive on the GET connection.
        sendAll(m_out, "POST " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n");
    }
    ~Client() {
        // A plain session has the same descriptor in both fields, so the comparison keeps it from
        // being closed twice.
        if (m_out >= 0 && m_out != m_in) ::close(m_out);
        if (m_in >= 0) ::close(m_in);
    }
    // Up to the first media packet; false when a step fails.
    bool play() {
        std::string answer;
        if (!request("OPTIONS " + m_url, "", &answer)) return false;
        if (!request("DESCRIBE " + m_url, "Accept: application/sdp\r\n", &answer)) return false;
        const std::string sdp = answer.substr(answer.find("\r\n\r\n") + 4);
        size_t m = sdp.find("m=video");
        // Searching from the video section skips a session-level control line above it. Without
        // video the search starts at 0 and takes the first control line of all.
        size_t c = sdp.find("a=control:", m == std::string::npos ? 0 : m);
        if (c == std::string::npos) return false;
        // "a=control:" is 10 characters long, so for "a=control:trackID=0" the copy starts at c +
        // 10 and takes 9 characters, "trackID=0".
        std::string control = sdp.substr(c + 10, sdp.find("\r\n", c) - c - 10);
        // A control value that is not a full URL is relative: it is joined to Content-Base, or to
        // the request URL if that header is absent, with exactly one slash added when the base
        // lacks it.
        if (control.compare(0, 7, "rtsp://") != 0) {
            std::string base = header(answer, "Content-Base");
            if (base.empty()) base = m_url;
            if (base.back() != '/') base += '/';
            control = base + control;
        }
        if (!request("SETUP " + control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", &answer)) return false;
        m_session = header(answer, "Session");
        // Parameters after the identifier are cut, so "1234;timeout=60" is sent back as "1234".
        // Without a semicolon find returns npos and the whole value stays.
        m_session = m_session.substr(0, m_session.find(';'));
        if (!request("PLAY " + m_url, "Session: " + m_session + "\r\nRange: npt=0.000-\r\n", &answer)) return false;
        // Stamped before the wait for media, so that setupMillis can tell the cost of the
        // exchanges from the wait for the source.
        playAnswered = Clock::now();
        // A dollar sign opens each interleaved packet. request has already removed the PLAY answer
        // from the buffer, so a packet that came in together with it is found without another
        // receive.
        return readUntil("$", nullptr);
    }
    // Media bytes received in the given time.
    long long count(int seconds) {
        // Bytes that play had already read are counted first, and the buffer is cleared so that
        // they are not counted again.
        long long bytes = static_cast<long long>(m_buffer.size());
        m_buffer.clear();
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        char chunk[65536];
        while (Clock::now() < end) {
            pollfd p{m_in, POLLIN, 0};
            // The wait is at most 100 ms, so a silent stream still lets the loop check the
            // deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(m_in, chunk, sizeof chunk, 0);
            // A closed or failed connection ends the count early; rateKbps still divides by the
            // full period.
            if (n <= 0) break;
            bytes += n;
        }
        return bytes;
    }
    // Sends without waiting for the answer, as the client is about to be destroyed.
    void teardown() {
        std::string answer;
        (void)request("TEARDOWN " + m_url, "Session: " + m_session + "\r\n", &answer, false);
    }

private:
    // Sends one request under a new CSeq and reads until the answer with that number is complete.
    // Returns true only for status 200; *answer then holds head and body. With wait false it
    // returns after sending and leaves *answer alone.
    bool request(const std::string& line, const std::string& headers, std::string* answer, bool wait = true) {
        const std::string text = line + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) +
                                 "\r\nUser-Agent: bench\r\n" + headers + "\r\n";
        if (!sendAll(m_out, m_tunnel ? b64(text) : text)) return false;
        if (!wait) return true;
        // The answer with this CSeq (interleaved packets before it skipped).
        const std::string cseq = "CSeq: " + std::to_string(m_cseq) + "\r\n";
        while (true) {
            const size_t start = m_buffer.find("RTSP/1.0 ");
            // A missing start is passed on as npos, so one test below covers both "no answer yet"
            // and "head not complete".
            const size_t end = start == std::string::npos ? start : m_buffer.find("\r\n\r\n", start);
            if (end != std::string::npos) {
                const std::string head = m_buffer.substr(start, end + 4 - start);
                // Without a Content-Length header atoi gets an empty string and gives 0, meaning
                // no body.
                const size_t length = static_cast<size_t>(std::atoi(header(head, "Content-Length").c_str()));
                // The body must be in the buffer as well: with the head ending at byte 230 and a
                // length of 460, 690 bytes are needed before the answer is taken.
                if (m_buffer.size() >= end + 4 + length) {
                    *answer = m_buffer.substr(start, end + 4 + length - start);
                    // Erasing from 0 also drops the interleaved packets in front of the answer.
                    m_buffer.erase(0, end + 4 + length);
                    // The line break at the end of cseq keeps "CSeq: 1" from matching "CSeq: 12".
                    // On another number the loop goes on without receiving, since the next answer
                    // may already be buffered.
                    if (answer->find(cseq) != std::string::npos) return answer->find("RTSP/1.0 200") == 0;
                    continue;
                }
            }
            if (!receive()) return false;
        }
    }
    bool receive() {
        pollfd p{m_in, POLLIN, 0};
        // The 10 seconds hold for each call, so media arriving in between starts the wait anew for
        // a caller that loops.
        if (::poll(&p, 1, 10000) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(m_in, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Copies the whole buffer, including bytes after the needle, and removes nothing; the caller
    // erases what it has used.
    bool readUntil(const std::string& needle, std::string* out) {
        while (m_buffer.find(needle) == std::string::npos) {
            if (!receive()) return false;
        }
        if (out != nullptr) *out = m_buffer;
        return true;
    }

public:
    Clock::time_point playAnswered;

private:
    // Shared by all clients, so each tunnel gets its own cookie, the value that ties its GET to
    // its POST.
    static int s_cookie;
    std::string m_url;
    bool m_tunnel;
    int m_in = -1;
    // Equal to m_in in a plain session, a second connection in a tunnelled one, -1 until
    // connected.
    int m_out = -1;
    int m_cseq = 0;
    std::string m_session;
    std::string m_buffer;
};
int Client::s_cookie = 0;

// The defaults of -1 stand for "not measured" and are what a failed run returns.
struct Setup {
    double toPlayAnswer = -1;  // ms: connections and the four exchanges
    double toFirstPacket = -1;  // ms: besides, the live source's next packet
};

// Medians over the rounds; negative when a round failed.
Setup setupMillis(int port, const std::string& url, bool tunnel) {
    std::vector<double> answers, packets;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        Client client(port, url, tunnel);
        // One failed round discards the whole series, so a median never rests on fewer rounds than
        // the printed count.
        if (!client.play()) return Setup();
        packets.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        answers.push_back(std::chrono::duration<double, std::milli>(client.playAnswered - start).count());
        client.teardown();
    }
    std::sort(answers.begin(), answers.end());
    std::sort(packets.begin(), packets.end());
    Setup s;
    // With 15 rounds this is index 7, the eighth smallest value.
    s.toPlayAnswer = answers[answers.size() / 2];
    s.toFirstPacket = packets[packets.size() / 2];
    return s;
}

double rateKbps(int port, const std::string& url, bool tunnel) {
    Client client(port, url, tunnel);
    if (!client.play()) return -1;
    const long long bytes = client.count(kRateSeconds);
    client.teardown();
    // For example, 1250000 bytes in 5 s are 10000000 bits, so 2000 kbit/s.
    return bytes * 8.0 / 1000.0 / kRateSeconds;
}

// gst-rtsp-server through our peer script: serves until its input closes.
class GstServer {
public:
    ~GstServer() { stop(); }
    bool start() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept this write end of its own input, it would not see end of file when
            // the parent closes its copy, and stop would wait forever.
            close(in[1]);
            close(out[0]);
            const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/support/peers/gst_rtsp_server.py";
            execl("/usr/bin/python3", "python3", script.c_str(), "--shared", "--launch",
                  "( videotestsrc is-live=true ! video/x-raw,width=640,height=360,framerate=25/1 ! x264enc "
                  "tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
                  "config-interval=1 )",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit leaves without running the exit handlers copied
            // from the parent.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, fgets sees end of file if the child dies before it prints
        // a port.
        close(out[1]);
        m_in = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[256];
        // Lines of another form leave m_port at 0 and are passed over until "port N" appears or
        // the output ends.
        while (f != nullptr && m_port == 0 && std::fgets(line, sizeof line, f) != nullptr) {
            std::sscanf(line, "port %d", &m_port);
        }
        if (f != nullptr) std::fclose(f);
        return m_port > 0;
    }
    // The input must be closed before waitpid, as that is what tells the script to end. Both
    // fields are reset, so the destructor does nothing after an explicit stop.
    void stop() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_port = 0;
};

// Prints nothing unless both values are positive, so a failed or skipped measurement leaves no
// misleading ratio.
void printRatio(const char* what, double a, double b) {
    if (a > 0 && b > 0) std::printf("  %-52s %.2f\n", what, a / b);
}

}  // namespace

int main() {
    if (VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) return 1;
    qzsim::SimDeviceSpec spec;
    spec.channels = 1;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    qzsim::SimDevice device(spec);
    installStreamAppServer();
    CStreamApp* app = CStreamApp::instance();
    ListenAddr addr;
    initListenAddr(addr);
    std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", "2001:db8::1");
    std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", "127.0.0.1");
    app->setConfig(RtspSvrConfigListenAddr, &addr);
    const int none = kAuthNone;
    // Client sends no credentials, so authentication is turned off for every access type used
    // here.
    for (int id : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        app->setConfig(id, &none);
    }
    const int port = freePort();
    if (port == 0 || app->StartSvr(port) != 0) {
        std::printf("rtsp_tunnel_bench: our server did not start\n");
        return 1;
    }
    const std::string ours = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0";
    // A first play warms the device's encoder.
    (void)setupMillis(port, ours, false);
    const Setup oursPlain = setupMillis(port, ours, false);
    const Setup oursTunnel = setupMillis(port, ours, true);
    const double oursPlainRate = rateKbps(port, ours, false);
    const double oursTunnelRate = rateKbps(port, ours, true);

    // These keep their negative defaults if the peer does not start; the tables then show -1 and
    // the ratios are left out.
    Setup gstPlain, gstTunnel;
    double gstPlainRate = -1, gstTunnelRate = -1;
    GstServer gst;
    if (gst.start()) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(gst.port()) + "/test";
        (void)setupMillis(gst.port(), url, false);
        gstPlain = setupMillis(gst.port(), url, false);
        gstTunnel = setupMillis(gst.port(), url, true);
        gstPlainRate = rateKbps(gst.port(), url, false);
        gstTunnelRate = rateKbps(gst.port(), url, true);
        gst.stop();
    } else {
        std::printf("rtsp_tunnel_bench: gst-rtsp-server did not start (peer part skipped)\n");
    }
    std::printf("set-up to the PLAY answer, median of %d (ms):\n", kRounds);
    std::printf("  ours plain %.2f, ours tunnel %.2f, gst-rtsp-server plain %.2f, gst-rtsp-server tunnel %.2f\n",
                oursPlain.toPlayAnswer, oursTunnel.toPlayAnswer, gstPlain.toPlayAnswer, gstTunnel.toPlayAnswer);
    printRatio("ours tunnel / ours plain (time, lower is better)", oursTunnel.toPlayAnswer, oursPlain.toPlayAnswer);
    printRatio("gst tunnel / gst plain (time)", gstTunnel.toPlayAnswer, gstPlain.toPlayAnswer);
    // The peer's time is on top, so a value above 1 means that our tunnel is faster: 6 ms against
    // 3 ms gives 2.00.
    printRatio("gst-rtsp-server tunnel / ours tunnel (time, goal >= 1)", gstTunnel.toPlayAnswer,
               oursTunnel.toPlayAnswer);
    std::printf("set-up to the first media packet, median of %d (ms; includes the wait for the live source):\n",
                kRounds);
    std::printf("  ours plain %.2f, ours tunnel %.2f, gst-rtsp-server plain %.2f, gst-rtsp-server tunnel %.2f\n",
                oursPlain.toFirstPacket, oursTunnel.toFirstPacket, gstPlain.toFirstPacket,
                gstTunnel.toFirstPacket);
    printRatio("gst-rtsp-server tunnel / ours tunnel (time)", gstTunnel.toFirstPacket, oursTunnel.toFirstPacket);
    std::printf("media rate over %d s (kbit/s; live sources):\n", kRateSeconds);
    std::printf("  ours plain %.0f, ours tunnel %.0f, gst-rtsp-server plain %.0f, gst-rtsp-server tunnel %.0f\n",
                oursPlainRate, oursTunnelRate, gstPlainRate, gstTunnelRate);
    printRatio("ours tunnel / ours plain (rate, goal about 1)", oursTunnelRate, oursPlainRate);
    printRatio("gst tunnel / gst plain (rate)", gstTunnelRate, gstPlainRate);
    app->StopSvr(true, true);
    CStreamApp::setServer(nullptr);
    return 0;
}
