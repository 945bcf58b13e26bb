// Input: lines. Byte 0 gives maxItems; the lines are the values of
// "LocalAddr", "PortMapAddr", "PubAddr", "Identify" and an agent address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/p2p_message_parser.h"

using namespace Korvex::Nyx;

namespace {

// Aborts unless count is from 0 to kPeerAddrMax and each counted entry has a bounded text and a
// port from 1 to 65535. The count comes first because it bounds the loop over entries.
void checkRecord(const P2PPeerAddrInfo& r)
{
    if (r.count < 0 || r.count > kPeerAddrMax) {
        std::abort();
    }
    for (int i = 0; i < r.count; ++i) {
        if (std::strlen(r.entries[i].addr) > static_cast<size_t>(kPeerAddrTextMax) || r.entries[i].port < 1 ||
            r.entries[i].port > 65535) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The initialiser of a static runs once per process, so the log level is set on the first
    // input only.
    static bool quiet = [] {
        setNyxLogLevel(0);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    // The signed cast lets the limit go below zero: 0xFF gives -1 and 0x80 gives -128.
    const int maxItems = static_cast<int8_t>(data[0]);
    std::vector<std::string> lines;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t start = 0;
    // Splits off at most five lines and ignores what follows. "a\n" gives "a" and then an empty
    // line, since substr at the very end of the text is valid.
    while (lines.size() < 5) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // Pads with empty strings, so lines[0] to lines[4] exist however short the input is.
    lines.resize(5);

    P2PPeerAddrInfo one;
    // The record is cleared once, not per line, so each parse starts from what the one before left
    // in it.
    std::memset(&one, 0, sizeof(one));
    for (const std::string& line : lines) {
        CP2PMessageParser::string2Addr(line, one, maxItems);
        checkRecord(one);
    }

    P2PKeys keys;
    const char* const names[] = {"LocalAddr", "PortMapAddr", "PubAddr", "Identify"};
    for (int i = 0; i < 4; ++i) {
        // An empty line still sets its key if its bit in byte 0 is on, which tries both a missing
        // key and an empty value. With 0x05, empty LocalAddr and PubAddr are present, while empty
        // PortMapAddr and Identify are absent.
        if (!lines[i].empty() || (data[0] & (1 << i)) != 0) {
            keys[names[i]] = lines[i];
        }
    }
    P2PPeerAddrInfo peer;
    if (CP2PMessageParser::parsePeerAddr(keys, peer)) {
        checkRecord(peer);
        // What is written from a parsed record reads back to the same
        // identity.
        std::set<std::string> local;
        for (int i = 0; i < peer.count; ++i) {
            if (peer.entries[i].addr[0] != '\0' && std::strchr(peer.entries[i].addr, ',') == nullptr) {
                local.insert(peer.entries[i].addr);
            }
        }
        P2PKeys out;
        CP2PMessageParser::localAddr2Message(peer, local, out, 12);
        P2PPeerAddrInfo back;
        // Gives the comparison below defined bytes even if no identity is read back.
        std::memset(&back, 0, sizeof(back));
        CP2PMessageParser::string2Identify(out["Identify"], back);
        if (std::memcmp(back.identify, peer.identify, 8) != 0) {
            std::abort();
        }
    }
    // Also reached when parsePeerAddr returned false, so a refused message must leave a record
    // within the limits too.
    checkRecord(peer);

    RelayAgentAddr agent;
    const bool valid = CP2PMessageParser::string2AgentAddr(lines[4], agent);
    // Port 0 stands for "no address": the result must be true exactly when the port is not 0.
    if (agent.port < 0 || agent.port > 65535 || valid != (agent.port != 0)) {
        std::abort();
    }
    CP2PMessageParser::string2Token(lines[4], agent);
    if (valid) {
        P2PKeys written;
        CP2PMessageParser::agentAddr2Message(agent.host, agent.port, written);
        RelayAgentAddr again;
        if (!CP2PMessageParser::string2AgentAddr(written["agentAddr"], again) || again.port != agent.port ||
            again.host != agent.host) {
            std::abort();
        }
    }
    return 0;
}
