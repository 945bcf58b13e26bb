/*
 * Translates between the text values of a P2P key map and the address records used for connecting.
 * On the way in, parsePeerAddr runs string2Addr over up to three address keys and appends the
 * results to one record, then lets string2Identify fill the identify bytes. On the way out, the
 * ...2Message methods write the same "addr,addr:port" and spaced hex forms back into a key map.
 * The parser keeps no state of its own: results go into the caller's record, agent or map, and a
 * refused value can leave it partly filled.
 */
#include "p2p_tunnel/p2p_message_parser.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// A decimal number at the start of text as "%d" reads it (white space, an
// optional sign, digits); false when there are no digits or it overflows.
bool readLeadingDecimal(const char* text, long& value)
{
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        // Tests before multiplying, so v stays within INT_MAX. With v at 214748364 the digit 7
        // passes and gives 2147483647, while the digit 8 lowers the limit to 214748363 and is
        // refused.
        if (v > (INT_MAX - (*text - '0')) / 10) {
            return false;
        }
        v = v * 10 + (*text - '0');
    }
    value = negative ? -v : v;
    return true;
}

// A port after a ':' of a received value; only 1..65535 names one (a larger
// number would otherwise be cut to 16 bits and name another port).
bool readPort(const std::string& value, size_t colon, int& port)
{
    long v = 0;
    if (!readLeadingDecimal(value.c_str() + colon + 1, v) || v < 1 || v > 65535) {
        return false;
    }
    port = static_cast<int>(v);
    return true;
}

// Gives -1 for anything that is no hex digit. The terminating zero is among these, so loops that
// run on this result stop at the end of the string.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string addrWithPort(const std::string& addr, int port)
{
    return addr + ":" + std::to_string(port);
}

}  // namespace

bool CP2PMessageParser::string2Addr(const std::string& value, P2PPeerAddrInfo& record, int maxItems)
{
    if (value.empty()) {
        NYX_LOG(nyxError, "val is empty!\n");
        return false;
    }
    const size_t colon = value.find(':');
    if (colon == std::string::npos) {
        NYX_LOG(nyxError, "wrong message: %s!\n", value.c_str());
        return false;
    }
    int port = 0;
    // The port is checked before any entry is written, so a value with a bad port leaves the
    // record as it was.
    if (!readPort(value, colon, port)) {
        NYX_LOG(nyxError, "wrong port in message: %s!\n", value.c_str());
        return false;
    }
    size_t start = 0;
    for (int taken = 0; taken < maxItems; ++taken) {
        // A full table is no error: the remaining addresses are dropped and the value still counts
        // as read.
        if (record.count < 0 || record.count >= kPeerAddrMax) {
            return true;
        }
        const size_t comma = value.find(',', start);
        // A comma behind the colon does not separate addresses. In "a:5,b:6" the item ends at the
        // colon, and only "a" with port 5 is taken.
        const size_t end = comma != std::string::npos && comma < colon ? comma : colon;
        // Refuses the whole value, but entries added by earlier rounds stay in the record and in
        // its count.
        if (end - start > static_cast<size_t>(kPeerAddrTextMax)) {
            NYX_LOG(nyxError, "addr len is out of range\n");
            return false;
        }
        P2PPeerAddrEntry& entry = record.entries[record.count];
        std::memcpy(entry.addr, value.data() + start, end - start);
        entry.addr[end - start] = '\0';
        entry.port = port;
        NYX_LOG(nyxTrace, "addr[%d],%s:%d\n", record.count, entry.addr, port);
        ++record.count;
        if (end == colon) {
            break;
        }
        start = end + 1;
    }
    return true;
}

