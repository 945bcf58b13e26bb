// Our G.711 codec, resampler and AAC encoder against ffmpeg's libraries
// (pcm_alaw/pcm_mulaw, libswresample, the native aac encoder) on the same
// input in the same run. Prints Google Benchmark's table, then one line per
// pair: ours / ffmpeg CPU time, the least of each side's repetitions (below
// 1: ours is faster). Asserts nothing.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "streampackage_audio/aac_encoder.h"
#include "streampackage_audio/g711codec.h"
#include "streampackage_audio/resampler.h"

namespace {

using namespace Korvex::StreamConvertor;

// Ten seconds of speech-band noise and tones at the given rate, interleaved.
const std::vector<int16_t>& input(int rate, int channels)
{
    // A map's nodes stay put when others are added, so the reference handed out stays valid as
    // further rates are cached. The encode, resample and AAC pairs each read the same vector on
    // both sides.
    static std::map<std::pair<int, int>, std::vector<int16_t>> cache;
    auto& s = cache[{rate, channels}];
    if (s.empty()) {
        // A fixed seed gives identical samples in each run of the program. The unsigned arithmetic
        // below wraps modulo 2^32, which the generator relies on.
        uint32_t seed = 12345;
        for (int i = 0; i < rate * 10; ++i) {
            for (int c = 0; c < channels; ++c) {
                seed = seed * 1103515245 + 12345;
                const double tone = 9000 * sin(2 * M_PI * (300 + 400 * c) * i / rate);
                // Noise is -2000 to 2000, taken from the generator's upper bits because its low
                // bits repeat quickly. With a tone of at most 9000 the sum stays within 11000
                // either way, so the cast to 16 bits cannot overflow.
                s.push_back(static_cast<int16_t>(tone + static_cast<int>((seed >> 16) % 4001) - 2000));
            }
        }
    }
    return s;
}

// One libavcodec encoder or decoder run over whole buffers.
struct AvCodec {
    // The struct owns all three objects and its destructor releases them; the frame and packet are
    // reused from call to call.
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();

