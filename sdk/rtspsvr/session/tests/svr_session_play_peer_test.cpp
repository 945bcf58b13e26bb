// ffprobe plays a recording from a server session over TCP: the test
// accepts its connection, feeds its requests to the session and, once the
// PLAY was answered, sends it an H.264 stream (made by ffmpeg) as interleaved
// RTP from the RTP time and sequence the session announced in RTP-Info. The
// times ffprobe gives the pictures show that it takes the position of the
// PLAY answer's Range. (It reads the RTP-Info entries without complaint but
// matches their url against its own absolute control URL, so it bases the
// times on the first packet rather than on the announced RTP time.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "play_session.h"
#include "scripted_session.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace playtest;

const uint32_t kRtpTime = 5678;
const uint16_t kSequence = 1234;

const char kH264Sdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Media Server\r\nt=0 0\r\na=control:*\r\na=range:npt=0-60\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n";

// The session's answers go to the client's connection.
class SocketSession : public PlaySession {
public:
    SocketSession(FakeMedia* media, int fd) : PlaySession(media), m_fd(fd) { sdp = kH264Sdp; }
    ~SocketSession() override { stop_requests(); }
    int send_msg(const char* text, int length) override {
        PlaySession::send_msg(text, length);
        return sendAll(text, static_cast<size_t>(length)) ? length : -1;
    }
    bool sendAll(const void* data, size_t size) {
        std::lock_guard<std::mutex> guard(m_writeLock);
        const char* at = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(m_fd, at, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // The timeout the SETUP answer announces; none when negative.
    int announcedTimeout = -1;

protected:
    int deal_setup_request(uint32_t cseq) override {
        if (announcedTimeout >= 0 && !m_rtsp_info.setupReplies.empty()) {
            m_rtsp_info.setupReplies.back().sessionTimeout = announcedTimeout;
        }
        return PlaySession::deal_setup_request(cseq);
    }

private:
    int m_fd;
    std::mutex m_writeLock;
};

// A recording addressed from 30 s on (as a playback URL's start time
// does): it answers that position whatever the client asked.
class SeekingMedia : public FakeMedia {
public:
    int playMedia(const StreamSvr::MediaPlayRequest& request, StreamSvr::MediaPlayInfo* response) override {
        answer.rangeKind = StreamSvr::rangeNpt;
        answer.nptStart = 30;
        answer.nptEnd = 60;
        answer.tracks[0].trackId = 0;
        answer.tracks[0].sequence = kSequence;
        answer.tracks[0].rtpTime = kRtpTime;
        return FakeMedia::playMedia(request, response);
    }
};

// NAL units of an Annex B stream.
std::vector<std::vector<uint8_t>> splitNals(const std::vector<uint8_t>& es) {
    std::vector<std::vector<uint8_t>> nals;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && es[end - 1] == 0) --end;
                nals.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(end));
            }
            start = i + 3;
            i += 2;
        }
    }
    if (start != std::string::npos && start < es.size()) nals.emplace_back(es.begin() + static_cast<long>(start), es.end());
    return nals;
}

// Interleaved RTP packets of the stream: one access unit per slice (the
// encoder makes one slice per picture), FU-A above 1200 bytes.
std::vector<std::string> packetize(const std::vector<std::vector<uint8_t>>& nals, int frameTicks, int* frames) {
    std::vector<std::string> packets;
    uint16_t sequence = kSequence;
    uint32_t timestamp = kRtpTime;
    *frames = 0;
    auto emit = [&](const std::vector<uint8_t>& payload, bool marker) {
        std::string rtp(12, '\0');
        rtp[0] = static_cast<char>(0x80);
        rtp[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
        rtp[2] = static_cast<char>(sequence >> 8);
        rtp[3] = static_cast<char>(sequence & 0xFF);
        for (int b = 0; b < 4; ++b) rtp[4 + b] = static_cast<char>(timestamp >> (24 - 8 * b));
        rtp[8] = 0x12;
        rtp[9] = 0x34;
        rtp[10] = 0x56;
        rtp[11] = 0x78;
        rtp.append(payload.begin(), payload.end());
        std::string frame = "$";
        frame += '\0';
        frame += static_cast<char>(rtp.size() >> 8);
        frame += static_cast<char>(rtp.size() & 0xFF);
        packets.push_back(frame + rtp);
        ++sequence;
    };
    for (const auto& nal : nals) {
        if (nal.empty()) continue;
        const int type = nal[0] & 0x1F;
        const bool slice = type == 1 || type == 5;
        if (nal.size() <= 1200) {
            emit(nal, slice);
        } else {
            for (size_t at = 1; at < nal.size(); at += 1200) {
                const size_t n = std::min<size_t>(1200, nal.size() - at);
                std::vector<uint8_t> fu = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
                                           static_cast<uint8_t>((at == 1 ? 0x80 : 0) |
                                                                (at + n == nal.size() ? 0x40 : 0) | type)};
                fu.insert(fu.end(), nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(at + n));
                emit(fu, slice && at + n == nal.size());
            }
        }
        if (slice) {
            timestamp += static_cast<uint32_t>(frameTicks);
            ++*frames;
        }
    }
    return packets;
}

