// StreamClient playing what ffmpeg's RTP muxer sends with its defaults
// (H.264, and AAC with several access units a packet), served through the
// scripted RTSP server over TCP: every audio frame the client hands out is
// one AAC access unit behind its ADTS header, one for each unit sent, and
// they are ffprobe's audio packets of the same input, in order and in bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/scripted_server.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/udp_capture.h"
#include "testsupport/wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rtspclienttest::ScriptedServer;

// The private frames the client hands out, split by kind.
struct Received {
    static void onFrame(const char* data, int len, void* user) { static_cast<Received*>(user)->add(data, len); }
    static void onState(int code, void* user) {
        Received* r = static_cast<Received*>(user);
        std::lock_guard<std::mutex> g(r->lock);
        r->states.push_back(code);
    }
    void add(const char* data, int len) {
        Korvex::StreamSvr::KxFrameInfo info;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> g(lock);
        if (Korvex::StreamSvr::kxframe_parse(p, len, &info) != Korvex::StreamSvr::KXFRAME_OK) {
            ++invalid;
            return;
        }
        const Bytes body(p + info.headerLength, p + info.headerLength + info.bodyLength);
        if (Korvex::StreamSvr::kxframe_frame_letter(info.header.type, info.header.subType) == 'A') {
            audio.push_back(body);
        } else {
            ++video;
        }
    }
    bool has(int state) {
        std::lock_guard<std::mutex> g(lock);
        for (int s : states) {
            if (s == state) return true;
        }
        return false;
    }
    std::mutex lock;
    std::vector<int> states;
    std::vector<Bytes> audio;
    int video = 0;
    int invalid = 0;
};

// ffmpeg's SDP with a control attribute per medium (it writes none).
std::string withControls(const std::string& sdp) {
    std::istringstream lines(sdp);
    std::string out;
    int media = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line + "\r\n";
        if (line.compare(0, 2, "m=") == 0) out += "a=control:trackID=" + std::to_string(media++) + "\r\n";
    }
    return out;
}

std::string interleaved(int channel, const Bytes& packet) {
    std::string out = "$";
    out += static_cast<char>(channel);
    out += static_cast<char>(packet.size() >> 8);
    out += static_cast<char>(packet.size() & 0xff);
    return out + std::string(packet.begin(), packet.end());
}

TEST(StreamClientFfmpegPeerTest, AacWithSeveralAccessUnitsAPacketGivesFfprobesPackets) {
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    testsupport::TempDir tmp;
    ASSERT_TRUE(tmp.make("streamclient_ffmpeg"));
    const std::string dir = tmp.path().string();
    // The input: 4 s of H.264 (ffmpeg's defaults, B frames included) and AAC.
    testsupport::capture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                         "sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 64k " +
                         dir + "/in.mkv");
    testsupport::UdpSink video;
    testsupport::UdpSink audio;
    const std::string log = testsupport::runSending(
        "ffmpeg -nostdin -v error -y -i " + dir + "/in.mkv -map 0:v -c copy -f rtp rtp://127.0.0.1:PORT0 -map 0:a -c copy "
        "-f rtp rtp://127.0.0.1:PORT1 -sdp_file " + dir + "/session.sdp",
        {&video, &audio});
    const Bytes sdpBytes = testsupport::readFile(tmp.path() / "session.sdp");
    ASSERT_FALSE(sdpBytes.empty()) << log;
    // The access units ffmpeg sent, by the packets' AU-headers.
    size_t packed = 0, sent = 0, most = 0;
    for (const Bytes& d : audio.datagrams) {
        ASSERT_GT(d.size(), 14u);
        const size_t units = ((d[12] << 8) | d[13]) / 16;
        packed += units > 1 ? 1 : 0;
        sent += units;
        most = std::max(most, units);
    }
    ASSERT_GT(packed, 0u) << "ffmpeg sent one access unit a packet";

    ScriptedServer server;
    server.setSdp(withControls(std::string(sdpBytes.begin(), sdpBytes.end())));
    ASSERT_TRUE(server.start());
    Received received;
    StreamClientCallbacks cbs{};
    cbs.frameProc = &Received::onFrame;
    cbs.stateProc = &Received::onState;
    StreamClientHandle h = StreamClient_create(&cbs, &received);
    ASSERT_NE(nullptr, h);
    StreamClientStartParam p{};
    std::snprintf(p.url, sizeof p.url, "%s", server.url().c_str());
    p.connectType = STREAM_CLIENT_CONNECT_TCP;
    ASSERT_EQ(0, StreamClient_start(h, &p));
    ASSERT_TRUE(testsupport::waitUntil([&] { return received.has(STREAM_CLIENT_STATE_READY); }));
    StreamClientPlayParam play{};
    play.start = -1.0f;
    play.speed = 1.0f;
    ASSERT_EQ(0, StreamClient_play(h, &play));
    ASSERT_TRUE(testsupport::waitUntil([&] { return received.has(STREAM_CLIENT_STATE_PLAYING); }));
    // Video on channel 0, audio on channel 2, as the client set them up.
    std::string bytes;
    for (const Bytes& d : video.datagrams) bytes += interleaved(0, d);
    for (const Bytes& d : audio.datagrams) bytes += interleaved(2, d);
    ASSERT_TRUE(server.send(bytes));

    // ffprobe's audio packets of the input: sizes, and their bytes one after
    // the other.
    std::vector<size_t> sizes;
    std::istringstream lines(testsupport::capture("ffprobe -v error -select_streams a -show_entries packet=size "
                                                  "-of csv=p=0 " + dir + "/in.mkv"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) sizes.push_back(std::stoul(line));
    }
    testsupport::capture("ffmpeg -nostdin -v error -y -i " + dir + "/in.mkv -map 0:a -c copy -f data " + dir +
                         "/audio.raw");
    const Bytes raw = testsupport::readFile(tmp.path() / "audio.raw");
    // ffmpeg's muxer keeps its last, unfilled packet back at the end of the
    // input: at most one packet's worth of ffprobe's packets is not sent.
    ASSERT_LE(sent, sizes.size());
    ASSERT_GE(sent + most, sizes.size());
    const bool all = testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> g(received.lock);
        return received.audio.size() >= sent;
    });
    StreamClient_stop(h);
    StreamClient_destroy(h);
    EXPECT_FALSE(received.has(STREAM_CLIENT_STATE_FAILED));
    std::lock_guard<std::mutex> g(received.lock);
    EXPECT_TRUE(all) << received.audio.size() << " audio frames of " << sent << " sent, " << received.video
                     << " video, " << received.invalid << " not private frames";
    ASSERT_EQ(received.audio.size(), sent);
    size_t at = 0;
    for (size_t i = 0; i < sent; ++i) {
        const Bytes& frame = received.audio[i];
        ASSERT_EQ(frame.size(), sizes[i] + 7) << "frame " << i << ": one access unit behind its ADTS header";
        EXPECT_EQ(0xFF, frame[0]);
        ASSERT_LE(at + sizes[i], raw.size());
        EXPECT_TRUE(std::equal(frame.begin() + 7, frame.end(), raw.begin() + static_cast<long>(at))) << "frame " << i;
        at += sizes[i];
    }
    EXPECT_GT(received.video, 0);
    EXPECT_EQ(0, received.invalid);
}

}  // namespace
