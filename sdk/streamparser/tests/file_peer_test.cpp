// A raw H.264 file made by ffmpeg, detected and indexed by the file engine:
// frames, key frames and offsets equal ffprobe's packets, the last picture
// (ended only by the end of the file) included, frames across the 1 MiB read
// blocks too, and read-back gives the file's bytes.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_seen.h"
#include "streamparser/file_analyzer.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/wait.h"

using namespace Korvex::StreamParser;

using enginetest::onIndex;
using enginetest::Seen;

TEST(FileEnginePeer, RawH264FromFfmpegIndexesAsFfprobeSeesIt)
{
    testsupport::TempStreams streams;
    ASSERT_TRUE(streams.Ok());
    std::string log;
    const std::vector<uint8_t> file = streams.Encode(
        "big.h264",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -vf noise=alls=30:allf=t+u -frames:v 40 -pix_fmt yuv420p "
        "-c:v libx264 -preset ultrafast -qp 10 -g 10 -bf 0 -f h264",
        &log);
    ASSERT_GT(file.size(), 3u * 1024 * 1024) << log;
    const auto packets = streams.Packets("big.h264", "h264");
    ASSERT_EQ(40u, packets.size());

    Seen seen;
    CFileAnalyzer engine;
    const std::string path = (streams.Dir() / "big.h264").string();
    ASSERT_EQ(SP_OK, engine.Start(0, path.c_str(), onIndex, nullptr, &seen));
    ASSERT_TRUE(testsupport::waitUntil([&] { return seen.ended.load(); }));
    EXPECT_EQ(SP_STREAM_H264, engine.StreamType());

    // Every picture as ffprobe sees it, the last one (nothing follows it but
    // the end of the file) included.
    ASSERT_EQ(packets.size(), seen.frames.size());
    int straddling = 0;
    size_t ourKeys = 0, theirKeys = 0;
    for (size_t k = 0; k < seen.frames.size(); ++k) {
        SCOPED_TRACE(k);
        const SPIndexInfo& index = seen.indexes[k];
        const SPFrameInfo& frame = seen.frames[k];
        EXPECT_EQ(packets[k].pos, index.frameOffset);
        EXPECT_EQ(packets[k].size, frame.frameLength);
        EXPECT_EQ(packets[k].key, frame.frameType == SP_FRAME_VIDEO && frame.frameSubType == 0);
        ourKeys += frame.frameSubType == 0;
        theirKeys += packets[k].key;
        if (index.frameOffset / CFileParseBase::kBlockSize !=
            (index.frameOffset + frame.frameLength - 1) / CFileParseBase::kBlockSize) {
            ++straddling;
        }
        SPIndexInfo back = index;
        SPFrameInfo read;
        ASSERT_EQ(SP_OK, engine.GetFrameByIndexInfo(&back, &read));
        ASSERT_EQ(frame.frameLength, read.frameLength);
        EXPECT_EQ(0, std::memcmp(read.frame, file.data() + index.frameOffset, read.frameLength));
    }
    EXPECT_EQ(theirKeys, ourKeys);
    EXPECT_GE(straddling, 1);
    engine.Stop();
}