// Cuts what the client sent into RTSP messages and gives each to the
// session, waiting for what it sends back; interleaved frames (the client's
// RTCP) are counted and told to the session as activity. False when an
// answer did not come or the session was closed.
bool feed(SocketSession& session, std::string& pending, std::string& received, int& interleaved) {
    for (;;) {
        if (!pending.empty() && pending[0] == '$') {
            if (pending.size() < 4) return true;
            const size_t length = 4 + (static_cast<uint8_t>(pending[2]) << 8 | static_cast<uint8_t>(pending[3]));
            if (pending.size() < length) return true;
            // RTCP from the client is activity, as the transport reports it.
            if (pending[1] & 1) session.onMediaEvent(7, nullptr);
            pending.erase(0, length);
            ++interleaved;
            continue;
        }
        const size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        const std::string message = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        received += message;
        const size_t before = session.sentSize();
        // A closed session answers nothing more.
        const bool closed = session.rtsp_state() == 5;
        session.recv_request(message.data(), static_cast<int>(message.size()));
        if (closed) return false;
        if (!session.waitSent(static_cast<int>(before) + 1)) {
            ADD_FAILURE() << "no answer to " << message;
            return false;
        }
    }
}

// A listening socket on 127.0.0.1 and its URL for the playback path.
int listenLocal(std::string& url) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cam/playback?channel=1&subtype=0";
    return listener;
}

TEST(PlayPeerTest, FfprobeTakesThePlayAnswersPosition) {
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    publishRtspSvrConfig(scripted::noAuthConfig());
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("svrplay"));
    // B-frames off: every slice is one picture in sending order.
    const std::vector<uint8_t> es = testsupport::ffmpegMake(
        dir.path(),
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "50", "-c:v", "libx264", "-bf", "0", "-g",
         "25", "-f", "h264"},
        "video.h264");
    ASSERT_FALSE(es.empty());
    int frames = 0;
    const std::vector<std::string> packets = packetize(splitNals(es), 3600, &frames);
    ASSERT_EQ(50, frames);

    std::string url;
    const int listener = listenLocal(url);
    ASSERT_GE(listener, 0);

    testsupport::ChildProcess ffprobe;
    ASSERT_TRUE(ffprobe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "packet=pts", "-of",
                              "csv=p=0", "-o", (dir.path() / "frames.crc").string(), url}));
    ASSERT_TRUE(testsupport::waitReadable(listener, 20000));
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(fd, 0);

    SeekingMedia media;
    std::string crc;
    {
        SocketSession session(&media, fd);
        session.setUrlType(1);
        std::string pending;
        std::string received;
        int interleaved = 0;
        bool streamed = false;
        char buffer[4096];
        while (testsupport::waitReadable(fd, 20000)) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            ASSERT_TRUE(feed(session, pending, received, interleaved));
            int plays = 0;
            {
                std::lock_guard<std::mutex> guard(media.lock);
                plays = static_cast<int>(media.asked.size());
            }
            // The media starts right after the PLAY answer went out.
            ASSERT_TRUE(testsupport::waitUntil([&] { return media.streams.load() >= plays; }));
            if (plays >= 1 && !streamed) {
                // The recording from 30 s on, then its end.
                for (const std::string& packet : packets) ASSERT_TRUE(session.sendAll(packet.data(), packet.size()));
                streamed = true;
                ::shutdown(fd, SHUT_WR);
            }
        }
        std::string conversation;
        for (const std::string& text : session.sentCopy()) conversation += text.substr(0, 300) + "\n";
        EXPECT_TRUE(streamed) << received << "\n--- answers:\n" << conversation;
        EXPECT_EQ(0, ffprobe.wait(std::chrono::milliseconds(30000)));
        crc = testsupport::readText(dir.path() / "frames.crc");
        session.stop_requests();
    }
    ::close(fd);
    // One line per packet: its time in 90 kHz units.
    std::istringstream lines(crc);
    std::string line;
    std::vector<long long> pts;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const std::string field = line.substr(0, line.find(','));
        if (field == "N/A") {
            pts.push_back(-1);
        } else if (field.empty() || field.find_first_not_of("0123456789-") != std::string::npos) {
            ADD_FAILURE() << "not a time: " << line;
        } else {
            pts.push_back(std::stoll(field));
        }
    }
    ASSERT_EQ(static_cast<size_t>(frames), pts.size()) << crc;
    // The pictures follow the answered position by their RTP times. ffprobe
    // gives the first picture (the one with the parameter sets) no time.
    EXPECT_TRUE(pts[0] == -1 || pts[0] == 30LL * 90000) << crc;
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(30LL * 90000 + 3600LL * static_cast<long long>(i), pts[i]) << i;
}

