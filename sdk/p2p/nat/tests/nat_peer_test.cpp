/*
 * Compares this library's STUN code with independent programs: coturn's server and client for the
 * mapped address, and tshark for the bytes on the wire. Each test is skipped when the programs it
 * needs are not installed. The coturn test asks the same server through both clients, while the
 * tshark test sends our messages to a loopback socket, wraps what arrives in a hand-made capture
 * file and searches the printed dissection.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/coturn.h"
#include "p2p_nat/ice_agent.h"
#include "p2p_nat/stun_client.h"
#include "stun_test_util.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

// "IPv4. UDP reflexive addr: 127.0.0.1:41055" of turnutils_stunclient.
std::string reflexiveIp(int port)
{
    testsupport::TempDir dir;
    if (!dir.make("qz_stunclient")) return "";
    const auto out = dir.path() / "out.txt";
    testsupport::runProgram({"turnutils_stunclient", "-p", std::to_string(port), "127.0.0.1"}, out);
    std::smatch m;
    const std::string text = testsupport::readText(out);
    static const std::regex line("reflexive addr: ([0-9.]+):([0-9]+)");
    return std::regex_search(text, m, line) ? m[1].str() : "";
}

// The parameter goes to CoturnServer::start and selects the server's form of answer.
class CoturnTest : public ::testing::TestWithParam<bool> {};

// The client's mapped address equals turnutils_stunclient's, with the
// server's default answers and with XOR-MAPPED-ADDRESS alone.
TEST_P(CoturnTest, MappedAddressMatchesTurnutils)
{
    if (!testsupport::haveProgram("turnserver") || !testsupport::haveProgram("turnutils_stunclient")) {
        QZ_SKIP_WITHOUT_PEER("coturn not installed");
    }
    testsupport::CoturnServer server;
    ASSERT_TRUE(server.start(GetParam()));
    const std::string theirs = reflexiveIp(server.port());
    ASSERT_EQ("127.0.0.1", theirs);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        LoopbackUdp local;
        BindingOutcome outcome;
        CStunClient* client = new CStunClient;
        StunClientConfig c{};
        c.fd = local.fd();
        std::snprintf(c.serverIp, sizeof(c.serverIp), "127.0.0.1");
        c.serverPort = server.port();
        c.async = async;
        c.timeoutMs = 10000;
        c.handler = StunBindingHandler(&BindingOutcome::onResult, &outcome);
        ASSERT_TRUE(client->setConfig(&c));
        const bool ok = client->sendBindingRequest();
        ASSERT_TRUE(testsupport::waitUntil([&] { return outcome.count() == 1; }));
        // Only the synchronous call is judged by its return value; in asynchronous mode the
        // handler's outcome alone tells how the request went.
        if (!async) {
            EXPECT_TRUE(ok);
        }
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(theirs, outcome.result.ip);
        EXPECT_EQ(local.port(), outcome.result.port);
        // Destroyed while the outcome and the socket it was given still exist.
        client->destroy();
    }
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, CoturnTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "XorOnly" : "Default"; });

// What tshark makes of our datagrams, written as a capture of UDP packets
// to port 3478: the STUN message types and the expert notes.
struct Dissection {
    // One entry for each STUN packet tshark recognised, in capture order, so a missing or
    // reordered message shows in the comparison.
    std::vector<std::string> types;
    std::string expert;
    std::string tree;
};

// Least significant byte first whatever the host's order, so 101 becomes 65 00 00 00 in hex.
void putLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Every step works on text output, so a program that fails shows up as empty fields, and the
// caller's comparison of types then fails.
Dissection dissect(const std::vector<std::vector<uint8_t>>& datagrams)
{
    std::vector<uint8_t> pcap;
    // The magic number's byte order tells a reader that the remaining fields are little-endian.
    // Version 2.4 follows.
    putLe32(pcap, 0xa1b2c3d4);
    pcap.insert(pcap.end(), {2, 0, 4, 0});
    putLe32(pcap, 0);
    putLe32(pcap, 0);
    putLe32(pcap, 65535);
    putLe32(pcap, 101);  // raw IP
    uint32_t n = 0;
    for (const std::vector<uint8_t>& d : datagrams) {
        // 20 bytes of IPv4 header and 8 of UDP header come before each payload.
        const size_t total = 28 + d.size();
        std::vector<uint8_t> ip = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0x40, 0,
                                   64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        // The IPv4 header checksum: 16-bit words are summed while its own field is still zero, the
        // carries are folded back in, and the complement is stored.
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        const size_t udpLength = 8 + d.size();
        // Source port 50000 and destination port 3478, the STUN port by which tshark picks its
        // dissector. A zero UDP checksum means none was computed, which IPv4 allows.
        ip.insert(ip.end(), {0xc3, 0x50, 0x0d, 0x96, static_cast<uint8_t>(udpLength >> 8),
                             static_cast<uint8_t>(udpLength), 0, 0});
        ip.insert(ip.end(), d.begin(), d.end());
        // The packet's number serves as its time in seconds, so the times rise with the order. The
        // captured and original lengths below are equal because nothing is cut.
        putLe32(pcap, ++n);
        putLe32(pcap, 0);
        putLe32(pcap, static_cast<uint32_t>(ip.size()));
        putLe32(pcap, static_cast<uint32_t>(ip.size()));
        pcap.insert(pcap.end(), ip.begin(), ip.end());
    }
    Dissection out;
    testsupport::TempDir dir;
    if (!dir.make("qz_stun_pcap")) return out;
    const auto file = dir.path() / "stun.pcap";
    testsupport::writeFile(file, pcap);
    const auto fields = dir.path() / "fields.txt";
    testsupport::runProgram({"tshark", "-r", file.string(), "-T", "fields", "-e", "stun.type"}, fields);
    std::ifstream in(fields);
    for (std::string line; std::getline(in, line);) {
        // Only the field lines; tshark's own notices share the output.
        if (line.rfind("0x", 0) == 0) out.types.push_back(line);
    }
    const auto expert = dir.path() / "expert.txt";
    testsupport::runProgram({"tshark", "-r", file.string(), "-q", "-z", "expert,note"}, expert);
    out.expert = testsupport::readText(expert);
    const auto tree = dir.path() / "tree.txt";
    testsupport::runProgram({"tshark", "-r", file.string(), "-V"}, tree);
    out.tree = testsupport::readText(tree);
    return out;
}

TEST(StunWire, TsharkDissectsOurMessagesWithoutExpertNotes)
{
    if (!testsupport::haveProgram("tshark")) {
        QZ_SKIP_WITHOUT_PEER("tshark not installed");
    }
    // What the STUN client and the three ICE checks put on the wire, sent
    // from our own code to a socket of the test.
    std::vector<std::vector<uint8_t>> datagrams;
    LoopbackUdp catcher;
    LoopbackUdp own;
    const Address to("127.0.0.1", static_cast<uint16_t>(catcher.port()));
    CSCLink link;
    link.setSocket(own.fd());
    uint8_t id[8];
    ASSERT_TRUE(IICEAgent::generateID(id, 8));
    link.setLocalId(id);
    CStunMSG request;
    ASSERT_EQ(0, request.createMsg(stunBindingRequest));
    // The text is exactly 16 bytes long, so this attribute needs no padding.
    ASSERT_EQ(0, request.addSoftware("korvexstunclient", 16));
    const iovec* pieces = nullptr;
    int count = 0;
    ASSERT_TRUE(request.toIOVec(&pieces, &count));
    ASSERT_GT(link.sendMessage(pieces, count, to, 0), 0);
    ASSERT_EQ(0, link.sendContrRequest(to, 0));
    uint8_t tid[12] = {1, 2, 3};
    // Set before the two responses, which answer a request and so need a transaction id given to
    // them.
    link.setTransactionId(tid);
    ASSERT_EQ(0, link.sendContrAddrResponse(to, 0));
    ASSERT_EQ(0, link.sendContrResponse(to, 0));
    // Four messages were sent to this socket, so four are read. Their order matters, as the list
    // of types below is compared in sequence.
    for (int i = 0; i < 4; ++i) {
        sockaddr_in from{};
        datagrams.push_back(catcher.receive(&from));
        ASSERT_FALSE(datagrams.back().empty());
    }
    const Dissection d = dissect(datagrams);
    EXPECT_EQ((std::vector<std::string>{"0x0001", "0x0001", "0x0101", "0x0101"}), d.types);
    for (const char* level : {"Warns", "Errors", "Malformed"}) {
        EXPECT_EQ(std::string::npos, d.expert.find(level)) << d.expert;
    }
    // The dissector's own complaints show in the tree only.
    for (const char* complaint : {"bogus", "Malformed", "Expert Info", "Unknown"}) {
        EXPECT_EQ(std::string::npos, d.tree.find(complaint)) << complaint << "\n" << d.tree;
    }
    // The checks above only look for words that must be absent, and an empty tree would pass them.
    // These names prove that tshark did decode the attributes.
    for (const char* attribute : {"SOFTWARE", "ICE-CONTROLLING", "ICE-CONTROLLED", "korvexstunclient"}) {
        EXPECT_NE(std::string::npos, d.tree.find(attribute)) << attribute;
    }
}

}  // namespace