    AvCodec(const char* name, bool encoder, int rate, int channels, AVSampleFormat fmt, int64_t bitRate = 0)
    {
        const AVCodec* c = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
        ctx = avcodec_alloc_context3(c);
        // Rate, format, layout and bit rate have to be in place before avcodec_open2, which
        // configures the codec from them. The PCM users leave bitRate at 0.
        ctx->sample_rate = rate;
        ctx->sample_fmt = fmt;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->bit_rate = bitRate;
        avcodec_open2(ctx, c, nullptr);
    }
    ~AvCodec()
    {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

void alawEncodeOurs(benchmark::State& state)
{
    const auto& in = input(8000, 1);
    std::vector<uint8_t> out(in.size());
    int count = 0;
    for (auto _ : state) {
        // The length passed is in bytes, 160000 for 80000 samples, while the output needs one byte
        // per sample.
        G711Codec::alawEncode(reinterpret_cast<const uint8_t*>(in.data()), out.data(), int(in.size() * 2), &count);
        benchmark::DoNotOptimize(out.data());
    }
    // Encoders count PCM bytes taken in, on both sides of a pair, so the table's throughput
    // columns can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size() * 2);
}

void g711EncodeFfmpeg(benchmark::State& state, const char* codec)
{
    const auto& in = input(8000, 1);
    // Opened once, outside the timed loop, so that only the conversion and libavcodec's own frame
    // and packet handling are measured.
    AvCodec enc(codec, true, 8000, 1, AV_SAMPLE_FMT_S16);
    for (auto _ : state) {
        enc.frame->nb_samples = int(in.size());
        enc.frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_copy(&enc.frame->ch_layout, &enc.ctx->ch_layout);
        // The frame only borrows the cached input: no buffer reference is attached, so freeing the
        // frame leaves the vector alone. Without a reference libavcodec may copy the samples, and
        // such a copy counts in its time.
        enc.frame->data[0] = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(in.data()));
        enc.frame->linesize[0] = int(in.size() * 2);
        avcodec_send_frame(enc.ctx, enc.frame);
        // One receive per send is enough because the PCM encoders accept a frame of any length and
        // return it as a single packet.
        avcodec_receive_packet(enc.ctx, enc.packet);
        benchmark::DoNotOptimize(enc.packet->data);
        av_packet_unref(enc.packet);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size() * 2);
}

void ulawEncodeOurs(benchmark::State& state)
{
    const auto& in = input(8000, 1);
    std::vector<uint8_t> out(in.size());
    int count = 0;
    for (auto _ : state) {
        G711Codec::ulawEncode(reinterpret_cast<const uint8_t*>(in.data()), out.data(), int(in.size() * 2), &count);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size() * 2);
}

std::vector<uint8_t> codes()
{
    std::vector<uint8_t> c(80000);
    for (size_t i = 0; i < c.size(); ++i) {
        // The added i >> 7 keeps the pattern from repeating every 256 bytes: i = 0 gives 0, but i
        // = 256 gives 2.
        c[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    }
    return c;
}

void alawDecodeOurs(benchmark::State& state)
{
    const std::vector<uint8_t> in = codes();
    // Each one-byte code expands to a 16-bit sample, so 80000 codes fill 160000 bytes.
    std::vector<uint8_t> out(in.size() * 2);
    int count = 0;
    for (auto _ : state) {
        G711Codec::alawDecode(in.data(), out.data(), int(in.size()), &count);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}

void alawDecodeFfmpeg(benchmark::State& state)
{
    std::vector<uint8_t> in = codes();
    // libavcodec may read past the end of a packet and requires this much zeroed padding, which
    // resize supplies. The size is subtracted again below, so the padding is neither decoded nor
    // counted.
    in.resize(in.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    AvCodec dec("pcm_alaw", false, 8000, 1, AV_SAMPLE_FMT_S16);
    for (auto _ : state) {
        dec.packet->data = in.data();
        dec.packet->size = int(in.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        avcodec_send_packet(dec.ctx, dec.packet);
        avcodec_receive_frame(dec.ctx, dec.frame);
        benchmark::DoNotOptimize(dec.frame->data[0]);
        av_frame_unref(dec.frame);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (in.size() - AV_INPUT_BUFFER_PADDING_SIZE));
}

void resampleOurs(benchmark::State& state)
{
    const auto& in = input(8000, 1);
    // Doubling the rate turns 80000 samples into 160000, which is four output bytes per input
    // sample; the 64 bytes are slack.
    std::vector<uint8_t> out(in.size() * 4 + 64);
    Resampler* r = nullptr;
    Resampler::create(&r);
    r->setup(8000, 16000, 2);
    for (auto _ : state) {
        AudioSampleBlock src = {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(in.data())), 8000,
                                int(in.size() * 2), 16, 2, 1, int(in.size() * 2)};
        // The destination carries only its buffer and capacity. Both blocks are built anew in each
        // pass, so nothing written into them carries over.
        AudioSampleBlock dst = {out.data(), 0, 0, 0, 0, 0, int(out.size())};
        r->process(&src, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    Resampler::destroy(r);
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size() * 2);
}

void resampleSwr(benchmark::State& state)
{
    const auto& in = input(8000, 1);
    std::vector<uint8_t> out(in.size() * 4 + 4096);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    // Output layout, format and rate come first, then the input's; swapping them would resample 16
    // kHz down to 8 kHz.
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, 16000, &mono, AV_SAMPLE_FMT_S16, 8000, 0, nullptr);
    swr_init(swr);
    for (auto _ : state) {
        const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data());
        uint8_t* dst = out.data();
        // Counts are samples per channel, not bytes: room for 162048, input of 80000. The context
        // keeps its filter history between passes, so the first pass may return slightly fewer
        // samples than later ones.
        swr_convert(swr, &dst, int(out.size() / 2), &src, int(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    swr_free(&swr);
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size() * 2);
}

void aacOurs(benchmark::State& state, int rate, int channels)
{
    const auto& in = input(rate, channels);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // The encoder's whole life, from open to close, is inside the timed loop, as it is in
        // aacFfmpeg, so set-up cost weighs on both sides.
        AacEncoderContext* ctx = nullptr;
        AacEncoder::open(&ctx);
        // The third value equals the bit rate given to ffmpeg: 16000 for 8 kHz mono, 192000 for 48
        // kHz stereo.
        const AacEncoderConfig config = {rate, channels, 2 * rate * channels, 0};
        AacEncoder::init(&config, ctx);
        const int samplesPerChannel = int(in.size()) / channels;
        // Room for the encoded stream plus the flushed tail. The vector lives outside the loop, so
        // later passes reuse its storage.
        out.resize(size_t(AacEncoder::outputBound(ctx, samplesPerChannel)) + AacEncoder::flushBound(ctx));
        AudioSampleBlock block = {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(in.data())), rate,
                                  int(in.size() * 2), 16, 2 * channels, channels, int(in.size() * 2)};
        int count = 0, tail = 0;
        AacEncoder::encode(ctx, &block, out.data(), int(out.size()), &count);
        // The tail goes directly behind the bytes encode reported, with only the remaining space
        // offered.
        AacEncoder::flush(ctx, out.data() + count, int(out.size()) - count, &tail);
        AacEncoder::close(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10);  // seconds of audio
}

// The same encoder driven directly, 16-bit to planar float included as on
// our side.
void aacFfmpeg(benchmark::State& state, int rate, int channels)
{
    const auto& in = input(rate, channels);
    for (auto _ : state) {
        // A drained encoder takes no more frames, so each pass needs a new one; its destruction at
        // the end of the pass is timed too.
        AvCodec enc("aac", true, rate, channels, AV_SAMPLE_FMT_FLTP, 2 * rate * channels);
        AVFrame* f = enc.frame;
        const int total = int(in.size()) / channels;
        // The bound includes total so that the draining branch is reached even when total is a
        // multiple of 1024. With 80000 samples, 78 full frames are sent and pos 79872 starts the
        // drain.
        for (int pos = 0; pos <= total; pos += 1024) {
            if (pos + 1024 <= total) {
                f->nb_samples = 1024;
                f->format = AV_SAMPLE_FMT_FLTP;
                av_channel_layout_copy(&f->ch_layout, &enc.ctx->ch_layout);
                // Allocation uses the sample count, format and layout set just above. They must be
                // set again for every frame because av_frame_unref resets them along with the
                // buffer.
                av_frame_get_buffer(f, 0);
                for (int c = 0; c < channels; ++c) {
                    float* p = reinterpret_cast<float*>(f->data[c]);
                    for (int i = 0; i < 1024; ++i) {
                        // Picks channel c out of the interleaved input and scales it to -1 up to
                        // just below 1. In stereo, pos 1024, i 0, c 1 reads element 2049.
                        p[i] = in[size_t(pos + i) * channels + c] / 32768.0f;
                    }
                }
                avcodec_send_frame(enc.ctx, f);
                av_frame_unref(f);
            } else {
                avcodec_send_frame(enc.ctx, nullptr);
            }
            // A sent frame may yield no packet yet, and draining may yield several, so this reads
            // until the encoder reports that it wants input or has ended.
            while (avcodec_receive_packet(enc.ctx, enc.packet) == 0) {
                benchmark::DoNotOptimize(enc.packet->data);
                av_packet_unref(enc.packet);
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10);
}

// Keeps the least CPU time of each benchmark over its repetitions (the one
// least disturbed by other load on the machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            // Mean, median and similar summary rows are skipped along with failed runs, leaving
            // only real repetitions to compete for the minimum.
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            // The adjusted time is per iteration in the benchmark's display unit. Dividing by
            // units per second makes entries comparable: 2.5 ms becomes 0.0025.
            const double t = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto known = seconds.find(run.run_name.function_name);
            if (known == seconds.end() || t < known->second) {
                seconds[run.run_name.function_name] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    // The suffixes matter: the closing loop pairs results by swapping "/ours" for "/ffmpeg" after
    // the same prefix.
    benchmark::RegisterBenchmark("alaw_encode/ours", alawEncodeOurs);
    benchmark::RegisterBenchmark("alaw_encode/ffmpeg", g711EncodeFfmpeg, "pcm_alaw");
    benchmark::RegisterBenchmark("ulaw_encode/ours", ulawEncodeOurs);
    benchmark::RegisterBenchmark("ulaw_encode/ffmpeg", g711EncodeFfmpeg, "pcm_mulaw");
    benchmark::RegisterBenchmark("alaw_decode/ours", alawDecodeOurs);
    benchmark::RegisterBenchmark("alaw_decode/ffmpeg", alawDecodeFfmpeg);
    benchmark::RegisterBenchmark("resample_8k_16k/ours", resampleOurs);
    benchmark::RegisterBenchmark("resample_8k_16k/ffmpeg", resampleSwr);
    benchmark::RegisterBenchmark("aac_8k_mono/ours", aacOurs, 8000, 1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aac_8k_mono/ffmpeg", aacFfmpeg, 8000, 1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aac_48k_stereo/ours", aacOurs, 48000, 2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aac_48k_stereo/ffmpeg", aacFfmpeg, 48000, 2)->Unit(benchmark::kMillisecond);
    // Unless the command line says otherwise, each benchmark runs five
    // times, in random order with the others, so that a burst of load hits
    // both sides of a pair.
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        // rfind at position 0 tests for a prefix, so the flag is recognised with whatever value
        // follows it. Giving it also leaves out the interleaving default.
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    }
    static char kRepetitions[] = "--benchmark_repetitions=5";
    static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
    if (!given) {
        args.push_back(kRepetitions);
        args.push_back(kInterleave);
    }
    // Counted before the null is added, so argv[argc] is the usual terminator.
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n%-18s %s\n", "pair", "ours / ffmpeg CPU time");
    for (const auto& entry : reporter.seconds) {
        const std::string& name = entry.first;
        const size_t slash = name.rfind("/ours");
        if (slash == std::string::npos) {
            continue;
        }
        const auto peer = reporter.seconds.find(name.substr(0, slash) + "/ffmpeg");
        // A command-line filter can leave out one side; such a pair prints nothing. The zero test
        // protects the division.
        if (peer != reporter.seconds.end() && peer->second > 0) {
            printf("%-18s %.2f\n", name.substr(0, slash).c_str(), entry.second / peer->second);
        }
    }
    return 0;
}
