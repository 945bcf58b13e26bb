// Raw elementary-stream cutting throughput: a 720p H.264 and H.265 stream
// (made by ffmpeg at run time in a temporary folder) cut into frames by our
// raw stream parsers and by libavcodec's parsers (av_parser_parse2), both
// fed the same 64 KiB blocks from memory. Prints MB/s, frames and the ratio;
// asserts nothing.
//   raw_es_bench [frames] [runs]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "streamparser/logic_data.h"
#include "streamparser/raw_es_stream.h"

using namespace Korvex::StreamParser;

namespace {

using Clock = std::chrono::steady_clock;
// Blocks end anywhere in the stream, so both parsers also have to find frames that span two
// blocks.
constexpr size_t kBlock = 64 * 1024;

// Only counts the frames it is handed and ignores their content, so the timing covers little
// besides the cutting.
class Counter : public IFrameCallBack {
public:
    int OnFrame(SPFrameInfo*) override
    {
        ++frames;
        return 0;
    }
    long long frames = 0;
};

// Expects a fresh parser, since the stream is parsed to its end here. Building the parser is left
// to the caller and is not timed.
double ours(IStreamAnalzyer& parser, const std::vector<uint8_t>& s, long long* frames)
{
    const auto start = Clock::now();
    CLogicData data;
    data.Init();
    Counter c;
    for (size_t at = 0; at < s.size(); at += kBlock) {
        // The last block is whatever remains: a stream of 100,000 bytes is fed as 65,536 and then
        // 34,464.
        data.Attach(s.data() + at, static_cast<int32_t>(std::min(kBlock, s.size() - at)));
        parser.ParseData(&data, &c);
    }
    // The end of a frame shows only when the next one starts, so the last frame is still pending
    // here. The count is read after this call for that reason.
    parser.ParseEnd(&data, &c);
    *frames = c.frames;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Creating and freeing the parser and its context fall inside the measured time. No decoder is
// opened, as only the parser is used.
double theirs(AVCodecID id, const std::vector<uint8_t>& s, long long* frames)
{
    const auto start = Clock::now();
    AVCodecParserContext* p = av_parser_init(id);
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    long long count = 0;
    for (size_t at = 0; at < s.size(); at += kBlock) {
        const uint8_t* in = s.data() + at;
        int left = static_cast<int>(std::min(kBlock, s.size() - at));
        // One call may stop at a frame's end inside the block and return the bytes it used, so the
        // rest is fed again: after 20,000 of 65,536 bytes, 45,536 are left. A positive outSize
        // means that a frame was completed.
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            int used = av_parser_parse2(p, ctx, &out, &outSize, in, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            in += used;
            left -= used;
            count += outSize > 0 ? 1 : 0;
        }
    }
    uint8_t* out = nullptr;
    int outSize = 0;
    // Empty input tells the parser that the stream has ended, which brings out the last frame.
    av_parser_parse2(p, ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    count += outSize > 0 ? 1 : 0;
    av_parser_close(p);
    avcodec_free_context(&ctx);
    *frames = count;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 600;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/raw_es_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    // The name serves as file extension, ffmpeg output format and printed label, so it must be a
    // format that ffmpeg knows. The codec text goes into the command with its options, and the id
    // selects the parser on both sides.
    struct Kind {
        const char* name;
        const char* codec;
        AVCodecID id;
    } kinds[] = {{"h264", "libx264 -preset veryfast", AV_CODEC_ID_H264},
                 {"hevc", "libx265 -preset ultrafast -x265-params log-level=error", AV_CODEC_ID_HEVC}};
    int status = 0;
    for (const Kind& k : kinds) {
        const std::string file = dir + "/s." + k.name;
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                                std::to_string(frames) + " -pix_fmt yuv420p -b:v 8M -c:v " + k.codec + " -f " +
                                k.name + " " + file;
        // If ffmpeg or the encoder is missing, this codec is skipped and the exit status becomes
        // 1, but the other one is still measured.
        if (system(cmd.c_str()) != 0) {
            status = 1;
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        // The whole stream is loaded before timing, so disk reads do not count.
        const std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const double mb = s.size() / 1e6;
        double best = 1e9, bestTheirs = 1e9;
        long long ourFrames = 0, theirFrames = 0;
        // The two sides take turns and the fastest run of each is kept, as that is the one least
        // disturbed by other load. Each run builds a new parser, so no state carries over.
        for (int r = 0; r < runs; ++r) {
            std::unique_ptr<IStreamAnalzyer> parser;
            if (k.id == AV_CODEC_ID_H264) {
                parser = std::make_unique<CRawH264Stream>();
            } else {
                parser = std::make_unique<CRawH265Stream>();
            }
            best = std::min(best, ours(*parser, s, &ourFrames));
            bestTheirs = std::min(bestTheirs, theirs(k.id, s, &theirFrames));
        }
        // Both sides cut the same bytes, so the quotient of times is the speed ratio: 0.10 s for
        // theirs and 0.05 s for ours print 2.00, and above 1 ours is faster.
        printf("%s %.1f MB: ours %.0f MB/s (%lld frames), libavcodec parser %.0f MB/s (%lld frames), ratio %.2f\n",
               k.name, mb, mb / best, ourFrames, mb / bestTheirs, theirFrames, bestTheirs / best);
    }
    const std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) {
        status = 1;
    }
    return status;
}
