// The address values of P2P server bodies: address lists, identities, relay
// agents and tokens, read and written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p_tunnel/p2p_message_parser.h"
#include "tunnel_log.h"

using namespace Korvex::Nyx;

namespace {

// Zeroed because string2Addr appends to the record behind the entries already counted; with a
// random count it would write at a random place.
P2PPeerAddrInfo emptyRecord()
{
    P2PPeerAddrInfo r;
    std::memset(&r, 0, sizeof(r));
    return r;
}

// Reads only the counted entries, so the tables also show how many were stored, not just what they
// hold.
std::vector<std::string> addresses(const P2PPeerAddrInfo& r)
{
    std::vector<std::string> out;
    for (int i = 0; i < r.count; ++i) {
        out.push_back(std::string(r.entries[i].addr) + ":" + std::to_string(r.entries[i].port));
    }
    return out;
}

}  // namespace

TEST(P2PMessageParser, AddressLists)
{
    // 128 characters is the longest address an entry takes and 129 the first one refused, rather
    // than cut.
    const std::string long128(128, 'a');
    const std::string long129(129, 'a');
    struct Case {
        const char* name;
        std::string value;
        // The cap drops surplus addresses quietly and is no error; even a cap of 0 succeeds, with
        // nothing stored.
        int maxItems;
        bool ok;
        std::vector<std::string> entries;
        const char* log;
    } cases[] = {
        {"two with one port", "10.0.0.1,10.0.0.2:5000", 12, true, {"10.0.0.1:5000", "10.0.0.2:5000"}, ""},
        {"third beyond maxItems ignored", "10.0.0.1,10.0.0.2,10.0.0.3:5000", 2, true,
         {"10.0.0.1:5000", "10.0.0.2:5000"}, ""},
        {"one", "192.168.1.2:37777", 2, true, {"192.168.1.2:37777"}, "addr[0],192.168.1.2:37777"},
        {"no colon", "10.0.0.1", 12, false, {}, "wrong message: 10.0.0.1!"},
        {"empty", "", 12, false, {}, "val is empty!"},
        {"port 0", "10.0.0.1:0", 12, false, {}, "wrong port"},
        {"port 65535", "10.0.0.1:65535", 12, true, {"10.0.0.1:65535"}, ""},
        {"port 65536", "10.0.0.1:65536", 12, false, {}, "wrong port"},
        {"port 70000", "10.0.0.1:70000", 12, false, {}, "wrong port"},
        {"negative port", "10.0.0.1:-80", 12, false, {}, "wrong port"},
        {"port overflowing an int", "10.0.0.1:99999999999999999999", 12, false, {}, "wrong port"},
        {"no port", "10.0.0.1:", 12, false, {}, "wrong port"},
        {"port text", "10.0.0.1:abc", 12, false, {}, "wrong port"},
        {"port with trailing text", "10.0.0.1:80x", 12, true, {"10.0.0.1:80"}, ""},
        {"128 characters", long128 + ":1", 12, true, {long128 + ":1"}, ""},
        {"129 characters", long129 + ":1", 12, false, {}, "addr len is out of range"},
        {"long second keeps the first", "10.0.0.1," + long129 + ":1", 12, false, {"10.0.0.1:1"},
         "addr len is out of range"},
        {"maxItems 0", "10.0.0.1:1", 0, true, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunneltest::TunnelLog log;
        P2PPeerAddrInfo r = emptyRecord();
        EXPECT_EQ(CP2PMessageParser::string2Addr(c.value, r, c.maxItems), c.ok);
        // Checked for failing rows as well: the long second address makes the call fail, yet the
        // first entry, already appended, stays in the record.
        EXPECT_EQ(addresses(r), c.entries);
        // An empty string means the row makes no claim about the log.
        if (c.log[0] != '\0') {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
}

TEST(P2PMessageParser, FullRecordTakesNoMoreAndStillSucceeds)
{
    P2PPeerAddrInfo r = emptyRecord();
    // Eight calls with two addresses each fill the 16 entries and show that calls append rather
    // than replace.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(CP2PMessageParser::string2Addr("10.0.0.1,10.0.0.2:" + std::to_string(100 + i), r, 12));
    }
    ASSERT_EQ(r.count, kPeerAddrMax);
    // A full record is no error: the call succeeds, but the address is dropped.
    EXPECT_TRUE(CP2PMessageParser::string2Addr("10.9.9.9:9", r, 12));
    EXPECT_EQ(r.count, kPeerAddrMax);
    EXPECT_STREQ(r.entries[15].addr, "10.0.0.2");
    EXPECT_EQ(r.entries[15].port, 107);
}

TEST(P2PMessageParser, PeerAddressFromAMessage)
{
    // Entries come out as local, port-mapped, public, whatever order the keys are written in. Only
    // PubAddr is required. In the capped row 14 local names are given, a to l are kept, and the
    // public address follows as the 13th entry, so the cap covers the local list alone.
    struct Case {
        const char* name;
        P2PKeys keys;
        bool ok;
        std::vector<std::string> entries;
    } cases[] = {
        {"all three in order",
         {{"PubAddr", "1.1.1.1:3"},
          {"LocalAddr", "192.168.0.2,192.168.0.3:1"},
          {"PortMapAddr", "2.2.2.2:2"},
          {"Identify", "1 2 3 4 5 6 7 8"}},
         true,
         {"192.168.0.2:1", "192.168.0.3:1", "2.2.2.2:2", "1.1.1.1:3"}},
        {"public only", {{"PubAddr", "1.1.1.1:3"}}, true, {"1.1.1.1:3"}},
        {"public missing", {{"LocalAddr", "192.168.0.2:1"}}, false, {"192.168.0.2:1"}},
        {"public empty", {{"PubAddr", ""}}, false, {}},
        {"bad local list", {{"LocalAddr", "x"}, {"PubAddr", "1.1.1.1:3"}}, false, {}},
        {"bad port-mapped list", {{"PortMapAddr", "2.2.2.2:0"}, {"PubAddr", "1.1.1.1:3"}}, false, {}},
        {"local list capped at 12",
         {{"LocalAddr", "a,b,c,d,e,f,g,h,i,j,k,l,m,n:7"}, {"PubAddr", "1.1.1.1:3"}},
         true,
         {"a:7", "b:7", "c:7", "d:7", "e:7", "f:7", "g:7", "h:7", "i:7", "j:7", "k:7", "l:7", "1.1.1.1:3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunneltest::TunnelLog log;
        P2PPeerAddrInfo r;
        std::memset(&r, 0x5A, sizeof(r));  // parsing clears it first
        // A list that is present but malformed fails the whole message, even beside a good
        // PubAddr, and the public address is then not added.
        EXPECT_EQ(CP2PMessageParser::parsePeerAddr(c.keys, r), c.ok);
        // A false result does not mean an empty record: with PubAddr missing, the local entry is
        // already in it.
        EXPECT_EQ(addresses(r), c.entries);
    }
    P2PPeerAddrInfo r;
    ASSERT_TRUE(CP2PMessageParser::parsePeerAddr({{"PubAddr", "1.1.1.1:3"}}, r));
    // Without an Identify key the eight bytes are zero, although the record was never initialised
    // here.
    EXPECT_EQ(std::vector<uint8_t>(r.identify, r.identify + 8), std::vector<uint8_t>(8, 0));
}

TEST(P2PMessageParser, Identities)
{
    // Hex numbers separated by white space, a leading 0x allowed. A number too large for a byte
    // keeps its low eight bits: 123 becomes 23 and abcdef becomes EF. Reading stops at the first
    // part that is no number, so nothing after "zz" is taken; missing bytes stay zero, and a ninth
    // or tenth is ignored.
    struct Case {
        const char* value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1a 2b 3c 4d 5e 6f 70 81", {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}},
        {"1A 2B 3C 4D 5E 6F 70 81", {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}},
        {"0 5 ff 10 0 0 0 1", {0x00, 0x05, 0xFF, 0x10, 0, 0, 0, 0x01}},
        {"  1\t2\n3", {1, 2, 3, 0, 0, 0, 0, 0}},
        {"1a 2b zz 4d", {0x1A, 0x2B, 0, 0, 0, 0, 0, 0}},
        {"123 abcdef", {0x23, 0xEF, 0, 0, 0, 0, 0, 0}},
        {"0x1f 0X2e", {0x1F, 0x2E, 0, 0, 0, 0, 0, 0}},
        {"1 2 3 4 5 6 7 8 9 10", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        P2PPeerAddrInfo r = emptyRecord();
        CP2PMessageParser::string2Identify(c.value, r);
        EXPECT_EQ(std::vector<uint8_t>(r.identify, r.identify + 8), c.bytes);
    }
    P2PPeerAddrInfo r = emptyRecord();
    CP2PMessageParser::string2Identify("1a 2b 3c 4d 5e 6f 70 81", r);
    EXPECT_EQ(CP2PMessageParser::identify2String(r.identify), "1a 2b 3c 4d 5e 6f 70 81");
    // Written in lower case and without leading zeros, so 5 becomes "5" and not "05". Reading
    // accepts both forms.
    const uint8_t five[8] = {5, 0, 0xAB, 0, 0, 0, 0, 0x10};
    EXPECT_EQ(CP2PMessageParser::identify2String(five), "5 0 ab 0 0 0 0 10");
}

TEST(P2PMessageParser, AgentAddressAndToken)
{
    // The split is at the first colon: "agent.example:1:2" has port 1 and the rest counts as
    // trailing text. The host may be empty, as in ":9". A bad port still replaces the host and
    // sets the port to 0, and just the return value is false.
    struct Case {
        const char* value;
        bool changed;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"10.1.1.1:8000", true, true, "10.1.1.1", 8000},
        {"10.1.1.1:abc", true, false, "10.1.1.1", 0},
        {"10.1.1.1:", true, false, "10.1.1.1", 0},
        {"10.1.1.1:65536", true, false, "10.1.1.1", 0},
        {"10.1.1.1:0", true, false, "10.1.1.1", 0},
        {":9", true, true, "", 9},
        {"agent.example:1:2", true, true, "agent.example", 1},
        {"10.1.1.1", false, false, "old", 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        RelayAgentAddr agent;
        // Recognisable old values: the row without a colon must leave both as they were, while the
        // rows with a bad port must overwrite them.
        agent.host = "old";
        agent.port = 77;
        EXPECT_EQ(CP2PMessageParser::string2AgentAddr(c.value, agent), c.valid);
        EXPECT_EQ(agent.host, c.host);
        EXPECT_EQ(agent.port, c.port);
    }
    RelayAgentAddr agent;
    CP2PMessageParser::string2Token("t0k3n/with:odd=bytes", agent);
    // The token is taken as it is; slash, colon and equals sign have no meaning in it.
    EXPECT_EQ(agent.token, "t0k3n/with:odd=bytes");
}

TEST(P2PMessageParser, ValuesWrittenForOutgoingMessages)
{
    P2PPeerAddrInfo r = emptyRecord();
    // The order matters: the first entry gives the port for the local addresses, the second is
    // written as the public address.
    ASSERT_TRUE(CP2PMessageParser::string2Addr("192.168.0.9:4000", r, 1));
    ASSERT_TRUE(CP2PMessageParser::string2Addr("1.2.3.4:50000", r, 1));
    CP2PMessageParser::string2Identify("1a 2b 3c 4d 5e 6f 70 81", r);
    const std::set<std::string> local = {"192.168.0.9", "10.0.0.7", "172.16.0.1"};

    P2PKeys keys;
    EXPECT_TRUE(CP2PMessageParser::localAddr2Message(r, local, keys, 2));
    EXPECT_EQ(keys, (P2PKeys{{"Identify", "1a 2b 3c 4d 5e 6f 70 81"},
                             {"LocalAddr", "10.0.0.7,172.16.0.1:4000"},
                             {"PubAddr", "1.2.3.4:50000"}}));

    // One entry: no public address.
    P2PPeerAddrInfo one = emptyRecord();
    ASSERT_TRUE(CP2PMessageParser::string2Addr("192.168.0.9:4000", one, 1));
    P2PKeys oneKeys;
    EXPECT_TRUE(CP2PMessageParser::localAddr2Message(one, local, oneKeys, 12));
    EXPECT_EQ(oneKeys.count("PubAddr"), 0u);
    // With a cap of 12 all three fit, still with one port at the end.
    EXPECT_EQ(oneKeys["LocalAddr"], "10.0.0.7,172.16.0.1,192.168.0.9:4000");

    // What is written reads back the same.
    P2PPeerAddrInfo back;
    P2PKeys roundTrip = keys;
    ASSERT_TRUE(CP2PMessageParser::parsePeerAddr(roundTrip, back));
    // The single port 4000 spreads over both local addresses again, and the public one follows
    // behind them.
    EXPECT_EQ(addresses(back), (std::vector<std::string>{"10.0.0.7:4000", "172.16.0.1:4000", "1.2.3.4:50000"}));
    EXPECT_EQ(std::memcmp(back.identify, r.identify, 8), 0);

    P2PKeys pub;
    EXPECT_TRUE(CP2PMessageParser::pubAddr2Message(r, "5.6.7.8", 9000, pub));
    EXPECT_EQ(pub, (P2PKeys{{"Identify", "1a 2b 3c 4d 5e 6f 70 81"}, {"PubAddr", "5.6.7.8:9000"}}));

    P2PKeys agent;
    EXPECT_TRUE(CP2PMessageParser::agentAddr2Message("10.1.1.1", 7000, agent));
    EXPECT_EQ(agent, (P2PKeys{{"agentAddr", "10.1.1.1:7000"}}));
    RelayAgentAddr readBack;
    // A missing key would be created as an empty string by the index operator, and this call would
    // then return false.
    EXPECT_TRUE(CP2PMessageParser::string2AgentAddr(agent["agentAddr"], readBack));
    EXPECT_EQ(readBack.host, "10.1.1.1");
    EXPECT_EQ(readBack.port, 7000);
}