// ffmpeg or rtspsrc plays a live stream from a session whose keep-alive time
// is the given seconds; announce: whether the SETUP answer tells the client.
// Stops after the wanted number of keep-alive requests (of RTCP reports for
// rtspsrc), at the session's end, or after five times its keep-alive time of
// pictures. What happened: keep-alive requests, reports and the session's
// ends.
struct LiveRun {
    int keepAlives = 0;
    int rtcp = 0;  // the client's RTCP packets while playing
    int exits = 0;
    std::string conversation;  // what the client sent, for the failure text
};
void playLive(bool announce, bool gstreamer, int seconds, int wanted, LiveRun& run) {
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    RtspSvrConfig config = scripted::noAuthConfig();
    config.RtspSvrConfigKeepAliveSeconds = seconds;
    publishRtspSvrConfig(config);
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("svrplay"));
    const std::vector<uint8_t> es = testsupport::ffmpegMake(
        dir.path(),
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", std::to_string(25 * 5 * seconds), "-c:v", "libx264", "-bf", "0", "-g",
         "25", "-f", "h264"},
        "video.h264");
    int frames = 0;
    const std::vector<std::string> packets = packetize(splitNals(es), 3600, &frames);
    ASSERT_EQ(25 * 5 * seconds, frames);
    std::string url;
    const int listener = listenLocal(url);
    ASSERT_GE(listener, 0);
    testsupport::ChildProcess ffmpeg;
    if (gstreamer) {
        ASSERT_TRUE(ffmpeg.start({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "!",
                                  "rtph264depay", "!", "h264parse", "!", "fakesink"}));
    } else {
        ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f",
                                  "null", "-"}));
    }
    ASSERT_TRUE(testsupport::waitReadable(listener, 20000));
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(fd, 0);

    FakeMedia media;
    media.answer.tracks[0].trackId = 0;
    media.answer.tracks[0].sequence = kSequence;
    media.answer.tracks[0].rtpTime = kRtpTime;
    int keepAlives = 0;
    int exitsWhilePlaying = -1;
    std::string conversation;
    {
        SocketSession session(&media, fd);
        session.setUrlType(0);
        if (announce) session.announcedTimeout = seconds;
        std::string pending, received;
        int interleaved = 0;
        char buffer[4096];
        auto readSome = [&](int waitMs) {
            if (!testsupport::waitReadable(fd, waitMs)) return true;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<size_t>(n));
            return feed(session, pending, received, interleaved);
        };
        while (media.streams.load() == 0 && readSome(20000)) {
        }
        ASSERT_EQ(1, media.streams.load()) << received;
        const size_t played = received.size();
        // A live source: one picture each 40 ms, as long as it takes the
        // client to keep the session alive several times over its timeout.
        size_t at = 0;
        for (int picture = 0; picture < frames && (gstreamer ? interleaved : keepAlives) < wanted && session.exits.load() == 0;
             ++picture) {
            for (; at < packets.size(); ++at) {
                ASSERT_TRUE(session.sendAll(packets[at].data(), packets[at].size()));
                if (packets[at][5] & 0x80) {
                    ++at;
                    break;
                }
            }
            ASSERT_TRUE(readSome(40));
            keepAlives = 0;
            for (size_t hit = received.find("\r\n\r\n", played); hit != std::string::npos;
                 hit = received.find("\r\n\r\n", hit + 4)) {
                const size_t start = hit + 4;
                if (received.compare(start, 14, "GET_PARAMETER ") == 0 || received.compare(start, 8, "OPTIONS ") == 0) {
                    ++keepAlives;
                }
            }
        }
        exitsWhilePlaying = session.exits.load();
        conversation = received;
        run.rtcp = interleaved;
        ::shutdown(fd, SHUT_WR);
        while (readSome(20000)) {
        }
        // rtspsrc takes the end of the connection for an error.
        if (gstreamer) {
            ffmpeg.stop();
        } else {
            EXPECT_EQ(0, ffmpeg.wait(std::chrono::milliseconds(30000)));
        }
        session.stop_requests();
    }
    ::close(fd);
    run.keepAlives = keepAlives;
    run.exits = exitsWhilePlaying;
    run.conversation = conversation;
}

