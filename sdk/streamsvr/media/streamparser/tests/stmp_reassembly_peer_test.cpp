// RTP sent by ffmpeg to a socket of the test, reassembled by our routines and
// decoded by ffmpeg: the decoded frames must equal those of ffmpeg's own
// elementary stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/base64.h"
#include "stmp_rtp_harness.h"
#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_reassembly.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

namespace {

namespace fs = std::filesystem;
using stmp_test::Bytes;
using stmp_test::FrameCollector;
using stmp_test::RtpPacket;

// Bound by reference, so each routine under test is reached through the table's entry and nothing
// is copied.
const stmp_function_table_t& T = stmp_function_table;

using testsupport::capture;
using testsupport::haveProgram;
using testsupport::readFile;
using testsupport::writeFile;

// The answer is the exit status of grep, the last command of the pipe, not that of ffmpeg. The
// name goes into the shell command unquoted, so pass plain encoder names only.
bool haveEncoder(const char* name) {
    std::string cmd = std::string("ffmpeg -hide_banner -h encoder=") + name + " 2>/dev/null | grep -q 'Encoder " +
                      name + "'";
    return std::system(cmd.c_str()) == 0;
}

// What ffmpeg sent: the RTP packets in arrival order and the SDP it wrote.
struct RtpCapture {
    // Whole UDP payloads, RTP header included. Parsed packets point into these buffers instead of
    // owning their bytes.
    std::vector<Bytes> datagrams;
    // Filled by send() after the sender has ended; a capture taken with sendWith() alone leaves it
    // empty.
    std::string sdp;
    // What the sender printed, stderr included because the commands end in 2>&1; it is shown when
    // no datagram arrived.
    std::string log;
    // Datagrams that parseRtp rejects are dropped. The result points into datagrams, so the
    // capture must outlive it and stay unchanged meanwhile.
    std::vector<RtpPacket> packets() const {
        std::vector<RtpPacket> out;
        for (const Bytes& d : datagrams) {
            RtpPacket p;
            if (stmp_test::parseRtp(d, p)) out.push_back(p);
        }
        return out;
    }
};

// One fmtp parameter of the SDP ("" when absent).
std::string fmtpValue(const std::string& sdp, const std::string& name) {
    // Takes the first "name=" found anywhere in the SDP text, so the name must not also occur as
    // the tail of an earlier parameter's name.
    size_t pos = sdp.find(name + "=");
    if (pos == std::string::npos) return "";
    pos += name.size() + 1;
    // '=' and ',' do not end a value, so base64 padding and a comma-separated list of parameter
    // sets come back whole.
    size_t end = sdp.find_first_of(";\r\n ", pos);
    return sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// The buffer is sized by base64DecodeLen and then cut to the count that base64Decode returns, so
// unused bytes at its end stay out of the result. A count of zero or less gives an empty vector.
Bytes base64(const std::string& text) {
    std::vector<char> out(static_cast<size_t>(Korvex::Utils::base64DecodeLen(text.c_str())));
    int n = Korvex::Utils::base64Decode(out.data(), text.c_str());
    return n > 0 ? Bytes(out.begin(), out.begin() + n) : Bytes();
}

// Two digits make a byte: "01B0" becomes 0x01, 0xB0. An odd last digit is ignored, an empty text
// gives no bytes, and a pair that does not begin with a hex digit makes std::stoi throw.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The size and checksum of every decoded frame (time stamps depend on the
// container and are left out).
std::vector<std::string> decodedFrames(const std::string& input) {
    // Errors of the decoder go to /dev/null, so a failed decode shows only as an empty or shorter
    // list. Callers therefore have to check that the reference is not empty.
    std::string out = capture("ffmpeg -nostdin -v error " + input + " -f framemd5 - 2>/dev/null");
    std::vector<std::string> frames;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The last two fields are cut out from the right: "0, 3, 3, 1, 115200, d41d" gives "
        // 115200, d41d". The leading blank stays, which does no harm because both sides of a
        // comparison carry it.
        size_t hash = line.rfind(',');
        size_t size = hash == std::string::npos ? std::string::npos : line.rfind(',', hash - 1);
        if (size == std::string::npos) continue;
        frames.push_back(line.substr(size + 1));
    }
    return frames;
}

// Common steps of the tests: make() encodes a reference, send() has ffmpeg packetize it to a local
// socket, ordered() checks the capture, a FrameCollector runs the routine under test, and the
// expectSameDecode helpers compare what ffmpeg decodes from both files.
class ReassemblyPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
        }
        ASSERT_TRUE(tmp.make("stmp_reassembly"));
        dir = tmp.path();
    }

    // Quoted for the shell, so it belongs in command lines only; readFile and writeFile take dir /
    // name without quotes. The name must not contain a single quote.
    std::string path(const std::string& name) const { return "'" + (dir / name).string() + "'"; }

    // Makes ffmpeg's own elementary stream (or file) of the test.
    void make(const std::string& name, const std::string& args) {
        // -nostdin and -y keep ffmpeg from waiting for an answer. The ASSERT below needs a void
        // function and leaves only make(), not the calling test.
        std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + path(name) + " 2>&1";
        std::string log = capture(cmd);
        ASSERT_TRUE(fs::exists(dir / name) && fs::file_size(dir / name) > 0) << cmd << "\n" << log;
    }

    // Runs ffmpeg with its RTP output on a socket bound here; the reader
    // thread drains the socket until ffmpeg has ended and nothing is left.
    RtpCapture send(const std::string& args) {
        // The arguments end up in front of the URL, and sendWith() replaces the first PORT it
        // meets, so they must not contain that word.
        RtpCapture cap = sendWith("ffmpeg -nostdin -v error -y " + args + " -f rtp -sdp_file " + path("rtp.sdp") +
                                  " udp://127.0.0.1:PORT 2>&1");
        // The SDP is read only now because sendWith() returns after ffmpeg has ended, when the
        // file is complete.
        Bytes sdp = readFile(dir / "rtp.sdp");
        cap.sdp.assign(sdp.begin(), sdp.end());
        return cap;
    }

    // Runs a sender command whose PORT is replaced by the socket's port.
    RtpCapture sendWith(std::string cmd) {
        // The command must contain PORT, otherwise find() gives npos and replace() throws.
        RtpCapture cap;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        if (fd < 0) return cap;
        // 16 MiB. ffmpeg copies a file to RTP without pacing, so the kernel has to hold bursts
        // that the reader has not fetched yet; a dropped datagram would fail the sequence check in
        // ordered().
        int size = 16 << 20;
        // The FORCE variant may exceed the system's limit but needs a privilege; without it the
        // plain option gets as much as the limit allows.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // Zeroed, so sin_port is 0 and bind() lets the kernel pick a free port. Tests running side
        // by side thus do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        // Writes the port the kernel chose back into addr, from where it goes into the command.
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        int port = ntohs(addr.sin_port);

        // Written by this thread and read by the reader, hence atomic.
        std::atomic<bool> done{false};
        // Runs before the sender starts. Until join() only the reader touches cap.datagrams while
        // this thread writes only cap.log, so the two need no lock.
        std::thread reader([&] {
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv() cannot cut a
            // datagram short.
            std::vector<uint8_t> buf(65536);
            while (true) {
                pollfd pfd{fd, POLLIN, 0};
                // The 20 ms timeout lets the loop look at done regularly. The flag is consulted
                // only when poll() reports nothing to read, so a backlog is fetched before the
                // loop can end.
                int r = poll(&pfd, 1, 20);
                if (r > 0) {
                    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                    if (n > 0) cap.datagrams.emplace_back(buf.begin(), buf.begin() + n);
                } else if (done.load()) {
                    break;  // ffmpeg has ended and the socket is empty
                }
            }
        });
        cmd.replace(cmd.find("PORT"), 4, std::to_string(port));
        cap.log = capture(cmd);
        // The order matters: done is set once the sender has exited, join() makes cap.datagrams
        // readable here, and the socket is closed only when the reader no longer polls it.
        done = true;
        reader.join();
        close(fd);
        EXPECT_FALSE(cap.datagrams.empty()) << cmd << "\n" << cap.log;
        return cap;
    }

    // The packets in sequence order; no packet may be missing.
    static std::vector<RtpPacket> ordered(const RtpCapture& cap) {
        // Nothing is sorted: arrival order is kept and merely checked. The packets still point
        // into cap, which must stay alive while they are used.
        std::vector<RtpPacket> p = cap.packets();
        for (size_t i = 1; i < p.size(); ++i) {
            // The cast to 16 bits makes the wrap legal: after 65535 the next number is 0. A gap, a
            // swap or a duplicate each fail here, yet the packets are returned all the same.
            EXPECT_EQ(uint16_t(p[i - 1].seq + 1), p[i].seq) << "packet lost or reordered at " << i;
        }
        return p;
    }

    // Both arguments are ffmpeg input options, not bare paths, so a raw format can be named with
    // -f.
    void expectSameDecode(const std::string& ours, const std::string& reference) {
        std::vector<std::string> a = decodedFrames(ours);
        std::vector<std::string> b = decodedFrames(reference);
        // Without this check two failed decodes would give two empty lists and count as equal.
        ASSERT_FALSE(b.empty()) << reference;
        EXPECT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b) << "decoded frames differ: " << ours << " vs " << reference;
    }

    // The audio senders keep their last frame back: our frames must be the
    // reference's, one per packet sent (sent 0: several a packet), less at
    // most that last one.
    void expectSameDecodeOfSent(const std::string& ours, const std::string& reference, size_t sent) {
        std::vector<std::string> a = decodedFrames(ours);
        std::vector<std::string> b = decodedFrames(reference);
        // A nonzero count is exact: one decoded frame for each packet sent. Zero turns this check
        // off and widens the tolerance below.
        if (sent) {
            ASSERT_EQ(a.size(), sent);
        }
        ASSERT_FALSE(a.empty());
        // Besides the length rule, this protects std::equal below, which reads as many elements of
        // b as a has.
        ASSERT_LE(a.size(), b.size());
        // With several frames a packet the last packet's worth is missing.
        EXPECT_GE(a.size() + (sent ? 1 : 10), b.size());
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << "decoded frames differ: " << ours;
    }

    // ffprobe prints one line of flags a packet, with a K for a key packet, so counting that
    // letter counts the key pictures without using our routines.
    int keyPackets(const std::string& name) {
        std::string out = capture("ffprobe -v error -select_streams 0 -show_entries packet=flags -of csv=p=0 " +
                                  path(name));
        return static_cast<int>(std::count(out.begin(), out.end(), 'K'));
    }

    // dir is copied from tmp in SetUp, so path(), make() and send() work only after it has run.
    testsupport::TempDir tmp;
    fs::path dir;
};

