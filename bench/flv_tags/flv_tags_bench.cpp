// FLV tags of the same H.264 and AAC frames: ours (tag bodies built over the
// frames and written out through a node) beside libavformat's FLV muxer
// writing into memory. Counts the allocations per frame of each side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "bench_ratio.h"
#include "streamsvr_flv/stream2flv.h"

// Every malloc of the process is counted, ours and libavformat's alike.
static unsigned long g_allocs = 0;
// glibc's own entry points. The replacements below forward to them, since calling malloc by name
// there would recurse.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Defined in the executable, this also takes the malloc calls of shared libraries. free needs no
// replacement, because the blocks still come from glibc's heap.
extern "C" void* malloc(size_t n)
{
    ++g_allocs;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m)
{
    ++g_allocs;
    return __libc_calloc(n, m);
}
// Counts one per call, even when the block grows in place.
extern "C" void* realloc(void* p, size_t n)
{
    ++g_allocs;
    return __libc_realloc(p, n);
}

using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;

namespace {

const int kGop = 25;
const int kFrames = 250;  // 10 s of 25 pictures, with 43 AAC frames a second

// One Annex B access unit per video entry and one ADTS frame per audio entry, shared read-only by
// both benchmarks.
struct Input {
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
};

// n is the NAL size with its header byte but without the 4-byte start code, so n must be at least
// 1. unit(0x68, 4, 0xEE) gives 8 bytes: the start code, 0x68 and three fill bytes.
Bytes unit(uint8_t header, size_t n, uint8_t fill)
{
    Bytes v = {0, 0, 0, 1, header};
    v.resize(4 + n, fill);
    return v;
}

const Input& input()
{
    // Built once, on the first call, which both benchmarks make before they read the allocation
    // counter.
    static const Input in = [] {
        Input i;
        Bytes sps = unit(0x67, 12, 0x11);
        // Index 4 is the NAL header, so 5 to 7 are the profile, constraint and level bytes at the
        // head of an H.264 SPS. The rest stays filler.
        sps[5] = 0x4D;
        sps[6] = 0x40;
        sps[7] = 0x1F;
        for (int f = 0; f < kFrames; ++f) {
            Bytes au = unit(0x09, 2, 0x10);
            if (f % kGop == 0) {
                // A key picture is 6 + 16 + 8 + 60004 = 60034 bytes with its delimiter; the others
                // are 6 + 8004 = 8010.
                for (const Bytes& u : {sps, unit(0x68, 4, 0xEE), unit(0x65, 60000, 0x5A)}) {
                    au.insert(au.end(), u.begin(), u.end());
                }
            } else {
                const Bytes p = unit(0x41, 8000, 0x5B);
                au.insert(au.end(), p.begin(), p.end());
            }
            i.video.push_back(au);
        }
        for (int a = 0; a < kFrames * 43 / 25; ++a) {
            Bytes f(7 + 360, 0x21);
            const size_t len = f.size();
            // ADTS spreads its 13-bit frame length, header included, over three bytes. For 367:
            // 367 >> 11 is 0, giving 0x40; 367 >> 3 is 0x2D; the low three bits are 7, giving
            // 0xFF.
            const uint8_t h[] = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x40 | (len >> 11)),
                                 static_cast<uint8_t>(len >> 3), static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC};
            std::memcpy(f.data(), h, 7);
            i.audio.push_back(f);
        }
        return i;
    }();
    return in;
}

// Size and time are big-endian, but the top byte of the time follows its low 24 bits. 9960 ms is
// written as 00 26 E8 and then 00.
void putTagHeader(uint8_t* p, uint8_t type, uint32_t size, uint32_t ms)
{
    const uint8_t h[11] = {type, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                           static_cast<uint8_t>(size), static_cast<uint8_t>(ms >> 16), static_cast<uint8_t>(ms >> 8),
                           static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 24), 0, 0, 0};
    std::memcpy(p, h, 11);
}

