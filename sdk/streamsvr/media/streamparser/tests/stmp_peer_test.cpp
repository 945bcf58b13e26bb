// Headers made by ffmpeg, read by our parsers and compared with ffprobe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stmp_bit_writer.h"
#include "streamsvr_streamparser/stmp.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using stmp_test::ExactBuffer;

// Calls through T test the entries of the public function table; calls to stmp_ functions by name
// test the direct interface. Several tests use both on the same stream and expect the same answer.
const stmp_function_table_t& T = stmp_function_table;

using testsupport::capture;
using testsupport::haveProgram;
using testsupport::readFile;

// Each test encodes a short clip into its own directory, then reads it twice: once with our
// parsers and once with ffprobe, whose answer is the reference.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The check sits in the shared setup, so the Vorbis test needs ffprobe installed as well,
        // though it runs only ffmpeg.
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
        }
        // A fatal failure in SetUp keeps the test body from running, so a test never sees an unset
        // dir.
        ASSERT_TRUE(tmp.make("stmp_peer"));
        dir = tmp.path();
    }

    // Encodes a few frames of the test pattern; returns the elementary stream.
    Bytes encode(const std::string& name, const std::string& args) {
        fs::path out = dir / name;
        // The output path has to come last, since ffmpeg applies the options in args to the file
        // that follows them. Joining stderr to stdout puts the encoder's own message into the
        // failure text below.
        std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "' 2>&1";
        std::string log = capture(cmd);
        EXPECT_TRUE(fs::exists(out)) << cmd << "\n" << log;
        return readFile(out);
    }

    std::pair<int, int> probeSize(const std::string& name) {
        std::string s = capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                                (dir / name).string() + "'");
        int w = 0, h = 0;
        // Output such as "1920,1080" gives {1920, 1080}. Text that doesn't parse leaves zeros,
        // which the H.264, H.265 and MPEG-4 tests stop on before they compare anything.
        std::sscanf(s.c_str(), "%d,%d", &w, &h);
        return {w, h};
    }

    struct ProbedFrame {
        long pos;
        char type;
        int key;
    };

    // Frames in decode order (sorted by their position in the stream).
    std::vector<ProbedFrame> probeFrames(const std::string& name) {
        std::string s = capture("ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos,pict_type,key_frame "
                                "-of csv=p=0 '" +
                                (dir / name).string() + "'");
        std::vector<ProbedFrame> frames;
        std::istringstream in(s);
        std::string line;
        while (std::getline(in, line)) {
            // Fields come in the order ffprobe keeps them: key_frame, pkt_pos, pict_type.
            int key = 0;
            long pos = 0;
            char type = 0;
            // All three fields must parse: "1,48,I" becomes {48, 'I', 1}, while a line whose
            // position isn't a number is dropped and shows up later as a missing frame.
            if (std::sscanf(line.c_str(), "%d,%ld,%c", &key, &pos, &type) == 3) frames.push_back({pos, type, key});
        }
        // ffprobe lists frames in display order, but the tests walk the stream in coded order.
        // With B frames these differ: a stream holding I P B is displayed as I B P.
        std::sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.pos < b.pos; });
        return frames;
    }

    testsupport::TempDir tmp;
    fs::path dir;
};

// A half-open range [start, end) of offsets into the stream, without the start code; the bytes are
// still escaped.
struct Nal {
    size_t start;  // first byte of the NAL header
    size_t end;
    // True when a zero byte stands before 00 00 01, which makes it a 4-byte start code.
    bool longCode;
};

std::vector<Nal> splitAnnexB(const Bytes& es) {
    std::vector<Nal> nals;
    for (size_t i = 0; i + 2 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            // The zero of a 4-byte start code must not count as the last byte of the NAL before
            // it. With 65 AA 00 00 00 01 and 65 at offset 3, the match is at i = 6, es[5] is zero,
            // and end becomes 5, just past AA.
            if (!nals.empty()) nals.back().end = (i > 0 && es[i - 1] == 0) ? i - 1 : i;
            // The end is provisional: the next start code moves it back, and the last NAL keeps
            // the end of the stream.
            nals.push_back({i + 3, es.size(), i > 0 && es[i - 1] == 0});
            // Together with the loop's own step this resumes at the NAL's first byte.
            i += 2;
        }
    }
    return nals;
}

