// The items cut from the captured stream equal the RTSP messages and
// interleaved packets that tshark dissects in the same bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>

#include "separator_test_util.h"

using namespace septest;
using Korvex::StreamSvr::CRtspSeparator;

namespace {

// Appends v least significant byte first, the order pcapOf uses for the capture's file and record
// headers; the IP and TCP fields inside go through putBe16 and putBe32 instead.
void putLe32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A raw-IPv4 capture of the bytes as TCP segments from 127.0.0.1:554 to
// 127.0.0.1:40000, 1400 bytes each.
Bytes pcapOf(const Bytes& stream)
{
    Bytes out;
    // Readers detect the byte order from this magic number, stored here as d4 c3 b2 a1, so every
    // header field after it must be little-endian too.
    putLe32(out, 0xa1b2c3d4);
    out.insert(out.end(), {2, 0, 4, 0});
    putLe32(out, 0);
    putLe32(out, 0);
    putLe32(out, 65535);
    putLe32(out, 101);  // raw IP
    uint32_t seq = 1000;
    // at is the offset in the stream and n the packet index, which doubles as the time stamp in
    // seconds.
    for (size_t at = 0, n = 0; at < stream.size(); ++n) {
        const size_t len = std::min<size_t>(1400, stream.size() - at);
        Bytes ip{0x45, 0};
        // 40 is a 20-byte IP header plus a 20-byte TCP header without options, so a full segment
        // gives 1440.
        putBe16(ip, static_cast<uint32_t>(40 + len));
        ip.insert(ip.end(), {0, 0, 0, 0, 64, 6, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
        putBe16(ip, 554);
        putBe16(ip, 40000);
        // The sequence number advances with the payload, 1000 and then 2400, so the segments join
        // without gaps or overlaps when reassembled.
        putBe32(ip, seq + static_cast<uint32_t>(at));
        putBe32(ip, 1);
        // 0x50 says five 32-bit words of TCP header, 0x18 sets PSH and ACK; the checksum stays
        // zero.
        ip.insert(ip.end(), {0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0});
        ip.insert(ip.end(), stream.begin() + at, stream.begin() + at + len);
        putLe32(out, static_cast<uint32_t>(n));
        putLe32(out, 0);
        putLe32(out, static_cast<uint32_t>(ip.size()));
        putLe32(out, static_cast<uint32_t>(ip.size()));
        out.insert(out.end(), ip.begin(), ip.end());
        at += len;
    }
    return out;
}

// An empty string gives no parts, and an empty part after the last separator is dropped: "a||b"
// gives three parts, "a|" only one.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) {
        out.push_back(part);
    }
    return out;
}

struct Dissected {
    std::vector<std::string> responses;                 // first lines
    std::vector<std::pair<int, int>> interleaved;       // channel, length
    std::vector<int> rtpSequences;                       // of RTP packets, in order
};

// Runs tshark over a temporary capture and gathers its fields in packet order. If the directory or
// the pipe can't be created, the result is empty, which the test's first assertion catches.
Dissected dissect(const Bytes& stream)
{
    char dir[] = "/tmp/septestXXXXXX";
    Dissected d;
    if (mkdtemp(dir) == nullptr) {
        return d;
    }
    const std::string pcap = std::string(dir) + "/stream.pcap";
    const Bytes bytes = pcapOf(stream);
    FILE* f = fopen(pcap.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    // occurrence=a prints every value of a field, joined by commas, because one packet can hold
    // several messages.
    const std::string cmd = "tshark -r " + pcap +
                            " -o tcp.desegment_tcp_streams:TRUE -T fields -E occurrence=a"
                            " -E separator='|' -e rtsp.response -e rtsp.channel -e rtsp.length"
                            " -e rtp.seq 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[65536];
    while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        std::vector<std::string> fields = split(text, '|');
        // split drops a trailing empty field, so pad to four before indexing.
        fields.resize(4);
        for (const std::string& r : split(fields[0], ',')) {
            d.responses.push_back(r);
        }
        const std::vector<std::string> channels = split(fields[1], ',');
        const std::vector<std::string> lengths = split(fields[2], ',');
        for (size_t i = 0; i < channels.size() && i < lengths.size(); ++i) {
            // Base 0 accepts a channel printed as 0x01 as well as 1.
            d.interleaved.emplace_back(std::stoi(channels[i], nullptr, 0), std::stoi(lengths[i]));
        }
        for (const std::string& s : split(fields[3], ',')) {
            d.rtpSequences.push_back(std::stoi(s));
        }
    }
    if (p != nullptr) {
        pclose(p);
    }
    unlink(pcap.c_str());
    // rmdir removes only an empty directory, so the capture is unlinked first.
    rmdir(dir);
    return d;
}

}  // namespace

TEST(SeparatorPeerTest, ItemsEqualWhatTsharkDissects)
{
    const Bytes& input = capturedStream();
    const Dissected d = dissect(input);
    ASSERT_FALSE(d.interleaved.empty()) << "tshark gave nothing";

    for (bool zeroCopy : {false, true}) {
        CRtspSeparator sep;
        sep.setOptimizing(zeroCopy ? 1 : 0);
        const Outcome run = drive(sep, input, readsOf(1400));
        ASSERT_EQ(run.result, 0);
        std::vector<std::string> responses;
        std::vector<std::pair<int, int>> interleaved;
        std::vector<int> rtpSequences;
        for (const Item& item : run.items) {
            if (item.channel == -1) {
                const std::string text(item.bytes.begin(), item.bytes.end());
                // tshark shows the status line with its escaped line end.
                responses.push_back(text.substr(0, text.find("\r\n")) + "\\r\\n");
                continue;
            }
            // The item still carries its 4-byte prefix of '$', channel and length, which the
            // dissected length excludes.
            interleaved.emplace_back(item.channel, static_cast<int>(item.bytes.size()) - 4);
            if (item.channel % 2 == 0) {  // RTP on the even channel of each pair
                // The RTP sequence number sits at offset 2 of the packet, so 6 after the prefix;
                // bytes 0x12 0x34 give 4660.
                rtpSequences.push_back((item.bytes[6] << 8) | item.bytes[7]);
            }
        }
        EXPECT_EQ(responses, d.responses) << "zero copy " << zeroCopy;
        EXPECT_EQ(interleaved, d.interleaved) << "zero copy " << zeroCopy;
        EXPECT_EQ(rtpSequences, d.rtpSequences) << "zero copy " << zeroCopy;
    }
}
