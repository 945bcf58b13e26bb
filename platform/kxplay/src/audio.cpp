#include "audio.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kxplay/kxplay_test.h"

namespace kxplay {

int16_t alawDecode(uint8_t code)
{
    code ^= 0x55;
    int t = (code & 0x0F) << 4;
    const int seg = (code & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((code & 0x80) ? t : -t);
}

int16_t ulawDecode(uint8_t code)
{
    code = static_cast<uint8_t>(~code);
    int t = ((code & 0x0F) << 3) + 0x84;
    t <<= (code & 0x70) >> 4;
    return static_cast<int16_t>((code & 0x80) ? 0x84 - t : t - 0x84);
}

bool decodeAudio(int encodeCode, const uint8_t* body, int length, std::vector<int16_t>& out)
{
    out.clear();
    if (body == nullptr || length <= 0) {
        return false;
    }
    switch (encodeCode) {
    case 14:
        out.resize(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) out[static_cast<size_t>(i)] = alawDecode(body[i]);
        return true;
    case 22:
        out.resize(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) out[static_cast<size_t>(i)] = ulawDecode(body[i]);
        return true;
    case 7:
    case 16:
        out.resize(static_cast<size_t>(length / 2));
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<int16_t>(body[2 * i] | (body[2 * i + 1] << 8));
        }
        return true;
    default:
        return false;
    }
}

int audioRateOfCode(int code)
{
    static const int rates[] = {8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};
    return code >= 2 && code <= 9 ? rates[code - 2] : 8000;
}

namespace {

struct SoundSink {
    std::mutex lock;
    KxSoundSinkCallback callback = nullptr;
    void* user = nullptr;
};

// Never destroyed, as the library itself: a sink may be called at exit.
SoundSink& soundSink()
{
    static SoundSink* s = new SoundSink();
    return *s;
}

uint32_t le32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The capture source and its thread; one capture at a time, as the device
// has one microphone.
struct Capture {
    std::mutex lock;             // source settings and the thread's state
    std::condition_variable wake;
    std::mutex callLock;         // held while the callback runs
    std::thread thread;
    bool running = false;
    bool stop = false;
    // Source: a tone, or samples of a WAV file (looped).
    int toneHz = 1000;
    int toneAmplitude = 0;
    std::vector<int16_t> wav;
    int wavRate = 0;
    std::atomic<long long> bytes{0};
};

// A program that cannot reach the test hooks (one linked to the kit's shared
// library, such as the demo) picks its microphone from the environment:
// KXPLAY_CAPTURE="tone:<Hz>:<amplitude>" or "wav:<file>". Anything else, or
// a file that does not load, leaves the default (silence) and says so once.
void captureFromEnvironment(Capture& c)
{
    const char* text = std::getenv("KXPLAY_CAPTURE");
    if (text == nullptr || *text == '\0') {
        return;
    }
    int hz = 0;
    int amplitude = -1;
    char tail = 0;
    if (std::sscanf(text, "tone:%d:%d%c", &hz, &amplitude, &tail) == 2 && hz > 0 && hz < 96000 && amplitude >= 0 &&
        amplitude <= 32767) {
        c.toneHz = hz;
        c.toneAmplitude = amplitude;
        return;
    }
    if (std::strncmp(text, "wav:", 4) == 0 && loadWav(text + 4, c.wav, c.wavRate)) {
        return;
    }
    std::fprintf(stderr, "kxplay: KXPLAY_CAPTURE not understood, capture stays silent\n");
}

Capture& capture()
{
    static Capture* c = [] {
        Capture* made = new Capture();
        captureFromEnvironment(*made);
        return made;
    }();
    return *c;
}

void captureLoop(KxAudioRecordCallback callback, int sampleRate, int blockBytes, void* user)
{
    Capture& c = capture();
    const int samplesPerBlock = blockBytes / 2;
    std::vector<int16_t> block(static_cast<size_t>(samplesPerBlock));
    long long produced = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long long n = 0;; ++n) {
        // Block n is complete once its last sample has been "heard".
        const auto due = start + std::chrono::microseconds((n + 1) * samplesPerBlock * 1000000LL / sampleRate);
        {
            std::unique_lock<std::mutex> g(c.lock);
            if (c.wake.wait_until(g, due, [&] { return c.stop; })) {
                return;
            }
            for (int i = 0; i < samplesPerBlock; ++i, ++produced) {
                if (!c.wav.empty()) {
                    block[static_cast<size_t>(i)] = c.wav[static_cast<size_t>(produced % static_cast<long long>(c.wav.size()))];
                } else {
                    const double phase = 2.0 * M_PI * c.toneHz * static_cast<double>(produced) / sampleRate;
                    block[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(c.toneAmplitude * std::sin(phase)));
                }
            }
            // Counted as made, under the source's lock: a source changed
            // after reading the count affects only what follows it.
            c.bytes += samplesPerBlock * 2;
        }
        std::lock_guard<std::mutex> call(c.callLock);
        callback(reinterpret_cast<const char*>(block.data()), samplesPerBlock * 2, user);
    }
}

}  // namespace