// One pass: every frame to a whole FLV tag in out.
void BM_OurFlvTags(benchmark::State& state)
{
    const Input& in = input();
    // Every tag overwrites the one before it, so the buffer only has to hold the largest, a key
    // picture of about 60 kB.
    Bytes out(1 << 20);
    RtmpNode* nodes = nullptr;
    // Made once outside the timed loop and reused through resetNode, so creating the nodes is not
    // in the allocation count.
    createVideoNodes(&nodes);
    FlvVideoTag video;
    FlvAudioTag audio;
    unsigned long allocs = 0;
    size_t frames = 0;
    for (auto _ : state) {
        // Clears both tags so that each pass starts as a new stream, matching the first-frame
        // flags passed below.
        std::memset(&video, 0, sizeof(video));
        std::memset(&audio, 0, sizeof(audio));
        size_t a = 0;
        const unsigned long before = g_allocs;
        for (size_t v = 0; v < in.video.size(); ++v) {
            const Bytes& au = in.video[v];
            Video2FlvStream(v % kGop == 0 ? 'I' : 'P', au.data(), &video, static_cast<uint32_t>(au.size()), v == 0);
            RtmpNode* node = nodes;
            resetNode(node);
            node->kind = kRtmpNodeVideo;
            node->header2 = video.frameHead;
            node->header2Length = 5;
            // An entry of size 0 ends the list unless it is full. The refs point into video, so
            // the node must be serialized before the next picture refills it.
            for (int i = 0; i < kFlvNalMax && video.nals[i].size != 0; ++i) {
                node->refs[i] = {&video.nals[i], video.nals[i].size, 0};
            }
            uint32_t n = 0;
            // The body goes in first, 11 bytes along, because the tag header needs its length n.
            // The limit of size - 15 keeps those 11 bytes and 4 at the end free.
            serializeNode(node, out.data() + 11, static_cast<uint32_t>(out.size() - 15), &n);
            putTagHeader(out.data(), 9, n, static_cast<uint32_t>(v * 40));
            // Sends the audio due by this picture's time; a carries on across pictures. At 40 ms
            // frame 1 (23 ms) goes out and frame 2 (46 ms) waits. The last picture, at 9960 ms,
            // lets frame 428 (9938 ms) through but not 429 (9961 ms), so a pass handles 250 + 429
            // = 679 frames.
            for (; a < in.audio.size() && a * 1024 * 1000 / 44100 <= v * 40; ++a) {
                const Bytes& f = in.audio[a];
                Audio2FlvStream(&audio, f.data(), 44100, static_cast<uint32_t>(f.size()), a == 0);
                resetNode(node);
                node->kind = kRtmpNodeAudio;
                node->header2 = audio.frameHead;
                node->header2Length = 2;
                node->refs[0] = {audio.payload, audio.payloadLength, 0};
                serializeNode(node, out.data() + 11, static_cast<uint32_t>(out.size() - 15), &n);
                putTagHeader(out.data(), 8, n, static_cast<uint32_t>(a * 1024 * 1000 / 44100));
            }
        }
        allocs += g_allocs - before;
        frames += in.video.size() + a;
        // Keeps the compiler from dropping the writes to a buffer nobody reads.
        benchmark::DoNotOptimize(out.data());
    }
    freeNodes(nodes);
    state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_OurFlvTags)->Unit(benchmark::kMillisecond);

// Returning n tells avio that the whole block was written.
int discard(void*, uint8_t*, int n)
{
    return n;
}