// ---------------------------------------------------------------- H.264

int h264PacketKind(const RtpPacket& p) { return p.payload_len > 0 ? p.payload[0] & 0x1F : -1; }

// NAL unit types of an Annex B stream in order.
std::vector<int> annexBTypes(const Bytes& es, bool h265) {
    std::vector<int> types;
    // Stops where no byte would follow the start code. A four-byte start code is found at its last
    // three bytes, so both lengths are covered.
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits
            // above the lowest one (0x42 gives 33).
            types.push_back(h265 ? (es[i + 3] >> 1) & 0x3F : es[i + 3] & 0x1F);
            // Together with ++i this moves on to the header byte just read.
            i += 2;
        }
    }
    return types;
}

// Every key picture (IDR, or IDR/CRA for H.265) comes after parameter sets
// that no other picture separates from it.
void expectParamSetsBeforeKeyFrames(const Bytes& es, bool h265) {
    // VPS, SPS and PPS for H.265; SPS and PPS for H.264.
    std::set<int> needed = h265 ? std::set<int>{32, 33, 34} : std::set<int>{7, 8};
    std::set<int> seen;
    int keys = 0;
    for (int t : annexBTypes(es, h265)) {
        // Types 16 to 21 are the H.265 random access pictures, CRA (21) included. In H.264 type 5
        // is the IDR slice.
        bool key = h265 ? (t >= 16 && t <= 21) : t == 5;
        bool slice = h265 ? t <= 31 : (t == 1 || t == 5);
        if (needed.count(t)) seen.insert(t);
        // The check runs for each key NAL unit and the sets are forgotten after it, so the stream
        // must carry one slice per key picture; a second IDR slice would find seen empty.
        if (key) {
            ++keys;
            EXPECT_EQ(seen, needed) << "key picture " << keys << " without its parameter sets";
        }
        // Comes after the comparison, because a slice uses up the sets in front of it: the next
        // key picture needs them again.
        if (slice) seen.clear();
    }
    // With a single key picture the sets at the start of the stream would be enough and nothing
    // would show that they are repeated.
    EXPECT_GT(keys, 1);
}