TEST(PlayPeerTest, FfmpegKeepsALiveSessionPastItsTimeout) {
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    LiveRun run;
    playLive(true, false, 2, 4, run);
    // Four keep-alive requests at half of the announced 2 s: well past it.
    EXPECT_GE(run.keepAlives, 4) << run.conversation;
    EXPECT_EQ(0, run.exits);
}

TEST(PlayPeerTest, RtspsrcKeepsALiveSessionPastItsTimeout) {
    if (!testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("GStreamer not installed");
    }
    LiveRun run;
    // rtspsrc sends no keep-alive request over TCP while media flows: its
    // RTCP reports (every 5 s or so) keep the session alive.
    playLive(true, true, 6, 4, run);
    EXPECT_GE(run.rtcp, 4) << run.conversation;
    EXPECT_EQ(0, run.exits);
}

TEST(PlayPeerTest, ClientThatIsNotToldTheTimeoutIsDropped) {
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_ERR);
    LiveRun run;
    playLive(false, false, 2, 4, run);
    EXPECT_EQ(0, run.keepAlives);
    EXPECT_EQ(1, run.exits);
    EXPECT_TRUE(log.contains("now :"));
    EXPECT_TRUE(log.contains("m_keep_alive_info.request_ts :"));
    EXPECT_TRUE(log.contains("wait_rsp_timeout!time interval is"));
}




// A recording of whole seconds of pictures that plays from where PLAY asks
// (from the key frame at or before it; a PLAY that asks for where it
// stands goes on from there), stops on PAUSE, and numbers its packets on.
class Recording : public FakeMedia {
public:
    int playMedia(const StreamSvr::MediaPlayRequest& request, StreamSvr::MediaPlayInfo* response) override {
        {
            std::lock_guard<std::mutex> guard(state);
            if (request.rangeKind == StreamSvr::rangeNpt) {
                const int target = static_cast<int>(request.nptStart * 25 + 0.5);
                if (target < next - 1 || target > next + 1) next = target / 25 * 25;
            }
            answer.rangeKind = StreamSvr::rangeNpt;
            answer.nptStart = next / 25.0;
            answer.nptEnd = pictures / 25.0;
            answer.tracks[0].trackId = 0;
            answer.tracks[0].sequence = sequence;
            answer.tracks[0].rtpTime = kRtpTime + 3600u * static_cast<uint32_t>(next);
        }
        return FakeMedia::playMedia(request, response);
    }
    int pauseMedia() override {
        {
            std::lock_guard<std::mutex> guard(state);
            if (!live) running = false;
        }
        return FakeMedia::pauseMedia();
    }
    int startStreaming(const StreamSvr::SessionFrameProc& proc) override {
        {
            std::lock_guard<std::mutex> guard(state);
            running = true;
        }
        return FakeMedia::startStreaming(proc);
    }
    // The packets of the next picture while playing; empty otherwise.
    std::vector<std::string> nextPicture(const std::vector<std::vector<std::vector<uint8_t>>>& nals) {
        std::lock_guard<std::mutex> guard(state);
        if (!running || next >= pictures) return {};
        std::vector<std::string> out;
        uint16_t seq = sequence;
        const uint32_t timestamp = kRtpTime + 3600u * static_cast<uint32_t>(next);
        for (const auto& nal : nals[static_cast<size_t>(next)]) {
            appendPackets(nal, seq, timestamp, out);
        }
        sequence = seq;
        ++next;
        return out;
    }

