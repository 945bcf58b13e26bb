// Click to first picture on screen, and CPU per minute while playing, of
// sdkdemo's live video page, next to gst-launch-1.0 (rtspsrc, decodebin,
// videoconvert, ximagesink) on the same gst-rtsp-server stream. The page
// plays through the kit, which the Open API simulator sends to the server as
// the device's relay. Prints the medians, the CPU figures and the ratios.
// Needs an X server in $DISPLAY and QZOPENSDK_SAFE_CODE=dmts (run_bench.sh).
//   live_page_bench [runs] [cpu seconds]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_ctrl/real_play_ctrl.h"
#include "demo_view/real_play_view.h"
#include "demo_view/video_widget.h"
#include "openapisim/https_simulator.h"
#include "openapisim/openapi_simulator.h"

namespace {

// Runs the event loop on the calling thread until done() holds, or returns false once ms has
// passed. processEvents does not sleep when nothing is pending, so this is a busy wait: it notices
// a picture quickly but burns CPU, which is why the CPU spans below use QEventLoop::exec instead.
bool waitFor(const std::function<bool()>& done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper of the
// two middle values: 10, 20, 30, 40 give 30.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// User plus system time of all threads of this process; child processes such as the RTSP server
// are not in it.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a child, from /proc.
double childCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray s = f.readAll();
    // The second field of the stat line is the program name in parentheses and may itself hold
    // spaces, so splitting starts after the last ')'. The state is then index 0, which puts utime,
    // field 14 of the line, at index 11 and stime at index 12.
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    return (fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string())
{
    qzsim::SimAnswer a;
    a.code = code;
    a.dataJson = data;
    return a;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // At least one run, because the CPU spans are measured during the last run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int cpuSecondsWanted = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
    QDir::setCurrent(QStringLiteral(QZ_DEMO_RUN_DIR));

    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QZ_PEER_SCRIPTS "/gst_rtsp_server.py"), QStringLiteral("--mount"), QStringLiteral("/live")});
    QByteArray said;
    // Also ends when the script exits, so a failed start is noticed at once and not after 30 s.
    waitFor([&] {
        said += server.readAllStandardOutput();
        return said.contains('\n') || server.state() == QProcess::NotRunning;
    });
    // "port 8554" gives 8554; other output gives 0 and ends the bench.
    const int port = said.startsWith("port ") ? said.mid(5).trimmed().toInt() : 0;
    if (port <= 0) {
        std::fprintf(stderr, "gst-rtsp-server did not start\n");
        return 77;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";

    // The service: tokens over HTTP, the kit's calls over HTTPS.
    qzsim::HttpsSimulator kit;
    if (!kit.start("2", "dmts")) return 1;
    kit.sim.setAnswer("/openapi/getServerConfig", answer("OP1009"));
    kit.sim.setAnswer("/openapi/deviceInfo", answer("0", "{\"platForm\": 2, \"keyRule\": 1, \"port\": 37777, "
                                                       "\"userName\": \"\", \"ability\": \"Talk\", \"password\": \"\"}"));
    // The relay address handed to the kit is the same server URL that gst-launch-1.0 opens below,
    // so both sides play one stream.
    kit.sim.setAnswer("/openapi/transferStream", answer("0", "{\"url\": \"" + url + "\"}"));
    qzsim::OpenApiSimulator tokens;
    qzsim::OpenApiSimulator::Options o;
    o.appId = "bench";
    o.appSecret = "bench-secret";
    tokens.setOptions(o);
    // The simulator picks the port, and the login below has to carry the returned number along
    // with the same id and secret as the options.
    const int tokenPort = tokens.startHttp(0);
    tokens.setAnswer("/openapi/accessToken", answer("0", "{\"accessToken\":\"at.bench\"}"));
    LoginInfo login;
    login.host = QStringLiteral("127.0.0.1");
    login.port = tokenPort;
    login.appId = QStringLiteral("bench");
    login.appSecret = QStringLiteral("bench-secret");
    QString code, msg;
    if (OpenApiCtrl::getInstance()->getAccessToken(&login, &code, &msg) != 0) return 1;
    OpenApiInitInfo init;
    init.host = QStringLiteral("127.0.0.1");
    init.port = kit.port;
    init.caFile = QString::fromStdString(kit.caFile());
    OpenApiCtrl::getInstance()->initOpenApi(&init);
    // The list gets its one device before the page is created and asked to play.
    DevicesListCtrl::getInstance()->getDevicesList()->append(new DeviceChannelInfo(QStringLiteral("SN0")));

    QWidget window;
    window.resize(1022, 616);
    auto* page = new RealPlayView(&window);
    if (page->init() != 0) return 1;
    window.show();
    waitFor([&] { return window.isVisible(); });

    std::vector<double> ours;
    for (int i = 0; i < runs; ++i) {
        // Done before the clock starts, so laying out the page is not part of the click time.
        page->refreshLayout();
        // The count runs on across runs, so only a picture painted after this point ends the wait:
        // from 120, the wait ends at 121 or more.
        const int before = page->videoArea()->picturesPainted();
        QElapsedTimer t;
        t.start();
        page->showRealPlayView(0, 0);
        if (!waitFor([&] { return page->videoArea()->picturesPainted() > before; })) {
            std::fprintf(stderr, "no picture\n");
            return 1;
        }
        ours.push_back(t.nsecsElapsed() / 1e6);
        // The last run keeps playing, since the CPU span that follows needs a running stream.
        if (i + 1 < runs) page->stopPlay();
    }
    // The span runs in the event loop, idle between pictures as the program is.
    const double cpu0 = cpuSeconds();
    QElapsedTimer span;
    span.start();
    {
        QEventLoop idle;
        QTimer::singleShot(cpuSecondsWanted * 1000, &idle, &QEventLoop::quit);
        idle.exec();
    }
    // Scaled by the time that really passed, not the time asked for: 3 CPU seconds over 20 s
    // become 9 per minute.
    const double oursCpu = (cpuSeconds() - cpu0) * 60.0 / (span.elapsed() / 1000.0);
    // Stopped before the peer starts, so the two do not play at the same time.
    page->stopPlay();

    // The peer: the first buffer that reaches the window's sink, as
    // identity reports it, and its CPU over the same span.
    std::vector<double> peer;
    double peerCpu = 0;
    for (int i = 0; i < runs; ++i) {
        QProcess gst;
        // Errors go into the same output, so the message printed on failure can show them.
        gst.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer t;
        // Started before the process is, so the peer's time includes its launch, while the page is
        // already loaded when its clock starts.
        t.start();
        // With -v and silent=false, identity reports each buffer it passes on, which is the sign
        // waited for below. latency=0 and sync=false keep rtspsrc's buffering and the sink's clock
        // from delaying the first picture.
        gst.start(QStringLiteral("gst-launch-1.0"),
                  {QStringLiteral("-v"), QStringLiteral("rtspsrc"), QStringLiteral("location=") + QString::fromStdString(url),
                   QStringLiteral("latency=0"), QStringLiteral("!"), QStringLiteral("application/x-rtp,media=video"),
                   QStringLiteral("!"), QStringLiteral("decodebin"), QStringLiteral("!"),
                   QStringLiteral("videoconvert"), QStringLiteral("!"), QStringLiteral("identity"),
                   QStringLiteral("silent=false"), QStringLiteral("!"), QStringLiteral("ximagesink"),
                   QStringLiteral("sync=false")});
        QByteArray out;
        const bool seen = waitFor([&] {
            out += gst.readAll();
            return out.contains("last-message = chain") || gst.state() == QProcess::NotRunning;
        });
        // The wait also ends when the process exits, so the text itself is checked again.
        if (!seen || !out.contains("last-message = chain")) {
            std::fprintf(stderr, "gst-launch-1.0 showed no picture:\n%s\n", out.right(1500).constData());
            return 1;
        }
        peer.push_back(t.nsecsElapsed() / 1e6);
        if (i + 1 == runs) {
            // Taken after the first buffer, so start-up work stays out of the CPU figure, as it
            // does for the page.
            const double c0 = childCpuSeconds(gst.processId());
            QElapsedTimer s;
            s.start();
            // The reports keep coming during the span; reading and dropping them keeps them from
            // piling up in this process.
            QObject::connect(&gst, &QProcess::readyRead, &gst, [&gst] { gst.readAll(); });
            QEventLoop idle;
            QTimer::singleShot(cpuSecondsWanted * 1000, &idle, &QEventLoop::quit);
            idle.exec();
            peerCpu = (childCpuSeconds(gst.processId()) - c0) * 60.0 / (s.elapsed() / 1000.0);
        }
        gst.terminate();
        // Waits up to 5 s, so that a finished player does not overlap the next run.
        gst.waitForFinished(5000);
    }
    server.closeWriteChannel();
    server.terminate();
    server.waitForFinished(5000);

    const double a = median(ours), b = median(peer);
    std::printf("click to first picture on screen, median of %d: sdkdemo %.1f ms, gst-launch-1.0 %.1f ms, "
                "ratio %.2f\n", runs, a, b, b > 0 ? a / b : 0);
    std::printf("CPU seconds per minute while playing: sdkdemo %.2f (whole process), gst-launch-1.0 %.2f, "
                "ratio %.2f\n", oursCpu, peerCpu, peerCpu > 0 ? oursCpu / peerCpu : 0);
    // The page is a child of window; deleting it here removes it from its parent, so window's
    // destructor does not delete it again.
    delete page;
    return 0;
}