struct H264Case {
    // Becomes the end of the gtest name, where only letters, digits and underscores are allowed.
    const char* name;
    const char* encode;  // ffmpeg arguments for the elementary stream
    const char* send;    // RTP options
    std::vector<int> kinds;  // packet kinds that must occur (1 single NAL, 24 STAP-A, 28 FU-A)
};

class H264PeerTest : public ReassemblyPeerTest, public ::testing::WithParamInterface<H264Case> {};

// The stream is encoded first and then sent with -c copy, so reference and RTP carry the same
// coded pictures and any difference in the decoded frames comes from packetizing or reassembly.
TEST_P(H264PeerTest, DecodesAsFfmpegsOwnStream) {
    if (!haveEncoder("libx264")) {
        QZ_SKIP_WITHOUT_PEER("no libx264");
    }
    const H264Case& c = GetParam();
    // The filter string ends in "d=2:" on purpose: c.encode starts with "size=320x240", which
    // completes the testsrc options before the encoder arguments follow.
    make("ref.h264", std::string("-f lavfi -i testsrc=r=25:d=2:") + c.encode + " -f h264");
    RtpCapture cap = send("-i " + path("ref.h264") + " -c copy " + c.send);
    std::vector<RtpPacket> packets = ordered(cap);
    std::set<int> kinds;
    for (const auto& p : packets) {
        int k = h264PacketKind(p);
        // The plain NAL unit types 1 to 23 count as one kind, so an SPS (7) or an IDR slice (5)
        // both become 1, while 24 and 28 stay as they are.
        kinds.insert(k >= 1 && k <= 23 ? 1 : k);
    }
    // Guards the test itself: if ffmpeg chose another packet mode, the case would pass without
    // having exercised the one it is named for.
    for (int k : c.kinds) EXPECT_TRUE(kinds.count(k)) << "no packet of kind " << k << " in the capture";

    // Starts zeroed and is shared by the lambda and the collector, so it must outlive both. The
    // size checked at the end can only have been written during reassembly.
    stmp_video_info info{};
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToH264(head, n, &info, 0); }, &info);
    for (const auto& p : packets) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    writeFile(dir / "ours.h264", frames.stream());
    expectSameDecode("-i " + path("ours.h264"), "-i " + path("ref.h264"));

    int keys = 0;
    for (const auto& f : frames.frames()) keys += f.frame_type == STMP_FRAME_I;
    EXPECT_EQ(keys, keyPackets("ref.h264"));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.progressive, 1);
}

// Begins with the rest of the testsrc options, as it is appended to "d=2:". With -g 10 and scene
// cuts off, key pictures come at a fixed distance: the 50 frames hold five of them.
const char* kX264 = "size=320x240 -c:v libx264 -g 10 -bf 2 -pix_fmt yuv420p -x264-params scenecut=0";

// The name generator makes the cases selectable by name, as in
// Modes/H264PeerTest.DecodesAsFfmpegsOwnStream/fu.
INSTANTIATE_TEST_SUITE_P(
    Modes, H264PeerTest,
    ::testing::Values(
        // Small slices, each its own packet.
        H264Case{"single", "size=320x240 -c:v libx264 -g 10 -bf 2 -pix_fmt yuv420p -x264-params "
                           "scenecut=0:slice-max-size=1200",
                 "-rtpflags h264_mode0", {1}},
        // Parameter sets, SEI and small slices aggregated.
        H264Case{"stap", "size=320x240 -c:v libx264 -g 10 -bf 2 -pix_fmt yuv420p -crf 40 -x264-params "
                         "scenecut=0:slices=4",
                 "", {1, 24}},
        // Large slices cut into fragments.
        H264Case{"fu", kX264, "-packetsize 400", {24, 28}}),
    [](const ::testing::TestParamInfo<H264Case>& i) { return std::string(i.param.name); });

// Parameter sets only in the SDP: every IDR of our stream gets the stored
// SPS and PPS in front.
TEST_F(ReassemblyPeerTest, H264ParameterSetsFromSdpPrecedeEveryIdr) {
    if (!haveEncoder("libx264")) {
        QZ_SKIP_WITHOUT_PEER("no libx264");
    }
    // Matroska keeps SPS and PPS once in its codec header instead of in front of the key pictures,
    // so with -c copy they reach the receiver through the SDP alone.
    make("ref.mkv", std::string("-f lavfi -i testsrc=r=25:d=2:") + kX264 + " -f matroska");
    RtpCapture cap = send("-i " + path("ref.mkv") + " -c copy -packetsize 500");
    std::vector<RtpPacket> packets = ordered(cap);

    stmp_video_info info{};
    std::string sprop = fmtpValue(cap.sdp, "sprop-parameter-sets");
    ASSERT_FALSE(sprop.empty()) << cap.sdp;
    Bytes sets;
    std::istringstream parts(sprop);
    std::string part;
    // Each comma-separated entry is one parameter set without a start code, so one is put in
    // front: "Z0I=,aM4=" becomes 00 00 00 01 67 42 00 00 00 01 68 CE.
    while (std::getline(parts, part, ',')) {
        Bytes b = base64(part);
        sets.insert(sets.end(), {0, 0, 0, 1});
        sets.insert(sets.end(), b.begin(), b.end());
    }
    // Has to come before the copy, since param_sets is an array of fixed size.
    ASSERT_LT(sets.size(), sizeof(info.param_sets));
    std::copy(sets.begin(), sets.end(), info.param_sets);
    // Both fields must be in place before the first packet, as no later packet brings the sets.
    info.param_sets_len = static_cast<int32_t>(sets.size());

    // No parameter set travels in band.
    for (const auto& p : packets) {
        int k = h264PacketKind(p);
        EXPECT_TRUE(k != 7 && k != 8);
    }
    // The same info that was filled from the SDP goes to the routine, which is how the stored sets
    // reach it.
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToH264(head, n, &info, 0); }, &info);
    for (const auto& p : packets) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    Bytes es = frames.stream();
    writeFile(dir / "ours.h264", es);
    // The comparison of decoded frames alone would not prove this: a decoder keeps the sets of the
    // first IDR and decodes the later ones without a repetition.
    expectParamSetsBeforeKeyFrames(es, false);
    expectSameDecode("-i " + path("ours.h264"), "-i " + path("ref.mkv"));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
}

