// Decoded pictures per second of the play library on a 1080p H.264 stream,
// against ffmpeg decoding the same stream to the null muxer with the same
// thread count. Prints a table; asserts nothing.
//   kxplay_decode_bench [frames]
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "testsupport/test_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// The user pointer is the address of runPlayLibrary's counter; it is atomic so that pictures can
// be counted on another thread while that function polls.
void onDisplay(int, const KxDisplayInfo*, void* user) { ++*static_cast<std::atomic<int>*>(user); }

// Seconds the play library needs to show every frame, or -1.
double runPlayLibrary(const testsupport::PrivateStream& stream, int threads)
{
    int port = -1;
    std::atomic<int> shown{0};
    // The stream is opened only when a port was obtained, and a return of 0 from either call
    // counts as failure.
    if (PLAY_GetFreePort(&port) == 0 || PLAY_OpenStream(port, nullptr, 0, 256 << 20) == 0) {
        return -1;
    }
    KXPLAY_SetPacing(port, 0);
    KXPLAY_SetDecodeThreads(port, threads, 1);
    setDisplayCallback(port, onDisplay, &shown);
    const auto start = Clock::now();
    PLAY_Play(port, nullptr);
    for (const auto& f : stream.frames) {
        // A return of 0 means the frame was not taken, so the same frame is offered again after 1
        // ms and none is skipped.
        while (inputStreamData(port, f.data(), static_cast<int>(f.size())) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    KXPLAY_InputEnd(port);
    const int want = static_cast<int>(stream.frames.size());
    // Counted from the start of playing, so the time spent feeding uses up part of the five
    // minutes.
    const auto limit = start + std::chrono::minutes(5);
    while (shown.load() < want && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Read before the teardown, so that stopping and closing do not count as decoding time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The callback holds the address of the local counter, so it is taken off before that counter
    // goes out of scope.
    setDisplayCallback(port, nullptr, nullptr);
    PLAY_Stop(port);
    PLAY_CloseStream(port);
    PLAY_ReleasePort(port);
    // A partial result gives no speed: 249 pictures shown of 250 return -1, which main prints as
    // 0.0.
    return shown.load() == want ? seconds : -1;
}

double runFfmpeg(const std::string& path, int threads)
{
    // Placed before -i, -threads applies to the decoder.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads " + std::to_string(threads) +
                            " -i '" + path + "' -f null -";
    const auto start = Clock::now();
    if (system(cmd.c_str()) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 250;
    const std::string dir = testsupport::makeTempDir();
    testsupport::PrivateStream stream;
    std::string error;
    if (dir.empty() || !testsupport::makeStream(dir, "h264", 1920, 1080, frames, 25, 50, stream, &error)) {
        fprintf(stderr, "could not make the stream: %s\n", error.c_str());
        return 1;
    }
    // This must match the name and size makeStream was given above, or runFfmpeg finds no input.
    const std::string es = dir + "/src_h264_1920x1080_" + std::to_string(frames) + ".h264";
    printf("1080p H.264, %d frames, no B frames; the ffmpeg time includes its start and probing\n", frames);
    printf("%-8s %16s %16s\n", "threads", "kxplay fps", "ffmpeg fps");
    for (int threads : {1, 4}) {
        const double ours = runPlayLibrary(stream, threads);
        const double theirs = runFfmpeg(es, threads);
        // 250 frames in 0.5 s print as 500.0.
        printf("%-8d %16.1f %16.1f\n", threads, ours > 0 ? frames / ours : 0.0, theirs > 0 ? frames / theirs : 0.0);
    }
    testsupport::removeTree(dir);
    return 0;
}
