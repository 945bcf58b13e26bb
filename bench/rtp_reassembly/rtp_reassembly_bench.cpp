// H.264 RTP reassembly (1080p, single NAL units and FU-A of 1400 bytes):
// our routine behind a node list, as the RTP decoder drives it, against
// GStreamer's rtph264depay fed by pcapparse from a capture of the same
// packets. GStreamer's time is the pipeline with the depayloader less the
// same pipeline without it, so start-up and capture reading cancel out.
// Prints a table; asserts nothing.
//   rtp_reassembly_bench [repeats]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_reassembly.h"

namespace {

using benchutil::Clock;
using benchutil::timeCommand;
using Bytes = std::vector<uint8_t>;

// Turns a generated H.264 stream into RTP packets and times two ways of putting the frames back
// together. main cuts the stream with nalUnits, gathers its parameter sets and has packetise build
// one packet list in memory. runOurs walks that list directly, while writePcap saves the same list
// for the GStreamer pipelines, so both sides work on the same packets. The marker that packetise
// sets on the last packet of a picture is what makes runOurs hand a frame over.
struct Packet {
    Bytes bytes;  // RTP header and payload
    // Same value as the marker bit inside bytes, kept apart so that runOurs finds frame ends
    // without parsing headers.
    bool marker;
};

// NAL units of an Annex B stream.
std::vector<Bytes> nalUnits(const Bytes& es) {
    std::vector<Bytes> out;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 2 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != std::string::npos) {
                // The extra zero of a four-byte start code, like zero padding, sits before the 00
                // 00 01 just found and is not part of the unit. In 65 88 00 00 00 01 the match is
                // at index 3 and end moves back to 2.
                size_t end = i;
                while (end > start && es[end - 1] == 0) --end;
                out.emplace_back(es.begin() + static_cast<std::ptrdiff_t>(start), es.begin() + static_cast<std::ptrdiff_t>(end));
            }
            start = i + 3;
            // With the loop's own increment the search resumes just after the start code.
            i += 2;
        }
    }
    // The last unit has no start code after it to close it, so it runs to the end of the input.
    if (start != std::string::npos && start < es.size()) out.emplace_back(es.begin() + static_cast<std::ptrdiff_t>(start), es.end());
    return out;
}