// ---------------------------------------------------------------- H.265

int h265PacketKind(const RtpPacket& p) { return p.payload_len > 1 ? (p.payload[0] >> 1) & 0x3F : -1; }

// The stream with VPS, SPS and PPS only in front of its first picture.
Bytes withParamSetsOnce(const Bytes& es) {
    // Offsets where NAL units begin, start code included, followed by the end of the stream.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            // A zero in front of 00 00 01 belongs to a four-byte start code. Starting there keeps
            // it with its own unit instead of leaving it at the end of the previous one.
            starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    // The end mark gives the last unit an upper bound, which is why the loop below stops one entry
    // early.
    starts.push_back(es.size());
    Bytes out;
    std::set<int> seen;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        size_t at = starts[k];
        // In a three-byte start code the third byte is already the 1; otherwise the header lies
        // one byte further.
        size_t header = at + (es[at + 2] == 1 ? 3 : 4);
        int type = (es[header] >> 1) & 0x3F;
        // insert() reports false from the second unit of a type on, so the first VPS, SPS and PPS
        // stay and repetitions are skipped. Only the type is compared, which suits a stream with
        // one set of each.
        if (type >= 32 && type <= 34 && !seen.insert(type).second) continue;
        out.insert(out.end(), es.begin() + static_cast<std::ptrdiff_t>(at),
                   es.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]));
    }
    return out;
}

struct H265Case {
    const char* name;
    const char* send;
    std::vector<int> kinds;  // 0 single NAL, 48 AP, 49 FU
};

class H265PeerTest : public ReassemblyPeerTest, public ::testing::WithParamInterface<H265Case> {};

// Parameter sets travel only with the first IDR; the later IDRs get the
// stored ones.
TEST_P(H265PeerTest, DecodesAsFfmpegsOwnStream) {
    if (!haveEncoder("libx265")) {
        QZ_SKIP_WITHOUT_PEER("no libx265");
    }
    const H265Case& c = GetParam();
    // Fixed, closed groups of ten pictures: the 50 frames contain several IDRs, and no picture
    // refers across one.
    make("enc.hevc", "-f lavfi -i testsrc=size=320x240:r=25:d=2 -c:v libx265 -pix_fmt yuv420p -x265-params "
                     "keyint=10:min-keyint=10:scenecut=0:open-gop=0:bframes=2:log-level=error -f hevc");
    // The thinned stream is both what gets sent and what is decoded as reference, so the two sides
    // start from the same bytes.
    writeFile(dir / "ref.hevc", withParamSetsOnce(readFile(dir / "enc.hevc")));
    std::vector<int> ref_types = annexBTypes(readFile(dir / "ref.hevc"), true);
    // Checks the premise of the test: exactly one SPS but several key pictures, so the later ones
    // depend on the stored sets.
    ASSERT_EQ(std::count(ref_types.begin(), ref_types.end(), 33), 1);
    ASSERT_GT(std::count_if(ref_types.begin(), ref_types.end(), [](int t) { return t >= 19 && t <= 21; }), 1);

    RtpCapture cap = send("-i " + path("ref.hevc") + " -c copy " + c.send);
    std::vector<RtpPacket> packets = ordered(cap);
    std::set<int> kinds;
    for (const auto& p : packets) {
        int k = h265PacketKind(p);
        // Types up to 40 are folded to 0, as is the -1 of a payload too short for a header; 48 and
        // 49 keep their numbers.
        kinds.insert(k <= 40 ? 0 : k);
    }
    for (int k : c.kinds) EXPECT_TRUE(kinds.count(k)) << "no packet of kind " << k << " in the capture";

    stmp_video_info info{};
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToH265(head, n, &info); }, &info);
    for (const auto& p : packets) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    Bytes es = frames.stream();
    writeFile(dir / "ours.hevc", es);
    // The reference has the sets only once, so those in front of the later key pictures must have
    // been inserted by the routine.
    expectParamSetsBeforeKeyFrames(es, true);
    expectSameDecode("-i " + path("ours.hevc"), "-i " + path("ref.hevc"));

    int keys = 0;
    for (const auto& f : frames.frames()) keys += f.frame_type == STMP_FRAME_I;
    EXPECT_EQ(keys, keyPackets("ref.hevc"));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
}

