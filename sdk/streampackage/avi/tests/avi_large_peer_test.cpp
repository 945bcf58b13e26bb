// An AVI past 1 GiB: the pictures of an ffmpeg H.264 stream, over and
// over, written to disk. ffprobe must find every picture, those past the
// first RIFF included, and mediainfo must call it OpenDML.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "streampackage_avi/avi_packager.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/package_sink.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/test_stream.h"

using namespace Korvex::StreamPackage;
namespace fs = std::filesystem;

// Encodes a two-second clip once, then feeds its 50 pictures in a circle until more than 1 GiB has
// gone through the packager, so a huge file costs little encoding and little memory. The sink
// writes straight to disk, and the outside programs read the file only after the packager has
// finished and the file is closed. The number of pictures fed is the count ffprobe must give back.
TEST(AviLarge, PastOneGibEveryReaderFindsEveryPicture)
{
    for (const char* p : {"ffmpeg", "ffprobe", "mediainfo"}) {
        if (!testsupport::haveProgram(p)) {
            QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
        }
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("avi_large"));
    const auto es = testsupport::ffmpegMake(
        dir.path(),
        {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
         "-b:v", "40M", "-g", "25", "-x264-params", "aud=1", "-f", "h264"},
        "v.h264");
    const auto pictures = testsupport::splitAccessUnits(es, false);
    // 2 seconds at 25 pictures a second. The count has to be a multiple of the key interval of 25,
    // or the key flags derived from fed below would drift from the pictures when the list starts
    // over.
    ASSERT_EQ(50u, pictures.size());
    size_t loop = 0;
    for (const auto& p : pictures) {
        loop += p.size();
    }
    // Bounds the feed loop: at more than 1 MiB a round, its goal of 1224 MiB is reached within
    // 1224 rounds.
    ASSERT_GT(loop, 1u << 20);

    const fs::path path = dir.path() / "large.avi";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    bool written = true;
    {
        testsupport::PackageSink w(PACKAGE_AVI, registerAviPackager, [&](SGOutputInfo& o) {
            // Output does not arrive in file order, as header fields are filled in later, so each
            // write seeks first. A failure sticks in written and is asserted after the feed,
            // because an ASSERT in here would leave only the lambda.
            written = written && fseeko(file, static_cast<off_t>(o.position), SEEK_SET) == 0 &&
                      std::fwrite(o.data, 1, o.length, file) == o.length;
        });
        ASSERT_EQ(0, stream_package_open(w.handle, nullptr));
        uint64_t total = 0;
        uint32_t fed = 0;
        while (total < (1ull << 30) + (200ull << 20)) {
            const auto& p = pictures[fed % pictures.size()];
            SGFrameInfo f = testsupport::frameRecord(p, SG_FRAME_VIDEO, SG_ENC_H264);
            f.frameSubType = fed % 25 == 0 ? 0 : 1;
            f.frameRate = 25;
            f.width = 1280;
            f.height = 720;
            ASSERT_EQ(0, w.feed(f));
            total += p.size();
            ++fed;
        }
        ASSERT_EQ(0, w.finish());
        w.release();
        // Closing flushes what stdio still buffers; without it the size check and the readers
        // could see a short file.
        ASSERT_EQ(0, std::fclose(file));
        ASSERT_TRUE(written);
        ASSERT_GT(fs::file_size(path), 1ull << 30);

        auto packets = testsupport::probeStream(path, "v:0", "codec_name,width,nb_read_packets",
                                                dir.path() / "p.txt", "-count_packets");
        EXPECT_EQ("h264", packets["codec_name"]);
        EXPECT_EQ("1280", packets["width"]);
        EXPECT_EQ(std::to_string(fed), packets["nb_read_packets"]);
    }
    const fs::path info = dir.path() / "mediainfo.txt";
    ASSERT_EQ(0, testsupport::runProgram({"mediainfo", path.string()}, info));
    const std::string text = testsupport::readText(info);
    EXPECT_NE(std::string::npos, text.find("OpenDML")) << text;
    // The tail of a decode: the pictures past the first RIFF decode too.
    const fs::path decode = dir.path() / "decode.txt";
    EXPECT_EQ(0, testsupport::runProgram({"ffmpeg", "-v", "error", "-sseof", "-3", "-i", path.string(), "-f",
                                          "null", "-"},
                                         decode));
    EXPECT_EQ("", testsupport::readText(decode));
}
