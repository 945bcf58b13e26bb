// The SDP made from ffmpeg-made streams is what GStreamer's SDP reader and
// ffprobe understand: GStreamer turns each section into RTP caps with the
// parameter sets, and ffprobe, reading the SDP with the stream sent as RTP
// by the UDP stream sender, finds the codec, size and profile.
#include "rtspsvr_source/sdp_maker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_quickmulticast/udpstreamsender.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/test_stream.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

typedef std::vector<uint8_t> Bytes;

// GStreamer's SDP reader on the text: the caps of every media section, one
// per line, or "ERROR ..." when it refuses the text.
const char kGstCaps[] = R"(
import sys
import gi
gi.require_version('Gst', '1.0')
gi.require_version('GstSdp', '1.0')
from gi.repository import Gst, GstSdp
Gst.init(None)
ok, msg = GstSdp.SDPMessage.new()
if GstSdp.sdp_message_parse_buffer(open(sys.argv[1], 'rb').read(), msg) != GstSdp.SDPResult.OK:
    print('ERROR parse')
    sys.exit(1)
for i in range(msg.medias_len()):
    media = msg.get_media(i)
    caps = GstSdp.SDPMedia.get_caps_from_media(media, int(media.get_format(0)))
    print(caps.to_string() if caps else 'ERROR caps ' + str(i))
)";

struct SenderDeleter {
    void operator()(CUdpStreamSender* s) const { s->destroy(); }
};

class SdpMakerPeerTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg") ||
            !testsupport::haveProgram("/usr/bin/python3")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg, ffprobe and python3 are needed");
        }
        ASSERT_TRUE(m_dir.make("sdp_maker_peer"));
    }
    testsupport::TempDir m_dir;
};

TEST_P(SdpMakerPeerTest, GStreamerAndFfprobeReadTheSdp)
{
    const std::string codec = GetParam();
    const bool hevc = codec == "hevc";
    testsupport::PrivateStream stream;
    std::string error;
    ASSERT_TRUE(testsupport::makeStream(m_dir.path().string(), codec, 640, 360, 50, 25, 25, stream, &error)) << error;

    StreamFacts facts;
    CSdpMaker maker(facts);
    ASSERT_EQ(0, maker.initVideoInfo(stream.frames[0].data(), static_cast<int>(stream.frames[0].size())));
    ASSERT_EQ(0, maker.initSession());
    ASSERT_EQ(0, maker.setLiveRange());
    ASSERT_EQ(0, maker.addVideoMedia());
    const std::string sdp = maker.getSdp()->getSdpText();

    // GStreamer: the section becomes RTP caps that carry the parameter sets.
    const std::filesystem::path script = m_dir.path() / "caps.py";
    testsupport::writeFile(script, Bytes(kGstCaps, kGstCaps + sizeof(kGstCaps) - 1));
    const std::filesystem::path sdpFile = m_dir.path() / "ours.sdp";
    testsupport::writeFile(sdpFile, Bytes(sdp.begin(), sdp.end()));
    ASSERT_EQ(0, testsupport::runProgram({"/usr/bin/python3", script.string(), sdpFile.string()}, m_dir.path() / "caps"))
        << testsupport::readText(m_dir.path() / "caps");
    const std::string caps = testsupport::readText(m_dir.path() / "caps");
    EXPECT_NE(std::string::npos, caps.find(hevc ? "encoding-name=(string)H265" : "encoding-name=(string)H264")) << caps;
    EXPECT_NE(std::string::npos, caps.find("clock-rate=(int)90000")) << caps;
    for (const char* field : hevc ? std::vector<const char*>{"sprop-sps=", "sprop-pps=", "sprop-vps="}
                                  : std::vector<const char*>{"sprop-parameter-sets=", "profile-level-id="}) {
        EXPECT_NE(std::string::npos, caps.find(field)) << caps;
    }

    // ffprobe on the SDP, with the port and address of this test, while the
    // UDP stream sender sends the frames as RTP.
    const int port = testsupport::freeUdpPortPair();
    ASSERT_NE(0, port);
    std::string local = sdp;
    const size_t m = local.find("m=video 0 ");
    ASSERT_NE(std::string::npos, m) << sdp;
    local.replace(m, 10, "c=IN IP4 127.0.0.1\r\nm=video " + std::to_string(port) + " ");
    const std::filesystem::path localFile = m_dir.path() / "local.sdp";
    testsupport::writeFile(localFile, Bytes(local.begin(), local.end()));

    std::unique_ptr<CUdpStreamSender, SenderDeleter> sender(CUdpStreamSender::create(2));
    ASSERT_TRUE(sender);
    int indexes[8] = {};
    if (hevc) {
        // The sender sets up H.265 from its own media records only.
        UdpSenderMediaInfo info[UDP_SENDER_MAX_MEDIA] = {};
        for (UdpSenderMediaInfo& i : info) {
            i.mediaIndex = 99;
        }
        info[0].mediaIndex = 0;
        snprintf(info[0].encodeName, sizeof(info[0].encodeName), "H.265");
        ASSERT_EQ(1, sender->setMediaInfo(info, indexes));
    } else {
        ASSERT_EQ(1, sender->setSdp(sdp.c_str(), indexes)) << sdp;
    }
    ASSERT_EQ(0, indexes[0]);
    ASSERT_TRUE(sender->Attach(0, 0, "127.0.0.1", port, true));

    testsupport::ChildProcess ffprobe;
    ASSERT_TRUE(ffprobe.start({"ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-show_entries",
                               "stream=codec_name,width,height,profile", "-of", "default=nw=1", localFile.string()}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(port) >= 0; }))
        << "ffprobe did not bind " << port;
    for (size_t i = 0; i < stream.frames.size() && testsupport::udpReceiveQueue(port) >= 0; ++i) {
        const Bytes& f = stream.frames[i];
        StreamSvr::CMediaFrame frame(static_cast<int>(f.size()), StreamSvr::MEDIA_MEMORY_PACKET);
        frame.putBuffer(f.data(), static_cast<int>(f.size()));
        frame.setType(f[4] == 0xFD ? 'I' : 'P');
        frame.setTimeStamp(1000 + 40 * i, 0);
        ASSERT_TRUE(sender->put(0, frame)) << "frame " << i;
        // Let ffprobe drain its socket so that nothing is dropped.
        testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(port) <= 0; });
    }
    // The stream entries end with the height.
    EXPECT_NE("", ffprobe.readUntil("height=")) << ffprobe.output();
    const std::string out = ffprobe.output();
    EXPECT_EQ(0, ffprobe.wait()) << out;
    auto probed = testsupport::parseKeyValues(out);
    EXPECT_EQ(hevc ? "hevc" : "h264", probed["codec_name"]) << out;
    EXPECT_EQ("640", probed["width"]) << out;
    EXPECT_EQ("360", probed["height"]) << out;
    EXPECT_FALSE(probed["profile"].empty()) << out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, SdpMakerPeerTest, ::testing::Values("h264", "hevc"));

}  // namespace