INSTANTIATE_TEST_SUITE_P(Modes, H265PeerTest,
                         ::testing::Values(H265Case{"single_ap", "", {0, 48}},
                                           H265Case{"fu", "-packetsize 300", {48, 49}}),
                         [](const ::testing::TestParamInfo<H265Case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- JPEG

// The standard tables in natural order, for an encoder whose tables equal
// what a receiver derives from Q.
const int kLumaNatural[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                              14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                              18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                              49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Row by row like the luma table. matrixForQ keeps that order, which is also the one ffmpeg's
// matrix options take.
const int kChromaNatural[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Scales a table by the usual JPEG quality rule: below 50 the factor is 5000 / q percent, from 50
// on 200 - 2q. For q 76 it is 48, so 16 becomes (768 + 50) / 100 = 8 and 99 becomes 48. q must not
// be 0; the callers use that value for "no Q" and do not come here with it.
std::string matrixForQ(const int* table, int q) {
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    std::string out;
    for (int i = 0; i < 64; ++i) {
        // Adding 50 rounds to the nearest integer. The clamp keeps entries within one byte and
        // above 0, which is not a legal quantizer.
        int v = std::clamp((table[i] * scale + 50) / 100, 1, 255);
        out += (i ? "," : "") + std::to_string(v);
    }
    return out;
}

// Type 1 (4:2:0): ffmpeg's payloader takes no other.
struct JpegCase {
    const char* name;
    int q;                 // 0: as sent (tables in band); else the Q put into every packet
    bool restart;          // slice threads give restart markers; their header is added to every packet
};

class JpegPeerTest : public ReassemblyPeerTest, public ::testing::WithParamInterface<JpegCase> {};

// Rewrites ffmpeg's packets: Q below 128 instead of the table header, or a
// restart marker header for a stream with restart markers.
Bytes rewriteJpeg(const RtpPacket& p, const Bytes& datagram, int q, int restart_interval) {
    // Works only if p was parsed from this very datagram, because the RTP header's length is the
    // distance between the two pointers. The payload must hold at least the eight bytes of the
    // main JPEG header.
    size_t header = static_cast<size_t>(p.payload - datagram.data());
    Bytes out(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(header));
    const uint8_t* main = p.payload;
    Bytes body(p.payload + 8, p.payload + p.payload_len);
    // 24-bit position of the fragment within the frame's scan data. It is left as it is, since
    // adding or removing headers does not move the scan data.
    uint32_t offset = (uint32_t(main[1]) << 16) | (uint32_t(main[2]) << 8) | main[3];
    // Q values from 128 on announce tables in band, and only the frame's first fragment, the one
    // at offset 0, carries their header.
    if (main[5] >= 128 && offset == 0) {
        size_t qlen = (size_t(body[2]) << 8) | body[3];
        // Removes the four fixed bytes and the tables: with two 8-bit tables qlen is 128, so 132
        // bytes go. With q 0 the tables stay in the body.
        if (q) body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(4 + qlen));
    }
    Bytes m(main, main + 8);
    if (q) m[5] = uint8_t(q);
    if (restart_interval) {
        // Adding 64 to the type announces a restart marker header: type 1 becomes 65.
        m[4] |= 0x40;
        // Every packet: the interval, then F and L set with count 0x3FFF.
        m.insert(m.end(), {uint8_t(restart_interval >> 8), uint8_t(restart_interval), 0xFF, 0xFF});
    }
    // The restart header sits at the end of m, so it lands between the main header and the table
    // header that may open the body, the order a receiver expects.
    out.insert(out.end(), m.begin(), m.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Looks for the DRI segment (FF DD): two length bytes follow the marker, then the 16-bit interval.
// The search ends at the start of scan (FF DA), so only the first picture's headers count, and 0
// means no restart markers.
int restartInterval(const Bytes& jpeg) {
    for (size_t i = 0; i + 5 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) break;
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDD) return (jpeg[i + 4] << 8) | jpeg[i + 5];
    }
    return 0;
}

TEST_P(JpegPeerTest, DecodesAsFfmpegsOwnStream) {
    const JpegCase& c = GetParam();
    // RTP carries no Huffman tables, so the encoder has to use the standard ones a receiver
    // assumes. The duplicated matrix makes it write separate luma and chroma tables even when they
    // are equal.
    std::string args = std::string("-f lavfi -i testsrc=size=320x240:r=25:d=1 -c:v mjpeg -huffman default "
                                   "-force_duplicated_matrix 1 -pix_fmt yuvj420p");
    if (c.q) {
        // The mjpeg encoder multiplies the matrices by the scale and divides by 8, so -qscale:v 8
        // leaves them unchanged and the stream uses exactly the tables that belong to Q.
        args += " -qscale:v 8 -intra_matrix " + matrixForQ(kLumaNatural, c.q) + " -chroma_intra_matrix " +
                matrixForQ(kChromaNatural, c.q);
    }
    // One thread gives a stream without restart markers, the counterpart the interval check below
    // relies on.
    args += c.restart ? " -threads 4 -thread_type slice" : " -threads 1";
    make("ref.mjpeg", args + " -f mjpeg");
    Bytes ref = readFile(dir / "ref.mjpeg");
    int interval = restartInterval(ref);
    // Makes sure the encoder really behaved as the case assumes before anything is sent.
    if (c.restart) {
        ASSERT_GT(interval, 0) << "the reference has no restart markers";
    } else {
        ASSERT_EQ(interval, 0);
    }

    RtpCapture cap = send("-i " + path("ref.mjpeg") + " -c copy");
    std::vector<Bytes> rewritten;
    std::vector<RtpPacket> packets;
    for (const Bytes& d : cap.datagrams) {
        RtpPacket p;
        if (!stmp_test::parseRtp(d, p)) continue;
        if (c.q || c.restart) {
            rewritten.push_back(rewriteJpeg(p, d, c.q, interval));
        } else {
            rewritten.push_back(d);
        }
    }
    // A second parse is needed because the packets of the first loop point into the captured
    // datagrams, not into the rewritten copies. It runs once the rewritten list is complete.
    for (const Bytes& d : rewritten) {
        RtpPacket p;
        ASSERT_TRUE(stmp_test::parseRtp(d, p));
        packets.push_back(p);
    }
    ASSERT_FALSE(packets.empty());
    // The mask drops the restart bit, so types 1 and 65 both pass.
    EXPECT_EQ(packets[0].payload[4] & 0x3F, 1);
    // Q must be 128 or more exactly when the tables travel in band.
    EXPECT_EQ(packets[0].payload[5] >= 128, c.q == 0);

    stmp_video_info info{};
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToJpeg(head, n, &info); }, &info, true);
    for (const auto& p : packets) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    // One second at 25 frames a second.
    ASSERT_EQ(frames.frames().size(), 25u);
    for (const auto& f : frames.frames()) EXPECT_EQ(f.frame_type, uint32_t(STMP_FRAME_JPEG));
    writeFile(dir / "ours.mjpeg", frames.stream());
    expectSameDecode("-f mjpeg -i " + path("ours.mjpeg"), "-f mjpeg -i " + path("ref.mjpeg"));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    // The rebuilt picture header must state the interval the packets announced, or 0 when there
    // was none.
    EXPECT_EQ(restartInterval(frames.frames()[0].data), interval);
}

// Covers both table sources, in band and derived from Q, each with and without restart markers.
INSTANTIATE_TEST_SUITE_P(Types, JpegPeerTest,
                         ::testing::Values(JpegCase{"tables", 0, false}, JpegCase{"q76", 76, false},
                                           JpegCase{"restart", 0, true}, JpegCase{"q76_restart", 76, true}),
                         [](const ::testing::TestParamInfo<JpegCase>& i) { return std::string(i.param.name); });

// ffmpeg sends no 4:2:2 JPEG; GStreamer's payloader does. Its encoder's
// tables at quality 76 are the ones a receiver derives from Q 76.
TEST_F(ReassemblyPeerTest, JpegType0FromGStreamer) {
    if (!haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("GStreamer not installed");
    }
    // First the packets as sent, with tables in band, then the same kind of stream with the tables
    // removed and Q 76 in their place.
    for (int q : {0, 76}) {
        SCOPED_TRACE(q);
        // The tee writes the encoder's pictures to the reference file and hands the same ones to
        // the payloader. The queues give each branch a thread of its own, and sync=false sends
        // without waiting for the clock.
        RtpCapture cap = sendWith(
            "gst-launch-1.0 -q videotestsrc num-buffers=25 ! "
            "video/x-raw,format=Y42B,width=320,height=240,framerate=25/1 ! jpegenc quality=76 ! tee name=t "
            "t. ! queue ! filesink location=" + path("ref.mjpeg") + " "
            "t. ! queue ! rtpjpegpay ! udpsink host=127.0.0.1 port=PORT sync=false 2>&1");
        std::vector<Bytes> rewritten;
        for (const Bytes& d : cap.datagrams) {
            RtpPacket p;
            if (stmp_test::parseRtp(d, p)) rewritten.push_back(q ? rewriteJpeg(p, d, q, 0) : d);
        }
        stmp_video_info info{};
        FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToJpeg(head, n, &info); }, &info,
                              true);
        for (const Bytes& d : rewritten) {
            RtpPacket p;
            ASSERT_TRUE(stmp_test::parseRtp(d, p));
            // Type 0 is the 4:2:2 layout, which Y42B input leads to.
            EXPECT_EQ(p.payload[4] & 0x3F, 0);
            EXPECT_EQ(p.payload[5] >= 128, q == 0);
            frames.put(p);
        }
        frames.finish();
        EXPECT_TRUE(frames.errors().empty());
        ASSERT_EQ(frames.frames().size(), 25u);
        writeFile(dir / "ours.mjpeg", frames.stream());
        expectSameDecode("-f mjpeg -i " + path("ours.mjpeg"), "-f mjpeg -i " + path("ref.mjpeg"));
    }
}