// Takes out the 03 bytes that keep start codes from appearing inside a NAL. The buffer returned in
// out belongs to the caller, so it is copied and then freed here.
Bytes unescape(const uint8_t* p, size_t n) {
    stmp_buffer out{};
    EXPECT_EQ(stmp_remove_emulation_prevention(p, static_cast<int32_t>(n), &out), 0);
    Bytes b(out.data, out.data + out.len);
    std::free(out.data);
    return b;
}

char h264Letter(int32_t slice_type) {
    switch (slice_type % 5) {
        case 0: return 'P';
        case 1: return 'B';
        case 2: return 'I';
        default: return '?';
    }
}

TEST_F(PeerTest, H264SizeFrameTypesAndKeyFrames) {
    // 1080 isn't a multiple of 16, so the coded height is 1088 and 8 rows are cropped. The crop
    // unit depends on chroma format and interlacing: 4 units of 2 rows for progressive 4:2:0, 2
    // units of 4 when interlaced, 8 units of 1 for 4:4:4.
    struct Case {
        const char* name;
        const char* args;
        bool interlaced;
    } cases[] = {
        {"crop.h264", "-pix_fmt yuv420p -c:v libx264 -bf 2", false},
        {"444.h264", "-pix_fmt yuv444p -c:v libx264 -bf 2", false},
        {"422.h264", "-pix_fmt yuv422p -c:v libx264", false},
        {"422i.h264", "-pix_fmt yuv422p -c:v libx264 -flags +ildct", true},
        {"ildct.h264", "-pix_fmt yuv420p -c:v libx264 -flags +ildct", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes es = encode(c.name, std::string("-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 5 ") + c.args +
                                      " -f h264");
        auto [pw, ph] = probeSize(c.name);
        ASSERT_EQ(pw, 1920);
        ASSERT_EQ(ph, 1080);
        std::vector<Nal> nals = splitAnnexB(es);
        // The low five bits of the first byte hold the NAL type; 7 is the sequence parameter set.
        auto sps = std::find_if(nals.begin(), nals.end(), [&](const Nal& n) { return (es[n.start] & 0x1F) == 7; });
        ASSERT_NE(sps, nals.end());
        // The parameter set goes in with its header byte, while the slices below start one byte
        // later. Both are passed still escaped.
        ExactBuffer spsBuf(Bytes(es.begin() + sps->start, es.begin() + sps->end));
        int32_t w = 0, h = 0, reserved = 0, frameMbsOnly = -1;
        // The return value is the width in bits of frame_num, at least 4 by the standard. The
        // field flag check below needs it, because frame_num comes before that flag in the slice
        // header.
        int32_t log2MaxFrameNum = T.ParseH264Sps(spsBuf.data(), spsBuf.len(), &w, &h, &reserved, &frameMbsOnly);
        ASSERT_GE(log2MaxFrameNum, 4);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
        EXPECT_EQ(frameMbsOnly, c.interlaced ? 0 : 1);
        int32_t ew = 0, eh = 0, eflag = -1;
        EXPECT_EQ(stmp_es_h264_size(es.data(), static_cast<int32_t>(es.size()), &ew, &eh, &eflag), log2MaxFrameNum);
        EXPECT_EQ(ew, 1920);
        EXPECT_EQ(eh, 1080);

        // One access unit per slice: everything since the previous slice.
        std::vector<ProbedFrame> probed = probeFrames(c.name);
        std::string ourTypes, probedTypes;
        std::vector<int> ourKeys, probedKeys;
        size_t auStart = 0;
        bool idrBehindShortCode = false;
        for (const Nal& n : nals) {
            int type = es[n.start] & 0x1F;
            // Types 1 and 5 are non-IDR and IDR slices. Other NALs leave auStart alone, so
            // parameter sets and SEI fall into the access unit of the slice that follows. One
            // letter per slice matches one per frame only while the encoder writes single-slice
            // pictures.
            if (type != 1 && type != 5) continue;
            ExactBuffer slice(Bytes(es.begin() + n.start + 1, es.begin() + n.end));
            ourTypes += h264Letter(T.GetH264SliceType(slice.data(), slice.len()));
            if (c.interlaced) {
                // Interlaced coding here is per macroblock pair: frame pictures.
                EXPECT_EQ(T.GetH264FieldPicFlag(slice.data(), slice.len(), log2MaxFrameNum), 0);
            }
            // The NAL's end leaves out the leading zero of a following 4-byte start code, so the
            // next access unit begins with its start code whole.
            size_t auEnd = n.end;
            ExactBuffer au(Bytes(es.begin() + auStart, es.begin() + auEnd));
            // The letter is checked against ffprobe's key_frame flag, not its picture type, so 'I'
            // is expected for key frames alone.
            ourKeys.push_back(stmp_es_h264_frame_letter(au.data(), au.len()) == 'I');
            if (type == 5 && !n.longCode) idrBehindShortCode = true;
            auStart = auEnd;
        }
        for (const ProbedFrame& f : probed) {
            probedTypes += f.type;
            probedKeys.push_back(f.key);
        }
        EXPECT_EQ(ourTypes, probedTypes);
        EXPECT_EQ(ourKeys, probedKeys);
        EXPECT_EQ(probedKeys.front(), 1);
        // The encoder puts its IDR slice behind a 3-byte start code.
        EXPECT_TRUE(idrBehindShortCode);
    }
}

TEST_F(PeerTest, H265SizeAndFrameTypes) {
    struct Case {
        const char* name;
        const char* size;
        int frames;
    } cases[] = {
        {"a.hevc", "1920x1080", 2},
        {"b.hevc", "640x360", 8},
        // Coded as 648x368: the conformance window gives the size shown.
        {"c.hevc", "642x362", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes es = encode(c.name, std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=25 -frames:v " +
                                      std::to_string(c.frames) +
                                      " -pix_fmt yuv420p -c:v libx265 -x265-params log-level=error:bframes=3 -f hevc");
        auto [pw, ph] = probeSize(c.name);
        ASSERT_GT(pw, 0);
        std::vector<Nal> nals = splitAnnexB(es);
        stmp_h265_sps sps{};
        stmp_h265_pps pps{};
        bool haveSps = false, havePps = false;
        std::string ourTypes;
        for (const Nal& n : nals) {
            // The type sits in bits 1 to 6 of a two-byte header: a first byte of 0x42 gives 33,
            // the sequence parameter set, and 0x44 gives 34, the picture parameter set.
            int type = (es[n.start] >> 1) & 0x3F;
            if (type == 33) {
                // The table's parser takes the unescaped unit with its two header bytes;
                // stmp_h265_parse_sps takes it without them, hence the second buffer.
                Bytes unit = unescape(&es[n.start], n.end - n.start);
                ExactBuffer b(unit);
                int32_t w = 0, h = 0;
                ASSERT_EQ(T.ParseH265Sps(b.data(), b.len(), &w, &h), 0);
                EXPECT_EQ(w, pw);
                EXPECT_EQ(h, ph);
                ExactBuffer body(Bytes(unit.begin() + 2, unit.end()));
                ASSERT_EQ(stmp_h265_parse_sps(body.data(), body.len(), &sps), 0);
                // The full record keeps the coded size (whole 8-sample blocks here).
                EXPECT_EQ(sps.width, (pw + 7) / 8 * 8);
                haveSps = true;
            } else if (type == 34) {
                Bytes unit = unescape(&es[n.start + 2], n.end - n.start - 2);
                ExactBuffer b(unit);
                ASSERT_EQ(stmp_h265_parse_pps(b.data(), b.len(), &pps), 0);
                havePps = true;
            } else if ((type <= 12 || (type >= 19 && type <= 21)) && (es[n.start + 2] & 0x80)) {
                // The slice type lies near the front of the slice header, so a short prefix will
                // do; a shorter NAL is used whole.
                size_t len = std::min<size_t>(20, n.end - n.start - 2);
                ExactBuffer b(unescape(&es[n.start + 2], len));
                // The picture parameter set says how many extra bits precede the slice type, so
                // the records parsed earlier in this loop are handed in. Until one has been seen,
                // null is passed.
                int32_t t = stmp_h265_slice_type(b.data(), b.len(), type, havePps ? &pps : nullptr,
                                                 haveSps ? &sps : nullptr);
                // These codes are not the bitstream's own, where 0 is B, 1 is P and 2 is I.
                ourTypes += t == 1 ? 'I' : t == 2 ? 'P' : t == 3 ? 'B' : '?';
            }
        }
        std::string probedTypes;
        for (const ProbedFrame& f : probeFrames(c.name)) probedTypes += f.type;
        EXPECT_EQ(ourTypes, probedTypes);
        EXPECT_EQ(ourTypes.size(), size_t(c.frames));
    }
}

// Returns ascending offsets of the 00 00 01 prefix, not of the code byte, so a slice cut at one of
// them starts with a full start code.
std::vector<size_t> findCodes(const Bytes& es, uint8_t code) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == code) at.push_back(i);
    }
    return at;
}