// The same frames through libavformat's FLV muxer into a write callback that
// throws the bytes away; the context is made once per pass, as a stream's.
void BM_LibavformatFlvMuxer(benchmark::State& state)
{
    const Input& in = input();
    unsigned long allocs = 0;
    size_t frames = 0;
    const Bytes& first = in.video[0];
    for (auto _ : state) {
        AVFormatContext* ctx = nullptr;
        avformat_alloc_output_context2(&ctx, nullptr, "flv", nullptr);
        // Must come from av_malloc, since avio may free or replace the buffer; hence the release
        // through ctx->pb->buffer below.
        uint8_t* ioBuf = static_cast<uint8_t*>(av_malloc(65536));
        ctx->pb = avio_alloc_context(ioBuf, 65536, 1, nullptr, nullptr, discard, nullptr);
        AVStream* vs = avformat_new_stream(ctx, nullptr);
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = 1280;
        vs->codecpar->height = 720;
        vs->time_base = {1, 1000};
        // SPS and PPS of the first picture, as Annex B.
        const size_t psBytes = 16 + 8;  // after the 6-byte delimiter
        // Allocated with av_mallocz because avformat_free_context frees it, and with the zeroed
        // padding libav expects after extradata.
        vs->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(psBytes + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(vs->codecpar->extradata, first.data() + 6, psBytes);
        vs->codecpar->extradata_size = static_cast<int>(psBytes);
        AVStream* as = avformat_new_stream(ctx, nullptr);
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = AV_CODEC_ID_AAC;
        as->codecpar->sample_rate = 44100;
        as->codecpar->ch_layout = AV_CHANNEL_LAYOUT_MONO;
        as->time_base = {1, 1000};
        // The codec configuration has to be given here, as the packets below are sent without
        // their ADTS headers.
        const uint8_t asc[2] = {0x12, 0x08};
        as->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(as->codecpar->extradata, asc, 2);
        as->codecpar->extradata_size = 2;
        if (avformat_write_header(ctx, nullptr) < 0) {
            state.SkipWithError("avformat_write_header");
            break;
        }
        AVPacket* pkt = av_packet_alloc();
        size_t a = 0;
        // Read after the header and the packet allocation, so the context's setup is timed but not
        // counted in allocs/frame.
        const unsigned long before = g_allocs;
        for (size_t v = 0; v < in.video.size(); ++v) {
            // The packet borrows the shared input and has no buf reference, so av_packet_free
            // leaves those bytes alone.
            pkt->data = const_cast<uint8_t*>(in.video[v].data());
            pkt->size = static_cast<int>(in.video[v].size());
            pkt->stream_index = 0;
            pkt->pts = pkt->dts = static_cast<int64_t>(v * 40);
            pkt->flags = v % kGop == 0 ? AV_PKT_FLAG_KEY : 0;
            // av_write_frame does no interleaving, so the file order is this loop's order, the
            // same as on our side.
            av_write_frame(ctx, pkt);
            for (; a < in.audio.size() && a * 1024 * 1000 / 44100 <= v * 40; ++a) {
                // Raw AAC, as the muxer takes it; the ADTS header stays out.
                pkt->data = const_cast<uint8_t*>(in.audio[a].data() + 7);
                pkt->size = static_cast<int>(in.audio[a].size() - 7);
                pkt->stream_index = 1;
                pkt->pts = pkt->dts = static_cast<int64_t>(a * 1024 * 1000 / 44100);
                pkt->flags = AV_PKT_FLAG_KEY;
                av_write_frame(ctx, pkt);
            }
        }
        allocs += g_allocs - before;
        frames += in.video.size() + a;
        // The trailer still writes through pb, so it comes first. avio_context_free does not free
        // the buffer, and pb is reached through ctx, which therefore goes last.
        av_write_trailer(ctx);
        av_packet_free(&pkt);
        av_freep(&ctx->pb->buffer);
        avio_context_free(&ctx->pb);
        avformat_free_context(ctx);
    }
    // frames is still 0 when the header fails in the first pass; dividing by 1 avoids 0 / 0.
    state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(frames ? frames : 1);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_LibavformatFlvMuxer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The two names must match the registered benchmark functions, as the ratio pairs them by
    // name.
    return benchutil::runWithRatios(argc, argv, {{"FLV tags of 10 s of H.264 + AAC", "BM_OurFlvTags", "BM_LibavformatFlvMuxer", 0}});
}