// ---------------------------------------------------------------- MPEG-4 Visual

// The configuration only in the SDP: every I frame gets it in front.
TEST_F(ReassemblyPeerTest, Mpeg4ConfigurationFromSdpPrecedesEveryIFrame) {
    // Matroska stores the configuration in its codec header, so it is the SDP that brings it to
    // the receiver.
    make("ref.mkv", "-f lavfi -i testsrc=size=320x240:r=25:d=2 -c:v mpeg4 -g 10 -bf 1 -f matroska");
    RtpCapture cap = send("-i " + path("ref.mkv") + " -c copy -packetsize 600");
    std::vector<RtpPacket> packets = ordered(cap);
    Bytes config = hex(fmtpValue(cap.sdp, "config"));
    // Four bytes would be no more than a start code.
    ASSERT_GT(config.size(), 4u) << cap.sdp;

    stmp_video_info info{};
    // Goes in before the first packet, in the same fields that hold the H.264 parameter sets.
    std::copy(config.begin(), config.end(), info.param_sets);
    info.param_sets_len = static_cast<int32_t>(config.size());
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToMpeg4(head, n, &info); }, &info);
    for (const auto& p : packets) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    int i_frames = 0;
    for (const auto& f : frames.frames()) {
        if (f.frame_type != STMP_FRAME_I) continue;
        ++i_frames;
        // Must be an ASSERT: std::equal below reads config.size() bytes of the frame.
        ASSERT_GE(f.data.size(), config.size());
        EXPECT_TRUE(std::equal(config.begin(), config.end(), f.data.begin())) << "I frame " << i_frames;
    }
    EXPECT_EQ(i_frames, keyPackets("ref.mkv"));
    writeFile(dir / "ours.m4v", frames.stream());
    expectSameDecode("-f m4v -i " + path("ours.m4v"), "-i " + path("ref.mkv"));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
}

// The configuration in band, before each I frame, as the encoder writes it.
TEST_F(ReassemblyPeerTest, Mpeg4InBandConfiguration) {
    make("ref.m4v", "-f lavfi -i testsrc=size=176x144:r=25:d=2 -c:v mpeg4 -g 10 -f m4v");
    RtpCapture cap = send("-i " + path("ref.m4v") + " -c copy");
    // Nothing is taken from the SDP here, so the size checked at the end has to come from the
    // configuration in the stream.
    stmp_video_info info{};
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToMpeg4(head, n, &info); }, &info);
    for (const auto& p : ordered(cap)) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    writeFile(dir / "ours.m4v", frames.stream());
    expectSameDecode("-f m4v -i " + path("ours.m4v"), "-f m4v -i " + path("ref.m4v"));
    EXPECT_EQ(info.width, 176);
    EXPECT_EQ(info.height, 144);
}

// ---------------------------------------------------------------- audio

struct AacCase {
    int rate;
    int channels;
};

class AacPeerTest : public ReassemblyPeerTest, public ::testing::WithParamInterface<AacCase> {};

TEST_P(AacPeerTest, AdtsDecodesAsFfmpegsOwnStream) {
    const AacCase& c = GetParam();
    std::string layout = c.channels == 1 ? "mono" : "stereo";
    // The encoder gets the rate and layout that are later handed to RtpToAac, so the ADTS headers
    // describe the stream correctly.
    make("ref.mka", "-f lavfi -i sine=f=440:d=1:r=" + std::to_string(c.rate) + " -af aformat=channel_layouts=" +
                        layout + " -c:a aac -f matroska");
    // One access unit per packet.
    RtpCapture cap = send("-i " + path("ref.mka") + " -c copy -max_delay 0");
    std::vector<RtpPacket> packets = ordered(cap);
    for (const auto& p : packets) {
        // Two bytes give the length of the AU-headers and two more hold the one header.
        ASSERT_GE(p.payload_len, 4);
        // That length counts bits: 16 is one 16-bit header, two access units would give 32.
        EXPECT_EQ((p.payload[0] << 8) | p.payload[1], 16) << "one AU-header per packet";
    }
    // Rate and channel count are passed in because these packets do not state them, yet an ADTS
    // header needs both.
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToAac(head, n, c.rate, c.channels); });
    for (const auto& p : packets) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    writeFile(dir / "ours.aac", frames.stream());
    // With one access unit a packet the number of packets is also the number of frames to expect.
    expectSameDecodeOfSent("-f aac -i " + path("ours.aac"), "-i " + path("ref.mka"), packets.size());
}