// Entries end up in a fixed order: LocalAddr (at most 12), PortMapAddr (at most 2), PubAddr (at
// most 2). The first two keys may be absent, but one that is present and does not read fails the
// whole record.
bool CP2PMessageParser::parsePeerAddr(const P2PKeys& keys, P2PPeerAddrInfo& record)
{
    // string2Addr appends at record.count, so the count has to start at zero. It also leaves
    // identify at zero for bytes that are not received.
    std::memset(&record, 0, sizeof(record));
    P2PKeys::const_iterator it = keys.find("LocalAddr");
    if (it != keys.end() && !string2Addr(it->second, record, 12)) {
        return false;
    }
    it = keys.find("PortMapAddr");
    if (it != keys.end() && !string2Addr(it->second, record, 2)) {
        return false;
    }
    it = keys.find("PubAddr");
    // PubAddr is required: when the key is missing, an empty value is passed on, which string2Addr
    // refuses.
    if (!string2Addr(it != keys.end() ? it->second : std::string(), record, 2)) {
        return false;
    }
    it = keys.find("Identify");
    if (it != keys.end()) {
        string2Identify(it->second, record);
    }
    return true;
}

// Reads up to eight hex numbers, so "1 a ff" sets the bytes 1, 10 and 255. It stops quietly at the
// first text that is not hex and leaves the remaining bytes as they were.
void CP2PMessageParser::string2Identify(const std::string& value, P2PPeerAddrInfo& record)
{
    const char* p = value.c_str();
    for (int i = 0; i < 8; ++i) {
        while (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        // The prefix is skipped only if a hex digit follows it. Otherwise the '0' is read as a
        // number and the 'x' ends the parsing in the next round.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) {
            p += 2;
        }
        if (hexDigit(*p) < 0) {
            return;
        }
        unsigned number = 0;
        for (; hexDigit(*p) >= 0; ++p) {
            number = (number << 4) | static_cast<unsigned>(hexDigit(*p));
        }
        // Only the low eight bits count, so "1ff" is stored as 0xFF.
        record.identify[i] = static_cast<uint8_t>(number & 0xFF);
    }
}

// Without a colon the agent is left untouched. With a colon but a bad port, the host is still set,
// the port becomes 0 and the result is false, so callers must look at the result.
bool CP2PMessageParser::string2AgentAddr(const std::string& value, RelayAgentAddr& agent)
{
    const size_t colon = value.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    agent.host = value.substr(0, colon);
    int port = 0;
    const bool valid = readPort(value, colon, port);
    agent.port = valid ? port : 0;
    return valid;
}

void CP2PMessageParser::string2Token(const std::string& value, RelayAgentAddr& agent)
{
    agent.token = value;
}

std::string CP2PMessageParser::identify2String(const uint8_t identify[8])
{
    std::string text;
    for (int i = 0; i < 8; ++i) {
        char number[4];
        // A byte prints as at most two hex digits, so four chars are enough with the terminator.
        // There are no leading zeros: 0, 10, 255 become "0 a ff", which string2Identify reads
        // back.
        std::snprintf(number, sizeof(number), "%x", identify[i]);
        if (i != 0) {
            text += ' ';
        }
        text += number;
    }
    return text;
}

// Expects the local port in entries[0] and, if count is above 1, the public address in entries[1].
// The set is walked in sorted order, so maxItems keeps the addresses that sort first.
bool CP2PMessageParser::localAddr2Message(const P2PPeerAddrInfo& record, const std::set<std::string>& localAddrs,
                                          P2PKeys& keys, int maxItems)
{
    keys["Identify"] = identify2String(record.identify);
    std::string list;
    int taken = 0;
    for (std::set<std::string>::const_iterator it = localAddrs.begin(); it != localAddrs.end() && taken < maxItems;
         ++it, ++taken) {
        if (taken != 0) {
            list += ',';
        }
        list += *it;
    }
    // The port is put once behind the whole list, the form that string2Addr splits again.
    keys["LocalAddr"] = addrWithPort(list, record.entries[0].port);
    if (record.count > 1) {
        keys["PubAddr"] = addrWithPort(record.entries[1].addr, record.entries[1].port);
    }
    return true;
}

// Only the identify bytes come from source; the address and port sent are the ones given by the
// caller.
bool CP2PMessageParser::pubAddr2Message(const P2PPeerAddrInfo& source, const std::string& addr, int port,
                                        P2PKeys& keys)
{
    keys["Identify"] = identify2String(source.identify);
    keys["PubAddr"] = addrWithPort(addr, port);
    return true;
}

bool CP2PMessageParser::agentAddr2Message(const std::string& host, int port, P2PKeys& keys)
{
    keys["agentAddr"] = addrWithPort(host, port);
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
