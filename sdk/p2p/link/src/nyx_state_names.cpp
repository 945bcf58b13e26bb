/*
 * Turns the numeric states of the link's state machines into text for logs. One table of machine,
 * number and text rows fills a map per machine when the shared object is first asked for; after
 * that the maps are only read, so look-ups take no lock. lookup() copies the text into the
 * caller's buffer, name() lends a pointer, and the small functions at the end bind name() to one
 * machine each.
 */
#include "p2p_link/nyx_state_names.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace Korvex {
namespace Nyx {

namespace {
// Given out by name() for a machine or number the table lacks, so its callers can print the result
// without a null test.
const char kUnknownState[] = "unkown state";

struct StateText {
    int machine;
    int number;
    const char* text;
};

// Numbers may have gaps: sessions jump from 4 to 6 and relay channels from 12 to 16, and a number
// inside a gap counts as unknown. A pair must appear once, since a later row would overwrite the
// earlier text.
const StateText kStateTexts[] = {
    {nyxMachineProxy, 0, "Proxy Unauthorized"},
    {nyxMachineProxy, 1, "Proxy Forbidden"},
    {nyxMachineProxy, 2, "Proxy Offline"},
    {nyxMachineProxy, 3, "Proxy Online"},
    {nyxMachineP2PChannel, 0, "p2p channel Init"},
    {nyxMachineP2PChannel, 1, "p2p channel Active"},
    {nyxMachineP2PChannel, 2, "p2p channel NonExist"},
    {nyxMachineDirectChannel, 0, "direct channel Init"},
    {nyxMachineDirectChannel, 1, "direct channel Wait Stun"},
    {nyxMachineDirectChannel, 2, "direct channel Stun Start"},
    {nyxMachineDirectChannel, 3, "direct channel Stun Sucess"},
    {nyxMachineDirectChannel, 4, "direct channel Stun Fail"},
    {nyxMachineDirectChannel, 5, "direct channel Wait Ice"},
    {nyxMachineDirectChannel, 6, "direct channel Ice Start"},
    {nyxMachineDirectChannel, 7, "direct channel Ice Sucess"},
    {nyxMachineDirectChannel, 8, "direct channel Ice Fail"},
    {nyxMachineDirectChannel, 9, "direct channel Exception"},
    {nyxMachineDirectChannel, 10, "direct channel Finish"},
    {nyxMachineProxyChannel, 0, "proxy channel Init"},
    {nyxMachineProxyChannel, 1, "proxy channel Disconnect"},
    {nyxMachineProxyChannel, 2, "proxy channel Conn Sucess"},
    {nyxMachinePtcpChannel, 0, "ptcp channel Init"},
    {nyxMachinePtcpChannel, 1, "ptcp channel Conn Start"},
    {nyxMachinePtcpChannel, 2, "ptcp channel Conn Fail"},
    {nyxMachinePtcpChannel, 3, "ptcp channel Conn Success"},
    {nyxMachinePtcpChannel, 4, "ptcp channel Disconnect"},
    {nyxMachineP2PClient, 0, "p2p client Init"},
    {nyxMachineP2PClient, 1, "p2p client Config"},
    {nyxMachineP2PClient, 2, "p2p client OffLine"},
    {nyxMachineP2PClient, 3, "p2p client Login"},
    {nyxMachineP2PClient, 4, "p2p client Unauthorized"},
    {nyxMachineP2PClient, 5, "p2p client Forbidden"},
    {nyxMachineP2PClient, 6, "p2p client Online"},
    {nyxMachineSession, 0, "Session Init"},
    {nyxMachineSession, 1, "Session Conn"},
    {nyxMachineSession, 2, "Session Conn RepeatId"},
    {nyxMachineSession, 3, "Session Conn Fail"},
    {nyxMachineSession, 4, "Session Conn Timeout"},
    {nyxMachineSession, 6, "Session Conn Sucess"},
    {nyxMachineSession, 7, "Session DisConnect"},
    {nyxMachineRelayChannel, 0, "relay channel Init"},
    {nyxMachineRelayChannel, 1, "relay channel GetRelayStart"},
    {nyxMachineRelayChannel, 2, "relay channel GetRelaySuccess"},
    {nyxMachineRelayChannel, 3, "relay channel GetRelayFail"},
    {nyxMachineRelayChannel, 4, "relay channel AgentStart"},
    {nyxMachineRelayChannel, 5, "relay channel AgentSuccess"},
    {nyxMachineRelayChannel, 6, "relay channel AgentFail"},
    {nyxMachineRelayChannel, 7, "relay channel StunStart"},
    {nyxMachineRelayChannel, 8, "relay channel StunSuccess"},
    {nyxMachineRelayChannel, 9, "relay channel StunFail"},
    {nyxMachineRelayChannel, 10, "relay channel BindTokenStart"},
    {nyxMachineRelayChannel, 11, "relay channel BindTokenSuccess"},
    {nyxMachineRelayChannel, 12, "relay channel BindTokenFail"},
    {nyxMachineRelayChannel, 16, "relay channel IceWaitConfig"},
    {nyxMachineRelayChannel, 17, "relay channel IceStart"},
    {nyxMachineRelayChannel, 18, "relay channel IceSucess"},
    {nyxMachineRelayChannel, 19, "relay channel IceFail"},
    {nyxMachineLocalChannel, 0, "local channel Init"},
    {nyxMachineLocalChannel, 1, "local channel Wait"},
    {nyxMachineLocalChannel, 2, "local channel Success"},
    {nyxMachineLocalChannel, 3, "local channel Fail"},
};

std::mutex g_namesCreate;
std::atomic<NyxStateNames*> g_names{nullptr};
}  // namespace

NyxStateNames::NyxStateNames()
{
    for (const StateText& entry : kStateTexts) {
        // The machine is used as an index with no range check here, so each row needs a constant
        // from 0 to below nyxMachineCount.
        m_names[entry.machine][entry.number] = entry.text;
    }
}

NyxStateNames& NyxStateNames::instance()
{
    NyxStateNames* names = g_names.load();
    if (names == nullptr) {
        std::lock_guard<std::mutex> guard(g_namesCreate);
        // Read again under the lock: two threads can both see null above, and the one that waited
        // must use the object the first one made instead of making a second.
        names = g_names.load();
        if (names == nullptr) {
            // Lives until the process ends: logs of late destructors still read it.
            names = new NyxStateNames();
            // Stored only after the constructor is done, so a thread that gets the pointer without
            // the lock finds filled maps.
            g_names.store(names);
        }
    }
    return *names;
}

bool NyxStateNames::lookup(int machine, int number, char* buffer, size_t size) const
{
    // A size of 0 has to be turned away here, because size - 1 below would wrap to a huge value.
    if (machine < 0 || machine >= nyxMachineCount || buffer == nullptr || size == 0) {
        return false;
    }
    // find() leaves the map as it is, where operator[] would add an empty entry; this lets threads
    // read together without a lock.
    std::map<int, std::string>::const_iterator it = m_names[machine].find(number);
    if (it == m_names[machine].end()) {
        return false;
    }
    // One byte is kept for the terminator. With size 8, "Proxy Online" (12 characters) gives n = 7
    // and the buffer holds "Proxy O"; the result is still true, so the caller is not told that
    // text was cut.
    size_t n = it->second.size() < size - 1 ? it->second.size() : size - 1;
    std::memcpy(buffer, it->second.data(), n);
    buffer[n] = '\0';
    return true;
}

// The pointer belongs to the map entry or to the constant, so the caller must not free it. With
// the shared object it stays good, as that object is not deleted.
const char* NyxStateNames::name(int machine, int number) const
{
    if (machine < 0 || machine >= nyxMachineCount) {
        return kUnknownState;
    }
    std::map<int, std::string>::const_iterator it = m_names[machine].find(number);
    return it == m_names[machine].end() ? kUnknownState : it->second.c_str();
}

const char* proxyStateName(int state) { return NyxStateNames::instance().name(nyxMachineProxy, state); }
const char* p2pChannelStateName(int state) { return NyxStateNames::instance().name(nyxMachineP2PChannel, state); }
const char* directChannelStateName(int state)
{
    return NyxStateNames::instance().name(nyxMachineDirectChannel, state);
}
const char* proxyChannelStateName(int state)
{
    return NyxStateNames::instance().name(nyxMachineProxyChannel, state);
}
const char* sessionStateName(int state) { return NyxStateNames::instance().name(nyxMachineSession, state); }
const char* relayChannelStateName(int state)
{
    return NyxStateNames::instance().name(nyxMachineRelayChannel, state);
}
const char* localChannelStateName(int state)
{
    return NyxStateNames::instance().name(nyxMachineLocalChannel, state);
}

}  // namespace Nyx
}  // namespace Korvex