// Without a sink the sound goes to the file KXPLAY_SOUND_FILE names, as
// 16-bit little-endian mono samples (the "speaker" of a program that cannot
// reach the test hooks); with neither it is dropped.
void deliverSound(int port, const int16_t* pcm, int samples, int sampleRate)
{
    SoundSink& s = soundSink();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.callback != nullptr) {
        s.callback(port, pcm, samples, sampleRate, s.user);
        return;
    }
    static FILE* speaker = [] {
        const char* path = std::getenv("KXPLAY_SOUND_FILE");
        return path != nullptr && *path != '\0' ? std::fopen(path, "ab") : nullptr;
    }();
    if (speaker != nullptr && samples > 0) {
        std::fwrite(pcm, sizeof(int16_t), static_cast<size_t>(samples), speaker);
        std::fflush(speaker);
    }
}

bool parseWav(const uint8_t* data, size_t size, std::vector<int16_t>& samples, int& sampleRate)
{
    samples.clear();
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool haveFormat = false;
    int rate = 0;
    size_t at = 12;
    while (at <= size && size - at >= 8) {
        const uint32_t length = le32(data + at + 4);
        const uint8_t* body = data + at + 8;
        const size_t room = size - at - 8;
        if (std::memcmp(data + at, "fmt ", 4) == 0) {
            if (length < 16 || length > room) {
                return false;
            }
            const int format = body[0] | (body[1] << 8);
            const int channels = body[2] | (body[3] << 8);
            const int bits = body[14] | (body[15] << 8);
            rate = static_cast<int>(le32(body + 4));
            if (format != 1 || channels != 1 || bits != 16 || rate <= 0 || rate > 192000) {
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(data + at, "data", 4) == 0) {
            if (!haveFormat) {
                return false;
            }
            // A writer that never came back to fill in the length: the rest.
            const size_t n = std::min<size_t>(length, room) / 2;
            samples.resize(n);
            for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(body[2 * i] | (body[2 * i + 1] << 8));
            sampleRate = rate;
            return !samples.empty();
        }
        // The pad byte of an odd chunk may be missing at the end: stop there.
        if (length > room) {
            return false;
        }
        at += 8 + static_cast<size_t>(length) + (length & 1);
    }
    return false;
}

}  // namespace kxplay

KXPLAY_API int KXPLAY_SetSoundSink(KxSoundSinkCallback callback, void* user)
{
    kxplay::SoundSink& s = kxplay::soundSink();
    std::lock_guard<std::mutex> g(s.lock);
    s.callback = callback;
    s.user = user;
    return 1;
}

KXPLAY_API int KXPLAY_SetCaptureTone(int frequencyHz, int amplitude)
{
    if (frequencyHz <= 0 || amplitude < 0 || amplitude > 32767) {
        return 0;
    }
    kxplay::Capture& c = kxplay::capture();
    std::lock_guard<std::mutex> g(c.lock);
    c.toneHz = frequencyHz;
    c.toneAmplitude = amplitude;
    c.wav.clear();
    return 1;
}

bool kxplay::loadWav(const char* path, std::vector<int16_t>& samples, int& rate)
{
    if (path == nullptr) {
        return false;
    }
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (64u << 20)) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    std::fclose(f);
    return kxplay::parseWav(bytes.data(), bytes.size(), samples, rate);
}

KXPLAY_API int KXPLAY_SetCaptureWav(const char* path)
{
    std::vector<int16_t> samples;
    int rate = 0;
    if (!kxplay::loadWav(path, samples, rate)) {
        return 0;
    }
    kxplay::Capture& c = kxplay::capture();
    std::lock_guard<std::mutex> g(c.lock);
    c.wav.swap(samples);
    c.wavRate = rate;
    return 1;
}

KXPLAY_API long long KXPLAY_CapturedBytes(void)
{
    return kxplay::capture().bytes.load();
}

int kxplay::openCapture(KxAudioRecordCallback callback, int bits, int sampleRate, int blockBytes, void* user)
{
    if (callback == nullptr || bits != 16 || sampleRate <= 0 || sampleRate > 192000 || blockBytes < 2 ||
        blockBytes > (1 << 20)) {
        return 0;
    }
    kxplay::Capture& c = kxplay::capture();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.running) {
        return 0;
    }
    // A WAV file plays at its own rate only; another rate fails as a device
    // that does not offer it.
    if (!c.wav.empty() && c.wavRate != sampleRate) {
        return 0;
    }
    c.stop = false;
    c.running = true;
    c.thread = std::thread(kxplay::captureLoop, callback, sampleRate, blockBytes & ~1, user);
    return 1;
}

int kxplay::closeCapture()
{
    kxplay::Capture& c = kxplay::capture();
    std::thread t;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.running) {
            return 1;
        }
        c.stop = true;
        c.running = false;
        t.swap(c.thread);
    }
    c.wake.notify_all();
    if (t.get_id() == std::this_thread::get_id()) {
        // From the callback itself: the thread ends after it returns.
        t.detach();
        return 1;
    }
    t.join();
    return 1;
}