// ffmpeg's default packs several access units a packet: each comes out as
// an ADTS frame of its own, and they decode as ffmpeg's own stream.
TEST_F(ReassemblyPeerTest, AacWithSeveralAccessUnitsAPacketDecodesAsFfmpegsOwnStream) {
    make("ref.mka", "-f lavfi -i sine=f=440:d=1 -c:a aac -f matroska");
    RtpCapture cap = send("-i " + path("ref.mka") + " -c copy");
    // The sine source gives 44100 Hz mono by default, hence these arguments.
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToAac(head, n, 44100, 1); });
    std::vector<RtpPacket> packets = ordered(cap);
    size_t several = 0;
    for (const auto& p : packets) {
        ASSERT_GE(p.payload_len, 2);
        // More than 16 bits of AU-headers means at least two access units in the packet.
        several += ((p.payload[0] << 8) | p.payload[1]) > 16 ? 1 : 0;
        frames.put(p);
    }
    frames.finish();
    // Without such a packet the test would repeat the one above and prove nothing new.
    EXPECT_GT(several, 0u) << "ffmpeg packed one access unit a packet";
    EXPECT_TRUE(frames.errors().empty());
    writeFile(dir / "ours.aac", frames.stream());
    expectSameDecodeOfSent("-f aac -i " + path("ours.aac"), "-i " + path("ref.mka"), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, AacPeerTest,
                         ::testing::Values(AacCase{44100, 1}, AacCase{48000, 2}, AacCase{16000, 1},
                                           AacCase{8000, 2}),
                         [](const ::testing::TestParamInfo<AacCase>& i) {
                             // Gives names such as 44100_1.
                             return std::to_string(i.param.rate) + "_" + std::to_string(i.param.channels);
                         });

TEST_F(ReassemblyPeerTest, MpegAudioDecodesAsFfmpegsOwnStream) {
    struct Case {
        const char* encode;
        const char* send;
        const char* format;
        uint8_t layer;
        // Expected in info after reassembly; the rows pair 44100 Hz with 8, 48000 Hz with 9 and
        // 22050 Hz with 6.
        uint8_t rate_code;
        int16_t channels;
    };
    const Case cases[] = {
        {"-ar 44100 -ac 2 -c:a mp2", "", "mp2", 2, 8, 2},
        {"-ar 48000 -ac 1 -c:a mp2", "", "mp2", 2, 9, 1},
        // No Xing frame: the RTP sender does not send it either.
        {"-ar 22050 -ac 1 -c:a libmp3lame -write_xing 0", "-packetsize 125", "mp3", 3, 6, 1},
        // Several frames a packet.
        {"-ar 22050 -ac 1 -c:a libmp3lame -write_xing 0", "", "mp3", 3, 6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encode);
        // Drops just this row instead of skipping the test, so the mp2 rows, which use ffmpeg's
        // built-in encoder, still run.
        if (std::string(c.format) == "mp3" && !haveEncoder("libmp3lame")) continue;
        std::string ref = std::string("ref.") + c.format;
        make(ref, std::string("-f lavfi -i sine=f=440:d=1 ") + c.encode + " -f " + c.format);
        RtpCapture cap = send("-i " + path(ref) + " -c copy " + c.send);
        stmp_mpa_info info{};
        FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToMpa(head, n, &info); });
        std::vector<RtpPacket> packets = ordered(cap);
        for (const auto& p : packets) frames.put(p);
        frames.finish();
        EXPECT_TRUE(frames.errors().empty());
        writeFile(dir / "ours.mpa", frames.stream());
        // The mp3 demuxer reads both layers. The exact packet count applies to the mp2 rows and to
        // the row with a packet size; the last row has empty send options, so it passes 0 for
        // several frames a packet.
        expectSameDecodeOfSent("-f mp3 -i " + path("ours.mpa"), "-f mp3 -i " + path(ref),
                               (std::string(c.format) == "mp2" || *c.send) ? packets.size() : 0);
        EXPECT_EQ(info.layer, c.layer);
        EXPECT_EQ(info.sample_rate_code, c.rate_code);
        EXPECT_EQ(info.channels, c.channels);
    }
}

TEST_F(ReassemblyPeerTest, L16PassesThrough) {
    // L16 travels in network byte order, so big-endian files on both sides need no swapping and
    // the payload can be compared as it is.
    make("ref.raw", "-f lavfi -i sine=f=440:d=1:r=44100 -ac 2 -f s16be");
    RtpCapture cap = send("-f s16be -ar 44100 -ac 2 -i " + path("ref.raw") + " -c:a pcm_s16be");
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToFrame(head, n, nullptr); });
    for (const auto& p : ordered(cap)) frames.put(p);
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    writeFile(dir / "ours.raw", frames.stream());
    expectSameDecode("-f s16be -ar 44100 -ac 2 -i " + path("ours.raw"), "-f s16be -ar 44100 -ac 2 -i " + path("ref.raw"));
}

// ---------------------------------------------------------------- Vorbis

uint32_t oggCrc(const Bytes& page) {
    // Ogg's checksum starts at 0, takes the highest bit first and has no final inversion, so a
    // common zlib-style CRC-32 would not match.
    uint32_t crc = 0;
    for (uint8_t b : page) {
        crc ^= uint32_t(b) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// An Ogg stream, one packet a page.
class OggWriter {
public:
    void page(const Bytes& packet, int64_t granule, uint8_t flags) {
        // Capture pattern, version 0 and the page flags; everything after it is written with the
        // lowest byte first.
        Bytes p = {'O', 'g', 'g', 'S', 0, flags};
        for (int i = 0; i < 8; ++i) p.push_back(uint8_t(uint64_t(granule) >> (8 * i)));
        // Serial number, page number and a zero in place of the checksum, which is computed over
        // the page with that field cleared.
        for (uint32_t v : {0x51A7u, m_seq++, 0u}) {
            for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
        }
        // A packet's length is a run of 255s ended by a smaller value: 600 bytes give 255, 255,
        // 90. For 510 bytes the closing 0 is still required, or the packet would count as
        // continued on the next page.
        Bytes lacing(packet.size() / 255, 255);
        lacing.push_back(uint8_t(packet.size() % 255));
        // The count has to fit one byte, which limits a packet to 65024 bytes.
        p.push_back(uint8_t(lacing.size()));
        p.insert(p.end(), lacing.begin(), lacing.end());
        p.insert(p.end(), packet.begin(), packet.end());
        uint32_t crc = oggCrc(p);
        // The checksum field lies at 4 + 1 + 1 + 8 + 4 + 4 = 22.
        for (int i = 0; i < 4; ++i) p[22 + size_t(i)] = uint8_t(crc >> (8 * i));
        m_out.insert(m_out.end(), p.begin(), p.end());
    }
    const Bytes& bytes() const { return m_out; }

private:
    uint32_t m_seq = 0;
    Bytes m_out;
};

// Pieces behind 16-bit little-endian lengths.
std::vector<Bytes> lengthPrefixed(const uint8_t* p, size_t n) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 2 <= n) {
        size_t len = p[at] | (size_t(p[at + 1]) << 8);
        at += 2;
        // A length beyond the remaining bytes ends the walk; the pieces before it are kept.
        // Callers notice by checking how many they got.
        if (len > n - at) break;
        out.emplace_back(p + at, p + at + len);
        at += len;
    }
    return out;
}