TEST_F(PeerTest, Mpeg4VisualSizeAndFrameTypes) {
    struct Case {
        const char* name;
        const char* size;
    } cases[] = {{"cif.m4v", "352x288"}, {"hd.m4v", "1280x720"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes es = encode(c.name, std::string("-f lavfi -i testsrc=size=") + c.size +
                                      ":rate=25 -frames:v 6 -c:v mpeg4 -bf 1 -g 4 -f m4v");
        auto [pw, ph] = probeSize(c.name);
        ASSERT_GT(pw, 0);
        ExactBuffer whole(es);
        int32_t w = 0, h = 0, resolution = 0;
        ASSERT_EQ(T.ParseMpeg4Header(whole.data(), whole.len(), &w, &h, &resolution), 0);
        EXPECT_EQ(w, pw);
        EXPECT_EQ(h, ph);
        EXPECT_EQ(resolution, 25);
        // Cleared so that the second parser can't pass on values left by the first.
        w = h = 0;
        EXPECT_EQ(stmp_es_mpeg4_size(whole.data(), whole.len(), &w, &h, nullptr), 0);
        EXPECT_EQ(w, pw);

        std::vector<size_t> vops = findCodes(es, 0xB6);
        std::string ours, probed;
        for (size_t i = 0; i < vops.size(); ++i) {
            // Each range runs to the next VOP, so any header between two VOPs lands at the tail of
            // the earlier range.
            size_t end = i + 1 < vops.size() ? vops[i + 1] : es.size();
            ExactBuffer vop(Bytes(es.begin() + vops[i], es.begin() + end));
            ours += static_cast<char>(stmp_es_mpeg4_frame_letter(vop.data(), vop.len()));
        }
        // Only intra against non-intra is compared: a B frame from ffprobe counts as 'P', and
        // stmp_es_mpeg4_frame_letter is expected to answer 'P' for it too.
        for (const ProbedFrame& f : probeFrames(c.name)) probed += f.type == 'I' ? 'I' : 'P';
        EXPECT_EQ(ours, probed);
        // The search starts at index 1 to pass over the opening frame; -g 4 with six frames forces
        // another intra frame.
        EXPECT_NE(probed.find('I', 1), std::string::npos) << "a second intra frame";
    }
}

TEST_F(PeerTest, Mpeg2VideoSizeRateAndFrameTypes) {
    struct Case {
        const char* name;
        const char* size;
        int rate;
    } cases[] = {{"hd.m2v", "1920x1080", 30}, {"sd.m2v", "720x576", 25}, {"film.m2v", "640x480", 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes es = encode(c.name, std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=" +
                                      std::to_string(c.rate) + " -frames:v 7 -c:v mpeg2video -bf 2 -g 6 -f mpeg2video");
        auto [pw, ph] = probeSize(c.name);
        ExactBuffer whole(es);
        int32_t w = 0, h = 0, rate = 0, letter = 0;
        ASSERT_EQ(stmp_es_mpeg2_analyse(whole.data(), whole.len(), &w, &h, &rate, &letter), 0);
        EXPECT_EQ(w, pw);
        EXPECT_EQ(h, ph);
        EXPECT_EQ(rate, c.rate);

        // Start code 00 opens a picture, B3 a sequence header and B8 a group of pictures.
        std::vector<size_t> pictures = findCodes(es, 0x00);
        std::vector<size_t> headers = findCodes(es, 0xB3);
        std::vector<size_t> gops = findCodes(es, 0xB8);
        headers.insert(headers.end(), gops.begin(), gops.end());
        std::string ours, probed;
        for (size_t i = 0; i < pictures.size(); ++i) {
            // A picture runs to the next picture, sequence header or GOP.
            size_t end = i + 1 < pictures.size() ? pictures[i + 1] : es.size();
            // The joined list isn't sorted, so the loop tries every offset and lets end only
            // shrink. For pictures at 100 and 500 with headers at 400 and 420, end goes from 500
            // to 400, and 420 no longer qualifies.
            for (size_t at : headers) {
                if (at > pictures[i] && at < end) end = at;
            }
            ExactBuffer pic(Bytes(es.begin() + pictures[i], es.begin() + end));
            // Only the letter matters here; size and rate were checked on the whole stream above.
            ASSERT_EQ(stmp_es_mpeg2_analyse(pic.data(), pic.len(), &w, &h, &rate, &letter), 0);
            ours += static_cast<char>(letter);
        }
        for (const ProbedFrame& f : probeFrames(c.name)) probed += f.type;
        EXPECT_EQ(ours, probed);
        EXPECT_NE(probed.find('B'), std::string::npos);
    }
}

Bytes base64Decode(const std::string& s) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : s) {
        size_t v = alphabet.find(ch);
        // Padding and anything else outside the alphabet is skipped.
        if (v == std::string::npos) continue;
        // Only the lowest bits of acc still count; older ones shift out at the top harmlessly. For
        // "AQID" the values 0, 16, 8, 3 yield bytes 1, 2, 3, with 4, 2 and 0 bits left over in
        // turn.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

TEST_F(PeerTest, VorbisConfigurationFromTheRtpSdp) {
    // A local sink for the RTP packets, on a port the system picks.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t alen = sizeof(addr);
    // Overwrites addr with the bound address, the only way to learn which port was given.
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
    int port = ntohs(addr.sin_port);

    fs::path sdp = dir / "vorbis.sdp";
    std::string log = capture("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 0.2 "
                              "-ac 2 -c:a libvorbis -f rtp -sdp_file '" +
                              sdp.string() + "' rtp://127.0.0.1:" + std::to_string(port) + " 2>&1");
    close(sock);
    std::ifstream in(sdp);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.find(" vorbis/44100/2"), std::string::npos) << log << text;
    size_t at = text.find("configuration=");
    ASSERT_NE(at, std::string::npos) << text;
    // Skips the 14 characters of "configuration=".
    at += 14;
    // If no delimiter follows, end is npos and substr simply takes the rest of the text.
    size_t end = text.find_first_of(";\r\n", at);
    Bytes packed = base64Decode(text.substr(at, end - at));
    // Twelve bytes precede the headers: a 4-byte count, 3-byte ident, 2-byte length, the number of
    // further headers, and one length byte each for the identification and comment headers.
    ASSERT_GT(packed.size(), 12u);

    ExactBuffer b(packed);
    auto config = std::make_unique<stmp_vorbis_config>();
    ASSERT_EQ(T.VorbisAnalyse(b.data(), b.len(), config.get()), 0);
    EXPECT_EQ(config->ident, uint32_t(packed[4]) << 16 | uint32_t(packed[5]) << 8 | packed[6]);
    // Each header behind its length: identification, then setup (the peer
    // sends an empty comment header, which is left out).
    const uint8_t* p = config->config;
    const uint8_t* stop = p + config->config_len;
    std::vector<Bytes> headers;
    while (p + 2 <= stop) {
        // Lengths are little-endian: the 30-byte identification header is preceded by 1E 00.
        size_t len = p[0] | p[1] << 8;
        ASSERT_LE(p + 2 + len, stop);
        headers.emplace_back(p + 2, p + 2 + len);
        p += 2 + len;
    }
    EXPECT_EQ(p, stop);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(packed[11], 0) << "empty comment header";
    // Vorbis numbers its headers 1, 3 and 5, each followed by the word "vorbis"; 3 is the comment
    // header.
    const uint8_t kinds[2] = {1, 5};
    for (int i = 0; i < 2; ++i) {
        ASSERT_GE(headers[i].size(), 7u);
        EXPECT_EQ(headers[i][0], kinds[i]);
        EXPECT_EQ(std::string(headers[i].begin() + 1, headers[i].begin() + 7), "vorbis");
    }
    // The identification header agrees with the SDP's rtpmap.
    ASSERT_EQ(headers[0].size(), 30u);
    // The type byte, the word "vorbis" and a 4-byte version fill offsets 0 to 10, so the channel
    // count is at 11.
    EXPECT_EQ(headers[0][11], 2);
    // The rate is little-endian, 44 AC 00 00 for 44100. The top byte is widened to unsigned first
    // so that its shift can't reach an int's sign bit.
    uint32_t rate = headers[0][12] | headers[0][13] << 8 | headers[0][14] << 16 | uint32_t(headers[0][15]) << 24;
    EXPECT_EQ(rate, 44100u);
    // Nothing of the packed headers is lost.
    EXPECT_EQ(headers[0].size() + headers[1].size(), packed.size() - 12);
}

}  // namespace
