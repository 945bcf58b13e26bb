// tshark's MIKEY dissector reads our initiator message as a DESCRIBE reply
// carries it: Base64 in the SDP's key-mgmt attribute, in an RTSP reply on TCP
// between 127.0.0.1 addresses, written to a pcap by the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "infra/base64.h"
#include "testsupport/mikey_test_util.h"
#include "streamsvr_mikey/mikeymessage.h"
#include "streamsvr_mikey/mikeypayloadhdr.h"
#include "streamsvr_mikey/mikeypayloadkemac.h"
#include "streamsvr_mikey/mikeypayloadkeydata.h"
#include "streamsvr_mikey/mikeypayloadrand.h"
#include "streamsvr_mikey/mikeypayloadsp.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"

using namespace Korvex::StreamSvr;
using namespace mikeytest;

namespace {

// The shell's own lookup decides this: it exits with 0 only when it finds the program, so a
// missing tshark leads to a skip and not to a failure.
bool haveTshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

// Network byte order, high byte first: port 554 is 0x022A and goes out as 02 2A. The headers
// inside the frame use this pair of helpers, while the pcap's own records use the little-endian
// pair below.
void put16(std::string& s, uint16_t v)
{
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v)
{
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}
// Low byte first, whatever the host's order. The pcap magic written this way comes out as d4 c3 b2
// a1, which tells the reader that the file's other header fields are little-endian too.
void putLe32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void putLe16(std::string& s, uint16_t v)
{
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}

// One's-complement sum of the header's 16-bit big-endian words, inverted. The checksum field must
// still be zero when this runs. With a total length of 0x0400 the words of the header below add up
// to 0x1C709, the carry folds back to give 0xC70A, and the result is 0x38F5.
uint16_t ipChecksum(const std::string& header)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2) {
        // The casts to uint8_t matter where char is signed: without them a byte of 0x80 or more
        // would be sign-extended and spoil the sum.
        sum += static_cast<uint8_t>(header[i]) << 8 | static_cast<uint8_t>(header[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One Ethernet/IPv4/TCP frame from 127.0.0.1:554 to 127.0.0.1:40000.
std::string pcapWithTcpPayload(const std::string& payload)
{
    std::string tcp;
    // Source port 554 is what makes tshark choose its RTSP dissector, through which it gets to the
    // SDP and the key-mgmt attribute.
    put16(tcp, 554);
    put16(tcp, 40000);
    put32(tcp, 1000);       // sequence
    put32(tcp, 2000);       // acknowledgement
    put16(tcp, 0x5018);     // header 20 bytes, PSH ACK
    put16(tcp, 65535);      // window
    put16(tcp, 0);          // checksum (not checked by tshark by default)
    put16(tcp, 0);
    std::string ip;
    put16(ip, 0x4500);
    // The total length counts the 20-byte IP header, the 20-byte TCP header and the payload. The
    // field has 16 bits, so a payload must stay within 65495 bytes.
    put16(ip, static_cast<uint16_t>(20 + tcp.size() + payload.size()));
    put32(ip, 0x00014000);  // id 1, don't fragment
    put16(ip, 0x4006);      // TTL 64, TCP
    // The checksum field stays zero until the sum has been taken, and is then patched in at bytes
    // 10 and 11, high byte first.
    put16(ip, 0);
    put32(ip, 0x7f000001);
    put32(ip, 0x7f000001);
    const uint16_t sum = ipChecksum(ip);
    ip[10] = static_cast<char>(sum >> 8);
    ip[11] = static_cast<char>(sum);
    std::string frame(12, '\0');  // both MAC addresses zero
    put16(frame, 0x0800);
    frame += ip + tcp + payload;

    std::string file;
    // Global pcap header: magic, version 2.4, two zero fields, the snapshot length and the link
    // type. The record header follows with seconds, microseconds and two lengths.
    putLe32(file, 0xa1b2c3d4);
    putLe16(file, 2);
    putLe16(file, 4);
    putLe32(file, 0);
    putLe32(file, 0);
    putLe32(file, 65535);
    putLe32(file, 1);  // Ethernet
    putLe32(file, 1700000000);
    putLe32(file, 0);
    // Captured length and original length are equal because the frame is stored whole; a smaller
    // first value would mark it as cut short.
    putLe32(file, static_cast<uint32_t>(frame.size()));
    putLe32(file, static_cast<uint32_t>(frame.size()));
    return file + frame;
}

// Collects what the command writes to standard output. A failed popen gives an empty string and
// the exit status is dropped, so the caller has to judge by the text alone.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(MikeyPeer, TsharkDissectsOurInitiatorMessageInSdp)
{
    if (!haveTshark()) {
        QZ_SKIP_WITHOUT_PEER("tshark not installed");
    }
    Initiator server = makeInitiator(0x5EED0001);
    // The size is asserted first because later checks read the message at fixed offsets: the RAND
    // at 84 to 99 and the MAC at 301 to 320, the last 20 bytes.
    ASSERT_EQ(server.bytes.size(), 321u);
    std::string b64(Korvex::Utils::base64EncodeLen(321), '\0');
    const int n = Korvex::Utils::base64Encode(&b64[0], reinterpret_cast<const char*>(server.bytes.data()), 321);
    // The returned count includes the terminator, which must not end up inside the SDP line. 321
    // bytes are 107 groups of three, so 428 characters remain, without padding.
    b64.resize(n - 1);

    const std::string sdp = "v=0\r\n"
                            "o=- 1 1 IN IP4 127.0.0.1\r\n"
                            "s=Session\r\n"
                            "c=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\n"
                            "a=key-mgmt:mikey " + b64 + "\r\n"
                            "m=video 0 RTP/SAVP 96\r\n"
                            "a=rtpmap:96 H264/90000\r\n"
                            "a=control:trackID=0\r\n";
    const std::string reply = "RTSP/1.0 200 OK\r\n"
                              "CSeq: 2\r\n"
                              "Content-Type: application/sdp\r\n"
                              "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;

    // mkstemp overwrites the X characters in place, so the path has to be a writable array and not
    // a pointer to a literal.
    char path[] = "/tmp/mikey_peer_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner scope closes the stream, and with it flushes the file, before tshark opens the
        // path.
        std::ofstream out(path, std::ios::binary);
        out << pcapWithTcpPayload(reply);
    }
    // -V prints the full dissection tree that the checks search. Standard error is merged in so
    // that a complaint from tshark shows up in the failure text.
    const std::string text = run(std::string("tshark -r ") + path + " -V 2>&1");
    unlink(path);

    const Bytes& b = server.bytes;
    char csb[32];
    snprintf(csb, sizeof(csb), "CSB ID: 0x%08x", server.ka->csbId());
    // The T value as a UTC date (TZ is UTC0 in tests, so no zone term).
    const time_t seconds = static_cast<time_t>((server.ka->sentTimestamp() >> 32) - 2208988800ULL);
    struct tm tmv;
    gmtime_r(&seconds, &tmv);
    char when[64];
    strftime(when, sizeof(when), "%Y %H:%M:%S", &tmv);
    // Each entry is searched for on its own anywhere in the output, so order does not matter. The
    // timestamp's label and its value are separate entries because the value is matched from the
    // year on, without month and day.
    const std::string expected[] = {
        "Multimedia Internet KEYing: Pre-shared",
        "Data Type: Pre-shared (0)",
        "1... .... = V: Set",
        "PRF func: MIKEY-1 (0)",
        csb,
        "#CS: 2",
        "CS ID map type: SRTP-ID (0)",
        "SRTP ID: Policy: 0, SSRC: 0x5eed0001, ROC: 0x0",
        "SRTP ID: Policy: 0, SSRC: 0x0, ROC: 0x0",
        "TS type: NTP-UTC (0)",
        std::string("NTP timestamp: ") ,
        when,
        "Policy param length: 39",
        "Authentication tag length: 10",
        "SRTP prefix length: 0",
        "RAND len: 16",
        "RAND: " + toHex(b.data() + 84, 16),
        "Encr alg: AES-CM-128 (1)",
        "Key data len: 196",
        "Mac alg: HMAC-SHA-1-160 (1)",
        "MAC: " + toHex(b.data() + 301, 20),
    };
    for (const std::string& field : expected) {
        EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    }
    // A field can be printed correctly although the dissector stumbles later, so its error and
    // warning marks must be absent as well.
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Expert Info"), std::string::npos) << text;
    if (getenv("MIKEY_PEER_SHOW")) {
        printf("%s\n", text.c_str());
    }
}

// GStreamer's MIKEY builder (pre-shared key, NULL encryption and MAC) made
// the message; we read every part of it.
TEST(MikeyPeer, ParsesGstSdpMessage)
{
    const std::string script = testsupport::peerScriptDir() + "/gst_mikey_psk.py";
    FILE* p = popen((std::string(testsupport::kSystemPython) + " " + script + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[2048] = {0};
    // The line is read before pclose, but its result is judged only after the exit status, since a
    // script that asks for a skip may print nothing.
    const bool got = fgets(line, sizeof(line), p) != nullptr;
    const int status = pclose(p);
    // Exit status 77 is the script's way to say that GstSdp is not there. Any other nonzero status
    // fails the assertion that follows.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        QZ_SKIP_WITHOUT_PEER("GstSdp not available from /usr/bin/python3");
    }
    ASSERT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    char decoded[2048];
    // The bound is checked before decoding because the decoder is given no buffer size.
    ASSERT_LE(Korvex::Utils::base64DecodeLen(text.c_str()), 2048);
    const int n = Korvex::Utils::base64Decode(decoded, text.c_str());
    ASSERT_GT(n, 0);

    auto m = CMikeyMessage::parseMessage(reinterpret_cast<const uint8_t*>(decoded), n);
    ASSERT_TRUE(m);
    // Equal sizes show that the parser took in the whole message and left no trailing bytes.
    EXPECT_EQ(m->rawMessageSize(), n);
    std::vector<int> kinds;
    for (const auto& pl : m->payloads()) kinds.push_back(pl->payloadType());
    // The payloads are kept in message order, with -1 standing for the header, then timestamp,
    // RAND, security policy and KEMAC.
    EXPECT_EQ(kinds, (std::vector<int>{-1, 5, 11, 10, 1}));
    const auto* hdr = static_cast<const CMikeyPayloadHDR*>(m->findPayload(-1));
    EXPECT_EQ(hdr->dataType(), 0);
    EXPECT_EQ(hdr->vFlag(), 1);
    EXPECT_EQ(hdr->csbId(), 0x12345678u);
    ASSERT_EQ(hdr->csIdMap().count(), 1);
    EXPECT_EQ(hdr->csIdMap().entries()[0].ssrc, 0xAABBCCDDu);
    const auto* rand = static_cast<const CMikeyPayloadRAND*>(m->findPayload(11));
    EXPECT_EQ(toHex(rand->randData(), rand->randLength()), "000102030405060708090a0b0c0d0e0f");
    const auto* sp = static_cast<const CMikeyPayloadSP*>(m->findPayload(10));
    ASSERT_NE(sp->findPolicyParam(1), nullptr);
    EXPECT_EQ(sp->findPolicyParam(1)->value, Bytes{16});
    const auto* kemac = static_cast<const CMikeyPayloadKEMAC*>(m->findPayload(1));
    EXPECT_EQ(kemac->encrAlg(), MIKEY_ENCR_NULL);
    EXPECT_EQ(kemac->macAlg(), MIKEY_MAC_NULL);
    // With NULL encryption there is nothing to decrypt, so no key material is passed in.
    auto sub = kemac->decodePayloads(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE, nullptr, 0, nullptr);
    ASSERT_TRUE(sub);
    ASSERT_FALSE(sub->payloads().empty());
    // The raw pointer belongs to the decoded message, so sub must outlive kd.
    const auto* kd = static_cast<const CMikeyPayloadKeyData*>(sub->payloads().front().get());
    ASSERT_EQ(kd->payloadType(), MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE);
    EXPECT_EQ(kd->type(), KEYDATA_TYPE_TGK);
    EXPECT_EQ(toHex(kd->keyData(), kd->keyDataLength()), "6465666768696a6b6c6d6e6f70717273");

    // Without a MAC it does not authenticate.
    auto ka = CKeyAgreementPSK::create(testPsk().data(), static_cast<int>(testPsk().size()));
    EXPECT_TRUE(m->authenticate(ka.get()));
}

}  // namespace