// One slice a picture: a slice ends its access unit.
std::vector<Packet> packetise(const std::vector<Bytes>& nals, int repeats) {
    std::vector<Packet> out;
    // Wraps from 65535 to 0 on long runs, as RTP sequence numbers do.
    uint16_t seq = 0;
    uint32_t ts = 0;
    const size_t kMax = 1400;
    auto add = [&](const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len, bool marker) {
        Packet p;
        p.marker = marker;
        // The fixed 12-byte header, numbers in big-endian order: 0x80 is version 2 without
        // padding, extension or CSRC entries. runOurs skips exactly these 12 bytes.
        p.bytes = {0x80, uint8_t((marker ? 0x80 : 0) | 96), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
                   uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0x12, 0x34, 0x56, 0x78};
        p.bytes.insert(p.bytes.end(), head, head + head_len);
        p.bytes.insert(p.bytes.end(), body, body + body_len);
        out.push_back(std::move(p));
        ++seq;
    };
    for (int r = 0; r < repeats; ++r) {
        for (const Bytes& nal : nals) {
            int type = nal[0] & 0x1F;
            // Types 1 and 5 are slices. Other units go out without a marker and share the
            // timestamp of the slice after them, since ts moves on only after a slice.
            bool last = type == 1 || type == 5;
            if (nal.size() <= kMax) {
                add(nullptr, 0, nal.data(), nal.size(), last);
            } else {
                // Starts at 1 because the NAL header byte is not sent as such; the two FU-A bytes
                // carry its fields. They leave 1398 bytes for data, so a unit of 3000 bytes gives
                // fragments of 1398, 1398 and 203.
                for (size_t at = 1; at < nal.size(); at += kMax - 2) {
                    size_t n = std::min(kMax - 2, nal.size() - at);
                    bool end = at + n == nal.size();
                    // The first byte keeps the unit's top three bits and has type 28, FU-A. The
                    // second has the start bit, the end bit and the real type: 0x85 opens an IDR
                    // slice.
                    uint8_t head[2] = {uint8_t((nal[0] & 0xE0) | 28),
                                       uint8_t((at == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
                    add(head, 2, nal.data() + at, n, last && end);
                }
            }
            // 3600 ticks of the 90 kHz clock are 40 ms, one picture at 25 a second.
            if (last) ts += 3600;
        }
    }
    return out;
}

// Frames made and bytes handed out, one pass over the packets.
struct Result {
    long frames = 0;
    long bytes = 0;
};

// frame: room for the largest frame, already touched.
Result runOurs(const std::vector<Packet>& packets, const Bytes& param_sets, Bytes& frame) {
    const stmp_function_table_t& t = stmp_function_table;
    std::unique_ptr<stmp_node> head(new stmp_node());
    stmp_video_info info{};
    std::memcpy(info.param_sets, param_sets.data(), param_sets.size());
    info.param_sets_len = static_cast<int32_t>(param_sets.size());
    Result r;
    // write returns to head after each picture, so the list grows only as far as the picture with
    // the most packets needs.
    stmp_node* write = head.get();
    int32_t count = 0;
    for (const Packet& p : packets) {
        t.NodeReset(write);
        // The node points into the packet's own bytes, so packets must stay unchanged while the
        // list is in use.
        write->rtp_payload = p.bytes.data() + 12;
        write->rtp_payload_len = static_cast<int32_t>(p.bytes.size() - 12);
        if (!write->next) t.NodeListGrow(write);
        write = write->next;
        ++count;
        if (!p.marker) continue;
        if (t.RtpToH264(head.get(), count, &info, 0) == 1) {
            size_t at = 0;
            stmp_node* n = head.get();
            // Bounded by count, not by a null next: nodes left from a longer earlier picture may
            // follow those in use.
            for (int32_t i = 0; i < count; ++i, n = n->next) {
                int32_t has_ext = 0;
                at += static_cast<size_t>(t.NodeCopy(n, frame.data() + at, &has_ext));
            }
            ++r.frames;
            r.bytes += static_cast<long>(at);
        }
        // Done even when RtpToH264 did not return 1, so a refused picture does not run into the
        // next.
        write = head.get();
        count = 0;
    }
    t.NodeListDestroy(head.get());
    return r;
}

// Writes in the host's byte order. Readers of a capture learn that order from the magic number,
// which goes first.
void put32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }

// A capture of the packets as UDP datagrams to 127.0.0.1.
void writePcap(const std::string& path, const std::vector<Packet>& packets) {
    std::ofstream f(path, std::ios::binary);
    put32(f, 0xA1B2C3D4);
    // Two 16-bit fields in one write: a little-endian host stores 02 00 04 00, major version 2 and
    // minor 4.
    put32(f, 0x00040002);
    put32(f, 0);
    put32(f, 0);
    put32(f, 65535);
    put32(f, 1);  // Ethernet
    uint32_t usec = 0;
    for (const Packet& p : packets) {
        // Each length counts its own header: a 1412-byte RTP packet gives 1420 for UDP and 1440
        // for IP.
        uint16_t udp_len = static_cast<uint16_t>(8 + p.bytes.size());
        uint16_t ip_len = static_cast<uint16_t>(20 + udp_len);
        Bytes frame(14, 0);
        frame[12] = 0x08;
        uint8_t ip[20] = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 0, 0x40, 0, 64, 17, 0, 0,
                          127, 0, 0, 1, 127, 0, 0, 1};
        uint32_t sum = 0;
        // The checksum must be summed while ip[10] and ip[11] are still zero. Carries are folded
        // back into 16 bits before the result is inverted.
        for (int i = 0; i < 20; i += 2) sum += (uint32_t(ip[i]) << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        // Port 5000 on both sides; a zero checksum means none was computed, which IPv4 allows.
        uint8_t udp[8] = {0x13, 0x88, 0x13, 0x88, uint8_t(udp_len >> 8), uint8_t(udp_len), 0, 0};
        frame.insert(frame.end(), ip, ip + 20);
        frame.insert(frame.end(), udp, udp + 8);
        frame.insert(frame.end(), p.bytes.begin(), p.bytes.end());
        put32(f, usec / 1000000);
        put32(f, usec % 1000000);
        put32(f, static_cast<uint32_t>(frame.size()));
        put32(f, static_cast<uint32_t>(frame.size()));
        f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        usec += 10;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? atoi(argv[1]) : 20;
    char tmpl[] = "/tmp/rtp_reassembly_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string es_path = dir + "/src.h264";
    if (system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -c:v libx264 "
                "-preset veryfast -b:v 6M -g 50 -bf 0 -x264-params repeat-headers=0 -f h264 '" + es_path + "'")
                   .c_str()) != 0) {
        fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
    }
    std::ifstream in(es_path, std::ios::binary);
    Bytes es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> nals = nalUnits(es);
    Bytes param_sets;
    for (const Bytes& n : nals) {
        int type = n[0] & 0x1F;
        // SPS and PPS only. Each gets a start code back, because nalUnits took it off.
        if (type != 7 && type != 8) continue;
        param_sets.insert(param_sets.end(), {0, 0, 0, 1});
        param_sets.insert(param_sets.end(), n.begin(), n.end());
    }
    std::vector<Packet> packets = packetise(nals, repeats);

    // Filled with ones so that its pages are mapped before timing starts; page faults would
    // otherwise count against the copy.
    Bytes frame(8 << 20, 1);
    Result result = runOurs(packets, param_sets, frame);  // warm-up
    auto start = Clock::now();
    const int passes = 5;
    for (int i = 0; i < passes; ++i) result = runOurs(packets, param_sets, frame);
    double ours = std::chrono::duration<double>(Clock::now() - start).count() / passes;

    const std::string pcap = dir + "/rtp.pcap";
    writePcap(pcap, packets);
    const std::string src = "gst-launch-1.0 -q filesrc location='" + pcap + "' blocksize=1048576 ! pcapparse ! "
                            "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! ";
    // 1e9 stands for no measurement yet. The fastest of three runs is kept for each pipeline,
    // which damps noise from other processes.
    double with_depay = 1e9, without = 1e9;
    for (int i = 0; i < 3; ++i) {
        double a = timeCommand(src + "rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                                     "fakesink");
        double b = timeCommand(src + "fakesink");
        if (a > 0 && a < with_depay) with_depay = a;
        if (b > 0 && b < without) without = b;
    }
    // 1.3 s with the depayloader and 0.9 s without give 0.4 s. Noise can make this zero or
    // negative, hence the check before printing.
    double theirs = with_depay - without;

    const double n = static_cast<double>(packets.size());
    printf("1080p H.264 at 6 Mbit/s, %zu packets, %ld frames, %.1f MB out\n", packets.size(), result.frames,
           result.bytes / 1e6);
    printf("%-22s %12s %12s\n", "", "ns/packet", "MB/s");
    printf("%-22s %12.1f %12.1f\n", "ours", ours * 1e9 / n, result.bytes / 1e6 / ours);
    if (with_depay < 1e9 && without < 1e9 && theirs > 0) {
        // Uses the bytes of our own pass for both rows, since fakesink reports no count.
        printf("%-22s %12.1f %12.1f\n", "GStreamer rtph264depay", theirs * 1e9 / n, result.bytes / 1e6 / theirs);
        printf("ratio (GStreamer / ours): %.2f\n", theirs / ours);
    } else {
        printf("GStreamer: no measurement (gst-launch-1.0 with pcapparse and rtph264depay needed)\n");
    }
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    return 0;
}
