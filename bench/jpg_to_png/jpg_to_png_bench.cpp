// JPEG to PNG of a 4K picture: the kit's Jpg2Png next to ffmpeg and vips on
// the same file at the same zlib level (6, adaptive row filters), best of a
// few runs each, in milliseconds per megapixel. The peers' times include
// their process start and file writing; ours is the call alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "bench_util.h"

using benchutil::fileSize;
using benchutil::run;
using benchutil::timeCommand;

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? atoi(argv[1]) : 5;
    char tmpl[] = "/tmp/jpg_to_png_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string jpg = dir + "/pic4k.jpg";
    // A busy picture with grain, so that deflate has real work.
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=1 -frames:v 1 "
             "-vf noise=alls=3:allf=t -q:v 5 '" + jpg + "'")) {
        fprintf(stderr, "ffmpeg could not make the picture\n");
        return 1;
    }
    std::ifstream in(jpg, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double mpx = 3840.0 * 2160.0 / 1e6;
    printf("3840x2160 JPEG, %.0f KB, zlib level 6, best of %d runs\n", data.size() / 1024.0, runs);

    std::vector<char> png(64 << 20);
    double ours = 1e9;
    int pngLen = 0;
    for (int i = 0; i < runs; ++i) {
        int len = static_cast<int>(png.size());
        const auto start = std::chrono::steady_clock::now();
        const int ok = QZOpenSDK_Utils_Jpg2Png(data.data(), static_cast<int>(data.size()), png.data(), &len);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (ok == 0) {
            fprintf(stderr, "Jpg2Png failed\n");
            return 1;
        }
        pngLen = len;
        ours = s < ours ? s : ours;
    }
    printf("ours   %8.1f ms  %6.1f ms/MP  %.0f KB\n", ours * 1e3, ours * 1e3 / mpx, pngLen / 1024.0);

    struct Peer {
        const char* name;
        std::string cmd;
        std::string out;
    } peers[] = {
        {"ffmpeg", "ffmpeg -nostdin -v error -y -i '" + jpg + "' -compression_level 6 -pred mixed '" + dir +
                       "/ff.png'",
         dir + "/ff.png"},
        {"vips", "vips copy '" + jpg + "' '" + dir + "/vips.png[compression=6,filter=all]'", dir + "/vips.png"},
    };
    for (const Peer& p : peers) {
        double best = 1e9;
        for (int i = 0; i < runs; ++i) {
            const double s = timeCommand(p.cmd + " > /dev/null 2>&1");
            if (s > 0 && s < best) {
                best = s;
            }
        }
        if (best >= 1e9) {
            printf("%-6s failed (not installed?)\n", p.name);
            continue;
        }
        printf("%-6s %8.1f ms  %6.1f ms/MP  %.0f KB  peer/ours time %.2f\n", p.name, best * 1e3, best * 1e3 / mpx,
               fileSize(p.out) / 1024.0, best / ours);
    }
    run("rm -rf '" + dir + "'");
    return 0;
}