// Headers from the SDP's packed configuration, packets from our frames, and
// the end positions of ffmpeg's own packets as granule positions.
TEST_F(ReassemblyPeerTest, VorbisDecodesAsFfmpegsOwnStream) {
    if (!haveEncoder("libvorbis")) {
        QZ_SKIP_WITHOUT_PEER("no libvorbis");
    }
    make("ref.ogg", "-f lavfi -i sine=f=440:d=1:r=44100 -c:a libvorbis -f ogg");
    // One Vorbis packet an RTP packet, as the routine requires.
    RtpCapture cap = send("-i " + path("ref.ogg") + " -c copy -max_delay 0");
    std::string packed = fmtpValue(cap.sdp, "configuration");
    ASSERT_FALSE(packed.empty()) << cap.sdp;
    Bytes config_bytes = base64(packed);
    stmp_vorbis_config config{};
    ASSERT_EQ(T.VorbisAnalyse(config_bytes.data(), static_cast<int32_t>(config_bytes.size()), &config), 0);
    // Going through uint16_t reads the length as unsigned, so one above 32767 cannot turn into a
    // huge size_t.
    std::vector<Bytes> headers = lengthPrefixed(config.config, size_t(uint16_t(config.config_len)));
    // The inserted header is type 3, "vorbis", an empty vendor string, zero comments and the
    // framing bit. It goes to index 1 because the decoder expects it between identification and
    // setup.
    if (headers.size() == 2) {
        // The sender leaves the comment header out; a decoder wants an empty one.
        headers.insert(headers.begin() + 1, Bytes{3, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1});
    }
    ASSERT_EQ(headers.size(), 3u) << "identification, comment and setup headers";

    std::vector<RtpPacket> packets = ordered(cap);
    // Starts with the identifier of the SDP's configuration, which ties the packets to the headers
    // used here.
    int32_t ident = static_cast<int32_t>(config.ident);
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToVorbis(head, n, &ident); });
    for (const auto& p : packets) {
        // The low four bits of the fourth payload byte count the complete Vorbis packets; the mask
        // removes the fragment and data type bits.
        EXPECT_EQ(p.payload[3] & 0x0F, 1) << "one Vorbis packet per RTP packet";
        frames.put(p);
    }
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());

    std::string ends = capture("ffprobe -v error -select_streams 0 -show_entries packet=pts,duration -of csv=p=0 " +
                               path("ref.ogg"));
    std::vector<int64_t> granules;
    std::istringstream lines(ends);
    std::string line;
    while (std::getline(lines, line)) {
        long long pts = 0, duration = 0;
        // A granule position marks the end of a packet, hence start plus duration. Lines without
        // two numbers are passed over.
        if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &duration) == 2) granules.push_back(pts + duration);
    }
    // Keeps granules[i] below in range; the reference may have more packets than were sent.
    ASSERT_GE(granules.size(), frames.frames().size());

    OggWriter ogg;
    // Flag 0x02 marks the first page of the stream and 0x04, set further down, the last one.
    // Header pages have position 0, as they contain no samples.
    ogg.page(headers[0], 0, 0x02);
    ogg.page(headers[1], 0, 0);
    ogg.page(headers[2], 0, 0);
    for (size_t i = 0; i < frames.frames().size(); ++i) {
        const Bytes& f = frames.frames()[i].data;
        // The routine's output keeps a 16-bit length before each packet, which an Ogg page must
        // not contain.
        std::vector<Bytes> one = lengthPrefixed(f.data(), f.size());
        ASSERT_EQ(one.size(), 1u);
        ogg.page(one[0], granules[i], i + 1 == frames.frames().size() ? 0x04 : 0);
    }
    writeFile(dir / "ours.ogg", ogg.bytes());
    // Passes 0 because the first Vorbis packet yields no samples by itself, so decoded frames and
    // packets need not be equal in number.
    expectSameDecodeOfSent("-i " + path("ours.ogg"), "-i " + path("ref.ogg"), 0);
}

// ---------------------------------------------------------------- assist frame

// ffmpeg carries the assist frames as 8-bit samples, one frame an RTP packet.
TEST_F(ReassemblyPeerTest, AssistFramesFromOpaquePayloads) {
    Bytes source, expected;
    for (int i = 0; i < 12; ++i) {
        // Eight header bytes, the first being the kind and the last the frame's number, then 1016
        // data bytes: 1024 in all.
        Bytes frame = {5, 0, 0, 0, 0, 0, 0, uint8_t(i)};
        // The start value differs from frame to frame and wraps at 256, so swapped or repeated
        // frames would change the result.
        for (int k = 0; k < 1016; ++k) frame.push_back(uint8_t(i * 31 + k));
        source.insert(source.end(), frame.begin(), frame.end());
        // Only the data behind the eight header bytes is expected back.
        expected.insert(expected.end(), frame.begin() + 8, frame.end());
    }
    writeFile(dir / "assist.raw", source);
    // One byte a sample and the same sample format on both sides pass the file's bytes through
    // unchanged; at 25600 Hz a frame of 1024 bytes lasts 40 ms.
    RtpCapture cap = send("-f u8 -ar 25600 -ac 1 -i " + path("assist.raw") + " -c:a pcm_u8 -max_delay 0");
    // Starts at a value the frames do not use, so the 5 checked at the end must have been written
    // by the routine.
    uint8_t kind = 255;
    FrameCollector frames([&](stmp_node* head, int32_t n) { return T.RtpToAssistFrame(head, n, &kind); });
    for (const auto& p : ordered(cap)) {
        // Each packet has to hold exactly one frame, otherwise the header would not be at the
        // start of the payload.
        ASSERT_EQ(p.payload_len, 1024);
        frames.put(p);
    }
    frames.finish();
    EXPECT_TRUE(frames.errors().empty());
    EXPECT_EQ(frames.frames().size(), 12u);
    EXPECT_EQ(kind, 5);
    EXPECT_TRUE(frames.stream() == expected);
}

}  // namespace
