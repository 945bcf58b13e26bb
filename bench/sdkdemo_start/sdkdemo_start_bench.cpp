// Start to first paint: the parent starts a child program a number of times
// and the child reports, at its window's first paint, how long ago (on the
// monotonic clock) the parent started it. Children: sdkdemo's own start-up
// (runSdkDemo, in the folder with the skins, no settings file) and a minimal
// Qt Widgets window. Prints the medians and how many times the minimal
// window's time sdkdemo's is. Needs an X server in $DISPLAY.
//   sdkdemo_start_bench [runs]
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "demo_app/main_form.h"
#include "demo_app/sdkdemo_app.h"

namespace {

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Reports the first paint of any widget (installed on the application: a
// window fully covered by its children gets no paint of its own) and ends
// the program.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            const long long started = std::atoll(std::getenv("QZ_BENCH_STARTED_NS"));
            std::printf("%lld\n", nowNs() - started);
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, [] { QApplication::closeAllWindows(); QApplication::quit(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool done_ = false;
};

int childSdkdemo(int argc, char** argv)
{
    FirstPaint watch;
    return runSdkDemo(argc, argv, [&](MainForm*) { qApp->installEventFilter(&watch); });
}

int childMinimal(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget w;
    w.resize(646, 424);
    FirstPaint watch;
    app.installEventFilter(&watch);
    w.show();
    return QApplication::exec();
}

// One start of this program as the given child; the reported nanoseconds, or -1.
long long once(const char* self, const char* mode, const std::string& dir)
{
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    const std::string started = std::to_string(nowNs());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        setenv("QZ_BENCH_STARTED_NS", started.c_str(), 1);
        execl(self, self, mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text.empty() ? -1 : std::atoll(text.c_str());
}

double medianMs(std::vector<long long> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2] / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "child-sdkdemo") {
        return childSdkdemo(argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "child-minimal") {
        return childMinimal(argc, argv);
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X server: set DISPLAY (bench/sdkdemo_start/run_bench.sh starts a private Xvfb)\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // A working folder with the skins and without settings: a first start each time.
    QTemporaryDir dir;
    const std::string work = dir.path().toStdString();
    if (symlink(QZ_DEMO_RUN_DIR "/Skin", (work + "/Skin").c_str()) != 0) {
        return 1;
    }
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        return 1;
    }
    self[len] = 0;
    std::vector<long long> demo, minimal;
    for (int i = 0; i < runs; ++i) {  // interleaved, so that load changes hit both
        const long long a = once(self, "child-sdkdemo", work);
        const long long b = once(self, "child-minimal", work);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a child did not paint\n");
            return 1;
        }
        demo.push_back(a);
        minimal.push_back(b);
    }
    const double d = medianMs(demo), m = medianMs(minimal);
    std::printf("start to first paint, median of %d starts under the X server %s:\n", runs, std::getenv("DISPLAY"));
    std::printf("  sdkdemo (home page)        %8.1f ms\n", d);
    std::printf("  minimal Qt Widgets window  %8.1f ms\n", m);
    std::printf("  ratio sdkdemo / minimal    %8.2f\n", m > 0 ? d / m : 0);
    return 0;
}