    std::mutex state;
    int pictures = 0;
    int next = 0;
    uint16_t sequence = kSequence;
    bool running = false;
    bool live = false;

private:
    static void appendPackets(const std::vector<uint8_t>& nal, uint16_t& seq, uint32_t timestamp,
                              std::vector<std::string>& out) {
        const int type = nal[0] & 0x1F;
        const bool slice = type == 1 || type == 5;
        auto emit = [&](const std::vector<uint8_t>& payload, bool marker) {
            std::string rtp(12, '\0');
            rtp[0] = static_cast<char>(0x80);
            rtp[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
            rtp[2] = static_cast<char>(seq >> 8);
            rtp[3] = static_cast<char>(seq & 0xFF);
            for (int b = 0; b < 4; ++b) rtp[4 + b] = static_cast<char>(timestamp >> (24 - 8 * b));
            rtp[8] = 0x12;
            rtp.append(payload.begin(), payload.end());
            std::string frame = "$";
            frame += '\0';
            frame += static_cast<char>(rtp.size() >> 8);
            frame += static_cast<char>(rtp.size() & 0xFF);
            out.push_back(frame + rtp);
            ++seq;
        };
        if (nal.size() <= 1200) {
            emit(nal, slice);
            return;
        }
        for (size_t at = 1; at < nal.size(); at += 1200) {
            const size_t n = std::min<size_t>(1200, nal.size() - at);
            std::vector<uint8_t> fu = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
                                       static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + n == nal.size() ? 0x40 : 0) |
                                                            type)};
            fu.insert(fu.end(), nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(at + n));
            emit(fu, slice && at + n == nal.size());
        }
    }
};

// The NAL units of each picture (parameter sets go with the picture after them).
std::vector<std::vector<std::vector<uint8_t>>> pictureNals(const std::vector<std::vector<uint8_t>>& nals) {
    std::vector<std::vector<std::vector<uint8_t>>> pictures;
    std::vector<std::vector<uint8_t>> pending;
    for (const auto& nal : nals) {
        if (nal.empty()) continue;
        pending.push_back(nal);
        const int type = nal[0] & 0x1F;
        if (type == 1 || type == 5) {
            pictures.push_back(pending);
            pending.clear();
        }
    }
    return pictures;
}

// Serves a 40 s recording (made by ffmpeg: 25 pictures a second, a key
// frame each second) in real time to the client that argv starts ("URL" and
// "OUTPUT" in it stand for the recording's URL and the output file); returns
// what the client printed (stdout, or the file named outputFile) and the
// requests it sent.
void serveRecording(std::vector<std::string> argv, const std::string& outputFile, std::string& output,
                    std::string& received, bool live = false, std::string* answers = nullptr) {
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    publishRtspSvrConfig(scripted::noAuthConfig());
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("svrplay"));
    const std::vector<uint8_t> es = testsupport::ffmpegMake(
        dir.path(),
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "1000", "-c:v", "libx264", "-bf", "0",
         "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-f", "h264"},
        "video.h264");
    const auto pictures = pictureNals(splitNals(es));
    ASSERT_EQ(1000u, pictures.size());
    std::string url;
    const int listener = listenLocal(url);
    ASSERT_GE(listener, 0);
    for (std::string& arg : argv) {
        if (arg == "URL") arg = url;
        if (arg == "OUTPUT") arg = (dir.path() / outputFile).string();
    }
    testsupport::ChildProcess client;
    ASSERT_TRUE(client.start(argv));
    ASSERT_TRUE(testsupport::waitReadable(listener, 20000));
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(fd, 0);

    Recording media;
    media.pictures = static_cast<int>(pictures.size());
    media.live = live;
    {
        SocketSession session(&media, fd);
        session.setUrlType(live ? 0 : 1);
        session.sdp = std::string(kH264Sdp);
        session.sdp.replace(session.sdp.find("npt=0-60"), 8, "npt=0-40");
        std::string pending;
        int interleaved = 0;
        char buffer[4096];
        bool open = true;
        while (open) {
            // One picture each 40 ms while playing, the client's requests
            // whenever they come.
            for (const std::string& packet : media.nextPicture(pictures)) {
                if (!session.sendAll(packet.data(), packet.size())) open = false;
            }
            if (testsupport::waitReadable(fd, 40)) {
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<size_t>(n));
                // A live session ends on rtspsrc's second PAUSE (see the
                // live test); its TEARDOWN then gets no answer.
                if (!feed(session, pending, received, interleaved) && !live) FAIL();
            }
        }
        // Everything the client printed, up to its end.
        client.readUntil("end of output that never comes", std::chrono::milliseconds(60000));
        EXPECT_EQ(0, client.wait(std::chrono::milliseconds(60000))) << client.output();
        if (answers != nullptr) {
            for (const std::string& text : session.sentCopy()) *answers += text;
        }
        session.stop_requests();
    }
    ::close(fd);
    output = outputFile.empty() ? client.output() : testsupport::readText(dir.path() / outputFile);
}

TEST(PlayPeerTest, RtspsrcSeeksPausesAndResumesARecording) {
    const std::string python = "/usr/bin/python3";
    if (!testsupport::haveProgram("ffmpeg") || ::access(python.c_str(), X_OK) != 0 ||
        !testsupport::runProgram({python, "-c", "import gi; gi.require_version('Gst', '1.0')"})) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or python3-gi with GStreamer not installed");
    }
    std::string output, received;
    serveRecording({python, std::string(QZ_SOURCE_DIR) + "/sdk/rtspsvr/session/tests/scripts/seek_pause.py", "URL"},
                   "", output, received);
    // "<phase> <stream time in ns>" per picture.
    std::istringstream lines(output);
    std::string phase;
    long long time = 0;
    std::vector<long long> seek, resume;
    while (lines >> phase >> time) {
        if (phase == "seek") seek.push_back(time);
        if (phase == "resume") resume.push_back(time);
    }
    ASSERT_EQ(10u, seek.size()) << output << received;
    ASSERT_EQ(10u, resume.size()) << output << received;
    // Within one key-frame interval (1 s) of the asked 30 s.
    EXPECT_GE(seek.front(), 29000000000LL) << output;
    EXPECT_LE(seek.front(), 30000000000LL) << output;
    // Across the pause no picture is lost or repeated.
    std::vector<long long> all = seek;
    all.insert(all.end(), resume.begin(), resume.end());
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(40000000LL, all[i] - all[i - 1]) << i << "\n" << output;
    EXPECT_NE(std::string::npos, received.find("PAUSE ")) << received;
}

TEST(PlayPeerTest, PauseOfALiveStreamIsRefusedAndTheStreamGoesOn) {
    const std::string python = "/usr/bin/python3";
    if (!testsupport::haveProgram("ffmpeg") || ::access(python.c_str(), X_OK) != 0 ||
        !testsupport::runProgram({python, "-c", "import gi; gi.require_version('Gst', '1.0')"})) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or python3-gi with GStreamer not installed");
    }
    std::string output, received, answers;
    serveRecording({python, std::string(QZ_SOURCE_DIR) + "/sdk/rtspsvr/session/tests/scripts/pause_live.py", "URL"},
                   "", output, received, true, &answers);
    // The first PAUSE is answered 455 (the 5th answer: OPTIONS, DESCRIBE,
    // SETUP, PLAY, PAUSE). rtspsrc takes it for a failed pause, sends no PLAY
    // on resuming and pauses again when it stops; the state table moved the
    // session to "ready" with the first PAUSE, so that second one is refused
    // and ends the session.
    EXPECT_NE(std::string::npos, received.find("PAUSE ")) << received;
    EXPECT_NE(std::string::npos, answers.find("RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 5\r\n")) << answers;
    std::istringstream lines(output);
    std::string phase;
    long long time = 0;
    std::vector<long long> all;
    while (lines >> phase >> time) {
        if (phase == "before" || phase == "after") all.push_back(time);
    }
    ASSERT_EQ(20u, all.size()) << output << received;
    // The stream went on through the pause: every picture, 40 ms apart.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(40000000LL, all[i] - all[i - 1]) << i << "\n" << output;
}

TEST(PlayPeerTest, FfmpegStartsAPlaybackAt30Seconds) {
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    std::string output, received;
    serveRecording({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-ss", "30", "-i", "URL", "-frames:v", "50",
                    "-c", "copy", "-copyts", "-f", "framecrc", "OUTPUT"},
                   "frames.crc", output, received);
    EXPECT_NE(std::string::npos, received.find("Range: npt=30")) << received;
    // framecrc lines: stream, dts, pts, duration, size, crc; 90 kHz units.
    std::istringstream lines(output);
    std::string line;
    std::vector<long long> pts;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string stream, dts, p;
        std::getline(fields, stream, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, p, ',');
        pts.push_back(std::stoll(p));
    }
    ASSERT_EQ(50u, pts.size()) << output << received;
    // ffmpeg gives the first picture (with the parameter sets) no time of its
    // own (0 here); the others place it at the asked 30 s.
    EXPECT_TRUE(pts[0] == 0 || pts[0] == 30LL * 90000) << output;
    for (size_t i = 1; i < pts.size(); ++i) {
        EXPECT_EQ(30LL * 90000 + 3600LL * static_cast<long long>(i), pts[i]) << i << "\n" << output;
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
